#!/usr/bin/env python3
"""An internal error's lines as Wine's debug channels show them.

Runs the reporting fixture's internal error under Wine with the debug-string
channels on and checks the "Dump(String)" lines: panic mode's line, then the
internal-error lines in order (stage, message, the handled exception's
address, the run-time error address, the last error, the exception's class
and message), and the exit code's low byte (31).
Usage: internal_error_debug_output.py LOADER FIXTURE_EXE POINTER_SIZE
"""
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

loader, fixture, pointer_size = sys.argv[1], sys.argv[2], int(sys.argv[3])
# This Wine reports OutputDebugString on the seh channel at warn level; others on debugstr.
env = dict(os.environ, WINEDEBUG="+debugstr,warn+seh")
run = subprocess.run([loader, fixture, "internal-error"], env=env, capture_output=True, timeout=scaled(120))
err = run.stderr.decode("utf-8", "replace")
lines = re.findall(r'OutputDebugString[AW] (?:L)?"Dump\(String\): \\"(.*?)\\""', err)
hexp = "[0-9A-F]{%d}" % (2 * pointer_size)
expected = [r"PanicModeOn: FATAL PROBLEM", r"\[WARNING\] EmberLog internal error", "stage-1", "the message",
            hexp, hexp, "1234", "EConvertError", "inner failure"]
ok = len(lines) >= len(expected) and all(re.fullmatch(e, l) for e, l in zip(expected, lines))
if run.returncode != 31:
    ok = False
print(f"exit code {run.returncode}; dump lines:")
for l in lines:
    print("  " + l)
print("ok" if ok else "FAIL: expected " + repr(expected))
sys.exit(0 if ok else 1)
