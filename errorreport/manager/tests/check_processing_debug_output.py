#!/usr/bin/env python3
"""A failed exception processing as Wine's debug channels show it.

Runs the processing probe under Wine with the debug-string channels on:
an OS error raised by a handle-request handler answers 8000FFFF with the
error's code and leaves the "ProcessException failed" line with the result,
the code and the message; a cancel answers 800704C7 and leaves no such line.
Usage: check_processing_debug_output.py LOADER PROBE_EXE
"""
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

loader, probe = sys.argv[1], sys.argv[2]
# This Wine reports OutputDebugString on the seh channel at warn level; others on debugstr.
env = dict(os.environ, WINEDEBUG="+debugstr,warn+seh")
cases = [
    ("os-error", "SendResult=8000FFFF ErrorCode=5",
     ["ProcessException failed: 8000FFFF, code: 5, message: Access denied"]),
    ("abort", "SendResult=800704C7 ErrorCode=0", []),
]
ok = True
for how, answer, wanted in cases:
    run = subprocess.run([loader, probe, how], env=env, capture_output=True, timeout=scaled(120))
    out = run.stdout.decode("utf-8", "replace").strip()
    err = run.stderr.decode("utf-8", "replace")
    dumps = re.findall(r'OutputDebugString[AW] (?:L)?"Dump\(String\): \\"(.*?)\\""', err)
    failed = [d for d in dumps if d.startswith("ProcessException failed")]
    good = run.returncode == 0 and out == answer and failed == wanted
    print(f"{how}: exit {run.returncode}, {out!r}, lines {failed!r} -> {'ok' if good else 'FAIL'}")
    ok = ok and good
sys.exit(0 if ok else 1)
