#!/usr/bin/env python3
"""Checks the symbol unmangling of Microsoft names against llvm-undname.

Takes the "?" exports of Wine's msvcp140.dll, splits them into unit and
routine with our program (--ours, run under Wine through the platform's
real undecorator) and compares unit + "." + routine with the qualified
name in llvm-undname's signature, "::" written as ".". Both sides are
compared without blanks and without the words "class", "struct", "union"
and "enum" (the undecorator's "name only" form leaves them out); llvm's
short spellings of special members ("`vbase dtor'") are mapped to the
undecorator's, and the "{for `...'}" of a virtual-base table is dropped.

Prints the number of names and of equal answers; fails on any difference
or when nothing was compared. Runs inside the test command's Wine set-up.
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

from signature_text import drop_parameters

CALLING_CONVENTIONS = ("__cdecl", "__stdcall", "__thiscall", "__fastcall", "__vectorcall", "__clrcall")
KEYWORDS = re.compile(r"\b(class|struct|union|enum)\s+")
SPELLINGS = [("`vbase dtor'", "`vbase destructor'"), ("`default ctor closure'", "`default constructor closure'")]


def top_level_spaces(text):
    """Positions of blanks outside <...>, (...) and `...'."""
    depth = 0
    quoted = False
    spaces = []
    for i, c in enumerate(text):
        if c == "`":
            quoted = True
        elif c == "'" and quoted:
            quoted = False
        elif quoted:
            continue
        elif c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == " " and depth == 0:
            spaces.append(i)
    return spaces


def reduce_quoted_signatures(text):
    """Inside `...' (a local static's function) keeps the function's name only."""
    out = []
    i = 0
    while i < len(text):
        if text[i] != "`":
            out.append(text[i])
            i += 1
            continue
        depth, j = 0, i
        while j < len(text):
            if text[j] == "`":
                depth += 1
            elif text[j] == "'":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        inner = text[i + 1:j]
        out.append("`" + (qualified_name(inner) if "(" in inner else inner) + "'")
        i = j + 1
    return "".join(out)


def qualified_name(signature):
    """The qualified name in llvm-undname's full signature."""
    s = re.sub(r"^(public|protected|private): ", "", signature.strip())
    s = re.sub(r"\{for `.*'\}$", "", s)
    for short, long in SPELLINGS:
        s = s.replace(short, long)
    s = drop_parameters(s)
    if s.endswith(")"):
        # A declarator in parentheses: a function pointer, or a function
        # returning one; the name is inside.
        return qualified_name(s[s.index("(") + 1:-1])
    spaces = top_level_spaces(s)
    conventions = [i for i in spaces if s[:i].split(" ")[-1] in CALLING_CONVENTIONS]
    if conventions:
        return reduce_quoted_signatures(s[conventions[-1] + 1:]).lstrip("*& ")
    # A variable: the name is the last word, an operator's name included.
    words = [s[a + 1:b] for a, b in zip([-1] + spaces, spaces + [len(s)])]
    name = words[-1]
    if len(words) >= 2 and words[-2].endswith("operator"):
        name = words[-2] + " " + name
    return reduce_quoted_signatures(name.lstrip("*&"))


def comparable(text):
    return re.sub(r"\s+", "", KEYWORDS.sub("", text))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--wine-folder", default="x86_64-windows",
                    help="Wine's folder of the width tested: x86_64-windows (default) or i386-windows")
    ap.add_argument("--dll", help="default: Wine's own msvcp140.dll in --wine-folder")
    args = ap.parse_args()

    dll = args.dll or next(iter(sorted(glob.glob("/usr/lib/*/wine/%s/msvcp140.dll" % args.wine_folder))), None)
    if not dll:
        print("FAIL: Wine's msvcp140.dll not found")
        return 1
    exports = subprocess.run([args.objdump, "-p", dll], stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    names = sorted({m.group(1) for m in re.finditer(r"^\s*\[\s*\d+\]\s+(\?\S+)$", exports, re.M)})
    if not names:
        print("FAIL: no \"?\" exports in %s" % dll)
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "names.txt")
        with open(path, "w", encoding="ascii") as f:
            f.write("".join(n + "\n" for n in names))
        ours = subprocess.run([args.wine, args.ours, "Z:" + path.replace("/", "\\")], stdout=subprocess.PIPE,
                              check=True).stdout.decode("ascii").splitlines()
    theirs = subprocess.run(["llvm-undname"], input="".join(n + "\n" for n in names).encode(),
                            stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    # llvm-undname echoes each name, then its signature and a blank line.
    signatures = {}
    lines = theirs.splitlines()
    for i in range(0, len(lines) - 1):
        if lines[i] in names and lines[i] not in signatures:
            signatures[lines[i]] = lines[i + 1]
    if len(ours) != len(names):
        print("FAIL: %d names, %d answers of ours" % (len(names), len(ours)))
        return 1

    equal = differ = 0
    for name, mine in zip(names, ours):
        signature = signatures.get(name, "")
        if not signature or signature.startswith("error"):
            print("FAIL: llvm-undname cannot read %s" % name)
            differ += 1
            continue
        expected = qualified_name(signature).replace("::", ".")
        if comparable(mine) == comparable(expected):
            equal += 1
        else:
            differ += 1
            if differ <= 40:
                print("DIFF %s\n  ours:         %s\n  llvm-undname: %s\n  expected:     %s" % (name, mine, signature, expected))
    print("%s: %d names, %d equal, %d differ" % (os.path.basename(dll), len(names), equal, differ))
    return 1 if differ or not equal else 0


if __name__ == "__main__":
    sys.exit(main())
