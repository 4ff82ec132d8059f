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

usage: check_callstack_win.py --wine LOADER --exe PROBE --addr2line TOOL [--source-root DIR]
"""
import argparse
import os
import struct
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--wine", required=True)
ap.add_argument("--exe", required=True)
ap.add_argument("--addr2line", required=True)
ap.add_argument("--source-root")
args = ap.parse_args()


def image_base(path):
    data = open(path, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    if magic == 0x20B:
        return struct.unpack_from("<Q", data, pe + 24 + 24)[0]
    return struct.unpack_from("<I", data, pe + 24 + 28)[0]


def run(mode):
    out = subprocess.run([args.wine, args.exe, mode], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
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



def check_named():
    """The named modes: (checks passed, failures)."""
    sys.path.insert(0, os.path.join(args.source_root, "tools", "eldata", "tests"))
    from check_eldata_addr2line import addr2line, shown_name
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
        """Every entry of the tree's own code against addr2line; the number compared."""
        own = [e for e in stack if e[1]]
        named = addr2line(args.addr2line, args.exe, [e[0] + delta for e in own])
        compared = 0
        for e, (base_name, line, outer, inner, outer_file, _) in zip(own, named):
            if not os.path.realpath(outer_file).startswith(root) or outer == "??":
                continue
            compared += 1
            want = (os.path.splitext(base_name)[0], shown_name(outer), line)
            have = (e[2], e[4], e[5])
            if want != have:
                failed.append("%s: entry %x is %r, addr2line gives %r (outermost %r)" % (label, e[0], have, want, outer))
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
        func, where = q[0], q[1].rsplit(":", 1)[0]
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
