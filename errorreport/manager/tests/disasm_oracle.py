#!/usr/bin/python3
"""Text and length oracle of the disassembler (TDisAsm).

Usage: disasm_oracle.py DUMP_TOOL WORKDIR

The row corpus and the mnemonic corpus of x86corpus.py (every table row with
varied ModRM, SIB, displacements, immediates and prefixes, assembled by
`as`) are disassembled by our decoder, by `objdump -D -b binary -M intel` and
by capstone. For every instruction we decode (not a data line):
- x86-32: its size equals objdump's, and its text equals objdump's after
  normalising numbers ("$" and "0x", signed forms, jump targets), padding,
  size words and prefixes; where capstone differs from objdump, ours must
  equal one of the two; a data line covers objdump's instruction, and where
  objdump writes "(bad)" ours is a data line;
- x86-64 (the REX and RIP-relative forms): the same against capstone, with
  objdump for the lengths.
The mnemonic corpus decoded one instruction after another, as the report's
assembler section does, stays on objdump's instruction boundaries in both
modes. Intended differences are the rules of DISASM_DIFFERENCES.md, each a
named rule below. Exit status 0 when everything agrees.
"""

import collections
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "foundation", "tests"))
import x86corpus  # noqa: E402

PREFIX_WORDS = {"data16", "data32", "addr16", "addr32", "cs", "ds", "ss", "es", "fs", "gs", "lock", "rep",
                "repz", "repnz", "repe", "repne", "bnd", "notrack", "xacquire", "xrelease", "wait"}
SIZE_WORDS = re.compile(r"\b(byte|word|dword|fword|qword|tbyte|xword|xmmword|oword|m512byte|ymmword)\s+ptr\s*",
                        re.I)
STRING_OPS = {"ins", "outs", "movs", "cmps", "stos", "lods", "scas"}
SUFFIX = {"byte": "b", "word": "w", "dword": "d", "qword": "q"}
SYNONYMS = {
    "pushaw": "pusha", "popaw": "popa", "pushad": "pusha", "popad": "popa", "pushal": "pusha", "popal": "popa",
    "pushfw": "pushf", "popfw": "popf", "pushfd": "pushf", "popfd": "popf", "pushfq": "pushf", "popfq": "popf",
    "leavew": "leave", "retw": "ret", "lret": "retf", "retfw": "retf", "retfq": "retf", "lretq": "retf",
    "iretw": "iret", "iretd": "iret", "iretq": "iret", "jecxz": "jcxz", "callw": "call", "jmpw": "jmp",
    "fwait": "wait", "xlatb": "xlat", "int1": "icebp", "sal": "shl", "retq": "ret", "callq": "call",
    "jmpq": "jmp", "cwtl": "cwde", "cltd": "cdq", "lcall": "call", "ljmp": "jmp", "enterw": "enter",
    "movabs": "mov", "pushw": "push", "popw": "pop", "fnstsw": "fnstsw", "cmpxchg16b": "cmpxchg16b",
}
CONTROL = re.compile(r"^([cdt])(\d+)$")
NUMBER = re.compile(r"^[+-]?(\$[0-9a-f]+|0x[0-9a-f]+|\d+)$")


def to_int(tok):
    neg = tok.startswith("-")
    tok = tok.lstrip("+-")
    if tok.startswith("$"):
        v = int(tok[1:], 16)
    elif tok.startswith("0x"):
        v = int(tok, 16)
    else:
        v = int(tok)
    return -v if neg else v


def split_operands(s):
    out, depth, cur = [], 0, ""
    for ch in s:
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def memory(op, mask, rip_target):
    """('mem', segment, frozenset of (register, scale), displacement)."""
    seg = ""
    m = re.match(r"^(\w\w):(.*)$", op)
    if m:
        seg, op = m.group(1), m.group(2)
    if seg == "ds":
        seg = ""
    inner = op.strip()[1:-1] if op.strip().startswith("[") else op.strip()
    inner = inner.replace(" ", "").replace("-", "+-")
    regs, disp = [], 0
    for term in filter(None, inner.split("+")):
        if NUMBER.match(term):
            disp += to_int(term)
        elif "*" in term:
            r, s = term.split("*")
            if NUMBER.match(r):
                r, s = s, r
            regs.append((r, int(s)))
        else:
            regs.append((term, 1))
    if any(r == "rip" for r, _ in regs):
        regs = [x for x in regs if x[0] != "rip"]
        disp = rip_target
    return ("mem", seg, frozenset(regs), disp & mask)


