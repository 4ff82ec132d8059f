#!/usr/bin/env python3
"""One caught exception through the whole facility under Wine and Xvfb.

exception-run-probe hands an exception of its own to the exception manager's
Handle; the registered dialogs run as the option ExceptionDialogType chooses
them, the report run logs the report and hands it to the senders. A Wine
prefix of its own has the mail-client recorder as the "mailto" handler.
This driver clicks and types into the windows with xdotool (XTEST) where the
probe says they stand, and judges from outside: the response the probe
prints, the report run's actions, the log file's reports (items "2.11" sent,
"8.1" the steps to reproduce) and what the recorder was handed.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_msclassic_dialog import Probe, centre, click, key, rect, shown, type_text, wait_until  # noqa: E402
from report_log import log_reports  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402
from wine_run import run_captured  # noqa: E402

failures = []
MESSAGE = "The probe's own error."
RUNS = "855814E0A56449B389EF22CC37DAC8E6"  # the parent of every report run's folder
BASE = ["b:SaveLogFile=1", "b:PresaveReport=0", "b:sndShowSendDialog=0", "b:sndSendXMLLogCopy=0",
        "b:sndShowSuccessMsg=0", "b:sndShowFailureMsg=0", "b:loDeleteLogAtVersionChange=0",
        "b:sndDeleteFileAfterSend=0", "s:SendShellTarget=dev@example.org", "s:SendShellSubject=Crash",
        "s:SendShellMessage=See the report", "i:TerminateBtnOperation=0"]  # no restart: the check runs on
MAIL = "s:SenderClasses=TELMailShellSender"


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Prefix:
    """A Wine prefix of its own with the recorder as the mail client."""

    def __init__(self, wine, recorder, root):
        self.wine, self.root = wine, root
        self.wineserver = os.path.join(os.path.dirname(wine), "wineserver")
        self.log = os.path.join(root, "recorder.log")
        os.environ.update(WINEPREFIX=os.path.join(root, "prefix"), WINEDEBUG="-all",
                          WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                          TOLVANE_RECORDER_LOG="Z:" + self.log.replace("/", "\\"))
        if os.path.basename(wine) == "wine":
            os.environ["WINEARCH"] = "win32"
        self.drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        self.run([wine, "wineboot", "-i"], 600)
        subprocess.run([self.wineserver, "-w"], timeout=scaled(300))
        # A server that stays between the runs; the command returns once the
        # server listens (it goes on in the background), so that no program
        # below starts a server of its own that ends with it.
        subprocess.run([self.wineserver, "-p"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=scaled(60), check=True)
        # The prefix's background programs start now, without the pipes of a later capture.
        subprocess.run([wine, "cmd.exe", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=scaled(300))
        os.makedirs(os.path.join(self.drive_c, "rec"), exist_ok=True)
        os.makedirs(os.path.join(self.drive_c, "run"), exist_ok=True)
        shutil.copy(recorder, os.path.join(self.drive_c, "rec", "recorder.exe"))
        r = run_captured([wine, "reg", "add", "HKCR\\mailto\\shell\\open\\command", "/ve", "/d",
                          'C:\\rec\\recorder.exe "%1"', "/f"], "check_exception_run.py", timeout=scaled(300))
        check(r.returncode == 0, "the recorder is the mail client")

    @staticmethod
    def run(command, timeout):
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(timeout))

    def mails(self):
        """The "mailto:" addresses the recorder was started with, in order."""
        if not os.path.exists(self.log):
            return []
        args = [bytes.fromhex(line[4:]).decode("utf-8") for line in open(self.log, encoding="ascii").read().split("\n")
                if line.startswith("ARG ")]
        return [a for a in args if a.startswith("mailto:")]

    def reports(self, name):
        path = os.path.join(self.drive_c, "run", name)
        return log_reports(path) if os.path.exists(path) else []

    def run_folders(self):
        """The report runs' folders left in the user's temporary folder; None before any run made one."""
        parents = glob.glob(os.path.join(self.drive_c, "users", "*", "**", RUNS), recursive=True)
        if not parents:
            return None
        return [name for parent in parents for name in os.listdir(parent)]

    def close(self):
        subprocess.run([self.wineserver, "-k"])
        subprocess.run([self.wineserver, "-w"], timeout=scaled(60))


def run_probe(prefix, wine, exe, name, args, drive=None):
    """Runs one case; Drive(probe) works the windows. Answers (response fields, actions, output seen)."""
    probe = Probe(wine, exe, BASE + [f"s:OutputPath=C:\\run\\{name}.el"] + args)
    try:
        if drive is not None:
            drive(probe)
        got = probe.next(["actions"], 180)
        actions = got[1].get("list", "") if got else None
        got = probe.next(["response"], 30)
        response = got[1] if got else {}
        after = probe.next(["after"], 30) is not None
        try:
            code = probe.proc.wait(timeout=scaled(60))
        except subprocess.TimeoutExpired:
            code = None
        return response, actions, after, code
    finally:
        probe.stop()


def wait_window(probe, control, what):
    """The dialog window that holds Control, once it takes input; None when none came.

    The probe reports a window once its thread has shown it and asks for
    messages again; the X server may still have its map request to do, so
    the window is worked only once X shows it (viewable, by its caption).
    """
    while True:
        got = probe.next(["window"], 180)
        if got is None:
            check(False, f"{what}: no window with control {control} came up")
            return None
        window = got[1]
        if f"c{control}" not in window:
            continue
        if window.get("ready") != "1":
            check(False, f"{what}: the window's thread took no message after showing it")
            return None
        caption = window.get("caption", "")
        if not wait_until(lambda: len(shown(caption)) == 1, 60):
            check(False, f"{what}: X shows no window named {caption!r}")
            return None
        return window


def press(control):
    def drive(probe):
        window = wait_window(probe, control, f"button {control}")
        if window is not None:
            click(centre(rect(window[f"c{control}"])))
    return drive


def steps(text):
    """The steps window that TChainProbeDialog asked for gets Text, then OK."""
    def drive(probe):
        window = wait_window(probe, 101, "the steps window")
        if window is None:
            return
        click(centre(rect(window["c101"])))
        type_text(text)
        click(centre(rect(window["c2"])))
    return drive


def judge(prefix, name, response, actions, after, expected):
    """Expected: result, actions (None: any), mails sent by this case, "2.11" (None: no report logged)."""
    result, want_actions, sent_before, sent, item_2_11 = expected
    check(response.get("result") == result, f"{name}: result {response.get('result')} (expected {result})")
    if want_actions is not None:
        check(actions == want_actions, f"{name}: actions {actions!r} (expected {want_actions!r})")
    # The shell starts the mail client on its own; a mail may come a moment later.
    deadline = time.time() + scaled((60 if sent else 3))
    while len(prefix.mails()) < sent_before + max(sent, 1) and time.time() < deadline:
        time.sleep(0.2)
    mails = prefix.mails()
    check(len(mails) == sent_before + sent and all(m.startswith("mailto:dev@example.org") for m in mails),
          f"{name}: {len(mails) - sent_before} mails (expected {sent}): {[m[:80] for m in mails[sent_before:]]}")
    reports = prefix.reports(name + ".el")
    if item_2_11 is None:
        check(reports == [], f"{name}: nothing logged ({len(reports)} reports)")
    else:
        check(len(reports) == 1 and MESSAGE in reports[0].values() and "EConvertError" in reports[0].values(),
              f"{name}: the log holds this exception's report ({len(reports)} reports)")
        check(bool(reports) and reports[-1].get("2.11") == item_2_11,
              f"{name}: 2.11 is {reports[-1].get('2.11') if reports else None!r} (expected {item_2_11!r})")
    check(after, f"{name}: the program went on after Handle")
    check(not prefix.run_folders(), f"{name}: run folders left: {prefix.run_folders()}")
    return reports, mails[sent_before:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--only", help="run only the cases whose name contains this text")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("FAIL: no X display (DISPLAY is not set)")
        sys.exit(1)
    root = tempfile.mkdtemp(prefix="tolvane-exception-run-")
    prefix = Prefix(args.wine, args.recorder, root)
    sent = "0 1 2 3 4 5:"
    unsent = "0 1 2 3 6"
    # name, probe arguments, driver, (result, actions, mails, "2.11"), steps text
    typed = "opened the file, then pressed Save"
    cases = [
        # Handle to the dialog chain and the report run, no window.
        ("NullSends", [MAIL, "s:ExceptionDialogType=TNullDialog"], None,
         ("00000000", sent + "TNullDialog", 1, "1"), None),
        ("NullSendFails", ["s:SenderClasses=TNoSuchSender", "s:ExceptionDialogType=TNullDialog"], None,
         ("80004002", sent + "TNullDialog", 0, "0"), None),
        ("UnknownClass", [MAIL, "s:ExceptionDialogType=TNoSuchDialog"], None,
         ("00000000", sent + "TNullDialog", 1, "1"), None),
        ("ChainToNull", [MAIL, "s:ExceptionDialogType=TChainProbeDialog", "next=TNullDialog"], None,
         ("00000000", "0 1 " + sent + "TNullDialog", 1, "1"), None),
        ("ChainToUnregistered", [MAIL, "s:ExceptionDialogType=TChainProbeDialog", "next=TEmberLogDetailedDialog"],
         None, ("00000000", "0 1", 0, None), None),
        # The classic dialog (the default class) and the steps window, worked from outside.
        ("ClassicDontSend", [MAIL], press(1001), ("800704C7", unsent, 0, "0"), None),
        ("ClassicSend", [MAIL], press(1000), ("00000000", sent + "TMSClassicDialog", 1, "1"), None),
        ("StepsSent", [MAIL, "s:ExceptionDialogType=TChainProbeDialog", "old=0"], steps(typed),
         ("00000000", "0 1 " + sent + "TRequestDetailsDialog", 1, "1"), typed),
        ("StepsUnsent", [MAIL, "s:ExceptionDialogType=TChainProbeDialog", "old=800704C7"], steps(typed),
         ("800704C7", "0 1 " + unsent, 0, "0"), typed),
    ]
    try:
        for name, probe_args, drive, expected, text in cases:
            if args.only and args.only not in name:
                continue
            print(f"-- {name}", flush=True)
            before = len(prefix.mails())
            response, actions, after, code = run_probe(prefix, args.wine, args.probe, name, probe_args, drive)
            reports, mails = judge(prefix, name, response, actions, after,
                                   (expected[0], expected[1], before) + expected[2:])
            if text is not None:
                check(bool(reports) and reports[-1].get("8.1") == text,
                      f"{name}: 8.1 is {reports[-1].get('8.1') if reports else None!r}")
                check(all(f"8.1 Text: {text}\r\n" in m for m in mails), f"{name}: the mail carries the steps")
            check(code == 0, f"{name}: the probe ended with {code}")

        if not args.only or "Throws" in args.only:
            # A handler that raises inside the classic dialog's procedure.
            name = "CustomButtonThrows"
            print(f"-- {name}", flush=True)
            before = len(prefix.mails())
            response, actions, after, code = run_probe(
                prefix, args.wine, args.probe, name, [MAIL, "b:edoShowCustomButton=1", "customthrows=1"],
                press(1002))
            judge(prefix, name, response, actions, after, ("8000FFFF", "0", before, 0, None))
            check(response.get("message") == "the custom button's handler failed",
                  f"{name}: message {response.get('message')!r}")
            check(code == 0, f"{name}: the probe ended with {code}")
        if not args.only:
            # The runs that sent wrote their files there: the parent stays, empty.
            check(prefix.run_folders() == [], "the runs' parent folder stays, empty")
    finally:
        prefix.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("one exception through the facility as expected")


if __name__ == "__main__":
    main()
