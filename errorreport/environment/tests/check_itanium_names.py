#!/usr/bin/env python3
"""Checks the Itanium demangler against c++filt on real symbol names.

Collects every "_Z" symbol that nm lists in the test programs of the native
tree and in the programs and libraries of the Windows trees, plus the
exports of MinGW's libstdc++-6.dll; runs them through our demangler (the
program given by --ours) and through `c++filt -p`. Every name for which we
give an output must give c++filt's text, normalised for what our demangler
leaves out by design:

  - template argument lists (ours writes "<>", c++filt the arguments),
  - "[abi:...]" tags,
  - the words of special names ("non-virtual thunk to", "guard variable
    for", ...) with a thunk's parameter list,
  - a symbol version "@@VER" when ours stopped before it,
  - c++filt's long spellings of std::string and the standard streams.

Prints how many names were checked and how many gave an output; fails on
any difference, or when a source gave no names or no outputs at all.
With --write-names FILE it only writes the collected names (the benchmark's
corpus).
"""
import argparse
import os
import re
import subprocess
import sys

from signature_text import drop_parameters

STD_SPELLINGS = [
    ("std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string", "basic_string", "string"),
    ("std::basic_istream<char, std::char_traits<char> >", "std::istream", "basic_istream", "istream"),
    ("std::basic_ostream<char, std::char_traits<char> >", "std::ostream", "basic_ostream", "ostream"),
    ("std::basic_iostream<char, std::char_traits<char> >", "std::iostream", "basic_iostream", "iostream"),
]
SPECIAL_WORDS = re.compile(
    r"^(non-virtual thunk to |virtual thunk to |covariant return thunk to |guard variable for |"
    r"reference temporary #\d+ for |hidden alias for |transaction clone for )+")
OPERATOR = re.compile(r"operator(<<=|>>=|->\*|<<|>>|<=|>=|->|<|>)")


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout


def nm_names(nm, paths):
    """The mangled names in the symbol tables of the files. One nm reads many
    files: started once a file, nm took ten times as long."""
    names = set()
    paths = list(paths)
    output = b"".join(run([nm, "--no-sort", *paths[i:i + 100]]) for i in range(0, len(paths), 100))
    for line in output.decode("latin-1").splitlines():
        parts = line.split()
        if not parts:
            continue
        name = parts[-1]
        if name.startswith("__Z"):  # 32-bit Windows symbols carry a leading underscore
            name = name[1:]
        if name.startswith("_Z"):
            names.add(name)
    return names


def export_names(objdump, path):
    names = set()
    for line in run([objdump, "-p", path]).decode("latin-1").splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
        if m and m.group(1).startswith("_Z"):
            names.add(m.group(1))
    return names


def native_programs(tree):
    for root, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles",)]
        for f in files:
            path = os.path.join(root, f)
            if os.access(path, os.X_OK) and is_elf(path):
                yield path


def windows_binaries(tree):
    for root, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "wineprefix")]
        for f in files:
            if f.lower().endswith((".exe", ".dll")):
                yield os.path.join(root, f)


def windows_tools(tree):
    """The nm and objdump of the tree's target (from its CMake cache)."""
    cache = os.path.join(tree, "CMakeCache.txt")
    nm = objdump = None
    with open(cache, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("CMAKE_NM:"):
                nm = line.split("=", 1)[1].strip()
            elif line.startswith("CMAKE_OBJDUMP:"):
                objdump = line.split("=", 1)[1].strip()
    return nm, objdump


def drop_template_arguments(text):
    """Removes every <...> group that is not part of an operator's name."""
    out = []
    depth = 0
    i = 0
    while i < len(text):
        m = OPERATOR.match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            if depth == 0:
                out.append(m.group(0))
            i = m.end()
            continue
        c = text[i]
        if c == "<":
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out)


def normalise_theirs(text, ours):
    t = text
    special = SPECIAL_WORDS.match(t)
    if special:
        t = drop_parameters(t[special.end():])
    t = re.sub(r"\[abi:[^\]]*\]", "", t)
    if "@" not in ours and "@" in t:
        t = t[:t.index("@")]
    for long, short, ctor, ctor_short in STD_SPELLINGS:
        t = t.replace(long, short)
        t = t.replace(short + "::" + ctor, short + "::" + ctor_short)
        t = t.replace(short + "::~" + ctor, short + "::~" + ctor_short)
    t = drop_template_arguments(t)
    return re.sub(r"\s+(::|$)", r"\1", t).strip()


def normalise_ours(text):
    return text.replace(" <>", "").replace("<>", "").strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", help="the demangling program")
    ap.add_argument("--native-tree", action="append", default=[])
    ap.add_argument("--windows-tree", action="append", default=[])
    ap.add_argument("--dll", nargs="*", default=[])
    ap.add_argument("--write-names")
    args = ap.parse_args()

    sources = {}
    for tree in args.native_tree:
        sources["native programs in " + tree] = nm_names("nm", native_programs(tree))
    for tree in args.windows_tree:
        if not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
            print("note: no Windows tree at %s (not built); its names are not checked" % tree)
            continue
        nm, objdump = windows_tools(tree)
        sources["Windows binaries in " + os.path.normpath(tree)] = nm_names(nm, windows_binaries(tree))
    for dll in args.dll:
        objdump = "i686-w64-mingw32-objdump" if "i686" in dll else "x86_64-w64-mingw32-objdump"
        sources["exports of " + dll] = export_names(objdump, dll)

    everything = sorted(set().union(*sources.values())) if sources else []
    if args.write_names:
        with open(args.write_names, "w", encoding="latin-1") as f:
            f.write("".join(n + "\n" for n in everything))
        print("%d names written to %s" % (len(everything), args.write_names))
        return 0

    data = "".join(n + "\n" for n in everything).encode("latin-1")
    ours_lines = run([args.ours], data).decode("latin-1").split("\n")[: len(everything)]
    theirs_lines = run(["c++filt", "-p"], data).decode("latin-1").split("\n")[: len(everything)]
    if len(ours_lines) != len(everything) or len(theirs_lines) != len(everything):
        print("FAIL: %d names, %d answers of ours, %d of c++filt" % (len(everything), len(ours_lines), len(theirs_lines)))
        return 1
    ours = {}
    for name, line in zip(everything, ours_lines):
        ok, _, text = line.partition("\t")
        ours[name] = text
    theirs = dict(zip(everything, theirs_lines))

    failures = 0
    for label, names in sources.items():
        with_output = 0
        for name in sorted(names):
            mine = ours[name]
            if not mine:
                continue
            with_output += 1
            expected = normalise_theirs(theirs[name], mine)
            got = normalise_ours(mine)
            if got != expected:
                failures += 1
                if failures <= 40:
                    print("DIFF %s\n  ours:     %s\n  c++filt:  %s\n  expected: %s" % (name, mine, theirs[name], expected))
        print("%s: %d names, %d with output" % (label, len(names), with_output))
        if not names or not with_output:
            print("FAIL: no names with output from %s" % label)
            failures += 1
    print("%d names checked, %d differ" % (len(everything), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
