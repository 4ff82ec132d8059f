#!/usr/bin/env python3
"""Checks a program's export GetEmberLog from the binary with objdump:
exported by its plain name at ordinal 1, no decorated name ("@4") among the
exports, and in a 32-bit image the function removes its one argument
(its first return instruction is ret $0x4).

usage: check_ember_log_export.py <objdump> <program.exe>
"""
import re
import subprocess
import sys


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def main():
    objdump, image = sys.argv[1], sys.argv[2]
    headers = run(objdump, "-p", image)
    is32 = "file format pei-i386" in headers
    if not is32 and "file format pei-x86-64" not in headers:
        sys.exit("not a Windows PE image")
    if "[Ordinal/Name Pointer] Table" not in headers:
        sys.exit("no export table")
    image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
    ordinal_base = int(re.search(r"Ordinal Base (\d+)", headers).group(1))
    rvas = {}
    for m in re.finditer(r"^\s*\[\s*\d+\] \+base\[\s*(\d+)\]\s+([0-9a-fA-F]+) Export RVA", headers, re.M):
        rvas[int(m.group(1))] = int(m.group(2), 16)
    names = {}
    table = headers.split("[Ordinal/Name Pointer] Table", 1)[1]
    for m in re.finditer(r"^\s*\[\s*(\d+)\] (\S+)\s*$", table, re.M):
        names[m.group(2)] = int(m.group(1)) + ordinal_base

    failures = []
    decorated = [n for n in names if "@" in n]
    if decorated:
        failures.append(f"decorated export names: {decorated}")
    if names.get("GetEmberLog") != 1:
        failures.append(f"GetEmberLog at ordinal {names.get('GetEmberLog')} instead of 1 (exports: {sorted(names)})")
    elif is32:
        start = image_base + rvas[1]
        code = run(objdump, "-d", f"--start-address={start:#x}", f"--stop-address={start + 0x100:#x}", image)
        ret = re.search(r"\tret[lw]?\s*(\$0x[0-9a-f]+)?\s*$", code, re.M)
        removed = int(ret.group(1)[1:], 16) if ret and ret.group(1) else 0
        if not ret or removed != 4:
            failures.append(f"GetEmberLog removes {removed} bytes of arguments instead of 4")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"GetEmberLog: ordinal 1 by name in a {'32' if is32 else '64'}-bit image")


if __name__ == "__main__":
    main()
