#!/usr/bin/env python3
"""Every exported HRESULT call runs inside one frame whose name the call
stacks show as _HandleAutoException: nm must find that routine defined in
the program under exactly that name (with the 32-bit leading underscore).
usage: check_safecall_frame.py <nm> <program>"""
import subprocess
import sys

nm, program = sys.argv[1:3]
symbols = subprocess.run([nm, program], capture_output=True, text=True, check=True).stdout
defined = {line.split()[-1] for line in symbols.splitlines() if len(line.split()) == 3 and line.split()[1] in "Tt"}
wanted = {"_HandleAutoException", "__HandleAutoException"}
found = defined & wanted
print("checked %s: %s" % (program, ("ok " + ", ".join(sorted(found))) if found else "FAILED: no _HandleAutoException"))
sys.exit(0 if found else 1)
