#!/usr/bin/env python3
"""Random code addresses of a deliverable resolved through its "ELDATA"
resource against addr2line of the matching binutils: the unit and source
are addr2line's file base name (without and with extension), the line is
addr2line's line, and the procedure is the function that holds the address
in the image (addr2line's outermost frame with -i), compared by its name
without qualification, template arguments and parameters, since DWARF names
of template and local functions carry no qualification.

The lookups come from the reader's eldata-lookup tool (--lookup, under Wine
with --wine) or, without it, from this folder's independent decoder.

  check_eldata_addr2line.py --image X.exe --addr2line A2L [--password-file F]
                            [--lookup TOOL [--wine LOADER]] [--count 500] [--seed N]
"""

import argparse
import bisect
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eldata_decode  # noqa: E402
from eldata_lookup_run import run_lookup  # noqa: E402
from pe_resources import code_range  # noqa: E402


def opening(s, close, open_):
    """The index of the bracket that opens the one ending s, or -1."""
    depth = 0
    for i in range(len(s) - 1, -1, -1):
        depth += {close: 1, open_: -1}.get(s[i], 0)
        if depth == 0:
            return i
    return -1


# The opening of "(*" or "( stdcall*" in a demangled function pointer.
_POINTER_OPENING = re.compile(r"\(\s*(?:_*(?:stdcall|cdecl|fastcall|thiscall|vectorcall)\s*)?\*")


def identifier(name):
    """The bare name of a function: no parameters, qualifiers, template
    arguments or scope ("ns::C<a::b>::m(int) const" -> "m")."""
    s = re.sub(r"@\d+$", "", name.strip())  # stdcall decoration
    s = re.sub(r"( \[clone [^\]]*\])+$|(\.(isra|constprop|part|cold|lto_priv)(\.\d+)?)+$", "", s)
    s = re.sub(r"\)( const| volatile| &&| &| noexcept)+$", ")", s)
    while s.endswith(")") and not s.endswith("operator()"):
        i = opening(s, ")", "(")
        if i < 0:
            break
        s = s[:i].rstrip()
        # A function that returns a function pointer demangles as
        # "R (*name(params))(params of the pointer)": the name is inside. A
        # pointer with a calling convention reads "R ( stdcall*name(...))(...)".
        i = opening(s, ")", "(") if s.endswith(")") else -1
        pointer = _POINTER_OPENING.match(s, i) if i >= 0 else None
        if pointer is None:
            break
        s = s[pointer.end():-1]
    while s.endswith(">") and "operator" not in s[-12:]:
        i = opening(s, ">", "<")
        if i < 0:
            break
        s = s[:i].rstrip()
    depth, cut = 0, -1
    for i, ch in enumerate(s):
        if ch in "(<{[":
            depth += 1
        elif ch in ")>}]":
            depth -= 1
        elif depth == 0 and (ch == "." or s.startswith("::", i)):
            cut = i + (2 if s.startswith("::", i) else 1)
        elif depth == 0 and ch == " " and "operator" not in s[i - 8:i + 1]:
            cut = i + 1
    # The 32-bit addr2line drops one leading "_" of names it does not
    # demangle ("_tcf_2" for "__tcf_2"): leading underscores do not count.
    return s[max(cut, 0):].strip().lstrip("_")


def shown_name(full):
    """The procedure name the system shows for a function addr2line names:
    constructors become "Create" and destructors "Destroy", as the stack
    entries' class and method split makes them ("ns::C::C()" or the stored
    "ns.C.C" -> "Create")."""
    bare = identifier(full)
    if bare.startswith("~"):
        return "Destroy"
    if re.search(r"(^|::|\.)" + re.escape(bare) + r"(<[^:]*>)?(::|\.)" + re.escape(bare) + r"\s*(\(|<|$)", full.strip()):
        return "Create"
    return bare


