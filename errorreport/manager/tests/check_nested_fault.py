#!/usr/bin/env python3
"""A second fault while a report dialog is up gets its report: the probe
reports a harmless exception of its own in the classic dialog, and while that
dialog is on the screen its window faults from the dialog's message loop.
One case per kind of fault, each checked from outside under Wine:

- throw: the C++ exception is reported in the log beside the first one, the
  window procedure goes on, the first dialog still answers and the program
  ends normally;
- av, timer: the access violation (in a window procedure, in a timer's
  callback that faults on every tick) is reported in the log, and the
  program ends with the fault's code, not before its report is written.

The same three with the dialog in the report's worker thread, the faults
coming from the program's pump on the reporting thread; and the same three
once the first dialog was answered with Send, from a window of the program's
inside the send-progress window, which that window's pump serves while the
report goes to the mail client: a Wine prefix of its own has a recorder
program as the "mailto" handler (no mail leaves the machine). There the
nested report's call stack, or the probe's own walk from the code that
faults, must pass through the send window's pump (addr2line names the
rows); the first report's sending ends with its own result: handed over
once and marked as sent, or, where the fault ended the program first, not
marked as sent in the log; each report marked as sent was handed to the
mail client once. A fault that comes right after the mail client was
started ends the program only after the first report was marked as sent.

No case may hang: each run has a bound, and a run that passes it fails.

usage: check_nested_fault.py --wine W --probe EXE --recorder EXE --addr2line A2L --objdump OBJDUMP
                             [--only KIND]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from report_log import log_reports  # noqa: E402
from report_stacks import addr2line, image_base, report_rows  # noqa: E402
from test_waits import scaled  # noqa: E402
from wine_run import run_captured  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--wine", required=True)
parser.add_argument("--probe", required=True)
parser.add_argument("--recorder", required=True)
parser.add_argument("--addr2line", required=True, help="addr2line of the probe's target")
parser.add_argument("--objdump", required=True, help="objdump of the probe's target")
parser.add_argument("--only", help="run only the cases whose kind starts with this text")
args = parser.parse_args()

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


FIRST = "The first, harmless error."
# A fault's report names the module the fault lies in.
FAULT = "NestedFaultProbe.exe"
# The send-progress window's pump, which a nested report's stack passes
# through when that pump dispatched the fault (as addr2line names it).
SEND_PUMP = "tolvane::errorreport::TSendDialogWinAPI::ProcessMessages()"
# kind, exit code, lines the probe must print, the nested report's type
# (None: any), a text its message holds, how many nested reports (a nested
# report runs none of the program's pump, so a repeating timer's next tick
# waits for the first report's loop, which the fault's end closes), and what
# shows that the send window's pump dispatched the fault: the nested
# report's stack, the probe's own walk from its window procedure ("dispatched
# by"). A caught throw's report is judged by the probe's walk alone: its
# stack holds the throw's row and the thread's start, without the callers
# between (the first report's too, with no send window at all). Last, for
# the send cases: whether the first report is marked as sent in the log.
CASES = [
    ("throw", 0, ["dialog up", "nested returned", "after"], "EConvertError", "The nested fault.", 1, (), None),
    ("av", 0xC0000005, ["dialog up"], None, FAULT, 1, (), None),
    ("timer", 0xC0000005, ["dialog up"], None, FAULT, 1, (), None),
    # the dialog in a worker of the report, the program's thread pumping
    ("thread-throw", 0, ["dialog up", "nested returned", "after"], "EConvertError", "The nested fault.", 1, (),
     None),
    ("thread-av", 0xC0000005, ["dialog up"], None, FAULT, 1, (), None),
    ("thread-timer", 0xC0000005, ["dialog up"], None, FAULT, 1, (), None),
    # the first report being sent, the send window's pump dispatching
    ("send-throw", 0, ["dialog up", "send window up", "nested returned", "first result=00000000", "after"],
     "EConvertError", "The nested fault.", 1, ("walk",), True),
    ("send-av", 0xC0000005, ["dialog up", "send window up"], None, FAULT, 1, ("report", "walk"), False),
    ("send-timer", 0xC0000005, ["dialog up", "send window up"], None, FAULT, 1, ("report",), False),
    # the fault dispatched once the mail client was started
    ("send-done", 0xC0000005, ["dialog up", "send window up"], None, FAULT, 1, ("walk",), True),
]


class MailPrefix:
    """A Wine prefix of its own whose "mailto" handler is the recorder."""

    def __init__(self, root):
        self.log = os.path.join(root, "recorder.log")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(root, "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                        TOLVANE_RECORDER_LOG=windows_path(self.log))
        if os.path.basename(args.wine) == "wine":
            self.env["WINEARCH"] = "win32"  # the 32-bit loader needs a 32-bit prefix
        self.wineserver = os.path.join(os.path.dirname(args.wine), "wineserver")
        self.run([args.wine, "wineboot", "-i"], 600)
        subprocess.run([self.wineserver, "-w"], env=self.env, timeout=scaled(300))
        # One server for every run; the command returns once it listens.
        subprocess.run([self.wineserver, "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=scaled(60), check=True)
        # The prefix's background programs start now, without a run's pipes.
        subprocess.run([args.wine, "cmd.exe", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=scaled(300))
        recorder = os.path.join(root, "prefix", "drive_c", "rec", "recorder.exe")
        os.makedirs(os.path.dirname(recorder), exist_ok=True)
        shutil.copy(args.recorder, recorder)
        r = run_captured([args.wine, "reg", "add", "HKCR\\mailto\\shell\\open\\command", "/ve", "/d",
                          'C:\\rec\\recorder.exe "%1"', "/f"], "check_nested_fault.py", env=self.env,
                         timeout=scaled(300))
        check(r.returncode == 0, "the recorder is the mail client")

    def run(self, command, timeout):
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=scaled(timeout))

    def mails(self):
        """The "mailto:" addresses the recorder was handed, in order."""
        if not os.path.exists(self.log):
            return []
        args_seen = [bytes.fromhex(line[4:]).decode("utf-8") for line in open(self.log, encoding="ascii")
                     .read().split("\n") if line.startswith("ARG ")]
        return [a for a in args_seen if a.startswith("mailto:")]

    def close(self):
        subprocess.run([self.wineserver, "-k"], env=self.env)
        subprocess.run([self.wineserver, "-w"], env=self.env, timeout=scaled(60))


def report_texts(path):
    """The text of each report of a log file, in the order of log_reports."""
    data = open(path, "rb").read()
    text = data[2:].decode("utf-16-le")
    return [chunk for chunk in re.split(r"(?:\r\n){4,}", text)
            if re.search(r"^\s+\d+\.\d+ [^:\r\n]*:", chunk, re.M)]


def routines(offsets):
    """The routines of the probe at these offsets in its image, each one's
    inline chain as addr2line -f -C -i names it."""
    if not offsets:
        return []
    base = image_base(args.objdump, args.probe)
    named = addr2line(args.addr2line, args.probe, [base + offset for offset in offsets])
    return [frame[0] for answer in named for frame in answer[6]]


def report_routines(text):
    """The probe's routines in the faulting thread's rows of a report (a row
    after the first is a return address: its call lies a byte before)."""
    stacks = list(report_rows(text).values())
    rows = stacks[0] if stacks else []
    return routines([r.offset - (1 if i else 0) for i, r in enumerate(rows) if r.module.lower() == FAULT.lower()])


def walked_routines(printed):
    """The probe's routines in its own walk from its window procedure, the
    return addresses' calls a byte before them."""
    lines = [line for line in printed if line.startswith("dispatched by")]
    return routines([int(rva, 16) - 1 for rva in lines[0].split()[2:]]) if lines else []


