#!/usr/bin/env python3
"""The dialog-template windows under Wine and Xvfb, driven from outside.

Each case starts dialog-winapi-probe (a main window and one dialog over it)
and reads what the run ended with:
- a template that does not exist: send result 0x8000FFFF, the error the
  failed box left and the system's own text of it;
- the probe window on "el_request" (the resource is EL_REQUEST) that asks
  for the next dialog: the box ends with 0x8007006F sign-extended; with
  edoShowModal the main window is disabled while it is open and enabled
  afterwards, without it stays enabled;
- the keep-in-front timer takes the foreground back from the main window,
  except in topmost mode (WS_EX_TOPMOST); the tool-window style is gone,
  WS_EX_APPWINDOW comes with ShowDialogsOnTaskbar;
- Ctrl+C (xdotool key) in the dialog puts the report on the clipboard
  (xclip), in a window opened later it reaches that window and leaves the
  clipboard as it was;
- a handler that raises inside the window ends the run with that error,
  the program goes on;
- the steps-to-reproduce window: text typed with xdotool type is the stored
  steps, trimmed, and a carried-over 0x800704C7 stays; with
  AutoCloseDialogSecs 5 the window closes five seconds after the last key,
  the steps stored.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_send_dialog import Probe, check, failures, values, wait_until  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

REPORT = "Report 1 of Access violation. steps="


class DialogProbe(Probe):
    """The probe with its kind and options on the command line."""

    def state(self):
        return values(self.ask("state", "state"))

    def result(self, seconds=30):
        result = values(self.expect("result", seconds))
        result["steps"] = self.expect("steps=").partition("=")[2]
        key, _, text = self.expect("", seconds).partition("=")
        result[key] = text
        if key == "message":
            result["system"] = self.expect("system=").partition("=")[2]
        return result

    def finish(self):
        try:
            check(self.proc.wait(timeout=scaled(30)) == 0, f"the probe ended with {self.proc.returncode}")
        finally:
            if self.proc.poll() is None:
                self.proc.kill()


def clipboard():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def set_clipboard(text):
    # xclip stays behind to serve the selection: not on our output, which
    # the test runner reads to its end.
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text, text=True, check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: clipboard() == text, 5)


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


def x_focus(name):
    """Gives the X input focus to the visible window of that name."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"], capture_output=True,
                           text=True).stdout.split()
    if found:
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], timeout=10)


def focus(probe, command, window, name=None):
    probe.ask(command, "focused")
    if name:
        x_focus(name)
    if not wait_until(lambda: probe.state()["foreground"] == window, 10):
        print(f"note: {command} left the foreground at {probe.state()['foreground']}", flush=True)


def start(args, *options):
    probe = DialogProbe(args.wine, args.probe, *options)
    main = values(probe.expect("main=", 120))["main"]
    return probe, main


def wait_for_dialog(probe):
    wait_until(lambda: probe.state()["dialog"] != "0", 30)
    return probe.state()["dialog"]


def missing_template(args):
    probe, _ = start(args, "missing")
    result = probe.result(60)
    check(result["send"] == "8000ffff", f"missing template: send result {result['send']}")
    check(result["error"] not in ("0", ""), "missing template: no error code")
    check(result["message"] and result["message"] == result["system"],
          f"missing template: message {result['message']!r}, system text {result['system']!r}")
    probe.finish()


def next_dialog_and_modal_phase(args):
    for modal, enabled_during in (("1", "0"), ("0", "1")):
        probe, main = start(args, "base", f"b:edoShowModal={modal}", "b:edoOwnedWindow=0")
        dialog = wait_for_dialog(probe)
        check(dialog != "0", f"modal {modal}: the window on 'el_request' did not open")
        state = probe.state()
        check(state["mainenabled"] == enabled_during,
              f"modal {modal}: main window enabled={state['mainenabled']} while the dialog is open")
        probe.ask("next", "posted")
        result = probe.result()
        check(result["send"] == "8007006e", f"modal {modal}: send result {result['send']}")
        check(result["box"] == "ffffffff8007006f", f"modal {modal}: the box ended with {result['box']}")
        check(result["mainenabled"] == "1", f"modal {modal}: main window disabled after the run")
        probe.finish()


