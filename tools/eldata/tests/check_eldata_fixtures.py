#!/usr/bin/env python3
"""Every library-data fixture of the build tree against its manifest: the
expected lookups (RVA -> unit, procedure, line, source) or the refusal.
The answers come from the reader's eldata-lookup tool (--lookup, under Wine
with --wine) or, without it, from this folder's independent decoder.

  check_eldata_fixtures.py FIXTURE_FOLDER [--lookup TOOL [--wine LOADER]]
"""

import argparse
import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eldata_decode  # noqa: E402
from eldata_lookup_run import LookupFailed, run_lookup  # noqa: E402


def decoder_answers(folder, manifest, rvas):
    data = open(os.path.join(folder, manifest["file"]), "rb").read()
    side = None
    if "side" in manifest:
        side = open(os.path.join(folder, manifest["side"]), "rb").read()
    tables, _ = eldata_decode.load(data, manifest.get("password", ""), raw="--raw" in manifest["args"], side=side,
                                   options_length=manifest.get("options_length", 0))
    answers = []
    for rva in rvas:
        found = tables.lookup((rva - 4096) & 0xFFFFFFFF)
        if found is None:
            answers.append(("?", "?", "?", "?"))
        else:
            unit, source, proc, line = found
            answers.append((unit, source, proc or "?", str(line) if line else "?"))
    return answers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--lookup")
    ap.add_argument("--wine")
    args = ap.parse_args()
    manifests = sorted(glob.glob(os.path.join(args.folder, "*.json")))
    if not manifests:
        print("FAIL: no fixtures in %s" % args.folder)
        return 1
    failures = 0
    for path in manifests:
        manifest = json.load(open(path))
        name = os.path.basename(path)
        rvas = [int(x["rva"], 16) for x in manifest.get("lookups", [])] or [0x1100]
        try:
            if args.lookup:
                answers = run_lookup(args.lookup, args.wine, manifest["args"] + [os.path.join(args.folder,
                                     manifest["file"])], manifest.get("password", ""), rvas)
                answers = [(u, s, p, str(n) if n else "?") for u, s, p, n in answers]
            else:
                answers = decoder_answers(args.folder, manifest, rvas)
        except (eldata_decode.Refused, LookupFailed) as e:
            if "refused" not in manifest:
                failures += 1
                print("FAIL %s: refused (%s)" % (name, e))
            elif args.lookup and e.code != 2:
                failures += 1
                print("FAIL %s: exit code %d, expected 2" % (name, e.code))
            elif manifest["refused"] and manifest["refused"] not in str(e):
                failures += 1
                print("FAIL %s: refused with %r, expected %r" % (name, str(e), manifest["refused"]))
            continue
        if "refused" in manifest:
            failures += 1
            print("FAIL %s: loaded, expected the refusal %r" % (name, manifest["refused"]))
            continue
        for want, got in zip(manifest["lookups"], answers):
            expected = (want["unit"], want["source"], want["procedure"], want["line"])
            if tuple(got) != expected:
                failures += 1
                print("FAIL %s RVA %s: expected %r, got %r" % (name, want["rva"], expected, tuple(got)))
    print("%d fixtures, %d failures" % (len(manifests), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
