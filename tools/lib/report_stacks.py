"""A report's call stack against Wine's debugger and the binaries, for the
checks that make a program fault under Wine and read its saved report from
outside.

- report_rows(text): the rows of a saved report's call-stack table by thread
  id, each a Row, in order.
- winedbg_frames(output): the frames of the backtrace in winedbg's output,
  each (address, module), innermost first.
- match_debugger(rows, frames): how the report's stack of a thread meets the
  debugger's backtrace of it taken at the same moment (the thread held in
  the report's dialog): the first row that a frame of the debugger's
  matches, and the failures of every later frame to match the next row
  (the frames of the thread's wait in the report's dialog, above the fault,
  may match rows too: the meeting point is the frame from which all later
  frames match). The debugger's own walk may not reach every row: Wine's 32-bit debugger
  loses the faulting frame and its caller when it unwinds through the
  dispatcher of exceptions, and stops at the dispatcher of callbacks from
  the kernel. A 32-bit report may hold rows between two frames that the
  walkers' scan found and the debugger does not show (scanned).
- exception_pointers(output), context_commands(pointers, wide),
  context_view(output): the debugger's own view of the exception's context,
  for a fault whose stack its backtrace cannot reach (Wine's 64-bit
  debugger ends its walk at the dispatcher of exceptions when the faulting
  address is 0): the exception pointers the backtrace shows as the argument
  of UnhandledExceptionFilter, the commands that make the debugger read the
  context they point at, and what it read (the faulting address, the stack
  pointer, the value on top of the stack and the module the debugger puts
  that value in).
- call_site_failures(rows, files, wide): rows whose address does not hold a
  call instruction in the module's file (capstone).
- named_failures(...), export_failures(...): rows not named as addr2line
  -f -C -i names their address (modules with debug information), or as the
  module's exports name it (modules without).
"""
import collections
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "eldata", "tests"))
from check_eldata_addr2line import addr2line, identifier, shown_name  # noqa: E402

# One row of a report's call-stack table: the address, the module's file
# name, the offset in it, the unit, class, procedure and line (0: none).
Row = collections.namedtuple("Row", "address module offset unit cls procedure line")


def windows_path(path):
    """A Unix path as the Wine programs see it."""
    return "Z:" + path.replace("/", "\\")


def read_log(path):
    """A report log's text (UTF-16 with its mark, else 8-bit), empty while it does not exist."""
    try:
        data = open(path, "rb").read()
    except OSError:
        return ""
    return data.decode("utf-16" if data[:2] == b"\xff\xfe" else "latin-1", "replace")


def report_rows(text):
    """{thread id: [Row]} of the table."""
    stacks, thread = {}, None
    for line in text.splitlines():
        header = re.search(r"Thread: ID=(\d+);", line)
        if header:
            thread = int(header.group(1))
            stacks.setdefault(thread, [])
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if thread is None or len(cells) != 10 or not re.fullmatch(r"[0-9A-F]{8,16}", cells[3]):
            continue
        number = cells[9].split("[")[0]
        stacks[thread].append(Row(int(cells[3], 16), cells[4], int(cells[5], 16), cells[6], cells[7], cells[8],
                                  int(number) if number.isdigit() else 0))
    return stacks


def winedbg_frames(output):
    """[(address, module)] of the (last) backtrace in winedbg's output; a
    frame of no module has module ""."""
    frames, inside = [], False
    for line in output.splitlines():
        if line.startswith("Backtrace"):
            inside, frames = True, []
            continue
        m = re.match(r"^\s*(?:=>)?\s*\d+\s+0x([0-9a-fA-F]+)\b(.*)$", line)
        if inside and m:
            module = re.search(r" in (\S+) (?:\(\+0x[0-9a-fA-F]+\) )?\((?:0x)?[0-9a-fA-F]+\)\s*$", m.group(2))
            frames.append((int(m.group(1), 16), module.group(1).lower() if module else ""))
        elif inside and frames:
            inside = False
    # Inlined routines share their caller's address: one frame each address.
    return [f for i, f in enumerate(frames) if i == 0 or f[0] != frames[i - 1][0]]


def module_key(name):
    """A module name as winedbg prints it: lower case, no extension."""
    return re.sub(r"\.(dll|exe|drv)$", "", name.lower())


def distinct(rows):
    """Rows with the address of the row before them dropped (an inlined routine's rows)."""
    return [r for i, r in enumerate(rows) if i == 0 or r.address != rows[i - 1].address]


def meets(row, frame, first):
    """A debugger's frame is the row's: the fault itself for the first row,
    else the return address of the call the row names (the call's start, or
    the return address itself where the report could not tell the call's
    start), in the same module."""
    distance = frame[0] - row.address
    return (distance == 0 if first else 0 <= distance <= 7) and module_key(row.module) == frame[1]


