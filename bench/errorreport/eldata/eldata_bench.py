#!/usr/bin/env python3
"""Look-ups per second of a deliverable's "ELDATA" resource through the
reader's eldata-lookup tool against addr2line of the matching binutils, fed
the same random code addresses on standard input in the same run. Both
sides include their start and their table build.

  eldata_bench.py --image build/win64/converter/win/Midlark.exe \
      --lookup build/native/errorreport/environment/eldata-lookup \
      --addr2line x86_64-w64-mingw32-addr2line [--count 10000] [--rounds 3]
      [--wine /usr/lib/wine/wine64]

With --wine the tool is a Windows build run under that loader (keep a
wineserver running, "wineserver -p", so the loader's start stays small).
The tool's bare start (run without arguments: it prints its usage and
stops) is timed too, so the figures show how much of its side is the
loader's and the process's start rather than loading and looking up.
"""

import argparse
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "eldata", "tests"))
from pe_resources import code_range  # noqa: E402


def timed(command, text, check=True):
    start = time.perf_counter()
    done = subprocess.run(command, input=text, capture_output=True, text=True, check=check)
    elapsed = time.perf_counter() - start
    return elapsed, done.stdout.count("\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--lookup", required=True)
    parser.add_argument("--addr2line", required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--wine")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        base, start, end = code_range(f.read())
    rng = random.Random(args.seed)
    rvas = [rng.randrange(start, end) for _ in range(args.count)]
    ours_input = "".join("%X\n" % rva for rva in rvas)
    theirs_input = "".join("0x%X\n" % (base + rva) for rva in rvas)

    ours = theirs = bare = float("inf")
    for _ in range(args.rounds):
        if args.wine:
            command = [args.wine, args.lookup, "Z:" + os.path.abspath(args.image).replace("/", "\\")]
        else:
            command = [args.lookup, args.image]
        elapsed, _ = timed(command[:-1], "", check=False)
        bare = min(bare, elapsed)
        elapsed, lines = timed(command, ours_input)
        if lines != args.count:
            sys.exit("eldata-lookup answered %d of %d addresses" % (lines, args.count))
        ours = min(ours, elapsed)
        elapsed, _ = timed([args.addr2line, "-f", "-C", "-e", args.image], theirs_input)
        theirs = min(theirs, elapsed)

    print("addresses:            %d (code RVA %#x-%#x)" % (args.count, start, end))
    print("addr2line -f -C:      %10.0f look-ups/s (%.3f s)" % (args.count / theirs, theirs))
    print("eldata-lookup:        %10.0f look-ups/s (%.3f s)" % (args.count / ours, ours))
    print("ratio:                %10.1fx (goal: 10x)" % (theirs / ours))
    print("eldata-lookup start:  %10.3f s (no arguments: start and usage only)" % bare)
    print("ratio without start:  %10.1fx" % (theirs / max(ours - bare, 1e-9)))


if __name__ == "__main__":
    main()
