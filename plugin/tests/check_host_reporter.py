#!/usr/bin/env python3
"""The plug-in's link to the exception reporter of the program that loads it,
checked from outside with the plug-in's test variant and two hosts under
Wine (FadrelReporterHost.cpp):

- a host without the export GetEmberLog: no hook is set, the activation
  handlers ran once, the exception has no stack text and the guard's
  SendResult is 0x8007006E (not handled);
- a host with the exception manager and the export: all nine hooks are set,
  the activation handlers ran once, the exception's stack text comes from
  the host and names the raising function and line as addr2line does, the
  guard's report reaches the host's log (item 2.3 names the plug-in, the
  call stack the raising function) and the plug-in sees the SendResult; so
  does the report of an exception in a window procedure of the plug-in;
- a host whose export misbehaves (FadrelFakeHost.cpp): no manager or a
  failing export is the same as no export; a manager with only
  IStackInfoProvider sets the three stack-information hooks, gives the
  stack text and gets every handle back when the exception is freed;
  failing calls give no handle, no text or nothing plus a debug line each,
  and a failing HandleModuleException leaves the guard with 0x8007006E.

usage: check_host_reporter.py --wine W --plain EXE --reporter EXE --fake EXE --dll DLL --addr2line A --objdump O
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--plain", "--reporter", "--fake", "--dll", "--addr2line", "--objdump"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []
passed = 0


def check(ok, what):
    global passed
    print(("ok   " if ok else "FAIL ") + what)
    if ok:
        passed += 1
    else:
        failures.append(what)


def run(exe, *extra, debug=False):
    # This Wine reports OutputDebugString on the seh channel at warn level; others on debugstr.
    env = dict(os.environ, WINEDEBUG="+debugstr,warn+seh" if debug else "-all")
    done = subprocess.run([args.wine, exe, "Z:" + args.dll.replace("/", "\\"), *extra], env=env,
                          capture_output=True, timeout=scaled(240), stdin=subprocess.DEVNULL)
    out = done.stdout.decode("utf-8", "replace")
    values = {}
    for line in out.splitlines():
        name, _, value = line.partition(" ")
        values[name] = value
    if debug:
        # Each line once: from the seh channel where it reports them, else from debugstr.
        lines = done.stderr.decode("utf-8", "replace").splitlines()
        channel = ":seh:OutputDebugString" if any(":seh:OutputDebugString" in line for line in lines) else ":debugstr:"
        values["debug"] = [m.group(1) for line in lines if channel in line
                           for m in [re.search(r"EAppDLL: (\w+) failed with error \$8000FFFF", line)] if m]
    return done.returncode, out, values


def image_base():
    text = subprocess.run([args.objdump, "-p", args.dll], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", text, re.M).group(1), 16)


def addr2line(address):
    """Function (bare name) and line of the call site before a return address."""
    text = subprocess.run([args.addr2line, "-f", "-C", "-e", args.dll, "%x" % (address - 1)],
                          capture_output=True, text=True, check=True).stdout.splitlines()
    function = re.sub(r"\(.*$", "", text[0]).split("::")[-1]
    line = text[1].rsplit(":", 1)[1].split()[0]
    return function, line


def frame_rows(text):
    """The call-stack rows: (address, module, unit, procedure, line, class)."""
    rows = []
    for row in re.split(r"\s\|\s|\n", text):
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) == 10 and re.fullmatch(r"[0-9A-F]{8,16}", cells[3]):
            rows.append((int(cells[3], 16), cells[4], cells[6], cells[8], cells[9], cells[7]))
    return rows


base = image_base()

# A host without the export.
code, out, plain = run(args.plain)
print(out)
check(code == 0 and "unloaded" in plain, "the plain host loads and unloads the plug-in (exit %d)" % code)
check(plain.get("hooks") == "000", "without the export no hook is set: %s" % plain.get("hooks"))
check(plain.get("activations") == "00000001", "activation handlers ran once: %s" % plain.get("activations"))
check(plain.get("stack-text") == "", "no stack text without the host")
check(plain.get("send-result") == "8007006E", "the guard's exception is not handled: %s" % plain.get("send-result"))
check(plain.get("info-result") == "FFFFFFFE" and plain.get("nil-result") == "-2", "no entry hook is there to call")

# A host with the manager and the export.
host_folder = folder = tempfile.mkdtemp(prefix="fadrel-host-")
code, out, host = run(args.reporter, "Z:" + folder.replace("/", "\\"))
print(out)
check(code == 0 and "unloaded" in host, "the reporter host loads and unloads the plug-in (exit %d)" % code)
check(host.get("hooks") == "1FF", "all nine hooks are set: %s" % host.get("hooks"))
check(host.get("activations") == "00000001", "activation handlers ran once: %s" % host.get("activations"))
check(host.get("info-result") == "8007006E", "HandleInfoHook answers not handled with all else cleared: %s"
      % host.get("info-result"))
check(host.get("nil-result") == "1", "the three information hooks answer nil: %s" % host.get("nil-result"))

raise_at = base + int(host.get("stack-raise", "0") or "0", 16)
function, line = addr2line(raise_at)
print("addr2line: %x -> %s line %s" % (raise_at, function, line))
rows = frame_rows(host.get("stack-text", ""))
first = rows[0] if rows else None
check(first is not None and first[1] == "Fadrel.dll" and first[0] in range(raise_at - 16, raise_at),
      "the host's stack text starts at the raise in Fadrel.dll: %r" % (first,))
check(first is not None and first[3] == function and first[4].split("[")[0] == line,
      "its first frame names %s line %s as addr2line does: %r" % (function, line, first))

send_raise = base + int(host.get("send-raise", "0") or "0", 16)
check(host.get("send-result") == "00000000", "the plug-in sees the host's SendResult 0: %s" % host.get("send-result"))
logs = glob.glob(os.path.join(folder, "*.el"))
check(len(logs) == 1, "the host saved one log: %r" % logs)
if logs:
    with open(logs[0], "rb") as f:
        log = f.read().decode("utf-16")
    check(re.search(r"^\s*2\.3 [^:]*: Fadrel\.dll\s*$", log, re.M) is not None, "item 2.3 names the plug-in")
    check(re.search(r"^\s*2\.6 [^:]*: Fadrel test exception\.\s*$", log, re.M) is not None, "item 2.6 has its message")
    log_rows = frame_rows(log)
    check(bool(log_rows) and log_rows[0][0] in range(send_raise - 16, send_raise) and log_rows[0][3] == function,
          "the log's call stack starts at the guard's raise in %s: %r" % (function, log_rows[:1]))

# Hosts whose export misbehaves: mode, hooks, stack text, guard's result,
# calls of slots 3, 4, 5 and HandleModuleException, handles released, debug lines.
FAKES = [
    ("nil", "000", "", "8007006E", "0 0 0 0", "", []),
    ("failing", "000", "", "8007006E", "0 0 0 0", "", ["GetEmberLog"]),
    ("stack-only", "007", "host stack of 1000", "8007006E", "2 1 2 0", "1000 1001", []),
    # The guard's exception gets no handle; HandleModuleException's failure
    # is raised at the guard (one more slot 3 call) and caught there.
    ("all-fail", "1FF", "", "8007006E", "3 0 0 1", "", ["GetExceptionStackInfo"] * 3),
    ("late-fail", "1FF", "", "8007006E", "3 1 3 1", "1000 1002 1001",
     ["GetStackInfoString", "CleanUpStackInfo", "CleanUpStackInfo", "CleanUpStackInfo"]),
]
for mode, hooks, stack, send, calls, released, debug in FAKES:
    code, out, fake = run(args.fake, mode, debug=True)
    got = (fake.get("hooks"), fake.get("activations"), fake.get("stack-text"), fake.get("send-result"),
           fake.get("calls"), fake.get("released"), sorted(fake.get("debug", [])), "unloaded" in fake)
    want = (hooks, "00000001", stack, send, calls, released, sorted(debug), True)
    check(got == want, "host %s: %r" % (mode, got) + ("" if got == want else " wanted %r" % (want,)))

# An exception in a window procedure of the plug-in: its guard hands it to the host.
# The frame above the raise is the guard's, named after the window procedure
# whose body it runs.
folder = tempfile.mkdtemp(prefix="fadrel-window-")
code, out, window = run(args.reporter, "Z:" + folder.replace("/", "\\"), "window")
logs = glob.glob(os.path.join(folder, "*.el"))
log = open(logs[0], "rb").read().decode("utf-16") if len(logs) == 1 else ""
rows = frame_rows(log)
check(code == 0 and window.get("window-result") == "0" and re.search(r"^\s*2\.6 [^:]*: Fadrel test exception in a window", log, re.M)
      and rows and rows[0][3] == "FadrelTestWindowRaise" and any("TestWindowProc" in r[5] + "." + r[3] for r in rows[1:]),
      "the window procedure's guard reports to the host: %r" % (rows[:3],))

for made in (host_folder, folder):
    shutil.rmtree(made, ignore_errors=True)

print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
