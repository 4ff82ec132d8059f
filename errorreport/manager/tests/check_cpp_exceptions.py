#!/usr/bin/env python3
"""C++ exceptions of another module and forged raises of a C++ throw's code,
reported by the whole facility under Wine and judged from outside. The probe
and the plug-in DLL (built with g++ alone) run from a folder of their own,
one case per run (CppExceptionProbe.cpp lists them), through Wine's cmd,
which gives the probe's full exit code. For each case:

- the probe's report log holds exactly one report;
- a C++ exception names its type as c++filt -t demangles the mangled name
  that the plug-in's file holds for its type information, and its what()
  text; a type not derived from std::exception has no message;
  the exception's address (2.2) lies, by addr2line, in the plug-in's routine
  that threw, is, by objdump, that routine's call of __cxa_throw (or of
  its wrapper), and 2.3 names the plug-in;
- the exception thread's stack runs from the throw through the plug-in's
  entry into the probe's chain of calls, row by row as addr2line places each
  address (rebased from the report's modules section to the images' bases
  in their PE headers), and then on through nothing but the probe's start
  and the system's thread start, kernel32 and ntdll last; every row of the
  probe's own code (a source of the tree) carries the unit, procedure and
  line that addr2line -f -C -i gives it;
- a forged raise (a header on a released page or in code; fifteen random
  parameters; one parameter pointing at random bytes; a readable header
  with the C++ class tag whose type information and vtable are low, random,
  released, in code, in writable data or real; one with an exception_ptr's
  tag; a real one raised non-continuable, as a 32-bit module's terminate
  handler raises the throw it hands on) is an unknown exception:
  "EExternalException" with the text of an external exception of code
  20474343, no second fault (one report, the raise's code as the exit code
  of the process or of the thread that raised it), nothing it points at
  is called, and its stack holds the probe's calls that raised it;
- the probe's own throw, caught in the probe (on the main thread and on a
  thread of its own) and handed on, is judged the same way against the
  probe's file: its stack is the one at the throw, every caller up to the
  thread's start, although the catch has reused those frames' stack; so
  is it when the manager builds its stack at once rather than deferred
  (the option DeferredCallStacks=0), no row between the throw and the
  thread's start that is no frame;
- a caught exception lets the probe go on and end with 0; one that leaves
  a thread's routine ends that thread (with 31 where the thread registry
  started it, else with the raise's code) and the probe goes on.

In the 32-bit build (the probe's PE header tells) each module unwinds with
its own runtime's DWARF-2 tables: the plug-in's throw finds no handler in
the probe's frames and ends in the plug-in's terminate, whose handler (our
runtime's) hands it on to the probe's facility as GCC's raise of a throw
from the throw site. The user gets the same report (type, message, throw
site, stack from the throw), once, and the thread that threw ends with the
raise's code: the process for the main thread ("caught" there never
catches), else that thread alone, registered or not. The probe's own throws
unwind within the probe and are caught in both builds.

A foreign plug-in (the same plug-in built without our throw wrapper, as a
third party builds it) differs in the 32-bit build only: its throw ends in
its own runtime's terminate handler, which aborts through the process's C
runtime. The user gets a report of the abnormal end, once: an unknown
exception ("EExternalException", external exception 40000015) whose stack
runs from the C runtime's raise and still holds the throw's frames (nothing
was unwound), and the C runtime's exit code 3 for the process, whichever
thread threw. So does its throw on the main thread in the 64-bit build.

usage: check_cpp_exceptions.py --wine W --probe EXE --plugin DLL --foreign-plugin DLL --addr2line A
                               --source-root DIR
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
for name in ("--wine", "--probe", "--plugin", "--foreign-plugin", "--addr2line", "--source-root"):
    parser.add_argument(name, required=True)
args = parser.parse_args()
sys.path.insert(0, os.path.join(args.source_root, "tools", "eldata", "tests"))
from check_eldata_addr2line import addr2line, shown_name  # noqa: E402
sys.path.insert(0, os.path.join(args.source_root, "tools", "lib"))
from test_waits import scaled  # noqa: E402

root = os.path.realpath(args.source_root) + os.sep

PROBE = "cpp_exception_probe.exe"
PLUGIN = "cpp_exception_plugin.dll"
FOREIGN = "cpp_exception_foreign_plugin.dll"
RAISE_CODE = 0x20474343
ABORT_EXIT = 3  # the C runtime's exit code after abort
ABNORMAL_END_CODE = "40000015"  # an abnormal end's code in the report
MESSAGE = "Probe plug-in: runtime_error out of an entry point"

# case: the probe's exit code, the exit code of its thread (None: no
# thread), the type's mangled name in the plug-in (None: an unknown
# exception), the message (for an unknown exception the code its text
# names, None for the raise's), and the chain from the top of the stack as
# (module, function) rows.
THROWN = [(PLUGIN, "ThrowRuntimeErrorInPlugin"), (PLUGIN, "ProbeThrowRuntimeError"), (PROBE, "CallPluginEntry")]
# The probe's own throw, caught in the probe and handed on.
OWN_MESSAGE = "Probe: runtime_error of its own"
OWN_THROWN = [(PROBE, "ThrowInProbe"), (PROBE, "CallPluginEntry"), (PROBE, "RunCaught")]
FOREIGN_THROWN = [(FOREIGN, "ThrowRuntimeErrorInPlugin"), (FOREIGN, "ProbeThrowRuntimeError"),
                  (PROBE, "CallPluginEntry")]
THREAD_EXIT = 31  # a registered thread whose routine let an exception out
CASES = {
    "caught-runtime-error": (0, None, "St13runtime_error", MESSAGE,
                             THROWN + [(PROBE, "RunCaught"), (PROBE, "RunCase"), (PROBE, "main")]),
    "caught-plain-type": (0, None, "18PluginProbeFailure", "",
                          [(PLUGIN, "ThrowFailureInPlugin"), (PLUGIN, "ProbeThrowPlainType"),
                           (PROBE, "CallPluginEntry"), (PROBE, "RunCaught"), (PROBE, "RunCase"), (PROBE, "main")]),
    "caught-own-error": (0, None, "St13runtime_error", OWN_MESSAGE, OWN_THROWN + [(PROBE, "RunCase"), (PROBE, "main")]),
    "thread-caught-own-error": (0, 0, "St13runtime_error", OWN_MESSAGE, OWN_THROWN + [(PROBE, "CaughtThreadEntry")]),
    "caught-own-error-undeferred": (0, None, "St13runtime_error", OWN_MESSAGE,
                                    OWN_THROWN + [(PROBE, "RunCase"), (PROBE, "main")]),
    "thread-caught-own-error-undeferred": (0, 0, "St13runtime_error", OWN_MESSAGE,
                                           OWN_THROWN + [(PROBE, "CaughtThreadEntry")]),
    "thread-runtime-error": (0, THREAD_EXIT, "St13runtime_error", MESSAGE, THROWN + [(PROBE, "ThreadEntry")]),
    "system-thread-runtime-error": (0, RAISE_CODE, "St13runtime_error", MESSAGE, THROWN + [(PROBE, "ThreadEntry")]),
    # Also in the 64-bit build a throw that no frame of the main thread
    # catches ends in the plug-in's terminate handler.
    "foreign-runtime-error": (ABORT_EXIT, None, None, ABNORMAL_END_CODE,
                              FOREIGN_THROWN + [(PROBE, "RunCase"), (PROBE, "main")]),
    "foreign-thread-runtime-error": (0, RAISE_CODE, "St13runtime_error", MESSAGE,
                                     FOREIGN_THROWN + [(PROBE, "ThreadEntry")]),
    "forged-unreadable-header": (RAISE_CODE, None, None, None,
                                 [(PROBE, "RaiseForged"), (PROBE, "RunCase"), (PROBE, "main")]),
    "forged-random-parameters": (RAISE_CODE, None, None, None,
                                 [(PROBE, "RaiseForged"), (PROBE, "RunCase"), (PROBE, "main")]),
    "forged-random-header": (0, RAISE_CODE, None, None, [(PROBE, "RaiseForged"), (PROBE, "ThreadForged")]),
    "forged-code-header": (RAISE_CODE, None, None, None,
                           [(PROBE, "RaiseForged"), (PROBE, "RunForgedCase"), (PROBE, "RunCase"), (PROBE, "main")]),
}
# Readable headers in writable data that carry the C++ class tag, their type
# information and vtable as the probe's case names them (type-vtable).
for forged in ("low-low", "random-random", "released-released", "code-code", "data-data", "real-low", "real-code",
               "real-data", "real-real"):
    CASES["forged-tag-" + forged] = (RAISE_CODE, None, None, None,
                                     [(PROBE, "RaiseForged"), (PROBE, "RaiseForgedHeader"), (PROBE, "RunForgedCase"),
                                      (PROBE, "RunCase"), (PROBE, "main")])
CASES["forged-dependent-tag"] = CASES["forged-tag-low-low"]
CASES["forged-noncontinuable-tag"] = CASES["forged-tag-low-low"]

WIDE = None  # set from the probe's PE header below: True for the 64-bit build


def build_expectation(case, expected):
    """A case's expectation in the build at hand (see the 32-bit build above)."""
    exit_code, thread_exit, mangled, message, chain = expected
    if WIDE or mangled is None or chain[0][0] == PROBE:
        return expected
    if plugin_of(case)[0] == FOREIGN:
        return (ABORT_EXIT, None, None, ABNORMAL_END_CODE, chain)  # whichever thread threw
    if thread_exit is None:
        return (RAISE_CODE, None, mangled, message, chain)
    return (exit_code, RAISE_CODE, mangled, message, chain)


