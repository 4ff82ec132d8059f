#!/usr/bin/env python3
"""The detailed report dialog worked from outside, one probe run per case.

detailed-dialog-probe shows the dialog for a test exception with a call
stack of two threads under Wine, takes the steps it is given (show pages,
maximise, "<<", close) and says what its window and controls hold; this
driver clicks into the call-stack list with xdotool (XTEST), writes and
reads the remembered placement with Wine's `reg` and decodes the record
that reached the development environment with python struct, checking its
compilation date against the probe's PE header.
"""
import argparse
import datetime
import os
import struct
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from line_probe import LineProbe  # noqa: E402
from test_waits import scaled  # noqa: E402
from wine_run import run_captured  # noqa: E402

KEY = r"HKCU\Software\VazideZuz\EmberLog\7.0\Coordinates"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Probe(LineProbe):
    def __init__(self, wine, exe, args):
        super().__init__([wine, exe] + args)

    def finish(self, seconds=60):
        """Every remaining line until the probe ends."""
        self.next({"__end__"}, seconds)
        try:
            self.proc.wait(timeout=scaled(10))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.seen

    def all(self, kind):
        return [v for k, v in self.seen if k == kind]


def run_to_end(args, probe_args):
    p = Probe(args.wine, args.probe, probe_args)
    return p, p.finish()


WHO = "check_detailed_dialog.py"


def reg_clear(args):
    run_captured([args.wine, "reg", "delete", KEY, "/f"], WHO)


def reg_set(args, values):
    for name, value in values.items():
        run_captured([args.wine, "reg", "add", KEY, "/v", name, "/t", "REG_SZ", "/d", str(value), "/f"], WHO,
                     check=True)


def reg_query(args):
    out = run_captured([args.wine, "reg", "query", KEY], WHO).stdout.decode("utf-8", "replace")
    values = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] == "REG_SZ":
            values[parts[0]] = parts[2]
    return values


def rect(text):
    return tuple(int(v) for v in text.split(","))


def point(text):
    return tuple(int(v) for v in text.split(","))


def xdo(*a):
    subprocess.run(["xdotool"] + [str(v) for v in a], check=True)


def click(p, double=False):
    xdo("mousemove", "--sync", p[0], p[1])
    time.sleep(0.3)
    if double:
        xdo("click", "--repeat", 2, "--delay", 80, 1)
    else:
        xdo("click", 1)
    time.sleep(0.3)


def lines_of(hex_text):
    """The lines of a UTF-16LE text, each with its runs of blanks and tabs as one blank: the rich-edit
    control ends its lines with CR alone, and the CPU page sets its stack columns apart by a tab stop
    in place of the blanks between them."""
    text = bytes.fromhex(hex_text).decode("utf-16-le")
    lines = text.replace("\r\n", "\n").replace("\r", "\n").rstrip("\n").split("\n")
    return [" ".join(line.split()) for line in lines]


