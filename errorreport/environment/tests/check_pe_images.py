#!/usr/bin/env python3
"""The PE image reader against objdump (MinGW binutils) and pefile.

Runs our dump tool (tests/PEImageDump.cpp) over a set of images and checks
each one's headers, data directories, sections, named exports and debug
directory entries against `objdump -p` and `objdump -h`, and, where
python3-pefile is installed, the raw section fields, the time stamp,
exports and debug entries against pefile. Under Wine (--wine) the images
are also attached as data files and as image resources: every attached
reading must equal the file reading.

  check_pe_images.py --tool DUMP [--wine LOADER] [--dir DIR]... [--tree DIR]... [--file F]...
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

OBJDUMP = {1: "i686-w64-mingw32-objdump", 2: "x86_64-w64-mingw32-objdump"}


def run_tool(args, files, mode):
    with tempfile.NamedTemporaryFile("w", suffix=".lst", delete=False) as lst:
        for f in files:
            lst.write((to_windows(f) if args.wine else f) + "\n")
        name = lst.name
    cmd = ([args.wine] if args.wine else []) + [args.tool, "--mode", mode,
                                               "@" + (to_windows(name) if args.wine else name)]
    env = dict(os.environ, WINEDEBUG="-all")
    out = subprocess.run(cmd, capture_output=True, env=env, timeout=1800).stdout.decode("utf-8", "replace")
    os.unlink(name)
    result, cur = {}, None
    for line in out.splitlines():
        parts = line.split("\t")
        if parts[0] == "file":
            cur = {"lines": [], "status": None}
            result[from_windows(parts[1]) if args.wine else parts[1]] = cur
        elif parts[0] == "end" or cur is None:
            continue
        elif parts[0] == "status":
            cur["status"] = parts[1]
        else:
            cur["lines"].append(parts)
    return result


def to_windows(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def from_windows(path):
    return path[2:].replace("\\", "/") if path.startswith("Z:") else path


def objdump_texts(objdump, option, paths):
    """objdump's output for each file. One objdump reads many files: started
    once a file, objdump spent ten times as long."""
    texts, wanted = {}, set(paths)
    for i in range(0, len(paths), 100):
        out = subprocess.run([objdump, option, *paths[i:i + 100]], capture_output=True, timeout=300).stdout
        current = None
        for line in out.decode("latin-1").splitlines():
            m = re.match(r"^(.+):\s+file format \S+$", line)
            if m and m.group(1) in wanted:
                current = texts.setdefault(m.group(1), [])
            elif current is not None:
                current.append(line)
    return {path: "\n".join(lines) for path, lines in texts.items()}


def objdump_facts(objdump, paths):
    """The facts objdump gives of each file, by path."""
    p_texts = objdump_texts(objdump, "-p", paths)
    h_texts = objdump_texts(objdump, "-h", paths)
    return {path: parse_objdump(p_texts.get(path, ""), h_texts.get(path, "")) for path in paths}


def parse_objdump(p, h):
    facts = {"hdr": {}, "dirs": {}, "eat": {}, "names": [], "debug": [], "sections": [], "base": None,
             "dllname": None}
    mode = None
    in_header = True
    for line in p.splitlines():
        if line.startswith("The Function Table") or line.startswith("Dump of .xdata"):
            mode = "skip"
            continue
        if mode == "skip":
            if not line.startswith("There is a debug directory"):
                continue
            mode = None
        if line.startswith("The Data Directory"):
            in_header = False
        m = in_header and re.match(r"^(Characteristics|Magic|ImageBase|SizeOfImage|SizeOfHeaders|AddressOfEntryPoint|"
                     r"BaseOfCode|SizeOfCode|CheckSum|Subsystem|DllCharacteristics|NumberOfRvaAndSizes)\s+"
                     r"(?:0x)?([0-9a-fA-F]+)", line)
        if m and m.group(1) not in facts["hdr"]:
            facts["hdr"][m.group(1)] = int(m.group(2), 16)
            continue
        m = re.match(r"^Entry ([0-9a-f]) ([0-9a-f]+) ([0-9a-f]+) ", line)
        if m:
            facts["dirs"][int(m.group(1), 16)] = (int(m.group(2), 16), int(m.group(3), 16))
            continue
        if line.startswith("Ordinal Base"):
            facts["base"] = int(line.split()[-1])
        m = re.match(r"^Name\s+[0-9a-f]+ (.*)$", line)
        if m:
            facts["dllname"] = m.group(1)
        if line.startswith("Export Address Table -- "):
            mode = "eat"
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            mode = "names"
            continue
        if re.match(r"^Type\s+Size\s+Rva\s+Offset", line):
            mode = "debug"
            continue
        if mode == "eat":
            m = re.match(r"^\s*\[\s*(\d+)\] \+base\[\s*(\d+)\]\s+([0-9a-f]+) (Export|Forwarder) RVA(?: -- (.*))?$", line)
            if m:
                facts["eat"][int(m.group(1))] = (int(m.group(3), 16), m.group(5) if m.group(4) == "Forwarder" else None)
                continue
            mode = None
        elif mode == "names":
            m = re.match(r"^\s*\[\s*(\d+)\] (.*)$", line)
            if m:
                facts["names"].append((int(m.group(1)), m.group(2)))
                continue
            mode = None
        elif mode == "debug":
            m = re.match(r"^\s*(\d+)\s+.*?([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8})\s*$", line)
            if m:
                facts["debug"].append((int(m.group(1)), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)))
                continue
            if line.strip() and not line.startswith("("):
                mode = None
    for line in h.splitlines():
        m = re.match(r"^\s*(\d+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+2\*\*\d+", line)
        if m:
            facts["sections"].append((m.group(2), int(m.group(4), 16), int(m.group(6), 16)))
    return facts


def pefile_facts(path):
    import pefile
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[0, 6])
    facts = {"time": pe.FILE_HEADER.TimeDateStamp, "sections": [], "exports": {}, "debug": []}
    for s in pe.sections:
        facts["sections"].append((s.Name.rstrip(b"\0"), s.VirtualAddress, s.Misc_VirtualSize, s.SizeOfRawData,
                                  s.PointerToRawData, s.Characteristics))
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if sym.name is not None:
                fwd = sym.forwarder.decode("latin-1") if sym.forwarder else None
                facts["exports"].setdefault(sym.name.decode("latin-1"), (sym.ordinal, sym.address, fwd))
    for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        s = d.struct
        facts["debug"].append((s.Type, s.SizeOfData, s.AddressOfRawData, s.PointerToRawData))
    pe.close()
    return facts


def compare(path, ours, objdump, problems):
    def bad(msg):
        problems.append("%s: %s" % (path, msg))

    if ours is None or ours["status"] != "1":
        bad("not read (status %s)" % (ours and ours["status"]))
        return
    rows = {}
    for parts in ours["lines"]:
        rows.setdefault(parts[0], []).append(parts[1:])
    missing = [key for key in ("coff", "opt") if key not in rows] + ([] if path in objdump else ["objdump's facts"])
    if missing:
        bad("read without %s" % ", ".join(missing))
        return
    facts = objdump[path]
    coff = rows["coff"][0]
    opt = [int(x, 16) for x in rows["opt"][0]]
    mine = {"Characteristics": int(coff[3], 16), "Magic": opt[0], "ImageBase": opt[1], "SizeOfImage": opt[2],
            "SizeOfHeaders": opt[3], "AddressOfEntryPoint": opt[4], "BaseOfCode": opt[5], "SizeOfCode": opt[6],
            "CheckSum": opt[7], "Subsystem": opt[8], "DllCharacteristics": opt[9], "NumberOfRvaAndSizes": opt[10]}
    for key, value in facts["hdr"].items():
        if mine[key] != value:
            bad("%s %x, objdump %x" % (key, mine[key], value))
    for i, va, size in ([int(r[0])] + [int(x, 16) for x in r[1:]] for r in rows["dir"]):
        if i in facts["dirs"] and facts["dirs"][i] != (va, size):
            bad("directory %d %x/%x, objdump %x/%x" % (i, va, size, *facts["dirs"][i]))
    secs = rows.get("section", [])
    if len(secs) != len(facts["sections"]):
        bad("%d sections, objdump %d" % (len(secs), len(facts["sections"])))
    for s, (name, vma, off) in zip(secs, facts["sections"]):
        long_name = s[0].startswith("/") and len(name) > 8
        if (s[0] != name and not long_name) or int(s[1], 16) != vma - mine["ImageBase"] or int(s[4], 16) != off:
            bad("section %s %s/%s, objdump %s %x/%x" % (s[0], s[1], s[4], name, vma - mine["ImageBase"], off))
    expected = []
    for hint, (k, name) in enumerate(facts["names"]):
        rva, fwd = facts["eat"].get(k, (None, None))
        expected.append((hint, k + (facts["base"] or 0), name, fwd if fwd is not None else "%08X" % rva))
    got = [(int(e[0]), int(e[1]), e[2], e[3]) for e in rows.get("export", [])]
    if got != expected:
        missing = [e for e in expected if e not in got][:3]
        extra = [e for e in got if e not in expected][:3]
        bad("exports differ (%d ours, %d objdump; objdump only %s; ours only %s)" %
            (len(got), len(expected), missing, extra))
    if facts["dllname"] is not None and rows.get("exports") and rows["exports"][0][0] != facts["dllname"]:
        bad("export DLL name %r, objdump %r" % (rows["exports"][0][0], facts["dllname"]))
    dbg = [tuple([int(d[0])] + [int(x, 16) for x in d[1:]]) for d in rows.get("debug", [])]
    if dbg != facts["debug"]:
        bad("debug entries %s, objdump %s" % (dbg, facts["debug"]))
    try:
        pf = pefile_facts(path)
    except ImportError:
        return
    if int(coff[2], 16) != pf["time"]:
        bad("time stamp %s, pefile %x" % (coff[2], pf["time"]))
    for s, p in zip(secs, pf["sections"]):
        raw = tuple(int(x, 16) for x in s[1:])
        if s[0].encode("utf-8", "replace") != p[0] and not s[0].startswith("/") or raw != p[1:]:
            bad("section %s %s, pefile %s" % (s[0], raw, p))
    for hint, ordinal, name, text in got:
        p = pf["exports"].get(name)
        if p is None or p[0] != ordinal or (p[2] or "%08X" % p[1]) != text:
            bad("export %s %d %s, pefile %s" % (name, ordinal, text, p))
    if dbg != pf["debug"]:
        bad("debug entries %s, pefile %s" % (dbg, pf["debug"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine")
    ap.add_argument("--dir", action="append", default=[], help="every DLL of a folder")
    ap.add_argument("--tree", action="append", default=[], help="every DLL below a build tree")
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--min-files", type=int, default=1)
    args = ap.parse_args()
    files = list(args.file)
    for d in args.dir:
        files += sorted(glob.glob(os.path.join(d, "*.dll")))
    for t in args.tree:
        if os.path.isdir(t):
            files += sorted(f for f in glob.glob(os.path.join(t, "**", "*.dll"), recursive=True)
                            if "wineprefix" not in f)
    files = [os.path.abspath(f) for f in files if os.path.isfile(f)]
    if len(files) < args.min_files:
        print("only %d images found" % len(files))
        return 1
    ours = run_tool(args, files, "file")
    by_width = {}
    for f in files:
        target = [parts[1] for parts in (ours.get(f) or {}).get("lines", []) if parts[0] == "target"]
        if target:
            by_width.setdefault(int(target[0]), []).append(f)
    objdump = {}
    for target, paths in by_width.items():
        objdump.update(objdump_facts(OBJDUMP[target], paths))
    problems = []
    for f in files:
        compare(f, ours.get(f), objdump, problems)
    attached = 0
    if args.wine:
        for mode in ("datafile", "imageres"):
            other = run_tool(args, files, mode)
            for f in files:
                o = other.get(f)
                if o is None or o["status"] == "load-failed":
                    continue
                attached += 1
                if o["lines"] != ours[f]["lines"] or o["status"] != ours[f]["status"]:
                    diff = [l for l in o["lines"] if l not in ours[f]["lines"]][:3]
                    problems.append("%s: attached as %s differs from the file reading: %s" % (f, mode, diff))
        if attached < len(files):
            print("attached %d of %d readings" % (attached, 2 * len(files)))
    for p in sorted(problems)[:60]:
        print(p)
    print("%d images, %d attached readings, %d problems" % (len(files), attached, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
