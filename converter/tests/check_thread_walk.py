#!/usr/bin/env python3
"""A thread of the shipped Midlark started at address 0 from outside (by
remote-thread-starter), its report's call stack checked under Wine:

- once Midlark has saved its report and shows its dialog, Wine's debugger
  attaches and takes the faulting thread's backtrace (winedbg "bt"), then
  ends Midlark;
- the faulting thread's section is the exception thread's ("*Exception
  Thread: ID=<its id>"), although nothing at address 0 has a name;
- its stack: the row of address 0 first, then kernel32's
  BaseThreadInitThunk on its call (the return address found at the stack
  pointer), then every frame the debugger shows from the first one it
  shares with the report on, frame for frame in the same modules (Wine's
  32-bit debugger loses the faulting frame and its caller behind the
  dispatcher of exceptions), ending in ntdll; every row after the first
  holds a call instruction in Wine's library (capstone).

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
from report_stacks import (call_site_failures, is_64_bit, match_debugger, report_rows,  # noqa: E402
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


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def read_log(path):
    try:
        data = open(path, "rb").read()
    except OSError:
        return ""
    return data.decode("utf-16" if data[:2] == b"\xff\xfe" else "latin-1", "replace")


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

debugger = ""
if not failures:
    commands = os.path.join(folder, "winedbg.txt")
    with open(commands, "w") as f:
        f.write("bt %d\nkill\n" % thread)
    debugger = run_into_file([args.wine, "winedbg", "--file", commands, facts["PROCESS"]], "winedbg.out")[1]
    print(debugger)
print(log)

check(re.search(r"^\|\*Exception Thread: ID=%d;" % thread, log, re.M) is not None,
      "the faulting thread's section is the exception thread's")
rows = report_rows(log).get(thread, [])
frames = winedbg_frames(debugger)
check(rows[:1] and rows[0].address == 0, "the first row is address 0: %s" % rows[:1])
check(len(rows) > 1 and rows[1].procedure == "BaseThreadInitThunk" and rows[1].module.lower() == "kernel32.dll",
      "the call to address 0 was kernel32's BaseThreadInitThunk: %s" % (rows[1:2],))
check(len(frames) > 2, "the debugger gave the faulting thread's frames: %d" % len(frames))
first, failures_debugger = match_debugger(rows, frames)
for failure in failures_debugger:
    check(False, failure)
check(first is not None and first <= 2, "the debugger's frames meet the report's at row %r of %d, after the fault "
      "and its caller at most" % (first, len(rows)))
check(bool(rows) and rows[-1].module.lower() == "ntdll.dll", "the stack ends in ntdll: %s" % (rows[-1:],))
wide = is_64_bit(args.midlark)
for failure in call_site_failures(rows[1:], wine_system_files(rows, wide), wide):
    check(False, failure)

shutil.rmtree(folder, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
