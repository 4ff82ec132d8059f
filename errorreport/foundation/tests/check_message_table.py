#!/usr/bin/env python3
"""The message table as the program builds it against its transcription.

Runs the table dump (through the given loader for a Windows build) and
compares its rows with MessageTable.txt line by line; prints a unified diff
of the differences.
Usage: check_message_table.py EXPECTED_FILE COMMAND...
"""
import difflib
import os
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

expected_file, command = sys.argv[1], sys.argv[2:]
with open(expected_file, encoding="utf-8") as f:
    expected = [l for l in f.read().splitlines() if l and not l.startswith("#")]
run = subprocess.run(command, capture_output=True, timeout=scaled(120))
if run.returncode != 0:
    print(f"dump failed with exit code {run.returncode}: {run.stderr.decode('utf-8', 'replace')}")
    sys.exit(1)
actual = run.stdout.decode("utf-8").splitlines()
diff = list(difflib.unified_diff(expected, actual, "transcription", "built table", lineterm=""))
print("\n".join(diff) if diff else f"{len(actual)} rows equal")
sys.exit(1 if diff else 0)
