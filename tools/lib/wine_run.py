#!/usr/bin/env python3
"""Runs one Windows test program under a Wine loader for ctest.

    wine_run.py LOADER PROGRAM [ARGUMENTS...]

On a loaded machine Wine now and then fails to start a program: it ends at
once without a byte of output. Such a start, and only such a start, is tried
once more. A program that printed anything ran, and its result stands, pass or
fail. A second start is announced on stderr and, when TOLVANE_WINE_RETRY_LOG
names a file, added to that file as one line.
"""

import ctypes
import os
import signal
import subprocess
import sys
import threading

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # ctest ends a test that runs too long by killing this runner; the
    # Windows program goes with it instead of running on unseen.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def run_once(command):
    """Runs the command, passing its output through; returns (exit code, any output)."""
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
    seen = threading.Event()

    def copy(source, target):
        while True:
            chunk = os.read(source.fileno(), 65536)
            if not chunk:
                return
            seen.set()
            target.write(chunk)
            target.flush()

    copiers = [threading.Thread(target=copy, args=(child.stdout, sys.stdout.buffer)),
               threading.Thread(target=copy, args=(child.stderr, sys.stderr.buffer))]
    for c in copiers:
        c.start()

    def forward(signum, _frame):
        child.send_signal(signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)
    code = child.wait()
    for c in copiers:
        c.join()
    return (128 - code if code < 0 else code), seen.is_set()


def note_retry(program, code):
    line = (f"wine_run: {program} ended with exit code {code} without any output, "
            "so it did not start; starting it once more")
    print(line, file=sys.stderr, flush=True)
    log = os.environ.get("TOLVANE_WINE_RETRY_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(f"{program} {' '.join(sys.argv[3:])}: exit code {code} without output, started again\n")


def main():
    if len(sys.argv) < 3:
        print("usage: wine_run.py LOADER PROGRAM [ARGUMENTS...]", file=sys.stderr)
        return 2
    command = sys.argv[1:]
    code, output = run_once(command)
    if code != 0 and not output:
        note_retry(os.path.basename(command[1]), code)
        code, _ = run_once(command)
    return code


if __name__ == "__main__":
    sys.exit(main())
