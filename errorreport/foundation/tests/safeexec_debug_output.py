#!/usr/bin/env python3
"""SafeExec's debugger lines as Wine's debug channels show them.

Runs the foundation fixture under Wine with the debug-string channels on and
checks that a failing unit step (a C++ exception in a stop step, a hardware
fault in a start step) writes "SafeExec fails" and then the step text, as two
separate debugger lines, and that a run-time error writes its one line.
Usage: safeexec_debug_output.py LOADER FIXTURE_EXE POINTER_SIZE
"""
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

loader, fixture, pointer_size = sys.argv[1], sys.argv[2], int(sys.argv[3])
# This Wine reports OutputDebugString on the seh channel at warn level;
# others on debugstr.
env = dict(os.environ, WINEDEBUG="+debugstr,warn+seh")
failed = 0
for mode, text in (("stop-throws", "FixtureUnit3.Done"), ("start-faults", "FixtureUnit3.Init")):
    run = subprocess.run([loader, fixture, mode], env=env, capture_output=True, timeout=scaled(120))
    err = run.stderr.decode("utf-8", "replace")
    lines = re.findall(r'OutputDebugString[AW] (?:L)?"(.*)"', err)
    pairs = list(zip(lines, lines[1:]))
    if ("SafeExec fails", text) in pairs:
        print(f"ok   {mode}: SafeExec fails, {text}")
    else:
        failed += 1
        print(f"FAIL {mode}: debugger lines {lines}")
# A run-time error: one debugger line with the code and the error address
# (one digit per nibble of a pointer), and the code as exit code.
run = subprocess.run([loader, fixture, "run-error"], env=env, capture_output=True, timeout=scaled(120))
lines = re.findall(r'OutputDebugString[AW] (?:L)?"(.*)"', run.stderr.decode("utf-8", "replace"))
digits = 2 * pointer_size
if run.returncode == 201 and any(re.fullmatch(r"Runtime error 201 at [0-9A-F]{%d}" % digits, l) for l in lines):
    print("ok   run-error: Runtime error 201")
else:
    failed += 1
    print(f"FAIL run-error: exit {run.returncode}, debugger lines {lines}")
print(f"{3 - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
