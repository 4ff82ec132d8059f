#!/usr/bin/env python3
"""Build-time writer of a deliverable's library data. Run after the first
link: reads the image's DWARF line table and function symbols with the
matching MinGW objdump and nm, and the deliverable's options file from the
tree, and writes the "ELDATA" resource (version 7001) plus the .rc script
that the second link compiles into the image.

  eldata_write.py --image FIRST.exe --objdump OBJDUMP --nm NM
                  --options FILE.eloptions [--password-file FILE]
                  --out NAME.eldata --rc NAME.rc
"""

import argparse
import datetime
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eldata_dwarf import build_units, pe_layout, read_functions, read_lines  # noqa: E402
from eldata_format import CURRENT_VERSION, encode_inline_block, encode_resource, encode_units  # noqa: E402
from eldata_dwarf import procedure_name  # noqa: E402
from eldata_inline import read_inlines  # noqa: E402
from eldata_cipher import key_from_password  # noqa: E402

# The leak-checking options (the keys the options text is read by) in the
# order of their bits in the 16-byte leak set.
LEAK_OPTIONS = ("loCatchLeaks", "loGroupsSonLeaks", "loHideRTLLeaks", "loFreeAllLeaks", "loCatchLeaksExceptions",
                "loEnableMMDebugMode", "loEmptyFreedMemory", "loShareMM", "loAttemptToUseSharedMM",
                "loResCatchLeaks", "loResHideRTLLeaks", "loOnlyUnderIDE", "loResOnlyUnderIDE",
                "loOnlyUnderDebugger", "loResOnlyUnderDebugger", "loAllowManualActivation",
                "loResAllowManualOverride", "loRAWTracing", "loResRAWStackTrace")


class OptionsError(Exception):
    pass


def read_options(path):
    """The options file: "name=value" lines (values as the options text
    stores them), "#" comments. Gives the options text (UTF-16, sorted,
    "EmberLog Version" set), the leak set and the use-main-options flag."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            name, sep, value = line.partition("=")
            if not sep or not name or name.startswith("_"):
                raise OptionsError("%s:%d: not a name=value line" % (path, number))
            if "password" in name.lower():
                raise OptionsError("%s:%d: %s: passwords never go into library data" % (path, number, name))
            values[name] = value
    values["EmberLog Version"] = str(CURRENT_VERSION)
    leak_set = bytearray(16)
    for bit, name in enumerate(LEAK_OPTIONS):
        if values.get(name) not in ("0", "1"):
            raise OptionsError("%s: %s must be given as 0 or 1" % (path, name))
        if values[name] == "1":
            leak_set[bit // 8] |= 1 << (bit % 8)
    use_main = values.get("boUseMainModuleOptions", "0") == "1"
    lines = ["%s=%s" % (k, values[k]) for k in sorted(values, key=lambda k: (k.lower(), k))]
    return "\r\n".join(lines).encode("utf-16-le"), bytes(leak_set), use_main


def link_date(image):
    """The link time as days since 30 December 1899: the image's time stamp,
    or the file's modification time when the linker left it 0."""
    with open(image, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    stamp = struct.unpack_from("<I", head, pe + 8)[0]
    if stamp == 0:
        stamp = int(os.stat(image).st_mtime)
    return stamp / 86400.0 + 25569.0


def read_password(path):
    if not path:
        return ""
    with open(path, encoding="utf-8") as f:
        return f.readline().rstrip("\r\n")


def demangler(objdump):
    """Demangles names with the toolchain's c++filt (beside its objdump)."""
    tool = objdump[:-len("objdump")] + "c++filt" if objdump.endswith("objdump") else "c++filt"

    def demangle(names):
        out = subprocess.run([tool], input="\n".join(names) + "\n", check=True, capture_output=True,
                             text=True).stdout.splitlines()
        if len(out) != len(names):
            raise RuntimeError("%s gave %d names for %d" % (tool, len(out), len(names)))
        return out
    return demangle


def inline_rows(image, objdump, base, code_start, code_end):
    """The inline table's rows: module offsets, routine names as procedure
    names are stored, call files as base names."""
    rows = []
    for r in read_inlines(image, base, code_start, code_end, demangler(objdump)):
        name = procedure_name(r.name) if r.signature else r.name
        rows.append((r.start - 4096, r.end - r.start, r.depth, name, r.decl_line, r.call_file, r.call_line))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--options", required=True)
    ap.add_argument("--password-file", default="")
    ap.add_argument("--out", required=True)
    ap.add_argument("--rc", required=True)
    args = ap.parse_args()
    try:
        options, leak_set, use_main = read_options(args.options)
    except (OptionsError, OSError) as e:
        print("eldata_write: %s" % e, file=sys.stderr)
        return 1
    password = read_password(args.password_file)
    base, code_start, code_end = pe_layout(args.image)
    rows, ends = read_lines(args.objdump, args.image, base, code_start, code_end)
    functions = read_functions(args.nm, args.image, base, code_start, code_end)
    units = build_units(rows, ends, functions)
    if not units:
        print("eldata_write: %s has no line table" % args.image, file=sys.stderr)
        return 1
    key = key_from_password(password)
    debug = encode_units(units, CURRENT_VERSION, key)
    inlines = inline_rows(args.image, args.objdump, base, code_start, code_end)
    extension = encode_inline_block(inlines, key) if inlines else b""
    data = encode_resource(CURRENT_VERSION, link_date(args.image), debug, options, leak_set, use_main, password,
                           extension=extension)
    with open(args.out, "wb") as f:
        f.write(data)
    with open(args.rc, "w", encoding="ascii") as f:
        f.write("// Written by tools/eldata/eldata_write.py: the library data of %s.\n"
                % os.path.basename(args.image))
        f.write('ELDATA RCDATA "%s"\n' % os.path.abspath(args.out).replace("\\", "/"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
