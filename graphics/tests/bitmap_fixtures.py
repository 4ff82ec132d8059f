#!/usr/bin/python3
"""Small BMP files of every kind the Windows bitmap format has, written byte
by byte from the format's description (struct only, no image library), for
the kinds an image library does not write: 4-bit palettes, 16 bits with and
without colour masks, 32 bits with masks, RLE4 and RLE8, the core header,
V4 and V5 headers, top-down storage.

    bitmap_fixtures.py <folder>   writes every fixture into the folder

compare_with_pillow.py writes them at test time and checks that the library
decodes each to the pixels Pillow reads; the Windows resource tests embed
the copies kept in bitmaps/ (written by this script).
"""
import os
import struct
import sys

W, H = 7, 6  # an odd width: every row needs padding; every file at least 54 bytes


def file_header(total, offset):
    return b"BM" + struct.pack("<IHHI", total, 0, 0, offset)


def info_header(size, w, h, bpp, compression=0, image_size=0, colours_used=0, masks=(0, 0, 0, 0)):
    b = struct.pack("<IiiHHIIiiII", size, w, h, 1, bpp, compression, image_size, 2835, 2835, colours_used, 0)
    if size >= 52:
        b += struct.pack("<III", *masks[:3])
    if size >= 56:
        b += struct.pack("<I", masks[3])
    if size >= 108:
        b += struct.pack("<I", 0x73524742) + bytes(36) + bytes(12)  # sRGB, end points, gamma
    if size >= 124:
        b += struct.pack("<IIII", 4, 0, 0, 0)
    assert len(b) == size
    return b


def core_header(w, h, bpp):
    return struct.pack("<IHHHH", 12, w, h, 1, bpp)


def assemble(header, extra, pixels):
    offset = 14 + len(header) + len(extra)
    return file_header(offset + len(pixels), offset) + header + extra + pixels


def palette(n, entry=4):
    """n distinct colours; entry 0 is black (RLE skips read as it)."""
    out = b""
    for i in range(n):
        b, g, r = (i * 53) % 256, (i * 97 + 31) % 256, (i * 151 + 7) % 256
        if i == 0:
            b = g = r = 0
        out += bytes([b, g, r]) + (b"\0" if entry == 4 else b"")
    return out


def pad(row):
    return row + bytes(-len(row) % 4)


def index(x, y, n):
    return (x * 3 + y * 5 + x * y) % n


def rows_bottom_up(make_row, top_down=False):
    order = range(H) if top_down else range(H - 1, -1, -1)
    return b"".join(pad(make_row(y)) for y in order)


def packed(values, bits):
    """Indices packed into bytes, most significant bits first."""
    out, acc, n = bytearray(), 0, 0
    for v in values:
        acc = (acc << bits) | v
        n += bits
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


def colour(x, y):
    return ((x * 40 + 13) % 256, (y * 60 + 7) % 256, (x * y * 23 + 90) % 256)


def bpp4(colours_used=0):
    n = colours_used or 16
    pixels = rows_bottom_up(lambda y: packed([index(x, y, n) for x in range(W)], 4))
    return assemble(info_header(40, W, H, 4, colours_used=colours_used), palette(n), pixels)


def bpp8_top_down():
    pixels = rows_bottom_up(lambda y: bytes(index(x, y, 200) for x in range(W)), top_down=True)
    return assemble(info_header(40, W, -H, 8, colours_used=200), palette(200), pixels)


def rgb16(x, y, bits_green):
    r, g, b = colour(x, y)
    if bits_green == 5:
        return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3


def bpp16_555():
    pixels = rows_bottom_up(lambda y: b"".join(struct.pack("<H", rgb16(x, y, 5)) for x in range(W)))
    return assemble(info_header(40, W, H, 16), b"", pixels)


def bpp16_565(top_down=False):
    pixels = rows_bottom_up(lambda y: b"".join(struct.pack("<H", rgb16(x, y, 6)) for x in range(W)), top_down)
    masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    return assemble(info_header(40, W, -H if top_down else H, 16, compression=3), masks, pixels)


def bgrx(x, y, alpha):
    r, g, b = colour(x, y)
    return bytes([b, g, r, alpha])


def bpp32_masks():
    """Masks after a 40-byte header; the fourth byte is unused."""
    pixels = rows_bottom_up(lambda y: b"".join(bgrx(x, y, 0x5A) for x in range(W)))
    masks = struct.pack("<III", 0xFF0000, 0xFF00, 0xFF)
    return assemble(info_header(40, W, H, 32, compression=3), masks, pixels)


