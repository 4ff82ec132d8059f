#!/usr/bin/env python3
"""The reports of faults whose call chains the probe knows
(KnownChainsProbe.cpp lists them: one row per fault), judged from outside:
the exception thread's section carries the exception thread's caption, its
first rows are the row's chain in order (the faulting frame first, whatever
its address), every frame of the probe is named as addr2line -f -C -i names
its address (an inline chain a row each, at the same address, innermost
first), and a system routine as its module's exports name it: plainly when
the address lies in the exported routine, as "(possible name+offset)" when
the symbol table of Wine's own file of the module puts it in another one.

usage: check_known_chains.py --wine W --exe E --addr2line A --work D [--case NAME ...]
"""
import argparse
import os
import re
import struct
import subprocess
import sys

# addr2line -C of a 32-bit program leaves C++ names mangled: they are
# demangled as the library-data checks do.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "eldata", "tests"))
from check_eldata_addr2line import demangle_left  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--exe", "--addr2line", "--work"):
    parser.add_argument(name, required=True)
parser.add_argument("--case", action="append", default=[])
args = parser.parse_args()

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def run(arguments, timeout=240):
    env = dict(os.environ, WINEDEBUG="-all")
    for attempt in range(2):
        result = subprocess.run([args.wine, args.exe] + arguments, capture_output=True, text=True, env=env,
                                timeout=scaled(timeout))
        # A program that did not start (no output, no report) may be tried once more.
        if result.stdout or result.returncode == 0 or attempt == 1:
            return result
    return result


