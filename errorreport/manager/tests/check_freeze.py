#!/usr/bin/env python3
"""Hang detection judged from outside: runs the freeze probe under Wine and
checks its lines; the addresses the reports carried are named by addr2line
(after the load delta that nm's address of the blocking function gives); the
report of a thread frozen in a message wait is held against the registers
and stack slots the probe read from that thread itself, and the instruction
it marks against objdump's decoding of the report's own code bytes.

usage: check_freeze.py --wine W --exe E --addr2line A --nm N --objdump O
"""
import argparse
import os
import re
import subprocess
import sys

# addr2line -C of a 32-bit program leaves C++ names mangled: they are
# demangled as the library-data checks do.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "eldata", "tests"))
from check_eldata_addr2line import demangle_left  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled, wait_scale  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--exe", "--addr2line", "--nm", "--objdump"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def chain_at(address):
    """The short names of the routines at Address as addr2line -i lists
    them: the innermost inlined routine first, the function that holds them
    last."""
    out = subprocess.run([args.addr2line, "-f", "-i", "-C", "-e", args.exe, f"{address:#x}"], check=True,
                         capture_output=True, text=True).stdout.strip().split("\n")
    names = out[0::2]
    plain = demangle_left(names, "c++filt")
    return [re.sub(r"\(.*$", "", plain.get(n, n)).split("::")[-1] for n in names]


def function_at(address):
    """The function that holds Address (the outermost of an inlined chain)."""
    return chain_at(address)[-1]


def main():
    env = dict(os.environ, WINEDEBUG="-all")
    run = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                                       "tools", "lib", "wine_run.py"), args.wine, args.exe],
                         capture_output=True, text=True, env=env, timeout=scaled(240))
    out = run.stdout
    print(out)
    check(run.returncode == 0, f"probe exit code {run.returncode}: {run.stderr[-2000:]}")
    check("\nEND\n" in out, "the probe ran to its end")

    symbols = subprocess.run([args.nm, args.exe], check=True, capture_output=True, text=True).stdout
    static = re.search(r"^([0-9a-f]+) T _?BlockedMainThread$", symbols, re.M)
    runtime = re.search(r"^BLOCKER ([0-9a-f]+)$", out, re.M)
    check(static is not None and runtime is not None, "the blocking function's address is known")
    if failures:
        return
    delta = int(runtime.group(1), 16) - int(static.group(1), 16)

    check(re.search(r"^OFF running=0$", out, re.M) is not None, "no watcher while 'Freeze Activate' is off")
    check(re.search(r"^ON running=1$", out, re.M) is not None, "a watcher once it is on")
    stopped = re.search(r"^STOPPED running=0 ms=(\d+)$", out, re.M)
    # Under an emulator the probe's periods are this many times longer
    # ("Freeze Timeout" among them).
    scale = wait_scale()
    check(stopped is not None and int(stopped.group(1)) < 2000 * scale, f"stopping the watcher returns: {stopped}")
    blocked = int(re.search(r"^BLOCKED ms=(\d+)$", out, re.M).group(1))

    reports = [m.groupdict() for m in re.finditer(
        r"^REPORT \d+ class=(?P<cls>\S*) address=(?P<address>[0-9a-f]+) suspended=(?P<suspended>\d+) "
        r"watcher=(?P<watcher>\d) after=(?P<after>\d+) message=(?P<message>.*)$", out, re.M)]
    during = [r for r in reports if int(r["after"]) <= blocked + 100]
    # One period of unanswered pings per report: at least two in three periods.
    check(len(during) >= 2, f"two reports or more while blocked {blocked} ms: {reports}")
    for r in reports:
        check(r["cls"] == "EFrozenApplication", f"class {r['cls']}")
        check(r["message"] == "The application seems to be frozen.", f"message {r['message']!r}")
        check(r["suspended"] == "0", f"the frozen thread runs while its report is made: {r}")
        check(r["watcher"] == "1", "reported from the watcher's thread")
        function = function_at(int(r["address"], 16) - delta)
        check(function == "BlockedMainThread", f"report address {r['address']} is in {function}")
    times = [int(r["after"]) for r in during]
    for first, second in zip(times, times[1:]):
        check(second - first >= 900 * scale, f"the next report comes a period later: {times}")
    check(not times or times[0] >= 900 * scale, f"the first report comes after the time-out: {times}")

    # The frames of a frozen thread's information object.
    check(re.search(r"^FRAMES class=EFrozenApplication$", out, re.M) is not None, "a frozen thread's object")
    frames = [(int(m.group(1), 16), m.group(2), m.group(3), m.group(4))
              for m in re.finditer(r"^FRAME ([0-9a-f]+) (\d) (\d) (.*)$", out, re.M)]
    check(len(frames) >= 2, f"the frozen thread's frames: {frames}")
    if frames:
        named = [function_at(a - delta) for a, _, _, _ in frames]
        print("frames by addr2line:", named)
        check(named[0] == "BlockedMainThread", f"the first frame is the blocking function: {named}")
        # Where the thread is caught inside a routine inlined into the
        # blocking function (the atomic load it spins on), the report's first
        # rows are that inline chain, as addr2line -i gives it for the
        # address, ending at the blocking function.
        chain = chain_at(frames[0][0] - delta)
        head = frames[:len(chain)]
        check([f[3] for f in head] == chain, f"the first rows are addr2line's chain {chain}: {head}")
        check(all(f[0] == frames[0][0] for f in head), f"the chain's rows share the address: {head}")
        check(all(f[1] == "1" for f in frames), "every frame is the frozen thread's")
        check(all(f[2] == "0" for f in frames[:2]), "no frame is marked as the faulting line")

    other_threads(out)
    waiting_report(out)
    reports_beside_the_watcher(out, delta, scale)


