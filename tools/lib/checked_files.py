#!/usr/bin/env python3
"""Lists the build outputs that a tree's registered tests read.

    checked_files.py TREE [TEST_REGEX]

Where a tree's test programs cannot run (the 32-bit tree on a machine whose
kernel refuses 32-bit programs), only the checks of its binaries are tests,
and the tree needs to build no more than the files they name: the
deliverables, and the probes and fixtures the checks read. Prints each such
file that the build makes, relative to TREE, one a line, for Ninja to build
by name. With TEST_REGEX, only the files of the tests whose names it matches
(as ctest -R matches them): what a chosen subset of the tests needs.
"""

import json
import os
import re
import subprocess
import sys


def main():
    tree = os.path.realpath(sys.argv[1])
    chosen = re.compile(sys.argv[2]) if len(sys.argv) > 2 else None
    tests = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, check=True,
                                      capture_output=True, text=True).stdout)["tests"]
    listing = subprocess.run(["ninja", "-C", tree, "-t", "targets", "all"], check=True,
                             capture_output=True, text=True).stdout
    outputs = {line.rsplit(": ", 1)[0] for line in listing.splitlines() if ": " in line}
    wanted = set()
    for test in tests:
        if chosen and not chosen.search(test["name"]):
            continue
        args = list(test.get("command", []))
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                args += prop["value"]
        for arg in args:
            # An argument is a path, or an option whose value is one (--x=PATH).
            for path in re.findall(r"(?:^|=)(/[^=,;]+)", arg):
                path = os.path.realpath(path)
                if path.startswith(tree + os.sep):
                    relative = os.path.relpath(path, tree)
                    if relative in outputs:
                        wanted.add(relative)
    for relative in sorted(wanted):
        print(relative)


if __name__ == "__main__":
    main()
