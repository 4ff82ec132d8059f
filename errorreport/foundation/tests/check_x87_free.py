#!/usr/bin/env python3
"""Reads units of the 32-bit build with objdump and fails when one of them
moves a value through the x87.

In a 32-bit process GCC loads and stores a 64-bit atomic (or a double) with
fild/fistp (fld/fstp). The units named here keep counters, records and dates
that any thread reads inside a host's process at any time; a host may leave
the x87 registers in MMX use and the invalid operation unmasked, and such a
load then faults, or reads the integer indefinite.

Usage: check_x87_free.py OBJDUMP ARCHIVE:MEMBER:RULE...
  RULE any     no x87 instruction in the member's code at all (the control,
               status and environment instructions aside)
  RULE static  no x87 load or store whose operand is writable static storage
               (an address the linker fills in, outside the read-only
               constants): a double returned in st(0) goes through the
               stack, not through the shared variable
"""
import re
import subprocess
import sys

# Instructions that push onto the x87 stack or store from it; the control,
# status and environment instructions touch no register.
X87_MOVE = re.compile(r"^(fi?ld[slt]?l?|fbld|fi?st(p|tp)?[slt]?l?|fbstp|fld(1|z|pi|l2e|l2t|lg2|ln2))$")
X87_CONTROL = re.compile(r"^(fn?stcw|fldcw|fn?stsw|fn?stenv|fldenv|fn?save|frstor|fxsave|fxrstor|fn?clex|fn?init)$")
PREFIXES = {"lock", "rep", "repz", "repnz", "data16", "addr16"}


def members(objdump, archive):
    """The listing of each member of Archive: {member: [(function, mnemonic, text, relocated)]}."""
    out = subprocess.run([objdump, "-dr", "--no-show-raw-insn", "-C", archive], capture_output=True, text=True,
                         check=True).stdout
    units, current, function, last = {}, None, None, None
    for line in out.splitlines():
        head = re.match(r"^(\S+):\s+file format", line)
        if head:
            current = units.setdefault(head.group(1), [])
            function, last = None, None
            continue
        name = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if name:
            function, last = name.group(1), None
            continue
        if current is None:
            continue
        reloc = re.match(r"^\s+[0-9a-f]+: (dir32|DISP32|secrel32|rva32)\s+(\S+)", line)
        if reloc:
            if last is not None and not reloc.group(2).startswith((".rdata", "__real@")):
                current[last] = current[last][:3] + (True,)
            continue
        insn = re.match(r"^\s+[0-9a-f]+:\s+(.*)$", line)
        if insn:
            words = insn.group(1).split()
            while words and words[0] in PREFIXES:
                words.pop(0)
            if not words:
                continue
            current.append((function, words[0], insn.group(1).strip(), False))
            last = len(current) - 1
    return units


def main():
    objdump, entries = sys.argv[1], sys.argv[2:]
    listings, failed, checked = {}, 0, 0
    for entry in entries:
        archive, member, rule = entry.rsplit(":", 2)
        if archive not in listings:
            listings[archive] = members(objdump, archive)
        code = listings[archive].get(member)
        if not code:
            print(f"FAIL {member}: not found (or no code) in {archive}")
            failed += 1
            continue
        checked += 1
        if rule == "any":
            moves = [(f, text) for f, mnemonic, text, _ in code
                     if mnemonic.startswith("f") and not X87_CONTROL.match(mnemonic)]
        elif rule == "static":
            moves = [(f, text) for f, mnemonic, text, relocated in code if X87_MOVE.match(mnemonic) and relocated]
        else:
            print(f"FAIL {member}: no rule {rule}")
            failed += 1
            continue
        if moves:
            failed += 1
            print(f"FAIL {member}: {len(moves)} x87 instructions ({rule}), the first:")
            for function, text in moves[:8]:
                print(f"    {text}    in {function}")
        else:
            print(f"ok   {member}: {len(code)} instructions, no x87 ({rule})")
    print(f"x87 check: {checked} units read, {failed} failing")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
