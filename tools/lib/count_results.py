#!/usr/bin/env python3
"""Counts what one ctest run of a tree did, in test cases rather than programs.

    count_results.py TREE JUNIT

TREE is the build tree, JUNIT the file that `ctest --output-junit` wrote for
the run. A GoogleTest program's entry (one that passes --gtest_output=xml:)
counts its cases from the XML results it wrote: each case passed, failed or
skipped. The entry itself adds one failure where the program failed although
none of its cases did (it crashed, hung or ended with an error after them) or
left no results. Any other entry (a check script, a tool's check) counts as
one. Entries that ctest did not run count as nothing.

Prints the skipped and failed cases and the failed entries, then a last line "P F S": passed,
failed and skipped.
"""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def gtest_results_file(command):
    for arg in command:
        if arg.startswith("--gtest_output=xml:"):
            path = arg[len("--gtest_output=xml:"):]
            # A Windows program writes through Wine's drive Z:, the root.
            if len(path) > 2 and path[1] == ":" and path[0] in "Zz":
                path = path[2:]
            return path
    return None


def registered_tests(tree):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, check=True,
                         capture_output=True, text=True).stdout
    return {t["name"]: gtest_results_file(t.get("command", [])) for t in json.loads(out)["tests"]}


def ctest_outcomes(junit):
    """Entry name -> 'passed', 'failed' or None (not run), from ctest's JUnit file."""
    outcomes = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        status = case.get("status")
        outcomes[case.get("name")] = {"run": "passed", "fail": "failed"}.get(status)
    return outcomes


def gtest_cases(path):
    """[(case name, 'passed' | 'failed' | 'skipped')] from GoogleTest's XML results."""
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        name = f"{case.get('classname')}.{case.get('name')}"
        if case.find("failure") is not None:
            cases.append((name, "failed"))
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            cases.append((name, "skipped"))
        elif case.get("status") == "notrun":
            continue  # a disabled case
        else:
            cases.append((name, "passed"))
    return cases


def main():
    tree, junit = sys.argv[1], sys.argv[2]
    registered = registered_tests(tree)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    failures = []
    skips = []
    for entry, outcome in sorted(ctest_outcomes(junit).items()):
        if outcome is None:
            continue
        results = registered.get(entry)
        if results is None:
            counts[outcome] += 1
            if outcome == "failed":
                failures.append(entry)
            continue
        cases = []
        if os.path.exists(results):
            try:
                cases = gtest_cases(results)
            except ET.ParseError as error:
                failures.append(f"{entry} (its results {results} cannot be read: {error})")
                counts["failed"] += 1
                continue
        for name, result in cases:
            counts[result] += 1
            if result == "failed":
                failures.append(f"{entry}: {name}")
            elif result == "skipped":
                skips.append(f"{entry}: {name}")
        if not os.path.exists(results):
            counts["failed"] += 1
            failures.append(f"{entry} (ended without GoogleTest's results: crashed, hung or killed)")
        elif outcome == "failed" and not any(r == "failed" for _, r in cases):
            counts["failed"] += 1
            failures.append(f"{entry} (the program failed although its cases passed)")
    for line in skips:
        print(f"  skipped {line}")
    for line in failures:
        print(f"  FAILED {line}")
    print(counts["passed"], counts["failed"], counts["skipped"])


if __name__ == "__main__":
    main()