def demangle_left(names, cxxfilt):
    """Names that addr2line left mangled (the 32-bit target drops the "_"
    of DWARF linkage names before demangling, so they stay "ZN...")."""
    mangled = sorted({n for n in names if re.match(r"_?Z[NLKZS0-9]", n)})
    if not mangled:
        return {}
    out = subprocess.run([cxxfilt], input="".join("_" + n.lstrip("_") + "\n" for n in mangled), check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return dict(zip(mangled, out))


def addr2line(tool, image, addresses):
    out = subprocess.run([tool, "-a", "-f", "-C", "-i", "-e", image], check=True, capture_output=True, text=True,
                         input="".join("%#x\n" % a for a in addresses)).stdout.splitlines()
    groups = []
    for line in out:
        if re.fullmatch(r"0x[0-9a-f]+", line):
            groups.append([])
        else:
            groups[-1].append(line)
    plain = demangle_left([g[i] for g in groups for i in range(0, len(g), 2)], "c++filt")
    groups = [[plain.get(x, x) if i % 2 == 0 else x for i, x in enumerate(g)] for g in groups]
    result = []
    for g in groups:
        func_inner, loc_inner = g[0], g[1]
        func_outer, loc_outer = g[-2], g[-1]
        path, _, line = re.sub(r" \(discriminator \d+\)$", "", loc_inner).rpartition(":")
        if path == "??" and len(g) > 2:
            # No line row holds the address (cold parts of routines in the
            # 32-bit build), yet its inlined routines are known: the code is
            # the outermost routine's, in the file of its call that inlined
            # the others, and no line is known.
            path, line = loc_outer.rpartition(":")[0], ""
        base = os.path.basename(path)
        number = int(line) if line.isdigit() else 0
        frames = []
        for i in range(0, len(g) - 1, 2):
            where, _, at = re.sub(r" \(discriminator \d+\)$", "", g[i + 1]).rpartition(":")
            frames.append((g[i], os.path.basename(where), int(at) if at.isdigit() else 0))
        result.append((base, number, func_outer, func_inner, loc_outer.rpartition(":")[0], path, frames))
    return result


def chain_differences(frames, chain):
    """How the inline chain of the data differs from addr2line's frames
    (innermost first): each inlined routine's bare name, and the file and
    line of the call that inlined it, which addr2line gives with the frame
    of the routine it was inlined into."""
    if len(frames) != len(chain) + 1:
        return "%d inlined routines, addr2line lists %d" % (len(chain), len(frames) - 1)
    for j, row in enumerate(reversed(chain)):
        if identifier(frames[j][0]) != identifier(row[3]):
            return "inlined routine %r, addr2line %r" % (row[3], frames[j][0])
        if (frames[j + 1][1], frames[j + 1][2]) != (row[5], row[6]):
            return "%r inlined at %s:%d, addr2line %s:%d" % (row[3], row[5], row[6], frames[j + 1][1],
                                                               frames[j + 1][2])
    return None


def function_symbols(tool, image):
    """The image's function symbols as nm -C gives them: sorted (address, name).
    nm sits beside addr2line."""
    nm = os.path.join(os.path.dirname(tool), os.path.basename(tool).replace("addr2line", "nm"))
    text = subprocess.run([nm, "-C", "--defined-only", image], check=True, capture_output=True, text=True).stdout
    found = []
    for raw in text.splitlines():
        parts = raw.split(" ", 2)
        if len(parts) == 3 and parts[1] in "Tt" and not parts[2].startswith("."):
            found.append((int(parts[0], 16), parts[2]))
    return sorted(found)


def scoped(outer, address, symbols):
    """addr2line names a function of an anonymous namespace without its scope
    ("TGainWindow" for a constructor): the symbol that holds the address
    gives it back when it is the same function."""
    if "::" in outer or outer == "??":
        return outer
    i = bisect.bisect_right(symbols, (address, chr(0x10FFFF))) - 1
    if i >= 0 and identifier(symbols[i][1]) == identifier(outer):
        return symbols[i][1]
    return outer


def folded_names(address, symbols):
    """The bare names of every function symbol at the start of the function
    that holds the address: identical functions that the compiler folded into
    one body are several symbols at one address, and addr2line and the data
    may each name a different one of them."""
    i = bisect.bisect_right(symbols, (address, chr(0x10FFFF))) - 1
    names = set()
    start = symbols[i][0] if i >= 0 else None
    while i >= 0 and symbols[i][0] == start:
        names.add(identifier(symbols[i][1]))
        i -= 1
    return names


def plausible_location(path, line, function):
    """Whether addr2line's file can hold its line and function: it has that
    many lines and mentions the function's name."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return True
    return line <= text.count("\n") + 1 and identifier(function) in text


def tree_answers(tool, image, base, rvas, source_root):
    """addr2line's answers for the RVAs as compare_answers takes them (with
    the inline chain last), and
    whether each address lies in code of the tree (its outermost function's
    file is under SOURCE_ROOT); the answer is None for an address outside."""
    root = os.path.realpath(source_root) + os.sep
    expected, in_tree = [], []
    for answer in addr2line(tool, image, [base + r for r in rvas]):
        inside = answer[4].startswith(root)
        in_tree.append(inside)
        # Line 0: addr2line names no line (nor a file of its own) for the
        # address, so there is nothing to doubt.
        plausible = answer[1] == 0 or plausible_location(answer[5], answer[1], answer[3])
        expected.append(answer[:4] + (plausible, answer[6]) if inside else None)
    return expected, in_tree


def compare_answers(tool, image, base, rvas, expected, got):
    """Compares our (unit, source, procedure, line) of each RVA with
    addr2line's expected answer; gives the failures' texts and how many
    addresses addr2line names no function for."""
    failures = []
    unnamed = 0
    symbols = function_symbols(tool, image)
    for rva, (base_name, line, outer, inner, plausible, _), (unit, source, proc, number) in zip(rvas, expected, got):
        want = [os.path.splitext(base_name)[0], base_name, shown_name(scoped(outer, base + rva, symbols)), line]
        have = [unit, source, shown_name(proc) if proc not in ("", "?") else "?", number]
        if outer == "??" or not plausible:
            # addr2line finds no function here; the symbol table still names
            # one, which is what the data holds. Its file name is then the
            # unit's main file rather than the line row's (seen: a template
            # destructor of shared_ptr_base.h:608 given as line 608 of a
            # 440-line .cpp), so only the line is compared. The same when
            # addr2line gives a file that cannot hold the line or the function
            # (seen: a lambda's std::function manager at std_function.h:270
            # given as line 270 of a 140-line .cpp, and as line 267 of a .cpp
            # that never names _M_manager).
            unnamed += 1
            want[:3] = have[:3]
        if want[2] != have[2] and {identifier(outer), identifier(proc)} <= folded_names(base + rva, symbols):
            want[2] = have[2]
        if want != have:
            failures.append("RVA %#x: expected %r (addr2line: innermost %r, outermost %r), got %r"
                            % (rva, want, inner, outer, have))
    return failures, unnamed


_COLD = re.compile(r"\s*\[clone [^\]]*\.cold[^\]]*\]$|\.cold(\.\d+)?$")


def cold_parts(tool, image, base, start, end, count, rng):
    """The routines' parts the compiler moved away ("f [clone .cold]", where
    the 32-bit build often has no line rows): (RVA, RVA of the routine's
    main part or None) of the first byte and one more of each; of those
    where addr2line has a line row at the first byte, up to Count."""
    symbols = function_symbols(tool, image)
    mains = {}
    for address, name in symbols:
        mains.setdefault(name, address)
    found = []
    for i, (address, name) in enumerate(symbols):
        if _COLD.search(name) and start <= address - base < end:
            stop = min([s for s, _ in symbols[i + 1:i + 2] if s > address] + [address + 64]) - base
            main = mains.get(_COLD.sub("", name))
            main = None if main is None else main - base
            found.append(((address - base, main), (rng.randrange(address - base, stop), main)))
    answers = addr2line(tool, image, [base + first[0] for first, _ in found])
    rowless = [pair for pair, answer in zip(found, answers) if answer[5] == "??"]
    rows = [pair for pair, answer in zip(found, answers) if answer[5] != "??"]
    found = rowless + rng.sample(rows, min(count, len(rows)))
    return sorted({r for pair in found for r in pair})


def cold_answers(tool, image, base, cold, source_root):
    """addr2line's answers for cold parts where it names the function and
    no file (no line row and no inlined routine there): the routine's own,
    when its main part is code of the tree; the file expected is that of the
    routine's main part, the line 0. Gives {RVA: answer as tree_answers}."""
    mains = sorted({m for _, m in cold if m is not None})
    root = os.path.realpath(source_root) + os.sep
    main_file = {m: a[4] for m, a in zip(mains, addr2line(tool, image, [base + m for m in mains]))}
    found = {}
    for (rva, main), answer in zip(cold, addr2line(tool, image, [base + r for r, _ in cold])):
        base_name, line, outer, inner, outer_path, path, frames = answer
        if outer == "??" or path != "??" or main is None or not main_file[main].startswith(root):
            continue
        found[rva] = (os.path.basename(main_file[main]), 0, outer, inner, True, frames)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--addr2line", required=True)
    ap.add_argument("--source-root", required=True)
    ap.add_argument("--password-file", default="")
    ap.add_argument("--lookup")
    ap.add_argument("--wine")
    ap.add_argument("--count", type=int, default=500)
    ap.add_argument("--seed", type=int, default=30)
    args = ap.parse_args()
    password = ""
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            password = f.readline().rstrip("\r\n")
    data = open(args.image, "rb").read()
    base, start, end = code_range(data)
    # Addresses of our own modules: code whose outermost function addr2line
    # places in a source file of the tree (inlined library code included).
    rng = random.Random(args.seed)
    rvas, expected = [], []
    while len(rvas) < args.count:
        batch = sorted(rng.randrange(start, end) for _ in range(4 * args.count))
        answers, in_tree = tree_answers(args.addr2line, args.image, base, batch, args.source_root)
        for rva, answer, inside in zip(batch, answers, in_tree):
            if inside and len(rvas) < args.count:
                rvas.append(rva)
                expected.append(answer)
    # And the cold parts of the tree's routines, which random addresses
    # seldom meet.
    cold = cold_parts(args.addr2line, args.image, base, start, end, args.count, rng)
    answers, in_tree = tree_answers(args.addr2line, args.image, base, [r for r, _ in cold], args.source_root)
    routine_only = cold_answers(args.addr2line, args.image, base, cold, args.source_root)
    routine_named = 0
    for (rva, _), answer, inside in zip(cold, answers, in_tree):
        if not inside and rva in routine_only:
            # Neither a line row nor an inlined routine: addr2line names
            # just the routine, and so must the data.
            answer = routine_only[rva]
        elif not inside:
            continue
        if rva not in rvas:
            rvas.append(rva)
            expected.append(answer)
            routine_named += 0 if inside else 1
    order = sorted(range(len(rvas)), key=lambda i: rvas[i])
    rvas, expected = [rvas[i] for i in order], [expected[i] for i in order]
    chains = None
    if args.lookup:
        got = run_lookup(args.lookup, args.wine, [args.image], password, rvas)
    else:
        tables, info = eldata_decode.load(data, password)
        got = []
        for r in rvas:
            found = tables.lookup((r - 4096) & 0xFFFFFFFF)
            got.append(("?", "?", "?", 0) if found is None else found)
        # The inline table: each address's chain against addr2line -i.
        rows = eldata_decode.inline_table(info.get("extension", b""), info["names_clear"],
                                          eldata_decode.tea_key(password)) or []
        index = eldata_decode.inline_index(rows)
        chains = [eldata_decode.inline_chain(rows, (r - 4096) & 0xFFFFFFFF, index) for r in rvas]
    failures, unnamed = compare_answers(args.addr2line, args.image, base, rvas, expected, got)
    for failure in failures:
        print("FAIL " + failure)
    failures = len(failures)
    inlined = chain_failures = 0
    for k, (rva, (_, _, outer, _, plausible, frames)) in enumerate(zip(rvas, expected)):
        if chains is not None and outer != "??" and plausible:
            inlined += 1 if chains[k] else 0
            difference = chain_differences(frames, chains[k])
            if difference:
                chain_failures += 1
                print("FAIL RVA %#x: %s (addr2line: %r)" % (rva, difference, frames))
    print("%d addresses of the tree's code (seed %d), %d without a function in addr2line, %d named by their "
          "routine alone, %d differ" % (len(rvas), args.seed, unnamed, routine_named, failures))
    if chains is not None:
        print("%d of them in inlined code, %d inline chains differ" % (inlined, chain_failures))
        failures += chain_failures
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
