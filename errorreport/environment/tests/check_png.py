#!/usr/bin/env python3
"""Independent check of the screenshot writer's files.

Runs the sample program (natively, or under Wine with --wine), then walks
every PNG's chunks with its own reader: each CRC against zlib.crc32, IHDR
(width, height, 8, 3, 0, 0, 0), PLTE of 768 bytes, every IDAT but the last
of exactly 262,143 bytes, the zlib stream starting 78 DA, the inflated data
of height x (width + 1) bytes with a 0 filter byte before each row and the
indices of the .idx file, IEND empty with CRC AE426082. pngcheck -v must
accept each file and Pillow must decode the palette's colours at every
pixel. Reduced pictures: exact colours when they have at most 256, a small
mean error otherwise; the BMP forms decode (Pillow) to the same pixels and
`file` names them "PC bitmap"; the fallback file is one BMP and nothing else.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

CHUNK = 262143


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def read_idx(path):
    data = open(path, "rb").read()
    w, h = struct.unpack_from("<II", data, 0)
    palette = [tuple(data[8 + 3 * i:11 + 3 * i]) for i in range(256)]
    indices = data[8 + 768:]
    if len(indices) != w * h:
        fail(f"{path}: {len(indices)} indices for {w}x{h}")
    return w, h, palette, indices


def walk_png(path, w, h, palette, indices):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path}: signature {data[:8].hex()}")
    pos = 8
    chunks = []
    while pos < len(data):
        if pos + 12 > len(data):
            fail(f"{path}: chunk header cut at {pos}")
        length, = struct.unpack_from(">I", data, pos)
        ctype = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack_from(">I", data, pos + 8 + length)
        if crc != zlib.crc32(ctype + body):
            fail(f"{path}: CRC of {ctype} at {pos}")
        chunks.append((ctype, body, crc))
        pos += 12 + length
    types = [c[0] for c in chunks]
    if types[0] != b"IHDR" or types[1] != b"PLTE" or types[-1] != b"IEND":
        fail(f"{path}: chunk order {types}")
    if set(types[2:-1]) != {b"IDAT"}:
        fail(f"{path}: chunks between PLTE and IEND {types[2:-1]}")
    if chunks[0][1] != struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0):
        fail(f"{path}: IHDR {chunks[0][1].hex()}")
    plte = chunks[1][1]
    if len(plte) != 768 or [tuple(plte[3 * i:3 * i + 3]) for i in range(256)] != palette:
        fail(f"{path}: PLTE differs from the table")
    if chunks[-1][1] != b"" or chunks[-1][2] != 0xAE426082:
        fail(f"{path}: IEND {chunks[-1]}")
    idats = [c[1] for c in chunks[2:-1]]
    for i, body in enumerate(idats[:-1]):
        if len(body) != CHUNK:
            fail(f"{path}: IDAT {i} has {len(body)} bytes")
    if not 0 < len(idats[-1]) <= CHUNK:
        fail(f"{path}: last IDAT has {len(idats[-1])} bytes")
    stream = b"".join(idats)
    if stream[:2] != b"\x78\xda":
        fail(f"{path}: zlib stream starts {stream[:2].hex()}")
    d = zlib.decompressobj()
    raw = d.decompress(stream)
    if not d.eof or d.unused_data:
        fail(f"{path}: zlib stream not exactly one complete stream")
    if len(raw) != h * (w + 1):
        fail(f"{path}: {len(raw)} inflated bytes for {w}x{h}")
    for y in range(h):
        row = raw[y * (w + 1):(y + 1) * (w + 1)]
        if row[0] != 0:
            fail(f"{path}: filter byte {row[0]} in row {y}")
        if row[1:] != indices[y * w:(y + 1) * w]:
            fail(f"{path}: indices of row {y} differ")
    return len(idats)


def run_pngcheck(path):
    out = subprocess.run(["pngcheck", "-v", path], capture_output=True, text=True)
    if out.returncode != 0 or "No errors detected" not in out.stdout:
        fail(f"pngcheck -v {path}:\n{out.stdout}{out.stderr}")


def expected_rgb(w, h, palette, indices):
    return b"".join(bytes(palette[i]) for i in indices)


def pillow_rgb(path):
    with Image.open(path) as im:
        im.load()
        return im.size, im.convert("RGB").tobytes()


def check_indexed(folder, name):
    w, h, palette, indices = read_idx(os.path.join(folder, name + ".idx"))
    png = os.path.join(folder, name + ".png")
    n = walk_png(png, w, h, palette, indices)
    run_pngcheck(png)
    size, pixels = pillow_rgb(png)
    if size != (w, h) or pixels != expected_rgb(w, h, palette, indices):
        fail(f"{png}: Pillow decodes other pixels")
    print(f"ok {name}: {w}x{h}, {n} IDAT chunk(s)")
    return w, h, palette, indices, n


def file_says(path):
    return subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout


def check_reduced(folder, name, exact):
    w, h, palette, indices, _ = check_indexed(folder, name)
    data = open(os.path.join(folder, name + ".rgb"), "rb").read()
    original = data[8:]
    reduced = expected_rgb(w, h, palette, indices)
    if exact:
        if reduced != original:
            fail(f"{name}: a picture of few colours lost some")
    else:
        err = sum(abs(a - b) for a, b in zip(original, reduced)) / len(original)
        if err > 4.0:
            fail(f"{name}: mean error {err:.2f} per channel")
        print(f"   {name}: mean error {err:.2f} per channel, {len(set(indices))} entries used")
    for suffix, want in (("-8.bmp", reduced), ("-24.bmp", original)):
        path = os.path.join(folder, name + suffix)
        if "PC bitmap" not in file_says(path):
            fail(f"{path}: file says {file_says(path)}")
        size, pixels = pillow_rgb(path)
        if size != (w, h) or pixels != want:
            fail(f"{path}: Pillow decodes other pixels")
    print(f"ok {name}: BMP forms")


def check_fallback(folder):
    path = os.path.join(folder, "fallback.bmp")
    data = open(path, "rb").read()
    if "PC bitmap" not in file_says(path):
        fail(f"fallback: file says {file_says(path)}")
    size, = struct.unpack_from("<I", data, 2)
    if size != len(data) or b"PPPP" in data:
        fail(f"fallback: {len(data)} bytes, header says {size}")
    ref = open(os.path.join(folder, "blocks-8.bmp"), "rb").read()
    if data != ref:
        fail("fallback: not the 8-bit BMP of the picture")
    print("ok fallback: one BMP, cut behind it")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--wine")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        # Wine reaches the Linux file system through drive Z:.
        cmd = [args.wine, args.program, "Z:" + folder] if args.wine else [args.program, folder]
        out = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if out.returncode != 0 or "written" not in out.stdout:
            fail(f"{cmd}: {out.returncode}\n{out.stdout}{out.stderr}")
        check_indexed(folder, "one")
        check_indexed(folder, "five-by-three")
        _, _, _, _, n = check_indexed(folder, "noise")
        if n < 2:
            fail("noise: expected several IDAT chunks")
        check_reduced(folder, "blocks", exact=True)
        check_reduced(folder, "smooth", exact=False)
        check_fallback(folder)
    print("all PNG checks passed")


if __name__ == "__main__":
    main()
