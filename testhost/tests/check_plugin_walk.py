#!/usr/bin/env python3
"""A plug-in's fault in FxInit inside the shipped Benchly, which calls
FxInit while it creates its main window, its report's call stack checked
from outside under Wine:

- the plug-in (BenchlyWalkPlugin.cpp, as "Fadrel.dll" beside Benchly.exe)
  faults in a routine that calls nothing and keeps no frame of its own,
  called by FxInit, which keeps none either (objdump -d shows no frame set
  up in either);
- once Benchly has saved its report and shows its dialog, Wine's debugger
  attaches and takes the faulting thread's backtrace (winedbg "bt") while
  the dialog waits for a message, then ends Benchly;
- the report's stack of the faulting thread: the fault in that routine,
  then the plug-in's call of it in FxInit (found at the stack pointer; the
  call's target read with capstone), then Benchly's call of FxInit through
  a pointer (capstone), then every frame the debugger shows
  from the first one it shares with the report on, frame for frame in the
  same modules (Wine's 32-bit debugger loses the faulting frame, its
  caller and Benchly's call of FxInit, whose frame the context's frame
  pointer names, behind the dispatcher of exceptions, and stops at the dispatcher
  of callbacks from the kernel; no row between two of its frames); then
  the system's frames of the window's
  creation in user32 and win32u up to CreateWindowExW, Benchly's window
  creation and entry, and the thread's start in kernel32 and ntdll. Every
  system row holds a call instruction in Wine's library (capstone), every
  row of Benchly is named as addr2line -f -C -i names its address, every
  row of the plug-in as its exports name it.

usage: check_plugin_walk.py --wine W --benchly EXE --plugin DLL --addr2line A --objdump O
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lib"))
from report_stacks import (call_at, call_site_failures, export_failures, file_bytes, is_64_bit,  # noqa: E402
                           match_debugger, named_failures, read_log, report_rows, windows_path,
                           wine_system_files, winedbg_frames)
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--benchly", "--plugin", "--addr2line", "--objdump"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


folder = tempfile.mkdtemp(prefix="benchly-walk-")
shutil.copy(args.benchly, os.path.join(folder, "Benchly.exe"))
shutil.copy(args.plugin, os.path.join(folder, "Fadrel.dll"))
facts_file = os.path.join(folder, "walk.txt")
log_file = os.path.join(folder, "Benchly.el")
env = dict(os.environ, WINEDEBUG="-all", BENCHLY_WALK_OUT=windows_path(facts_file))
benchly = subprocess.Popen([args.wine, os.path.join(folder, "Benchly.exe")], cwd=folder, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)

# The report is saved before its dialog shows; the faulting thread waits in
# the dialog's run meanwhile.
facts, log, previous = {}, "", None
deadline = time.monotonic() + scaled(120)
while time.monotonic() < deadline and benchly.poll() is None:
    if os.path.exists(facts_file):
        facts = dict(re.findall(r"^(\w+) (\w+)\s*$", open(facts_file).read(), re.M))
    log = read_log(log_file)
    # Written whole: the faulting thread's rows are there and the file stays as it is.
    if facts.get("THREAD") and report_rows(log).get(int(facts["THREAD"])) and log == previous:
        break
    previous = log
    time.sleep(1)
thread = int(facts.get("THREAD", "0"))
check(thread != 0 and int(facts.get("PROCESS", "0")) != 0, "the plug-in wrote its process and thread: %r" % facts)
check(log and benchly.poll() is None, "Benchly saved its report and waits in the dialog (exit code %r)" % benchly.poll())

debugger = ""
if not failures:
    def debug(lines, name):
        commands = os.path.join(folder, name + ".txt")
        with open(commands, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        # Its output into a file: a process it leaves behind could hold a pipe open.
        with open(os.path.join(folder, name + ".out"), "wb") as out:
            subprocess.run([args.wine, "winedbg", "--file", commands, facts["PROCESS"]], cwd=folder,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=scaled(180))
        return open(os.path.join(folder, name + ".out"), "rb").read().decode("utf-8", "replace")
    # While the dialog handles a message the system sent it (a callback from
    # the kernel side: focus, activation), the debugger's backtrace stops at
    # that callback's dispatcher, above the filter that runs the dialog; a
    # later attach finds the dialog waiting for its next message again.
    # Nothing of the report is asked again.
    for attempt in range(5):
        debugger = debug(["bt %d" % thread, "detach"], "winedbg-bt-%d" % attempt)
        if re.search(r"\bUnhandledExceptionFilter\b", debugger):
            break
        time.sleep(1)
    print(debugger)
    debug(["kill"], "winedbg-kill")
try:
    benchly.wait(timeout=scaled(60))
except subprocess.TimeoutExpired:
    os.killpg(benchly.pid, signal.SIGKILL)
    benchly.wait()

print(log)
rows = report_rows(log).get(thread, [])
frames = winedbg_frames(debugger)
wide = is_64_bit(args.benchly)
fault = re.search(r"^\s*2\.2 [^:]*: ([0-9A-F]+)\s*$", log, re.M)
fault = int(fault.group(1), 16) if fault else None
leaf = int(facts.get("LEAF", "0"), 16)
check(fault is not None and leaf <= fault < leaf + 16 and rows[:1] and rows[0].address == fault,
      "the first row is the fault %r in the routine without a frame at %x" % (fault, leaf))

# Neither the faulting routine nor FxInit sets up a frame.
code = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", args.plugin], capture_output=True,
                      check=True).stdout.decode()
bodies = dict(re.findall(r"^[0-9a-f]+ <_?(FxInit|BenchlyWalkLeaf)(?:@\d+)?>:\n((?:.+\n)+)", code, re.M))
check(set(bodies) == {"FxInit", "BenchlyWalkLeaf"} and
      not any(re.search(r"mov\s+%[er]sp,%[er]bp", b) for b in bodies.values()),
      "the plug-in's FxInit and faulting routine keep no frame: %r" % sorted(bodies))

# The caller found at the stack pointer: the plug-in's call of that routine in FxInit.
image, base = file_bytes(args.plugin)
loaded = rows[1].address - rows[1].offset if len(rows) > 1 else 0
call = call_at(image, rows[1].offset, wide) if len(rows) > 1 and rows[1].module == "Fadrel.dll" else None
check(call is not None and call.op_str == hex(leaf - loaded),
      "the second row is the plug-in's call of the routine: %s, %s" % (rows[1:2], call))

# FxInit keeps no frame: Benchly's call of it through the pointer it was
# given (in CallPlugin's thunk, which RunCall calls back) is found above
# FxInit's slots only, and the context's frame pointer is the thunk's.
benchly_image, _ = file_bytes(args.benchly)
thunk = call_at(benchly_image, rows[2].offset, wide) if len(rows) > 2 and rows[2].module == "Benchly.exe" else None
check(thunk is not None and not thunk.op_str.startswith("0x"),
      "the third row is Benchly's call of FxInit through a pointer: %s, %s" % (rows[2:3], thunk))

# The debugger's frames from the first it shares with the report on.
check(len(frames) > 3, "the debugger gave the faulting thread's frames: %d" % len(frames))
# A stale return address left in a routine's locals is no frame, in any
# module: every row from the meeting point on is one of the debugger's frames.
first, failures_debugger = match_debugger(rows, frames)
for failure in failures_debugger:
    check(False, failure)
# Wine's 32-bit debugger loses the faulting frame and its caller, and so the
# frame the context's frame pointer names, Benchly's thunk.
check(first is not None and first <= (2 if wide else 3), "the debugger's frames meet the report's at row %r of %d, "
      "after the fault, its caller and (32-bit) Benchly's call of FxInit at most" % (first, len(rows)))

# The frames the walk must not lose, in order; the thread's start last.
procedures = [r.procedure for r in rows]
wanted = ["FxInit", "FormCreate", "KiUserCallbackDispatcher", "CreateWindowExW", "Create", "wWinMain",
          "BaseThreadInitThunk"]
positions = [procedures.index(p) if p in procedures else -1 for p in wanted]
check(-1 not in positions and positions == sorted(positions), "the stack holds %s in order: %s" % (wanted, procedures))
if -1 not in positions:
    creation = rows[positions[2] + 1:positions[4]]
    check(bool(creation) and all(r.module.lower() in ("user32.dll", "win32u.dll") for r in creation),
          "between the callback's dispatcher and Benchly's window creation only user32 and win32u: %s" % creation)
check(bool(rows) and rows[-1].module.lower() == "ntdll.dll", "the stack ends in ntdll: %s" % (rows[-1:],))
for failure in call_site_failures(rows[1:], wine_system_files(rows, wide), wide):
    check(False, failure)
for failure in named_failures(rows, {"Benchly.exe": args.benchly}, args.addr2line, args.objdump):
    check(False, failure)
for failure in export_failures(rows, "Fadrel.dll", args.plugin):
    check(False, failure)

shutil.rmtree(folder, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
