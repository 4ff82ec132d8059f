#!/usr/bin/python3
"""The disassembler's text of a whole code section against objdump's, with
the rules of the disassembler's oracle (errorreport/manager/tests/
disasm_oracle.py: its normalising, its comparison and its intended
differences, DISASM_DIFFERENCES.md).

Usage: disasm_text_compare.py 32|64 FLAT OURS

FLAT is the section's bytes; OURS the disassembler's lines for them,
"offset size text", one instruction after another from offset 0 (as
disasm_dump writes them). objdump -D -b binary -M intel disassembles FLAT.
Every instruction of ours that starts where one of objdump's starts is
compared: its size and its text; where the text differs, capstone's text is
accepted as well (the oracle's rule for the 64-bit forms). Our data lines
and objdump's "(bad)" are counted, not compared; where the two walks part
(data in the section decoded two ways), the instructions of ours between
are counted as out of step. Prints the counts; exit status 1 when an
instruction differs by no intended rule.
"""

import collections
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "errorreport", "manager", "tests"))
from disasm_oracle import decoded_text, intended, joined, normalise, same, x86corpus  # noqa: E402


def main():
    mode, flat, ours_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(flat, "rb") as f:
        data = f.read()
    ours = {}
    with open(ours_file, encoding="latin-1") as f:
        for line in f:
            at, size, text = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            ours[int(at)] = (int(size), text)
    objd = x86corpus.objdump(flat, mode)
    stats, failures = collections.Counter(), []
    at = 0
    while at < len(data):
        size, text = joined(ours, at) if mode == 32 else ours[at]
        size = max(size, 1)
        shown = decoded_text(text)
        if at not in objd:
            stats["out of step"] += 1
        elif shown is None or "(bad)" in objd[at][1] or objd[at][1].startswith(".byte"):
            stats["data lines"] += 1
        else:
            od_len, od_text = objd[at]
            body = data[at:at + 15]
            why = None
            if size != od_len:
                why = intended(mode, body) or "size"
            else:
                mine = normalise(shown, mode, at, size, "ours")
                if same(mine, normalise(od_text, mode, at, od_len, "objdump"), mode):
                    why = "agree"
                else:
                    cs_len, cs_text = x86corpus.capstone_at(data, [at], mode)[at]
                    if cs_len == size and same(mine, normalise(cs_text, mode, at, cs_len, "capstone"), mode):
                        why = "agree with capstone"
                    else:
                        why = intended(mode, body) or "text"
            if why in ("size", "text"):
                failures.append("%x %s: %s ours %d %r, objdump %d %r" % (at, why, body[:max(size, od_len)].hex(" "),
                                                                         size, shown, od_len, od_text))
            else:
                stats[why] += 1
        at += size
    compared = sum(n for k, n in stats.items() if k not in ("out of step", "data lines")) + len(failures)
    print("  text against objdump: %d instructions compared, %d differ; %s" %
          (compared, len(failures), ", ".join("%s %d" % kv for kv in sorted(stats.items()))))
    for failure in failures[:20]:
        print("  DIFFER " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
