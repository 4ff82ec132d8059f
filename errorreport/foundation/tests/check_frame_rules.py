#!/usr/bin/env python3
"""The call-frame rules of a real 32-bit library against objdump.

Builds FrameRulesFixture.cpp as an i686 DLL at -O2 (with the C++ runtime
linked in statically, whose routines bring their own frames), takes its
.eh_frame, and asks frame_rules_dump for the rule at the first and the last
byte of every row objdump --dwarf=frames-interp lists: the CFA and every
register column objdump shows must agree; a register objdump leaves out
must be left as it was.
Usage: check_frame_rules.py CXX OBJCOPY OBJDUMP DUMP SOURCE WORKDIR
"""
import os
import re
import subprocess
import sys

cxx, objcopy, objdump, dump, source, work = sys.argv[1:7]
os.makedirs(work, exist_ok=True)
dll = os.path.join(work, "frame_rules_fixture.dll")
section = os.path.join(work, "eh_frame.bin")
subprocess.run([cxx, "-O2", "-shared", "-static-libgcc", "-static-libstdc++", "-o", dll, source], check=True)
subprocess.run([objcopy, "-O", "binary", "--only-section=.eh_frame", dll, section], check=True)

headers = subprocess.run([objdump, "-h", dll], capture_output=True, text=True, check=True).stdout
vma = re.search(r"^\s*\d+\s+\.eh_frame\s+[0-9a-f]+\s+([0-9a-f]+)", headers, re.M).group(1)
base = re.search(r"^ImageBase\s+([0-9a-f]+)", subprocess.run([objdump, "-p", dll], capture_output=True, text=True,
                                                            check=True).stdout, re.M).group(1)

# Each description's rows: (first byte, last byte, {column: place}).
frames = subprocess.run([objdump, "--dwarf=frames-interp", dll], capture_output=True, text=True, check=True).stdout
rows = []
for block in frames.split("\n\n"):
    m = re.search(r"FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.([0-9a-f]+)\n\s+LOC\s+CFA\s*(.*)\n((?:[0-9a-f]+ .*\n?)+)", block)
    if not m:
        continue
    end = int(m.group(2), 16)
    columns = m.group(3).split()
    table = [line.split() for line in m.group(4).splitlines() if line.strip()]
    for i, cells in enumerate(table):
        first = int(cells[0], 16)
        last = (int(table[i + 1][0], 16) if i + 1 < len(table) else end) - 1
        want = {"CFA": cells[1]}
        want.update(zip(columns, cells[2:]))
        rows.extend([(first, want), (last, want)] if last > first else [(first, want)])

names = ["CFA", "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "ra"]
query = "".join(f"{address:x}\n" for address, _ in rows)
got = subprocess.run([dump, section, vma, base], input=query, capture_output=True, text=True, check=True).stdout.split("\n")
failed = 0
for (address, want), line in zip(rows, got):
    cells = line.split()[1:]
    if cells == ["none"]:
        problems = ["no rule"]
    else:
        have = dict(zip(names, cells))
        problems = []
        for column, place in have.items():
            expected = want.get(column, "u" if column != "CFA" else None)
            # objdump writes "u" for a column never set as for one made undefined
            agree = place == expected or (expected == "u" and place == "s")
            if not agree:
                problems.append(f"{column} {place}, objdump {expected}")
    if problems:
        failed += 1
        if failed <= 20:
            print(f"FAIL {address:08x}: " + "; ".join(problems))
if len(got) < len(rows) or len(rows) < 200:
    print(f"FAIL {len(rows)} rows asked, {len(got)} answered")
    failed += 1
print(f"{len(rows) - failed} of {len(rows)} rows agree with objdump")
sys.exit(1 if failed else 0)
