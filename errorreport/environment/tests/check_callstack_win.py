#!/usr/bin/env python3
"""Runs callstack-probe under Wine and names every address it prints with
addr2line (the image base read from the PE header with struct):
- exception: the first entry is the exact fault address, in Level3; the
  call sites of Level2, Level1 and main follow in that order, each on the
  line where the probe wrote the call;
- threads: each blocked worker's stack holds its blocking function, the
  worker was resumed (its suspend count is 0 again), and the main thread's
  own stack (never suspended) begins with SelfCaller's call that asked for
  it, followed by the call of SelfCaller in Threads, each on the line where
  the probe wrote it (no entry of that call before them); Caller names the calls
  up the chain; after the unit's stop the final leak check is marked.

With --source-root (the probe carries its library data unenciphered), the
same runs once more in the named modes, where the stacks are built as a
report builds them and every entry names itself from the probe's "ELDATA"
resource: each entry of the tree's own code must carry the unit, procedure
and line that addr2line -f -C -i gives its address (the innermost file's
base name and line, the outermost function's bare name, as the library-data
checks of tools/eldata compare them), the exception's chain must come out
in order on the lines of its calls, each blocked worker must name its
blocking function and the main thread's own stack the call that asked; and
a stack taken in a unit's start step (stop step) of the unit runner must
hold an entry of unit "System", no class, procedure "InitUnits"
("FinalizeUnits"), whose address addr2line -f -C places in that function
of runtime/core/System.cpp.

The walk (always; 64-bit code by its unwind tables, 32-bit code by its
frames): each case's report stack, taken from the fault's own context (or,
for the thread stopped in a wait, from its suspended context), must be the
system's own back trace (RtlCaptureStackBackTrace taken in the function
that faults or waits; the 32-bit Wine's begins one frame further out)
frame for frame, down to kernel32's BaseThreadInitThunk and the thread's
start in ntdll, every frame after the fault marked as unwound, on rising
stack slots at or above the context's stack pointer; the fault's own frame
comes first and shows in the report's text, also where it lies in a
plug-in without debug information before its first export (the plug-in's
exports read with objdump -p), and at address 0 (a call through a null
pointer), whose caller comes next on the line of the call; so does the
caller of a routine that calls nothing (which 32-bit code gives no frame).
In code without unwind data and without a frame, the one frame found at
the stack pointer's side is the return into its caller (64-bit: marked as
scanned) and the walk goes on exactly from there. A window procedure
called back from inside CreateWindowExW: the system's trace up to the
dispatcher of the callback, then the system's frames of the creation (the
first found by the scan above the dispatcher's frame), then the function
that created the window on the line of its call and the system's trace
taken there before the call. With --source-root, each walk's entries of
the tree's own code are named as addr2line names them.

usage: check_callstack_win.py --wine LOADER --exe PROBE --addr2line TOOL --plugin DLL
                             --frameless-plugin DLL [--source-root DIR]
"""
import argparse
import os
import struct
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--wine", required=True)
ap.add_argument("--exe", required=True)
ap.add_argument("--addr2line", required=True)
ap.add_argument("--plugin", required=True)
ap.add_argument("--frameless-plugin", required=True)
ap.add_argument("--source-root")
args = ap.parse_args()


