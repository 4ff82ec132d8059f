#!/usr/bin/env python3
"""The resource-leak filter of a real program under Wine, checked from outside.

Runs the resource fixture (whose ELDATA resource, read back with wrestool,
turns the filter on). objdump reads the fixture's import table: every
watched call it makes is imported from its library, and the import slots,
found from objdump's first-thunk addresses, hold a wrapper while the filter
runs and the real function when the command line turns it off. The leak
reports of each mode are compared line by line with texts built here from
the handles the fixture prints; addr2line names the function that made a
leaked call as the report's first call.
Usage: resleaks_wine.py LOADER FIXTURE_EXE POINTER_SIZE ADDR2LINE OBJDUMP
"""
import os
import re
import struct
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

loader, fixture = sys.argv[1:3]
pointer_size = int(sys.argv[3])
addr2line, objdump = sys.argv[4:6]
digits = 2 * pointer_size
failed = 0
passed = 0


def check(ok, what, detail=""):
    global failed, passed
    if ok:
        passed += 1
        print(f"ok   {what}")
    else:
        failed += 1
        print(f"FAIL {what}: {detail}")


def run(*args, env=None):
    r = subprocess.run([loader, fixture, *args], capture_output=True, timeout=scaled(120), env=env)
    out = r.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
    return r.returncode, out, r.stderr.decode("utf-8", "replace")


def hexp(value):
    return "$" + format(value, f"0{digits}X")


def text(type_name, api, params):
    return f"{type_name} - API: {api}" + ("(" + ", ".join(hexp(p) for p in params) + ")" if params else "")


def values(out):
    return {k: int(v, 16) for k, v in (l.split("=", 1) for l in out if re.fullmatch(r"[A-Z]+=[0-9A-F]+", l))}


def leaks(out):
    return [l.split("|")[1:] for l in out if l.startswith("LEAK|")]


def function_of(address):
    fn = subprocess.run([addr2line, "-f", "-C", "-e", fixture, address], capture_output=True, text=True).stdout
    return fn.splitlines()[0] if fn else ""


# The resource as the linker stored it: catching (bit 9) and switches (bit 16).
raw = subprocess.run(["wrestool", "-x", "--raw", "-t", "10", "-n", "ELDATA", fixture], capture_output=True).stdout
check(len(raw) >= 63 and struct.unpack_from("<IH", raw) == (0x700FAB10, 7000) and raw[47] & 0x02 and raw[48] & 0x01,
      "ELDATA holds the current layout with resource leaks caught", raw[:64].hex())

# The import table as objdump reads it: {(library, call): import slot RVA}.
headers = subprocess.run([objdump, "-p", fixture], check=True, capture_output=True, text=True).stdout
imports, first_thunk, index, library = {}, None, 0, None
for line in headers.split("The Import Tables", 1)[1].splitlines():
    if line.startswith("The Export Tables") or line.startswith("The Function Table"):
        break
    m = re.match(r"^ [0-9a-f]{8}\s+[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} ([0-9a-f]{8})$", line)
    if m:
        first_thunk, index = int(m.group(1), 16), 0
        continue
    m = re.match(r"^\s*DLL Name: (\S+)", line)
    if m:
        library = m.group(1).lower()
        continue
    m = re.match(r"^\s*[0-9a-f]+\s+\d+\s+(\w+)$", line)
    if m and first_thunk is not None:
        imports[(library, m.group(1))] = first_thunk + index * pointer_size
        index += 1
watched = {("kernel32.dll", c) for c in ("HeapCreate", "HeapDestroy", "HeapAlloc", "HeapReAlloc", "HeapFree",
                                          "HeapLock", "HeapUnlock")}
watched |= {("gdi32.dll", c) for c in ("CreateCompatibleDC", "CreateDCW", "CreateICA", "DeleteDC")}
watched |= {("user32.dll", c) for c in ("GetDC", "ReleaseDC")}
check(watched <= set(imports), "objdump shows the watched calls among the fixture's imports",
      sorted(watched - set(imports)))

slots = [f"{imports[w]:x}:{w[1]}" for w in sorted(watched) if w in imports]
code, out, _ = run("slot", *slots)
states = {l.split("|")[1]: l.split("|")[2] for l in out if l.startswith("SLOT|")}
check(code == 0 and len(states) == len(watched) and set(states.values()) == {"other"},
      "every watched import slot holds a wrapper", (code, out))
code, out, _ = run("slot", *slots, "/EL_DisableResourceLeaks")
states = {l.split("|")[1]: l.split("|")[2] for l in out if l.startswith("SLOT|")}
check(code == 0 and "tracking off" in out and len(states) == len(watched) and set(states.values()) == {"real"},
      "switched off by the command line, nothing is hooked", (code, out))
code, out, _ = run("leaks", "-el_disableresourceleaks")
check(code == 0 and "main done" in out and not leaks(out) and "BEGIN" not in out and "END" not in out,
      "switched off, the end check reports nothing", out)

