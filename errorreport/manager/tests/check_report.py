#!/usr/bin/env python3
"""Independent checks of the report text, the ".el" log file, the XML report
and the RTF sections. Shares nothing with the C++ code: the layouts are read
with this script's own rules, the log files it writes itself are read back
by report_tool, and xmllint, unrtf, xxd and iconv judge the outputs.

usage: check_report.py <report_tool> <work dir> [wine loader]
"""
import os
import re
import shutil
import subprocess
import sys
from xml.etree import ElementTree

TOOL, WORK = sys.argv[1], sys.argv[2]
LOADER = sys.argv[3:]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def tool(*args):
    return subprocess.run(LOADER + [TOOL] + list(args), check=True, capture_output=True).stdout


def path(name):
    return os.path.join(WORK, name)


def read_text(name):
    with open(path(name), "rb") as f:
        return f.read().decode("utf-8")


# ---- report texts ----

ITEM = re.compile(r"^  (\d+)\.(\d+) ")
CPU32 = re.compile(
    r"Registers:\r\n-{29}\r\n"
    r"EAX: (?P<r>[0-9A-F]{8}|\?{4} {4})   EDI: (?P=r)?.{8}\r\n"
    r"EBX: .{8}   ESI: .{8}\r\nECX: .{8}   EBP: .{8}\r\nEDX: .{8}   ESP: .{8}\r\nEIP: .{8}   FLG: .{8}\r\n"
    r"EXP: [0-9A-F]{8}   STK: [0-9A-F]{8}\r\n\r\n"
    r"Stack: {15}Memory Dump:\r\n-{18}   -{75}\r\n"
    r"((?:[0-9A-F]{8}: (?:[0-9A-F]{8}|\?{8})   [0-9A-F]{8}: (?:(?:[0-9A-F]{2}|\?\?) ){16} [ -~]{16}\r\n){16})?$",
    re.S)


def check_report(text, name, width):
    lines = text.split("\r\n")
    check(lines[0] == "EmberLog 7.0.6.0  ", f"{name}: first line {lines[0]!r}")
    check(lines[1] == "", f"{name}: second line empty")
    # Sections of the general part: header, rule as long as the longest
    # item line, items with their ": " in one column.
    i = 2
    while i < len(lines) and not lines[i].startswith("Call Stack"):
        header, rule = lines[i], lines[i + 1]
        check(re.fullmatch(r"[^:]+:", header) is not None, f"{name}: header {header!r}")
        j = i + 2
        items = []
        while j < len(lines) and lines[j] != "":
            items.append(lines[j])
            j += 1
        check(len(items) > 0, f"{name}: section {header} has items")
        check(rule == "-" * max(len(l) for l in items), f"{name}: rule of {header}")
        columns = {l.index(": ") if ": " in l else l.rstrip().index(":") for l in items if ITEM.match(l)}
        check(len(columns) == 1, f"{name}: colons of {header} aligned {columns}")
        for l in items:
            if not ITEM.match(l):  # a continuation line starts in the value column
                check(l[:min(columns) + 2].strip() == "", f"{name}: continuation {l!r}")
        numbers = [int(ITEM.match(l).group(1)) for l in items if ITEM.match(l)]
        check(len(set(numbers)) == 1, f"{name}: one section number in {header}")
        i = j + 1
    cpu = text[text.index("Registers:"):] if "EAX" in text or "RAX" in text else ""
    if width == 32 and cpu:
        check(CPU32.match(cpu) is not None, f"{name}: CPU block against its format")
    if width == 64 and cpu:
        check(re.search(r"^RAX: [0-9A-F]{16}   RDI: [0-9A-F]{16}\r\n", cpu, re.M) is not None, f"{name}: RAX line")
        check(re.search(r"^R8 : [0-9A-F]{16}   R9 : [0-9A-F]{16}\r\n", cpu, re.M) is not None, f"{name}: R8 line")