def match_debugger(rows, frames, scanned=None):
    """(index of the first row the debugger shows, failures): from that row
    on, each of the debugger's frames from its matching one to its last
    must be the next row. The frames of the debugger above the fault are
    those of the thread's wait in the report's dialog, whose own message
    dispatch runs through the same system routines as a window procedure
    below the fault (call_window_proc, dispatch_win_proc_params): the
    meeting point is the frame from which every later frame matches, and
    where there is none, the one that matches the most frames.

    Scanned(row) tells a row that a scan of the stack may have added: the
    32-bit walkers scan a routine without a frame pointer for the next
    return address and take each value that follows a call, a stale one
    left in the routine's locals too, where the debugger unwinds by the
    routine's own unwind data. Such rows may lie between two of the
    debugger's frames; they are printed."""
    rows = distinct(rows)
    best = None  # (frames matched, first row, failure)
    for k, frame in enumerate(frames):
        j = next((j for j, row in enumerate(rows) if meets(row, frame, j == 0)), None)
        if j is None:
            continue
        at, passed = j, []
        for n, frame in enumerate(frames[k:]):
            if n:
                at += 1
                while (at < len(rows) and not meets(rows[at], frame, False) and scanned is not None
                       and scanned(rows[at])):
                    passed.append(rows[at])
                    at += 1
            row = rows[at] if at < len(rows) else None
            if row is None or not meets(row, frame, at == 0):
                failure = ("the debugger's frame %08x %s is not the report's row %d: %s"
                           % (frame[0], frame[1], at, row))
                if best is None or n > best[0]:
                    best = (n, j, failure)
                break
        else:
            for row in passed:
                print("a row that the debugger's walk does not show, as a scan finds it: %08x %s %s"
                      % (row.address, row.module, row.procedure))
            return j, []
    if best is not None:
        return best[1], [best[2]]
    return None, ["no frame of the debugger's is a row of the report: %s against %s"
                  % (["%08x %s" % f for f in frames], ["%08x %s" % r[:2] for r in rows])]


def exception_pointers(output):
    """The exception pointers the debugger's backtrace shows as the argument
    of UnhandledExceptionFilter (None: no such frame)."""
    m = re.search(r"\bUnhandledExceptionFilter\+0x[0-9a-fA-F]+\(epointers=(?:0x)?([0-9a-fA-F]+)\)", output)
    return int(m.group(1), 16) if m else None


# Offsets in the context of the instruction pointer and the stack pointer:
# CONTEXT's Rip and Rsp (64-bit), Eip and Esp (32-bit).
_CONTEXT_PC_SP = {True: (0xF8, 0x98), False: (0xB8, 0xC4)}


def context_commands(pointers, wide):
    """winedbg commands that print, from the EXCEPTION_POINTERS at Pointers:
    the context's instruction pointer and stack pointer, the value on top of
    that stack, and that value disassembled with its place ("x /i")."""
    kind, size = ("unsigned long long", 8) if wide else ("unsigned int", 4)
    pc, sp = _CONTEXT_PC_SP[wide]
    context = "*(%s*)(0x%x)" % (kind, pointers + size)
    stack = "*(%s*)(%s+0x%x)" % (kind, context, sp)
    return ["print /x *(%s*)(%s+0x%x)" % (kind, context, pc),
            "print /x %s" % stack,
            "print /x *(%s*)(%s)" % (kind, stack),
            "x /i *(%s*)(%s)" % (kind, stack)]


ContextView = collections.namedtuple("ContextView", "pc sp top top_module")


def context_view(output):
    """What the debugger printed for context_commands: a ContextView, None
    where it printed less."""
    values = [int(v, 16) for v in re.findall(r"^(?:0x)?([0-9a-fA-F]+)\s*$", output, re.M)]
    place = re.search(r"^0x0*([0-9a-fA-F]+) .* in (\S+): ", output, re.M)
    if len(values) < 3 or place is None or int(place.group(1), 16) != values[2]:
        return None
    return ContextView(values[0], values[1], values[2], place.group(2).lower())


def instruction_before(data, offset, wide):
    """The instructions ending exactly at Offset of Data: [(start, mnemonic, operand text)]."""
    import capstone
    cs = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if wide else capstone.CS_MODE_32)
    found = []
    for length in range(1, 8):
        start = offset - length
        if start < 0:
            continue
        decoded = list(cs.disasm(bytes(data[start:offset]), start, 1))
        if decoded and decoded[0].size == length:
            found.append((start, decoded[0].mnemonic, decoded[0].op_str))
    return found


def file_bytes(path):
    """(the image's bytes laid out at their RVAs, its image base), by pefile."""
    import pefile
    pe = pefile.PE(path, fast_load=True)
    return pe.get_memory_mapped_image(), pe.OPTIONAL_HEADER.ImageBase


