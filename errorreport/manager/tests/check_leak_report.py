#!/usr/bin/env python3
"""The leak and memory-error reports judged from outside: runs the leak
report probe under Wine in each mode with a log file of its own and reads
the log the null dialog saved.

usage: check_leak_report.py --wine W --exe E --addr2line A
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

# addr2line -C of a 32-bit program leaves C++ names mangled: they are
# demangled as the library-data checks do.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "eldata", "tests"))
from check_eldata_addr2line import demangle_left, identifier  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--exe", "--addr2line"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    print("ok  " if ok else "FAIL", what)
    if not ok:
        failures.append(what)


def run(mode, folder):
    log = os.path.join(folder, f"{mode}.el")
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib", "wine_run.py")
    result = subprocess.run([sys.executable, runner, args.wine, args.exe, mode, "Z:" + log.replace("/", "\\")],
                            capture_output=True, text=True, env=dict(os.environ, WINEDEBUG="-all"), timeout=scaled(240))
    text = ""
    if os.path.exists(log):
        with open(log, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8", "replace")
    return result, text


def bug_ids(text):
    return re.findall(r"2\.7 ID\s*:\s*([0-9A-Fa-f]{8})", text)


def stack_rows(text):
    """(address, module, unit, procedure, line) of each entry row of a call
    stack table; line 0 where the row names none."""
    rows = []
    for line in text.splitlines():
        cells = [c.strip() for c in line.split("|")]
        if len(cells) == 12 and re.fullmatch(r"[0-9A-F]{16}|[0-9A-F]{8}", cells[4]):
            number = re.match(r"(\d+)\[", cells[10])
            rows.append((int(cells[4], 16), cells[5], cells[7], cells[9], int(number.group(1)) if number else 0))
    return rows


def is_64_bit(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<H", data, pe + 4)[0] == 0x8664


def addr2line_chain(address):
    """(function, line) of each frame addr2line -i gives an address: the
    routine its line belongs to first, then each routine it was inlined
    into at the line of that call."""
    out = subprocess.run([args.addr2line, "-f", "-i", "-C", "-e", args.exe, f"{address:#x}"], check=True,
                         capture_output=True, text=True).stdout.strip().split("\n")
    plain = demangle_left(out[0::2], "c++filt")
    chain = []
    for name, where in zip(out[0::2], out[1::2]):
        number = re.search(r":(\d+)", where)
        chain.append((identifier(plain.get(name, name)), int(number.group(1)) if number else 0))
    return chain


def second_free_line():
    """The source line of FreeTwice's second FreeMem."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "LeakReportProbe.cpp")
    with open(source) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if "void FreeTwice()" in line)
    frees = [i + 1 for i in range(start, len(lines)) if lines[i].strip() == "FreeMem(p);"]
    return frees[1]


def leak_sections(text):
    """(total size, text) of each "+Leak #n" section of the leaks table."""
    parts = re.split(r"\|\+Leak #\d+: ", text)[1:]
    return [(int(re.search(r"Total size=(\d+)", p).group(1)), p) for p in parts]


with tempfile.TemporaryDirectory() as folder:
    # Two planted blocks; the program ends normally and the memory filter's
    # end check, after every unit's stop step, reports them in one report.
    result, text = run("leak", folder)
    print(f"leak run: exit {result.returncode:#x}, {result.stdout!r}")
    check(result.stdout.startswith("catching leaks"), "the probe catches leaks")
    check(result.returncode == 0, "the program ends normally after the leak report")
    check(text.count("Leaks Information") == 1, "one \"Leaks Information\" report")
    check("EMemoryLeak" in text and "Application has leaked memory: Total size=" in text,
          "the report is the memory leak with its totals")
    ids = bug_ids(text)
    check(len(ids) == 1 and ids[0].upper().endswith("0001"), f"one bug ID ending in 0001: {ids}")
    planted = sorted(size for size, section in leak_sections(text) if re.search(r"\|\s*PlantLeaks\s*\|", section))
    check(planted == [24, 40], f"the two planted blocks are leaks of PlantLeaks: {planted}")

    # A double free: reported with the allocation stack behind the
    # separator; the memory error put the facility in panic mode, so the
    # report run ends the process as an unhandled language exception.
    result, text = run("doublefree", folder)
    print(f"double free run: exit {result.returncode:#x}, {result.stdout!r}")
    check("EDoubleFreeError" in text, "the report's class is EDoubleFreeError")
    check("Application made attempt to free the same memory block twice" in text, "the double free's message")
    check(text.count("-= previous =-") == 1, "one \"-= previous =-\" separator")
    previous = text.partition("-= previous =-")[2].partition("Modules Information")[0]
    # The block's stack is that of its first free: FreeTwice, then main.
    frames = re.findall(r"\|\s*(FreeTwice|main)\s*\|", previous)
    check(frames[:2] == ["FreeTwice", "main"], f"the block's stack behind the separator: {frames}")
    # The faulting thread's own stack, before the separator: the request's
    # return into FreeMem, then the second free in FreeTwice, each where
    # addr2line puts its address; none of the filter's or the report's own
    # frames. The report ran in panic mode and was the program's first: the
    # probe's entries still carry unit, procedure and line.
    faulting = stack_rows(text.partition("Call Stack Information:")[2].partition("-= previous =-")[0])
    probe = os.path.basename(args.exe).lower()
    # Rows of one address are a frame's inline chain (the routine its line
    # belongs to first, the out-of-line routine last).
    groups = []
    for row in faulting:
        if groups and groups[-1][-1][0] == row[0]:
            groups[-1].append(row)
        else:
            groups.append([row])
    if not is_64_bit(args.exe):
        # A 32-bit stack is walked by its default method, which also lists
        # each return address that a scan finds between two frames, those
        # that earlier calls left in FreeMem's frame among them: FreeMem's
        # caller is the first entry of the probe's own unit after it.
        caller = next((i for i, g in enumerate(groups) if i > 0 and g[0][2] == "LeakReportProbe"), 1)
        print(f"between FreeMem and its caller, as a scan found them: {groups[1:caller]}")
        groups = groups[:1] + groups[caller:]
    check([g[-1][3].split(".")[-1] for g in groups[:2]] == ["FreeMem", "FreeTwice"],
          f"the faulting stack begins in FreeMem, called by FreeTwice: {faulting}")
    for g in groups[:2]:
        theirs = addr2line_chain(g[0][0])
        ours = [(row[3].split(".")[-1], row[4]) for row in g]
        check(ours == theirs, f"rows {ours} at {g[0][0]:#x}: addr2line -i {theirs}")
    check(len(groups) > 1 and groups[1][-1][4] == second_free_line(),
          f"FreeTwice's entry is the second free, line {second_free_line()}: {groups[1:2]}")
    check(all(row[2] and row[3] and row[4] for row in faulting if row[1].lower() == probe),
          f"every entry of the probe names unit, procedure and line: {faulting}")
    own = {"MemoryErrorHandler", "ReportMemoryError", "LeaksFreeMem", "Info", "Handle"}
    check(not any(row[3].split(".")[-1] in own for row in faulting),
          f"no frame of the filter or the report: {faulting}")
    # Wine hands the low byte of the exit code to its caller.
    check(result.returncode == 0x0EEDFADE & 0xFF, "the process ends with 0x0EEDFADE")
    check("handled" not in result.stdout, "the program did not go on")

if failures:
    sys.exit(1)
