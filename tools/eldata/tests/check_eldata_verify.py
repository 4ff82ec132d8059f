#!/usr/bin/env python3
"""The second-link check fails on a changed image and deletes it, and the
writer refuses options files that would put a password or an incomplete
leak set into library data.

  check_eldata_verify.py --image FIRST.exe --nm NM --work FOLDER
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
LEAKS = ["loCatchLeaks", "loGroupsSonLeaks", "loHideRTLLeaks", "loFreeAllLeaks", "loCatchLeaksExceptions",
         "loEnableMMDebugMode", "loEmptyFreedMemory", "loShareMM", "loAttemptToUseSharedMM", "loResCatchLeaks",
         "loResHideRTLLeaks", "loOnlyUnderIDE", "loResOnlyUnderIDE", "loOnlyUnderDebugger", "loResOnlyUnderDebugger",
         "loAllowManualActivation", "loResAllowManualOverride", "loRAWTracing", "loResRAWStackTrace"]
failures = []


def section_offset(data, wanted):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    for i in range(count):
        name, _, _, _, raw = struct.unpack_from("<8sIIII", data, pe + 24 + opt_size + 40 * i)
        if name.rstrip(b"\0") == wanted:
            return raw
    raise ValueError("no section %r" % wanted)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    data = open(args.image, "rb").read()
    cases = [("unchanged copy", None, 0), (".text byte", b".text", 1), (".data byte", b".data", 1),
             (".rdata byte", b".rdata", 1)]
    for name, section, code in cases:
        copy = os.path.join(args.work, "second.exe")
        changed = bytearray(data)
        if section:
            changed[section_offset(data, section) + 64] ^= 0x01
        open(copy, "wb").write(changed)
        done = subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "eldata_verify.py"), "--first", args.image,
                               "--second", copy, "--nm", args.nm], capture_output=True, text=True)
        if done.returncode != code or os.path.exists(copy) != (code == 0):
            failures.append("%s: exit %d, image %s: %s" % (name, done.returncode,
                                                            "kept" if os.path.exists(copy) else "deleted",
                                                            done.stderr.strip()))
    complete = "".join("%s=0\n" % n for n in LEAKS)
    option_cases = [("complete", "Activate=0\n" + complete, 0),
                    ("a password", "Activate=0\nSMTPPassword=\"x\"\n" + complete, 1),
                    ("an empty password", "ZipPassword=\n" + complete, 1),
                    ("a leak option missing", complete.replace("loShareMM=0\n", ""), 1),
                    ("a leak option not 0 or 1", complete.replace("loShareMM=0", "loShareMM=True"), 1),
                    ("a run-time key", "_ProjectID=1\n" + complete, 1),
                    ("a line without =", "Activate\n" + complete, 1)]
    for name, text, code in option_cases:
        options = os.path.join(args.work, "case.eloptions")
        open(options, "w").write(text)
        out = os.path.join(args.work, "case.eldata")
        done = subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "eldata_write.py"), "--image", args.image,
                               "--objdump", "/bin/false", "--nm", "/bin/false", "--options", options, "--out", out,
                               "--rc", out + ".rc"], capture_output=True, text=True)
        # A complete file passes the options step and then stops at the
        # tools (here /bin/false), never with an options message.
        refused = "eldata_write:" in done.stderr
        if refused != bool(code):
            failures.append("options with %s: %s" % (name, done.stderr.strip() or "accepted"))
    shutil.rmtree(args.work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
