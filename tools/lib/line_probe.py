"""A Windows probe program under Wine that reports in lines, read by a driver.

Each line is a kind and tab-separated name=value fields. The probe's error
output (Wine's and its own) is kept in a temporary file and told, with the exit
code and the last lines read, when a run goes wrong.

On a loaded machine Wine now and then fails to start a program: it ends at
once without a byte of output. Such a start, and only such a start, is tried
once more, as tools/lib/wine_run.py does for the programs ctest runs. A probe
that printed anything ran, and what it printed stands.
"""

import os
import queue
import subprocess
import tempfile
import threading
import time

from test_waits import scaled
from wine_run import note_retry


class LineProbe:
    def __init__(self, command):
        self.command = list(command)
        self.lines = queue.Queue()
        self.seen = []
        self.errors = tempfile.TemporaryFile()
        self.proc = self._start()
        threading.Thread(target=self._read, daemon=True).start()

    def _start(self):
        return subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.errors,
                                text=True, bufsize=1)

    def _read(self):
        for attempt in (1, 2):
            printed = False
            for line in self.proc.stdout:
                printed = True
                self.lines.put(line.rstrip("\r\n"))
            code = self.proc.wait()
            if attempt == 2 or printed or code == 0 or os.fstat(self.errors.fileno()).st_size > 0:
                break
            note_retry(os.path.basename(self.command[1]), code, self.command[2:], "line_probe")
            self.proc = self._start()
        self.lines.put(None)

    def on_line(self, kind, values):
        """Called for every line read; drivers collect what they need (message boxes, say)."""

    def next(self, kinds, seconds=60):
        """The next line of one of the kinds as (kind, values); None on timeout or when the probe ended."""
        end = time.time() + scaled(seconds)
        while time.time() < end:
            try:
                line = self.lines.get(timeout=max(0.1, end - time.time()))
            except queue.Empty:
                return None
            if line is None:
                self.lines.put(None)
                return None
            fields = line.split("\t")
            values = dict(f.split("=", 1) for f in fields[1:] if "=" in f)
            self.seen.append((fields[0], values))
            self.on_line(fields[0], values)
            if fields[0] in kinds:
                return fields[0], values
        return None

    def why(self):
        """The exit code, the last lines read and the error output, for a run that went wrong."""
        try:
            code = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            code = "none (still running)"
        with open(self.errors.fileno(), encoding="utf-8", errors="replace", closefd=False) as f:
            f.seek(0)
            errors = f.read().splitlines()[-15:]
        return "\n".join([f"   probe exit code {code}"] + [f"   read: {k} {v}" for k, v in self.seen[-5:]] +
                         ["   error output: " + line for line in errors])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
