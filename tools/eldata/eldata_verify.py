#!/usr/bin/env python3
"""Checks that the second link of a deliverable (the one that carries the
"ELDATA" resource) kept the code, the data and every symbol address of the
first link, whose line table and symbols the library data describes. Run
as the second link's post-build step; on a difference it names it, deletes
the second image (so no build goes on with data that does not fit it) and
fails.

  eldata_verify.py --first FIRST.exe --second IMAGE.exe --nm NM
"""

import argparse
import os
import struct
import subprocess
import sys

# Sections whose place or contents the added resource may change: the
# resource itself, the base relocations placed after it and the debug
# sections (not loaded; their addresses only count where they go).
IGNORED = (".rsrc", ".reloc")


def sections(path):
    """name -> (RVA, virtual size, contents) of the loaded sections."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, symtab, nsyms, opt_size = struct.unpack_from("<H4xII H", data, pe + 6)
    strings = symtab + 18 * nsyms
    out = {}
    for i in range(count):
        raw_name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, pe + 24 + opt_size + 40 * i)
        flags = struct.unpack_from("<I", data, pe + 24 + opt_size + 40 * i + 36)[0]
        name = raw_name.rstrip(b"\0").decode("ascii")
        if name.startswith("/"):
            pos = strings + int(name[1:])
            name = data[pos:data.index(b"\0", pos)].decode("ascii")
        if flags & 0x02000000 or name.startswith(".debug") or name in IGNORED:
            continue  # discardable or debug
        out[name] = (rva, vsize, data[rawptr:rawptr + min(rawsize, vsize)])
    return out


def symbols(nm, path):
    text = subprocess.run([nm, "--defined-only", path], check=True, capture_output=True, text=True).stdout
    found = set()
    for line in text.splitlines():
        parts = line.split(" ", 2)
        # Debug symbols (N) name places in the debug sections, which follow
        # the resource and move with it.
        # The section symbols of the resource and the relocations name the
        # sections that the second link adds or moves.
        if len(parts) == 3 and parts[1] != "N" and parts[2] not in IGNORED:
            found.add((parts[2], parts[1], parts[0]))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--first", required=True)
    ap.add_argument("--second", required=True)
    ap.add_argument("--nm", required=True)
    args = ap.parse_args()
    problems = []
    a, b = sections(args.first), sections(args.second)
    for name in sorted(set(a) | set(b)):
        if name not in a or name not in b:
            problems.append("section %s only in the %s link" % (name, "first" if name in a else "second"))
        elif a[name][:2] != b[name][:2]:
            problems.append("section %s moved: RVA %#x size %#x, then %#x %#x" % ((name,) + a[name][:2] + b[name][:2]))
        elif a[name][2] != b[name][2]:
            problems.append("section %s changed its contents" % name)
    sa, sb = symbols(args.nm, args.first), symbols(args.nm, args.second)
    for name, kind, addr in sorted(sa - sb)[:20]:
        problems.append("symbol %s (%s) at %s in the first link differs in the second" % (name, kind, addr))
    for name, kind, addr in sorted(sb - sa)[:20]:
        problems.append("symbol %s (%s) at %s only in the second link" % (name, kind, addr))
    if problems:
        for p in problems:
            print("eldata_verify: %s: %s" % (os.path.basename(args.second), p), file=sys.stderr)
        os.remove(args.second)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