def pe_date(exe):
    """The image's own date as the reporter reads it, in days since
    1899-12-30 (UTC); None when it has none. A 64-bit image: the COFF
    header's time stamp. A 32-bit image: only the resource directory's time
    stamp, a DOS date-time in local time, which this toolchain's linker
    leaves 0."""
    with open(exe, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    machine, sections = struct.unpack_from("<HH", data, pe + 4)
    if machine == 0x8664:
        stamp = struct.unpack_from("<I", data, pe + 8)[0]
        return stamp / 86400.0 + 25569.0 if stamp else None
    optional = pe + 24
    rva = struct.unpack_from("<I", data, optional + 96 + 2 * 8)[0]
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    for i in range(sections):
        size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if rva and address <= rva < address + size:
            stamp = struct.unpack_from("<I", data, raw + rva - address + 4)[0]
            if stamp == 0:
                return None
            day, time_ = stamp >> 16, stamp & 0xFFFF
            moment = datetime.datetime(1980 + (day >> 9), (day >> 5) & 15, day & 31, time_ >> 11,
                                       (time_ >> 5) & 63, (time_ & 31) * 2)
            return (moment - datetime.datetime(1899, 12, 30)).total_seconds() / 86400.0
    return None


def case_pages_and_call_stack(args):
    reg_clear(args)
    p = Probe(args.wine, args.probe, ["then=texts,stack", "edoAutoSize=0"])
    ready = p.next({"ready"})
    check(ready is not None, f"no ready line\n{p.why()}")
    if ready is None:
        p.finish(5)
        return
    check(ready[1].get("tabs") == "6", f"tabs {ready[1].get('tabs')}")
    check([ready[1].get(f"tab{i}") for i in range(6)] ==
          ["General", "Call Stack", "Modules", "Processes", "Assembler", "CPU"], "tab captions")
    # The rich-edit controls show their section texts (line breaks aside).
    for _ in range(3):
        t = p.next({"text"})
        check(t is not None, "a text page missing")
        if t is None:
            break
        shown, section = lines_of(t[1]["shown"]), lines_of(t[1]["section"])
        check(shown == section, f"page {t[1]['page']}: shows {shown[:3]}, section {section[:3]}")
        check(len(section) > 2, f"page {t[1]['page']} has no text")
    listed = p.next({"list"})
    rows = p.next({"rows"})
    check(listed is not None and rows is not None, "no call-stack rows")
    if listed is None or rows is None:
        p.finish(5)
        return
    before = int(listed[1]["items"])
    check(rows[1]["frameunit"] == "Unit1.pas" and rows[1]["frameline"] == "42[7]", f"frame row {rows[1]}")
    # The second thread's sign folds its frame away.
    click(point(rows[1]["sign"]))
    clicked = p.next({"click"}, 20)
    check(clicked is not None and int(clicked[1]["items"]) < before,
          f"items {before} before the click on the sign, {clicked and clicked[1]['items']} after")
    # A double click on the caption unfolds it again and asks nothing of the environment.
    click(point(rows[1]["caption"]), double=True)
    ide = p.next({"ide"}, 20)
    check(ide is not None and "wide" not in ide[1] and int(ide[1]["items"]) == before,
          f"double click on the caption: {ide and ide[1]}, {before} items before folding")
    # A double click on a frame reaches the development environment.
    click(point(rows[1]["frame"]), double=True)
    ide = p.next({"ide"}, 20)
    record = bytes.fromhex(ide[1].get("wide", "")) if ide else b""
    check(len(record) == 2096, f"record of {len(record)} bytes")
    if len(record) == 2096:
        _, unit, cls, proc, line, offset, date = struct.unpack("<520s520s520s520siid", record)
        text = lambda raw: raw.decode("utf-16-le").split("\0", 1)[0]
        check((text(unit), text(cls), text(proc)) == ("Unit1.pas", "TForm1", "TForm1.Button1Click"),
              f"record names {(text(unit), text(cls), text(proc))}")
        check((line, offset) == (42, 7), f"record line {line}, offset {offset}")
        expected = pe_date(args.probe)
        if expected is not None:
            # The module's date as the environment gets it, local or UTC.
            check(abs(date - expected) <= 1.0, f"compilation date {date}, PE header {expected}")
        else:
            check(date == 0, f"compilation date {date} of an image that has none")
    ok = rect(ready[1]["ok"])
    click(((ok[0] + ok[2]) // 2, (ok[1] + ok[3]) // 2))
    p.finish()
    check(p.all("done"), "the dialog did not close on OK")
    saved = reg_query(args)
    window = rect(ready[1]["window"])
    panel = int(ready[1]["panel"])
    check(saved.get("Width") == str(window[2] - window[0]) and saved.get("Left") == str(window[0]) and
          saved.get("Top") == str(window[1]) and saved.get("Height") == str(window[3] - window[1] - panel) and
          saved.get("WindowsState") == "1", f"saved placement {saved}, window {window}, panel {panel}")
    cols = listed[1]["cols"].split(",")
    check([saved.get(f"Col{i}") for i in range(6)] == cols, f"call-stack widths {saved}, shown {cols}")

    # The next run comes back where this one was.
    _, seen = run_to_end(args, ["then=close"])
    again = [v for k, v in seen if k == "ready"]
    check(again and rect(again[0]["window"]) == window, f"second run at {again and again[0]['window']}, was {window}")


def case_foreground_without_modules(args):
    _, seen = run_to_end(args, ["then=close", "ForegroundTab=4", "loSaveModulesAndProcessesSections=0"])
    ready = [v for k, v in seen if k == "ready"]
    check(ready and (ready[0]["tabs"], ready[0]["selected"], ready[0]["page"]) == ("4", "2", "4"),
          f"assembler in front without modules: {ready and ready[0]}")
    check(ready and ready[0].get("tab2") == "Assembler", "the third tab is not the assembler's")


def case_module_widths(args):
    reg_clear(args)
    _, seen = run_to_end(args, ["then=close", "ForegroundTab=2", "edoAutoSize=0"])
    listed = [v for k, v in seen if k == "list" and v["page"] == "2"]
    saved = reg_query(args)
    check(bool(listed), "the modules page was not shown")
    if listed:
        cols = listed[0]["cols"].split(",")
        # Display order: ..., Modified, Path; the Path width is "ColMod5".
        check(cols[5:] == ["80", "712"], f"module widths {cols}")
        check(saved.get("ColMod5") == cols[6] and saved.get("ColMod6") == cols[5],
              f"ColMod5 {saved.get('ColMod5')}, ColMod6 {saved.get('ColMod6')}, shown {cols}")


def case_narrow_widths(args):
    reg_clear(args)
    reg_set(args, {"Col0": 0, "Col1": 5, "Col2": "wide"})
    _, seen = run_to_end(args, ["then=close", "edoAutoSize=0"])
    listed = [v for k, v in seen if k == "list" and v["page"] == "1"]
    check(listed and listed[0]["cols"].split(",")[:3] == ["10", "10", "126"],
          f"widths 0, 5 and 'wide' shown as {listed and listed[0]['cols']}")


def case_wide_window(args):
    reg_clear(args)
    reg_set(args, {"Width": 3000, "Height": 500, "Left": 10, "Top": 10})
    _, seen = run_to_end(args, ["then=close"])
    ready = [v for k, v in seen if k == "ready"]
    check(bool(ready), "no ready line")
    if ready:
        window, area = rect(ready[0]["window"]), rect(ready[0]["area"])
        panel = int(ready[0]["panel"])
        left = area[0] + int((area[2] - area[0] - 3000) / 2)  # halves toward zero
        top = area[1] + int((area[3] - area[1] - 500) / 2)
        check(window == (left, top, left + 3000, top + 500 + panel),
              f"3000 wide on {area}: window {window}, expected left {left}, top {top}")


def case_maximised(args):
    reg_clear(args)
    normal = {"Width": "700", "Height": "400", "Left": "100", "Top": "50"}
    reg_set(args, dict(normal, WindowsState=1))
    _, seen = run_to_end(args, ["then=maximise,close"])
    check(any(k == "done" for k, _ in seen), "no end after maximising")
    saved = reg_query(args)
    check(saved.get("WindowsState") == "3", f"WindowsState {saved.get('WindowsState')}")
    check({k: saved.get(k) for k in normal} == normal, f"normal rectangle changed: {saved}")


def case_back(args):
    for named, expected in ((["_DetailsFallbackClass=TMSClassicDialog"], "TMSClassicDialog"),
                            ([], "TEmberLogDialog")):
        _, seen = run_to_end(args, ["then=back"] + named)
        done = [v for k, v in seen if k == "done"]
        check(done and (done[0]["result"], done[0]["dialogtype"]) == ("8007006E", expected),
              f"'<<' with {named}: {done}")


def case_restart_carried(args):
    # Opened from the classic dialog: OK or closing keeps the restart ticked there; the first dialog of a
    # chain and an unticked box restart nothing.
    cases = (
        (["then=ok", "_Restarted=1", "_TerminateApplication_old=1"], "1"),
        (["then=close", "_Restarted=1", "_TerminateApplication_old=1"], "1"),
        (["then=ok", "_Restarted=1", "_TerminateApplication_old=0"], "0"),
        (["then=ok", "_TerminateApplication_old=1"], "0"),
    )
    for probe_args, expected in cases:
        _, seen = run_to_end(args, probe_args)
        done = [v for k, v in seen if k == "done"]
        check(done and done[0].get("terminate") == expected, f"{probe_args}: {done}, terminate {expected} expected")


def case_unwritable_settings(args):
    # Settings that cannot be written are skipped: the dialog still closes normally.
    _, seen = run_to_end(args, ["then=close", r"ini=C:\no-such-folder\deeper\settings.ini"])
    check([k for k, _ in seen if k in ("done", "raised")] == ["done"], f"closing without settings: {seen}")


def case_own_rows(args):
    # The modules and processes pages show this probe with its folder (Wine maps "/" to drive Z:); a
    # module handle has the digits of a pointer of the build.
    _, seen = run_to_end(args, ["then=modules,processes,close", "edoAutoSize=0"])
    name = os.path.basename(args.probe).lower()
    folder = ("Z:" + os.path.dirname(os.path.abspath(args.probe)).replace("/", "\\") + "\\").lower()
    processes = [v for k, v in seen if k == "process"]
    check(len(processes) == 1 and processes[0]["name"].lower() == name and processes[0]["path"].lower() == folder,
          f"own process row {processes}, folder {folder}")
    modules = [v for k, v in seen if k == "module"]
    with open(args.probe, "rb") as f:
        header = f.read(4096)
    pe = struct.unpack_from("<I", header, 0x3C)[0]
    digits = 16 if struct.unpack_from("<H", header, pe + 24)[0] == 0x20B else 8  # PE32+ or PE32
    check(len(modules) == 1 and modules[0]["path"].lower() == folder, f"own module row {modules}")
    if len(modules) == 1:
        handle = modules[0]["handle"]
        check(len(handle) == digits and int(handle, 16) != 0 and int(handle, 16) % 0x10000 == 0,
              f"module handle {handle}, {digits} digits expected")


def case_registered(args):
    _, seen = run_to_end(args, ["registry=1"])
    got = [v for k, v in seen if k == "registered"]
    expected = {"name": "TEmberLogDetailedDialog", "threadsafe": "1", "made": "TEmberLogDetailedDialog",
                "appid": "VazideZuz.Dialogs.DetailedReport.7"}
    check(got == [expected], f"the registry gives {got}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--probe", required=True)
    args = ap.parse_args()
    for case in (case_pages_and_call_stack, case_foreground_without_modules, case_module_widths,
                 case_narrow_widths, case_wide_window, case_maximised, case_back, case_restart_carried,
                 case_unwritable_settings, case_own_rows, case_registered):
        print("case", case.__name__, flush=True)
        case(args)
    reg_clear(args)
    if failures:
        raise SystemExit(1)
    print("detailed dialog as expected")


if __name__ == "__main__":
    main()
