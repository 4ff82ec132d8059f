#!/usr/bin/env python3
"""Hang detection judged from outside: runs the freeze probe under Wine and
checks its lines; the addresses the reports carried are named by addr2line
(after the load delta that nm's address of the blocking function gives).

usage: check_freeze.py --wine W --exe E --addr2line A --nm N
"""
import argparse
import os
import re
import subprocess
import sys

parser = argparse.ArgumentParser()
for name in ("--wine", "--exe", "--addr2line", "--nm"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def function_at(address):
    """The function that holds Address (the outermost of an inlined chain)."""
    out = subprocess.run([args.addr2line, "-f", "-i", "-C", "-e", args.exe, f"{address:#x}"], check=True,
                         capture_output=True, text=True).stdout.strip().split("\n")
    return re.sub(r"\(.*$", "", out[-2]).split("::")[-1]


def main():
    env = dict(os.environ, WINEDEBUG="-all")
    run = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                                       "tools", "lib", "wine_run.py"), args.wine, args.exe],
                         capture_output=True, text=True, env=env, timeout=240)
    out = run.stdout
    print(out)
    check(run.returncode == 0, f"probe exit code {run.returncode}: {run.stderr[-2000:]}")
    check("\nEND\n" in out, "the probe ran to its end")

    symbols = subprocess.run([args.nm, args.exe], check=True, capture_output=True, text=True).stdout
    static = re.search(r"^([0-9a-f]+) T _?BlockedMainThread$", symbols, re.M)
    runtime = re.search(r"^BLOCKER ([0-9a-f]+)$", out, re.M)
    check(static is not None and runtime is not None, "the blocking function's address is known")
    if failures:
        return
    delta = int(runtime.group(1), 16) - int(static.group(1), 16)

    check(re.search(r"^OFF running=0$", out, re.M) is not None, "no watcher while 'Freeze Activate' is off")
    check(re.search(r"^ON running=1$", out, re.M) is not None, "a watcher once it is on")
    stopped = re.search(r"^STOPPED running=0 ms=(\d+)$", out, re.M)
    check(stopped is not None and int(stopped.group(1)) < 2000, f"stopping the watcher returns: {stopped}")
    blocked = int(re.search(r"^BLOCKED ms=(\d+)$", out, re.M).group(1))

    reports = [m.groupdict() for m in re.finditer(
        r"^REPORT \d+ class=(?P<cls>\S*) address=(?P<address>[0-9a-f]+) suspended=(?P<suspended>\d+) "
        r"watcher=(?P<watcher>\d) after=(?P<after>\d+) message=(?P<message>.*)$", out, re.M)]
    during = [r for r in reports if int(r["after"]) <= blocked + 100]
    # One second of unanswered pings per report: at least two in three seconds.
    check(len(during) >= 2, f"two reports or more while blocked {blocked} ms: {reports}")
    for r in reports:
        check(r["cls"] == "EFrozenApplication", f"class {r['cls']}")
        check(r["message"] == "The application seems to be frozen.", f"message {r['message']!r}")
        check(r["suspended"] == "0", f"the frozen thread runs while its report is made: {r}")
        check(r["watcher"] == "1", "reported from the watcher's thread")
        function = function_at(int(r["address"], 16) - delta)
        check(function == "BlockedMainThread", f"report address {r['address']} is in {function}")
    times = [int(r["after"]) for r in during]
    for first, second in zip(times, times[1:]):
        check(second - first >= 900, f"the next report comes a period later: {times}")
    check(not times or times[0] >= 900, f"the first report comes after the time-out: {times}")

    # The frames of a frozen thread's information object.
    check(re.search(r"^FRAMES class=EFrozenApplication$", out, re.M) is not None, "a frozen thread's object")
    frames = [(int(m.group(1), 16), m.group(2), m.group(3), m.group(4))
              for m in re.finditer(r"^FRAME ([0-9a-f]+) (\d) (\d) (.*)$", out, re.M)]
    check(len(frames) >= 2, f"the frozen thread's frames: {frames}")
    if frames:
        named = [function_at(a - delta) for a, _, _, _ in frames]
        print("frames by addr2line:", named)
        check(named[0] == "BlockedMainThread", f"the first frame is the blocking function: {named}")
        check(frames[0][3] == "BlockedMainThread", f"and the report names it so: {frames[0]}")
        check(all(f[1] == "1" for f in frames), "every frame is the frozen thread's")
        check(all(f[2] == "0" for f in frames[:2]), "no frame is marked as the faulting line")

main()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("all checks passed")