def judge_mails(kind, reports, mails):
    """A report marked as sent in the log was handed to the mail client once,
    one not marked was not; and no mail is any other's."""
    def holds(mail, report):
        return all("%s %s: %s" % (item, caption, report.get(item)) in mail
                   for item, caption in (("2.2", "Address"), ("2.6", "Message")))
    for report in reports:
        handed = sum(holds(m, report) for m in mails)
        want = 1 if report.get("2.11") == "1" else 0
        check(handed == want, "%s: the report of %r was handed to the mail client %d times: %d"
              % (kind, report.get("2.6"), want, handed))
    strays = [m[:300] for m in mails if not any(holds(m, r) for r in reports)]
    check(not strays, "%s: every mail is a report's of the log: %r" % (kind, strays))


folder = tempfile.mkdtemp(prefix="nested-fault-")
shutil.copy(args.probe, os.path.join(folder, "NestedFaultProbe.exe"))
mail = None
try:
    for kind, code, lines, nested_type, nested_message, count, through, first_sent in CASES:
        if args.only and not kind.startswith(args.only):
            continue
        sends = kind.startswith("send-")
        if sends and mail is None:
            os.makedirs(os.path.join(folder, "mail"))
            mail = MailPrefix(os.path.join(folder, "mail"))
        log = os.path.join(folder, kind + ".el")
        script = os.path.join(folder, kind + ".cmd")
        with open(script, "w", newline="\r\n") as f:
            f.write('@"%s" %s "%s"\n@echo exit=%%ERRORLEVEL%%\n'
                    % (windows_path(os.path.join(folder, "NestedFaultProbe.exe")), kind, windows_path(log)))
        mailed_before = len(mail.mails()) if sends else 0
        run = subprocess.Popen([args.wine, "cmd", "/c", windows_path(script)], cwd=folder,
                               env=mail.env if sends else dict(os.environ, WINEDEBUG="-all"),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               start_new_session=True)
        try:
            out = run.communicate(timeout=scaled(180))[0].decode("utf-8", "replace")
            check(True, "%s: the probe ended within 180 s" % kind)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            out = run.communicate()[0].decode("utf-8", "replace")
            check(False, "%s: the probe ended within 180 s" % kind)
        print(out)
        printed = [line.strip() for line in out.splitlines()]
        exits = re.findall(r"^exit=(-?\d+)", out, re.M)
        got = int(exits[-1]) & 0xFFFFFFFF if exits else None
        check(got == code, "%s: the probe ends with %08X: %s" % (kind, code, None if got is None else "%08X" % got))
        check(all(line in printed for line in lines), "%s: the probe printed %r" % (kind, lines))

        reports = log_reports(log) if os.path.exists(log) else []
        texts = report_texts(log) if os.path.exists(log) else []
        summary = [(r.get("2.5"), r.get("2.6"), r.get("2.11")) for r in reports]
        print("%s: reports %r" % (kind, summary))
        first = [r for r in reports if r.get("2.6") == FIRST]
        check(len(first) == 1, "%s: the first report is in the log once" % kind)
        nested = [(r, t) for r, t in zip(reports, texts) if r.get("2.6") != FIRST]
        check(len(nested) == count,
              "%s: the nested fault has %d report%s in the log: %d"
              % (kind, count, "" if count == 1 else "s", len(nested)))
        strays = [(r.get("2.5"), r.get("2.6")) for r, _ in nested
                  if nested_type not in (None, r.get("2.5")) or nested_message not in (r.get("2.6") or "")]
        check(bool(nested) and not strays, "%s: every nested report is the fault's: %r" % (kind, strays))
        if not sends:
            continue
        if "report" in through:
            check(bool(nested) and all(SEND_PUMP in report_routines(t) for _, t in nested),
                  "%s: every nested report's stack passes through %s" % (kind, SEND_PUMP))
        if "walk" in through:
            check(SEND_PUMP in walked_routines(printed),
                  "%s: the probe's own walk from its window procedure passes through %s" % (kind, SEND_PUMP))
        # The first report's own result: sent and marked so when the program
        # went on or the fault came after the hand-over; not marked when the
        # fault ended the program first.
        check(bool(first) and first[0].get("2.11") == ("1" if first_sent else "0"),
              "%s: the first report is marked %s in the log: %r"
              % (kind, "sent" if first_sent else "unsent", first[0].get("2.11") if first else None))
        # The mail client is started, not waited for: its record may come a moment later.
        sent = sum(r.get("2.11") == "1" for r in reports)
        deadline = time.time() + scaled(30)
        while len(mail.mails()) < mailed_before + sent and time.time() < deadline:
            time.sleep(0.2)
        judge_mails(kind, reports, mail.mails()[mailed_before:])
finally:
    if mail is not None:
        mail.close()
    shutil.rmtree(folder, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