def reports_beside_the_watcher(out, delta, scale):
    """The main thread's own report, slowed past the time-out, is no hang;
    a hang right after it is reported a whole period after its end; a
    report of the main thread made while the watcher reports both land."""
    check(re.search(r"^AGAIN running=1$", out, re.M) is not None, "the watcher runs again")
    slowed = re.search(r"^SLOWED end=(\d+) during=(\d)$", out, re.M)
    check(slowed is not None, "the slowed report ended")
    if slowed is None:
        return
    end = int(slowed.group(1))
    check(end >= 2500 * scale, f"the main thread's report was slowed past the time-out: {end} ms")
    handled = [m.groupdict() for m in re.finditer(
        r"^HANDLED \d+ class=(?P<cls>\S*) address=(?P<address>[0-9a-f]+) main=(?P<main>\d) stage=(?P<stage>\d) "
        r"after=(?P<after>\d+) message=(?P<message>.*)$", out, re.M)]
    print("handled beside the watcher:", handled)
    frozen = [h for h in handled if h["cls"] == "EFrozenApplication"]
    faults = [h for h in handled if h["cls"] != "EFrozenApplication"]
    check([h["message"] for h in faults] ==
          ["the main thread's slowed report.", "the main thread's report during a hang report."],
          f"both of the main thread's reports were handled, in order: {faults}")
    check(all(h["main"] == "1" for h in faults), f"the main thread made its own reports: {faults}")
    during = [h for h in frozen if h["stage"] == "1"]
    check(not during, f"no hang report while the main thread made its own report: {during}")
    after = [h for h in frozen if h["stage"] == "2"]
    check(len(after) == 1, f"one hang report of the spin after the report: {after}")
    if after:
        hang = after[0]
        check(hang["main"] == "0", "the hang is reported from the watcher's thread")
        function = function_at(int(hang["address"], 16) - delta)
        check(function == "BlockedMainThread", f"the hang report's address {hang['address']} is in {function}")
        check(int(hang["after"]) - end >= 900 * scale,
              f"the hang is counted from the end of the report ({end} ms): {hang['after']} ms")
        second = [h for h in faults if h["stage"] == "3"]
        check(len(second) == 1 and int(second[0]["after"]) >= int(hang["after"]),
              f"the main thread's second report comes while or after the hang's: {second}")

def other_threads(out):
    """While the watcher (of the probe's own class) runs, a report's other
    threads hold the probe's idle thread and not the watcher."""
    watcher = re.search(r"^WATCHER id=(\d+) tracked=(\d) class=(.*)$", out, re.M)
    check(watcher is not None and watcher.group(2) == "1", f"the watcher is a tracked thread: {watcher}")
    check(watcher is not None and watcher.group(3) != "TDefaultFreezeThread",
          f"the watcher runs the probe's own class: {watcher}")
    others = re.search(r"^OTHERS idle=(\d) watcher=(\d)$", out, re.M)
    check(others is not None and others.group(1) == "1", f"the other threads are listed: {others}")
    check(others is not None and others.group(2) == "0", f"the watcher is not among them: {others}")


def section(report, caption):
    """The lines of a report section after its caption and rule."""
    lines = report.split("\n")
    for i, line in enumerate(lines):
        if line.rstrip() == caption + ":":
            body = []
            for rest in lines[i + 2:]:
                if not rest.strip():
                    break
                body.append(rest.rstrip())
            return body
    return []


