#!/usr/bin/env python3
"""Look-ups of a deliverable's "ELDATA" resource in a running program
against addr2line of the matching binutils on the same random code
addresses, in the same run.

  eldata_bench.py --image build/win64/converter/win/Midlark.exe \
      --bench build/win64/errorreport/environment/eldata_bench.exe \
      --wine /usr/lib/wine/wine64 --addr2line x86_64-w64-mingw32-addr2line \
      [--count 500] [--rounds 3]

eldata_bench times inside its process the reading of the data, the build of
the lookup table (on the first look-up) and the look-ups; addr2line is a
fresh process fed the addresses on standard input (its start, table build
and look-ups). Two ratios, best of the rounds: addr2line's whole run against
ours (reading, build and one pass over the addresses; goal >= 1), and
addr2line's time per address against one of our look-ups once built (goal
>= 100). With --wine the program is a Windows build run under that loader
(keep a wineserver running, "wineserver -p").
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "eldata", "tests"))
from pe_resources import code_range  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--addr2line", required=True)
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--wine")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        base, start, end = code_range(f.read())
    rng = random.Random(args.seed)
    rvas = [rng.randrange(start, end) for _ in range(args.count)]
    theirs_input = "".join("0x%X\n" % (base + rva) for rva in rvas)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("".join("%X\n" % rva for rva in rvas))
        rva_file = f.name

    def windows_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\") if args.wine else path

    command = ([args.wine] if args.wine else []) + [args.bench, windows_path(args.image), windows_path(rva_file)]
    ours = {}
    theirs = float("inf")
    try:
        for _ in range(args.rounds):
            # Into a file: Wine's services started with the program can hold
            # a pipe open after it ends.
            with tempfile.TemporaryFile("w+") as out:
                subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL, check=True)
                out.seek(0)
                figures = dict((k, float(v)) for k, v in (line.split() for line in out.read().splitlines()))
            for key, value in figures.items():
                ours[key] = min(ours.get(key, float("inf")), value)
            begin = time.perf_counter()
            subprocess.run([args.addr2line, "-f", "-C", "-e", args.image], input=theirs_input,
                           capture_output=True, text=True, check=True)
            theirs = min(theirs, time.perf_counter() - begin)
    finally:
        os.unlink(rva_file)

    whole = ours["read"] + ours["build"] + ours["first"]
    print("addresses:                 %d (code RVA %#x-%#x), %d with a unit" % (args.count, start, end, ours["answered"]))
    print("addr2line -f -C:           %.3f s (%.1f us an address)" % (theirs, theirs * 1e6 / args.count))
    print("ours, reading the data:    %.3f s" % ours["read"])
    print("ours, building the table:  %.3f s" % ours["build"])
    print("ours, first pass:          %.3f s" % ours["first"])
    print("ours, one look-up, built:  %.3f us" % ours["lookup"])
    print("ratio, whole run:          %.1fx (goal: 1x)" % (theirs / whole))
    print("ratio, a look-up:          %.0fx (goal: 100x)" % (theirs * 1e6 / args.count / ours["lookup"]))


if __name__ == "__main__":
    main()