def call_at(image, rva, wide):
    """The call instruction the row's address names: one that starts at RVA,
    or, where the report shows the return address itself, one that ends
    there; None when there is none."""
    import capstone
    cs = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if wide else capstone.CS_MODE_32)
    decoded = list(cs.disasm(bytes(image[rva:rva + 15]), rva, 1))
    if decoded and decoded[0].mnemonic == "call":
        return decoded[0]
    for start, mnemonic, _ in instruction_before(image, rva, wide):
        if mnemonic == "call":
            return list(cs.disasm(bytes(image[start:rva]), start, 1))[0]
    return None


def wine_system_files(rows, wide):
    """{module name: file} of Wine's own libraries among the rows' modules
    (the prefix's system folder holds stand-ins; the code Wine runs is that
    of its library folder)."""
    folder = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows" if wide else "/usr/lib/i386-linux-gnu/wine/i386-windows"
    found = {}
    for row in rows:
        path = os.path.join(folder, row.module.lower())
        if row.module and os.path.isfile(path):
            found[row.module.lower()] = path
    return found


def call_site_failures(rows, files, wide):
    """Rows of the modules in Files ({report module name: file}) whose
    address holds no call instruction in the file."""
    failures, images = [], {}
    for row in rows:
        path = files.get(row.module.lower())
        if path is None:
            continue
        if path not in images:
            images[path] = file_bytes(path)[0]
        if call_at(images[path], row.offset, wide) is None:
            failures.append("%s+%x (%s): no call instruction there" % (row.module, row.offset, row.procedure))
    return failures


def bare(name):
    """A procedure name as both sides spell it: the 32-bit addr2line drops a leading "_"."""
    return name.lstrip("_")


def report_name(full):
    """The procedure a report shows for a routine addr2line names Full: a
    destructor becomes "Destroy" only with its class before it; GCC names
    some inlined members of a class template over a local type without
    their class ("~TFS0Link"), and such a name stays as it is, in addr2line
    and in the report alike."""
    if identifier(full).startswith("~") and not re.search(r"(::|\.)~", full):
        return identifier(full)
    return shown_name(full)


def named_failures(rows, images, addr2line_tool, objdump):
    """Rows of the modules in Images ({report module name: file}) not named
    as addr2line -f -C -i names their place in the file, by the routine's
    bare name (no scope, parameters or template arguments): the rows of one
    address are its inline chain, a routine each, innermost first, each with
    the unit and line addr2line gives it (the routine's own line for the
    first, the line of the call that inlined the one before for the
    others). Each module must have a row."""
    failures = []
    for module, path in images.items():
        own = [r for r in rows if r.module.lower() == module.lower()]
        if not own:
            failures.append("no row of %s" % module)
            continue
        base = image_base(objdump, path)
        named = addr2line(addr2line_tool, path, [base + r.offset for r in own])
        i = 0
        while i < len(own):
            j = i
            while j < len(own) and own[j].address == own[i].address:
                j += 1
            group, frames = own[i:j], named[i][6]
            i = j
            if named[i - 1][2] == "??":
                failures.append("%s: addr2line does not know %08x" % (module, group[0].address))
                continue
            want = [(os.path.splitext(f[1])[0], bare(report_name(f[0])), f[2]) for f in frames]
            # Template arguments count on neither side: addr2line spells a
            # lambda "<lambda()>" where a routine's symbol has "{lambda()#1}".
            have = [(r.unit, bare(identifier(r.procedure)), r.line) for r in group]
            if have != want:
                failures.append("%s: the rows of %08x name %r, addr2line -i %r" % (module, group[0].address, have, want))
    return failures


def exports(path):
    """[(rva, name)] of a DLL's named exports, sorted, read by pefile."""
    import pefile
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    symbols = pe.DIRECTORY_ENTRY_EXPORT.symbols if hasattr(pe, "DIRECTORY_ENTRY_EXPORT") else []
    return sorted((symbol.address, symbol.name.decode()) for symbol in symbols if symbol.name)


def export_failures(rows, module, path):
    """Rows of Module (without debug information) whose procedure is not the
    nearest export at or below their address (none below: no name)."""
    table = exports(path)
    failures = []
    for row in rows:
        if row.module.lower() != module.lower():
            continue
        below = [name for rva, name in table if rva <= row.offset]
        want = below[-1] if below else ""
        if row.procedure != want:
            failures.append("%s+%x: named %r, its export %r" % (module, row.offset, row.procedure, want))
    return failures


def is_64_bit(path):
    """The PE file is one of 64-bit code."""
    import struct
    data = open(path, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<H", data, pe + 4)[0] == 0x8664


def image_base(objdump, path):
    """The image base a PE file asks for, read by objdump -p."""
    text = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", text, re.M).group(1), 16)