def image_base(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    magic = struct.unpack_from("<H", head, pe + 24)[0]
    return struct.unpack_from("<Q" if magic == 0x20B else "<I", head, pe + 24 + (24 if magic == 0x20B else 28))[0]


def bare(name):
    """A function's name without parameters, qualifiers and scope."""
    s = re.sub(r"\)( const| volatile| &&| &| noexcept)+$", ")", name.strip())
    if s.endswith(")"):
        depth = 0
        for i in range(len(s) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(s[i], 0)
            if depth == 0:
                s = s[:i]
                break
    return re.split(r"::|\.", s)[-1]


def addr2line_frames(address):
    out = subprocess.run([args.addr2line, "-f", "-C", "-i", "-e", args.exe, "%#x" % address], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    plain = demangle_left(out[0::2], "c++filt")
    frames = []
    for i in range(0, len(out) - 1, 2):
        where, _, line = re.sub(r" \(discriminator \d+\)$", "", out[i + 1]).rpartition(":")
        frames.append((bare(plain.get(out[i], out[i])), os.path.splitext(os.path.basename(where))[0], int(line) if line.isdigit() else 0))
    return frames


def exception_thread(text):
    """The caption line and the frame rows of the report's first thread
    section: dicts of Address, Module, Unit, Class, Procedure, Line."""
    stack = text[text.index("Call Stack Information:"):text.index("\r\nModules Information:")]
    lines = stack.split("\r\n")
    titles = [c.strip() for c in lines[2].strip("|").split("|")]
    column = {name: next(i for i, t in enumerate(titles) if t.startswith(name))
              for name in ("Address", "Module", "Unit", "Class", "Procedure", "Line")}
    caption, rows = None, []
    for line in lines[4:]:
        if "Thread:" in line:
            if caption is not None:
                break  # the next thread
            caption = line.strip("|").strip()
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == len(titles) and re.fullmatch(r"[0-9A-F]{8,16}", cells[column["Address"]]):
            rows.append({name: cells[i] for name, i in column.items()})
    return caption, rows


def module_bases(text):
    """Module file name (lower case) -> handle, from the report's module table."""
    bases = {}
    section = text[text.index("Modules Information:"):]
    for line in section.split("\r\n")[4:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) >= 2 and re.fullmatch(r"[0-9A-F]{8,16}", cells[0]):
            bases[cells[1].lower()] = int(cells[0], 16)
    return bases


def machine(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    return struct.unpack_from("<H", head, struct.unpack_from("<I", head, 0x3C)[0] + 4)[0]


def system_file(module):
    """Wine's own file of a system module, of the probe's machine."""
    folder = "x86_64-linux-gnu/wine/x86_64-windows" if machine(args.exe) == 0x8664 else "i386-linux-gnu/wine/i386-windows"
    path = os.path.join("/usr/lib", folder, module.lower())
    return path if os.path.exists(path) else None


def system_routine(module, base, address):
    """The routine that holds Address of a loaded system module, by the
    symbol table of Wine's own file of it (nm: the nearest code symbol at or
    below the address)."""
    path = system_file(module)
    if path is None:
        return None
    nm = re.sub(r"addr2line$", "nm", args.addr2line)
    wanted = address - base + image_base(path)
    best = None
    for line in subprocess.run([nm, "--defined-only", path], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "Tt" and not parts[2].startswith("."):
            start = int(parts[0], 16)
            if start <= wanted and (best is None or start > best[0]):
                best = (start, parts[2])
    return best[1].lstrip("_").split("@")[0] if best else None


def frame_name(row):
    return bare(row["Procedure"]) if row["Procedure"] else "-"


def check_case(name, chain):
    report = os.path.join(args.work, name + ".txt")
    if os.path.exists(report):
        os.remove(report)
    result = run([name, "Z:" + report.replace("/", "\\")])
    if not check(result.returncode == 0 and os.path.exists(report),
                 f"{name}: probe exit code {result.returncode} {result.stderr[-1000:]}"):
        return
    with open(report, "rb") as f:
        text = f.read().decode("utf-8")
    caption, rows = exception_thread(text)
    check(caption is not None and caption.startswith("*Exception Thread:"),
          f"{name}: the first thread's caption is the exception thread's: {caption!r}")
    exe = os.path.basename(args.exe).lower()
    bases = module_bases(text)
    rebase = image_base(args.exe) - bases.get(exe, image_base(args.exe))

    # Our frames against addr2line: the rows of one address are its chain.
    i = 0
    while i < len(rows):
        row = rows[i]
        address = int(row["Address"], 16)
        j = i
        while j < len(rows) and rows[j]["Address"] == row["Address"]:
            j += 1
        same = rows[i:j]
        if row["Module"].lower() == exe:
            frames = addr2line_frames(address + rebase)
            if frames and frames[0][0] != "??":
                have = [(frame_name(r), r["Unit"], int(r["Line"].split("[")[0] or 0)) for r in same]
                # The 32-bit addr2line drops one leading underscore of a C
                # name ("_tmainCRTStartup"): leading underscores do not count.
                have = [(n.lstrip("_"), u, l) for n, u, l in have]
                frames = [(n.lstrip("_"), u, l) for n, u, l in frames]
                check(have == frames, f"{name}: {row['Address']}: rows {have}, addr2line -i {frames}")
        i += len(same)

    # The known chain, in order, from the first row.
    print(f"{name}: " + " ".join(f"{r['Module'] or '?'}!{frame_name(r)}@{r['Address']}" for r in rows[:8]))
    want = chain.split()
    check(len(rows) >= len(want), f"{name}: {len(rows)} rows for a chain of {len(want)}")
    for k, (expected, row) in enumerate(zip(want, rows)):
        if expected == "-":
            check(int(row["Address"], 16) == 0 and not row["Procedure"] and not row["Unit"],
                  f"{name}: row {k} is the fault at address 0 without a name: {row}")
        elif "!" in expected:
            module, routine = expected.split("!")
            possible = re.fullmatch(r"\(possible (\S+)\+\d+\)", row["Procedure"])
            if possible and row["Module"].lower() == module.lower():
                # Named from the nearest export, marked as a guess: right only
                # when the address really lies in another, unexported routine
                # (a return address is judged at its call).
                address = int(row["Address"], 16) - (1 if k > 0 else 0)
                inside = system_routine(module, bases.get(module.lower(), 0), address)
                check(possible.group(1) == routine and inside is not None and inside != routine,
                      f"{name}: row {k} is {module}!{routine}, marked possible while the "
                      f"module's symbols name {inside}: {row}")
            else:
                check(row["Module"].lower() == module.lower() and frame_name(row) == routine,
                      f"{name}: row {k} is {module}!{routine}: {row}")
        else:
            check(row["Module"].lower() == exe and frame_name(row) == expected,
                  f"{name}: row {k} is {expected} of the probe: {row}")


def main():
    os.makedirs(args.work, exist_ok=True)
    listing = run(["--list"], timeout=60)
    cases = re.findall(r"^CASE (\S+) (.+)$", listing.stdout, re.M)
    check(len(cases) > 0, f"the probe lists its chains: {listing.stdout!r}")
    for name, chain in cases:
        if not args.case or name in args.case:
            check_case(name, chain.strip())


main()
if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("known call chains passed")