def bpp32_v5_alpha():
    pixels = rows_bottom_up(lambda y: b"".join(bgrx(x, y, (x * 36 + y * 50) % 256) for x in range(W)))
    header = info_header(124, W, H, 32, compression=3, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))
    return assemble(header, b"", pixels)


def bpp32_v5_plain():
    """No masks: the pixels lie past the 124-byte header, alpha as stored."""
    pixels = rows_bottom_up(lambda y: b"".join(bgrx(x, y, 255) for x in range(W)))
    return assemble(info_header(124, W, H, 32), b"", pixels)


def bpp24(header_size):
    pixels = rows_bottom_up(lambda y: b"".join(bytes(reversed(colour(x, y))) for x in range(W)))
    return assemble(info_header(header_size, W, H, 24), b"", pixels)


def core(bpp):
    if bpp == 24:
        pixels = rows_bottom_up(lambda y: b"".join(bytes(reversed(colour(x, y))) for x in range(W)))
        return assemble(core_header(W, H, 24), b"", pixels)
    n = 1 << bpp
    pixels = rows_bottom_up(lambda y: packed([index(x, y, n) for x in range(W)], bpp))
    return assemble(core_header(W, H, bpp), palette(n, entry=3), pixels)


def rle8():
    """Encoded runs, an absolute run of odd length (padded), line ends that
    skip the rest of their row (read as entry 0) and the end of the bitmap."""
    d = bytearray()
    d += bytes([7, 3, 0, 0])                               # row 0: seven of index 3
    d += bytes([2, 9, 0, 3, 11, 12, 13, 0, 2, 10, 0, 0])  # row 1: 9 9, absolute 11 12 13, 10 10
    d += bytes([3, 14, 0, 0])                              # row 2: x 0..2, the rest skipped
    d += bytes([0, 4, 1, 2, 3, 4, 3, 5, 0, 0])            # row 3: absolute 1 2 3 4, 5 5 5
    d += bytes([1, 6, 0, 0])                               # row 4: one pixel, the rest skipped
    d += bytes([7, 8, 0, 1])                               # row 5, then the end
    header = info_header(40, W, H, 8, compression=1, image_size=len(d), colours_used=16)
    return assemble(header, palette(16), bytes(d))


def rle4():
    d = bytearray()
    d += bytes([7, 0x12, 0, 0])                       # row 0: 1 2 1 2 1 2 1
    d += bytes([0, 6, 0x34, 0x56, 0x78, 0])          # row 1: absolute 3 4 5 6 7 8 (3 bytes, padded)
    d += bytes([1, 0xF0, 0, 0])                       # row 1: 15, line end
    d += bytes([4, 0x89, 0, 0])                       # row 2: 8 9 8 9, the rest skipped
    d += bytes([6, 0xAB, 1, 0xC0, 0, 0])             # row 3
    d += bytes([0, 4, 0xDE, 0xF1, 0, 0])             # row 4: absolute D E F 1, the rest skipped
    d += bytes([7, 0x2D, 0, 1])                       # row 5, then the end
    header = info_header(40, W, H, 4, compression=2, image_size=len(d))
    return assemble(header, palette(16), bytes(d))


FIXTURES = {
    "bpp4.bmp": bpp4,
    "bpp4_6colours.bmp": lambda: bpp4(colours_used=6),
    "bpp8_topdown.bmp": bpp8_top_down,
    "bpp16_555.bmp": bpp16_555,
    "bpp16_565.bmp": bpp16_565,
    "bpp16_565_topdown.bmp": lambda: bpp16_565(top_down=True),
    "bpp32_masks.bmp": bpp32_masks,
    "bpp32_v5_alpha.bmp": bpp32_v5_alpha,
    "bpp32_v5_plain.bmp": bpp32_v5_plain,
    "bpp24_v4.bmp": lambda: bpp24(108),
    "bpp24_v5.bmp": lambda: bpp24(124),
    "core1.bmp": lambda: core(1),
    "core4.bmp": lambda: core(4),
    "core8.bmp": lambda: core(8),
    "core24.bmp": lambda: core(24),
    "rle8.bmp": rle8,
    "rle4.bmp": rle4,
}


def write_all(folder):
    os.makedirs(folder, exist_ok=True)
    for name, make in FIXTURES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(make())
    return list(FIXTURES)


if __name__ == "__main__":
    write_all(sys.argv[1])
