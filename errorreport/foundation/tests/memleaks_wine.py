#!/usr/bin/env python3
"""The memory-leak filter of a real program under Wine, checked from outside.

Runs the leak fixture (whose ELDATA resource, read back with wrestool, turns
the filter on) in each mode: exact memory-error lines through a recording
hook, the run-time error as exit code without it, the leak reports of a
leaking run with addr2line naming the allocating function as each leak's
first call, eight threads whose identical leaks are grouped (and whose blocks
the statistics count exactly after they ended), requests, memory probes and
a report's nesting records in the x87 state a host may leave (MMX values,
the invalid operation unmasked) that answer right and leave that state as
it was, the filter's routines free of x87 instructions (objdump), and a
clean run that reports nothing.
A second program publishes its filter and loads a library that adopts it:
the library's leak shows in the program's report, and the mapping named
after the process holds the program's filter.
Usage: memleaks_wine.py LOADER FIXTURE_EXE SHARE_EXE POINTER_SIZE ADDR2LINE OBJDUMP
"""
import os
import re
import struct
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

loader, fixture, share, pointer_size, addr2line, objdump = sys.argv[1:3] + [sys.argv[3], int(sys.argv[4])] + sys.argv[5:7]
failed = 0
passed = 0


def check(ok, what, detail=""):
    global failed, passed
    if ok:
        passed += 1
        print(f"ok   {what}")
    else:
        failed += 1
        print(f"FAIL {what}: {detail}")


def run(*args, program=None):
    r = subprocess.run([loader, program or fixture, *args], capture_output=True, timeout=scaled(120))
    out = r.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
    return r.returncode, out


# The resource as the linker stored it.
raw = subprocess.run(["wrestool", "-x", "--raw", "-t", "10", "-n", "ELDATA", fixture],
                     capture_output=True).stdout
check(len(raw) >= 63 and struct.unpack_from("<IH", raw) == (0x700FAB10, 7000) and raw[46] & 0x31 == 0x31,
      "ELDATA holds the current layout with catching on", raw[:64].hex())

code, out = run("clean")
check(code == 0 and "filter installed" in out and not [l for l in out if l.startswith(("LEAK", "ERROR"))],
      "a clean run reports nothing", f"exit {code}, {out}")

# The refusal's box goes to the debugger output first (this Wine reports
# OutputDebugString on the seh channel at warn level; others on debugstr).
r = subprocess.run([loader, fixture, "refused"], capture_output=True, timeout=scaled(120),
                   env=dict(os.environ, WINEDEBUG="+debugstr,warn+seh"))
out = r.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
lines = re.findall(r'OutputDebugString[AW] (?:L)?"(.*)"', r.stderr.decode("utf-8", "replace"))
box = ("Cannot install EmberLog memory filter",
       "EmberLog cannot install since memory has already been allocated through the default memory manager.\\r\\n"
       "EMemLeaks MUST be the first unit in your project's file,\\r\\notherwise memory may be allocated through "
       "the default memory manager before EmberLog gains control.")
check(r.returncode == 0 and box in list(zip(lines, lines[1:])) and "filter not installed" in out
      and "default manager in place" in out, "memory taken before the filter's start keeps it out",
      (r.returncode, out, lines[:4]))

errors = {
    "overflow": "ERROR|1|EMemLeaks: leOverflow|16|overflowed",
    "doublefree": "ERROR|2|EMemLeaks: leMultiFree|16|",
    "useafterfree": "ERROR|5|EMemLeaks: leUseAfterFree|%d|",
}
for mode, line in errors.items():
    code, out = run(mode, "hook")
    errs = [l for l in out if l.startswith("ERROR")]
    if mode == "useafterfree":
        # The object's size: a class pointer and an int, padded.
        line = line % (2 * pointer_size if pointer_size == 8 else 8)
    check(errs == [line] and "main done" in out, f"{mode} through the hook", f"exit {code}, {errs}")
    code, out = run(mode)
    check(code == 204 and "main done" not in out, f"{mode} without a hook ends with 204", f"exit {code}")
