#!/usr/bin/env python3
"""The C++ library's clean-up of a caught exception must give the thrown
object's storage back through our wrapper: nm shows the wrapper defined, and
objdump shows that the library's clean-up routine calls the wrapper and
never the library's own routine directly.
usage: check_free_exception_wrap.py <nm> <objdump> <program>"""
import re
import subprocess
import sys

nm, objdump, program = sys.argv[1:4]
failures = []

symbols = subprocess.run([nm, program], capture_output=True, text=True, check=True).stdout
defined = {line.split()[-1] for line in symbols.splitlines() if len(line.split()) == 3 and line.split()[1] in "Tt"}
# The 32-bit names carry a leading underscore.
prefix = "_" if "___wrap___cxa_free_exception" in defined else ""
for name in ("__wrap___cxa_free_exception", "__cxa_free_exception", "__wrap___cxa_throw"):
    if prefix + name not in defined:
        failures.append("nm: %s not defined" % (prefix + name))

listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", program], capture_output=True, text=True,
                         check=True).stdout
body = None
calls = []
for line in listing.splitlines():
    head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
    if head:
        body = head.group(1)
        continue
    if body and re.search(r"__gxx_exception_cleanup", body):
        target = re.search(r"\b(call|jmp)\w*\s+[0-9a-f]+ <([^>+]+)", line)
        if target:
            calls.append(target.group(2))
if not calls:
    failures.append("objdump: no calls found in the C++ library's clean-up routine")
if prefix + "__cxa_free_exception" in calls:
    failures.append("objdump: the clean-up calls __cxa_free_exception directly")
if prefix + "__wrap___cxa_free_exception" not in calls:
    failures.append("objdump: the clean-up does not call the wrapper (calls: %s)" % sorted(set(calls)))

for failure in failures:
    print(failure)
print("checked %s: %s" % (program, "FAILED" if failures else "ok"))
sys.exit(1 if failures else 0)
