#!/usr/bin/python3
"""Our own 64-bit code, decoded function by function, stays on objdump's
instruction boundaries from the start of .text to its end.

Usage: midlark_text_check.py WINE DUMP_EXE PROGRAM OBJDUMP OBJCOPY WORKDIR

The disassembler runs as the 64-bit Windows program DUMP_EXE (under Wine)
over the .text section of PROGRAM; `x86_64-w64-mingw32-objdump -d -z` of the
same program gives the functions (its symbol labels) and the boundaries.
From each function's start we move on by our sizes to the function's end:
every position must be one of objdump's boundaries and every size objdump's
length. Lines that are data lines (opcodes the long-mode tables do not
decode) keep the length too; their count is printed. objdump's "(bad)" bytes
and ".byte" lines (data such as the constructor lists at the end of .text)
start again at objdump's next boundary; a 9B that objdump joins to an FPU
control instruction is our "wait" followed by the rest. Exit status 0 when we stay in step everywhere.
"""

import os
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*(?:\t(.*))?$")
LABEL = re.compile(r"^([0-9a-f]+) <(.*)>:$")
# The linker places the constructor and destructor lists at the end of .text:
# tables of addresses, not code.
DATA_LABEL = re.compile(r"^(__CTOR_LIST__|__DTOR_LIST__|\.ctors.*|\.dtors.*)$")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw).stdout.decode()


def main():
    wine, dump_exe, program, objdump, objcopy, workdir = sys.argv[1:7]
    os.makedirs(workdir, exist_ok=True)
    text_bin = os.path.join(workdir, "text64.bin")
    run([objcopy, "-O", "binary", "-j", ".text", program, text_bin])
    headers = run([objdump, "-h", program])
    base = int(re.search(r"\.text\s+[0-9a-f]+\s+([0-9a-f]+)", headers).group(1), 16)
    size = os.path.getsize(text_bin)

    boundaries = {}   # address -> (length, text)
    functions = []    # (address, name)
    for line in run([objdump, "-d", "-z", "--insn-width=16", "-j", ".text", program]).splitlines():
        m = LABEL.match(line)
        if m:
            functions.append((int(m.group(1), 16), m.group(2)))
            continue
        m = LINE.match(line)
        if m:
            boundaries[int(m.group(1), 16)] = (len(m.group(2).split()), (m.group(3) or "").strip())

    ours = {}
    out = run([wine, dump_exe, "64", "Z:" + text_bin, "every", "%x" % base])
    for line in out.splitlines():
        at, n, text = (line.rstrip("\r").split(" ", 2) + [""])[:3]
        ours[base + int(at)] = (int(n), text)
    if len(ours) != size:
        print("FAIL the dump covered %d of %d bytes" % (len(ours), size))
        return 1

    ends = [a for a, _ in functions[1:]] + [base + size]
    failures, decoded, data, bad, resyncs = [], 0, 0, 0, 0
    for (start, name), end in zip(functions, ends):
        if DATA_LABEL.match(name):
            continue
        at = start
        while at < end:
            if at not in boundaries:
                failures.append("%s: %x is not an instruction boundary (ours %r)" % (name, at, ours[at][1]))
                break
            length, od_text = boundaries[at]
            # objdump writes ".byte" where an instruction would run into the
            # next symbol (data again, such as a constructor list's end).
            if "(bad)" in od_text or od_text.startswith(".byte"):
                bad += 1
                nxt = min((a for a in boundaries if at < a < end and "(bad)" not in boundaries[a][1]
                           and not boundaries[a][1].startswith(".byte")), default=end)
                resyncs += 1
                at = nxt
                continue
            n, text = ours[at]
            if text == "wait" and length > 1 and ours[at + 1][0] == length - 1:
                at += length  # 9B is an instruction of its own (DISASM_DIFFERENCES.md): wait, then the rest
                decoded += 2
                continue
            if n != length:
                failures.append("%s: %x ours %d %r, objdump %d %r" % (name, at, n, text, length, od_text))
                break
            if text.startswith("DB "):
                data += 1
            else:
                decoded += 1
            at += n
    print("%d functions, %d instructions decoded, %d data lines, %d (bad) bytes of objdump skipped" %
          (len(functions), decoded, data, bad))
    for f in failures[:50]:
        print("FAIL", f)
    print("%d failures" % len(failures))
    return 1 if failures or decoded == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