def normalise(text, mode, at, size, tool):
    """(mnemonic, tuple of operands) in a form both sides share."""
    mask = (1 << (32 if mode == 32 else 64)) - 1
    t = text.strip().lower()
    rip_target = None
    if "#" in t and tool == "objdump":
        t, comment = t.split("#", 1)
        m = re.search(r"0x([0-9a-f]+)", comment)
        rip_target = int(m.group(1), 16) if m else None
    t = re.sub(r"<[^>]*>", "", t)
    if rip_target is None and "rip" in t:
        m = re.search(r"rip\s*([+-])\s*(0x[0-9a-f]+|\d+)", t)
        rip_target = (at + size + (to_int(m.group(2)) if m.group(1) == "+" else -to_int(m.group(2)))) if m else at + size
    sizes = [w.lower() for w in re.findall(r"\b(byte|word|dword|qword)\s+ptr", t, re.I)]
    t = SIZE_WORDS.sub("", t)
    words = t.split(None, 1)
    while words and (words[0] in PREFIX_WORDS or words[0].startswith("rex")) and len(words) > 1:
        words = words[1].split(None, 1)
    if not words:
        return ("", ())
    mnem = SYNONYMS.get(words[0], words[0])
    ops = split_operands(words[1]) if len(words) > 1 else []
    string_form = not ops or all(re.search(r"\[(e|r)?(di|si)\]|^(dx|al|ax|eax|rax)$", o.replace(" ", ""))
                                 for o in ops)
    if mnem in STRING_OPS and string_form:
        mnem += SUFFIX.get(sizes[0], "") if sizes else ""
        ops = []
    elif mnem[:-1] in STRING_OPS and mnem[-1] in "bwdq" and string_form:
        ops = []
    if mnem == "xlat":
        ops = []
    branch = mnem.startswith("j") or mnem.startswith("loop") or mnem in ("call", "xbegin")
    out = []
    for op in ops:
        op = op.replace(" ", "")
        if op == "st":
            op = "st(0)"
        m = CONTROL.match(op)
        if m and tool == "ours":
            op = {"c": "cr", "d": "dr", "t": "tr"}[m.group(1)] + m.group(2)
        if "[" in op or re.match(r"^\w\w:(0x|\$)", op):
            out.append(memory(op, mask, rip_target))
        elif NUMBER.match(op):
            v = to_int(op)
            if branch and tool == "ours" and op[0] in "+-":
                v = at + size + v
            out.append(("imm", v & mask, len(op.split("$")[1]) * 4 if "$" in op else 0))
        else:
            out.append(op)
    return (mnem, tuple(out))


def same(ours, theirs, mode):
    """Equal, where an unsigned immediate of ours may stand for its sign extension."""
    if ours[0] != theirs[0] or len(ours[1]) != len(theirs[1]):
        return False
    mask = (1 << (32 if mode == 32 else 64)) - 1
    for a, b in zip(ours[1], theirs[1]):
        if a == b:
            continue
        if isinstance(a, tuple) and isinstance(b, tuple) and a[0] == b[0] == "imm":
            # Our number has the width of its bytes: equal there, the rest is sign extension.
            bits = a[2]
            if bits and ((a[1] - b[1]) & ((1 << bits) - 1)) == 0:
                continue
        return False
    return True


def ours_dump(tool, mode, flat, every=False):
    out = {}
    args = [tool, str(mode), flat] + (["every"] if every else [])
    for line in subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout.decode().splitlines():
        at, size, text = (line.split(" ", 2) + [""])[:3]
        out[int(at)] = (int(size), text)
    return out


def joined(ours, at):
    """Our instruction at `at`; in 32-bit code lock, rep and repne are joined
    to what follows (a data line too: the instruction is then undecoded)."""
    size, text = ours[at]
    if text in ("lock", "rep", "repne") and at + size in ours:
        nsize, ntext = joined(ours, at + size)
        return size + nsize, ntext
    return size, text


def decoded_text(text):
    """The decoded part of a line: the line, or the comment of a data line with one."""
    if text.startswith("DB "):
        comment = text.split("//", 1)[1].strip()
        return comment or None
    return text


MMX_ROWS = set(range(0x60, 0x80)) | set(range(0xD0, 0x100))