def keep_in_front_copy_key_and_raising_handler(args):
    probe, main = start(args, "base", "b:edoShowModal=0", "b:edoOwnedWindow=0")
    dialog = wait_for_dialog(probe)
    check(dialog != "0", "the probe window did not open")

    # The main window existed before the dialog: the dialog comes back.
    probe.ask("focusmain", "focused")
    check(wait_until(lambda: probe.state()["foreground"] == dialog, 5),
          f"the foreground stays at {probe.state()['foreground']}, not the dialog {dialog}")

    # Ctrl+C in the dialog copies the report.
    set_clipboard("before the dialog's copy")
    focus(probe, "focus", dialog)
    key("ctrl+c")
    check(wait_until(lambda: clipboard() == REPORT, 10), f"clipboard after Ctrl+C in the dialog: {clipboard()!r}")

    # Ctrl+C in a window opened later is that window's key.
    other = values(probe.ask("other", "other="))["other"]
    focus(probe, "focusother", other, "Dialog probe other")
    check(probe.state()["foreground"] == other, "the later window did not stay in front")
    set_clipboard("the user's own text")
    key("ctrl+c")
    check(wait_until(lambda: values(probe.ask("otherkeys", "otherkeys="))["otherkeys"] == "1", 10),
          "Ctrl+C did not reach the other window")
    time.sleep(0.5)
    check(clipboard() == "the user's own text", f"clipboard after Ctrl+C in another window: {clipboard()!r}")

    # A handler that raises inside the window.
    probe.ask("throw", "posted")
    result = probe.result()
    check(result.get("raised") == "The probe's handler failed.", f"raising handler: {result}")
    probe.finish()


def window_style_and_topmost_mode(args):
    WS_EX_TOPMOST, WS_EX_TOOLWINDOW, WS_EX_APPWINDOW = 0x8, 0x80, 0x40000
    # Options; ex-styles wanted, not wanted; whether the main window may stay in front.
    cases = [
        ([], 0, WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_TOPMOST, False),
        (["b:ShowDialogsOnTaskbar=1"], WS_EX_APPWINDOW, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, False),
        (["b:edoShowInTopMostMode=1"], WS_EX_TOPMOST, WS_EX_TOOLWINDOW, True),
    ]
    for options, wanted, unwanted, main_stays in cases:
        probe, main = start(args, "base", "b:edoShowModal=0", "b:edoOwnedWindow=0", *options)
        dialog = wait_for_dialog(probe)
        ex_style = int(probe.state()["exstyle"], 16)
        check(ex_style & wanted == wanted and ex_style & unwanted == 0, f"{options}: extended style {ex_style:#x}")
        probe.ask("focusmain", "focused")
        time.sleep(1)
        foreground = probe.state()["foreground"]
        check((foreground == main) == main_stays,
              f"{options}: the foreground is {foreground} a second after the main window took it ({main})")
        probe.ask("close", "posted")
        probe.result()
        probe.finish()


def steps_typed_and_kept_unsent(args):
    probe, _ = start(args, "request", "n:_OldSendResult=0x800704C7")
    dialog = wait_for_dialog(probe)
    check(dialog != "0", "the steps window did not open")
    focus(probe, "focus", dialog)
    subprocess.run(["xdotool", "type", "--delay", "30", "  Opened the file, pressed Save  "], check=True)
    time.sleep(0.5)
    key("Escape")
    result = probe.result()
    check(result["steps"] == "Opened the file, pressed Save", f"stored steps {result['steps']!r}")
    check(result["send"] == "800704c7", f"the carried-over choice became {result['send']}")
    check(result["sendchecked"] == "0", "edoSendErrorReportChecked set for an unsent report")
    probe.finish()


def auto_close_after_the_last_key(args):
    probe, _ = start(args, "request", "n:_OldSendResult=0", "i:AutoCloseDialogSecs=5")
    dialog = wait_for_dialog(probe)
    check(dialog != "0", "the steps window did not open")
    time.sleep(2)
    focus(probe, "focus", dialog)
    subprocess.run(["xdotool", "type", "--delay", "30", "Auto closed"], check=True)
    last_key = time.time()
    time.sleep(3.5)
    check(probe.state()["dialog"] == dialog, "the window closed before five seconds without a key")
    result = probe.result(15)
    waited = time.time() - last_key
    check(4.0 <= waited <= 12, f"closed {waited:.1f} s after the last key")
    check(result["steps"] == "Auto closed", f"steps stored at auto-close {result['steps']!r}")
    check(result["send"] == "0", f"auto-close send result {result['send']}")
    probe.finish()


CASES = [missing_template, next_dialog_and_modal_phase, keep_in_front_copy_key_and_raising_handler,
         window_style_and_topmost_mode, steps_typed_and_kept_unsent, auto_close_after_the_last_key]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--only", help="run the cases whose name contains this")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("FAIL: no X display (DISPLAY is not set)")
        sys.exit(1)
    for case in CASES:
        if args.only and args.only not in case.__name__:
            continue
        print("case", case.__name__, flush=True)
        case(args)
    if failures:
        sys.exit(1)
    print("dialog windows as expected")


if __name__ == "__main__":
    main()