failures = []


def image_of(module):
    """The file of the probe or of a plug-in."""
    return {PROBE: args.probe, PLUGIN: args.plugin, FOREIGN: args.foreign_plugin}[module]


def plugin_of(case):
    """The plug-in a case loads: its file name and path."""
    return (FOREIGN, args.foreign_plugin) if case.startswith("foreign-") else (PLUGIN, args.plugin)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
    return ok


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def optional_magic(data):
    """The PE optional header's magic: 0x20B for a 64-bit image."""
    return struct.unpack_from("<H", data, struct.unpack_from("<I", data, 0x3C)[0] + 24)[0]


def image_base(path):
    data = open(path, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = optional_magic(data)
    return struct.unpack_from("<Q" if magic == 0x20B else "<I", data, pe + 24 + (24 if magic == 0x20B else 28))[0]


def demangled_type(mangled):
    return subprocess.run(["c++filt", "-t", mangled], capture_output=True, text=True, check=True).stdout.strip()


def reports_of(path):
    """The reports of a log file (UTF-16 with its byte-order mark) as texts."""
    if not os.path.exists(path):
        return []
    data = open(path, "rb").read()
    if data[:2] != b"\xff\xfe":
        return ["(not UTF-16)"]
    text = data[2:].decode("utf-16-le")
    return [c for c in re.split(r"(?:\r\n){4,}", text) if re.search(r"^\s+2\.5 ", c, re.M)]


def item(report, number):
    m = re.search(r"^\s+" + re.escape(number) + r" [^:\r\n]*: ?(.*?)\r?$", report, re.M)
    return m.group(1) if m else None


def table_rows(report, caption):
    """The rows of a report table below its caption, split at "|"."""
    lines = report.split("\r\n")
    start = next((i for i, l in enumerate(lines) if l.startswith(caption + ":")), None)
    if start is None:
        return []
    rows = []
    for line in lines[start + 2:]:
        if not line.strip():
            break
        rows.append(line)
    return rows


def exception_thread(report):
    """(address, module, unit, procedure, line) of the exception thread's rows."""
    rows, inside = [], False
    for line in table_rows(report, "Call Stack Information"):
        if line.startswith("|*Exception Thread") or line.startswith("|Exception Thread"):
            inside = True
            continue
        if not inside or not line.startswith("|") or line.startswith("|-"):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) < 10:
            if cells and cells[0].startswith(("*", "Running", "Calling")) and "Thread" in cells[0]:
                break
            continue
        rows.append((int(cells[3], 16), cells[4], cells[6], cells[8], cells[9].split("[")[0]))
    return rows


