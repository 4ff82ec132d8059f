#!/usr/bin/env python3
"""The crash report file judged from outside: runs the crash report probe
under Wine, reads "<program>.log" beside it and checks its labels, values
and layout; the 32 dumped bytes against objdump's bytes of the program at
that address, and the stack's first entry against addr2line.

usage: check_crash_report.py --wine W --exe E --objdump O --addr2line A
"""
import argparse
import ntpath
import os
import re
import subprocess
import sys

# addr2line -C of a 32-bit program leaves C++ names mangled: they are
# demangled as the library-data checks do.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "eldata", "tests"))
from check_eldata_addr2line import demangle_left  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--exe", "--objdump", "--addr2line"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def program_bytes(address, count):
    dump = subprocess.run([args.objdump, "-s", f"--start-address={address:#x}",
                           f"--stop-address={address + count:#x}", args.exe],
                          check=True, capture_output=True, text=True).stdout
    data = b""
    for line in dump.splitlines():
        tokens = line.split()
        # The line's address without leading zeros (six digits in a 32-bit program).
        if not tokens or not re.fullmatch(r"[0-9a-f]{1,16}", tokens[0]):
            continue
        # Sixteen bytes a line, in groups that follow the address alignment.
        got = b""
        for token in tokens[1:]:
            if len(got) >= 16 or not re.fullmatch(r"(?:[0-9a-f]{2}){1,4}", token):
                break
            got += bytes.fromhex(token)
        data += got
    return data[:count]


def main():
    log = os.path.splitext(args.exe)[0] + ".log"
    if os.path.exists(log):
        os.remove(log)
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib", "wine_run.py")
    run = subprocess.run([sys.executable, runner, args.wine, args.exe], capture_output=True, text=True,
                         env=dict(os.environ, WINEDEBUG="-all"), timeout=scaled(240))
    print(run.stdout)
    # Unix sees the low byte of 0x8007001F.
    check(run.returncode == 0x1F, f"exit code {run.returncode:#x}")
    check(os.path.exists(log), f"the report lies beside the program: {log}")
    if failures:
        return
    with open(log, "rb") as f:
        raw = f.read()
    check(all(b < 0x80 for b in raw), "the file is ASCII")
    lines = raw.decode("ascii", "replace").split("\r\n")
    check("\n" not in raw.decode("ascii", "replace").replace("\r\n", ""), "lines end in CR LF")

    def value(label, start=0):
        for i in range(start, len(lines)):
            if lines[i].startswith(label):
                return i, lines[i][len(label):]
        check(False, f"label {label!r} missing")
        return len(lines), ""

    order = ["Version       : ", "Date          : ", "OS            : ", "RAD           : ", "Dump          : ",
             "Section       : ", "Descr         : ", "", "Address       : ", "Module        : ",
             "Exception     : ", "Message       : ", "Call Stack    : "]
    for i, label in enumerate(order):
        check(i < len(lines) and lines[i].startswith(label) and (label or lines[i] == ""),
              f"line {i} begins {label!r}: {lines[i] if i < len(lines) else None!r}")
    check(lines[0] == "Version       : 7.0.6.0", lines[0])
    check(re.fullmatch(r"Date          : \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}", lines[1]) is not None,
          f"a mail date: {lines[1]!r}")
    check(lines[3] == "RAD           : BDS 7.0", lines[3])
    check(lines[5] != "Section       : " and "Hook" in lines[5], f"the failing stub: {lines[5]!r}")
    check(lines[6] == "Descr         : probe target fails", lines[6])
    address = int(lines[8].split(": ")[1], 16)
    check(lines[9].startswith("Module        : ") and
          ntpath.basename(lines[9].split(": ", 1)[1]).lower() == os.path.basename(args.exe).lower(), lines[9])
    check(lines[10] == "Exception     : EConvertError", lines[10])
    check(lines[11] == "Message       : probe target fails", lines[11])
    dump = lines[4].split(": ", 1)[1].split(" ")
    check(len(dump) == 32, f"32 dumped bytes: {dump}")
    theirs = program_bytes(address, 32)
    check([f"${b:02X}" for b in theirs] == dump, f"dump {dump} against objdump {theirs.hex()}")

    # The stack: numbered entries, the later ones indented by 16 blanks.
    i = 12
    check(re.match(r"Call Stack    : 00 \$[0-9A-F]+ - \[[0-9A-F]+\] ", lines[i]) is not None, lines[i])
    n = 1
    while lines[i + n].startswith(" " * 16):
        check(re.match(r" {16}%02X \$[0-9A-F]+ - \[[0-9A-F]+\] " % n, lines[i + n]) is not None, lines[i + n])
        n += 1
    # Its first entry is the exception address, named as addr2line names it.
    out = subprocess.run([args.addr2line, "-f", "-i", "-C", "-e", args.exe, f"{address:#x}"], check=True,
                         capture_output=True, text=True).stdout.strip().split("\n")
    # The report names an address by the routine its line belongs to: the
    # innermost of an inline chain, addr2line's first frame.
    function = re.sub(r"\(.*$", "", demangle_left([out[0]], "c++filt").get(out[0], out[0])).split("::")[-1]
    first = re.match(r"Call Stack    : 00 \$([0-9A-F]+) - \[[0-9A-F]+\] .* - (\S+) - (\d+)\[\d+\]$", lines[12])
    check(first is not None and int(first.group(1), 16) == address, f"the stack starts at the address: {lines[12]}")
    check(first is not None and first.group(2).split(".")[-1] == function,
          f"the first entry's procedure against addr2line {function!r}: {lines[12]}")
    check(lines[i + n] == "", "an empty line after the stack")

    i, last_addr = value("LastAddr      : ", i)
    check(re.match(r"\$[0-9A-F]+ - \[[0-9A-F]+\] ", last_addr) is not None, last_addr)
    check(lines[i + 1].startswith("LastModule    : ") and
          ntpath.basename(lines[i + 1].split(": ", 1)[1]).lower() == os.path.basename(args.exe).lower(), lines[i + 1])
    check(lines[i + 2] == "LastException : EConvertError", lines[i + 2])
    check(lines[i + 3] == "LastMessage   : earlier failure.", lines[i + 3])
    check(re.match(r"Call Stack    : 00 \$", lines[i + 4]) is not None, lines[i + 4])
    i, active = value("ActiveObj     : ", i)
    check(active == "(EConvertError) probe target fails", active)
    check(lines[i + 1].startswith("ActiveAddr    : $"), lines[i + 1])
    check(lines[i + 2] == "" and lines[i + 3] == "Bug report file is located here:", lines[i + 2:i + 4])
    check(lines[i + 4].lower().endswith(os.path.basename(log).lower()), lines[i + 4])
    check(lines[i + 5] == "" and lines[i + 6] == "Learn more about internal errors (for developers):",
          lines[i + 5:i + 7])
    check(lines[i + 7] == "https://help.invalid/internal-errors", lines[i + 7])
    check("-= call stack is cut" not in "\n".join(lines), "the file holds the stacks, not the placeholder")


main()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("all checks passed")
