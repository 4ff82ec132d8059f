#!/usr/bin/env python3
"""The classic error dialog worked from outside, one probe run per case.

msclassic-dialog-probe shows the dialog for a test exception under Wine and
says where its controls stand; this driver clicks and types into it with
xdotool (XTEST), takes a screenshot with ImageMagick's `import` and reads
the dialog's result, the stored steps and address, the restart choice and
every message box (which the probe answers OK) from the probe's output.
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


def rect(text):
    return tuple(int(v) for v in text.split(","))


def centre(r):
    return (r[0] + r[2]) // 2, (r[1] + r[3]) // 2


def xdo(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def click(point):
    xdo("mousemove", "--sync", point[0], point[1])
    time.sleep(0.2)
    xdo("click", 1)
    time.sleep(0.3)


def key(name):
    xdo("key", "--clearmodifiers", name)
    time.sleep(0.3)


def type_text(text):
    xdo("type", "--delay", 30, text)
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
        time.sleep(0.1)
    return predicate()


def screenshot():
    """The whole screen as (width, height, RGB bytes) from a binary PPM."""
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(m.group(1)), int(m.group(2))
    return width, height, data[m.end():]


def pixel(shot, x, y):
    width, _, rgb = shot
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


# ---- the cases ----

def band_spans_the_top(probe, ready):
    x0, y0 = rect(ready["client"])
    width, band = int(ready["clientwidth"]), int(ready["band"])
    shot = screenshot()
    white, black = (255, 255, 255), (0, 0, 0)
    # The frame: black at the band's top and bottom rows and its side columns.
    for y in (0, band - 1):
        row = [pixel(shot, x0 + x, y0 + y) for x in range(width)]
        check(all(p == black for p in row), f"row {y} of the band is not black throughout")
    for x in (0, width - 1):
        check(pixel(shot, x0 + x, y0 + band // 2) == black, f"column {x} of the band is not black")
    # Inside, the row below the icon and the sentence is white from edge to edge.
    inner = [pixel(shot, x0 + x, y0 + band - 2) for x in range(1, width - 1)]
    check(all(p == white for p in inner), "the band's last inner row is not white throughout")
    # The header sentence stands on white: its control shows no other background at its corners.
    header = rect(ready["c102"])
    check(pixel(shot, header[2] - 1, header[1]) == white, "the header sentence's control is not white")
    # The link is drawn in blue, and nothing else in the band is.
    link = rect(ready["link"])
    blue = [(x, y) for y in range(y0, y0 + band) for x in range(x0, x0 + width) if pixel(shot, x, y) == (0, 0, 255)]
    check(blue == [], f"blue in the band at {blue[:3]}")
    in_link = [1 for y in range(link[1], link[3]) for x in range(link[0], link[2]) if pixel(shot, x, y) == (0, 0, 255)]
    check(len(in_link) > 0, "no blue in the link's rectangle")
    # Below the band the dialog's own face colour.
    check(pixel(shot, x0 + width // 2, y0 + band + 2) != white, "the white reaches below the band")
    key("Escape")
    return probe.next(["done", "raised"])


def cases():
    # name, probe arguments, action, expectations of the "done" line, expected message boxes
    return [
        ("the white band spans the top; Esc closes", ["cansend=1", "edoShowEMailControl=1",
                                                       "loAppendReproduceText=1"],
         "band", {"result": "00000000"}, []),
        ("Don't Send", ["cansend=1"], "click:c1001", {"result": "800704C7"}, []),
        ("Send with steps and an address",
         ["cansend=1", "loAppendReproduceText=1", "edoShowEMailControl=1", "edoSendErrorReportChecked=0"],
         "send-typed", {"result": "00000000", "steps": "opened the file", "stored": "ann@example.com"}, []),
        ("Esc inside the steps box", ["cansend=1", "loAppendReproduceText=1", "edoSendErrorReportChecked=0"],
         "esc-in-steps", {"result": "800704C7"}, []),
        ("every control option off", ["edoShowDetailsButton=0", "TerminateBtnOperation=0"], "alloff",
         {"result": "00000000"}, []),
        ("a frozen application", ["class=EFrozenApplication", "TerminateBtnOperation=0"], "frozen",
         {"terminate": "1", "operation": "2"}, []),
        ("click here.", ["cansend=1"], "link",
         {"result": "8007006E", "dialogtype": "TEmberLogDetailedDialog", "oldresult": "00000000"}, []),
        ("an invalid address", ["cansend=1", "edoShowEMailControl=1"], "bad-email", {"result": "00000000",
                                                                                      "stored": "", "email": ""},
         ["Invalid email."]),
        ("an invalid address, mandatory", ["cansend=1", "edoShowEMailControl=1", "edoMandatoryEMail=1"],
         "mandatory", {"result": "00000000", "stored": "bob@example.com"}, ["Invalid email."]),
        ("a message taller than the screen", ["cansend=1", "longmessage=3000"], "key:Escape",
         {"result": "00000000"}, []),
        ("a custom button whose handler raises", ["edoShowCustomButton=1", "customthrows=1"], "throws", None,
         []),
    ]


def run_case(wine, exe, name, args, action, expected, boxes):
    print(f"-- {name}", flush=True)
    probe = Probe(wine, exe, args)
    try:
        got = probe.next(["ready"], 120)
        if got is None:
            check(False, f"{name}: the dialog never came up\n{probe.why()}")
            return
        ready = got[1]
        check(ready.get("appid") == "VazideZuz.Dialogs.MSClassic.7", f"{name}: taskbar identifier {ready.get('appid')}")
        caption = ready["caption"]
        if not wait_until(lambda: len(shown(caption)) == 1, 30):
            check(False, f"{name}: no visible window named {caption!r}")
            return
        time.sleep(0.5)
        controls = sorted(int(k[1:]) for k in ready if re.fullmatch(r"c\d+", k))
        done = None
        if action == "band":
            done = band_spans_the_top(probe, ready)
        elif action.startswith("key:"):
            key(action[4:])
            done = probe.next(["done", "raised"])
        elif action.startswith("click:"):
            click(centre(rect(ready[action[6:]])))
            done = probe.next(["done", "raised"])
        elif action == "send-typed":
            check(ready["default"] == "1001", f"{name}: default button {ready['default']}")
            click(centre(rect(ready["c109"])))
            type_text("opened the file")
            click(centre(rect(ready["c111"])))
            type_text("ann@example.com")
            click(centre(rect(ready["c1000"])))
            done = probe.next(["done", "raised"])
        elif action == "esc-in-steps":
            click(centre(rect(ready["c109"])))
            key("Escape")
            done = probe.next(["done", "raised"], 10)
        elif action == "alloff":
            check(controls == [102, 103, 1001], f"{name}: visible controls {controls}")
            check(ready["default"] == "1001", f"{name}: default button {ready['default']}")
            click(centre(rect(ready["c102"])))  # the window gets the keyboard; the focus stays
            key("Return")
            done = probe.next(["done", "raised"], 10)
        elif action == "frozen":
            check("c104" in ready and ready["restart"] == "1", f"{name}: restart box {ready.get('c104')} "
                                                                f"checked={ready['restart']}")
            click(centre(rect(ready["c1001"])))
            done = probe.next(["done", "raised"])
        elif action == "link":
            link = rect(ready["link"])
            check(link[2] > link[0] and link[3] > link[1], f"{name}: link {link}")
            xdo("mousemove", "--sync", link[0] + 3, (link[1] + link[3]) // 2)
            time.sleep(0.3)
            xdo("mousemove", "--sync", link[0] + 5, (link[1] + link[3]) // 2)
            time.sleep(0.3)
            xdo("click", 1)
            done = probe.next(["done", "raised"])
        elif action == "bad-email":
            click(centre(rect(ready["c111"])))
            type_text("nobody")
            click(centre(rect(ready["c1000"])))
            done = probe.next(["done", "raised"])
        elif action == "mandatory":
            click(centre(rect(ready["c111"])))
            type_text("nobody")
            click(centre(rect(ready["c1000"])))
            # Refused: the window stays.
            check(probe.next(["done", "raised"], 3) is None, f"{name}: the dialog closed with an invalid address")
            check(shown(caption) != [], f"{name}: the window is gone")
            click(centre(rect(ready["c111"])))
            key("End")
            for _ in "nobody":
                key("BackSpace")
            type_text("bob@example.com")
            click(centre(rect(ready["c1000"])))
            done = probe.next(["done", "raised"])
        elif action == "throws":
            click(centre(rect(ready["c1002"])))
            done = probe.next(["raised"])
            check(done is not None and "custom button" in done[1].get("message", ""),
                  f"{name}: ShowDialog did not raise the handler's error ({done})")
            check(probe.proc.wait(timeout=scaled(30)) == 0, f"{name}: the probe ended with {probe.proc.returncode}")
        if expected is not None:
            if done is None:
                check(False, f"{name}: the dialog did not close")
            elif done[0] == "raised":
                check(False, f"{name}: the dialog raised {done[1].get('message')!r}")
            else:
                for k, v in expected.items():
                    check(done[1].get(k) == v, f"{name}: {k} is {done[1].get(k)!r}, expected {v!r}")
        texts = [b.get("text") for b in probe.boxes]
        check(texts == boxes, f"{name}: message boxes {texts}, expected {boxes}")
        for b in probe.boxes:
            check(b.get("caption") == "Error." and int(b.get("flags", "0"), 16) & 0x10,
                  f"{name}: message box {b}")
        check(wait_until(lambda: not shown(caption), 10), f"{name}: the window stays on the screen")
    finally:
        probe.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--only", help="run only the cases whose name contains this text")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("FAIL: no X display (DISPLAY is not set)")
        sys.exit(1)
    for name, probe_args, action, expected, boxes in cases():
        if args.only and args.only not in name:
            continue
        run_case(args.wine, args.probe, name, probe_args, action, expected, boxes)
    if failures:
        sys.exit(1)
    print("classic dialog as expected")


if __name__ == "__main__":
    main()