def table_rows(section):
    """The header cells and the rows of cells of a table section."""
    lines = [l for l in section.split("\r\n") if l.startswith("|") and not l.startswith("|-")]
    cells = [[c.strip() for c in l[1:-1].split("|")] for l in lines]
    return cells[0], cells[1:]


def check_xml_fields(name, text, doc):
    """The XML of one report against the report text, read with this script's own rules."""
    log = doc.find("Log")
    stack_text = text[text.index("Call Stack Information:"):text.index("Modules Information:")]
    head, rows = table_rows(stack_text)
    frames = [dict(zip(head, r)) for r in rows if len(r) == len(head)]
    threads = log.findall("CallStack/*")
    check(len(threads) == 1 and threads[0].tag == "ExceptionThread" and not log.findall(".//CallingThread"),
          f"{name}: one exception thread, its header of four lines one element")
    header = re.search(r"Thread: ID=(\d+); Parent=\d+; Priority=(\d+)", stack_text)
    check(threads[0].get("ID") == header.group(1) and threads[0].get("Priority") == header.group(2),
          f"{name}: thread ID and priority {threads[0].attrib}")
    lines = threads[0].findall("Line")
    check(len(lines) == len(frames) > 0, f"{name}: {len(frames)} frames")
    for frame, line in zip(frames, lines):
        for attribute, column in (("Address", "Address"), ("Module", "Module"), ("Unit", "Unit"),
                                  ("Class", "Class"), ("Procedure", "Procedure/Method"), ("Number", "Line")):
            check(line.get(attribute) == frame[column], f"{name}: frame {attribute} {line.get(attribute)!r}")
    head, rows = table_rows(text[text.index("Modules Information:"):text.index("Processes Information:")])
    modules = log.findall("Modules/Module")
    check([[m.get(c) for c in ("Handle", "Name", "Description", "Version", "Size", "Modified", "Path")]
           for m in modules] == rows, f"{name}: modules")
    listing = re.search(r"Assembler Information:\r\n-+\r\n(.*?)\r\n\r\n", text, re.S)
    asm = log.findall("Assembler/Line")
    if listing is None:
        check(asm == [], f"{name}: no assembler lines")
    else:
        code = [l for l in listing.group(1).split("\r\n") if not l.startswith(";")]
        got = [(a.get("Address"), a.get("Command").strip()) for a in asm if a.get("Address")]
        check(got == [(l[:16], l[18:].split(";")[0].strip()) for l in code], f"{name}: assembler lines")
    registers = dict(re.findall(r"^(R[A-Z0-9]{1,2}) ?: ([0-9A-F]{16})", text, re.M))
    registers.update(re.findall(r"   (R[A-Z0-9]{1,2}) ?: ([0-9A-F]{16})", text))
    del registers["RBP"]  # not an element of the XML report
    found = log.find("CPU/Registers")
    check(found is not None and found.attrib == registers, f"{name}: registers {found is not None and found.attrib}")
    dump = re.findall(r"^([0-9A-F]{16}): ([0-9A-F]{16})   ([0-9A-F]{16}): ((?:[0-9A-F?]{2} ){15}[0-9A-F?]{2})  ([ -~]{16})\r?$",
                      text, re.M)
    check(len(dump) == 16, f"{name}: 16 dump lines in the text")
    check([(l.get("Address"), l.get("Value")) for l in log.findall("CPU/Stack/Line")] == [d[:2] for d in dump],
          f"{name}: stack lines")
    check([(l.get("Address"), l.get("Bytes"), l.get("Chars")) for l in log.findall("CPU/MemoryDump/Line")] ==
          [d[2:] for d in dump], f"{name}: memory dump lines")


# ---- log files ----

def entries_of(data, end=4):
    """The reports of a log file, without the line breaks around them."""
    check(data[:2] == b"\xff\xfe", "log file starts with FF FE")
    text = data[2:].decode("utf-16-le")
    check(text.endswith("\r\n" * end) and not text.endswith("\r\n" * (end + 1)), f"log body ends with {end} CRLF")
    return [e.strip("\r\n") for e in text.split("\r\n" * 4) if "-\r\n|" in e]


