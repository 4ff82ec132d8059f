#!/usr/bin/env python3
"""The low-level services and the tracers seen from outside, under Wine.

1. Traces: the fixture's call chain main -> f1 -> f2 -> f3 traced by every
   tracer from f3's stack position; addr2line names the addresses. Tracers
   1, 6, 8 and 10 must begin with f2, f1, main; the scanning tracers 2, 3, 5
   and 7 must contain them in that order.
2. The console writer into a file: the text in the ANSI code page (python's
   own encoding of it), or UTF-16LE without a byte-order mark with
   "--el_UnicodeOutput"; the prefix in capitals is no switch.
3. CanReadFile and CanWriteFile keep an existing file's times as the host
   sees them, and CanWriteFile leaves no file where there was none.
Usage: elowlevel_checks.py LOADER FIXTURE_EXE OBJDUMP ADDR2LINE
"""
import os
import re
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

loader, fixture, objdump, addr2line = sys.argv[1:5]
failed = 0
passed = 0


def check(ok, what, detail=""):
    global failed, passed
    if ok:
        passed += 1
        print(f"ok   {what}")
    else:
        failed += 1
        print(f"FAIL {what} {detail}")


def run(*args, stdout=subprocess.PIPE):
    return subprocess.run([loader, fixture, *args], stdout=stdout, stderr=subprocess.PIPE, timeout=scaled(120))


def subsequence(wanted, names):
    it = iter(names)
    return all(any(n == w for n in it) for w in wanted)


# 1. Traces named by addr2line.
headers = subprocess.run([objdump, "-p", fixture], capture_output=True, text=True).stdout
image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
out = run("trace").stdout.decode()
traces = {int(m.group(1)): [int(a, 16) for a in m.group(2).split()]
          for m in re.finditer(r"^tracer (\d+):(.*)$", out, re.M)}
check(sorted(traces) == [1, 2, 3, 5, 6, 7, 8, 10], "every installed tracer ran", out)
for tracer, offsets in sorted(traces.items()):
    if not offsets:
        check(False, f"tracer {tracer} found addresses")
        continue
    # A return address minus one lies inside the call.
    lines = subprocess.run([addr2line, "-f", "-e", fixture] + [hex(image_base + o - 1) for o in offsets],
                           capture_output=True, text=True).stdout.splitlines()
    names = lines[0::2]
    chain = ["f2", "f1", "main"]
    if tracer in (1, 6, 8, 10):
        check(names[:3] == chain, f"tracer {tracer} begins with f2, f1, main", names[:8])
    else:
        check(subsequence(chain, names), f"tracer {tracer} holds f2, f1, main in order", names[:40])

# 2. The console writer into a file.
text = "Grüße aus Köln: 1 € — «fertig» ±½\r\n"
acp = int(run("acp").stdout.decode().strip())
with tempfile.TemporaryDirectory() as folder:
    for switch, expected in ((None, text.encode(f"cp{acp}")),
                             ("--el_UnicodeOutput", text.encode("utf-16-le")),
                             ("--el_unicodeoutput", text.encode("utf-16-le")),
                             ("--EL_unicodeoutput", text.encode(f"cp{acp}"))):
        path = os.path.join(folder, "out.bin")
        with open(path, "wb") as out_file:
            run("write", *([switch] if switch else []), stdout=out_file)
        with open(path, "rb") as out_file:
            written = out_file.read()
        check(written == expected, f"write {switch or '(no switch)'} in code page {acp}", f"{written!r} != {expected!r}")

    # 3. File times kept, no file left.
    path = os.path.join(folder, "times.txt")
    with open(path, "w") as f:
        f.write("data")
    old = (946684800, 978307200)  # atime 2000-01-01, mtime 2001-01-01
    os.utime(path, old)
    windows_path = "Z:" + path.replace("/", "\\")
    answer = run("canread", windows_path).stdout.decode().strip()
    st = os.stat(path)
    check(answer == "11", "an existing file can be read and written", answer)
    check((int(st.st_atime), int(st.st_mtime)) == old, "the host sees the old times", (st.st_atime, st.st_mtime))
    missing = os.path.join(folder, "missing.txt")
    answer = run("canread", "Z:" + missing.replace("/", "\\")).stdout.decode().strip()
    check(answer == "01", "a missing file cannot be read but can be written", answer)
    check(not os.path.exists(missing), "CanWriteFile leaves no file behind")

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
