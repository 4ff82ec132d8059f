#!/usr/bin/env python3
"""The packages of Midlark's packaging build, judged by the standard tools:
the one it sent with a report and those it kept in Documents after a failed
send. unzip, 7z and python's zipfile open each with the password kept for
the user and refuse it without or with another; each holds the report as
XML, which xmllint reads, and a screenshot, which pngcheck passes; no file
in it carries the password. A case whose kept password could not be read
left no package at all.

The packages and the password come from midlark_reporting_tests (cases
MidlarkPackaging and MidlarkPackagingTrouble), which run that build under
Wine: the sent one in the folder itself, each case's in <case>/documents.
usage: check_midlark_package.py <folder with BugReport.elp and password.txt>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from xml.etree import ElementTree

folder = sys.argv[1]
failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"))
    if not ok:
        failures.append(what)


def run(*args):
    return subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)


def check_package(package, password_file, label):
    if not os.path.exists(package) or not os.path.exists(password_file):
        check(False, f"{label}: a package and its password", package)
        return
    password = open(password_file, encoding="ascii").read()

    for name, good, bad in (("unzip", ["unzip", "-t", "-P", password, package], ["unzip", "-t", "-P", "wrong", package]),
                            ("7z", ["7z", "t", f"-p{password}", package], ["7z", "t", "-pwrong", package])):
        r = run(*good)
        check(r.returncode == 0, f"{label}: {name} opens the package with the kept password", r.stdout[-400:])
        r = run(*bad)
        check(r.returncode != 0, f"{label}: {name} refuses it with another password", r.stdout[-400:])
    r = run("7z", "t", "-p", package)
    check(r.returncode != 0, f"{label}: 7z refuses it without a password", r.stdout[-400:])

    with zipfile.ZipFile(package) as z:
        entries = z.infolist()
        names = sorted(i.filename for i in entries)
        check(names == ["BugReport.elx", "BugReport.png"], f"{label}: the package holds the XML copy and the screenshot", names)
        check(entries and all(i.flag_bits & 1 for i in entries), f"{label}: every entry is enciphered",
              [i.flag_bits for i in entries])
        try:
            z.read(entries[0])
            check(False, f"{label}: python's zipfile refuses an entry without the password")
        except RuntimeError:
            pass
        z.setpassword(password.encode())
        check(z.testzip() is None, f"{label}: python's zipfile reads every entry with the password")

    unpacked = tempfile.mkdtemp(prefix="midlark-package-")
    try:
        r = run("7z", "x", f"-p{password}", f"-o{unpacked}", package)
        check(r.returncode == 0, f"{label}: 7z unpacks the package", r.stdout[-400:])
        xml = os.path.join(unpacked, "BugReport.elx")
        png = os.path.join(unpacked, "BugReport.png")
        r = run("xmllint", "--noout", xml)
        check(r.returncode == 0, f"{label}: xmllint reads the XML copy", r.stderr[-400:])
        if r.returncode == 0:
            text = "".join(ElementTree.parse(xml).getroot().itertext()) + "".join(
                v for e in ElementTree.parse(xml).iter() for v in e.attrib.values())
            check("EExternalException" in text and "Midlark.exe" in text,
                  f"{label}: the XML copy is the report of the fault in Midlark", text[:400])
        r = run("pngcheck", png)
        check(r.returncode == 0 and r.stdout.startswith(b"OK"), f"{label}: pngcheck passes the screenshot", r.stdout + r.stderr)
        for name in os.listdir(unpacked):
            data = open(os.path.join(unpacked, name), "rb").read()
            check(password.encode() not in data and password.encode("utf-16-le") not in data,
                  f"{label}: {name} does not carry the password")
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)


check_package(os.path.join(folder, "BugReport.elp"), os.path.join(folder, "password.txt"), "sent")
cases = sorted(d for d in os.listdir(folder) if os.path.isdir(os.path.join(folder, d, "documents")))
check(any(os.path.exists(os.path.join(folder, c, "password.txt")) for c in cases),
      "a failed send kept a package in Documents", cases)
for case in cases:
    kept = [n for n in os.listdir(os.path.join(folder, case, "documents"))]
    if os.path.exists(os.path.join(folder, case, "password.txt")):
        check(kept == ["BugReport.elp"], f"{case}: the package alone was kept in Documents", kept)
        check_package(os.path.join(folder, case, "documents", "BugReport.elp"),
                      os.path.join(folder, case, "password.txt"), case)
    else:
        check(kept == [], f"{case}: no package was kept", kept)

print("failed:", len(failures))
sys.exit(1 if failures else 0)
