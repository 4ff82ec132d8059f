#!/usr/bin/env python3
"""Checks the foundation's data tools in a Windows program under Wine from
outside: a value the program writes appears under
HKCU\\Software\\VazideZuz\\EmberLog\\7.0 for "reg query"; a new INI file
starts FF FE and configparser reads the escaped entries; code pages 437 and
1252 convert as iconv does; appending to UTF-8, UTF-16 and ANSI files keeps
one byte-order mark (od); a tree deletion removes a link to a folder outside
the tree without entering it; the mail date's zone is the one date -R gives
under TZ Europe/Berlin and Asia/Kathmandu."""
import argparse
import configparser
import datetime
import email.utils
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zoneinfo
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402
from wine_run import run_captured  # noqa: E402

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def hexu(text):
    return text.encode("utf-8").hex()


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib", "wine_run.py")


class Tool:
    def __init__(self, wine, tool):
        self.wine, self.tool = wine, tool

    def run(self, *args, env=None):
        # Through the tree's runner: a Wine service that the tool's start
        # brings up (the desktop's explorer.exe) inherits its pipes, and a
        # plain wait for them waited on past the tool's end.
        out = subprocess.run([sys.executable, RUNNER, self.wine, self.tool] + list(args), capture_output=True,
                             text=True, timeout=scaled(120), env=env)
        if out.returncode != 0:
            raise RuntimeError("%s %s: exit %d %s" % (self.tool, " ".join(args), out.returncode, out.stderr))
        return out.stdout.splitlines()

    def text(self, *args):
        return bytes.fromhex(self.run(*args)[0]).decode("utf-8")


WHO = "check_data_tools_win.py"


def reg_query(wine, key, name):
    out = run_captured([wine, "reg", "query", key, "/v", name], WHO, timeout=scaled(120))
    try:
        text = out.stdout.decode("utf-8")
    except UnicodeDecodeError:
        text = out.stdout.decode("cp437")  # reg writes a pipe in the console's OEM code page
    for line in text.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0] == name and parts[1].startswith("REG_"):
            return parts[1], parts[2] if len(parts) > 2 else ""
    return None


INTEGER = re.compile(r"^ *([+-]?)(?:([0-9]+)|(?:\$|0[xX]|[xX])([0-9A-Fa-f]+))\Z")


def escaped(value):
    """The escaped option form, written from its description: integers of
    64 bits (decimal signed, hexadecimal any pattern) stay bare."""
    match = INTEGER.match(value)
    if match:
        sign, decimal, hexa = match.groups()
        if decimal is not None and -2 ** 63 <= int(sign + decimal) < 2 ** 63:
            return value
        if hexa is not None and int(hexa, 16) < 2 ** 64:
            return value
    for old, new in (("\\", "\\\\"), ("--", "\\d\\d"), ("\r", "\\r"), ("\n", "\\n"), ('"', "\\q")):
        value = value.replace(old, new)
    return '"' + value + '"'


def check_registry(tool, wine):
    key = "HKCU\\Software\\VazideZuz\\EmberLog\\7.0\\WineCheck"
    values = {"Email": "user@example.org", "Path": "C:\\dir\\x--y \"q\"", "Empty": "", "Umlaut": "Gr\u00fc\u00dfe"}
    for name, value in values.items():
        tool.run("write-config", "WineCheck", name, hexu(value))
        found = reg_query(wine, key, name)
        check(found is not None and found[0] == "REG_SZ" and found[1] == value,
              "reg query of %s gives REG_SZ %r (got %r)" % (name, value, found))
        check(tool.text("read-config", "WineCheck", name, hexu("dflt")) == value, "%s reads back" % name)
    check(tool.text("read-config", "WineCheck", "Missing", hexu("dflt")) == "dflt", "a missing value gives the default")
    check(tool.text("read-config", "NoSuchSection", "Email", hexu("dflt")) == "dflt", "a missing key gives the default")
    run_captured([wine, "reg", "add", key, "/v", "Number", "/t", "REG_DWORD", "/d", "7", "/f"], WHO,
                 timeout=scaled(120))
    check(tool.text("read-config", "WineCheck", "Number", hexu("dflt")) == "\x07", "a REG_DWORD value reads as its bytes")
    run_captured([wine, "reg", "delete", key, "/f"], WHO, timeout=scaled(120))


def check_ini(tool, folder):
    path = os.path.join(folder, "options.ini")
    values = {"Plain": "text", "Number": "-42", "Hex": "$1F", "Quoted": 'say "hi"', "Slashes": "C:\\a\\b",
              "Dashes": "a---b", "Lines": "one\r\ntwo", "Empty": "", "Blank": "1 2"}
    for name, value in values.items():
        tool.run("ini-write", winpath(path), "Section", name, hexu(value))
    raw = open(path, "rb").read()
    check(raw[:2] == b"\xff\xfe", "a new INI file starts with FF FE")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read_string(raw.decode("utf-16"))
    for name, value in values.items():
        stored = parser.get("Section", name, fallback=None)
        check(stored == escaped(value), "configparser reads %s as %r (got %r)" % (name, escaped(value), stored))
        back = tool.text("ini-read", winpath(path), "Section", name, hexu("dflt"))
        check(back == value, "%s reads back through the INI back end (got %r)" % (name, back))
    check(tool.text("ini-read", winpath(path), "Section", "Missing", hexu("dflt")) == "dflt", "missing INI entry")

    multi = os.path.join(folder, "multi.ini")
    open(multi, "wb").write(b"\xff\xfe")
    tool.run("ini-multi", winpath(multi), "Texts", "Count Note", "Note", hexu('first\r\nsay "hi"\nthird'))
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read_string(open(multi, "rb").read().decode("utf-16"))
    got = [parser.get("Texts", k) for k in ("Count Note", "Note0", "Note1", "Note2")]
    check(got == ["3", '"first"', '"say ""hi"""', '"third"'], "a three-line value as count and lines (got %r)" % got)


