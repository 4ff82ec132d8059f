#!/usr/bin/env python3
"""A thread of the shipped Midlark started at address 0 from outside (by
remote-thread-starter), its report's call stack checked under Wine:

- once Midlark has saved its report and shows its dialog, Wine's debugger
  attaches and takes the faulting thread's backtrace (winedbg "bt"), then
  detaches (again, up to five times, while it cannot show the argument
  below, which it cannot recover while the dialog dispatches a message of
  its own); attached again, it reads the exception's context through the
  exception pointers that backtrace shows as UnhandledExceptionFilter's
  argument (the faulting address, the stack pointer and the value on top of
  the stack, placed in its module by the debugger), then ends Midlark;
- the faulting thread's section is the exception thread's ("*Exception
  Thread: ID=<its id>"), although nothing at address 0 has a name;
- its stack: the row of the debugger's faulting address (0) first, then
  the call that the debugger's value on top of the context's stack returns
  to (kernel32's BaseThreadInitThunk), ending in ntdll; every row after the
  first holds a call instruction in Wine's library (capstone).
- where the debugger's backtrace reaches the report's rows, every frame
  from the first one it shares with the report on is the next row, in the
  same module (Wine's 32-bit debugger loses the faulting frame and its
  caller behind the dispatcher of exceptions). Wine's 64-bit debugger
  cannot walk past the faulting frame when its address is 0: its backtrace
  ends in ntdll's dispatcher of exceptions and shares no frame with the
  report, so there the debugger's view of the context is what the stack is
  checked against: the faulting frame and its caller, not the thread's
  start below them (RtlUserThreadStart, checked as a call site only).
  Where the backtrace does reach the report's rows, the context is
  compared too when the debugger could read it.

usage: check_thread_walk.py --wine W --midlark EXE --starter EXE
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lib"))
from report_stacks import (call_site_failures, context_commands, context_view, exception_pointers,  # noqa: E402
                           is_64_bit, match_debugger, meets, read_log, report_rows, windows_path,
                           wine_system_files, winedbg_frames)
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--midlark", "--starter"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


folder = tempfile.mkdtemp(prefix="midlark-walk-")
midlark = os.path.join(folder, "Midlark.exe")
shutil.copy(args.midlark, midlark)
# No MIDI devices: the loopback layer with an empty configuration.
open(os.path.join(folder, "nomidi.ini"), "w").close()
log_file = os.path.join(folder, "Midlark.el")
env = dict(os.environ, WINEDEBUG="-all", TOLVANE_MIDI_SIM=windows_path(os.path.join(folder, "nomidi.ini")))


def run_into_file(command, name):
    """Runs a Wine program to its end, its output in a file of the folder:
    Midlark, which the starter starts, inherits the starter's output and
    holds a pipe open for as long as it runs."""
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        code = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=scaled(180)).returncode
    return code, open(path, "rb").read().decode("utf-8", "replace")


code, started = run_into_file([args.wine, args.starter, windows_path(midlark)], "starter.txt")
facts = dict(re.findall(r"^(\w+) (\d+)\s*$", started, re.M))
check(code == 0 and "PROCESS" in facts and "THREAD" in facts,
      "Midlark started and a thread of it at address 0: %r" % started)
thread = int(facts.get("THREAD", "0"))

# The report is saved before its dialog shows; the faulting thread waits in
# the dialog's run meanwhile.
log, previous = "", None
deadline = time.monotonic() + scaled(120)
while not failures and time.monotonic() < deadline:
    log = read_log(log_file)
    if thread in report_rows(log) and log == previous:
        break
    previous = log
    time.sleep(1)
check(thread in report_rows(log), "Midlark saved a report with the thread's stack")

wide = is_64_bit(args.midlark)
debugger, view, pointers = "", None, None
if not failures:
    def debug(lines, name):
        commands = os.path.join(folder, name + ".txt")
        with open(commands, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        output = run_into_file([args.wine, "winedbg", "--file", commands, facts["PROCESS"]], name + ".out")[1]
        print(output)
        return output
    # While the dialog dispatches a message of its own, the debugger cannot
    # recover the register that holds UnhandledExceptionFilter's argument
    # ("<register RBX not accessible in this frame>"): a later attach finds
    # the dialog waiting again. Nothing of the report is asked again.
    for attempt in range(5):
        debugger = debug(["bt %d" % thread, "detach"], "winedbg-bt-%d" % attempt)
        pointers = exception_pointers(debugger)
        if pointers is not None:
            break
        time.sleep(1)
    view = context_view(debug((context_commands(pointers, wide) if pointers else []) + ["kill"], "winedbg-context"))
print(log)

check(re.search(r"^\|\*Exception Thread: ID=%d;" % thread, log, re.M) is not None,
      "the faulting thread's section is the exception thread's")
rows = report_rows(log).get(thread, [])
frames = winedbg_frames(debugger)
# Midlark keeps its frame pointers: only the system's frameless routines let
# a 32-bit scan find a stale return address.
first, failures_debugger = match_debugger(rows, frames,
                                          None if wide else lambda r: r.module.lower() != "midlark.exe")
check(bool(rows) and rows[0].address == 0, "the first row is address 0: %s" % rows[:1])
if view is not None or first is None:
    check(pointers is not None and view is not None,
          "the debugger read the exception's context (exception pointers %r): %s" % (pointers, view))
    check(bool(rows) and view is not None and rows[0].address == view.pc,
          "the first row is the debugger's faulting address %s: %s" % (view and "%x" % view.pc, rows[:1]))
    check(len(rows) > 1 and view is not None and meets(rows[1], (view.top, view.top_module), False),
          "the second row is the call that the value on top of the context's stack (%s) returns to: %s"
          % (view and "%x in %s" % (view.top, view.top_module), rows[1:2]))
check(len(rows) > 1 and rows[1].procedure == "BaseThreadInitThunk" and rows[1].module.lower() == "kernel32.dll",
      "the call to address 0 was kernel32's BaseThreadInitThunk: %s" % (rows[1:2],))
check(len(frames) > 2, "the debugger gave the faulting thread's frames: %d" % len(frames))
if first is None:
    # The debugger's walk ends at the faulting frame of address 0, in the dispatcher.
    check(bool(frames) and frames[-1][1] == "ntdll" and wide,
          "the debugger's backtrace shares no frame with the report only where it ends in ntdll's dispatcher of "
          "exceptions (64-bit): %s" % ["%08x %s" % f for f in frames[-1:]])
else:
    for failure in failures_debugger:
        check(False, failure)
    check(first <= 2, "the debugger's frames meet the report's at row %r of %d, after the fault and its caller at "
          "most" % (first, len(rows)))
check(bool(rows) and rows[-1].module.lower() == "ntdll.dll", "the stack ends in ntdll: %s" % (rows[-1:],))
for failure in call_site_failures(rows[1:], wine_system_files(rows, wide), wide):
    check(False, failure)

shutil.rmtree(folder, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
