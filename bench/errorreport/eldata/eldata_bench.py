#!/usr/bin/env python3
"""Look-ups of a deliverable's "ELDATA" resource against addr2line of the
matching binutils on the same random code addresses, the sides in turns.

  eldata_bench.py --image build/win64/converter/win/Midlark.exe \
      --bench build/win64/errorreport/environment/eldata_bench.exe \
      --lookup build/win64/errorreport/environment/eldata-lookup.exe \
      --wine /usr/lib/wine/wine64 --addr2line x86_64-w64-mingw32-addr2line \
      [--count 500] [--extra 100000] [--rounds 5]

Every round runs, one after another, addr2line -f -C on COUNT addresses and
on COUNT + EXTRA addresses (a fresh process each, the addresses on standard
input), the reader's eldata-lookup tool on the same two sets (a fresh
process under Wine each: it reads the data, builds the lookup table and
answers every address on standard output, as addr2line does) and
eldata_bench, which times inside its process the reading of the data, the
table's build, a first pass over all COUNT + EXTRA addresses (each asked
once: a look-up of a new address) and one look-up once built (mean of
repeated passes over them, best of five). The addresses are distinct. The order of the sides turns round from one round to
the next; the best round of each counts. Figures:

- a look-up, like with like: the cost of one more address of each tool,
  (time for COUNT + EXTRA - time for COUNT) / EXTRA, and our in-process
  look-up of a new address against addr2line's cost of one more address
  (goal: 10x);
- the whole run: addr2line's process on COUNT addresses against
  eldata-lookup's; ours includes Wine's start of a process (a warm
  wineserver), which addr2line, a native program, does not pay.

eldata-lookup's answers for the COUNT addresses are compared with
addr2line's where addr2line places the address in code of the source tree
(the rules of tools/eldata/tests/check_eldata_addr2line.py). Keep a
wineserver running ("wineserver -p").
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "eldata", "tests"))
from check_eldata_addr2line import compare_answers, tree_answers  # noqa: E402
from eldata_lookup_run import run_lookup  # noqa: E402
from pe_resources import code_range  # noqa: E402


def timed(command, text):
    """Wall seconds of a fresh process fed TEXT on standard input."""
    begin = time.perf_counter()
    subprocess.run(command, input=text, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True,
                   check=True)
    return time.perf_counter() - begin


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--lookup", required=True)
    parser.add_argument("--addr2line", required=True)
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--extra", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--wine")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        base, start, end = code_range(f.read())
    rng = random.Random(args.seed)
    rvas = rng.sample(range(start, end), args.count + args.extra)
    small, large = rvas[:args.count], rvas
    a2l_input = {n: "".join("0x%X\n" % (base + rva) for rva in rvas[:n]) for n in (len(small), len(large))}
    lookup_input = {n: "".join("%x\n" % rva for rva in rvas[:n]) for n in (len(small), len(large))}
    wine = [args.wine] if args.wine else []

    def windows_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\") if args.wine else path

    ours = {}
    with tempfile.TemporaryDirectory(prefix="tolvane-eldata-bench-") as folder:
        rva_file = os.path.join(folder, "rvas.txt")
        with open(rva_file, "w") as f:
            f.write("".join("%X\n" % rva for rva in large))

        def in_process():
            # Into a file: Wine's services started with the program can hold
            # a pipe open after it ends.
            with tempfile.TemporaryFile("w+", dir=folder) as out:
                subprocess.run(wine + [args.bench, windows_path(args.image), windows_path(rva_file)], stdout=out,
                               stderr=subprocess.DEVNULL, check=True)
                out.seek(0)
                figures = dict((k, float(v)) for k, v in (line.split() for line in out.read().splitlines()))
            for key, value in figures.items():
                ours[key] = min(ours.get(key, float("inf")), value)
            return 0.0

        sides = [
            ("addr2line small", lambda: timed([args.addr2line, "-f", "-C", "-e", args.image], a2l_input[len(small)])),
            ("addr2line large", lambda: timed([args.addr2line, "-f", "-C", "-e", args.image], a2l_input[len(large)])),
            ("lookup small", lambda: timed(wine + [args.lookup, args.image], lookup_input[len(small)])),
            ("lookup large", lambda: timed(wine + [args.lookup, args.image], lookup_input[len(large)])),
            ("in process", in_process),
        ]
        best = {name: float("inf") for name, _ in sides}
        for round_ in range(args.rounds):
            order = sides if round_ % 2 == 0 else list(reversed(sides))
            for name, run in order:
                best[name] = min(best[name], run())

    answers = run_lookup(args.lookup, args.wine, [args.image], "", small)
    expected, in_tree = tree_answers(args.addr2line, args.image, base, small, ROOT)
    compared = [i for i in range(len(small)) if in_tree[i]]
    failures, unnamed = compare_answers(args.addr2line, args.image, base, [small[i] for i in compared],
                                        [expected[i] for i in compared], [answers[i] for i in compared])

    a2l_extra = (best["addr2line large"] - best["addr2line small"]) / args.extra
    lookup_extra = (best["lookup large"] - best["lookup small"]) / args.extra
    if a2l_extra <= 0 or lookup_extra <= 0:
        # A process start's spread (Wine's above all) larger than the extra
        # addresses' cost: the difference measures nothing.
        print("the extra addresses cost less than the spread of a process start; give a larger --extra")
        return 2
    with_unit = sum(1 for a in answers if a[0] != "?")
    print("addresses: %d and %d (code RVA %#x-%#x), best of %d rounds in turns" %
          (len(small), len(large), start, end, args.rounds))
    print("addr2line -f -C:           %.3f s for %d, %.3f s for %d: %.2f us an extra address" %
          (best["addr2line small"], len(small), best["addr2line large"], len(large), a2l_extra * 1e6))
    print("eldata-lookup (Wine):      %.3f s for %d, %.3f s for %d: %.2f us an extra address" %
          (best["lookup small"], len(small), best["lookup large"], len(large), lookup_extra * 1e6))
    print("ours in process:           reading %.3f s, table build %.3f s, first pass over %d %.3f s: "
          "%.3f us a new address; %.3f us a look-up asked again" %
          (ours["read"], ours["build"], len(large), ours["first"], ours["new"], ours["lookup"]))
    print("ratio, an extra address:   %.1fx (addr2line / eldata-lookup)" % (a2l_extra / lookup_extra))
    print("ratio, a look-up:          %.1fx (addr2line's extra address / ours of a new address; goal: 10x)" %
          (a2l_extra * 1e6 / ours["new"]))
    print("ratio, whole run:          %.2fx (addr2line / eldata-lookup for %d addresses, ours with Wine's "
          "process start; goal: 1x)" % (best["addr2line small"] / best["lookup small"], len(small)))
    print("answers: %d of %d with a unit; %d in code of the tree compared with addr2line, %d without a function "
          "there, %d differ" % (with_unit, len(small), len(compared), unnamed, len(failures)))
    for failure in failures[:20]:
        print("DIFFER " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
