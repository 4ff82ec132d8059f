#!/usr/bin/env python3
"""A program whose main window cannot be created says why: started under Wine
with a display that has no X server (what a Wine desktop process that failed
to start gives too), each program ends with exit code 1 and its error output
names the program and the step, "<program> cannot start: its main window
could not be created". Before, both ended with 1 without a word.

The programs run in a copy of the tree's Wine prefix with a Wine server of
their own: the desktop process that the first of them starts without a
display would otherwise be the desktop of every test that runs beside this
one (their windows then fail with "Class does not exist"), and a desktop
that another test started with the display would let a program here go on
running.

usage: check_start_failure.py WINE PROGRAM [PROGRAM...]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402


def free_display():
    """A display number that no X server on this machine answers."""
    n = 900
    while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
        n += 1
    return f":{n}"


def copy_prefix(source, target):
    """The prefix copied, but for files that other tests remove while it is
    copied (their temporary files): a file that is still there and could not
    be copied is an error."""
    try:
        shutil.copytree(source, target, symlinks=True)
    except shutil.Error as error:
        kept = [entry for entry in error.args[0] if os.path.lexists(entry[0])]
        if kept:
            raise shutil.Error(kept) from error


def main():
    wine, programs = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as folder:
        prefix = os.path.join(folder, "wineprefix")
        copy_prefix(os.environ["WINEPREFIX"], prefix)
        env = dict(os.environ, DISPLAY=free_display(), WINEPREFIX=prefix)
        env.pop("WAYLAND_DISPLAY", None)
        try:
            failures = run_programs(wine, programs, env)
        finally:
            # The copy's own server and what it still runs end before the copy goes.
            server = os.path.join(os.path.dirname(wine), "wineserver")
            for option in ("-k", "-w"):
                subprocess.run([server, option], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=scaled(60))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def run_programs(wine, programs, env):
    """The failures of the programs started without a display."""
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
    return failures


if __name__ == "__main__":
    sys.exit(main())
