#!/usr/bin/env python3
"""The leak and memory-error reports judged from outside: runs the leak
report probe under Wine in each mode with a log file of its own and reads
the log the null dialog saved.

usage: check_leak_report.py --wine W --exe E
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
for name in ("--wine", "--exe"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    print("ok  " if ok else "FAIL", what)
    if not ok:
        failures.append(what)


def run(mode, folder):
    log = os.path.join(folder, f"{mode}.el")
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib", "wine_run.py")
    result = subprocess.run([sys.executable, runner, args.wine, args.exe, mode, "Z:" + log.replace("/", "\\")],
                            capture_output=True, text=True, env=dict(os.environ, WINEDEBUG="-all"), timeout=240)
    text = ""
    if os.path.exists(log):
        with open(log, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8", "replace")
    return result, text


def bug_ids(text):
    return re.findall(r"2\.7 ID\s*:\s*([0-9A-Fa-f]{8})", text)


def leak_sections(text):
    """(total size, text) of each "+Leak #n" section of the leaks table."""
    parts = re.split(r"\|\+Leak #\d+: ", text)[1:]
    return [(int(re.search(r"Total size=(\d+)", p).group(1)), p) for p in parts]


with tempfile.TemporaryDirectory() as folder:
    # Two planted blocks; the program ends normally and the memory filter's
    # end check, after every unit's stop step, reports them in one report.
    result, text = run("leak", folder)
    print(f"leak run: exit {result.returncode:#x}, {result.stdout!r}")
    check(result.stdout.startswith("catching leaks"), "the probe catches leaks")
    check(result.returncode == 0, "the program ends normally after the leak report")
    check(text.count("Leaks Information") == 1, "one \"Leaks Information\" report")
    check("EMemoryLeak" in text and "Application has leaked memory: Total size=" in text,
          "the report is the memory leak with its totals")
    ids = bug_ids(text)
    check(len(ids) == 1 and ids[0].upper().endswith("0001"), f"one bug ID ending in 0001: {ids}")
    planted = sorted(size for size, section in leak_sections(text) if re.search(r"\|\s*PlantLeaks\s*\|", section))
    check(planted == [24, 40], f"the two planted blocks are leaks of PlantLeaks: {planted}")

    # A double free: reported with the allocation stack behind the
    # separator; the memory error put the facility in panic mode, so the
    # report run ends the process as an unhandled language exception.
    result, text = run("doublefree", folder)
    print(f"double free run: exit {result.returncode:#x}, {result.stdout!r}")
    check("EDoubleFreeError" in text, "the report's class is EDoubleFreeError")
    check("Application made attempt to free the same memory block twice" in text, "the double free's message")
    check(text.count("-= previous =-") == 1, "one \"-= previous =-\" separator")
    previous = text.partition("-= previous =-")[2].partition("Modules Information")[0]
    # The block's stack is that of its first free: FreeTwice, then main.
    frames = re.findall(r"\|\s*(FreeTwice|main)\s*\|", previous)
    check(frames[:2] == ["FreeTwice", "main"], f"the block's stack behind the separator: {frames}")
    # Wine hands the low byte of the exit code to its caller.
    check(result.returncode == 0x0EEDFADE & 0xFF, "the process ends with 0x0EEDFADE")
    check("handled" not in result.stdout, "the program did not go on")

if failures:
    sys.exit(1)
