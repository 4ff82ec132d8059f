#!/usr/bin/env python3
"""Release-6 option streams written by this script's own writer (struct),
loaded by the library through JDBG-headed files, against the expected
values of the release-6 layout.

Usage: check_release6_streams.py <option-files-tool> <work folder>
"""
import os
import struct
import subprocess
import sys

SCRAMBLE = 0x5A  # the scrambling byte of legacy strings
failures = 0


def fail(message):
    global failures
    failures += 1
    print("FAIL:", message)


def legacy(text):
    raw = text.encode("latin-1")
    return struct.pack("<i", len(raw)) + bytes(b ^ SCRAMBLE for b in raw)


def flag(value):
    return bytes([1 if value else 0])


def included(i, v):
    """The customised texts a stream of version v holds (indices 0..157)."""
    def within(ranges):
        return any(a <= i <= b for a, b in ranges)
    old = [(0, 1), (3, 8), (17, 18), (37, 40), (44, 46), (49, 50), (61, 67), (69, 71), (78, 80), (82, 82), (92, 97)]
    if v >= 6000:
        return True
    if v >= 500:
        return within([(0, 1), (3, 10), (15, 16), (19, 20), (22, 25), (37, 40), (42, 42), (44, 50), (61, 82),
                       (84, 104), (110, 112), (114, 116), (123, 132), (141, 145)])
    if v >= 450:
        return within([(0, 1), (3, 10), (15, 20), (22, 24), (37, 40), (44, 50), (61, 71), (78, 82), (92, 97),
                       (110, 112), (114, 116), (123, 130), (132, 132), (141, 143)])
    if within(old):
        return True
    return (v == 420 and i == 20) or (421 <= v < 450 and i in (19, 20))


def stream(v, p):
    """The stream of version v with the values of p."""
    out = flag(p["activate"]) + flag(True) + bytes([p["log"]])
    if v < 500:
        out += bytes([p["dialog_byte"]])
    out += flag(p["append"])
    if 450 <= v < 500:
        out += flag(True) + flag(False) + flag(True)
    if v >= 401:
        out += flag(True) + bytes([3])  # the processes tab
    if 403 <= v < 500:
        out += flag(True)
    if v >= 420:
        out += flag(True) + struct.pack("<i", p["timeout"])
        if v < 6000:
            out += legacy(p["freeze_message"])
        if v >= 450:
            out += legacy("from@example.net")
        out += legacy(p["host"])
    if v >= 450:
        out += struct.pack("<H", 2525)
    if v >= 421:
        out += legacy("user") + legacy("pass") + bytes([1])
    if v < 6000:
        out += flag(True)
    out += struct.pack("<ii", 5, 3)
    out += legacy("to@example.net") + legacy("Subject %1")
    out += bytes([p["mail"]])
    out += p["show"]
    if v < 450:
        out += bytes([0])
    out += legacy("C:\\Logs\\")
    if v >= 500:
        out += bytes([p["web"]]) + legacy("web.example.net/folder/") + legacy("webuser") + legacy("webpass")
        out += struct.pack("<i", 8443) + legacy("a.txt;b.txt")
        out += struct.pack("<H", p["send"])
        out += bytes([p["dialog"] & 0xFF]) if v < 6000 else struct.pack("<H", p["dialog"])
        out += struct.pack("<i", 15) + legacy("https://support.example.net") + legacy("<html>x</html>")
        out += bytes([0x01])
        out += bytes([0x10]) if v < 6000 else struct.pack("<H", 0x0110) + bytes([0x1F])
        out += bytes([1]) + struct.pack("<ii", 7, 9)
    if v >= 6000:
        out += bytes([1, p["dialog_type"]]) + legacy("proxy.example.net") + legacy("proxyuser") + legacy("proxypass")
        out += struct.pack("<H", 3128)
        for t in ("tuser", "tpass", "tassign", "tproject", "tcategory", "ttrial", "zippass"):
            out += legacy(t)
    records = p["filters"]
    out += struct.pack("<i", len(records))
    for r in records:
        if v >= 6000:
            out += flag(r[0])
        out += legacy(r[1]) + legacy(r[2])
        if v >= 6000:
            out += bytes(r[3:7])
    out += legacy("Body\r\nline")
    for i in range(158):
        if i == 68 and v < 6000:
            out += legacy("not used")
        if included(i, v):
            out += legacy("T%d" % i)
    if v >= 6000:
        out += legacy("German")
    return out


