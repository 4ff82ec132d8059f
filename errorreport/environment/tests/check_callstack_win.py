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

usage: check_callstack_win.py --wine LOADER --exe PROBE --addr2line TOOL
"""
import argparse
import struct
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--wine", required=True)
ap.add_argument("--exe", required=True)
ap.add_argument("--addr2line", required=True)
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

for f in failures:
    print(f)
print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
