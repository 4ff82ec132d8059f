#!/usr/bin/env python3
"""Checks the call-stack table that callstack-table-dump prints, from its own
reading of the layout: every line as long as the dash line, the column count
of each row, the order of D (dashes), header row, D, section headers between
wrapped D2 lines, rows and the closing D; hexadecimal columns of the stated
width; Offset = Address - module base; version-6 rows without the first
three columns and Offset.

usage: check_callstack_table.py <dump program> [--wine LOADER]
"""
import subprocess
import sys

MODULE_BASE = 0x400000


def run(cmd, digits, version):
    out = subprocess.run(cmd + [str(digits), str(version)], check=True, capture_output=True).stdout
    return out.decode("utf-8").replace("\r\n", "\n").rstrip("\n").split("\n")


def is_hex(s, n):
    return len(s) == n and all(c in "0123456789ABCDEF" for c in s)


def check(lines, digits, version):
    errors = []
    assert lines[0] == "Call Stack Information", lines[0]
    d = lines[1]
    width = len(d)
    if set(d) != {"-"}:
        errors.append("second line is not a dash line")
    d2 = "|" + "-" * (width - 2) + "|"
    blank = "|" + " " * (width - 2) + "|"
    columns = 10 if version == 7 else 6
    header = lines[2]
    if header.count("|") != columns + 1:
        errors.append("header row has %d bars" % header.count("|"))
    widths = [len(c) for c in header.split("|")[1:-1]]
    if sum(widths) + columns + 1 != width:
        errors.append("column widths %s do not add up to %d" % (widths, width))
    if version == 7:
        for name, w in zip(["Stack", "Address"], widths[2:4]):
            if w < digits:
                errors.append("%s column %d narrower than %d digits" % (name, w, digits))
    if lines[3] != d or lines[-1] != d:
        errors.append("header row or table not closed by D")
    state = "section"  # after the header's D a section must start
    sections = 0
    for no, line in enumerate(lines[4:-1], start=5):
        if len(line) != width:
            errors.append("line %d is %d long, not %d: %r" % (no, len(line), width, line))
        if line == d2:
            state = "rows" if state == "header" else "closed"
            continue
        if state == "closed":
            if line == blank:
                continue
            state = "section"
        if state == "section":
            sections += 1
            if not (line.startswith("|") and ("Thread: ID=" in line or "Leak #" in line)):
                errors.append("line %d should open a section: %r" % (no, line))
            state = "header"
            continue
        if state == "header":
            continue
        cells = line.split("|")[1:-1]
        if len(cells) != columns:
            errors.append("line %d has %d cells" % (no, len(cells)))
            continue
        cells = [c.rstrip(" ") for c in cells]
        if version == 7:
            methods, details, stack, address, module, offset = cells[:6]
            if not is_hex(methods, 8) or not is_hex(details, 2):
                errors.append("line %d: methods/details %r %r" % (no, methods, details))
            for v in (stack, address):
                if not is_hex(v, digits):
                    errors.append("line %d: %r is not %d hexadecimal digits" % (no, v, digits))
            if int(offset, 16) != int(address, 16) - MODULE_BASE:
                errors.append("line %d: offset %s is not address %s - base" % (no, offset, address))
        else:
            address, module = cells[:2]
            if not is_hex(address, digits):
                errors.append("line %d: address %r" % (no, address))
        if module != "midlark.exe":
            errors.append("line %d: module %r" % (no, module))
    if sections != 3:
        errors.append("expected the exception thread, the worker and the leak as sections, got %d" % sections)
    return errors


def main():
    cmd = [sys.argv[1]]
    if len(sys.argv) > 3 and sys.argv[2] == "--wine":
        cmd = [sys.argv[3]] + cmd
    errors = []
    for digits in (8, 16):
        for version in (7, 6):
            for e in check(run(cmd, digits, version), digits, version):
                errors.append("digits %d version %d: %s" % (digits, version, e))
    for e in errors:
        print(e)
    print("%d passed, %d failed" % (4 - len({e.split(":")[0] for e in errors}), len({e.split(":")[0] for e in errors})))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
