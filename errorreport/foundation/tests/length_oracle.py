#!/usr/bin/python3
"""Length oracle of the instruction-length decoders.

Usage: length_oracle.py DUMP_TOOL WORKDIR

For both modes, the row corpus and the mnemonic corpus of x86corpus.py are
assembled by `as`; objdump gives the boundaries, capstone a second opinion.
Wherever our decoder decodes an instruction that objdump decodes, the
lengths must agree, except for the intended differences listed in
LENGTH_DIFFERENCES.md (each one a rule below). The decoders may refuse an
instruction (they never guess); in the 64-bit mnemonic corpus, which holds
what GCC emits, nothing that both tools decode alike may be refused.
Exit status 0 when all agree.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x86corpus  # noqa: E402

PREFIXES32 = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0x9B, 0xF0, 0xF2, 0xF3}


def split32(b):
    """(prefix bytes, opcode bytes, modrm or None) of a 32-bit candidate."""
    i = 0
    while i < len(b) and b[i] in PREFIXES32:
        i += 1
    p = b[:i]
    if i < len(b) and b[i] == 0x0F:
        return p, b[i:i + 2], (b[i + 2] if i + 2 < len(b) else None)
    return p, b[i:i + 1], (b[i + 1] if i + 1 < len(b) else None)


def difference32(b):
    """The name of the intended difference that explains a 32-bit mismatch, or None."""
    p, op, modrm = split32(b)
    reg = (modrm >> 3) & 7 if modrm is not None else None
    mod = modrm >> 6 if modrm is not None else None
    if 0x9B in p:
        return "9B is a prefix"
    if op and op[0] in (0xA0, 0xA1, 0xA2, 0xA3) and 0x67 in p:
        return "moffs is always 4 bytes"
    if len(op) == 2 and 0x20 <= op[1] <= 0x23:
        return "0F 20-23 by the ModRM rule"
    if op and op[0] in (0xF6, 0xF7) and reg == 1:
        return "F6/F7 reg 1 without immediate"
    if op and op[0] in (0xC4, 0xC5, 0x62, 0x8F) and mod == 3:
        return "VEX, EVEX and XOP are not known"
    if op and op[0] == 0x8F and reg != 0:
        return "VEX, EVEX and XOP are not known"
    return None


def decoder(dump_tool, mode, flat, every=False):
    out = {}
    text = subprocess.run([dump_tool, str(mode), flat] + (["every"] if every else []), check=True, stdout=subprocess.PIPE).stdout.decode()
    for line in text.splitlines():
        at, length, rip = (int(x) for x in line.split())
        out[at] = (length, rip)
    return out


def check_rows(dump_tool, mode, workdir):
    cands = (x86corpus.row_candidates(mode) + x86corpus.operand_size_candidates(mode)
             + x86corpus.vex_candidates(mode))
    flat, data, offsets = x86corpus.assemble_rows(cands, mode, workdir, "rows%d" % mode)
    ours = decoder(dump_tool, mode, flat)
    objd = x86corpus.objdump(flat, mode)
    caps = x86corpus.capstone_at(data, offsets, mode)
    vex_known = vex_forms_objdump_decodes(cands, offsets, objd)
    failures = []
    refused = agreed = explained = capstone_other = 0
    for (label, body), at in zip(cands, offsets):
        mine = ours.get(at, (None, 0))[0]
        od_len, od_text = objd.get(at, (None, ""))
        cs_len = caps[at][0]
        if mine is None or od_len is None:
            failures.append("%s %s: out of step (ours %s, objdump %s)" % (label, body.hex(" "), mine, od_len))
            continue
        od_bad = "(bad)" in od_text or od_len > 15
        if label.startswith("VEX"):
            # VEX: refused exactly where objdump knows no instruction of the
            # opcode, its pp field and (for the group rows) its reg form.
            why = vex_rule(body, mine, od_bad, vex_known)
            if why is None:
                failures.append("%s %s: ours %s, objdump %s" % (label, body.hex(" "), mine or "refused",
                                                                  "(bad)" if od_bad else "%d (%s)" % (od_len, od_text)))
                continue
            if why:
                explained += 1
                continue
        if mine == 0:
            refused += 1
            continue
        if od_bad:
            continue
        if cs_len != od_len:
            capstone_other += 1
        if mine == od_len:
            agreed += 1
            continue
        why = difference32(body) if mode == 32 else difference64(body)
        if why:
            explained += 1
            continue
        failures.append("%s %s: ours %d, objdump %d (%s), capstone %d" % (label, body.hex(" "), mine, od_len,
                                                                       od_text, cs_len))
    print("mode %d rows: %d candidates, %d agree, %d intended differences, %d refused, "
          "capstone differs from objdump on %d" % (mode, len(cands), agreed, explained, refused, capstone_other))
    return failures


# VEX rows whose ModRM reg selects the instruction: the shifts by an
# immediate (0F 71-73), vldmxcsr and vstmxcsr (0F AE), blsr, blsmsk and
# blsi (0F 38 F3). Elsewhere the reg field names a register.
VEX_GROUPS = {(1, 0x71), (1, 0x72), (1, 0x73), (1, 0xAE), (2, 0xF3)}


def vex_form(fields):
    """What objdump must decode in some form for a VEX instruction to be
    defined: map, pp and opcode, and the reg of a group row."""
    vmap, pp, opcode, reg = fields
    return (vmap, pp, opcode, reg if (vmap, opcode) in VEX_GROUPS else None)


def vex_forms_objdump_decodes(cands, offsets, objd):
    """vex_form of every VEX candidate objdump decodes."""
    known = set()
    for (label, body), at in zip(cands, offsets):
        od_len, od_text = objd.get(at, (None, ""))
        if label.startswith("VEX") and od_len and od_len <= 15 and "(bad)" not in od_text:
            known.add(vex_form(x86corpus.vex_fields(body)))
    return known


def vex_rule(body, mine, od_bad, known):
    """How a VEX candidate's answer stands against objdump's: "" when they
    agree on decoding it at all (the lengths are judged after), the name of
    the intended difference, or None when it is a fault."""
    fields = x86corpus.vex_fields(body)
    if mine == 0 and od_bad:
        return ""
    if mine == 0:
        return x86corpus.vex_difference(body)
    if not od_bad:
        return ""
    # We measure, objdump knows no instruction here: only a form that L, W,
    # vvvv, mod or a register operand make undefined, of an opcode (and
    # group form) that objdump decodes in another form with this pp, or a
    # row newer than this objdump.
    if vex_form(fields) in known:
        return "VEX forms undefined by L, W, vvvv, mod or a register are measured"
    if fields[:3] in x86corpus.VEX_NEWER_THAN_OBJDUMP:
        return "VEX rows newer than objdump"
    return None


def difference64(b):
    """The name of the intended difference that explains a 64-bit mismatch, or None."""
    i = 0
    while i < len(b) and (b[i] in x86corpus.LEGACY_PREFIXES or 0x40 <= b[i] <= 0x4F):
        i += 1
    if i < len(b) and b[i] == 0x9B:
        return "9B is an instruction of its own"
    return None


def check_mnemonics(dump_tool, mode, workdir):
    flat, data = x86corpus.assemble(x86corpus.mnemonic_lines(mode), mode, workdir, "mnemonics%d" % mode)
    ours = decoder(dump_tool, mode, flat, every=True)
    objd = x86corpus.objdump(flat, mode)
    caps = x86corpus.capstone_at(data, sorted(objd), mode)
    failures = []
    decoded = 0
    for at in sorted(objd):
        od_len, od_text = objd[at]
        mine = ours[at][0]
        if mine == 0:
            if mode == 64 and caps[at][0] == od_len:
                failures.append("mnemonics 64: refused %s (%s)" % (data[at:at + od_len].hex(" "), od_text))
            continue
        decoded += 1
        if mine != od_len:
            failures.append("mnemonics %d: %s ours %d, objdump %d (%s)" % (mode, data[at:at + od_len].hex(" "),
                                                                          mine, od_len, od_text))
        if caps[at][0] != od_len:
            failures.append("mnemonics %d: capstone %d, objdump %d at %s" % (mode, caps[at][0], od_len, od_text))
    print("mode %d mnemonics: %d instructions, %d decoded" % (mode, len(objd), decoded))
    return failures


def check_rip_offsets(dump_tool, workdir):
    """Every RIP-relative operand that objdump shows is reported at its displacement."""
    flat, data = x86corpus.assemble(x86corpus.mnemonic_lines(64), 64, workdir, "mnemonics64")
    ours = decoder(dump_tool, 64, flat, every=True)
    objd = x86corpus.objdump(flat, 64)
    failures = []
    for at, (length, text) in objd.items():
        has_rip = "[rip" in text
        mine = ours.get(at, (0, 0))
        if has_rip != (mine[1] != 0):
            failures.append("rip offset: %s at %d reported %d" % (text, at, mine[1]))
        elif has_rip:
            # objdump writes the target as a comment "# 0x...": the displacement read at the
            # reported offset plus the end of the instruction must give it.
            disp = int.from_bytes(data[at + mine[1]:at + mine[1] + 4], "little", signed=True)
            target = int(text.split("#")[1].split()[0], 16)
            if at + length + disp != target:
                failures.append("rip offset: %s at %d gives %x" % (text, at, at + length + disp))
    return failures


def main():
    dump_tool, workdir = sys.argv[1], sys.argv[2]
    failures = []
    for mode in (32, 64):
        failures += check_rows(dump_tool, mode, workdir)
        failures += check_mnemonics(dump_tool, mode, workdir)
    failures += check_rip_offsets(dump_tool, workdir)
    for f in failures[:80]:
        print("FAIL", f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
