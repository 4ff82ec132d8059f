#!/usr/bin/env python3
"""Build-time writer of a deliverable's library data. Run after the first
link: reads the image's DWARF line table and function symbols with the
matching MinGW objdump and nm, and the deliverable's options file from the
tree, and writes the "ELDATA" resource (version 7001) plus the .rc script
that the second link compiles into the image.

  eldata_write.py --image FIRST.exe --objdump OBJDUMP --nm NM
                  --options FILE.eloptions [--password-file FILE]
                  --out NAME.eldata --rc NAME.rc
"""

import argparse
import bisect
import datetime
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eldata_dwarf import build_units, pe_layout, read_functions, read_lines  # noqa: E402
from eldata_format import CURRENT_VERSION, Unit, encode_inline_block, encode_resource, encode_units  # noqa: E402
from eldata_dwarf import procedure_name  # noqa: E402
from eldata_inline import read_inlines  # noqa: E402
from eldata_cipher import key_from_password  # noqa: E402

# The leak-checking options (the keys the options text is read by) in the
# order of their bits in the 16-byte leak set.
LEAK_OPTIONS = ("loCatchLeaks", "loGroupsSonLeaks", "loHideRTLLeaks", "loFreeAllLeaks", "loCatchLeaksExceptions",
                "loEnableMMDebugMode", "loEmptyFreedMemory", "loShareMM", "loAttemptToUseSharedMM",
                "loResCatchLeaks", "loResHideRTLLeaks", "loOnlyUnderIDE", "loResOnlyUnderIDE",
                "loOnlyUnderDebugger", "loResOnlyUnderDebugger", "loAllowManualActivation",
                "loResAllowManualOverride", "loRAWTracing", "loResRAWStackTrace")


class OptionsError(Exception):
    pass


