#!/usr/bin/env python3
"""A program whose main window cannot be created says why: started under Wine
with a display that has no X server (what a Wine desktop process that failed
to start gives too), each program ends with exit code 1 and its error output
names the program and the step, "<program> cannot start: its main window
could not be created". Before, both ended with 1 without a word.

usage: check_start_failure.py WINE PROGRAM [PROGRAM...]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402


def free_display():
    """A display number that no X server on this machine answers."""
    n = 900
    while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
        n += 1
    return f":{n}"


def main():
    wine, programs = sys.argv[1], sys.argv[2:]
    env = dict(os.environ, DISPLAY=free_display())
    env.pop("WAYLAND_DISPLAY", None)
    failures = []
    for program in programs:
        name = os.path.splitext(os.path.basename(program))[0]
        try:
            run = subprocess.run([wine, program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=scaled(120))
        except subprocess.TimeoutExpired:
            failures.append(f"{name}: still running without a display after {scaled(120)} s")
            continue
        said = run.stderr.decode("utf-8", "replace")
        expected = f"{name} cannot start: its main window could not be created"
        lines = [line for line in said.splitlines() if line.startswith(expected)]
        print(f"{name}: exit code {run.returncode}; {lines[0] if lines else 'no reason given'}")
        if run.returncode != 1:
            failures.append(f"{name}: exit code {run.returncode}, expected 1")
        if not lines:
            failures.append(f"{name}: its error output does not say why:\n{said}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
