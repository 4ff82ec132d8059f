#!/usr/bin/env python3
"""Checks the compression streams, the hashes and the block cipher against
python: zlib for the streams and the buffer routine, zlib.crc32,
binascii.crc_hqx and hashlib.md5 for the hashes, and a model of the cipher
written with struct from its description (the TEA variant, CBC with a
partial last block). Drives compression-cipher-tool, natively or through
Wine (the loader's path after the tool).

usage: check_compression_cipher.py TOOL [LOADER]
"""
import argparse
import binascii
import hashlib
import os
import random
import re
import struct
import subprocess
import sys
import zlib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


class Tool:
    def __init__(self, runner, path):
        self.prefix = list(runner) + [path]

    def run(self, *args, data=b""):
        command = self.prefix + [str(a) for a in args]
        done = subprocess.run(command, input=data, capture_output=True, timeout=scaled(120))
        if done.returncode == 1 and not done.stdout and not done.stderr:
            # The tool never ends with 1: Wine failed to start it (it happens
            # rarely under load). Started once more, as the test command does.
            print("started again after Wine failed to start it:", args, file=sys.stderr)
            done = subprocess.run(command, input=data, capture_output=True, timeout=scaled(120))
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (args, done.returncode, done.stderr.decode(errors="replace")))
        return done.stdout

    def lines(self, *args, data=b""):
        out = {}
        for line in self.run(*args, data=data).decode().splitlines():
            key, _, value = line.partition(" ")
            out[key] = value
        return out


def sample(size, seed):
    """Text-like data: compressible, but not trivially."""
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghij klmnop") for _ in range(rnd.randint(1, 9))) for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + (b"\r\n" if rnd.random() < 0.1 else b" ")
        if rnd.random() < 0.02:
            out += bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 40)))
    return bytes(out[:size])


# ---- compression streams

LEVELS = {0: 0, 1: 1, 2: -1, 3: 9}  # zcNone, zcFastest, zcDefault, zcMax


