#!/usr/bin/env python3
"""The standard report dialog worked from outside, one probe run per case.

emberlog-dialog-probe shows the dialog for a test exception under Wine and
says where its window and controls stand; this driver clicks into it with
xdotool (XTEST), reads the clipboard with xclip, takes screenshots with
ImageMagick's `import` and reads the dialog's result from the probe's
output. The expected caption colours are computed here from the start
colours and the 0.96 steps, independently of the program.
"""
import argparse
import os
import re
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from line_probe import LineProbe  # noqa: E402
from test_waits import scaled  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Probe(LineProbe):
    """The dialog probe; message boxes are collected on the way."""

    def __init__(self, wine, exe, args):
        self.boxes = []
        super().__init__([wine, exe] + args)

    def on_line(self, kind, values):
        if kind == "messagebox":
            self.boxes.append(values)


def ints(text):
    return tuple(int(v) for v in text.split(","))


def centre(r):
    return (r[0] + r[2]) // 2, (r[1] + r[3]) // 2


def xdo(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def click(point):
    xdo("mousemove", "--sync", point[0], point[1])
    time.sleep(0.2)
    xdo("click", 1)
    time.sleep(0.4)


def box_click(r):
    """A click on a check box's square (its left end)."""
    click((r[0] + 6, (r[1] + r[3]) // 2))


def key(name):
    xdo("key", "--clearmodifiers", name)
    time.sleep(0.3)


def shown(caption):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(caption) + "$"],
                         capture_output=True, text=True)
    return [w for w in out.stdout.split() if w]


def wait_until(predicate, seconds):
    end = time.time() + scaled(seconds)
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def clipboard():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def screenshot():
    """The whole screen as (width, height, RGB bytes) from a binary PPM."""
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    return int(m.group(1)), int(m.group(2)), data[m.end():]


def pixel(shot, x, y):
    width, _, rgb = shot
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


# ---- the own caption, computed here ----

def caption_rows(start, metric):
    """RGB of each row of the caption band: bands of 0.96 steps (rounded half to even, like the
    program's runtime), each 2 pixels shorter at top and bottom, metric div 5 of them."""
    colours, c = [], start
    for _ in range(metric // 5):
        c = tuple(min(round(v * 0.96), 255) for v in c)
        colours.append(c)
    rows = []
    for r in range(metric - 1):
        k = min(r, metric - 2 - r) // 2
        rows.append(colours[min(k, len(colours) - 1)])
    return rows


def caption_geometry(ready):
    left, top, right, _ = ints(ready["window"])
    cx, cy = ints(ready["frame"])
    metric = int(ready["captionmetric"])
    return left + cx, top + cy, right - cx, metric


def caption_matches(start, ready):
    """The caption's rows at its right end (away from the text) against the computed bands."""
    left, top, right, metric = caption_geometry(ready)
    shot = screenshot()
    x = right - 3
    got = [pixel(shot, x, top + r) for r in range(metric - 1)]
    return got == caption_rows(start, metric), got


ACTIVE, INACTIVE = (130, 155, 194), (0x97, 0x97, 0x97)


def own_frame(probe, ready):
    ok, got = False, None
    end = time.time() + scaled(10)
    while time.time() < end and not ok:
        ok, got = caption_matches(ACTIVE, ready)
        time.sleep(0.2)
    check(ok, f"active caption rows {got} differ from {caption_rows(ACTIVE, int(ready['captionmetric']))}")
    left, top, right, bottom = ints(ready["window"])
    shot = screenshot()
    check(pixel(shot, left, (top + bottom) // 2) == (0x40, 0x40, 0x40), "outer frame is not 0x404040")
    check(pixel(shot, right - 2, (top + bottom) // 2) == (0x80, 0x80, 0x80), "border strip is not 0x808080")
    # Another window of the program takes the activation (the probe hands it
    # over at a click on the icon): the caption turns grey.
    click(ints(ready["icon"]))
    end = time.time() + scaled(10)
    ok = False
    while time.time() < end and not ok:
        ok, got = caption_matches(INACTIVE, ready)
        time.sleep(0.2)
    check(ok, f"inactive caption rows {got} differ from {caption_rows(INACTIVE, int(ready['captionmetric']))}")
    # Back to the dialog: its OK button.
    click(centre(ints(ready["c102"])))
    got = probe.next(["done", "raised"], 5)
    if got is None:
        click(centre(ints(ready["c102"])))
        got = probe.next(["done", "raised"])
    return got


def send_enables_screenshot(probe, ready):
    check(ready.get("shotenabled") == "0", "the screenshot box is enabled while send is unchecked")
    box_click(ints(ready["c4000"]))  # disabled: stays unchecked
    box_click(ints(ready["c3000"]))
    box_click(ints(ready["c4000"]))
    key("Escape")
    return probe.next(["done", "raised"])


def screenshot_stays_disabled(probe, ready):
    box_click(ints(ready["c4000"]))
    key("Escape")
    return probe.next(["done", "raised"])


def copy_box(probe, ready):
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="before", text=True, check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    box_click(ints(ready["c5000"]))
    key("Escape")
    got = probe.next(["done", "raised"])
    expected = "Report 1 of Access violation at address 0040A1B2. steps="
    check(wait_until(lambda: clipboard() == expected, 8), f"clipboard holds {clipboard()!r}")
    return got


def support_link(probe, ready):
    click(centre(ints(ready["support"])))
    check(probe.next(["messagebox"], 10) is not None, "no message box for an address that cannot be opened")
    key("Escape")
    return probe.next(["done", "raised"])


def widths(probe, ready, expected_width, text_width):
    left, top, right, bottom = ints(ready["window"])
    check(right - left == expected_width, f"window {right - left} pixels wide, not {expected_width}")
    # Height: only the message's height above 39 pixels counts, then the
    # frame, the caption, 86 pixels and the panel.
    message = ints(ready["c101"])
    _, cy = ints(ready["frame"])
    height = max(message[3] - message[1] - 39, 0) + 2 * cy + int(ready["captionmetric"]) + 86 + int(ready["panel"])
    check(bottom - top == height, f"window {bottom - top} pixels high, not {height}")
    if text_width is not None:
        r = ints(ready["c101"])
        check(r[2] - r[0] == expected_width - text_width, f"message control {r[2] - r[0]} wide")
    key("Escape")
    return probe.next(["done", "raised"])


def buttons_at_bottom(probe, ready):
    x, y, w, h = ints(ready["client"])
    ok = ints(ready["c102"])
    check(ok[1] == y + h - 32 and ok[3] == y + h - 7, f"OK at {ok}, client bottom {y + h}")
    key("Escape")
    return probe.next(["done", "raised"])


WS_SYSMENU, WS_THICKFRAME, WS_MAXIMIZEBOX, BS_FLAT = 0x80000, 0x40000, 0x10000, 0x8000


def window_styles(ready, own_look):
    """Never resizable nor with a system menu (the template has none); flat buttons only with the
    own look."""
    style, ok = int(ready["style"], 16), int(ready["okstyle"], 16)
    return style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_SYSMENU) == 0 and bool(ok & BS_FLAT) == own_look


def cases():
    # name, probe arguments, action, expected ready fields, expected "done" fields, message boxes
    plain = ["SupportURL=http://support.example/"]
    return [
        ("a short message: 340 wide", plain, lambda p, r: widths(p, r, 340, None),
         {"panel": "40", "appid": "VazideZuz.Dialogs.EmberLog.7"}, {"result": "00000000"}),
        ("a long line: 640 wide", ["longline=200"],
         lambda p, r: widths(p, r, 640, 2 * int(r["frame"].split(",")[0]) + 58), {"panel": "20"}, {}),
        ("six lines: the height above 39 pixels counts", ["message=one|two|three||five"],
         lambda p, r: widths(p, r, 340, None), {"panel": "20"}, {}),
        ("send and screenshot: two rows", ["cansend=1", "edoShowCopyToClipOption=0"], "esc", {"panel": "40"},
         {"result": "00000000"}),
        ("send and screenshot, own look", ["cansend=1", "edoUseEmberLogLookAndFeel=1"], "esc", {"panel": "48"}, {}),
        ("no panel: buttons 32 above the bottom", ["edoShowCopyToClipOption=0"], buttons_at_bottom,
         {"panel": "0"}, {}),
        ("the send box enables the screenshot box",
         ["cansend=1", "edoSendErrorReportChecked=0", "edoAttachScreenshotChecked=0"], send_enables_screenshot, {},
         {"result": "00000000", "sendchecked": "1", "shotchecked": "1"}),
        ("without send the screenshot box stays off",
         ["cansend=1", "edoSendErrorReportChecked=0", "edoAttachScreenshotChecked=0"], screenshot_stays_disabled,
         {}, {"result": "800704C7", "sendchecked": "0", "shotchecked": "0"}),
        ("the copy box", ["hold=8000"], copy_box, {}, {"result": "00000000"}),
        ("details", [], "click:c104", {},
         {"result": "8007006E", "dialogtype": "TEmberLogDetailedDialog", "fallback": "TProbeDialog"}),
        ("steps wanted next", ["cansend=1", "loAppendReproduceText=1"], "click:c102", {},
         {"result": "8007006E", "dialogtype": "TRequestDetailsDialog", "fallback": "TProbeDialog"}),
        ("steps already asked by the classic dialog",
         ["cansend=1", "loAppendReproduceText=1", "_DetailsFallbackClass=TMSClassicDialog"], "click:c102", {},
         {"result": "00000000", "fallback": "TMSClassicDialog"}),
        ("terminate", ["TerminateBtnOperation=1"], "click:c103", {}, {"terminate": "1"}),
        ("a support address that cannot be opened", ["SupportURL=ftp://support.example/"], support_link, {},
         {"result": "00000000"}),
        ("own look: the caption follows the gradient, grey when inactive",
         ["edoUseEmberLogLookAndFeel=1", "edoShowModal=0", "edoShowInTopMostMode=1", "neighbour=1"], own_frame, {},
         {"result": "00000000"}),
    ]


def run_case(wine, exe, name, args, action, ready_expected, done_expected):
    print(f"-- {name}", flush=True)
    probe = Probe(wine, exe, args)
    try:
        got = probe.next(["ready"], 120)
        if got is None:
            check(False, f"{name}: the dialog never came up\n{probe.why()}")
            return
        ready = got[1]
        for k, v in ready_expected.items():
            check(ready.get(k) == v, f"{name}: {k} is {ready.get(k)!r}, not {v!r}")
        own_look = "edoUseEmberLogLookAndFeel=1" in args
        check(window_styles(ready, own_look), f"{name}: window style {ready['style']}, OK {ready['okstyle']}")
        caption = ready["caption"]
        if not wait_until(lambda: len(shown(caption)) >= 1, 30):
            check(False, f"{name}: no visible window named {caption!r}")
            return
        time.sleep(0.5)
        if action == "esc":
            key("Escape")
            done = probe.next(["done", "raised"])
        elif isinstance(action, str) and action.startswith("click:"):
            click(centre(ints(ready[action[6:]])))
            done = probe.next(["done", "raised"])
        else:
            done = action(probe, ready)
        if done is None:
            check(False, f"{name}: the dialog did not close")
            return
        kind, values = done
        check(kind == "done", f"{name}: ShowDialog raised {values}")
        for k, v in done_expected.items():
            check(values.get(k) == v, f"{name}: {k} is {values.get(k)!r}, not {v!r}")
    finally:
        probe.stop()


def registered(wine, exe):
    print("-- the dialog registry knows TEmberLogDialog after the unit's start", flush=True)
    probe = Probe(wine, exe, ["registry=1"])
    try:
        got = probe.next(["registered"], 60)
        values = got[1] if got else {}
        expected = {"name": "TEmberLogDialog", "threadsafe": "1", "made": "TEmberLogDialog",
                    "appid": "VazideZuz.Dialogs.EmberLog.7"}
        check(values == expected, f"the registry gives {values}")
    finally:
        probe.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--only", help="run the cases whose name holds this text")
    args = ap.parse_args()
    if not args.only:
        registered(args.wine, args.probe)
    for name, probe_args, action, ready_expected, done_expected in cases():
        if args.only and args.only not in name:
            continue
        run_case(args.wine, args.probe, name, probe_args, action, ready_expected, done_expected)
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("the standard report dialog behaves as expected")


if __name__ == "__main__":
    main()