code, out = run("oom", "hook")
check([l for l in out if l.startswith("ERROR")][:1] == ["ERROR|6|EMemLeaks: leOutOfMemory|%d|" % ((2**(8 * pointer_size - 1) - 1) // 2)]
      and "got nil" in out, "out of memory through the hook", out)
code, out = run("oom")
check(code == 203, "out of memory without a hook ends with 203", f"exit {code}")

# Every routine keeps the caller's last error over a previous manager that
# changes it, and clears the stack position it published, with either kind
# of header.
code, out = run("lasterror")
said = [l for l in out if l.startswith("last error ")]
expected = [f"last error {routine} {headers} kept cleared" for headers in ("light", "full")
            for routine in ("GetMem", "AllocMem", "ReallocMem", "FreeMem", "FreeMem")]
check(code == 0 and said == expected, "every routine keeps the last error and clears the stack position",
      (code, said))

code, out = run("leaks")
leaks = [l.split("|") for l in out if l.startswith("LEAK")]
check(code == 0 and len(leaks) == 2, "two leaks reported", out)
names = {}
for leak in leaks:
    fn = subprocess.run([addr2line, "-f", "-C", "-e", fixture, leak[5]], capture_output=True, text=True).stdout
    names[leak[1]] = fn.splitlines()[0] if fn else ""
data = [l for l in leaks if l[1].startswith("Data at $")]
objects = [l for l in leaks if l[1] == "TLeakyThing"]
check(len(data) == 1 and data[0][2:5] == ["40", "40", "1"] and len(data[0][1]) == len("Data at $") + 2 * pointer_size
      and "LeakSomeBytes" in names.get(data[0][1], ""), "the data leak names its allocating function", (leaks, names))
check(len(objects) == 1 and "LeakAnObject" in names.get("TLeakyThing", ""),
      "the object leak has its class name and its allocating function", (leaks, names))

code, out = run("threads")
leaks = [l.split("|") for l in out if l.startswith("LEAK")]
check(code == 0 and len(leaks) == 1 and leaks[0][2:5] == ["24", "192", "8"], "eight threads' leaks grouped",
      (code, leaks))
check("threads left 8 blocks of 192 bytes" in out, "the statistics count every ended thread's blocks exactly", out)

# The FPU belongs to whoever called: a host may leave the x87 registers
# taken (MMX values without emms) and the invalid operation unmasked. The
# filter's requests, memory probes in and out of a report's memory map and
# a report's nesting records then answer right, raise no floating-point
# fault, and leave the host's registers, tags and status word as they were.
for mode in ("x87full", "x87trap"):
    code, out = run(mode)
    said = {l[len("host FPU state "):].split(" ", 1)[0]: l[len("host FPU state "):] for l in out
            if l.startswith("host FPU state ")}
    for key, expected, what in (
            ("left", "left 1 blocks of 130 bytes", "the statistics count the requests"),
            ("readable", "readable 101111011", "the probes answer (stack, reserved, code twice; "
                                               "in a report's map: block twice, reserved, block and code "
                                               "after a change)"),
            ("reporting", "reporting 110", "the nesting records hold the report while it runs, nested and not, "
                                           "and not after"),
            ("registers", "registers kept", "the host's MMX registers keep their values"),
            ("tags", "tags FF status 00 faults 0", "every register stays in use, no x87 exception flag, no fault")):
        check(code == 0 and said.get(key) == expected, f"{mode}: {what}", (code, said.get(key), out))

# Nor do the filter's routines touch the x87 registers at all (objdump reads
# them from the program): a 64-bit count or option word of a 32-bit build
# would be loaded and stored through them.
FILTER_ROUTINES = ("LeaksGetMem", "LeaksFreeMem", "LeaksReallocMem", "LeaksAllocMem", "AddCounts", "OwnCounters",
                   "TakeCounters", "SumOfCounters", "LeaksStatistics", "ResetLeaksStatistics", "LeakOptions",
                   "SetLeakOption")
listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", fixture], capture_output=True,
                         text=True).stdout
routines, current = {}, None
for line in listing.splitlines():
    head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
    if head:
        # One of the filter's own routines (its namespace's mangled name).
        current = next((r for r in FILTER_ROUTINES
                        if "11errorreport" in head.group(1) and re.search(rf"\d{r}E", head.group(1))), None)
        if current:
            routines.setdefault(current, [])
        continue
    insn = re.match(r"^\s+[0-9a-f]+:\s+(\S+)", line)
    if current and insn:
        routines[current].append(insn.group(1))
x87 = {r: sorted({m for m in ms if m.startswith("f")}) for r, ms in routines.items()}
check({"LeaksGetMem", "LeaksFreeMem", "LeaksReallocMem", "LeaksAllocMem"} <= routines.keys()
      and not any(x87.values()), "the filter's routines use no x87 instruction",
      {r: m for r, m in x87.items() if m} or sorted(routines))

code, out = run("share", program=share)
leaks = [l.split("|") for l in out if l.startswith("LEAK")]
mapping = [l for l in out if l.startswith("mapping Local")]
check(code == 0 and "library flags 5" in out and "program flags 7" in out, "the program publishes, the library adopts",
      (code, out))
check(len(mapping) == 1 and re.fullmatch(r"mapping Local\\EmberLogMM_PID_[0-9A-F]{8}", mapping[0])
      and "mapping holds this program's filter" in out, "the mapping names the process and holds the filter", out)
check("library block has this program's header" in out and ["33", "33", "1"] in [l[2:5] for l in leaks],
      "the library's block carries the program's header and its leak is in the program's report", out)

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
