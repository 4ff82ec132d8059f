#!/usr/bin/env python3
"""Checks the exports of the 32-bit Fadrel.dll from the binary: undecorated
names, ordinals, and that each function removes its own stdcall arguments
(the first return instruction of the export: ret $0x4, ret $0x8 or ret).

usage: check_exports32.py <objdump> <Fadrel.dll>
"""
import re
import subprocess
import sys

EXPECTED = {  # name: (ordinal, bytes of arguments the callee removes)
    "FxInit": (4, 4),
    "FxMainHandler": (3, 4),
    "FxProcessBuffer": (2, 8),
    "FxChangePosition": (1, 0),
}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def main():
    objdump, dll = sys.argv[1], sys.argv[2]
    headers = run(objdump, "-p", dll)
    if "file format pei-i386" not in headers:
        sys.exit("not a 32-bit PE image")
    image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
    ordinal_base = int(re.search(r"Ordinal Base (\d+)", headers).group(1))
    rvas = {}  # biased ordinal -> RVA
    for m in re.finditer(r"^\s*\[\s*\d+\] \+base\[\s*(\d+)\]\s+([0-9a-fA-F]+) Export RVA", headers, re.M):
        rvas[int(m.group(1))] = int(m.group(2), 16)
    names = {}  # name -> biased ordinal
    table = headers.split("[Ordinal/Name Pointer] Table", 1)[1]
    for m in re.finditer(r"^\s*\[\s*(\d+)\] (\S+)\s*$", table, re.M):
        names[m.group(2)] = int(m.group(1)) + ordinal_base

    failures = []
    if set(names) != set(EXPECTED):
        failures.append(f"exported names {sorted(names)} instead of {sorted(EXPECTED)}")
    for name, (ordinal, cleanup) in EXPECTED.items():
        if names.get(name) != ordinal:
            failures.append(f"{name}: ordinal {names.get(name)} instead of {ordinal}")
            continue
        start = image_base + rvas[ordinal]
        code = run(objdump, "-d", f"--start-address={start:#x}", f"--stop-address={start + 0x400:#x}", dll)
        ret = re.search(r"\tret[lw]?\s*(\$0x[0-9a-f]+)?\s*$", code, re.M)
        if not ret:
            failures.append(f"{name}: no return instruction found")
            continue
        removed = int(ret.group(1)[1:], 16) if ret.group(1) else 0
        if removed != cleanup:
            failures.append(f"{name}: callee removes {removed} bytes instead of {cleanup}")
        else:
            print(f"{name}: ordinal {ordinal}, callee removes {removed} bytes")
    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