def item(entry, ident):
    m = re.search(r"\r\n  " + re.escape(ident) + r" [^:\r\n]*: ([^\r\n]*)", entry)
    return m.group(1) if m else None


def main():
    if os.path.isdir(WORK):
        shutil.rmtree(WORK)
    os.makedirs(WORK)
    tool("write", WORK)

    for width in (32, 64):
        check_report(read_text(f"report{width}.txt"), f"report{width}", width)
    for off in range(4):
        check_report(read_text(f"report-off{off}.txt"), f"report-off{off}", 32)

    # The log file: xxd shows the mark; python reads the entries and items.
    xxd = subprocess.run(["xxd", "-l", "2", "-p", path("log.el")], check=True, capture_output=True, text=True)
    check(xxd.stdout.strip() == "fffe", "xxd shows FF FE")
    with open(path("log.el"), "rb") as f:
        entries = entries_of(f.read())
    check(len(entries) == 2, "two reports in log.el")
    check([item(e, "2.7") for e in entries] == ["A1B2C3D4", "0BADF00D"], "items 2.7")
    check([item(e, "2.8") for e in entries] == ["1", "3"], "items 2.8")
    check([item(e, "2.11") for e in entries] == ["0", "0"], "items 2.11")

    # Round trips with every section switched off in turn.
    for off in range(4):
        name = f"log-off{off}.el"
        # A report ends with its last line, a section written as its header
        # only too: its file ends with four CRLF.
        with open(path(name), "rb") as f:
            entries = entries_of(f.read())
        check(len(entries) == 2, f"{name}: two reports")
        report = read_text(f"report-off{off}.txt")
        for e in entries:
            check(e == report.strip("\r\n"), f"{name}: report text kept")
        if off == 2:
            check(report.endswith("\r\n\r\nRegisters:\r\n----------\r\n"), "header-only CPU section")
        check("\r\n" * 3 not in report, f"{name}: never two empty lines in a row")
        tool("resave", path(name), path("again.el"))
        with open(path("again.el"), "rb") as f:
            # Loaded, the report ends at its last line: four CRLF follow it.
            check(entries_of(f.read()) == entries, f"{name}: load and save keep the reports")
        check(tool("value", path(name), "1", "2.7").decode() == f"0000000{off + 1}", f"{name}: 2.7 read back")

    # A log file written here: UTF-16 with a multi-line value, then an ANSI
    # one in code page 1251 whose item 6.5 names the Cyrillic character set.
    report = read_text("report32.txt")
    message = "Первая строка.\r\n.NET: вторая\r\n\r\nконец"
    stored = "Первая строка.\r\n                      .NET:_вторая\r\n                      .\r\n                      конец"
    mine = re.sub(r"(  2\.6 Message       : )[^\r\n]*\r\n[^\r\n]*", lambda m: m.group(1) + stored, report)
    with open(path("mine.el"), "wb") as f:
        f.write(b"\xff\xfe" + ("\r\n" * 4 + mine + "\r\n" * 4).encode("utf-16-le"))
    check(tool("value", path("mine.el"), "0", "2.6").decode() == message, "multi-line value read back")
    if LOADER:
        ansi = mine.replace("Charset : 0", "Charset : 204")
        with open(path("ansi.txt"), "w", encoding="utf-8", newline="") as f:
            f.write(ansi + "\r\n" * 4)
        subprocess.run(["iconv", "-f", "UTF-8", "-t", "CP1251", "-o", path("ansi.el"), path("ansi.txt")], check=True)
        check(tool("value", path("ansi.el"), "0", "2.6").decode() == message, "CP1251 file decoded by item 6.5")

    # XML: fixtures of the layouts 4.x, 5.x and 7.0.
    general = read_text("general32.txt")
    callstack = report[report.index("Call Stack Information:"):report.index("Modules Information:")]
    modules = report[report.index("Modules Information:"):report.index("Processes Information:")]
    cpu = read_text("cpu32.txt")
    layouts = {
        "4.6.1  ": general.replace("7.0.6.0", "4.6.1", 1) + "\r\n" + callstack + modules + cpu +
                 "\r\nSteps to reproduce:\r\n-------------------\r\nClick twice.\r\nThen wait.\r\n",
        "5.1.2  ": general.replace("7.0.6.0", "5.1.2", 1) + "\r\n" + callstack + modules + cpu,
        "7.0.6.0  ": report,
    }
    for version, text in layouts.items():
        name = "layout-" + version.strip()
        with open(path(name + ".el"), "wb") as f:
            f.write(b"\xff\xfe" + (text + "\r\n" * 4).encode("utf-16-le"))
        tool("xml", path(name + ".el"), path(name + ".elx"))
        with open(path(name + ".elx"), "rb") as f:
            check(f.read(3) == b"\xef\xbb\xbf", f"{name}: BOM EF BB BF")
        lint = subprocess.run(["xmllint", "--noout", path(name + ".elx")], capture_output=True, text=True)
        check(lint.returncode == 0, f"{name}: xmllint {lint.stderr}")

        def count(xpath):
            out = subprocess.run(["xmllint", "--xpath", f"count({xpath})", path(name + ".elx")],
                                 capture_output=True, text=True)
            return int(float(out.stdout.strip() or "-1"))

        groups = len(re.findall(r"^[^ \r\n][^:\r\n]*:\r\n-+\r\n  \d", general, re.M))
        items = len(re.findall(r"^  \d+\.\d+ ", general, re.M))
        modules_rows = len([l for l in modules.split("\r\n") if l.startswith("|") and not l.startswith("|Handle")])
        check(count("//Log") == 1, f"{name}: one Log")
        check(count("//Log/@Version") == 1 and count(f"//Log[@Version='{version}']") == 1, f"{name}: version")
        check(count("//General/Group") == groups, f"{name}: Group count {groups}")
        check(count("//General/Group/Line") == items, f"{name}: Line count {items}")
        check(count("//Modules/Module") == modules_rows, f"{name}: Module count {modules_rows}")
        check(count("//Registers/@EAX") == 1, f"{name}: EAX")
        check(count("//Stack/Line") == 16 and count("//MemoryDump/Line") == 16, f"{name}: 16 dump lines")
        check(count("//Processes/Process") == (1 if version.startswith("7") else 0), f"{name}: processes")
        check(count("//Assembler/Line") == (len(read_text("asm32.txt").split("\r\n")) - 3
                                            if version.startswith("7") else 0), f"{name}: assembler lines")
        check(count("//HoToReproduce[@Text]") == (1 if version.startswith("4") else 0), f"{name}: HoToReproduce")
    lint = subprocess.run(["xmllint", "--noout", path("log.elx")], capture_output=True, text=True)
    check(lint.returncode == 0, f"log.elx: xmllint {lint.stderr}")

    # XML of a real 64-bit report, whole and with its assembler section left
    # out (a fault at an unreadable address), field by field against its text.
    real = read_text("real64.txt")
    asm_at = real.index("Assembler Information:")
    layouts64 = {"real64": real, "real64-noasm": real[:asm_at] + real[real.index("\r\n\r\n", asm_at) + 4:]}
    for name, text in layouts64.items():
        with open(path(name + ".el"), "wb") as f:
            f.write(b"\xff\xfe" + (text + "\r\n" * 4).encode("utf-16-le"))
        tool("xml", path(name + ".el"), path(name + ".elx"))
        lint = subprocess.run(["xmllint", "--noout", path(name + ".elx")], capture_output=True, text=True)
        check(lint.returncode == 0, f"{name}: xmllint {lint.stderr}")
        check_xml_fields(name, text, ElementTree.parse(path(name + ".elx")).getroot())

    # Characters XML 1.0 cannot carry (C0 controls but TAB, LF and CR, the
    # non-characters U+FFFE and U+FFFF, unpaired surrogates) arrive as U+FFFD;
    # xmllint parses the file and gives the message back.
    lint = subprocess.run(["xmllint", "--noout", path("hostile.elx")], capture_output=True, text=True)
    check(lint.returncode == 0, f"hostile.elx: xmllint {lint.stderr}")
    out = subprocess.run(["xmllint", "--xpath", "string(//Line[@ID='2.6']/@Value)", path("hostile.elx")],
                         capture_output=True)
    r = "\ufffd"
    expected = ("nul" + r + "bel" + r + "esc" + r + "fffe" + r + "ffff" + r + "hi" + r + "lo" + r + "rev" + r + r +
                "end" + r + " pair\U0001F600 fffd\ufffd e000\ue000 <&>\"'\t.")
    # xmllint ends what it prints with a line feed of its own.
    check(out.stdout.decode("utf-8") == expected + "\n", f"hostile.elx: message read back {out.stdout!r}")

    # RTF: unrtf reads each section back as its text (unrtf shows tab stops
    # and runs of blanks its own way, so words are compared).
    for width in (32, 64):
        for section in ("general", "asm", "cpu"):
            name = f"{section}{width}"
            with open(path(name + ".rtf"), "rb") as f:
                rtf = f.read()
            head = rtf.split(b"\r\n")
            check(re.fullmatch(rb"\{\\rtf1\\ansi\\ansicpg\d+\\deff0\\deflang1040\{\\fonttbl\{\\f0\\fmodern\\fprq1"
                               rb"\\fcharset\d+ [^;]+;\}\}", head[0]) is not None, f"{name}: header line 1")
            check(head[1].startswith(b"{\\colortbl ;\\red0\\green100\\blue100;") and head[1].endswith(b"}"),
                  f"{name}: colour table")
            check(head[2] == b"\\f0\\fs18", f"{name}: body font size")
            out = subprocess.run(["unrtf", "--text", path(name + ".rtf")], check=True, capture_output=True)
            shown = out.stdout.decode("latin-1").split("-----------------\n", 1)[1]
            check(shown.split() == read_text(name + ".txt").split(), f"{name}: unrtf text equals the section")
    with open(path("special.rtf"), "rb") as f:
        special = f.read()
    check(b"\\u200\xc8 and \\u-25536?" in special, "\\u200 and \\u-25536 with their ANSI bytes")
    # Characters that the best fit of a Windows ANSI code page turns into
    # "{", "0", a blank, "\\" or another letter: each is "\\u" and its
    # number, then "?", and unrtf (which shows that byte for the character)
    # reads every letter between them.
    with open(path("bestfit.rtf"), "rb") as f:
        bestfit = f.read()
    odd = "\uFF5B\uFF10\u3000\uFF3C\uFF5D\uFF21\u2212\uFF1D\u0100"
    words = b"".join(b"%s\\u%d?" % (letter.encode(), (ord(c) ^ 0x8000) - 0x8000 if ord(c) > 0x7FFF else ord(c))
                     for letter, c in zip("abcdefghi", odd))
    check(words + b"j\\b0\r\n}" in bestfit, f"bestfit.rtf: control words and fallbacks {bestfit[-200:]!r}")
    out = subprocess.run(["unrtf", "--text", path("bestfit.rtf")], check=True, capture_output=True)
    shown = out.stdout.decode("latin-1").split("-----------------\n", 1)[1].strip()
    check(shown == "a?b?c?d?e?f?g?h?i?j", f"bestfit.rtf: unrtf reads {shown!r}")
    # Every line end of the text is a paragraph: CR LF as one, a lone CR or
    # LF each (LF CR are two).
    out = subprocess.run(["unrtf", "--text", path("lineends.rtf")], check=True, capture_output=True)
    shown = out.stdout.decode("latin-1").split("-----------------\n", 1)[1].split("\n")
    while shown and not shown[-1].strip():
        shown.pop()
    check([l.strip() for l in shown] == ["one", "two", "three", "four", "", "six"],
          f"lineends.rtf: unrtf paragraphs {shown!r}")

    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("report checks passed")


main()
