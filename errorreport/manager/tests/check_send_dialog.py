#!/usr/bin/env python3
"""The send-progress window as the X server sees it.

Starts send-dialog-probe (a slow sender under its send window) under Wine,
then: `xdotool search --name "Sending bug report..."` finds one visible
window, which `xwininfo` shows 540 x 100 pixels in the middle of the screen
(the work area: Xvfb has no panels); WM_CLOSE and Alt+F4 (typed through
XTEST with `xdotool key`) reach the window and leave it on the screen; the
private close message takes it away; while it was shown "_ParentWnd" named
it and its owner was the window "_ParentWnd" named before, and afterwards
"_ParentWnd" is back to that value.
"""
import argparse
import os
import queue
import re
import subprocess
import sys
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

CAPTION = "Sending bug report..."
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


class Probe:
    def __init__(self, wine, exe, *args):
        self.proc = subprocess.Popen([wine, exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, prefix, seconds=30):
        end = time.time() + scaled(seconds)
        while time.time() < end:
            try:
                line = self.lines.get(timeout=max(0.1, end - time.time()))
            except queue.Empty:
                break
            if line is None:
                fail(f"the probe ended (exit code {self.proc.wait()}) before {prefix!r}")
            if line.startswith(prefix):
                return line
        fail(f"no {prefix!r} from the probe after {seconds} s")

    def ask(self, command, answer):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.expect(answer)

    def state(self):
        line = self.ask("state", "state")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}


def values(line):
    return dict(re.findall(r"(\w+)=(\w+)", line))


def visible_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(CAPTION) + "$"],
                         capture_output=True, text=True)
    return [w for w in out.stdout.split() if w]


def geometry(args):
    out = subprocess.run(["xwininfo"] + args, capture_output=True, text=True, check=True).stdout
    def field(name):
        return int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def wait_until(predicate, seconds):
    end = time.time() + scaled(seconds)
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--probe", required=True)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        fail("no X display (DISPLAY is not set)")

    probe = Probe(args.wine, args.probe)
    try:
        before = values(probe.expect("before=", 120))["before"]
        shown = values(probe.expect("window="))
        check(shown["during"] == shown["window"], f'"_ParentWnd" while shown is {shown["during"]}, not the window')
        check(shown["owner"] == shown["ownerwindow"] == before,
              f'the window\'s owner {shown["owner"]} is not the window "_ParentWnd" named ({before})')

        if not wait_until(lambda: len(visible_windows()) == 1, 30):
            fail(f"xdotool finds {len(visible_windows())} visible windows named {CAPTION!r}")
        wid = visible_windows()[0]
        x, y, width, height = geometry(["-id", wid])
        _, _, screen_w, screen_h = geometry(["-root"])
        check((width, height) == (540, 100), f"window is {width} x {height}")
        check((x, y) == ((screen_w - 540) // 2, (screen_h - 100) // 2),
              f"window at {x},{y} on a {screen_w} x {screen_h} screen")

        # WM_CLOSE reaches the window and leaves it.
        closes = probe.state()["closes"]
        probe.ask("post-close", "posted")
        state = probe.state()
        check(state["closes"] == closes + 1, f"WM_CLOSE seen {state['closes'] - closes} times")
        check(state["visible"] == 1 and visible_windows() == [wid], "WM_CLOSE closed the window")

        # Alt+F4 from the keyboard: the system's close, which the window ignores too.
        probe.ask("focus", "focused")
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], check=True)
        reached = wait_until(lambda: probe.state()["closes"] > closes + 1, 5)
        check(reached, "Alt+F4 did not reach the window")
        time.sleep(0.3)
        check(probe.state()["visible"] == 1 and visible_windows() == [wid], "Alt+F4 closed the window")

        # The report run's close: the private message.
        probe.ask("close", "closed")
        check(probe.state()["visible"] == 0, "the window is still visible after the private close message")
        check(wait_until(lambda: not visible_windows(), 5), "X still shows the window after the private close")

        after = values(probe.ask("end", "after="))
        check(after["after"] == before, f'"_ParentWnd" is {after["after"]} afterwards, was {before}')
        check(after["exists"] == "0", "the send window still exists after its object ended")
        probe.proc.wait(timeout=scaled(30))
    finally:
        if probe.proc.poll() is None:
            probe.proc.kill()
    if failures:
        sys.exit(1)
    print("send window as expected")


if __name__ == "__main__":
    main()
