#!/usr/bin/env python3
"""The reporting fixture's clipboard text and main window as X sees them.

Clipboard: the fixture puts a text outside the ANSI code page on the
clipboard; `xclip -selection clipboard -o` must read it back. Windows: the
fixture makes a tool window, an owned window and a main window and names
the one FindProcessMainWindow finds; `xdotool search --pid` must list the
process's three windows, and the chosen one must be the main window.
Usage: check_x_side.py LOADER FIXTURE_EXE
"""
import os
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

loader, fixture = sys.argv[1], sys.argv[2]
failed = 0


def start(mode):
    child = subprocess.Popen([loader, fixture, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lines = []
    while True:
        line = child.stdout.readline().decode("utf-8").strip()
        if not line:
            break
        lines.append(line)
        if line != "main":
            return child, line
    return child, None


child, said = start("clipboard")
text = "Gr\u00fc\u00dfe \u2713 \u6f22\u5b57"
read = None
for attempt in range(20):
    run = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=30)
    read = run.stdout.decode("utf-8", "replace")
    if read == text:
        break
    time.sleep(0.25)
child.stdin.close()
child.wait(timeout=scaled(60))
if said == "copied" and read == text:
    print("ok   clipboard: " + read)
else:
    failed += 1
    print(f"FAIL clipboard: fixture said {said!r}, xclip read {read!r}")

child, chosen = start("windows")
names = []
for attempt in range(20):
    ids = subprocess.run(["xdotool", "search", "--pid", str(child.pid)], capture_output=True, text=True,
                         timeout=30).stdout.split()
    names = sorted(subprocess.run(["xdotool", "getwindowname", i], capture_output=True, text=True,
                                  timeout=30).stdout.strip() for i in ids)
    if len([n for n in names if n.startswith("Tolvane")]) == 3:
        break
    time.sleep(0.25)
child.stdin.close()
child.wait(timeout=scaled(60))
ours = [n for n in names if n.startswith("Tolvane")]
if chosen == "Tolvane main" and ours == ["Tolvane main", "Tolvane owned", "Tolvane tool"]:
    print(f"ok   windows: {chosen} of {ours}")
else:
    failed += 1
    print(f"FAIL windows: chose {chosen!r}, xdotool lists {names}")
sys.exit(1 if failed else 0)
