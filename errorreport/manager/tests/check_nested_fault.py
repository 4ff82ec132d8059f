#!/usr/bin/env python3
"""A second fault while a report dialog is up gets its report: the probe
reports a harmless exception of its own in the classic dialog, and while that
dialog is on the screen its window faults from the dialog's message loop.
One case per kind of fault, each checked from outside under Wine:

- throw: the C++ exception is reported in the log beside the first one, the
  window procedure goes on, the first dialog still answers and the program
  ends normally;
- av, timer: the access violation (in a window procedure, in a timer's
  callback that faults on every tick) is reported in the log, and the
  program ends with the fault's code, not before its report is written.

The same three with the dialog in the report's worker thread, the faults
coming from the program's pump on the reporting thread.

No case may hang: each run has a bound, and a run that passes it fails.

usage: check_nested_fault.py --wine W --probe EXE
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from report_log import log_reports  # noqa: E402
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--wine", required=True)
parser.add_argument("--probe", required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


FIRST = "The first, harmless error."
# A fault's report names the module the fault lies in.
FAULT = "NestedFaultProbe.exe"
# kind, exit code, lines the probe must print, the nested report's type
# (None: any), a text its message holds, and how many nested reports (a
# nested report runs none of the program's pump, so a repeating timer's next
# tick waits for the first report's loop, which the fault's end closes)
CASES = [
    ("throw", 0, ["dialog up", "nested returned", "after"], "EConvertError", "The nested fault.", 1),
    ("av", 0xC0000005, ["dialog up"], None, FAULT, 1),
    ("timer", 0xC0000005, ["dialog up"], None, FAULT, 1),
    # the dialog in a worker of the report, the program's thread pumping
    ("thread-throw", 0, ["dialog up", "nested returned", "after"], "EConvertError", "The nested fault.", 1),
    ("thread-av", 0xC0000005, ["dialog up"], None, FAULT, 1),
    ("thread-timer", 0xC0000005, ["dialog up"], None, FAULT, 1),
]

folder = tempfile.mkdtemp(prefix="nested-fault-")
shutil.copy(args.probe, os.path.join(folder, "NestedFaultProbe.exe"))
for kind, code, lines, nested_type, nested_message, count in CASES:
    log = os.path.join(folder, kind + ".el")
    script = os.path.join(folder, kind + ".cmd")
    with open(script, "w", newline="\r\n") as f:
        f.write('@"%s" %s "%s"\n@echo exit=%%ERRORLEVEL%%\n'
                % (windows_path(os.path.join(folder, "NestedFaultProbe.exe")), kind, windows_path(log)))
    run = subprocess.Popen([args.wine, "cmd", "/c", windows_path(script)], cwd=folder,
                           env=dict(os.environ, WINEDEBUG="-all"), stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out = run.communicate(timeout=scaled(180))[0].decode("utf-8", "replace")
        check(True, "%s: the probe ended within 180 s" % kind)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        out = run.communicate()[0].decode("utf-8", "replace")
        check(False, "%s: the probe ended within 180 s" % kind)
    print(out)
    printed = [line.strip() for line in out.splitlines()]
    exits = re.findall(r"^exit=(-?\d+)", out, re.M)
    got = int(exits[-1]) & 0xFFFFFFFF if exits else None
    check(got == code, "%s: the probe ends with %08X: %s" % (kind, code, None if got is None else "%08X" % got))
    check(all(line in printed for line in lines), "%s: the probe printed %r" % (kind, lines))

    reports = log_reports(log) if os.path.exists(log) else []
    summary = [(r.get("2.5"), r.get("2.6")) for r in reports]
    print("%s: reports %r" % (kind, summary))
    first = [r for r in reports if r.get("2.6") == FIRST]
    check(len(first) == 1, "%s: the first report is in the log once" % kind)
    nested = [r for r in reports if r.get("2.6") != FIRST]
    check(len(nested) == count,
          "%s: the nested fault has %d report%s in the log: %d"
          % (kind, count, "" if count == 1 else "s", len(nested)))
    strays = [(r.get("2.5"), r.get("2.6")) for r in nested
              if nested_type not in (None, r.get("2.5")) or nested_message not in (r.get("2.6") or "")]
    check(bool(nested) and not strays, "%s: every nested report is the fault's: %r" % (kind, strays))

shutil.rmtree(folder, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