def intended(mode, body, bad=False):
    """The name of the intended difference (DISASM_DIFFERENCES.md) that explains
    a mismatch, or None; Bad: objdump writes "(bad)" where we decode."""
    if os.environ.get("NO_RULES"):
        return None
    i = 0
    while i < len(body) and (body[i] in (0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x9B) or
                             (mode == 64 and 0x40 <= body[i] <= 0x4F)):
        i += 1
    prefixes = body[:i]
    rex = next((b for b in prefixes if 0x40 <= b <= 0x4F), 0) if mode == 64 else 0
    two = body[i:i + 1] == b"\x0f"
    o = None if two else body[i]
    t = body[i + 1] if two and i + 1 < len(body) else None
    at = i + (2 if two else 1)
    modrm = body[at] if at < len(body) else 0
    reg, mod = (modrm >> 3) & 7, modrm >> 6
    if 0x9B in prefixes:
        return "9B is an instruction of its own"
    if (o in (0x8C, 0x8E) or t in (0x00, 0x02, 0x03)) and mod == 3:
        return "Ew registers are 16-bit"
    if o in (0x8C, 0x8E) and reg >= 6:
        return "segment registers 6 and 7 name nothing"
    if o == 0xF6 and reg in (4, 5):
        return "mul and imul of F6 name al"
    if 0xF3 in prefixes and (o == 0x90 or t in (0xBC, 0xBD)):
        return "F3 stays rep"
    if o in (0xCA, 0xCB):
        return "far returns are ret"
    if bad:
        if t is not None and any(p in prefixes for p in (0x66, 0xF2, 0xF3)):
            return "66, F2 and F3 before a two-byte row without such a form"
        if mod == 3 and (o in (0x8D, 0xC4, 0xC5) or (o == 0xFF and reg in (3, 5)) or t in (0xB2, 0xB4, 0xB5) or
                         (t == 0xC7 and reg == 1) or (t == 0xAE and reg in (2, 3))):
            return "memory operands (M, Mp, Mq, Ep) take the register of mod 3"
        if (t in (0x71, 0x72, 0x73, 0x50, 0xD7) and mod != 3) or (t in (0x13, 0x17, 0x2B) and mod == 3):
            return "register-only and memory-only rows take either operand"
    if mode == 32:
        if t is not None and 0x20 <= t <= 0x23:
            return "0F 20-23 by the ModRM rule"
        if o in (0xC4, 0xC5, 0x62) and mod == 3:
            return "no VEX or EVEX in 32-bit code"
        if o in (0x9A, 0xEA):
            return "far pointers show the offset only"
        if any(p in prefixes for p in (0x66, 0xF2, 0xF3)) and t in MMX_ROWS:
            return "66, F2 and F3 before an MMX row"
        rep_at = [k for k, b in enumerate(prefixes) if b in (0xF0, 0xF2, 0xF3)]
        if rep_at and rep_at[0] > 0:
            return "prefixes before lock and rep belong to them"
        if o in (0xF6, 0xF7) and reg == 1:
            return "F6 and F7 with reg 1 are a data line without immediate"
        if t in (0x0F, 0x24, 0x26, 0x78, 0x79):
            return "rows the length decoder refuses are a data line of the opcode"
    else:
        if x86corpus.vex_difference(body):
            return x86corpus.vex_difference(body)
        if t == 0x2B and (0xF2 in prefixes or 0xF3 in prefixes):
            return "F2 and F3 without an SSE form stay repne and rep"
        if t in (0x12, 0x16) and mod == 3:
            return "movhlps and movlhps are movlps and movhps"
        if t == 0xC2:
            return "compare predicates are an immediate"
        if t == 0xC7 and rex & 8:
            return "cmpxchg16b is cmpxchg8b"
    return None


def starts_vex(body):
    """A long-mode VEX instruction: C4 or C5 after segment and 67 prefixes."""
    at = 0
    while at < len(body) and body[at] in (0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x67):
        at += 1
    return at < len(body) and body[at] in (0xC4, 0xC5)


