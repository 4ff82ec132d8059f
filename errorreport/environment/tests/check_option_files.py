#!/usr/bin/env python3
"""Independent checks of the option files the library writes on disk.

Usage: check_option_files.py <option-files-tool> <work folder>

- SaveToFile: the bytes against this checker's own rules (FF FE, the header
  line, no trailing CR LF, no run-time or secret keys, the version line,
  every stored pair as one escaped line in the system's list order); the
  ANSI form with CR LF after every line. No password in either file
  (iconv + grep).
- INI merges into host files: cmp of everything outside the block, xmllint
  after an insertion before a closing tag, configparser reads the section,
  stat -c %Y unchanged, a BOM-less UTF-8 file keeps its characters.
"""
import configparser
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_options_text import escape, system_compare  # noqa: E402

SECRETS = {"SMTP Password", "ProxyPassword", "WebPassword", "TrakerPassword", "ZipPassword"}
PASSWORDS = ["S3cretZip", "S3cretSmtp", "S3cretMantis"]
failures = 0


def fail(message):
    global failures
    failures += 1
    print("FAIL:", message)


def secret(name):
    return name in SECRETS or (name.startswith("snd") and name.endswith(("Password", "Pass", "Passw")))


def no_password(path, encoding):
    text = subprocess.run(["iconv", "-f", encoding, "-t", "UTF-8", path], check=True, capture_output=True).stdout
    found = subprocess.run(["grep", "-c", "S3cret"], input=text, capture_output=True).stdout.strip()
    if found != b"0":
        fail("%s holds a password" % path)


def check_save(tool, work):
    utf16, ansi = os.path.join(work, "saved.elo"), os.path.join(work, "saved-ansi.elo")
    out = subprocess.run([tool, "save", utf16, ansi], check=True, capture_output=True).stdout.decode()
    dec = lambda h: "" if h == "-" else bytes.fromhex(h).decode("utf-8")
    pairs = [tuple(dec(h) for h in l.split(" ")) for l in out.splitlines() if l]
    expected = sorted(n + "=" + escape(v) for n, v in pairs if n and not n.startswith("_") and not secret(n))
    raw = open(utf16, "rb").read()
    if raw[:2] != b"\xff\xfe":
        fail("no FF FE mark")
    text = raw[2:].decode("utf-16-le")
    if text.endswith("\r\n"):
        fail("trailing CR LF")
    lines = text.split("\r\n")
    if lines[0] != "[Exception Log]":
        fail("header line %r" % lines[0])
    body = lines[1:]
    if "EmberLog Version=7001" not in body:
        fail("no version line")
    if any(l.startswith("_") for l in body):
        fail("run-time key written")
    if sorted(body) != expected:
        fail("lines differ: %r" % sorted(set(body) ^ set(expected))[:6])
    for a, b in zip(body, body[1:]):
        if system_compare(a, b) > 0:
            fail("order: %r before %r" % (a, b))
    araw = open(ansi, "rb").read()
    if not araw.endswith(b"\r\n") or araw.startswith(b"\xff\xfe"):
        fail("ANSI file form")
    alines = araw.decode("latin-1").split("\r\n")
    if alines[0] != "[Exception Log]" or alines[-1] != "" or alines[1:-1] != body:
        fail("ANSI lines differ from the UTF-16 ones")
    no_password(utf16, "UTF-16")
    no_password(ansi, "LATIN1")
    print("save: %d lines" % len(body))


def outside_block(data):
    """The bytes before the block's header line and after its last line."""
    text = data.decode("utf-8-sig")
    lines = text.split("\r\n")
    start = lines.index("[Exception Log]")
    end = start + 1
    while end < len(lines) and lines[end] and lines[end][0] not in " \t<[":
        end += 1
    return "\r\n".join(lines[:start]).encode(), "\r\n".join(lines[end:]).encode()


def cmp_equal(work, a, b, label):
    pa, pb = os.path.join(work, "cmp-a"), os.path.join(work, "cmp-b")
    open(pa, "wb").write(a)
    open(pb, "wb").write(b)
    if subprocess.run(["cmp", "-s", pa, pb]).returncode != 0:
        fail("%s differs outside the block" % label)


