#!/usr/bin/env python3
"""Frames of the 32-bit build: the functions a trace walks through begin
with "push %ebp; mov %esp,%ebp", so the tracers that follow the saved frame
pointers find every caller.
Usage: check_frames32.py OBJDUMP EXE
"""
import re
import subprocess
import sys

objdump, exe = sys.argv[1:3]
listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", exe], capture_output=True, text=True).stdout
functions = {}
for m in re.finditer(r"^[0-9a-f]+ <([^>]+)>:\n((?:\s+[0-9a-f]+:.*\n){1,3})", listing, re.M):
    functions[m.group(1)] = [l.split(":", 1)[1].split() for l in m.group(2).splitlines()]
wanted = ["_f1", "_f2", "_f3"] + [n for n in functions if n.startswith("__ZN7tolvane11errorreport18RunStackTracerWith")]
failed = 0
for name in wanted:
    first = functions.get(name)
    ok = first is not None and first[0] == ["push", "%ebp"] and first[1] == ["mov", "%esp,%ebp"]
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" {first}"))
    failed += not ok
if len(wanted) < 4:
    print("FAIL the tracer runner is missing")
    failed += 1
print(f"{len(wanted) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