code, out, _ = run("clean")
check(code == 0 and "tracking on" in out and not leaks(out) and "BEGIN" not in out and "END" not in out
      and out[-2:] == ["BEGIN CHECK", "END CHECK"],
      "a clean run reports nothing and calls only the check hooks", (code, out))

code, out, _ = run("leaks")
v = values(out)
group = lambda g: (g, g)
expected = [
    [text("Heaps", "HeapCreate", [0, 0, 0]), *group("Heaps"), "HeapCreate"],
    [text("HeapMem", "HeapAlloc", [v.get("HEAP", -1), 8, 64]), *group("HeapMem"), "HeapAlloc"],
    [text("HeapMemLock", "HeapLock", [v.get("HEAP", -1)]), *group("HeapMemLock"), "HeapLock"],
]
dcs = sorted([(v.get("SCREENDC", -1), [text("Device Contexts", "GetDC", [0]), "GetDC"]),
              (v.get("MEMDC", -1), [text("Device Contexts", "CreateCompatibleDC", [0]), "CreateCompatibleDC"]),
              (v.get("DISPLAYDC", -1), [text("Device Contexts", "CreateDCW", [v.get("DISPLAYTEXT", -1), 0, 0, 0]),
                                        "CreateDCW"])])
expected += [[t, *group("Device Contexts"), api] for _, (t, api) in dcs]
got = leaks(out)
check(code == 0 and [l[:4] for l in got] == expected
      and out[-4 - len(got):] == ["BEGIN CHECK", "BEGIN"] + [l for l in out if l.startswith("LEAK|")] + ["END", "END CHECK"],
      "each handle still held is reported once, in group and handle order, between the begin and end hooks",
      (code, out, expected))
check(v.get("FAILEDBLOCK") == 0 and v.get("FAILEDDC") == 0, "the failing calls failed (and added nothing)", v)
firsts = {l[3]: function_of(l[4]) for l in got}
check("LeakHeapBlock" in firsts.get("HeapAlloc", "") and "LeakScreenDC" in firsts.get("GetDC", ""),
      "addr2line names the function that made the call as a leak's first call", firsts)

code, out, _ = run("inplace")
v = values(out)
check(code == 0 and v.get("SHRUNK") == v.get("BLOCK") and [l[0] for l in leaks(out)] ==
      [text("HeapMem", "HeapReAlloc", [v.get("HEAP", -1), 0x10, v.get("BLOCK", -1), 32])],
      "a block reallocated in place stays held, under its reallocation", out)

code, out, _ = run("moved")
check(code == 0 and "block moved" in out and [l[:4] for l in leaks(out)] ==
      [["Device Contexts - API: GetDC(" + hexp(0) + ")", "Device Contexts", "Device Contexts", "GetDC"]],
      "a block moved by HeapReAlloc and then freed leaves only the screen DC", out)

code, out, _ = run("threads")
got = leaks(out)
check(code == 0 and len(got) == 8 and all(re.fullmatch(r"HeapMem - API: HeapAlloc\(\$[0-9A-F]{%d}, %s, %s\)"
                                                       % (digits, re.escape(hexp(0)), re.escape(hexp(24))), l[0])
                                          for l in got),
      "eight threads' paired calls leave only each thread's one block", (code, got))

# The refused registrations, and the debugger line of the failing ones
# (this Wine reports OutputDebugString on the seh channel at warn level).
code, out, err = run("hookapi", env=dict(os.environ, WINEDEBUG="+debugstr,warn+seh"))
hooks = [l for l in out if l.startswith("HOOK|")]
check(code == 0 and hooks == [
    "HOOK|FailValueKind3|nil|0000001F",   # a failure value with kind 3: ERROR_GEN_FAILURE
    "HOOK|Kind4NoParam|nil|0000001F",     # kind 4 without a parameter index
    "HOOK|ReleaseFromResult|nil|0000001F",  # a releasing call with index -1
    "HOOK|GetDC|nil|0000000A",            # library not loaded: ERROR_BAD_ENVIRONMENT
    "HOOK|NoSuchCallW|nil|0000000A",      # missing, ends in W: not tried with A and W
    "HOOK|GetDCEx|nil|00000001",          # no wrapper: ERROR_INVALID_FUNCTION
    "HOOK|GetDC|nil|00000057",            # another parameter count: ERROR_INVALID_PARAMETER
], "HookWin32API refuses bad registrations with their last errors", hooks)
lines = re.findall(r'OutputDebugString[AW] (?:L)?"(.*)"', err)
check([l for l in lines if l.startswith("HookWin32API")] ==
      ["HookWin32API failed for " + n for n in ("FailValueKind3", "Kind4NoParam", "ReleaseFromResult")],
      "the argument checks' failures reach the debugger output", lines)

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