def jdbg(v, body):
    return b"JDBG" + struct.pack("<Hi", v, 19) + bytes(9) + body


def load(tool, path):
    out = subprocess.run([tool, "load", path], check=True, capture_output=True).stdout.decode("utf-8")
    values = {}
    for line in out.splitlines():
        k, _, val = line.partition("=")
        values[k] = val.replace("\\r", "\r").replace("\\n", "\n").replace("\\\\", "\\")
    return values


BASE = {"activate": True, "log": 0b000001, "dialog_byte": 1, "append": True, "timeout": 30000,
        "freeze_message": "Hung!", "host": "mail.example.net", "mail": 1, "show": bytes(4), "web": 0,
        "send": 0, "dialog": 0, "dialog_type": 3, "filters": []}
SHOW_CONSTANTS = {7, 10, 11, 12, 16}  # address, type, message, identifier, send: always on
FORCED_BEFORE_500 = {4, 5, 9, 12, 13, 14, 15, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 41, 42, 43, 44, 45, 46, 47}
FORCED_BEFORE_6000 = {5, 9, 12, 13, 14, 15, 22, 23, 24, 25, 33, 34, 35, 40, 47}


def show_names(values):
    """The 48 release-6 report items: the current ones but display DPI, VM and DHCP."""
    return [k for k in values if k.startswith("so") and k not in ("soCmpDisplayDPI", "soCmpVM", "soNetDHCP")]


