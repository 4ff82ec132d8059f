"""x86 corpora for the oracle tests of the instruction-length decoders and the
disassembler, and the readers of the two independent tools.

Two corpora, both assembled by GNU `as` (--32 or --64):
- the row corpus: every one-byte and two-byte opcode (and in long mode the
  0F 38 / 0F 3A rows) with eight ModRM forms per reg field value (SIB, disp8,
  disp32, register), a few prefixes and random immediates, each candidate
  15 bytes long and followed by 16 nops so that every tool is back in step at
  the next candidate; in long mode also the VEX rows (vex_candidates);
- the mnemonic corpus: instructions written in Intel syntax (addressing
  forms, prefixes, immediates), one after another.

Boundaries and texts come from `objdump -D -b binary` (i386 or
i386:x86-64, Intel syntax) and from capstone (Debian's python3-capstone),
both run on the bytes only.
"""

import os
import random
import re
import subprocess

SEPARATOR = 16
CANDIDATE = 15

LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}


def modrm_forms(rng):
    """Eight addressing forms for every reg field value."""
    forms = []
    for reg in range(8):
        r = reg << 3
        forms += [
            [0x00 | r | 0],                                       # [eax]
            [0x00 | r | 5] + rand_bytes(rng, 4),                  # [disp32] / [rip+disp32]
            [0x00 | r | 4, 0x85] + rand_bytes(rng, 4),            # SIB base 5: [disp32+eax*4]
            [0x00 | r | 4, 0x24],                                 # [esp]
            [0x40 | r | 4, 0x4A] + rand_bytes(rng, 1),            # [edx+ecx*2+disp8]
            [0x40 | r | 5] + rand_bytes(rng, 1),                  # [ebp+disp8]
            [0x80 | r | 3] + rand_bytes(rng, 4),                  # [ebx+disp32]
            [0xC0 | r | (reg ^ 5)],                               # register
        ]
    return forms


def rand_bytes(rng, n):
    return [rng.randrange(256) for _ in range(n)]


def row_candidates(mode, seed=34):
    """(label, bytes) of the row corpus."""
    rng = random.Random(seed)
    prefix_sets = [[], [0x66], [0x67], [0xF3], [0xF2], [0x64]]
    if mode == 64:
        prefix_sets += [[0x48], [0x41], [0x4C], [0x66, 0x41], [0x67, 0x48]]
    else:
        prefix_sets += [[0xF0], [0x2E, 0x66]]
    opcodes = [[b] for b in range(256) if b != 0x0F and b not in LEGACY_PREFIXES
               and not (mode == 64 and 0x40 <= b <= 0x4F)]
    opcodes += [[0x0F, b] for b in range(256)]
    if mode == 64:
        opcodes += [[0x0F, 0x38, b] for b in range(256)] + [[0x0F, 0x3A, b] for b in range(256)]
    out = []
    for opcode in opcodes:
        forms = modrm_forms(rng)
        for i, form in enumerate(forms):
            prefixes = prefix_sets[i % len(prefix_sets)] if i % 3 else []
            body = prefixes + opcode + form
            body = (body + rand_bytes(rng, CANDIDATE))[:CANDIDATE]
            out.append((" ".join("%02X" % b for b in opcode), bytes(body)))
    return out