def module_bases(report):
    bases = {}
    for line in table_rows(report, "Modules Information"):
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) > 2 and re.fullmatch(r"[0-9A-F]{8,16}", cells[0]):
            bases[cells[1].lower()] = int(cells[0], 16)
    return bases


def named(image, loaded_base, addresses):
    """addr2line's (base name, line, outer, inner, outer's file) for addresses of an image loaded at a base."""
    delta = image_base(image) - loaded_base
    return [(n[0], n[1], n[2], n[3], n[4]) for n in addr2line(args.addr2line, image, [a + delta for a in addresses])]


def instruction_at(image, loaded_base, address):
    """objdump's text of the instruction at an address of an image loaded at a base (None: no instruction starts there)."""
    at = address + image_base(image) - loaded_base
    objdump = re.sub(r"addr2line$", "objdump", args.addr2line)
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--start-address=0x%x" % at,
                          "--stop-address=0x%x" % (at + 16), image], capture_output=True, text=True).stdout
    m = re.search(r"^\s*0*%x:\s*(.*?)\s*$" % at, out, re.M)
    return m.group(1) if m else None


def run_case(folder, case):
    with open(os.path.join(folder, "run.cmd"), "w", newline="\r\n") as f:
        f.write('@"%s" %s\n@echo exit=%%ERRORLEVEL%%\n' % (windows_path(os.path.join(folder, PROBE)), case))
    env = dict(os.environ, WINEDEBUG="-all")
    for attempt in range(2):
        run = subprocess.run([args.wine, "cmd", "/c", windows_path(os.path.join(folder, "run.cmd"))], cwd=folder,
                             env=env, capture_output=True, timeout=scaled(240), stdin=subprocess.DEVNULL)
        out = run.stdout.decode("utf-8", "replace").replace("\r", "")
        exits = re.findall(r"^exit=(-?\d+)$", out, re.M)
        # A run in which Wine did not start the probe printed no line of it.
        if exits and (out.strip() != "exit=" + exits[0] or attempt == 1):
            return out, int(exits[-1]) & 0xFFFFFFFF
    return out, None


