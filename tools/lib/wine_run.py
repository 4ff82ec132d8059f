#!/usr/bin/env python3
"""Runs one Windows test program under a Wine loader for ctest.

    wine_run.py LOADER PROGRAM [ARGUMENTS...]

On a loaded machine Wine now and then fails to start a program: it ends at
once without a byte of output. Such a start, and only such a start, is tried
once more. A program that printed anything ran, and its result stands, pass or
fail. A second start is announced on stderr and, when TOLVANE_WINE_RETRY_LOG
names a file, added to that file as one line.

The program's output is read until its pipes close. A process the program
started (a Wine service, a child that has not finished exiting) inherits
those pipes and can hold them open long after the program ended; once the
program has ended, its output is read for a bounded time and the processes
still holding the pipes are named on stderr. The program's exit code stands.
"""

import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

PR_SET_PDEATHSIG = 1
# How long the pipes may stay open after the program itself has ended.
PIPE_GRACE_SECONDS = 20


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

    copiers = [threading.Thread(target=copy, args=(child.stdout, sys.stdout.buffer), daemon=True),
               threading.Thread(target=copy, args=(child.stderr, sys.stderr.buffer), daemon=True)]
    for c in copiers:
        c.start()

    def forward(signum, _frame):
        child.send_signal(signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)
    code = child.wait()
    deadline = time.monotonic() + PIPE_GRACE_SECONDS
    for c in copiers:
        c.join(max(0.0, deadline - time.monotonic()))
    if any(c.is_alive() for c in copiers):
        holders = pipe_holders([child.stdout.fileno(), child.stderr.fileno()])
        print(f"wine_run: {os.path.basename(command[1])} ended with exit code {code}, but its output pipes are "
              f"still open after {PIPE_GRACE_SECONDS} s, held by: {'; '.join(holders) or 'no process found'}",
              file=sys.stderr, flush=True)
    return (128 - code if code < 0 else code), seen.is_set()


def pipe_holders(our_ends):
    """The processes (other than this one) that hold the far ends of our pipes."""
    pipes = {os.readlink(f"/proc/self/fd/{fd}") for fd in our_ends}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in pipes for fd in fds):
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                found.append(f"{pid} {cmdline}")
        except OSError:
            continue
    return found


def note_retry(program, code, arguments, who="wine_run"):
    """Says on stderr, and in TOLVANE_WINE_RETRY_LOG's file when set, that a
    program Wine failed to start is started once more."""
    line = (f"{who}: {program} ended with exit code {code} without any output, "
            "so it did not start; starting it once more")
    print(line, file=sys.stderr, flush=True)
    log = os.environ.get("TOLVANE_WINE_RETRY_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(f"{program} {' '.join(arguments)}: exit code {code} without output, started again\n")


def run_captured(command, who, check=False, **kwargs):
    """subprocess.run of a Wine program that always prints (reg, and the tools
    that say what they did), its output captured. A run that ended with an
    error without a byte of output did not start; it, and only it, is started
    once more. check=True applies to the run that counts."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    run = subprocess.run(command, capture_output=True, **kwargs)
    if run.returncode != 0 and not run.stdout and not run.stderr:
        note_retry(os.path.basename(command[1]), run.returncode, command[2:], who)
        run = subprocess.run(command, capture_output=True, **kwargs)
    if check:
        run.check_returncode()
    return run


def main():
    if len(sys.argv) < 3:
        print("usage: wine_run.py LOADER PROGRAM [ARGUMENTS...]", file=sys.stderr)
        return 2
    command = sys.argv[1:]
    code, output = run_once(command)
    if code != 0 and not output:
        note_retry(os.path.basename(command[1]), code, command[2:])
        code, _ = run_once(command)
    return code


if __name__ == "__main__":
    sys.exit(main())
