#!/usr/bin/env python3
"""Checks the bug identifiers a dump tool prints against python's CRC-16
(binascii.crc_hqx, the XMODEM parameters): the high word of every
identifier must be the CRC of the UTF-8 bytes of the text it was made from,
and that text must already be lower case (locale-aware in the Windows
trees, ASCII letters natively).

usage: check_bug_ids.py [--windows] <tool> [loader...]"""
import binascii
import os
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402


def main():
    args = sys.argv[1:]
    windows = False
    if args and args[0] == "--windows":
        windows = True
        args = args[1:]
    tool, loader = args[0], args[1:]
    out = subprocess.run(loader + [tool], check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=scaled(300)).stdout.decode("ascii")
    lines = [line.strip() for line in out.splitlines() if line.strip()]
    if len(lines) < 8:
        print("too few identifiers:", lines)
        return 1
    failures = 0
    for line in lines:
        hexsource, bugid = line.split(" ")
        source = bytes.fromhex(hexsource)
        text = source.decode("utf-8")
        if len(bugid) != 8 or bugid != bugid.upper():
            print("identifier is not 8 upper-case digits:", bugid)
            failures += 1
            continue
        crc = binascii.crc_hqx(source, 0)
        if int(bugid[:4], 16) != crc:
            print("hash %s != crc_hqx %04X of %r" % (bugid[:4], crc, text))
            failures += 1
        if windows:
            lowered = text.lower()
        else:
            lowered = "".join(c.lower() if c.isascii() else c for c in text)
        if lowered != text:
            print("source not lower case: %r" % text)
            failures += 1
        if text.count("\0") < 3:
            print("source lacks its three leading fields: %r" % text)
            failures += 1
    print("%d identifiers checked, %d failures" % (len(lines), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
