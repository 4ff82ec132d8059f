#!/usr/bin/env python3
"""Screenshots against the X server's own picture of the screen.

Starts the probe program under Wine; once its window of colour blocks is up,
grabs the X screen with ImageMagick's `import -window root`, lets the probe
take and save its ssApplication and ssDesktop screenshots (an explicit
16 x 16 magenta cursor with hot spot (5, 7) at (220, 200)), then checks:
pngcheck -v accepts both PNGs; outside the two red rings and the cursor,
each equals the grab (ssApplication: the window's part of it) within the
palette's tolerance (ImageMagick compare, fuzz 6 %); the rings are (255, 0, 0)
along the window rectangle; the cursor's pixels sit at the position minus
the hot spot; ssNone wrote no file; the file written with a failing PNG
writer is one BMP (`file`: "PC bitmap") of the desktop's pixels, cut behind it.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

CURSOR_AT = (220, 200)
HOT_SPOT = (5, 7)
CURSOR_SIZE = 16
RED = (255, 0, 0)
MAGENTA = (255, 0, 255)
# The probe window's client area in quarters: top left, top right, bottom left, bottom right.
BLOCKS = [(0, 0, 255), (0, 200, 0), (255, 255, 0), (0, 128, 128)]


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def wait_for(path, proc, seconds):
    end = time.time() + seconds
    while not os.path.exists(path):
        if proc.poll() is not None:
            fail(f"probe ended with {proc.returncode} before {os.path.basename(path)}")
        if time.time() > end:
            fail(f"no {os.path.basename(path)} after {seconds} s")
        time.sleep(0.05)


def pngcheck(path):
    out = subprocess.run(["pngcheck", "-v", path], capture_output=True, text=True)
    if out.returncode != 0 or "No errors detected" not in out.stdout:
        fail(f"pngcheck -v {path}:\n{out.stdout}{out.stderr}")


def masked(img, boxes, path):
    """The picture with the given boxes painted black, saved for compare."""
    img = img.convert("RGB").copy()
    draw = ImageDraw.Draw(img)
    for box in boxes:
        draw.rectangle(box, fill=(0, 0, 0))
    img.save(path)
    return path


def compare(a, b, folder, name):
    diff = os.path.join(folder, name + "-diff.png")
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", "6%", a, b, diff], capture_output=True, text=True)
    # compare prints the count of differing pixels on stderr; exit 1 means "different".
    count = out.stderr.strip().split()[0] if out.stderr.strip() else "?"
    if out.returncode not in (0, 1) or count != "0":
        fail(f"{name}: {count} pixels differ from the screen grab ({out.stderr.strip()})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--wine", required=True)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        fail("no X display (DISPLAY is not set)")
    with tempfile.TemporaryDirectory() as folder:
        log = open(os.path.join(folder, "probe.log"), "w")
        proc = subprocess.Popen([args.wine, args.probe, "Z:" + folder.replace("/", "\\")],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            wait_for(os.path.join(folder, "ready.txt"), proc, 120)
            left, top, right, bottom = map(int, open(os.path.join(folder, "ready.txt")).read().split())
            grab_path = os.path.join(folder, "grab.png")
            subprocess.run(["import", "-window", "root", grab_path], check=True, capture_output=True)
            open(os.path.join(folder, "go"), "w").close()
            proc.wait(timeout=scaled(120))
        finally:
            if proc.poll() is None:
                proc.kill()
        log.close()
        if proc.returncode != 0:
            fail(f"probe exit code {proc.returncode}: {open(os.path.join(folder, 'probe.log')).read()}")
        done = open(os.path.join(folder, "done.txt")).read().split()
        if done != ["app", "1", "none", "0"]:
            fail(f"probe says {done}")
        if os.path.exists(os.path.join(folder, "none.png")):
            fail("ssNone wrote a file")

        grab = Image.open(grab_path).convert("RGB")
        cx, cy = CURSOR_AT[0] - HOT_SPOT[0], CURSOR_AT[1] - HOT_SPOT[1]
        for name, origin, size in (("app", (left, top), (right - left, bottom - top)),
                                   ("desktop", (0, 0), grab.size)):
            path = os.path.join(folder, name + ".png")
            pngcheck(path)
            shot = Image.open(path).convert("RGB")
            if shot.size != size:
                fail(f"{name}: {shot.size}, expected {size}")
            ox, oy = origin
            # Window, frame and cursor in this picture's coordinates.
            wl, wt, wr, wb = left - ox, top - oy, right - ox - 1, bottom - oy - 1
            ring = [(wl, wt, wr, wt + 1), (wl, wb - 1, wr, wb), (wl, wt, wl + 1, wb), (wr - 1, wt, wr, wb)]
            cursor = (cx - ox, cy - oy, cx - ox + CURSOR_SIZE - 1, cy - oy + CURSOR_SIZE - 1)
            px = shot.load()
            for y in range(wt, wb + 1):
                for x in (wl, wl + 1, wr - 1, wr):
                    if px[x, y] != RED:
                        fail(f"{name}: frame pixel ({x}, {y}) is {px[x, y]}")
            for x in range(wl, wr + 1):
                for y in (wt, wt + 1, wb - 1, wb):
                    if px[x, y] != RED:
                        fail(f"{name}: frame pixel ({x}, {y}) is {px[x, y]}")
            for y in range(cursor[1], cursor[3] + 1):
                for x in range(cursor[0], cursor[2] + 1):
                    if px[x, y] != MAGENTA:
                        fail(f"{name}: cursor pixel ({x}, {y}) is {px[x, y]}")
            for x, y in ((cursor[0] - 1, cursor[1] + 3), (cursor[2] + 1, cursor[1] + 3),
                         (cursor[0] + 3, cursor[1] - 1), (cursor[0] + 3, cursor[3] + 1)):
                if px[x, y] == MAGENTA:
                    fail(f"{name}: cursor reaches ({x}, {y})")
            # The window's blocks are on the screen (not a blank screen twice).
            ww, wh = right - left, bottom - top
            for i, colour in enumerate(BLOCKS):
                x = wl + ww // 4 + (ww // 2) * (i % 2)
                y = wt + wh // 4 + (wh // 2) * (i // 2)
                if px[x, y] != colour:
                    fail(f"{name}: block {i} at ({x}, {y}) is {px[x, y]}, expected {colour}")
            reference = grab.crop((ox, oy, ox + size[0], oy + size[1]))
            compare(masked(shot, ring + [cursor], os.path.join(folder, name + "-m.png")),
                    masked(reference, ring + [cursor], os.path.join(folder, name + "-ref.png")), folder, name)
            print(f"ok {name}: {size[0]}x{size[1]} equals the screen grab, frame and cursor in place")

        bmp = os.path.join(folder, "fallback.bmp")
        says = subprocess.run(["file", "-b", bmp], capture_output=True, text=True).stdout
        if "PC bitmap" not in says:
            fail(f"fallback.bmp: file says {says}")
        data = open(bmp, "rb").read()
        if struct.unpack_from("<I", data, 2)[0] != len(data) or b"PPPP" in data:
            fail("fallback.bmp: bytes after the bitmap")
        if Image.open(bmp).convert("RGB").tobytes() != Image.open(os.path.join(folder, "desktop.png")).convert("RGB").tobytes():
            fail("fallback.bmp: other pixels than desktop.png")
        print("ok fallback: one BMP of the desktop's pixels")
    print("all screenshot checks passed")


if __name__ == "__main__":
    main()