def check_streams(tool):
    empty = tool.run("deflate", 2, 15, 1)
    check(empty == bytes.fromhex("789c030000000001"), "empty stream is 78 9C 03 00 00 00 00 01, got %s" % empty.hex())

    data = sample(200_000, 1)
    for level, zlevel in LEVELS.items():
        whole = tool.run("deflate", level, 15, len(data), data=data)
        check(zlib.decompress(whole) == data, "level %d: zlib.decompress gives the input" % level)
        if level != 0:  # stored blocks (level 0) follow the output buffer's size and the pieces
            reference = zlib.compressobj(zlevel, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
            check(whole == reference.compress(data) + reference.flush(), "level %d: python's deflate bytes" % level)
        for piece in [1, 7, 4096, 65535, 65536, 65537] if level == 2 else [1, 65536]:
            part = data[:70_000] if piece == 1 else data
            out = tool.run("deflate", level, 15, piece, data=part)
            check(zlib.decompress(out) == part, "level %d: pieces of %d: zlib.decompress gives the input"
                  % (level, piece))
            if level != 0:
                want = whole if piece != 1 else tool.run("deflate", level, 15, len(part), data=part)
                check(out == want, "level %d: pieces of %d give the bytes of one write" % (level, piece))

    raw = tool.run("deflate", 2, -15, 1000, data=data)
    check(zlib.decompress(raw, -15) == data, "window bits -15 give raw deflate data")

    incompressible = random.Random(5).randbytes(300_000)
    out = tool.run("deflate", 3, 15, 65536, data=incompressible)
    check(zlib.decompress(out) == incompressible, "incompressible data over several buffers")


def check_decompression(tool):
    data = sample(150_000, 2)
    packed = zlib.compress(data, 6)
    trailer = b"TRAILER" + random.Random(3).randbytes(70_000)
    for piece in (1, 13, 16384, 65536, 1 << 20):
        got = tool.lines("inflate", 15, piece, 5, data=b"HEAD!" + packed + trailer)
        check(bytes.fromhex(got.get("data", "")) == data, "inflate in pieces of %d gives the data" % piece)
        check(got.get("position") == str(5 + len(packed)),
              "pieces of %d: source left right after the data (%s, want %d)" % (piece, got.get("position"),
                                                                              5 + len(packed)))

    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw_packed = raw.compress(data) + raw.flush()
    got = tool.lines("inflate", -15, 4096, 0, data=raw_packed + b"xyz")
    check(bytes.fromhex(got.get("data", "")) == data and got.get("position") == str(len(raw_packed)),
          "raw deflate data with window bits -15")

    # Raw deflate keeps no check sum after the data: what zlib still held
    # when the input was used up came out only with more input (257 bytes
    # read in pieces of 256 gave 256).
    for size, piece in ((257, 256), (65537, 1), (65537, 4096), (131073, 65536)):
        block = b"a" * size
        raw = zlib.compressobj(6, zlib.DEFLATED, -15)
        got = tool.lines("inflate", -15, piece, 0, data=raw.compress(block) + raw.flush())
        out = bytes.fromhex(got.get("data", ""))
        check(out == block and "error" not in got,
              "raw deflate of %d bytes in pieces of %d: %d bytes (%s)" % (size, piece, len(out), got.get("error")))

    # A cut stream gives the bytes before the cut, then "buffer error".
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw_packed = raw.compress(data) + raw.flush()
    for bits, whole in ((15, packed), (-15, raw_packed)):
        for cut in (0, 1, 2, 10, len(whole) // 2, len(whole) - 1):
            got = tool.lines("inflate", bits, 4096, 0, data=whole[:cut])
            out = bytes.fromhex(got.get("data", ""))
            check(got.get("error") == "EZDecompressionError buffer error" and data.startswith(out),
                  "window bits %d, cut at %d: the bytes before the cut, then buffer error (%s)" %
                  (bits, cut, got.get("error")))
            if bits == 15 and cut == len(whole) - 1:
                check(out == data, "only the check sum cut: all the data before the error")

    dictionary = b"abcdefghij klmnop" * 4
    z = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, dictionary)
    with_dict = z.compress(data[:5000]) + z.flush()
    got = tool.lines("inflate", 15, 4096, 0, data=with_dict)
    check(got.get("error") == "EZDecompressionError need dictionary", "stream with a dictionary: %s" % got)
    got = tool.lines("buffer", 0, data=with_dict)
    check(got.get("error") == "EZDecompressionError need dictionary", "buffer with a dictionary: %s" % got)


def check_buffer(tool):
    data = sample(100_000, 4)
    packed = zlib.compress(data, 9)
    for estimate in (0, 1, 1000, len(data) - 1, len(data), len(data) + 1, 10 * len(data)):
        got = tool.lines("buffer", estimate, data=packed + b"trailing")
        check(bytes.fromhex(got.get("data", "")) == data, "buffer with estimate %d gives all the data (%s)"
              % (estimate, got.get("error")))
    cases = [
        (packed[:len(packed) // 2], "EZDecompressionError buffer error"),
        (packed[:-4], "EZDecompressionError buffer error"),
        (b"", "EZDecompressionError buffer error"),
        (b"\x78\x9c\xff\xff\xff", "EZDecompressionError data error"),
        (b"\x12\x34" + packed[2:], "EZDecompressionError data error"),
        (packed[:-1] + bytes([packed[-1] ^ 1]), "EZDecompressionError data error"),
    ]
    for blob, want in cases:
        got = tool.lines("buffer", 0, data=blob)
        check(got.get("error") == want, "buffer of %r...: %s, want %s" % (blob[:6], got, want))


# ---- hashes

def check_hashes(tool):
    rnd = random.Random(6)
    for size in (0, 1, 15, 16, 63, 64, 65, 127, 128, 1000, 4097, 1 << 20):
        blob = rnd.randbytes(size)
        got = tool.run("crc32", data=blob).decode().strip()
        check(got == "%08x" % zlib.crc32(blob), "CRC-32 of %d bytes: %s" % (size, got))
    for size in (0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 100_000):
        blob = rnd.randbytes(size)
        got = tool.run("md5", data=blob).decode().strip()
        check(got == hashlib.md5(blob).hexdigest(), "MD5 of %d bytes: %s" % (size, got))
    for text in ("", "123456789", "EmberLog", "Grüße aus Köln", "€ 10", "日本語のテキスト", "\U0001F600 smile"):
        got = int(tool.run("crc16", data=text.encode("utf-8")).decode())
        check(got == binascii.crc_hqx(text.encode("utf-8"), 0), "CRC-16 of %r: %d" % (text, got))


# ---- the block cipher, modelled from its description

def chaining_fill_byte():
    header = open(os.path.join(HERE, "..", "core", "EEncrypt.h"), encoding="utf-8").read()
    return int(re.search(r"kChainingFillByte\s*=\s*(0x[0-9A-Fa-f]+|\d+)", header).group(1), 0)


M = 0xFFFFFFFF
DELTA = 0x9E3779B9


def key_of(password):
    return struct.unpack(">4I", hashlib.md5(password.encode("utf-8")).digest())


def encipher(block, k):
    l, r = struct.unpack(">2I", block)
    s = 0
    for _ in range(32):
        s = (s + DELTA) & M
        l = (l + (((r << 4) & M) + (k[0] ^ r) + ((r >> 5) ^ s) + k[1])) & M
        r = (r + (((l << 4) & M) + (k[2] ^ l) + ((l >> 5) ^ s) + k[3])) & M
    return struct.pack(">2I", l, r)


def decipher(block, k):
    l, r = struct.unpack(">2I", block)
    s = (32 * DELTA) & M
    for _ in range(32):
        r = (r - (((l << 4) & M) + (k[2] ^ l) + ((l >> 5) ^ s) + k[3])) & M
        l = (l - (((r << 4) & M) + (k[0] ^ r) + ((r >> 5) ^ s) + k[1])) & M
        s = (s - DELTA) & M
    return struct.pack(">2I", l, r)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def model(data, k, fill, encrypt):
    chain = bytes([fill]) * 8
    out = b""
    whole = len(data) // 8 * 8
    for i in range(0, whole, 8):
        block = data[i:i + 8]
        if encrypt:
            chain = encipher(xor(block, chain), k)
            out += chain
        else:
            out += xor(decipher(block, k), chain)
            chain = block
    rest = data[whole:]
    if rest:
        out += xor(rest, encipher(chain, k))
    return out


def check_cipher(tool):
    fill = chaining_fill_byte()
    rnd = random.Random(7)
    for password in ("", "secret", "Pässwört €"):
        k = key_of(password)
        hexpw = password.encode("utf-8").hex()
        for size in (0, 1, 7, 8, 9, 16, 17, 40, 1001):
            plain = rnd.randbytes(size)
            want = model(plain, k, fill, True)
            check(model(want, k, fill, False) == plain, "the model itself round-trips %d bytes" % size)
            for mode in ("apart", "inplace"):
                got = tool.run("encrypt", hexpw, mode, data=plain)
                check(got == want, "encrypt %d bytes (%s, password %r)" % (size, mode, password))
                back = tool.run("decrypt", hexpw, mode, data=want)
                check(back == plain, "decrypt %d bytes (%s, password %r)" % (size, mode, password))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("runner", nargs="*")
    args = parser.parse_args()
    tool = Tool(args.runner, args.tool)
    check_streams(tool)
    check_decompression(tool)
    check_buffer(tool)
    check_hashes(tool)
    check_cipher(tool)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
