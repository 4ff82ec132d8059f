#!/usr/bin/env python3
"""The "ELDATA" resource of a deliverable, extracted by this folder's own
resource walk and by wrestool, against what its build put in: signature
0x700FAB10, version 7001, the first link's time as compilation date, the
leak set and options text of the deliverable's options file, the password
check value of the name password, and names that decipher under it.

  check_eldata_resource.py --image X.exe --first X.first.exe --options F.eloptions
                           [--password-file F]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eldata_decode  # noqa: E402
from pe_resources import find_rcdata  # noqa: E402

LEAK_BITS = ["loCatchLeaks", "loGroupsSonLeaks", "loHideRTLLeaks", "loFreeAllLeaks", "loCatchLeaksExceptions",
             "loEnableMMDebugMode", "loEmptyFreedMemory", "loShareMM", "loAttemptToUseSharedMM", "loResCatchLeaks",
             "loResHideRTLLeaks", "loOnlyUnderIDE", "loResOnlyUnderIDE", "loOnlyUnderDebugger",
             "loResOnlyUnderDebugger", "loAllowManualActivation", "loResAllowManualOverride", "loRAWTracing",
             "loResRAWStackTrace"]

failures = []


def check(ok, text):
    if not ok:
        failures.append(text)
        print("FAIL:", text)


def options_file(path):
    values = {}
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.strip() and not line.startswith("#"):
            name, _, value = line.partition("=")
            values[name] = value
    return values


def wrestool_copy(image):
    """The resource as wrestool extracts it (None when wrestool is missing)."""
    with tempfile.TemporaryDirectory() as folder:
        try:
            subprocess.run(["wrestool", "-x", "--raw", "--type=10", "--name=ELDATA", "-o", folder, image], check=True,
                           capture_output=True)
        except FileNotFoundError:
            return None
        names = os.listdir(folder)
        return open(os.path.join(folder, names[0]), "rb").read() if len(names) == 1 else b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--first", required=True)
    ap.add_argument("--options", required=True)
    ap.add_argument("--password-file", default="")
    args = ap.parse_args()
    password = ""
    if args.password_file:
        password = open(args.password_file, encoding="utf-8").readline().rstrip("\r\n")
    image = open(args.image, "rb").read()
    res = find_rcdata(image, "ELDATA")
    check(res is not None, "no RT_RCDATA resource ELDATA in %s" % args.image)
    if res is None:
        return 1
    other = wrestool_copy(args.image)
    if other is not None:
        check(other == res, "wrestool extracts other bytes (%d) than the resource walk (%d)" % (len(other), len(res)))

    info = eldata_decode.read_resource(res, password)
    check(info["signature"] == 0x700FAB10, "signature %#x" % info["signature"])
    check(info["version"] == 7001, "version %d" % info["version"])
    first = open(args.first, "rb").read(4096)
    stamp = struct.unpack_from("<I", first, struct.unpack_from("<I", first, 0x3C)[0] + 8)[0]
    if stamp == 0:
        stamp = int(os.stat(args.first).st_mtime)
    check(abs(info["date"] - (stamp / 86400.0 + 25569.0)) < 1e-6,
          "date %r is not the first link's time %d" % (info["date"], stamp))
    inlines = eldata_decode.inline_table(info["extension"], info["names_clear"], eldata_decode.tea_key(password))
    check(inlines is not None and len(inlines) > 0, "no inline table in the extension area")
    inlines = inlines or []
    check([r[0] for r in inlines] == sorted(r[0] for r in inlines), "inline rows not sorted by start")
    check(all(r[2] >= 1 and r[1] > 0 and r[6] > 0 for r in inlines), "an inline row without depth, size or call line")
    check(all(r[3].isprintable() and "?" not in r[3] and r[5].isprintable() for r in inlines[:200]),
          "inline names do not decipher: %r" % [r[3] for r in inlines[:3]])
    check(info["routines"] == b"", "a routine table of %d bytes" % len(info["routines"]))

    wanted = options_file(args.options)
    bits = bytearray(16)
    for i, name in enumerate(LEAK_BITS):
        if wanted.get(name) == "1":
            bits[i // 8] |= 1 << (i % 8)
    check(info["leak_set"] == bytes(bits), "leak set %s, options file gives %s" % (info["leak_set"].hex(), bits.hex()))
    check(info["use_main"] == (1 if wanted.get("boUseMainModuleOptions") == "1" else 0),
          "use-main-module-options flag %r" % info["use_main"])

    text = info["options"]
    check(not text.startswith(b"\xff\xfe"), "options text starts with a byte-order mark")
    lines = text.decode("utf-16-le").split("\r\n")
    check(lines[-1] != "", "options text ends with an empty line")
    names = [ln.partition("=")[0] for ln in lines]
    check(names == sorted(names, key=str.lower), "options not sorted by name ignoring case: %r" % names)
    stored = dict(ln.partition("=")[::2] for ln in lines)
    expected = dict(wanted, **{"EmberLog Version": "7001"})
    check(stored == expected, "options text %r, options file gives %r" % (stored, expected))
    check(not any("password" in n.lower() for n in stored), "a password in the options text")

    check(info["names_clear"], "password check value does not match the name password")
    wrong = eldata_decode.read_resource(res, password + "x")
    check(not wrong["names_clear"], "password check value matches a wrong password too")
    tables, _ = eldata_decode.load(res, password, raw=True)
    # Deciphered names are printable; most carry an extension (the C++
    # library's headers, such as "string_view", have none).
    first = [u["file"] for u in tables.units[:50]]
    check(all(f.isprintable() and "?" not in f for f in first) and sum("." in f for f in first) * 2 > len(first),
          "unit files do not decipher: %r" % first[:5])
    print("%s: %d units, %d option lines, %d failures" % (os.path.basename(args.image), len(tables.units),
                                                         len(lines), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