def probe_run(case):
    """The probe's output, exit code and reports for Case, in a folder of its own."""
    folder = tempfile.mkdtemp(prefix="cpp-exceptions-")
    try:
        shutil.copy(args.probe, os.path.join(folder, PROBE))
        shutil.copy(args.plugin, os.path.join(folder, PLUGIN))
        shutil.copy(args.foreign_plugin, os.path.join(folder, FOREIGN))
        out, code = run_case(folder, case)
        return out, code, reports_of(os.path.join(folder, "cpp_exception_probe.el"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_case(case, expected, run):
    exit_code, thread_exit, mangled, message, chain = build_expectation(case, expected)
    plugin, plugin_path = plugin_of(case)
    registered = expected[1] == THREAD_EXIT
    out, code, reports = run
    thrower = chain[0][0]
    if not check(code == exit_code, "%s: the probe ends with %s" % (case, "%08X" % exit_code)):
        print("  exit code %s, output %r" % (None if code is None else "%08X" % code, out[-500:]))
    check(("after\n" in out) == (exit_code == 0), "%s: the probe goes on after the case only when it caught it" % case)
    if mangled is None:
        check("trap\n" not in out, "%s: the reporter calls nothing the raise points at" % case)
    if thread_exit is not None:
        check("thread exit=%08X\n" % thread_exit in out, "%s: its thread ends with %08X (%r)" % (case, thread_exit, out))
    if not check(len(reports) == 1, "%s: one report (%d)" % (case, len(reports))):
        for r in reports:
            print(r[:3000])
        return
    report = reports[0]

    if mangled is not None:
        # The name as data, not the tail of a symbol's name (_ZTS..., _ZTI...)
        # or a longer name: the byte before it may be any other (in the
        # 32-bit build the type information object's last address byte).
        check(re.search(rb"(?<![0-9*])(?<!ZTS)(?<!ZTI)" + re.escape(mangled.encode()) + rb"\0",
                        open(image_of(thrower), "rb").read()),
              "%s: %s holds the type name %s" % (case, thrower, mangled))
        check(item(report, "2.5") == demangled_type(mangled),
              "%s: type %r is %r" % (case, item(report, "2.5"), demangled_type(mangled)))
        # A report's message ends with a full stop unless it ends with a mark;
        # without one, the report says so in its own words.
        shown = message + "." if message and message[-1] not in ".!?" else message or "Unknown error message"
        check(item(report, "2.6") == shown, "%s: message %r is %r" % (case, item(report, "2.6"), shown))
        check(item(report, "2.3") == thrower, "%s: module %r" % (case, item(report, "2.3")))
    else:
        check(item(report, "2.5") == "EExternalException", "%s: type %r" % (case, item(report, "2.5")))
        check((item(report, "2.6") or "").startswith("Externe Exception " + (message or "%08X" % RAISE_CODE)),
              "%s: message %r" % (case, item(report, "2.6")))

    bases = module_bases(report)
    images = {PROBE: args.probe, plugin: plugin_path} if plugin in bases else {PROBE: args.probe}
    if not check(PROBE in bases and (plugin in bases or mangled is None or thrower == PROBE),
                 "%s: the modules section names the probe and the plug-in" % case):
        return
    if mangled is not None:
        address = int(item(report, "2.2") or "0", 16)
        image = image_of(thrower)
        where = named(image, bases[thrower], [address])[0]
        check(shown_name(where[3]) == chain[0][1],
              "%s: 2.2 %x lies in %s (addr2line: %s)" % (case, address, chain[0][1], where[3]))
        call = instruction_at(image, bases[thrower], address)
        check(re.match(r"call\s.*<_*(?:_wrap_+)?_cxa_throw>$", call or "") is not None,
              "%s: 2.2 %x is the call of __cxa_throw (objdump: %r)" % (case, address, call))

    rows = exception_thread(report)
    # Each row of the probe and the plug-in, named by addr2line.
    placed = []
    for address, module, unit, procedure, line in rows:
        key = module.lower()
        if key in images:
            base_name, number, outer, inner, outer_file = named(images[key], bases[key], [address])[0]
            ours = os.path.realpath(outer_file).startswith(root) and outer != "??"
            placed.append((key, shown_name(inner), outer if ours else None, base_name, number, unit, procedure, line))
        else:
            placed.append((key, None, None, None, None, unit, procedure, line))
    ours = [(m, f) for m, f, *_ in placed]
    if mangled is not None:
        want = [(m.lower(), f) for m, f in chain]
        ok = check(ours[:len(want)] == want, "%s: the stack starts with the chain %s" % (case, [f for _, f in chain]))
        rest = placed[len(want):]
    else:
        # The system's raise first (for an abnormal end also the plug-in's
        # runtime that ended it, but no row of the probe), then the chain.
        want = [(m.lower(), f) for m, f in chain]
        first = next((i for i, p in enumerate(placed) if p[0] == PROBE or (p[0], p[1]) == want[0]), len(placed))
        ok = check(all(p[0] != PROBE and (p[0] not in images or want[0][0] != PROBE) for p in placed[:first]) and
                   ours[first:first + len(want)] == want,
                   "%s: the system's raise, then the chain %s" % (case, [f for _, f in chain]))
        rest = placed[first + len(want):]
    if not ok:
        for p in placed:
            print("  ", p)
    # A thread that the thread registry started ends with the call that
    # created it.
    created = [(PROBE, "RunOnThread")] if registered else []
    starts = [(m, f) for m, f, *_ in rest]
    check(all(p[0] != plugin for p in rest) and len(rest) >= 2 + len(created) and
          starts[len(starts) - len(created):] == created and rest[len(rest) - len(created) - 1][0] == "ntdll.dll"
          and any(p[0] == "kernel32.dll" for p in rest),
          "%s: then only the probe's start and the thread's start, ntdll last: %s" % (case, starts))
    # Every row of the probe's own code named as addr2line names it (the
    # plug-in has no debug data of ours: only its place counts).
    for module, inner, outer, base_name, number, unit, procedure, line in placed:
        if module != PROBE or outer is None:
            continue
        want = (os.path.splitext(base_name)[0], shown_name(outer), str(number))
        check((unit, procedure, line) == want, "%s: row %s is named %r, addr2line gives %r" % (case, outer,
                                                                                            (unit, procedure, line),
                                                                                            want))


WIDE = optional_magic(open(args.probe, "rb").read(4096)) == 0x20B
only = os.environ.get("CPP_EXCEPTION_CASES")
chosen = [case for case in CASES if not only or case in only.split(",")]
# The probes run a few at a time, each process alone in its folder; the
# judging follows in the table's order.
with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
    runs = list(pool.map(probe_run, chosen))
for case, run in zip(chosen, runs):
    check_case(case, CASES[case], run)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
