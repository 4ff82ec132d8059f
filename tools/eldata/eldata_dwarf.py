"""Reads what the library data needs from a linked image: the code section,
the DWARF line table (objdump --dwarf=decodedline) and the function symbols
(nm -C), and turns them into units: one unit per contiguous code range of one
source file, with the procedures and line records inside it."""

import bisect
import os
import re
import struct
import subprocess

from eldata_format import Unit


def pe_layout(path):
    """Image base and the RVA range of the code section of a PE image."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    base = struct.unpack_from("<Q", data, opt + 24)[0] if magic == 0x20B else struct.unpack_from("<I", data, opt + 28)[0]
    for i in range(sections):
        name, vsize, rva, _, _, _, _, _, _, flags = struct.unpack_from("<8sIIIIIIHHI", data, opt + opt_size + 40 * i)
        if flags & 0x20:  # code
            return base, rva, rva + vsize
    raise ValueError("%s has no code section" % path)


def read_lines(objdump, image, base, code_start, code_end):
    """Rows (address, file, line) of the code section, the last row of an
    address winning, and the sequence ends (addresses where code stops)."""
    text = subprocess.run([objdump, "--dwarf=decodedline", "--wide", image], check=True,
                          capture_output=True, text=True).stdout
    rows = {}
    ends = set()
    sequence = []
    for raw in text.splitlines():
        parts = raw.split()
        if len(parts) < 3 or not parts[2].startswith("0x"):
            continue
        addr = int(parts[2], 16) - base
        if parts[1] != "-":
            sequence.append((addr, parts[0], int(parts[1])))
            continue
        # End of a sequence: its rows cover what lies below its end; code the
        # linker dropped sits outside the code section.
        if code_start <= addr <= code_end:
            ends.add(addr)
            for row_addr, fname, line in sequence:
                if code_start <= row_addr < addr:
                    rows[row_addr] = (fname, line)
        sequence = []
    return rows, ends


_CLONE = re.compile(r"( \[clone [^\]]*\])+$|(\.(isra|constprop|part|cold|lto_priv)(\.\d+)?)+$")
_QUALIFIERS = re.compile(r"\)( const| volatile| &&| &| noexcept)+$")


_FUNCTION_POINTER = re.compile(r"\( ?(?:(?:__)?(?:stdcall|cdecl|fastcall|thiscall)(?:__)?)?\s*[*&]")


def _matching_open(text, close_pos):
    depth = 0
    for i in range(close_pos, -1, -1):
        if text[i] in ")>":
            depth += 1
        elif text[i] in "(<":
            depth -= 1
            if depth == 0:
                return i
    return -1


def procedure_name(symbol):
    """The procedure name of a demangled symbol: the qualified name without
    its return type, parameter list, qualifiers and clone suffix
    ("ns::C::m" for "int ns::C::m(int) const [clone .isra.0]")."""
    # The clone suffix comes after a stdcall "@n" ("f(int)@8.cold"): it goes first.
    name = re.sub(r"@\d+$", "", _CLONE.sub("", symbol.strip())).strip()
    name = _QUALIFIERS.sub(")", name)
    while name.endswith(")"):
        start = _matching_open(name, len(name) - 1)
        if start <= 0:
            break
        pointer = _FUNCTION_POINTER.match(name, start)
        if pointer:
            # A function returning a function pointer: "R (*f(params))(fparams)",
            # in the 32-bit build also "R ( stdcall*f(params))(fparams)".
            name = name[pointer.end():-1]
            continue
        name = name[:start]
        if name.endswith("operator()"):
            break
    # A return type (templates) stands before the name, outside brackets.
    depth, cut = 0, -1
    op = name.find("operator")
    for i, ch in enumerate(name):
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        elif ch == " " and depth == 0 and (op < 0 or i < op):
            cut = i
    return name[cut + 1:] if cut >= 0 else name


def read_functions(nm, image, base, code_start, code_end):
    """Function symbols of the code section: sorted (start RVA, name)."""
    text = subprocess.run([nm, "-C", "--defined-only", image], check=True, capture_output=True, text=True).stdout
    found = {}
    for raw in text.splitlines():
        parts = raw.split(" ", 2)
        if len(parts) != 3 or parts[1] not in "Tt" or parts[2].startswith("."):
            continue
        addr = int(parts[0], 16) - base
        if code_start <= addr < code_end and addr not in found:
            found[addr] = procedure_name(parts[2])
    return sorted(found.items())


def build_units(rows, ends, functions):
    """Units (file "base|unit"), procedures and line records as module
    offsets (RVA - 4096)."""
    units = []
    addrs = sorted(rows)
    stops = sorted(ends)
    fstarts = [a for a, _ in functions]
    current = None  # [file, start, events]
    for i, addr in enumerate(addrs):
        fname, line = rows[addr]
        nxt = addrs[i + 1] if i + 1 < len(addrs) else None
        # The row covers up to the next row or the end of its sequence.
        k = bisect.bisect_right(stops, addr)
        stop = stops[k] if k < len(stops) else None
        if not (nxt or stop):
            end = addr + 1
        elif stop is None or (nxt is not None and nxt < stop):
            end = nxt
        else:
            end = stop
        if current is None or current[0] != fname or current[3] != addr:
            if current is not None:
                units.append(current)
            current = [fname, addr, [], end]
        # Procedures that start within this row's range (and the one that holds its start).
        events = current[2]
        j = bisect.bisect_right(fstarts, addr) - 1
        if not events and j >= 0:
            events.append([addr, line, functions[j][1]])
        elif j >= 0 and functions[j][0] == addr:
            events.append([addr, line, functions[j][1]])
        else:
            events.append([addr, line, None])
        j = bisect.bisect_right(fstarts, addr)
        while j < len(fstarts) and fstarts[j] < end:
            events.append([fstarts[j], line, functions[j][1]])
            j += 1
        current[3] = end
    if current is not None:
        units.append(current)
    result = []
    for fname, start, events, end in units:
        if end == start:
            continue
        stem = os.path.splitext(fname)[0]
        result.append(Unit("%s|%s" % (fname, stem), start - 4096, end - start,
                           [(a - 4096, n, p) for a, n, p in events]))
    return result
