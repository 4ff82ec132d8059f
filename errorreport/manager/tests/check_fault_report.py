#!/usr/bin/env python3
"""The report of a forced access violation, judged independently: the
report checker's layout rules (check_report.py), every frame of our own
module against addr2line, the listing's instruction boundaries against
objdump, and the fault address (from the record, printed by the probe) in
RIP/EIP, EXP and on the "<-- EXCEPTION" line.

usage: check_fault_report.py --wine W --exe E --addr2line A --objdump O --work D
"""
import argparse
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--exe", "--addr2line", "--objdump", "--work"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def layout_checker():
    """check_report.py's check_report, without running that script's main."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "check_report.py"), encoding="utf-8") as f:
        source = f.read()
    source = source[:source.rindex("\nmain()")]
    saved = sys.argv
    sys.argv = ["check_report.py", "", ""]
    scope = {"__name__": "check_report"}
    exec(compile(source, "check_report.py", "exec"), scope)
    sys.argv = saved
    return scope


def run_probe(report):
    windows_path = "Z:" + report.replace("/", "\\")
    env = dict(os.environ, WINEDEBUG="-all")
    for attempt in range(2):
        if os.path.exists(report):
            os.remove(report)
        run = subprocess.run([args.wine, args.exe, windows_path], capture_output=True, text=True, env=env,
                             timeout=scaled(240))
        # A probe that did not start (no EXACT line) may be tried once more.
        if "EXACT" in run.stdout or attempt == 1:
            return run
    return run


def main():
    os.makedirs(args.work, exist_ok=True)
    report_path = os.path.join(args.work, "report.txt")
    run = run_probe(report_path)
    check(run.returncode == 0, f"probe exit code {run.returncode}: {run.stderr[-2000:]}")
    exact_line = re.search(r"^EXACT ([0-9a-f]+)$", run.stdout, re.M)
    check(exact_line is not None, "probe printed the fault address")
    if failures:
        return
    exact = int(exact_line.group(1), 16)
    calls = {m.group(1): int(m.group(2)) for m in re.finditer(r"^(?:CALL|FAULT) (\w+) (\d+)$", run.stdout, re.M)}
    with open(report_path, "rb") as f:
        text = f.read().decode("utf-8")

    width = 64 if "RAX: " in text else 32
    digits = width // 4
    checker = layout_checker()
    checker["check_report"](text, "fault report", width)
    for f in checker["failures"]:
        check(False, "layout: " + f)

    # Registers and the exception address.
    ip = re.search(r"^[ER]IP: ([0-9A-F]+)   FLG", text, re.M)
    check(ip is not None and int(ip.group(1), 16) == exact, f"instruction pointer {ip and ip.group(1)} is the fault")
    exp = re.search(r"^EXP: ([0-9A-F]+)   STK", text, re.M)
    check(exp is not None and int(exp.group(1), 16) == exact, "EXP is the fault address")
    mark = [l for l in text.split("\r\n") if l.endswith("; <-- EXCEPTION")]
    check(len(mark) == 1 and int(mark[0][:digits], 16) == exact, f"one exception mark at the fault: {mark}")

    # The listing's instruction boundaries against objdump's.
    asm = text[text.index("\r\nAssembler Information:\r\n"):text.index("\r\nRegisters:\r\n")]
    addresses = [int(l[:digits], 16) for l in asm.split("\r\n")
                 if re.match(r"[0-9A-F]{%d}  " % digits, l)]
    check(exact in addresses, "the fault's instruction is listed")
    check(len([a for a in addresses if a < exact]) <= 10 and len([a for a in addresses if a > exact]) <= 10,
          "at most ten instructions each side")
    if addresses:
        dump = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", f"--start-address={addresses[0]:#x}",
                               f"--stop-address={addresses[-1] + 1:#x}", args.exe],
                              check=True, capture_output=True, text=True).stdout
        theirs = [int(m.group(1), 16) for m in re.finditer(r"^\s*([0-9a-f]+):\t", dump, re.M)]
        check(addresses == theirs, f"listing boundaries {[hex(a) for a in addresses]} "
                                   f"against objdump {[hex(a) for a in theirs]}")
    headings = re.findall(r"^; ([^\r\n]+)", asm, re.M)
    check(bool(headings) and re.search(r"\bLevel3 \(Line=\d+ - Offset=0\)$", headings[0]) is not None,
          f"the listing starts at the faulting procedure's heading: {headings[:1]}")

    # The exception thread's frames of our module against addr2line.
    stack = text[text.index("Call Stack Information:"):text.index("\r\nModules Information:")]
    stack_lines = stack.split("\r\n")
    titles = [c.strip() for c in stack_lines[2].strip("|").split("|")]
    column = {name: next(i for i, t in enumerate(titles) if t.startswith(name))
              for name in ("Address", "Module", "Unit", "Class", "Procedure", "Line")}
    exe = os.path.basename(args.exe).lower()
    rows = []
    for line in stack_lines[4:]:
        if "Thread:" in line and rows:
            break  # the next thread
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == len(titles) and re.fullmatch(r"[0-9A-F]{%d}" % digits, cells[column["Address"]]):
            rows.append({name: cells[i] for name, i in column.items()})
    ours = [r for r in rows if r["Module"].lower() == exe]
    check(len(ours) >= 4, f"frames of the probe: {ours}")
    named = []
    # The rows of one address are its inline chain: the k-th of them is
    # addr2line -i's k-th frame (the innermost routine first).
    position = {}
    for r in ours:
        k = position.get(r["Address"], 0)
        position[r["Address"]] = k + 1
        out = subprocess.run([args.addr2line, "-f", "-i", "-e", args.exe, r["Address"]], check=True,
                             capture_output=True, text=True).stdout.split("\n")
        # Only C++ names are demangled: for a 32-bit program the demangler
        # also drops a leading underscore of C names (__tmainCRTStartup).
        if any(n.startswith(("_Z", "__Z")) for n in out[0::2]):
            plain = subprocess.run([args.addr2line, "-f", "-i", "-C", "-e", args.exe, r["Address"]], check=True,
                                   capture_output=True, text=True).stdout.split("\n")
            out = [plain[i] if i % 2 == 0 and out[i].startswith(("_Z", "__Z")) else out[i] for i in range(len(out))]
        out = out[2 * k:2 * k + 2] if 2 * k + 1 < len(out) else ["??", "??:0"]
        function = re.sub(r"\(.*\)$", "", out[0]).split("::")[-1]
        where = re.match(r"(.*):(\d+)", out[1])
        if function == "??" or where is None:
            continue  # addr2line knows nothing of it either
        line = r["Line"].split("[")[0]
        print(f"{r['Address']} {r['Unit']} {r['Procedure']} {line}  addr2line: {function} {out[1]}")
        check(r["Procedure"].split(".")[-1] == function,
              f"{r['Address']}: procedure {r['Procedure']!r} against addr2line {function!r}")
        check(os.path.splitext(os.path.basename(where.group(1)))[0] == r["Unit"],
              f"{r['Address']}: unit {r['Unit']!r} against addr2line {out[1]!r}")
        check(line == where.group(2), f"{r['Address']}: line {line!r} against addr2line {out[1]!r}")
        named.append((function, int(line or 0)))
    # The chain in order, each call on the line the probe printed for it.
    chain = [(f, l) for f, l in named if f in ("Level3", "Level2", "Level1")]
    check([f for f, _ in chain] == ["Level3", "Level2", "Level1"], f"the chain of calls: {chain}")
    for function, line in chain:
        check(calls.get(function) == line, f"{function} faults or calls on line {calls.get(function)}, "
                                           f"the report says {line}")


main()
if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("fault report checks passed")