def check(dump_tool, mode, workdir, which):
    if which == "rows":
        cands = x86corpus.row_candidates(mode) + x86corpus.vex_candidates(mode)
        flat, data, offsets = x86corpus.assemble_rows(cands, mode, workdir, "drows%d" % mode)
        ours = ours_dump(dump_tool, mode, flat)
        bodies = {at: body for (_, body), at in zip(cands, offsets)}
    else:
        flat, data = x86corpus.assemble(x86corpus.mnemonic_lines(mode), mode, workdir, "dmnemonics%d" % mode)
        ours = ours_dump(dump_tool, mode, flat, every=True)
        offsets = None
    objd = x86corpus.objdump(flat, mode)
    if offsets is None:
        offsets = sorted(objd)
        bodies = {at: data[at:at + 15] for at in offsets}
    caps = x86corpus.capstone_at(data, offsets, mode)
    failures, stats = [], collections.Counter()
    for at in offsets:
        if at not in ours or at not in objd:
            failures.append("%s %d: out of step at %d" % (which, mode, at))
            continue
        size, text = joined(ours, at)
        od_len, od_text = objd[at]
        body = bodies[at]
        shown = decoded_text(text)
        # Where objdump knows no instruction we decode none either.
        if "(bad)" in od_text:
            why = intended(mode, body, bad=True) if shown is not None else None
            if shown is None:
                stats["data lines where objdump has (bad)"] += 1
            elif why:
                stats[why] += 1
            else:
                failures.append("%s %d text: %s ours %r, objdump (bad)" % (which, mode, body[:8].hex(" "), shown))
            continue
        # Sizes: every line, a data line too, covers objdump's instruction.
        if size != od_len:
            why = intended(mode, body)
            # Bytes the long-mode length decoder refuses (EVEX and XOP, 66
            # before a near branch, a REX before another prefix, the rows of
            # LENGTH_DIFFERENCES.md) are a data line of one byte; a VEX
            # instruction is one data line of its whole length.
            if not why and mode == 64 and shown is None and size == 1 and not starts_vex(body):
                why = "bytes the long-mode length decoder refuses are a data line of one byte"
            if why:
                stats[why] += 1
            else:
                failures.append("%s %d size: %s ours %d %r, objdump %d %r" % (which, mode, body[:od_len].hex(" "),
                                                                           size, text, od_len, od_text))
            continue
        if shown is None:
            stats["data lines"] += 1
            continue
        mine = normalise(shown, mode, at, size, "ours")
        od = normalise(od_text, mode, at, od_len, "objdump")
        cs_len, cs_text = caps[at]
        cs = normalise(cs_text, mode, at, cs_len, "capstone") if cs_len == od_len else None
        primary, name = (od, "objdump") if mode == 32 else (cs or od, "capstone" if cs else "objdump")
        if same(mine, primary, mode) or (cs is not None and same(mine, cs, mode)) or same(mine, od, mode):
            stats["agree"] += 1
            continue
        why = intended(mode, body)
        if why:
            stats[why] += 1
            continue
        failures.append("%s %d text: %s ours %r, %s %r (capstone %r)" % (which, mode, body[:od_len].hex(" "), shown,
                                                                        name, od_text, cs_text))
    print("mode %d %s: %s" % (mode, which, ", ".join("%s %d" % kv for kv in sorted(stats.items()))))
    return failures


def check_listing(dump_tool, mode, workdir):
    """The mnemonic corpus decoded one instruction after another, as the
    assembler section does: every line starts on one of objdump's boundaries
    (lock, rep and repne lines with what follows them)."""
    flat, data = x86corpus.assemble(x86corpus.mnemonic_lines(mode), mode, workdir, "dlisting%d" % mode)
    ours = ours_dump(dump_tool, mode, flat)
    objd = x86corpus.objdump(flat, mode)
    failures, at, lines = [], 0, 0
    while at < len(data):
        if at not in objd:
            before = max(a for a in objd if a < at)
            failures.append("listing %d: %d is inside objdump's %s %r (ours %r)" % (
                mode, at, data[before:before + objd[before][0]].hex(" "), objd[before][1], ours[at][1]))
        size, _ = joined(ours, at)
        at += max(size, 1)
        lines += 1
    print("mode %d listing: %d lines, %d off objdump's boundaries" % (mode, lines, len(failures)))
    return failures


def main():
    dump_tool, workdir = sys.argv[1], sys.argv[2]
    failures = []
    for mode in (32, 64):
        for which in ("rows", "mnemonics"):
            failures += check(dump_tool, mode, workdir, which)
        failures += check_listing(dump_tool, mode, workdir)
    by_kind = collections.Counter(f.split(":")[0] for f in failures)
    for f in failures[:150]:
        print("FAIL", f)
    print("%d failures %s" % (len(failures), dict(by_kind)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