def check_merges(tool, work):
    bom = b"\xef\xbb\xbf"
    host_ini = ("[Project]\r\nName=Midlark \u00e9\r\n\r\n[Exception Log]\r\nEmberLog Version=7001\r\nOld=1\r\n"
                "\r\n[Other]\r\nKey=Value\r\n")
    cases = [
        ("crlf-bom.ini", bom + host_ini.encode("utf-8"), "", True),
        ("crlf-nobom.ini", host_ini.encode("utf-8"), "", True),
        ("host.xml", ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root>\r\n  <item name=\"\u00e9\"/>\r\n"
                      "</root>\r\n").encode("utf-8"), "</root>", False),
    ]
    for name, data, tag, ini in cases:
        path = os.path.join(work, name)
        open(path, "wb").write(data)
        os.utime(path, (1500000000, 1500000000))
        before = subprocess.run(["stat", "-c", "%Y", path], capture_output=True, text=True).stdout.strip()
        subprocess.run([tool, "merge", path, tag], check=True)
        after_stamp = subprocess.run(["stat", "-c", "%Y", path], capture_output=True, text=True).stdout.strip()
        if before != after_stamp:
            fail("%s: time stamp changed %s -> %s" % (name, before, after_stamp))
        after = open(path, "rb").read()
        if not after.startswith(bom):
            fail("%s: not UTF-8 with a mark" % name)
        text = after.decode("utf-8-sig")
        if "\u00e9" not in text:
            fail("%s: lost its \u00e9" % name)
        if "Text=\"caf%U00E9 %U003Cb%U003E 50%%\"" not in text:
            fail("%s: escaped value missing: %r" % (name, text))
        if ini:
            old_head, old_tail = outside_block(data if not data.startswith(bom) else data)
            new_head, new_tail = outside_block(after)
            cmp_equal(work, old_head, new_head, name + " (before)")
            cmp_equal(work, old_tail, new_tail, name + " (after)")
            parser = configparser.ConfigParser(interpolation=None, strict=False)
            parser.optionxform = str
            parser.read_string(text)
            section = parser["Exception Log"] if parser.has_section("Exception Log") else {}
            if section.get("EmberLog Version") != "7001" or "Old" in section:
                fail("%s: configparser reads %r" % (name, dict(section)))
            if parser.get("Other", "Key", fallback=None) != "Value":
                fail("%s: other section lost" % name)
        else:
            if subprocess.run(["xmllint", "--noout", path], capture_output=True).returncode != 0:
                fail("%s: xmllint rejects the file" % name)
            if "\r\n[Exception Log]\r\nEmberLog Version=7001\r\n" not in text or not text.rstrip().endswith("</root>"):
                fail("%s: block not before the closing tag: %r" % (name, text))
    print("merges: %d files" % len(cases))


def check_section(tool, work):
    path = os.path.join(work, "section.ini")
    open(path, "wb").write(b"[Project]\r\nA=1\r\n")
    subprocess.run([tool, "section", path], check=True)
    no_password(path, "UTF-8")
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read_string(open(path, "rb").read().decode("utf-8-sig"))
    section = parser["Exception Log"]
    for key, value in (("Activate", "0"), ("EmberLog Version", "7001"), ("loProcessesSection", "1"),
                       ("Freeze Timeout", "90")):
        if section.get(key) != value:
            fail("section.ini: %s is %r" % (key, section.get(key)))
    if "loModulesSecton" in section or "Dialog Class" not in section:
        fail("section.ini: defaults written or settings lost")


def check_hostile(tool, work):
    """Names and values that try to add keys, comments or sections read back
    with configparser as the keys that were written, and nothing more."""
    host, system = os.path.join(work, "hostile.ini"), os.path.join(work, "system.ini")
    open(host, "wb").write(b"[Project]\r\nName=Midlark\r\n\r\n[Other]\r\nKey=Value\r\n")
    open(system, "wb").write(b"[S]\r\nA=1\r\n")
    out = subprocess.run([tool, "hostile", host, system], check=True, capture_output=True, text=True).stdout.split()
    keys, ini_refused, refused = int(out[0]), int(out[1]), out[2:]
    # A key with a line break could never be found by its name again.
    if ini_refused != 1:
        fail("hostile.ini: the in-memory file refused %d keys instead of 1" % ini_refused)
    parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",), comment_prefixes=(";",),
                                       empty_lines_in_values=False)
    parser.optionxform = str
    parser.read_string(open(host, "rb").read().decode("utf-8-sig"))
    sections = parser.sections()
    if len(sections) != 4 or sections[:3] != ["Project", "Other", "Exception Log"] or "]" in sections[3]:
        fail("hostile.ini: sections %r" % sections)
    if len(parser["Exception Log"]) != keys:
        fail("hostile.ini: %d keys instead of %d: %r" % (len(parser["Exception Log"]), keys,
                                                       list(parser["Exception Log"])))
    if any(k.lower().lstrip(";[ ").startswith("injected") for s in sections for k in parser[s]):
        fail("hostile.ini: a key was injected")
    if dict(parser["Other"]) != {"Key": "Value"} or dict(parser["Project"]) != {"Name": "Midlark"}:
        fail("hostile.ini: host sections changed")
    if refused != ["refused"] * 6:
        fail("system.ini: refused %r" % refused)
    parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",), comment_prefixes=(";",))
    parser.optionxform = str
    parser.read_string(open(system, "rb").read().decode("latin-1"))
    if parser.sections() != ["S"] or dict(parser["S"]) != {"A": "1", "K": "plain = value; [x]", "Lead": "2"}:
        fail("system.ini: configparser reads %r" % {s: dict(parser[s]) for s in parser.sections()})
    print("hostile: %d keys, %d refused by the in-memory file, %d by the system writer" % (keys, ini_refused,
                                                                                          len(refused)))


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    check_save(tool, work)
    check_merges(tool, work)
    check_section(tool, work)
    check_hostile(tool, work)
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
