#!/usr/bin/env python3
"""An access violation in a window procedure of the plug-in, inside Benchly
with test options (reporting on, every exception reported, no dialog, the
report log in C:\\BenchlyTestReports), checked from outside under Wine:

- Benchly ends with the fault's code 0xC0000005, as Wine's cmd sees it
  through "start /wait";
- Benchly's manager saved one report log; item 2.3 names the plug-in;
- the log's first call-stack frame is the faulting instruction in
  Fadrel.dll, at the plug-in's own image base, and names the function and
  line that addr2line finds for that address in the plug-in's test variant.

usage: check_plugin_fault.py --wine W --benchly EXE --probe DLL --plugin DLL --addr2line A --objdump O
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("--wine", "--benchly", "--probe", "--plugin", "--addr2line", "--objdump"):
    parser.add_argument(name, required=True)
args = parser.parse_args()

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


# Benchly in a folder of its own: the stand-in plug-in as "Fadrel.dll" loads
# the plug-in's test variant from "plugin\Fadrel.dll" and runs its command 5.
folder = tempfile.mkdtemp(prefix="benchly-fault-")
shutil.copy(args.benchly, os.path.join(folder, "Benchly.exe"))
shutil.copy(args.probe, os.path.join(folder, "Fadrel.dll"))
os.mkdir(os.path.join(folder, "plugin"))
shutil.copy(args.plugin, os.path.join(folder, "plugin", "Fadrel.dll"))
with open(os.path.join(folder, "run.cmd"), "w", newline="\r\n") as f:
    f.write('@start "" /wait "%s"\n@echo exit=%%ERRORLEVEL%%\n' % windows_path(os.path.join(folder, "Benchly.exe")))
reports = os.path.join(os.environ["WINEPREFIX"], "drive_c", "BenchlyTestReports")
shutil.rmtree(reports, ignore_errors=True)

env = dict(os.environ, WINEDEBUG="-all", BENCHLY_PROBE="plugin:5",
           BENCHLY_PROBE_OUT=windows_path(os.path.join(folder, "probe.txt")))
# The time-out bounds Benchly's start, report and end under a busy Wine. A
# Benchly that does not end is a failure; the processes this run started
# (cmd, start and Benchly, one session) are ended then.
run = subprocess.Popen([args.wine, "cmd", "/c", windows_path(os.path.join(folder, "run.cmd"))], cwd=folder, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                       start_new_session=True)
try:
    out = run.communicate(timeout=scaled(240))[0].decode("utf-8", "replace")
except subprocess.TimeoutExpired:
    os.killpg(run.pid, signal.SIGKILL)
    out = run.communicate()[0].decode("utf-8", "replace")
    check(False, "Benchly ended within 240 s")
print(out)
exits = re.findall(r"^exit=(-?\d+)", out, re.M)
code = int(exits[-1]) & 0xFFFFFFFF if exits else None
check(code == 0xC0000005, "Benchly ends with 0xC0000005: %s" % (None if code is None else "%08X" % code))

probe = open(os.path.join(folder, "probe.txt")).read().split() if os.path.exists(os.path.join(folder, "probe.txt")) else []
check(probe[:1] == ["hooks=00000007"] and not any(l.startswith("result=") for l in probe),
      "the plug-in's command never returned: %r" % probe)

logs = [os.path.join(reports, n) for n in os.listdir(reports) if n.endswith(".el")] if os.path.isdir(reports) else []
check(len(logs) == 1, "Benchly saved one report log: %r" % logs)
log = open(logs[0], "rb").read().decode("utf-16") if len(logs) == 1 else ""
check(re.search(r"^\s*2\.3 [^:]*: Fadrel\.dll\s*$", log, re.M) is not None, "item 2.3 names the plug-in")

# The call-stack rows: (address, module, offset, procedure, line).
rows = []
for row in log.splitlines():
    cells = [c.strip() for c in row.strip().strip("|").split("|")]
    if len(cells) == 10 and re.fullmatch(r"[0-9A-F]{8,16}", cells[3]):
        rows.append((int(cells[3], 16), cells[4], int(cells[5], 16), cells[8], cells[9]))
first = rows[0] if rows else (0, "", 0, "", "")
print("first frame: %x %s+%x %s %s" % first)

objdump = subprocess.run([args.objdump, "-p", args.plugin], capture_output=True, text=True, check=True).stdout
base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", objdump, re.M).group(1), 16)
check(first[1] == "Fadrel.dll" and first[0] == base + first[2],
      "the first frame lies in Fadrel.dll at its image base %x" % base)

# The faulting instruction itself (not a return address): addr2line as it is.
found = subprocess.run([args.addr2line, "-f", "-C", "-e", args.plugin, "%x" % first[0]], capture_output=True,
                       text=True, check=True).stdout.splitlines()
function = re.sub(r"\(.*$", "", found[0]).split("::")[-1]
line = found[1].rsplit(":", 1)[1].split()[0]
print("addr2line: %x -> %s line %s" % (first[0], function, line))
check(function == "FadrelTestFault" and first[3].split(".")[-1] == function and first[4].split("[")[0] == line,
      "the first frame names %s line %s as addr2line does: %r" % (function, line, first[3:]))

shutil.rmtree(folder, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