def operand_size_candidates(mode, seed=35):
    """(label, bytes) of the long-mode rows once more, each behind 66 and a REX
    with W set (REX.W outweighs 66, so immediates sized by the operand stay 4
    bytes): four ModRM forms for every reg field value. Empty in 32-bit mode."""
    if mode != 64:
        return []
    rng = random.Random(seed)
    prefix_sets = [[0x66, 0x48], [0x66, 0x4F], [0x66, 0x2E, 0x49], [0x66, 0x4A]]
    opcodes = [[b] for b in range(256) if b != 0x0F and b not in LEGACY_PREFIXES and not 0x40 <= b <= 0x4F]
    opcodes += [[0x0F, b] for b in range(256)]
    opcodes += [[0x0F, 0x38, b] for b in range(256)] + [[0x0F, 0x3A, b] for b in range(256)]
    out = []
    for opcode in opcodes:
        forms = modrm_forms(rng)
        for i, form in enumerate(forms):
            if i % 8 not in (1, 4, 6, 7):  # disp32 or RIP, SIB with disp8, disp32, register
                continue
            body = prefix_sets[(i // 8) % len(prefix_sets)] + opcode + form
            body = (body + rand_bytes(rng, CANDIDATE))[:CANDIDATE]
            out.append(("66 REX.W " + " ".join("%02X" % b for b in opcode), bytes(body)))
    return out


def vex_candidates(mode, seed=36):
    """(label, bytes) of the VEX rows of long mode: every opcode of the maps
    0F, 0F 38 and 0F 3A with each pp field, four forms for every ModRM reg
    value (register and memory operands, vvvv 1111 and another register),
    L and W varied over the forms, map 0F in the two-byte form half of the time.
    Empty in 32-bit mode, where C4 and C5 are les and lds."""
    if mode != 64:
        return []
    rng = random.Random(seed)
    out = []
    for vmap in (1, 2, 3):
        for pp in range(4):
            for opcode in range(256):
                for i in range(32):
                    reg, form = i // 4, i % 4
                    r = reg << 3
                    vvvv = 0xF if form < 2 else (~(reg + 2)) & 0xF
                    if form in (0, 3):
                        modrm = [0xC0 | r | (reg ^ 5)]
                    elif form == 1:
                        modrm = [0x40 | r | 4, 0x4A] + rand_bytes(rng, 1)
                    else:
                        modrm = [0x00 | r | 5] + rand_bytes(rng, 4)
                    vex_l, vex_w = ((reg >> 1) ^ form) & 1, (reg >> 2) & 1
                    if vmap == 1 and form in (1, 3):
                        vex = [0xC5, 0x80 | (vvvv << 3) | (vex_l << 2) | pp]
                    else:
                        vex = [0xC4, 0xE0 | vmap, (vex_w << 7) | (vvvv << 3) | (vex_l << 2) | pp]
                    body = vex + [opcode] + modrm
                    body = (body + rand_bytes(rng, CANDIDATE))[:CANDIDATE]
                    out.append(("VEX %d %d %02X" % (vmap, pp, opcode), bytes(body)))
    return out


def vex_fields(body):
    """(map, pp, opcode, ModRM reg) of a long-mode VEX instruction after
    segment and 67 prefixes; None for anything else."""
    at = 0
    while at < len(body) and body[at] in (0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x67):
        at += 1
    if at + 3 >= len(body) or body[at] not in (0xC4, 0xC5):
        return None
    if body[at] == 0xC5:
        vmap, pp, rest = 1, body[at + 1] & 3, at + 2
    else:
        if at + 4 >= len(body):
            return None
        vmap, pp, rest = body[at + 1] & 0x1F, body[at + 2] & 3, at + 3
    return vmap, pp, body[rest], (body[rest + 1] >> 3) & 7 if rest + 1 < len(body) else None


def vex_difference(body):
    """The intended difference of a VEX instruction the decoders refuse and
    objdump decodes, or None: vzeroupper, vzeroall (0F 77), vldmxcsr and
    vstmxcsr (0F AE) exist with no pp but none, and objdump ignores pp."""
    fields = vex_fields(body)
    if fields and fields[0] == 1 and fields[2] in (0x77, 0xAE) and fields[1] != 0:
        return "VEX 0F 77 and 0F AE with a pp field are undefined"
    return None


# VEX rows defined after the objdump of this machine (binutils 2.40), which
# shows them as (bad): SHA512 (0F 38 CB-CD with F2), SM3 and SM4 (0F 38 DA,
# 0F 3A DE with 66), AVX-VNNI-INT16 (0F 38 D2 and D3 without F2).
VEX_NEWER_THAN_OBJDUMP = ({(2, 3, op) for op in (0xCB, 0xCC, 0xCD)} | {(2, pp, 0xDA) for pp in range(4)}
                          | {(2, pp, op) for pp in range(3) for op in (0xD2, 0xD3)} | {(3, 1, 0xDE)})


# Mnemonic corpus: operand forms in Intel syntax, combined with mnemonics.
MEM32 = ["[eax]", "[ebp-8]", "[esp+4]", "[eax+ecx*4+0x12345678]", "[0x401000]", "[ebx+esi*8-0x80]",
         "[edi+0x7FFFFF00]", "fs:[0x18]", "[bp+si+4]", "[bx]"]
MEM64 = ["[rax]", "[rbp-8]", "[rsp+0x40]", "[rax+rcx*4+0x1234]", "[rip+0x1000]", "[r8+r9*8-0x80]",
         "[r12]", "[r13+0x10]", "gs:[0x30]", "[eax+ebx]", "[rsp+r12*2]"]


def mnemonic_lines(mode):
    mem = MEM32 if mode == 32 else MEM64
    regs = ([("eax", "dword"), ("ecx", "dword"), ("ebp", "dword"), ("esi", "dword"), ("ax", "word"),
             ("dx", "word"), ("al", "byte"), ("bh", "byte")] if mode == 32 else
            [("rax", "qword"), ("rcx", "qword"), ("r8", "qword"), ("r15", "qword"), ("eax", "dword"),
             ("r10d", "dword"), ("ax", "word"), ("r9w", "word"), ("al", "byte"), ("sil", "byte"),
             ("r11b", "byte"), ("spl", "byte")])
    lines = []
    for op in ["add", "or", "adc", "sbb", "and", "sub", "xor", "cmp", "mov", "test"]:
        for r, width in regs:
            for m in mem:
                if mode == 32 and m.startswith("[b") and r in ("ebp", "esi"):
                    continue
                lines.append("%s %s, %s" % (op, r, m))
                if op != "test":
                    lines.append("%s %s ptr %s, %s" % (op, width, m, r))
            for imm in ["1", "-1", "0x7F", "0x80", "0x1234", "-0x1234"]:
                if width == "byte" and imm in ("0x1234", "-0x1234"):
                    continue
                lines.append("%s %s, %s" % (op, r, imm))
        for m in mem[:4]:
            for width, imm in [("byte", "5"), ("word", "0x1234"), ("dword", "0x12345678"), ("dword", "-3")]:
                lines.append("%s %s ptr %s, %s" % (op, width, m, imm))
    for m in mem:
        if ":" not in m:
            lines.append("lea %s, %s" % (regs[0][0], m))
        lines += ["inc dword ptr %s" % m, "neg byte ptr %s" % m,
                  "shl dword ptr %s, 3" % m, "shr word ptr %s, cl" % m, "imul %s, %s, 100" % (regs[1][0], m),
                  "imul %s, %s, 3" % (regs[1][0], m), "movzx %s, byte ptr %s" % (regs[0][0], m),
                  "movsx %s, word ptr %s" % (regs[1][0], m), "push %s ptr %s" % ("dword" if mode == 32 else "qword", m),
                  "call %s ptr %s" % ("dword" if mode == 32 else "qword", m),
                  "jmp %s ptr %s" % ("dword" if mode == 32 else "qword", m),
                  "fld qword ptr %s" % m, "fstp tbyte ptr %s" % m, "fild word ptr %s" % m, "fnstcw word ptr %s" % m,
                  "cmpxchg dword ptr %s, ecx" % m, "lock xadd dword ptr %s, eax" % m, "bt dword ptr %s, 5" % m,
                  "setne byte ptr %s" % m, "cmovg ecx, dword ptr %s" % m, "nop dword ptr %s" % m]
    lines += ["push 0x12", "push 0x12345678", "ret", "ret 8", "leave", "nop", "int3", "int 0x2e", "cdq",
              "rep movsb", "rep stosd", "repne scasb", "lock inc dword ptr [%s]" % ("eax" if mode == 32 else "rax"),
              "fadd st(0), st(3)", "fxch st(2)", "fnstsw ax", "fcompp", "fldz", "enter 16, 0", "cpuid", "rdtsc",
              "bswap ecx", "xchg eax, edx", "cwde", "movsd", "stosb", "in al, dx", "out 0x80, al", "hlt", "cld"]
    if mode == 32:
        lines += ["push es", "pop ds", "pusha", "popa", "daa", "aam", "into", "bound eax, [ecx]", "les eax, [ecx]",
                  "mov eax, fs:[0]", "mov fs:[0], eax", "mov al, [0x401000]", "call 0x1234", "jmp 0x10",
                  "movd mm0, eax", "movq mm1, [eax]", "paddd mm0, mm1", "psllq mm2, 4", "emms",
                  "mov eax, cr0", "mov dr7, eax", "sldt ax", "cmpxchg8b [esi]", "shld eax, ecx, 4", "jecxz .+2",
                  # What 32-bit compilers and runtime libraries emit beyond the
                  # 386 (SSE2 and later with mandatory prefixes, the MXCSR and
                  # fence forms of 0F AE, alignment nops, endbr32), the
                  # transactional forms of C6 and C7, and the far returns.
                  "movq qword ptr [esp+0x18], xmm0", "movq xmm1, qword ptr [eax]", "stmxcsr dword ptr [esp+4]",
                  "ldmxcsr dword ptr [eax]", "fxsave [eax]", "fxrstor [ecx+8]", "lfence", "mfence", "sfence",
                  "clflush byte ptr [eax]", "nop dword ptr [eax+eax*1+0x0]", "nop word ptr [eax+eax*1+0x0]",
                  "endbr32", "ud2", "prefetchnta byte ptr [eax]", "prefetchw byte ptr [eax]", "popcnt eax, ecx",
                  "pshufb xmm0, xmm1", "pextrd eax, xmm0, 1", "movdqa xmm0, xmmword ptr [eax]",
                  "movdqu xmmword ptr [esp+16], xmm2", "cvtsi2sd xmm0, eax", "movsd xmm0, qword ptr [esp+8]",
                  "addsd xmm0, xmm1", "ucomisd xmm0, xmm1", "movd xmm0, eax", "pxor xmm0, xmm0",
                  "lddqu xmm0, [eax]", "haddpd xmm0, xmm1", "addsubpd xmm0, xmm1", "punpcklqdq xmm0, xmm1",
                  "movdq2q mm0, xmm1", "movq2dq xmm0, mm1", "crc32 eax, byte ptr [ecx]", "movbe eax, [ecx]",
                  "xbegin .+6", "xabort 5", "xend", "retf", "retf 4"]
    else:
        lines += ["movabs rax, 0x1122334455667788", "mov r9, 0x1122334455667788", "mov r10d, 0x12345678",
                  "mov rax, -1", "movsxd rax, dword ptr [rbp-4]", "movabs eax, [0x1122334455667788]",
                  "movabs [0x1122334455667788], rax", "movss xmm0, dword ptr [rip+0x100]",
                  "movsd xmm1, qword ptr [rsp+8]", "movaps xmm2, xmm3", "movapd xmm8, [rax]",
                  "movups [rdx], xmm15", "cvtsi2sd xmm0, rax", "cvttsd2si eax, xmm1", "ucomisd xmm0, xmm1",
                  "comiss xmm2, [rip+0x10]", "sqrtsd xmm0, xmm0", "addss xmm1, xmm2", "mulpd xmm3, xmm4",
                  "xorps xmm0, xmm0", "andpd xmm1, [rip+0x40]", "movd xmm0, eax", "movq xmm0, rax",
                  "movq rax, xmm0", "movdqa xmm0, [rsp]", "movdqu [rax], xmm1", "movq [rsp+8], xmm2",
                  "pxor xmm0, xmm0", "cmpltsd xmm0, xmm1", "shufps xmm0, xmm1, 0x1B", "unpcklps xmm0, xmm1",
                  "movhps xmm0, [rax]", "movlpd [rax], xmm1", "cvtss2sd xmm0, xmm1", "cvtdq2ps xmm0, xmm1",
                  "maxsd xmm0, xmm1", "minss xmm2, [rax+8]", "divsd xmm7, xmm8", "subps xmm9, xmm10",
                  "push r12", "pop r15", "push rbp", "call qword ptr [rip+0x2000]", "jmp qword ptr [rip+0x10]",
                  "mov eax, dword ptr [rip-0x20]", "lea rcx, [rip+0x1234]", "cmp byte ptr [rip+0x5], 7",
                  "xchg r8, rax", "bswap r9", "cqo", "cdqe", "rep stosq", "movsq", "syscall",
                  "mov spl, 1", "mov dil, sil", "mov r12b, al", "shl r13, 7", "ud2"]
        # VEX code of compilers' vectorised loops and runtime string
        # routines: both forms, the three maps, RIP-relative operands and
        # the imm8 of map 0F 3A and of the shuffles and compares of map 0F.
        for m in ["[rsp+0x20]", "[rax+rcx*4+0x1234]", "[rip+0x1000]", "[r13]", "[r8+r9*8-0x80]"]:
            lines += ["vmovdqu ymm0, ymmword ptr %s" % m, "vmovdqu ymmword ptr %s, ymm9" % m,
                      "vmovaps xmm1, xmmword ptr %s" % m, "vaddsd xmm2, xmm3, qword ptr %s" % m,
                      "vpshufd xmm4, xmmword ptr %s, 0x1b" % m, "vcmpps ymm1, ymm2, ymmword ptr %s, 1" % m,
                      "vshufps xmm0, xmm1, xmmword ptr %s, 0x44" % m, "vpbroadcastd ymm0, dword ptr %s" % m,
                      "vfmadd231sd xmm0, xmm1, qword ptr %s" % m, "vpextrd dword ptr %s, xmm0, 2" % m,
                      "vinserti128 ymm0, ymm1, xmmword ptr %s, 1" % m, "vpcmpeqb ymm11, ymm12, ymmword ptr %s" % m,
                      "vmovq xmm0, qword ptr %s" % m, "andn rax, rbx, qword ptr %s" % m]
        lines += ["vzeroupper", "vzeroall", "vpsrldq xmm1, xmm2, 4", "vpxor xmm0, xmm0, xmm0",
                  "vpmovmskb eax, ymm1", "vptest ymm0, ymm0", "vmovd xmm0, eax", "vmovq rax, xmm15",
                  "vpinsrq xmm0, xmm0, rax, 1", "vpblendvb ymm0, ymm1, ymm2, ymm3", "vperm2i128 ymm0, ymm1, ymm2, 0x20",
                  "shlx rax, rbx, rcx", "rorx eax, ecx, 5", "tzcnt eax, ecx"]
    return lines


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw).stdout


def assemble(lines, mode, workdir, name):
    """Assembles lines of GNU as input; answers the flat bytes of .text."""
    os.makedirs(workdir, exist_ok=True)
    src = os.path.join(workdir, name + ".s")
    obj = os.path.join(workdir, name + ".o")
    flat = os.path.join(workdir, name + ".bin")
    with open(src, "w") as f:
        f.write(".intel_syntax noprefix\n.text\n")
        f.write("\n".join(lines) + "\n")
    run(["as", "--%d" % mode, "-o", obj, src])
    run(["objcopy", "-O", "binary", "-j", ".text", obj, flat])
    with open(flat, "rb") as f:
        return flat, f.read()


def assemble_rows(cands, mode, workdir, name="rows"):
    """Assembles the row corpus; answers (file, bytes, candidate offsets)."""
    lines = []
    offsets = []
    at = 0
    for _, body in cands:
        offsets.append(at)
        lines.append(".byte " + ",".join("0x%02x" % b for b in body))
        lines.append(".fill %d, 1, 0x90" % SEPARATOR)
        at += len(body) + SEPARATOR
    flat, data = assemble(lines, mode, workdir, name)
    assert len(data) == at
    return flat, data, offsets


# The objdump that reads the corpora; X86CORPUS_OBJDUMP names another build of
# it (x86_64-w64-mingw32-objdump, for one).
OBJDUMP = os.environ.get("X86CORPUS_OBJDUMP", "objdump")

LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*(?:\t(.*))?$")


def objdump(flat, mode, intel=True):
    """offset -> (length, text) of every instruction objdump shows."""
    cmd = [OBJDUMP, "-D", "-b", "binary", "-m", "i386" if mode == 32 else "i386:x86-64", "--insn-width=16"]
    if intel:
        cmd += ["-M", "intel"]
    out = {}
    for line in run(cmd + [flat]).decode().splitlines():
        m = LINE.match(line)
        if not m:
            continue
        out[int(m.group(1), 16)] = (len(m.group(2).split()), (m.group(3) or "").strip())
    return out


def capstone_at(data, offsets, mode):
    """offset -> (length, text) of the first instruction capstone decodes there (0 when none)."""
    import capstone
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32 if mode == 32 else capstone.CS_MODE_64)
    md.syntax = capstone.CS_OPT_SYNTAX_INTEL
    out = {}
    for at in offsets:
        insn = next(md.disasm_lite(data[at:at + CANDIDATE + SEPARATOR], at, 1), None)
        out[at] = (insn[1], (insn[2] + " " + insn[3]).strip()) if insn else (0, "")
    return out
