#!/usr/bin/env python3
"""The mail-client sender under Wine, checked from outside.

A Wine prefix of its own (HOME and WINEPREFIX in a temporary folder) gets a
recorder program registered with `reg add` as the mail client: as the
command of the UserChoice Progid (quoted and unquoted "%1", with variables
and arguments around it) and as HKCR "mailto" (no real mail is sent). Each
send must start the recorder exactly once, and python's
urllib.parse.unquote_to_bytes of its last argument must give the expected
subject and body; the shell fallback must reach it too. Our reading of
command lines is compared with the system's CommandLineToArgvW.
Usage: check_mail_client.py LOADER SEND_TOOL RECORDER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402
from wine_run import run_captured  # noqa: E402

loader, send_tool, recorder = sys.argv[1:4]
wineserver = os.path.join(os.path.dirname(loader), "wineserver")
failed = 0


def check(ok, what, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"))
    if not ok:
        failed += 1


root = tempfile.mkdtemp(prefix="tolvane-mail-")
env = dict(os.environ, HOME=os.path.join(root, "home"), WINEPREFIX=os.path.join(root, "prefix"),
           WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
if os.path.basename(loader) == "wine":
    env["WINEARCH"] = "win32"  # the 32-bit loader needs a 32-bit prefix
os.makedirs(env["HOME"])
log = os.path.join(root, "recorder.log")
env["TOLVANE_RECORDER_LOG"] = "Z:" + log.replace("/", "\\")
env["TOLVANE_APP"] = "Midlark"
env["LC_ALL"] = "en_US.UTF-8"  # ANSI code page 1252


def wine(*args, timeout=300):
    return subprocess.run([loader, *args], env=env, capture_output=True, timeout=scaled(timeout), stdin=subprocess.DEVNULL)


def tool(*args):
    """Runs the send tool, which always prints. On a loaded machine Wine now
    and then fails to start a program (it ends without a byte of output):
    such a start, and only such a start, is tried once more."""
    r = wine(send_tool, *args)
    if not r.stdout and not r.stderr:
        note = f"check_mail_client.py: Wine did not start {os.path.basename(send_tool)} {args[0]}; started again"
        print(note, file=sys.stderr)
        if os.environ.get("TOLVANE_WINE_RETRY_LOG"):
            with open(os.environ["TOLVANE_WINE_RETRY_LOG"], "a") as f:
                f.write(note + "\n")
        r = wine(send_tool, *args)
    return r


def settle():
    # Every program of the prefix has ended and the server with them.
    subprocess.run([wineserver, "-w"], env=env, timeout=scaled(300))


def reg(*args):
    r = run_captured([loader, "reg", *args], "check_mail_client.py", env=env, timeout=scaled(300))
    # Wine's own words when it could not start the program at all (seen on a
    # loaded machine): such a start, and only such a start, is tried once more.
    if r.returncode != 0 and b"Application could not be started" in r.stdout + r.stderr:
        note = f"check_mail_client.py: Wine did not start reg {args[0]}; started again"
        print(note, file=sys.stderr)
        if os.environ.get("TOLVANE_WINE_RETRY_LOG"):
            with open(os.environ["TOLVANE_WINE_RETRY_LOG"], "a") as f:
                f.write(note + "\n")
        r = wine("reg", *args)
    if r.returncode != 0 and args[0] == "add":
        raise RuntimeError(f"reg {args}: {r.stdout!r} {r.stderr!r}")


try:
    wine("wineboot", "-i", timeout=600)
    settle()
    # One server for the whole run (the send tool waits for the programs it starts).
    server = subprocess.Popen([wineserver, "-p"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    # Wine's services start now, detached from any pipe: started by a program
    # whose output is read they would hold that pipe open.
    subprocess.run([loader, "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=scaled(300))
    drive_c = os.path.join(env["WINEPREFIX"], "drive_c")
    os.makedirs(os.path.join(drive_c, "rec"))
    os.makedirs(os.path.join(drive_c, "Rec Mail"))
    shutil.copy(recorder, os.path.join(drive_c, "rec", "recorder.exe"))
    shutil.copy(recorder, os.path.join(drive_c, "Rec Mail", "recorder.exe"))
    env["TOLVANE_REC"] = "C:\\Rec Mail\\recorder.exe"

    CHOICE = "HKCU\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\MAILTO\\UserChoice"
    PROGID = "HKCR\\Tolvane.RecorderMail"

    def associate(progid_command=None, mailto_command=None, progid="Tolvane.RecorderMail"):
        reg("delete", CHOICE, "/f")
        reg("delete", PROGID, "/f")
        reg("delete", "HKCR\\mailto\\shell\\open\\command", "/f")
        if progid_command is not None:
            reg("add", CHOICE, "/v", "Progid", "/d", progid, "/f")
            reg("add", PROGID + "\\shell\\open\\command", "/ve", "/d", progid_command, "/f")
        if mailto_command is not None:
            reg("add", "HKCR\\mailto\\shell\\open\\command", "/ve", "/d", mailto_command, "/f")

    def records():
        if not os.path.exists(log):
            return []
        out, cur = [], None
        for line in open(log, encoding="ascii").read().splitlines():
            if line == "RUN":
                cur = {"cmd": None, "args": []}
            elif line.startswith("CMD "):
                cur["cmd"] = bytes.fromhex(line[4:]).decode("utf-8")
            elif line.startswith("ARG "):
                cur["args"].append(bytes.fromhex(line[4:]).decode("utf-8"))
            elif line == "END":
                out.append(cur)
        return out

    def send(**values):
        if os.path.exists(log):
            os.remove(log)
        args = []
        for k, v in values.items():
            if len(v) > 1000:  # long texts travel in a file
                path = os.path.join(root, k + ".txt")
                with open(path, "wb") as f:
                    f.write(v.encode("utf-8"))
                args.append(f"{k}@=Z:" + path.replace("/", "\\"))
            else:
                args.append(f"{k}={v.encode('utf-8').hex()}")
        r = tool("send", "SenderClasses=" + "TELMailShellSender".encode().hex(), *args)
        return r.stdout.decode("utf-8", "replace").strip(), records()

    def fields(url):
        """Target, subject and body bytes of a mailto address by python's own decoding."""
        assert url.startswith("mailto:"), url
        target, _, query = url[7:].partition("?Subject=")
        subject, _, body = query.partition("&Body=")
        return target, urllib.parse.unquote_to_bytes(subject), urllib.parse.unquote_to_bytes(body)

    report = 'Zähler 100% kaputt %TOLVANE_APP% "q" 😀\r\nC:\\dir\\'
    base = dict(SendShellTarget="dev@example.org", SendShellSubject="Crash in %TOLVANE_APP%",
                SendShellMessage="Steps: %TOLVANE_APP% again", _Message=report)
    expected_subject = "Crash in Midlark".encode()
    expected_body = ("Steps: Midlark again\r\n" + report).encode("utf-8")

    encoded = dict(base, SendShellEncode="1", SendShellUTF8="1")
    cases = [
        ("UserChoice command with a quoted %1", dict(progid_command='"C:\\rec\\recorder.exe" "%1"',
                                                     mailto_command=None), encoded, 2),
        ("UserChoice command with an unquoted %1", dict(progid_command="C:\\rec\\recorder.exe %1",
                                                        mailto_command=None), encoded, 2),
        ("UserChoice command with variables and arguments around %1",
         dict(progid_command='"%TOLVANE_REC%" -compose %1 -x', mailto_command=None), encoded, 4),
        ("HKCR mailto without a UserChoice", dict(mailto_command='"C:\\rec\\recorder.exe" "%1"'), encoded, 2),
        ("the shell when the UserChoice program is missing",
         dict(progid_command='"C:\\missing\\nothing.exe" "%1"', mailto_command='"C:\\rec\\recorder.exe" "%1"'),
         encoded, None),
        ("the shell with SendShellUseShellExecute",
         dict(progid_command="C:\\rec\\recorder.exe %1", mailto_command='"C:\\rec\\recorder.exe" "%1"'),
         dict(encoded, SendShellUseShellExecute="1"), None),
    ]
    for what, association, values, argc in cases:
        associate(**association)
        out, recs = send(**values)
        check(out == "result 00000000 0", f"{what}: the send succeeds", out)
        check(len(recs) == 1, f"{what}: the recorder started once", recs)
        if len(recs) != 1:
            continue
        args = recs[0]["args"]
        if argc is not None:
            check(len(args) == argc, f"{what}: the address is one argument", args)
        if argc == 4:
            check(args[1] == "-compose" and args[3] == "-x" and args[0] == "C:\\Rec Mail\\recorder.exe",
                  f"{what}: the registered arguments stay", args)
        target, subject, body = fields(args[-1] if argc != 4 else args[2])
        check((target, subject, body) == ("dev@example.org", expected_subject, expected_body),
              f"{what}: subject and body arrive", (target, subject, body))

    # Unencoded: blanks, line breaks, a percent sign and a trailing backslash
    # in one argument, quotes as apostrophes.
    associate(progid_command="C:\\rec\\recorder.exe %1")
    out, recs = send(**base)
    url = ("mailto:dev@example.org?Subject=Crash in Midlark&Body=Steps: Midlark again\r\n" + report).replace('"', "''")
    check(len(recs) == 1 and recs[0]["args"] == ["C:\\rec\\recorder.exe", url],
          "unencoded text is one argument, unchanged but for the quotes", recs)

    # Without UTF-8 the ANSI code page's bytes are encoded.
    associate(progid_command='"C:\\rec\\recorder.exe" "%1"')
    ansi_report = "Zähler € 100% kaputt"
    out, recs = send(**dict(base, _Message=ansi_report, SendShellEncode="1", SendShellUTF8="0"))
    got = fields(recs[0]["args"][-1]) if len(recs) == 1 else None
    check(got == ("dev@example.org", expected_subject, ("Steps: Midlark again\r\n" + ansi_report).encode("cp1252")),
          "code page 1252 bytes without UTF-8", got)

    # A report too long for a command line: cut in the body, never inside an escape.
    associate(progid_command='"C:\\rec\\recorder.exe" "%1"')
    long_report = "ä€x " * 50000
    out, recs = send(**dict(encoded, _Message=long_report))
    ok = len(recs) == 1 and len(recs[0]["cmd"]) <= 32700 and len(recs[0]["args"]) == 2
    check(ok, "a long report still starts the client once within 32,700 characters",
          [(len(r["cmd"]), len(r["args"])) for r in recs])
    if ok:
        _, subject, body = fields(recs[0]["args"][1])
        full = ("Steps: Midlark again\r\n" + long_report).encode("utf-8")
        try:
            body.decode("utf-8")
            whole = True
        except UnicodeDecodeError:
            whole = False
        check(subject == expected_subject and full.startswith(body) and len(body) > 9000 and whole,
              "the long body is a whole-character prefix of the report", (subject, len(body), body[-12:]))

    # Our reading of command lines against the system's.
    lines = ['"C:\\a b\\m.exe" x', 'm.exe a\\\\"b c" d', 'm.exe "a\\"b" c\\', 'm.exe "a""b" c', 'm.exe a""b',
             'm.exe """a""" b', 'm.exe "a"b"c d"e', 'm.exe \\\\\\"x', 'm.exe\t"\t"\t', 'm.exe "unclosed \\',
             '"m".exe y z', 'm.exe "" ""x', 'm.exe "a"""b"', 'm.exe x\\\\\\\\"y z"']
    r = tool("argv", *[line.encode("utf-8").hex() for line in lines])
    out = r.stdout.decode().replace("\r", "").splitlines()
    check(len(out) == 2 * len(lines), "every command line read both ways", (r.returncode, out, r.stderr[-300:]))
    for i, line in enumerate(lines):
        pair = out[2 * i:2 * i + 2]
        ours = pair[0].split(" ", 1)[1] if len(pair) == 2 and pair[0].startswith("ours ") else None
        system = pair[1].split(" ", 1)[1] if len(pair) == 2 and pair[1].startswith("system ") else None
        check(ours is not None and ours == system, f"CommandLineToArgvW reads {line!r} as we do", pair)
finally:
    subprocess.run([wineserver, "-k"], env=env, timeout=scaled(60))
    shutil.rmtree(root, ignore_errors=True)

print("FAILED" if failed else "all mail-client checks passed")
sys.exit(1 if failed else 0)