def read_options(path):
    """The options file: "name=value" lines (values as the options text
    stores them), "#" comments. Gives the options text (UTF-16, sorted,
    "EmberLog Version" set), the leak set and the use-main-options flag."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            name, sep, value = line.partition("=")
            if not sep or not name or name.startswith("_"):
                raise OptionsError("%s:%d: not a name=value line" % (path, number))
            if "password" in name.lower():
                raise OptionsError("%s:%d: %s: passwords never go into library data" % (path, number, name))
            values[name] = value
    values["EmberLog Version"] = str(CURRENT_VERSION)
    leak_set = bytearray(16)
    for bit, name in enumerate(LEAK_OPTIONS):
        if values.get(name) not in ("0", "1"):
            raise OptionsError("%s: %s must be given as 0 or 1" % (path, name))
        if values[name] == "1":
            leak_set[bit // 8] |= 1 << (bit % 8)
    use_main = values.get("boUseMainModuleOptions", "0") == "1"
    lines = ["%s=%s" % (k, values[k]) for k in sorted(values, key=lambda k: (k.lower(), k))]
    return "\r\n".join(lines).encode("utf-16-le"), bytes(leak_set), use_main


def link_date(image):
    """The link time as days since 30 December 1899: the image's time stamp,
    or the file's modification time when the linker left it 0."""
    with open(image, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    stamp = struct.unpack_from("<I", head, pe + 8)[0]
    if stamp == 0:
        stamp = int(os.stat(image).st_mtime)
    return stamp / 86400.0 + 25569.0


def read_password(path):
    if not path:
        return ""
    with open(path, encoding="utf-8") as f:
        return f.readline().rstrip("\r\n")


def demangler(objdump):
    """Demangles names with the toolchain's c++filt (beside its objdump)."""
    tool = objdump[:-len("objdump")] + "c++filt" if objdump.endswith("objdump") else "c++filt"

    def demangle(names):
        # DWARF linkage names carry no symbol prefix: the 32-bit target's tool
        # must not take their "_" for one.
        out = subprocess.run([tool, "--no-strip-underscore"], input="\n".join(names) + "\n", check=True,
                             capture_output=True, text=True).stdout.splitlines()
        if len(out) != len(names):
            raise RuntimeError("%s gave %d names for %d" % (tool, len(out), len(names)))
        return out
    return demangle


def _top_parts(name):
    """Name split at its "::" outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(name):
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        elif depth == 0 and name.startswith("::", i) and i >= start:
            parts.append(name[start:i])
            start = i + 2
    parts.append(name[start:])
    return parts


def template_scopes(names):
    """{template name: {scopes}} of the template instances among the
    procedure names, also the enclosing ones of local routines
    ("ns::f<T>(T&&)::{lambda(void*)#1}::_FUN" gives {"f": {"ns"}})."""
    found = {}
    for name in names:
        parts = _top_parts(name)
        for i, part in enumerate(parts):
            template = re.match(r"(\w+)<", part)
            if not template:
                continue
            # The routine itself (with its parameters when a local routine
            # follows), not a class template holding one.
            routine = i == len(parts) - 1 or re.search(r"\)( const| volatile| &&| &| noexcept)*$", part)
            scope = parts[:i]
            if routine and all(re.fullmatch(r"\w+", p) for p in scope):
                found.setdefault(template.group(1), set()).add("::".join(scope))
            break
    return found


def scoped_name(name, scopes):
    """An inlined template routine's name with the scope its DWARF entry
    lacks: GCC writes an instance over a local type (a lambda of a member
    function) at the unit's top level, without linkage name or namespace.
    Its scope is that of the procedures of the same template, where they
    have exactly one; otherwise the name stays as it is."""
    parts = _top_parts(name)
    template = re.match(r"(\w+)<", name)
    if len(parts) != 1 or not template:
        return name
    found = scopes.get(template.group(1), set())
    if len(found) != 1 or not next(iter(found)):
        return name
    return next(iter(found)) + "::" + name


def inline_rows(image, objdump, base, code_start, code_end, functions=(), bodies=None):
    """The inline table's rows: module offsets, routine names as procedure
    names are stored (Functions: the procedures, (start, name)), call files
    as base names. A list given as Bodies receives the out-of-line routines'
    code ranges with the files that declare them, as module offsets."""
    scopes = template_scopes(name for _, name in functions)
    rows = []
    names = {}  # a routine is inlined in many places: its name is worked out once
    found = [] if bodies is not None else None
    for r in read_inlines(image, base, code_start, code_end, demangler(objdump), found):
        name = names.get((r.name, r.signature))
        if name is None:
            name = names[(r.name, r.signature)] = (procedure_name(r.name) if r.signature
                                                   else scoped_name(r.name, scopes))
        rows.append((r.start - 4096, r.end - r.start, r.depth, name, r.decl_line, r.call_file, r.call_line))
    if bodies is not None:
        bodies.extend((lo - 4096, hi - 4096, name) for lo, hi, name in found)
    return rows


def _uncovered(covered, starts, start, end):
    """The parts of [start, end) that none of the sorted ranges Covered
    (their starts: Starts) holds."""
    k = max(bisect.bisect_right(starts, start) - 1, 0)
    at, out = start, []
    while at < end:
        while k < len(covered) and covered[k][1] <= at:
            k += 1
        if k < len(covered) and covered[k][0] <= at:
            at = covered[k][1]
            continue
        stop = min(end, covered[k][0]) if k < len(covered) else end
        out.append((at, stop))
        at = stop
    return out


def _unit_of_symbols(file_name, start, end, functions, fstarts):
    """A unit of File_name over [start, end) whose procedures are the
    function symbols there, at line 0; None before every function symbol."""
    j = bisect.bisect_right(fstarts, start) - 1
    if j < 0:
        return None
    events = [[start, 0, functions[j][1]]]
    j += 1
    while j < len(fstarts) and fstarts[j] < end:
        events.append([fstarts[j], 0, functions[j][1]])
        j += 1
    return Unit("%s|%s" % (file_name, os.path.splitext(file_name)[0]), start, end - start, events)


def units_of_inlined_code(units, inlines, functions):
    """Units for code that inlined routines cover and no line row does: the
    32-bit build leaves some cold parts of routines (the part the compiler
    moved away, "f [clone .cold]") without rows, although their inlined
    routines are described. Each such range becomes a unit of the file of
    the call that inlined the outermost routine (the file of the routine the
    code belongs to), its procedures the function symbols there, its line
    0 (none known), as addr2line -i names the routines and no line there."""
    covered = sorted((u.start, u.start + u.size) for u in units)
    starts = [lo for lo, _ in covered]
    fstarts = [a - 4096 for a, _ in functions]
    pieces = {}  # start -> [end, file]
    for start, size, depth, _, _, call_file, _ in inlines:
        if depth != 1:
            continue
        at, end = start, start + size
        while at < end:
            k = bisect.bisect_right(starts, at) - 1
            if k >= 0 and covered[k][0] <= at < covered[k][1]:
                at = covered[k][1]
                continue
            stop = min([end] + [lo for lo in starts[k + 1:k + 2] if lo > at])
            if at not in pieces or pieces[at][0] < stop:
                pieces[at] = [stop, call_file]
            at = stop
    added = []
    for start in sorted(pieces):
        end, call_file = pieces[start]
        if added and added[-1][1] >= start:
            if added[-1][2] == call_file:
                added[-1][1] = max(added[-1][1], end)
                continue
            start = added[-1][1]
            if start >= end:
                continue
        added.append([start, end, call_file])
    out = [_unit_of_symbols(call_file, start, end, functions, fstarts) for start, end, call_file in added]
    return [u for u in out if u is not None]


def units_of_routine_code(units, bodies, functions):
    """Units for code of out-of-line routines that neither a line row nor
    an inlined routine covers (cold parts of routines the 32-bit build
    leaves without rows): each such range a unit of the file that declares
    the routine, its procedures the function symbols there, line 0, as
    addr2line names the function and no file or line there."""
    fstarts = [a - 4096 for a, _ in functions]
    covered = sorted((u.start, u.start + u.size) for u in units)
    starts = [lo for lo, _ in covered]
    out = []
    done = None  # the end of the last added unit: ranges of two routines never share code
    for lo, hi, file_name in sorted(bodies):
        lo = lo if done is None else max(lo, done)
        for start, end in _uncovered(covered, starts, lo, hi):
            unit = _unit_of_symbols(file_name, start, end, functions, fstarts)
            if unit is not None:
                out.append(unit)
                done = end
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--options", required=True)
    ap.add_argument("--password-file", default="")
    ap.add_argument("--out", required=True)
    ap.add_argument("--rc", required=True)
    args = ap.parse_args()
    try:
        options, leak_set, use_main = read_options(args.options)
    except (OptionsError, OSError) as e:
        print("eldata_write: %s" % e, file=sys.stderr)
        return 1
    password = read_password(args.password_file)
    base, code_start, code_end = pe_layout(args.image)
    rows, ends = read_lines(args.objdump, args.image, base, code_start, code_end)
    functions = read_functions(args.nm, args.image, base, code_start, code_end)
    units = build_units(rows, ends, functions)
    if not units:
        print("eldata_write: %s has no line table" % args.image, file=sys.stderr)
        return 1
    key = key_from_password(password)
    bodies = []
    inlines = inline_rows(args.image, args.objdump, base, code_start, code_end, functions, bodies)
    units = sorted(units + units_of_inlined_code(units, inlines, functions), key=lambda u: u.start)
    units = sorted(units + units_of_routine_code(units, bodies, functions), key=lambda u: u.start)
    debug = encode_units(units, CURRENT_VERSION, key)
    extension = encode_inline_block(inlines, key) if inlines else b""
    data = encode_resource(CURRENT_VERSION, link_date(args.image), debug, options, leak_set, use_main, password,
                           extension=extension)
    with open(args.out, "wb") as f:
        f.write(data)
    with open(args.rc, "w", encoding="ascii") as f:
        f.write("// Written by tools/eldata/eldata_write.py: the library data of %s.\n"
                % os.path.basename(args.image))
        f.write('ELDATA RCDATA "%s"\n' % os.path.abspath(args.out).replace("\\", "/"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