def is_64_bit(path):
    data = open(path, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<H", data, pe + 4)[0] == 0x8664


def image_base(path):
    data = open(path, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    if magic == 0x20B:
        return struct.unpack_from("<Q", data, pe + 24 + 24)[0]
    return struct.unpack_from("<I", data, pe + 24 + 28)[0]


def run(mode, *more):
    out = subprocess.run([args.wine, args.exe, mode] + list(more), stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=scaled(120))
    return out.stdout.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")


def names(addresses, delta):
    if not addresses:
        return []
    q = subprocess.run([args.addr2line, "-f", "-e", args.exe] + ["%x" % (a + delta) for a in addresses],
                       capture_output=True, check=True).stdout.decode().split("\n")
    result = []
    for i in range(len(addresses)):
        func, where = q[2 * i], q[2 * i + 1]
        line = where.rsplit(":", 1)[-1].split(" ")[0]
        result.append((func, int(line) if line.isdigit() else 0))
    return result


failures = []
passed = 0
base_file = image_base(args.exe)

lines = run("exception")
base = next(int(l.split()[1], 16) for l in lines if l.startswith("BASE "))
delta = base_file - base
exact = next((int(l.split()[1], 16) for l in lines if l.startswith("EXACT ")), None)
calls = [(l.split()[1], int(l.split()[2])) for l in lines if l.startswith("CALL ")]
stack = next((l.split()[2:] for l in lines if l.startswith("STACK exception")), None)
if exact is None or stack is None:
    failures.append("exception: no stack printed: %r" % lines)
else:
    entries = [int(a, 16) for a in stack]
    named = names(entries, delta)
    if entries[0] != exact or "Level3" not in named[0][0]:
        failures.append("exception: first entry %x %r is not the fault %x in Level3" % (entries[0], named[0], exact))
    # Level2, Level1 and main in order, each at the line of its call
    by_name = {f: l for f, l in calls}
    pos = 1
    for func in ("Level2", "Level1", "main"):
        found = None
        for i in range(pos, len(named)):
            if func in named[i][0] and named[i][1] == by_name[func]:
                found = i
                break
        if found is None:
            failures.append("exception: %s (line %d) missing after entry %d: %r" % (func, by_name[func], pos, named))
            break
        pos = found + 1
    else:
        passed += 1

lines = run("threads")
base = next(int(l.split()[1], 16) for l in lines if l.startswith("BASE "))
delta = base_file - base
if "DONE" not in lines:
    failures.append("threads: the probe did not finish: %r" % lines)
for func in ("BlockedInWait", "BlockedInSleep", "BlockedInMultiple", "BlockedInJoin"):
    stack = next((l.split()[2:] for l in lines if l.startswith("STACK %s" % func)), None)
    if stack is None:
        failures.append("threads: no stack for %s" % func)
        continue
    named = names([int(a, 16) for a in stack], delta)
    if any(func in n for n, _ in named):
        passed += 1
    else:
        failures.append("threads: %s not in its stack: %r" % (func, named))
# The own stack: the call that asked for it first, then the call of its caller.
own_calls = {l.split()[1]: int(l.split()[2]) for l in lines if l.startswith("CALL ")}
stack = next((l.split()[2:] for l in lines if l.startswith("STACK self")), None)
if stack is None or "SelfCaller" not in own_calls or "ThreadsSelf" not in own_calls:
    failures.append("threads: no own stack or its call lines: %r" % lines)
else:
    named = names([int(a, 16) for a in stack], delta)
    later = [i for i in range(1, len(named))
             if "Threads" in named[i][0] and named[i][1] == own_calls["ThreadsSelf"]]
    if (named and "SelfCaller" in named[0][0] and named[0][1] == own_calls["SelfCaller"] and later and
            not any("SelfCaller" in n for n, _ in named[1:later[0]])):
        passed += 1
    else:
        failures.append("threads: the own stack is not SelfCaller (line %d) then Threads (line %d): %r" %
                        (own_calls["SelfCaller"], own_calls["ThreadsSelf"], named))
# Caller: level 0 is the call of Caller itself, level 1 the call of its caller
caller0 = next((l.split() for l in lines if l.startswith("CALLER0 ")), None)
caller1 = next((l.split() for l in lines if l.startswith("CALLER1 ")), None)
threads_call = next((int(l.split()[2]) for l in lines if l.startswith("CALL Threads ")), None)
if caller0 is None or caller1 is None or threads_call is None:
    failures.append("threads: no Caller lines")
else:
    n0, n1 = names([int(caller0[1], 16), int(caller1[1], 16)], delta)
    if "CallsCaller" in n0[0] and n0[1] == int(caller0[2]) and "Threads" in n1[0] and n1[1] == threads_call:
        passed += 1
    else:
        failures.append("threads: Caller gave %r and %r" % (n0, n1))
if "CALLERDEEP 0" not in lines or "CALLERNEG assertion" not in lines:
    failures.append("threads: Caller beyond the stack or below level 0: %r" % [l for l in lines if "CALLER" in l])
if "LEAKCHECK 1 0" not in lines:
    failures.append("threads: the final leak check is not marked: %r" % [l for l in lines if "LEAKCHECK" in l])
for l in lines:
    if l.startswith("SUSPENDCOUNT") and l.split()[2] != "0":
        failures.append("threads: %s" % l)



# ---- the walk ----
UNWOUND = 1 << 6
WIDE = is_64_bit(args.exe)
WALK_CASES = ("main", "thread", "callback", "create", "plugin", "nounwind", "leaf", "null", "wait", "frameless")
# Addresses in the report's text: 16 hexadecimal digits, 8 in 32-bit code.
DIGITS = 16 if WIDE else 8
# The back trace's first return address is the one into the function that
# called PrintTruth; the 32-bit Wine's leaves that one out.
TRUTH_FROM = 1 if WIDE else 0


def export_rvas(dll):
    """The export RVAs of a DLL, read by objdump -p."""
    objdump = args.addr2line.replace("addr2line", "objdump")
    text = subprocess.run([objdump, "-p", dll], capture_output=True, check=True).stdout.decode()
    rvas = []
    for l in text.split("\n"):
        if "Export RVA" in l:
            rvas.append(int(l.split("]")[-1].split()[0], 16))
    return rvas


def disassembly(dll):
    """A DLL's code by objdump -d: ({end address: (start, instruction)},
    {function: [instruction, ...]}), addresses as in the file."""
    objdump = args.addr2line.replace("addr2line", "objdump")
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", dll], capture_output=True,
                          check=True).stdout.decode()
    ends, functions, previous, function = {}, {}, None, None
    for l in text.split("\n"):
        if l.endswith(">:") and " <" in l:
            function = l.split(" <", 1)[1][:-2].lstrip("_")
            functions[function] = []
            previous = None
            continue
        head, _, instruction = l.partition(":\t")
        if not instruction or not head.strip():
            continue
        try:
            at = int(head.strip(), 16)
        except ValueError:
            continue
        if previous is not None:
            ends[at] = previous
        previous = (at, instruction.strip())
        if function is not None:
            functions[function].append(instruction.strip())
    return ends, functions


walk_runs = {}


def walk_output(case):
    """The walk's lines of one case: (lines, exact, rsp, truth, frames, entries, text)."""
    if case not in walk_runs:
        walk_runs[case] = run("walk", case, args.frameless_plugin if case == "frameless" else args.plugin)
    lines = walk_runs[case]
    value = lambda key: next((int(l.split()[1], 16) for l in lines if l.startswith(key + " ")), None)
    truth = next(([int(a, 16) for a in l.split()[1:]] for l in lines if l.startswith("TRUTH")), [])
    # The system's trace runs on past the thread's first frame: it ends at the first 0.
    truth = truth[:truth.index(0)] if 0 in truth else truth
    # From here on truth[0] stands for the frame of the function that called PrintTruth.
    truth = [None] + truth if TRUTH_FROM == 0 else truth
    frames = [(int(f[1], 16), int(f[2], 16), int(f[3], 16), f[4]) for f in (l.split() for l in lines)
              if f and f[0] == "FRAME"]
    entries = [l.split("\t") for l in lines if l.startswith("ENTRY walk ")]
    # The entries of an inline chain share one frame (its return address and
    # slot): the frame once, named by its first entry (the innermost routine).
    keep = [k for k, f in enumerate(frames) if k == 0 or f[:2] != frames[k - 1][:2]]
    if len(entries) == len(frames):
        entries = [entries[k] for k in keep]
    frames = [frames[k] for k in keep]
    text = [l[5:] for l in lines if l.startswith("TEXT ")]
    return lines, value("EXACT"), value("RSP"), truth, frames, entries, text


def check_walk(case):
    """The failures of one case."""
    lines, exact, rsp, truth, frames, entries, text = walk_output(case)
    delta = base_file - next((int(l.split()[1], 16) for l in lines if l.startswith("BASE ")), base_file)
    fail = []
    scanned = set()  # frames found by the scan where unwinding failed
    if not frames or not truth or len(entries) != len(frames):
        return ["walk %s: no stack or no back trace printed: %r" % (case, lines)]
    returns = [f[0] for f in frames]
    slots = [f[1] for f in frames[1:]]
    # the thread's real first frames close the stack: kernel32's start, then ntdll's
    modules = [f[3].lower() for f in frames]
    start = len(modules) - 1 - modules[::-1].index("kernel32.dll") if "kernel32.dll" in modules else None
    if (start is None or entries[start][3] != "BaseThreadInitThunk" or start == len(frames) - 1 or
            any(m != "ntdll.dll" for m in modules[start + 1:]) or (WIDE and entries[-1][3] != "RtlUserThreadStart")):
        fail.append("walk %s: the stack does not end in the thread's start: %r" %
                    (case, [(e[3], f[3]) for e, f in zip(entries[-3:], frames[-3:])]))
    if case == "wait":
        # system frames of the wait, then the waiting function on the line
        # of its call, then the system's trace from its caller on
        line = next((int(l.split()[2]) for l in lines if l.startswith("CALL WalkBlocked ")), None)
        named = names([e for e in (int(x[0].split()[2], 16) for x in entries)], delta)
        at = next((i for i, n in enumerate(named) if "WalkBlocked" in n[0]), None)
        if at is None or named[at][1] != line:
            fail.append("walk wait: no frame of WalkBlocked on line %r: %r" % (line, named))
        else:
            if any(f[3] == os.path.basename(args.exe) for f in frames[:at]):
                fail.append("walk wait: frames of the program above the wait: %r" % frames[:at])
            if returns[at + 1:] != truth[1:]:
                fail.append("walk wait: frames %s, the system's trace %s" %
                            (["%x" % r for r in returns[at + 1:]], ["%x" % r for r in truth[1:]]))
        exact_from = 1
    else:
        if exact is None or returns[0] != exact:
            fail.append("walk %s: the first frame %x is not the fault %r" % (case, returns[0], exact))
        # the text's first row of the table (its address is the fourth cell) is the fault's
        shown = [r.strip().strip("|").split("|") for r in text if r.count("|") == 11]
        shown = [c[3].strip() for c in shown if len(c) == 10 and c[3].strip() not in ("", "Address")]
        if exact is None or shown[:1] != ["%0*X" % (DIGITS, exact)]:
            fail.append("walk %s: the report's text does not begin with the fault's frame %r: %r" % (case, exact, text))
        exact_from = 1
        if case == "create":
            # the window procedure is called back from inside the system's
            # CreateWindowExW: the system's trace up to the callback's
            # dispatcher, then the system's frames of the creation (the
            # first found by the scan above the dispatcher's frame, then
            # unwound again), then the system's trace taken in WalkCreate
            # before the call, from WalkCreate's own frame on its line
            outer = next(([int(a, 16) for a in l.split()[2:]] for l in lines if l.startswith("OUTER TRUTH")), [])
            outer = outer[:outer.index(0)] if 0 in outer else outer
            outer = [None] + outer if TRUTH_FROM == 0 else outer
            line = next((int(l.split()[2]) for l in lines if l.startswith("CALL WalkCreate ")), None)
            at = next((i for i, e in enumerate(entries) if e[3] == "KiUserCallbackDispatcher"), None)
            own = [i for i, f in enumerate(frames) if i > (at or 0) and f[3] == os.path.basename(args.exe)]
            if at is None or frames[at][3].lower() != "ntdll.dll" or len(outer) < 3 or not own:
                fail.append("walk create: no dispatcher of the callback or no frame of ours above it: %r" % frames)
                truth = returns[:1]
            else:
                creator = own[0]
                (func, where), = names([int(entries[creator][0].split()[2], 16)], delta)
                if "WalkCreate" not in func or where != line:
                    fail.append("walk create: the frame above the callback is %s:%d, not WalkCreate:%r" %
                                (func, where, line))
                if returns[:at + 1] != [exact] + truth[1:at + 1]:
                    fail.append("walk create: frames %s up to the dispatcher, the system's trace %s" %
                                (["%x" % r for r in returns[:at + 1]], ["%x" % r for r in truth[1:at + 1]]))
                system = [f[3].lower() for f in frames[at + 1:creator]]
                if not system or any(m not in ("user32.dll", "win32u.dll") for m in system) or \
                        frames[at + 1][2] & UNWOUND:
                    fail.append("walk create: between the dispatcher and WalkCreate not the system's frames "
                                "of the creation, the first found by the scan: %r" % frames[at + 1:creator])
                scanned = {at + 1}
                # from here on the comparison is against the trace taken before the call
                exact_from = creator + 1
                truth = [None] + outer[1:]
        if case == "nounwind":
            # one frame: the return into the caller of the code without unwind
            # data, found by the scan (64-bit) or as the caller of code
            # without a frame (32-bit)
            (func, _), = names([returns[1]], delta)
            if (WIDE and frames[1][2] & UNWOUND) or "WalkNoUnwind" not in func:
                fail.append("walk nounwind: the second frame %x (%s, methods %x) is not the return "
                            "into WalkNoUnwind" % (returns[1], func, frames[1][2]))
            exact_from = 2
            scanned = {1}
        if case == "frameless":
            # the C library's strlen, then the plug-in's two routines without
            # frames, each return address after its call (objdump) in the
            # routine addr2line names, then WalkFrameless on the line of its
            # call, then the system's trace taken there before the call
            plugin = args.frameless_plugin
            base = next((int(l.split()[1], 16) for l in lines if l.startswith("PLUGIN ")), 0)
            moved = image_base(plugin) - base
            ends, functions = disassembly(plugin)
            own_frame = "mov    %rsp,%rbp" if WIDE else "mov    %esp,%ebp"
            for routine in ("FramelessStrlenCaller", "FramelessEntry"):
                if routine not in functions or any(own_frame in i for i in functions[routine]):
                    fail.append("walk frameless: %s keeps a frame or is not in the plug-in: %r" %
                                (routine, functions.get(routine)))
            if frames[0][3].lower() not in ("msvcrt.dll", "ucrtbase.dll", "ntdll.dll") or len(frames) < 4:
                fail.append("walk frameless: the fault is not in the C library's strlen: %r" % frames[:1])
            else:
                q = subprocess.run([args.addr2line, "-f", "-e", plugin] + ["%x" % (f[0] + moved) for f in frames[1:3]],
                                   capture_output=True, check=True).stdout.decode().split("\n")
                for k, (routine, callee) in enumerate((("FramelessStrlenCaller", "strlen"),
                                                      ("FramelessEntry", "FramelessStrlenCaller")), 1):
                    call = ends.get(frames[k][0] + moved, (0, ""))[1]
                    if (frames[k][3] != os.path.basename(plugin) or q[2 * (k - 1)] != routine or
                            not call.startswith("call") or (k == 2 and callee not in call)):
                        fail.append("walk frameless: frame %d (%x, %s) is not the return into %s after its call "
                                    "of %s: %r" % (k, frames[k][0], frames[k][3], routine, callee,
                                                   (q[2 * (k - 1)], call)))
                line = next((int(l.split()[2]) for l in lines if l.startswith("CALL WalkFrameless ")), None)
                (func, where), = names([frames[3][0]], delta)
                if "WalkFrameless" not in func or where != line:
                    fail.append("walk frameless: the fourth frame is %s:%d, not the call in WalkFrameless on line %r"
                                % (func, where, line))
            exact_from = 4
        if case in ("leaf", "null"):
            # the caller of the routine that calls nothing, or of the call to
            # address 0: on the line of its call
            caller = "WalkCallsLeaf" if case == "leaf" else "WalkCallsNull"
            line = next((int(l.split()[2]) for l in lines if l.startswith("CALL %s " % caller)), None)
            (func, where), = names([int(entries[1][0].split()[2], 16)], delta)
            if caller not in func or where != line:
                fail.append("walk %s: the second frame is %s:%d, not the call in %s on line %r" %
                            (case, func, where, caller, line))
            exact_from = 2
        if returns[exact_from:] != truth[1:]:
            fail.append("walk %s: frames %s, the system's trace %s" %
                        (case, ["%x" % r for r in returns[exact_from:]], ["%x" % r for r in truth[1:]]))
        if case == "plugin":
            plugin = os.path.basename(args.plugin)
            base = next((int(l.split()[1], 16) for l in lines if l.startswith("PLUGIN ")), 0)
            rvas = export_rvas(args.plugin)
            if frames[0][3] != plugin or not rvas or exact - base >= min(rvas):
                fail.append("walk plugin: the fault %x is not in %s before its first export %r" %
                            (exact, plugin, ["%x" % r for r in rvas]))
            row = next((r for r in text if "%0*X" % (DIGITS, exact) in r), "")
            if plugin not in row or ("%08X" % (exact - base)) not in row:
                fail.append("walk plugin: the fault's row shows no module and offset: %r" % row)
            if entries[1][3] != "PluginFault":
                fail.append("walk plugin: the plug-in's export is not named: %r" % entries[1])
        if case == "callback" and frames[1][3].lower() != "user32.dll":
            fail.append("walk callback: no frame of user32 between the callback and its caller: %r" % frames)
    for i, f in enumerate(frames[1:], 1):
        if not f[2] & UNWOUND and i not in scanned:
            fail.append("walk %s: frame %d (%x) is not marked as unwound: %x" % (case, i, f[0], f[2]))
    if slots != sorted(slots) or len(set(slots)) != len(slots) or (rsp is not None and min(slots) < rsp):
        fail.append("walk %s: stack slots not rising above %r: %r" % (case, rsp, ["%x" % x for x in slots]))
    return fail


for case in WALK_CASES:
    walk_failures = check_walk(case)
    failures += walk_failures
    passed += 0 if walk_failures else 1


def check_named():
    """The named modes: (checks passed, failures)."""
    sys.path.insert(0, os.path.join(args.source_root, "tools", "eldata", "tests"))
    from check_eldata_addr2line import addr2line, demangle_left, shown_name
    root = os.path.realpath(args.source_root) + os.sep
    passed, failed = 0, []

    def entries(lines, name):
        """(address, ours, unit, class, procedure, line) of one stack."""
        out = []
        for l in lines:
            if l.startswith("ENTRY %s " % name):
                head, unit, cls, proc, line = l.split("\t")
                _, _, address, ours = head.split(" ")
                out.append((int(address, 16), ours == "1", unit, cls, proc, int(line)))
        return out

    def compare(label, stack, delta):
        """Every entry of the tree's own code against addr2line -i: the
        entries of one address are its inline chain, a routine each,
        innermost first, each on the line addr2line gives it (the routine's
        own line for the first, the line of the call that inlined the one
        before for the others); the number compared."""
        own = [e for e in stack if e[1]]
        named = addr2line(args.addr2line, args.exe, [e[0] + delta for e in own])
        compared = 0
        i = 0
        while i < len(own):
            j = i
            while j < len(own) and own[j][0] == own[i][0]:
                j += 1
            group = own[i:j]
            outer, outer_file, frames = named[i][2], named[i][4], named[i][6]
            i = j
            if not os.path.realpath(outer_file).startswith(root) or outer == "??":
                continue
            compared += len(group)
            want = [(os.path.splitext(f[1])[0], shown_name(f[0]), f[2]) for f in frames]
            have = [(e[2], e[4], e[5]) for e in group]
            if want != have:
                failed.append("%s: entries at %x are %r, addr2line -i gives %r" % (label, group[0][0], have, want))
        return compared

    lines = run("named-exception")
    base = next(int(l.split()[1], 16) for l in lines if l.startswith("BASE "))
    delta = image_base(args.exe) - base
    exact = next((int(l.split()[1], 16) for l in lines if l.startswith("EXACT ")), None)
    calls = {l.split()[1]: int(l.split()[2]) for l in lines if l.startswith("CALL ")}
    stack = entries(lines, "exception")
    if exact is None or not stack:
        failed.append("named exception: no stack printed: %r" % lines)
    else:
        compared = compare("named exception", stack, delta)
        # the exact address in Level3 first, then each call of the chain on its line
        chain = [(e[4], e[5]) for e in stack]
        want = [chain[0]] + [(f, calls[f]) for f in ("Level2", "Level1", "main")]
        if stack[0][0] != exact or chain[0][0] != "Level3" or chain[:4] != want or compared < 4:
            failed.append("named exception: the chain is %r (%d entries of the tree), expected %r after the fault %x"
                          % (chain, compared, want, exact))
        else:
            passed += 1

    lines = run("named-threads")
    base = next(int(l.split()[1], 16) for l in lines if l.startswith("BASE "))
    delta = image_base(args.exe) - base
    calls = {l.split()[1]: int(l.split()[2]) for l in lines if l.startswith("CALL ")}
    if "DONE" not in lines:
        failed.append("named threads: the probe did not finish: %r" % lines)
    for func in ("BlockedInWait", "BlockedInSleep", "BlockedInMultiple", "BlockedInJoin"):
        stack = entries(lines, func)
        compared = compare("named %s" % func, stack, delta)
        if any(e[4] == func for e in stack) and compared > 0:
            passed += 1
        else:
            failed.append("named threads: %s does not name itself in its stack: %r" % (func, stack))
    stack = entries(lines, "self")
    compare("named own stack", stack, delta)
    if (stack and stack[0][4] == "SelfCaller" and stack[0][5] == calls.get("SelfCaller") and
            any(e[5] == calls.get("ThreadsSelf") for e in stack[1:])):
        passed += 1
    else:
        failed.append("named threads: the own stack is not SelfCaller (line %r) then the call on line %r: %r"
                      % (calls.get("SelfCaller"), calls.get("ThreadsSelf"), stack))

    for case in WALK_CASES:
        lines = walk_output(case)[0]
        base = next(int(l.split()[1], 16) for l in lines if l.startswith("BASE "))
        stack = entries(lines, "walk")
        if compare("walk %s" % case, stack, image_base(args.exe) - base) < 1:
            failed.append("walk %s: no entry of the tree's own code: %r" % (case, stack))
        else:
            passed += 1

    lines = run("named-units")
    base = next((int(l.split()[1], 16) for l in lines if l.startswith("BASE ")), None)
    if base is None or "DONE" not in lines or "STARTED 1" not in lines or "STOPPED 0" not in lines:
        failed.append("named units: the probe did not run its unit: %r" % lines)
        return passed, failed
    delta = image_base(args.exe) - base
    source = os.path.join(os.path.realpath(args.source_root), "runtime", "core", "System.cpp")
    for name, loop in (("init", "InitUnits"), ("finalize", "FinalizeUnits")):
        stack = entries(lines, name)
        compare("named units %s" % name, stack, delta)
        # the step itself first, the runner's loop somewhere below it
        runner = [e for e in stack if e[1] and (e[2], e[3], e[4]) == ("System", "", loop)]
        step = next((i for i, e in enumerate(stack) if e[4] == "StackOfStep"), None)
        if not runner or step is None or stack.index(runner[0]) <= step:
            failed.append("named units %s: no entry System/%s below the step: %r" % (name, loop, stack))
            continue
        q = subprocess.run([args.addr2line, "-f", "-C", "-e", args.exe, "%x" % (runner[0][0] + delta)],
                           capture_output=True, check=True).stdout.decode().split("\n")
        # addr2line -C of a 32-bit program leaves C++ names mangled.
        func, where = demangle_left([q[0]], "c++filt").get(q[0], q[0]), q[1].rsplit(":", 1)[0]
        if func.split("(")[0] == loop and os.path.realpath(where) == source:
            passed += 1
        else:
            failed.append("named units %s: entry %x is %r at %r by addr2line, not %s in %s"
                          % (name, runner[0][0], func, where, loop, source))
    return passed, failed


if args.source_root:
    named_passed, named_failures = check_named()
    passed += named_passed
    failures += named_failures

for f in failures:
    print(f)
print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