def check_version(tool, work, v, params, checks):
    path = os.path.join(work, "v%d.jdbg" % v)
    open(path, "wb").write(jdbg(v, stream(v, params)))
    values = load(tool, path)
    if "error" in values:
        fail("%d: %s" % (v, values["error"]))
        return values
    for key, expected in checks.items():
        if values.get(key) != expected:
            fail("%d: %s is %r, expected %r" % (v, key, values.get(key), expected))
    # Texts: the included ones from the stream, the rest their defaults.
    for i in range(158):
        got = values["T%d" % i]
        if included(i, v) and got != "T%d" % i:
            fail("%d: text %d is %r" % (v, i, got))
        if not included(i, v) and got == "T%d" % i:
            fail("%d: text %d read though not in the stream" % (v, i))
    return values


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    common = {"ActivateEmberLog": "1", "AppendLogs": "1", "EMailAddresses": "to@example.net",
              "EMailSubject": "Subject %1", "OutputPath": "C:\\Logs\\", "EMailMessage": "Body\r\nline",
              "ErrorsNumberToSave": "5", "ErrorsNumberToShowTerminateBtn": "3", "loNoDuplicateErrors": "1",
              "loAppendReproduceText": "0"}
    # 410: no freeze fields; the dialog byte is XORed with 1 (1 -> 0: no dialog).
    check_version(tool, work, 410, BASE, dict(common, Version="410", ExceptionDialogType="",
                                               FreezeTimeout="60", ForegroundTab="5",
                                               SenderClasses="TELMailSMTPClientSender"))
    # 420: timeout in milliseconds before 422; text 20 but not 19.
    check_version(tool, work, 420, BASE, dict(common, FreezeTimeout="30", SMTPHost="mail.example.net",
                                               ExceptionDialogType="", **{"T155": "Hung!"}))
    # 421: user, password and terminate operation; 30000 ms -> 30.
    check_version(tool, work, 421, BASE, dict(common, FreezeTimeout="30", SMTPUserID="user", SMTPPassword="pass",
                                               TerminateBtnOperation="1"))
    # 449: a mail mode with no host gives simple MAPI.
    check_version(tool, work, 449, dict(BASE, host=""), dict(common, SenderClasses="TELMailSimpleMAPISender",
                                                             FreezeTimeout="30000"))
    # 450: timeout in seconds; the 4-byte show set fills 24 options, 24 others forced on.
    values = check_version(tool, work, 450, dict(BASE, timeout=45, dialog_byte=0),
                           dict(common, FreezeTimeout="45", SMTPFrom="from@example.net", SMTPPort="2525",
                                ExceptionDialogType="", sndShowSendDialog="1", sndSendEntireLog="1",
                                sndSendScreenshot="0"))
    shows = show_names(values)
    if len(shows) != 48:
        fail("%d show options" % len(shows))
    on = {k for k, name in enumerate(shows) if values[name] == "1"}
    if on != FORCED_BEFORE_500 | SHOW_CONSTANTS:
        fail("450: show options on %r" % sorted(on))
    # 500: the 5-byte show set; web mode 2 -> HTTPS; bit 9 of the send set cleared.
    show5 = (1 << 5 | 1 << 23).to_bytes(5, "little")  # stored bits 5 (item 6) and 23 (item 36)
    values = check_version(tool, work, 500, dict(BASE, mail=2, web=2, show=show5, send=0x3FF, dialog=0x10),
                           dict(common, SenderClasses="TELMailSMTPClientSender;TELHTTPSender", WebSSL="1",
                                WebURL="web.example.net/folder/", WebPort="8443", AttachedFiles="a.txt;b.txt",
                                AutoCloseDialogSecs="15", SupportURL="https://support.example.net",
                                ExceptionDialogType="TEmberLogDetailedDialog", sndAddComputerNameInFileName="0",
                                sndAddDateInFileName="1", csoShowDLLs="1", csoDoNotStoreProcNames="1",
                                boUseMainModuleOptions="0", boCopyLogInCaseOfError="1", AutoCrashOperation="1",
                                AutoCrashNumber="7", AutoCrashMinutes="9", ForegroundTab="5"))
    on = {k for k, name in enumerate(shows) if values[name] == "1"}
    if on != FORCED_BEFORE_6000 | SHOW_CONSTANTS | {6, 36}:
        fail("500: show options on %r" % sorted(on))
    # 6000: everything; two identical filters give one; dialog bit 4 with type 1.
    show6 = (1 << 0 | 1 << 47).to_bytes(6, "little")
    record = (True, "EMyError", "bad", 1, 3, 2, 1)
    values = check_version(tool, work, 6000, dict(BASE, web=6, mail=0, show=show6, dialog=0x10, dialog_type=1,
                                                   filters=[record, record, (False, "EOther", "", 0, 9, 0, 0)]),
                           dict(common, Version="6000", SenderClasses="TELTrackerMantisSender", WebSSL="0",
                                ExceptionDialogType="TEmberLogDetailedDialog", ForegroundTab="3",
                                ProxyURL="proxy.example.net", ProxyPort="3128", ZipPassword="zippass",
                                TrakerTrialID="ttrial", TextsCollection="German", loCatchLeaks="1",
                                loEnableMMDebugMode="1", loMaxLeaks="1024", csoAllowedRenderMethods="8",
                                csoDisabledRenderMethods=str(0xFFFFFFFE), cfoReduceFileSize="1",
                                boCatchHandledExceptions="1", boCopyLogInCaseOfError="1", Filters="2",
                                Filter0="1|EMyError|bad|1|TMSClassicDialog|2|1", Filter1="0|EOther||0||0|0"))
    on = {k for k, name in enumerate(shows) if values[name] == "1"}
    if on != {0, 47} | SHOW_CONSTANTS:
        fail("6000: show options on %r" % sorted(on))
    # Damaged streams: cut short, a length beyond the end, a huge filter count.
    good = stream(6000, BASE)
    damaged = [good[:len(good) // 2], good[:3] + struct.pack("<i", 0x7FFFFFFF),
               jdbg(450, b"")[19:] + stream(450, BASE)[:40]]
    cut = stream(450, dict(BASE, filters=[]))
    for i, body in enumerate(damaged):
        path = os.path.join(work, "damaged%d.jdbg" % i)
        open(path, "wb").write(jdbg(6000 if i < 2 else 450, body))
        values = load(tool, path)
        if "damaged or have unsupported format" not in values.get("error", ""):
            fail("damaged stream %d loaded: %r" % (i, values.get("error")))
        if values.get("FreezeTimeout") != "60":
            fail("damaged stream %d left options behind" % i)
    del cut
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
