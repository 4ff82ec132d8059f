#!/usr/bin/env python3
"""The report run of one exception under Wine, checked from outside.

A Wine prefix of its own gets the mail-client recorder registered as the
"mailto" handler. report_run_tool then runs the report run with the options
of each case; python reads the log file (its "2.x" items), the package
(7z with and without the password, zipfile for comments), the minidump in it
(struct: signature, exception stream with code and thread id), the
recorder's records, the clipboard (xclip), the Documents folder, the
restarted instance's record and the exit codes a Windows-side runner reads.
Usage: check_report_run.py LOADER REPORT_RUN_TOOL RECORDER
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_log import log_reports  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402
from wine_run import run_captured  # noqa: E402

loader, tool_exe, recorder = sys.argv[1:4]
wineserver = os.path.join(os.path.dirname(loader), "wineserver")
failed = 0
PASSWORD = "Geheim-42 pw"


def check(ok, what, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"))
    if not ok:
        failed += 1


root = tempfile.mkdtemp(prefix="tolvane-run-")
env = dict(os.environ, HOME=os.path.join(root, "home"), WINEPREFIX=os.path.join(root, "prefix"),
           WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
if os.path.basename(loader) == "wine":
    env["WINEARCH"] = "win32"
os.makedirs(env["HOME"])
log = os.path.join(root, "recorder.log")
env["TOLVANE_RECORDER_LOG"] = "Z:" + log.replace("/", "\\")
work = os.path.join(root, "work")
os.makedirs(work)


def wine(*args, timeout=300):
    return subprocess.run([loader, *args], env=env, capture_output=True, timeout=scaled(timeout),
                          stdin=subprocess.DEVNULL, cwd=work)


def reg(*args):
    return run_captured([loader, "reg", *args], "check_report_run.py", env=env, timeout=scaled(300), cwd=work)


def unix(path):
    """A path of the prefix as Linux sees it."""
    if path[:2].upper() == "Z:":
        return path[2:].replace("\\", "/")
    assert path[:3].upper() == "C:\\", path
    return os.path.join(env["WINEPREFIX"], "drive_c", *path[3:].split("\\"))


def run(*args):
    r = wine(tool_exe, *args)
    out = r.stdout.decode("utf-8", "replace")
    if not out.strip():  # Wine did not start the program: once more
        print("check_report_run.py: Wine did not start the tool; started again", file=sys.stderr)
        r = wine(tool_exe, *args)
        out = r.stdout.decode("utf-8", "replace")
    values = {}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        values[key] = value.strip()
    return values, out


def records():
    if not os.path.exists(log):
        return []
    out = []
    for line in open(log, encoding="ascii").read().splitlines():
        if line.startswith("ARG "):
            out.append(bytes.fromhex(line[4:]).decode("utf-8"))
    return out


def minidump_exception(data):
    signature, version, count, rva = struct.unpack_from("<4sIII", data, 0)
    assert signature == b"MDMP"
    for i in range(count):
        kind, size, at = struct.unpack_from("<III", data, rva + 12 * i)
        if kind == 6:  # ExceptionStream
            thread, _align, code = struct.unpack_from("<III", data, at)
            return thread, code
    return None


settle = lambda: subprocess.run([wineserver, "-w"], env=env, timeout=scaled(300))
try:
    wine("wineboot", "-i", timeout=600)
    settle()
    server = subprocess.Popen([wineserver, "-p"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    subprocess.run([loader, "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=scaled(300))
    drive_c = os.path.join(env["WINEPREFIX"], "drive_c")
    os.makedirs(os.path.join(drive_c, "rec"))
    os.makedirs(os.path.join(drive_c, "run"))  # the log files' folder
    shutil.copy(recorder, os.path.join(drive_c, "rec", "recorder.exe"))
    r = reg("add", "HKCR\\mailto\\shell\\open\\command", "/ve", "/d", 'C:\\rec\\recorder.exe "%1"', "/f")
    check(r.returncode == 0, "recorder registered as the mail client", r.stderr)

    base = ["b:SaveLogFile=1", "b:sndSendXMLLogCopy=0", "b:PresaveReport=0", "b:sndShowSendDialog=0",
            "b:loDeleteLogAtVersionChange=0", "b:sndDeleteFileAfterSend=0", "i:ErrorsNumberToSave=10", "b:sndShowSuccessMsg=0", "b:sndShowFailureMsg=0",
            "s:SendShellTarget=dev@example.org", "s:SendShellSubject=Crash", "s:SendShellMessage=See the report"]
    CODE = 0xE0ABC123

    # ---- the full run: pre-save, pack with a password, minidump, mail client ----
    kept = os.path.join(root, "kept.elp")
    values, out = run("run", f"{CODE:08X}", *base, "s:OutputPath=C:\\run\\Midlark.el", "b:PresaveReport=1",
                      "b:sndPack=1", "b:sndPackReport=1", "b:sndPackMiniDump=1", "b:sndPackScreenshot=1",
                      "b:sndPackXML=1", "b:sndPackHTML=1", f"s:ZipPassword={PASSWORD}", "b:MiniDumpCreate=1",
                      "s:SenderClasses=TELMailShellSender", "keep=Z:" + kept.replace("/", "\\"))
    check(values.get("result") == "00000000", "the full run succeeds", out)
    check(values.get("actions") == "2 3 0 1 2 3 4 5", "pre-save, show, save and send actions in order", out)
    reports = log_reports(unix(values.get("log", "")))
    check(len(reports) == 1, "the pre-saved copy was replaced by the final save", reports)
    check(reports and reports[-1].get("2.11") == "1", "the log marks the report sent (2.11 = 1)", reports)
    args = records()
    check(any(a.startswith("mailto:dev@example.org") for a in args), "the mail client got the address", args)
    check(values.get("folder-gone") == "1", "the run folder is gone after the dialog", out)
    full_log = values.get("log", "")
    parent = os.path.dirname(unix(values.get("folder", "C:\\x\\").rstrip("\\")))
    check(os.path.isdir(parent) and parent.endswith("855814E0A56449B389EF22CC37DAC8E6"), "the parent folder stays",
          parent)
    ok = subprocess.run(["7z", "t", f"-p{PASSWORD}", kept], capture_output=True)
    check(ok.returncode == 0, "7z accepts the package with the password", ok.stdout[-300:])
    bad = subprocess.run(["7z", "t", "-pwrong", kept], capture_output=True)
    check(bad.returncode != 0, "7z refuses the package with another password")
    with zipfile.ZipFile(kept) as z:
        names = sorted(i.filename for i in z.infolist())
        check(z.comment == b"" and all(i.comment == b"" for i in z.infolist()),
              "an enciphered package has no comments", (z.comment[:40], [i.comment for i in z.infolist()]))
    check("BugReport.mdmp" in names and "BugReport.el" in names,
          "the package holds the report and the minidump", names)
    unpacked = os.path.join(root, "unpacked")
    subprocess.run(["7z", "x", f"-p{PASSWORD}", f"-o{unpacked}", kept], capture_output=True)
    dump = open(os.path.join(unpacked, "BugReport.mdmp"), "rb").read() if os.path.exists(
        os.path.join(unpacked, "BugReport.mdmp")) else b""
    check(dump[:4] == b"MDMP", "the minidump starts MDMP", dump[:8])
    if dump[:4] == b"MDMP":
        check(minidump_exception(dump) == (int(values.get("thread", "0")), CODE),
              "the minidump's exception stream holds the thread and the code", minidump_exception(dump))
    for path in [unix(full_log), *[os.path.join(unpacked, n) for n in os.listdir(unpacked)]]:
        data = open(path, "rb").read()
        check(PASSWORD.encode("utf-16-le") not in data and PASSWORD.encode() not in data,
              "the password is in no file: " + os.path.basename(path))
    check(PASSWORD not in out and all(PASSWORD not in a for a in args), "the password is in no output or address")

    # ---- a password kept for the user (sealed for the user, in the facility's
    # settings) enciphers a package whose options hold none ----
    kept_pw = "Nur fuer mich-7"
    r = wine(tool_exe, "keep-password", "ZipPassword", kept_pw)
    check(r.returncode == 0, "the password is kept for the user", r.stdout)
    stored = reg("query", "HKCU\\Software\\VazideZuz\\EmberLog\\7.0\\Passwords", "/v", "ZipPassword")
    check(stored.returncode == 0 and kept_pw.encode() not in stored.stdout, "the settings hold it sealed, not in the clear",
          stored.stdout[-200:])
    sealed_pkg = os.path.join(root, "sealed.elp")
    # A full-memory minidump (MiniDumpWithFullMemory) is written before the
    # password is unsealed: it does not hold the password.
    values, out = run("run", f"{CODE:08X}", *base, "s:OutputPath=C:\\run\\Sealed.el",
                      "s:SenderClasses=TELMailShellSender", "b:MiniDumpCreate=1", "u:MiniDumpOptions=2",
                      "b:sndPack=1", "b:sndPackReport=1", "b:sndPackMiniDump=1",
                      "keep=Z:" + sealed_pkg.replace("/", "\\"))
    check(os.path.exists(sealed_pkg), "the package of the kept password was made", out)
    for tool, args in (("7z", ["t", f"-p{kept_pw}"]), ("unzip", ["-t", "-P", kept_pw])):
        ok = subprocess.run([tool, *args, sealed_pkg], capture_output=True)
        check(ok.returncode == 0, f"{tool} opens it with the kept password", ok.stdout[-300:])
    for tool, args in (("7z", ["t", "-pwrong"]), ("unzip", ["-t", "-P", "wrong"])):
        bad = subprocess.run([tool, *args, sealed_pkg], capture_output=True, stdin=subprocess.DEVNULL)
        check(bad.returncode != 0, f"{tool} refuses it with another password")
    sealed_files = os.path.join(root, "sealed")
    x = subprocess.run(["7z", "x", f"-p{kept_pw}", f"-o{sealed_files}", sealed_pkg], capture_output=True,
                       stdin=subprocess.DEVNULL)
    check(x.returncode == 0, "7z unpacks it with the kept password", x.stdout[-300:])
    with zipfile.ZipFile(sealed_pkg) as z:
        first = z.infolist()[0]
        check(first.flag_bits & 1, "the entries are enciphered", first.flag_bits)
        try:
            z.read(first)
            check(False, "python's zipfile refuses it without the password")
        except RuntimeError:
            pass
        z.setpassword(kept_pw.encode())
        # Python's zipfile deciphers in pure Python: the full-memory minidump
        # whole would take it most of a minute, so of that entry it reads the
        # first 64 KiB (7z and unzip tested every entry whole above); it reads
        # every other entry whole, which checks its CRC-32 as testzip does.
        unread = []
        for info in z.infolist():
            dump = info.filename == "BugReport.mdmp"
            try:
                with z.open(info) as entry:
                    data = entry.read(1 << 16) if dump else entry.read()
            except (zipfile.BadZipFile, RuntimeError) as error:
                unread.append(f"{info.filename}: {error}")
                continue
            path = os.path.join(sealed_files, info.filename)
            whole = open(path, "rb").read() if os.path.isfile(path) else None
            check(whole is not None and (whole[:len(data)] if dump else whole) == data,
                  "python's zipfile and 7z read the same bytes: " + info.filename)
            whole = whole or b""
            if dump:
                check(whole[:4] == b"MDMP" and len(whole) > 1 << 20, "the full-memory minidump was made", len(whole))
            check(kept_pw.encode("utf-16-le") not in whole and kept_pw.encode() not in whole,
                  "the kept password is in no packed file: " + info.filename)
        check(not unread, "python's zipfile reads every entry with the password", unread)
    args = records()
    check(kept_pw not in out and all(kept_pw not in a for a in args), "the kept password is in no output or address")
    r = wine(tool_exe, "keep-password", "ZipPassword", "")
    check(r.returncode == 0, "the kept password is removed")

    # ---- kept values that are no password sealed for the user: never taken
    # for "no password"; nothing is packed, sent or left behind ----
    passwords_key = "HKCU\\Software\\VazideZuz\\EmberLog\\7.0\\Passwords"
    for what, stored in (("an empty value", ""), ("a password in the clear", "Geheim 42"),
                         ("text that is not hexadecimal", "zz00")):
        r = reg("add", passwords_key, "/v", "ZipPassword", "/t", "REG_SZ", "/d", stored, "/f")
        q = reg("query", passwords_key, "/v", "ZipPassword")
        check(r.returncode == 0 and b"ZipPassword" in q.stdout, f"{what} is kept", (r.stderr, q.stdout))
        refused_pkg = os.path.join(root, "refused.elp")
        starts = len(records())
        values, out = run("run", f"{CODE:08X}", *base, "s:OutputPath=C:\\run\\Refused.el",
                          "s:SenderClasses=TELMailShellSender", "b:sndPack=1", "b:sndPackReport=1",
                          "b:MiniDumpCreate=1", "b:sndPackMiniDump=1",
                          "keep=Z:" + refused_pkg.replace("/", "\\"))
        check(values.get("result", "0").startswith("8"), f"{what}: the send fails", out)
        check(not os.path.exists(refused_pkg), f"{what}: no package is made", out)
        check(len(records()) == starts, f"{what}: the mail client is not started")
        check(values.get("folder-gone") == "1", f"{what}: the run folder is gone", out)
        reports = log_reports(unix(values.get("log", "")))
        check(reports and reports[-1].get("2.11") == "0" and "password" in reports[-1].get("2.10", ""),
              f"{what}: the log keeps the report, not sent, and says why", reports[-1:] and reports[-1].get("2.10"))
        reg("delete", passwords_key, "/v", "ZipPassword", "/f")

    # ---- no senders: nothing sent, the report marked not sent ----
    values, out = run("run", f"{CODE:08X}", *base, "s:OutputPath=C:\\run\\NoSend.el", "s:SenderClasses=")
    check(values.get("actions") == "0 1 2 3 6", "without senders the send is skipped (action 6)", out)
    reports = log_reports(unix(values.get("log", "")))
    check(reports and reports[-1].get("2.11") == "0", "the log marks the report not sent (2.11 = 0)", reports)
    check(records() == args, "the mail client was not started")

    # ---- no debug-help library named: the system folder's dbghelp.dll writes
    # the minidump; where there is none, the package goes without it and the
    # debugger output and the facility's own log (--el_debug) say so ----
    debug_log = os.path.join(os.path.dirname(tool_exe), "el_debug.log")
    for name, overrides, written in (("SysDump", "", True), ("NoDump", "dbghelp=d", False)):
        if os.path.exists(debug_log):
            os.remove(debug_log)
        kept_dump = os.path.join(root, name + ".elp")
        saved = dict(env)
        env["WINEDLLOVERRIDES"] += ";" + overrides if overrides else ""
        env["WINEDEBUG"] = "warn+seh,warn+debugstr,+winedbg"
        try:
            starts = len(records())
            r = wine(tool_exe, "run", f"{CODE:08X}", *base, f"s:OutputPath=C:\\run\\{name}.el", "b:sndPack=1",
                     "b:sndPackReport=1", "b:sndPackMiniDump=1", "b:MiniDumpCreate=1", "b:sndSendXMLLogCopy=1",
                     "b:sndPackXML=1",
                     "s:SenderClasses=TELMailShellSender", "nodbghelp", "keep=Z:" + kept_dump.replace("/", "\\"),
                     "--el_debug")
        finally:
            env.clear()
            env.update(saved)
        out = r.stdout.decode("utf-8", "replace")
        said = "not written: no debug-help library" in r.stderr.decode("utf-8", "replace")
        with open(debug_log, "rb") as f:
            logged = "not written: no debug-help library" in f.read().decode("utf-16", "replace")
        thread = int(dict(l.partition(" ")[::2] for l in out.splitlines()).get("thread", "0").strip() or 0)
        with zipfile.ZipFile(kept_dump) as z:
            dump = z.read("BugReport.mdmp") if "BugReport.mdmp" in z.namelist() else b""
            xml_copy = z.read("BugReport.elx") if "BugReport.elx" in z.namelist() else b""
        xml_path = os.path.join(root, name + ".elx")
        with open(xml_path, "wb") as f:
            f.write(xml_copy)
        lint = subprocess.run(["xmllint", "--noout", xml_path], capture_output=True)
        check(xml_copy and lint.returncode == 0, "the XML copy is well-formed (xmllint)", lint.stderr[-300:])
        sent_body = " ".join(records()[starts:])
        note = ""
        log_line = dict(l.partition(" ")[::2] for l in out.splitlines()).get("log", "").strip()
        if log_line and os.path.exists(unix(log_line)):
            note = log_reports(unix(log_line))[-1].get("2.10", "")
        if written:
            check(dump[:4] == b"MDMP" and minidump_exception(dump) == (thread, CODE),
                  "without a named library the system's dbghelp.dll writes the minidump", (dump[:4], out))
            check(not said and not logged and "minidump" not in note, "a minidump written is not said to be missing",
                  note)
        else:
            check(dump == b"", "without any dbghelp.dll the package has no minidump", out)
            check(said, "the debugger output says the minidump was not written", r.stderr[-2000:])
            check(logged, "the facility's log says the minidump was not written")
            # The report was sent without it, and its entry in the log says why.
            check("The minidump could not be made: no debug-help library (dbghelp.dll)" in note,
                  "the report's log entry notes the missing minidump", note)
            # The note is in the report that left, not only in the log (which a
            # successful send may delete).
            said_missing = "The minidump could not be made: no debug-help library (dbghelp.dll)"
            check(said_missing in sent_body, "the sent mail body notes the missing minidump", sent_body[-300:])
            xml_text = xml_copy.decode("utf-8", "replace")
            check(said_missing in xml_text, "the XML copy notes the missing minidump", xml_text[:300])

    # ---- duplicates: counted, and not sent again once sent ----
    dup = base + ["s:OutputPath=C:\\run\\Dup.el", "b:loNoDuplicateErrors=1", "s:SenderClasses=TELMailShellSender"]
    run("run", f"{CODE:08X}", *dup)
    starts = len(records())
    values, out = run("run", f"{CODE:08X}", *dup)
    reports = log_reports(unix(values.get("log", "")))
    check(len(reports) == 1 and reports[0].get("2.8") == "2", "a second occurrence counts 2.8 = 2", reports)
    check(values.get("actions", "").endswith("6") and len(records()) == starts,
          "an already sent duplicate is not sent again", out)

    # ---- a failed send: the report on the clipboard, the package in Documents ----
    proc = subprocess.Popen([loader, tool_exe, "run", f"{CODE:08X}", *base, "s:OutputPath=C:\\run\\Fail.el",
                             "s:SenderClasses=TNoSuchSender", "b:sndPack=1", "b:sndPackReport=1",
                             "b:boCopyLogInCaseOfError=1", "b:boSaveCompressedCopyInCaseOfError=1", "hold=20"],
                            env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    values = {}
    for raw in proc.stdout:
        key, _, value = raw.decode("utf-8", "replace").partition(" ")
        values[key] = value.strip()
        if key == "folder-gone":
            break
    # Wine hands the clipboard to the X server from its own clipboard thread,
    # a moment after the program set it: the X side is read until the text is
    # there, while the program still holds it (hold=20).
    text = ""
    deadline = time.monotonic() + scaled(15)
    while "2.7" not in text and time.monotonic() < deadline:
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=30,
                              env=dict(os.environ))
        text = clip.stdout.decode("utf-8", "replace")
        if "2.7" not in text:
            time.sleep(0.5)
    proc.kill()
    proc.wait()
    check(values.get("result", "0").startswith("8"), "the send failed", values)
    check("Access violation at address 00401003." in text and "2.7" in text, "the report is on the clipboard",
          text[:200])
    copy = values.get("copy", "")
    check(copy.lower().endswith("\\documents\\bugreport.elp") and os.path.exists(unix(copy)),
          "the package was moved to Documents", copy)
    if copy and os.path.exists(unix(copy)):
        t = subprocess.run(["7z", "t", unix(copy)], capture_output=True)
        check(t.returncode == 0, "the copy is a sound package", t.stdout[-200:])

    # ---- terminate and restart ----
    child = os.path.join(work, "child.txt")
    runs_before = sorted(os.listdir(parent)) if os.path.isdir(parent) else []
    end = ["s:OutputPath=C:\\run\\End.el", "b:SaveLogFile=0", "s:SenderClasses=", "terminate"]
    values, out = run("runner", "run", "00000000", "i:TerminateBtnOperation=1", *end)
    check(values.get("exit") == "0000001F", "code 0 ends the program with exit code 31", out)
    values, out = run("runner", "run", f"{CODE:08X}", "i:TerminateBtnOperation=1", *end)
    check(values.get("exit") == f"{CODE:08X}", "the exit code is the exception code", out)
    check(not os.path.exists(child), "terminating starts nothing")
    values, out = run("run", f"{CODE:08X}", "i:TerminateBtnOperation=2", *end)
    deadline = time.time() + scaled(60)
    while not os.path.exists(child) and time.time() < deadline:
        time.sleep(0.2)
    lines = open(child, encoding="utf-8").read().splitlines() if os.path.exists(child) else []
    check(len(lines) == 2 and lines[0].endswith("run " + f"{CODE:08X}" + " i:TerminateBtnOperation=2 " +
                                                " ".join(end)),
          "the restarted program has the same command line", lines)
    check(len(lines) == 2 and lines[1].rstrip("\\").lower().endswith(os.path.basename(work)),
          "the restarted program starts in the start-up folder", lines)
    if os.path.exists(child):
        os.remove(child)
    values, out = run("runner", "run", f"{CODE:08X}", "i:TerminateBtnOperation=2", "veto8", *end)
    check(values.get("exit") == f"{CODE:08X}", "a vetoed restart terminates instead", out)
    # A report sent with its loose files, then the end: the run folder goes
    # with the program.
    values, out = run("runner", "run", f"{CODE:08X}", "i:TerminateBtnOperation=1", *base,
                      "s:OutputPath=C:\\run\\EndSent.el", "s:SenderClasses=TELMailShellSender", "b:sndPack=0",
                      "terminate")
    check(values.get("exit") == f"{CODE:08X}", "a report sent before the end ends the program", out)
    runs_after = sorted(os.listdir(parent)) if os.path.isdir(parent) else []
    check(runs_after == runs_before, "a program that ends or restarts leaves no run folder behind",
          (runs_before, runs_after))
    time.sleep(1)
    check(not os.path.exists(child), "a vetoed restart starts nothing")

    # ---- a program killed during a report leaves its report files in its run
    # folder; the next start removes the run folders of ended processes, and
    # only those: a running owner's folder and a folder not named as ours stay ----
    def stalled_run(name):
        p = subprocess.Popen([loader, tool_exe, "run", f"{CODE:08X}", *base, f"s:OutputPath=C:\\run\\{name}.el",
                              "b:sndPack=0", "b:sndSendXMLLogCopy=1", "b:MiniDumpCreate=1",
                              "s:SenderClasses=TELMailShellSender", "stall"],
                             env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        folder = ""
        for raw in p.stdout:
            key, _, value = raw.decode("utf-8", "replace").partition(" ")
            if key == "run-folder":
                folder = unix(value.strip())
            if key.strip() == "stalled":
                break
        return p, folder.rstrip("/")

    killed, killed_folder = stalled_run("Killed")
    alive, alive_folder = stalled_run("Alive")
    stranger = os.path.join(parent, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}")
    os.makedirs(stranger, exist_ok=True)
    open(os.path.join(stranger, "BugReport.elx"), "w").close()
    try:
        def kinds(folder):
            return {os.path.splitext(n)[1] for n in os.listdir(folder)} if os.path.isdir(folder) else set()
        check({".elx", ".mdmp"} <= kinds(killed_folder), "the stalled run wrote its plain files",
              kinds(killed_folder))
        killed.kill()  # a forced end: nothing of the program runs any more
        killed.wait()
        subprocess.run([loader, "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=scaled(300))
        check(os.path.isdir(killed_folder), "the killed program's run folder is still there", killed_folder)
        values, out = run("run", f"{CODE:08X}", "s:OutputPath=C:\\run\\Next.el", "b:SaveLogFile=0",
                          "s:SenderClasses=")
        check(values.get("result") is not None, "the next program starts and runs", out)
        check(not os.path.exists(killed_folder), "the next start removed the killed program's run folder",
              sorted(os.listdir(parent)))
        check(".elx" in kinds(alive_folder),
              "the run folder of a program still running stays", alive_folder)
        check(os.path.isdir(stranger), "a folder not named as the facility's stays", stranger)
    finally:
        for p in (killed, alive):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(stranger, ignore_errors=True)
finally:
    subprocess.run([wineserver, "-k"], env=env)
    try:
        server.wait(timeout=scaled(30))
    except Exception:
        pass
    shutil.rmtree(root, ignore_errors=True)

print("failed:", failed)
sys.exit(1 if failed else 0)
