#!/usr/bin/python3
"""Compares the raster library's results with independent references.

Usage: compare_with_pillow.py <ReferenceImages program> <work folder>

Pillow opens every BMP the library wrote (its own header parsing); 32-bit
files are decoded as BGRA so that alpha is compared too. Scaling is compared
with Pillow's resampling filters, nearest neighbour with a model of the floor
mapping, block averages with Pillow's reduce, and the geometric operations
with numpy. Finally BMP files of every kind, written by Pillow and by
bitmap_fixtures.py, are loaded by the library and compared with Pillow's
reading of the same files.
"""
import os
import struct
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bitmap_fixtures  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL", what)


def open_rgba(path):
    """Pillow's reading of a BMP, keeping the fourth byte of 32-bit pixels."""
    im = Image.open(path)
    if im.mode == "RGB" and im.tile and im.tile[0][3][0] == "BGRX":
        decoder, box, offset, args = im.tile[0]
        im.mode = "RGBA"
        im.tile = [(decoder, box, offset, ("BGRA",) + tuple(args[1:]))]
    return np.asarray(im.convert("RGBA")).astype(int)


def read_raw(path):
    with open(path, "rb") as f:
        data = f.read()
    w, h = struct.unpack_from("<ii", data)
    pixels = np.frombuffer(data, dtype="<u4", offset=8).reshape(h, w)
    return np.stack([(pixels >> 16) & 255, (pixels >> 8) & 255, pixels & 255, pixels >> 24], axis=-1).astype(int)