def iconv(data, source, target):
    return subprocess.run(["iconv", "-f", source, "-t", target], input=data, capture_output=True, check=True).stdout


def check_code_pages(tool):
    for page, name, undefined in ((437, "CP437", set()), (1252, "CP1252", {0x81, 0x8D, 0x8F, 0x90, 0x9D})):
        data = bytes(b for b in range(256) if b not in undefined)
        expected = iconv(data, name, "UTF-16LE")
        got = bytes.fromhex(tool.run("decode-cp", str(page), data.hex())[0])
        check(got == expected, "code page %d decodes as iconv does" % page)
        back = bytes.fromhex(tool.run("encode-cp", str(page), expected.hex())[0])
        check(back == iconv(expected, "UTF-16LE", name), "code page %d encodes as iconv does" % page)
    text = "a\u00e4\u20ac\U0001f600"
    got = bytes.fromhex(tool.run("decode-cp", "65001", text.encode("utf-8").hex())[0])
    check(got == text.encode("utf-16-le"), "code page 65001 is UTF-8")


def od_bytes(path):
    out = subprocess.run(["od", "-An", "-tx1", "-v", path], capture_output=True, text=True, check=True).stdout
    return out.split()


def count_marks(hex_bytes, mark):
    return sum(1 for i in range(len(hex_bytes)) if hex_bytes[i:i + len(mark)] == mark)


def check_append(tool, folder):
    cases = (("utf8.txt", b"\xef\xbb\xbfold ", ["ef", "bb", "bf"], "utf-8-sig"),
             ("utf16.txt", b"\xff\xfeo\x00l\x00d\x00 \x00", ["ff", "fe"], "utf-16"),
             ("ansi.txt", b"old ", None, "cp1252"))
    for name, start, mark, codec in cases:
        path = os.path.join(folder, name)
        open(path, "wb").write(start)
        for piece in ("n\u00e4w ", "more"):
            tool.run("save-text", winpath(path), "utf16be", "1", hexu(piece))  # the file's own encoding wins
        od = od_bytes(path)
        if mark:
            check(count_marks(od, mark) == 1 and od[:len(mark)] == mark, "%s keeps one byte-order mark (od)" % name)
        text = bytes(int(b, 16) for b in od).decode(codec)
        check(text == "old n\u00e4w more", "%s holds the old text and both appended pieces (got %r)" % (name, text))
    path = os.path.join(folder, "new.txt")
    tool.run("save-text", winpath(path), "utf8", "1", hexu("x"))
    check(open(path, "rb").read() == b"\xef\xbb\xbfx", "appending to a missing file writes it with the mark")


def check_deltree(tool, folder):
    tree = os.path.join(folder, "tree")
    outside = os.path.join(folder, "outside")
    os.makedirs(os.path.join(tree, "inner", "deeper"))
    os.makedirs(outside)
    for p in (os.path.join(tree, "a.txt"), os.path.join(tree, "inner", "deeper", "b.txt"),
              os.path.join(outside, "keep.txt")):
        open(p, "w").write("x")
    os.symlink(outside, os.path.join(tree, "inner", "link"))  # a reparse point to the outside folder under Wine
    result = tool.run("deltree", winpath(tree))
    check(os.path.exists(os.path.join(outside, "keep.txt")), "the folder behind the link is spared")
    check(not os.path.exists(os.path.join(tree, "a.txt")) and not os.path.exists(os.path.join(tree, "inner", "deeper")),
          "the tree's own files and folders are gone")
    # Windows removes a junction itself; Wine 8 cannot remove a link to a
    # folder that is not empty, so there the tree keeps the link and DelTree
    # says so.
    if result == ["1"]:
        check(not os.path.lexists(tree), "DelTree reports success and the tree is gone")
    else:
        check(result == ["0"] and os.path.islink(os.path.join(tree, "inner", "link")),
              "DelTree reports the link it could not remove (%r)" % result)


def check_zones(tool):
    for tz in ("Europe/Berlin", "Asia/Kathmandu"):
        env = dict(os.environ, TZ=tz)
        hhmm, mail = tool.run("zone", env=env)
        date_r = subprocess.run(["date", "-R"], env=env, capture_output=True, text=True, check=True).stdout.split()
        zone = date_r[-1]
        sign = -1 if zone.startswith("-") else 1
        check(int(hhmm) == sign * int(zone[1:]), "%s: the offset is %s as date -R says (got %s)" % (tz, zone, hhmm))
        check(mail.endswith(" " + zone), "%s: the mail date ends with the zone %s (%s)" % (tz, zone, mail))
        parsed = email.utils.parsedate_to_datetime(mail)
        now = datetime.datetime.now(zoneinfo.ZoneInfo(tz))
        check(abs((parsed - now).total_seconds()) < 60 and parsed.utcoffset() == now.utcoffset(),
              "%s: email.utils reads the mail date as now (%s)" % (tz, mail))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()
    tool = Tool(args.wine, args.tool)
    folder = tempfile.mkdtemp(prefix="datatools-")
    try:
        check_registry(tool, args.wine)
        check_ini(tool, folder)
        check_code_pages(tool)
        check_append(tool, folder)
        check_deltree(tool, folder)
        check_zones(tool)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