def objdump_first(code, ip, bits):
    """objdump's mnemonic of the instruction at the start of Code (at IP)."""
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"freeze-code-{os.getpid()}.bin")
    with open(path, "wb") as f:
        f.write(code)
    machine = "i386:x86-64" if bits == 64 else "i386"
    out = subprocess.run([args.objdump, "-D", "-b", "binary", "-m", machine, "-M", "intel",
                          f"--adjust-vma={ip:#x}", path], check=True, capture_output=True, text=True).stdout
    os.remove(path)
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\t[0-9a-f ]+\t(\S+)", line)
        if m and int(m.group(1), 16) == ip:
            return m.group(2)
    return None


def waiting_report(out):
    """The report of the main thread frozen in MsgWaitForMultipleObjectsEx."""
    contexts = re.findall(r"^WAITCONTEXT read=(\d) ip=([0-9a-f]+) sp=([0-9a-f]+) bx=([0-9a-f]+)$", out, re.M)
    check(len(contexts) == 2 and all(c[0] == "1" for c in contexts), f"the probe read the context: {contexts}")
    check(len(contexts) == 2 and contexts[0] == contexts[1], f"the waiting thread stood still: {contexts}")
    body = re.search(r"^WAITREPORT begin\n(.*)\nWAITREPORT end$", out, re.M | re.S)
    check(body is not None, "a report of the waiting thread")
    if failures:
        return
    ip, sp, bx = (int(v, 16) for v in contexts[0][1:])
    report = body.group(1).replace("\r", "")
    check(re.search(r"^WAITINFO thread=1 stack=" + f"{sp:x}$", out, re.M) is not None,
          "the object is of the frozen thread, its stack point the thread's stack pointer")

    address = re.search(r"2\.2 Address: ([0-9A-F]+)", report)
    check(address is not None and int(address.group(1), 16) == ip,
          f"item 2.2 is where the thread stands ({ip:X}): {address and address.group(1)}")

    registers = dict(re.findall(r"([A-Z0-9]{2,3}) ?: ([0-9A-F?]+ *)", "\n".join(section(report, "Registers"))))
    registers = {k: v.strip() for k, v in registers.items()}
    bits = 64 if "RIP" in registers else 32
    prefix = "R" if bits == 64 else "E"
    for name, value in ((prefix + "IP", ip), (prefix + "SP", sp), (prefix + "BX", bx), ("EXP", ip), ("STK", sp)):
        got = registers.get(name, "")
        check(re.fullmatch(r"[0-9A-F]+", got) is not None and int(got, 16) == value,
              f"{name} is {value:X} as the thread's context gives it: {got!r}")

    # The stack dump: its lowest line is the stack pointer, its values the
    # slots there; its code column starts at the thread's address.
    dump = [re.match(r"^([0-9A-F]+): ([0-9A-F?]+)   ([0-9A-F]+): ((?:[0-9A-F?]{2} ){16})", line)
            for line in report.split("\n") if re.match(r"^[0-9A-F]+: [0-9A-F?]+   [0-9A-F]+: ", line)]
    check(len(dump) == 16 and all(dump), f"16 stack dump lines: {len(dump)}")
    if len(dump) == 16 and all(dump):
        width = 8 if bits == 64 else 4
        check(int(dump[-1].group(1), 16) == sp, f"the stack dump starts at the stack pointer {sp:X}: {dump[-1].group(1)}")
        slots = [int(v, 16) for v in re.search(r"^WAITSTACK (.*)$", out, re.M).group(1).split()]
        values = [int(m.group(2), 16) if "?" not in m.group(2) else None for m in reversed(dump)]
        addresses = [int(m.group(1), 16) for m in reversed(dump)]
        check(addresses == [sp + width * k for k in range(16)], "the dump's stack addresses rise from the pointer")
        check(values == slots, f"the dump holds the frozen thread's stack slots: {values} {slots}")
        check(int(dump[0].group(3), 16) == ip, f"the code dump starts at the thread's address: {dump[0].group(3)}")
        code = bytes(int(b, 16) for b in dump[0].group(4).split())
        mnemonic = objdump_first(code, ip, bits)
        marked = [line for line in section(report, "Assembler Information") if "<-- EXCEPTION" in line]
        check(len(marked) == 1, f"one line marked: {marked}")
        if marked and mnemonic:
            fields = marked[0].split()
            check(int(fields[0], 16) == ip, f"the marked instruction is the thread's address: {marked[0]}")
            check(fields[1].lower() == mnemonic.lower(),
                  f"decoded from that address as objdump decodes it ({mnemonic}): {marked[0]}")
    # routines named only by their exports too (no line, no negative offset)
    negative = re.findall(r"Line=\d+ - Offset=-\d+", report)
    check(not negative, f"no line's offset is negative: {negative}")
    check("hang detection thread" not in report, "the watcher's thread is not in the report")


main()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("all checks passed")