def main():
    program, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    subprocess.run([program, "write", work], check=True)
    p = lambda name: os.path.join(work, name)

    # Saved files: same pixels and alpha in both layouts.
    raw = read_raw(p("rgba.raw"))
    for name in ("rgba.bmp", "rgba_topdown.bmp"):
        check(np.array_equal(open_rgba(p(name)), raw), name + " opened by Pillow equals the pixels")

    src = open_rgba(p("src.bmp"))
    check((src[..., 3] == 255).all(), "source is opaque")
    src_rgb = Image.fromarray(src[..., :3].astype(np.uint8), "RGB")
    sh, sw = src.shape[:2]

    filters = {
        "TBoxKernel": Image.BOX,
        "TLinearKernel": Image.BILINEAR,
        "TCubicKernel": Image.BICUBIC,
        "TLanczosKernel": Image.LANCZOS,
    }
    for w, h in [(150, 113), (23, 17), (183, 47), (40, 90)]:
        tag = "%dx%d" % (w, h)
        # Nearest neighbour: the truncating mapping x * SrcW / DstW.
        ours = open_rgba(p("nearest_%s.bmp" % tag))
        ys = (np.arange(h) * sh) // h
        xs = (np.arange(w) * sw) // w
        check(np.array_equal(ours, src[ys][:, xs]), "nearest %s equals the floor mapping" % tag)
        shrinking = w < sw or h < sh
        for kernel, f in filters.items():
            ours = open_rgba(p("kernel_%s_%s.bmp" % (kernel, tag)))
            ref = np.asarray(src_rgb.resize((w, h), f)).astype(int)
            d = np.abs(ours[..., :3] - ref)
            # 8-bit weights whose rounding excess goes to the middle tap:
            # a box or triangle that covers two or three source pixels when
            # shrinking differs most from Pillow's exact normalisation.
            limit = {"TBoxKernel": 24, "TLinearKernel": 9}.get(kernel, 3) if shrinking else 3
            mean_limit = 1.5 if (shrinking and kernel == "TBoxKernel") else 0.7
            check(d.max() <= limit and d.mean() <= mean_limit,
                  "%s %s within %d (mean %.2f) of Pillow: max %d mean %.3f"
                  % (kernel, tag, limit, mean_limit, d.max(), d.mean()))
            check((ours[..., 3] == 255).all(), "%s %s stays opaque" % (kernel, tag))
    for w, h in [(150, 113), (23, 17)]:
        ours = open_rgba(p("linear_%dx%d.bmp" % (w, h)))
        ref = np.asarray(src_rgb.resize((w, h), Image.BILINEAR)).astype(int)
        d = np.abs(ours[..., :3] - ref)
        check(d.max() <= 3 and d.mean() <= 0.7,
              "bilinear %dx%d near Pillow: max %d mean %.3f" % (w, h, d.max(), d.mean()))

    # Block average: Pillow's reduce; ours rounds down by at most one.
    src64 = open_rgba(p("src64.bmp"))
    src64_rgb = Image.fromarray(src64[..., :3].astype(np.uint8), "RGB")
    for w, h in [(32, 24), (16, 12), (8, 6)]:
        ours = open_rgba(p("draft_%dx%d.bmp" % (w, h)))
        ref = np.asarray(src64_rgb.reduce(64 // w)).astype(int)
        d = ref - ours[..., :3]
        check(d.min() >= 0 and d.max() <= 1, "draft %dx%d within one below Pillow's reduce" % (w, h))

    # Geometric operations against numpy.
    a = open_rgba(p("rgba.bmp"))
    flat = a.reshape(-1, 4)
    expected = {
        "rot90": np.rot90(a, -1),
        "rot180": np.rot90(a, 2),
        "rot270": np.rot90(a, 1),
        "fliph": a[:, ::-1],
        "flipv": a[::-1],
        # Roll moves the pixel memory as one run; what it leaves behind
        # keeps its old values.
        "roll_2_1": np.concatenate([flat[: 2 + 7], flat[: flat.shape[0] - 9]]).reshape(a.shape),
        "roll_-3_-2": np.concatenate([flat[17:], flat[flat.shape[0] - 17:]]).reshape(a.shape),
    }
    for name, want in expected.items():
        check(np.array_equal(open_rgba(p(name + ".bmp")), want), name + " equals numpy")

    # A Pillow-written 32-bit BMP loads back intact, alpha included.
    rng = np.random.default_rng(5)
    pixels = rng.integers(0, 256, size=(9, 13, 4), dtype=np.uint8)
    Image.fromarray(pixels, "RGBA").save(p("pillow_rgba.bmp"))
    subprocess.run([program, "load", p("pillow_rgba.bmp"), p("pillow_rgba.raw")], check=True)
    check(np.array_equal(read_raw(p("pillow_rgba.raw")), pixels.astype(int)), "Pillow's 32-bit BMP loads intact")
    # And a 24-bit one arrives opaque.
    Image.fromarray(pixels[..., :3], "RGB").save(p("pillow_rgb.bmp"))
    subprocess.run([program, "load", p("pillow_rgb.bmp"), p("pillow_rgb.raw")], check=True)
    loaded = read_raw(p("pillow_rgb.raw"))
    check(np.array_equal(loaded[..., :3], pixels[..., :3].astype(int)) and (loaded[..., 3] == 255).all(),
          "Pillow's 24-bit BMP loads opaque")

    # Every kind of bitmap file decodes to the pixels Pillow reads; only the
    # 32-bit kinds carry alpha, the others arrive opaque.
    folder = p("kinds")
    names = bitmap_fixtures.write_all(folder)
    mono = (rng.integers(0, 2, size=(6, 11)) * 255).astype(np.uint8)
    Image.fromarray(mono, "L").convert("1").save(os.path.join(folder, "pillow_1bit.bmp"))
    Image.fromarray(pixels[..., 0], "L").save(os.path.join(folder, "pillow_gray.bmp"))
    indexed = Image.fromarray((pixels[..., 1] % 37).astype(np.uint8), "P")
    indexed.putpalette(list(rng.integers(0, 256, size=37 * 3)))
    indexed.save(os.path.join(folder, "pillow_palette.bmp"))
    names += ["pillow_1bit.bmp", "pillow_gray.bmp", "pillow_palette.bmp"]
    for name in names:
        path = os.path.join(folder, name)
        raw = os.path.join(folder, name + ".raw")
        run = subprocess.run([program, "load", path, raw], capture_output=True, text=True)
        if run.returncode != 0:
            check(False, "%s loads (%s)" % (name, run.stderr.strip()))
            continue
        want = np.asarray(Image.open(path).convert("RGBA")).astype(int)
        got = read_raw(raw)
        check(got.shape == want.shape and np.array_equal(got, want), "%s decodes as Pillow reads it" % name)

    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
