#!/usr/bin/env python3
"""Random routine entries assembled by `as`, planned by the code hooks'
planner (ehook_plan_dump) and both disassembled by objdump (--adjust-vma):
the copied instructions read the same, every relative target (short jumps
through their stubs, near jumps and calls, RIP-relative operands) is the
original one, the trampoline jumps back to entry + saved size, and the saved
size ends on an instruction boundary as objdump sees it.

usage: ehook_plan_oracle.py <ehook_plan_dump> <work dir>
"""
import os
import random
import re
import subprocess
import sys

TOOL, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)

COMMON = [
    "nop", "push %{bp}", "mov %{sp},%{bp}", "sub $0x28,%{sp}", "test %eax,%eax", "xor %eax,%eax",
    "mov $0x12345678,%eax", "cmp $0x7f,%ecx", "je far", "jne back", "ja far", "jl back", "call far",
    "call back", "{{disp32}} jmp far", "{{disp32}} jz far", "{{disp32}} jg back", "loop far",
    "mov 8(%{sp}),%eax", "lea 4(%{sp}),%ecx", "add $1,%eax", "and $-16,%{sp}", "je near",
]
ONLY32 = ["jecxz far", "movl 0x12345678,%eax", "pushl $0x1000"]
ONLY64 = [
    "jrcxz far", "mov far(%rip),%rax", "lea far(%rip),%rcx", "cmpl $5,far(%rip)", "movb $1,back(%rip)",
    "push %r12", "mov %rcx,%rbx", "lea back(%rip),%rdx", "sub $0x28,%rsp",
]
GAP = 64          # bytes before the entry (back) and after the instructions (far)
SLOT = 256        # each trampoline's place in the batch
HANDLER = 0x9090909090909090  # relay address bytes that disassemble as nops


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def disassemble(path, bits, vma):
    machine = "i386:x86-64" if bits == 64 else "i386"
    out = run("objdump", "-D", "-b", "binary", "-m", machine, "--insn-width=16", f"--adjust-vma={vma:#x}", path)
    code = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$", line)
        if m:
            code[int(m.group(1), 16)] = (len(m.group(2).split()), " ".join(m.group(3).split()))
    return code


BRANCH = re.compile(r"^(j\w+|call|loop\w*)\s+(0x[0-9a-f]+)$")
RIP = re.compile(r"^(.*?)(-?0x[0-9a-f]+)?\(%rip\)(.*?)\s*# (0x[0-9a-f]+)$")


def shape(text):
    """(text without its relative target, target or None)."""
    m = BRANCH.match(text)
    if m:
        return m.group(1), int(m.group(2), 16)
    m = RIP.match(text)
    if m:
        return m.group(1) + "(%rip)" + m.group(3), int(m.group(4), 16)
    return text, None


def check_mode(bits, count, rng):
    pool = COMMON + (ONLY64 if bits == 64 else ONLY32)
    regs = {"sp": "rsp" if bits == 64 else "esp", "bp": "rbp" if bits == 64 else "ebp"}
    source = [".text"]
    for i in range(count):
        body = [rng.choice(pool).format(**regs).replace("far", f"far{i}").replace("back", f"case{i}")
                .replace("near", f"near{i}") for _ in range(rng.randint(1, 4))]
        # "near" is the label just after the instructions, "far" beyond the
        # gap, "back" before the entry.
        source += [f"case{i}:", f".fill {GAP}, 1, 0xcc", f"entry{i}:"] + body + \
                  [f"near{i}:", f".fill {GAP}, 1, 0x90", f"far{i}:", "ret"]
    asm = os.path.join(WORK, f"entries{bits}.s")
    obj = os.path.join(WORK, f"entries{bits}.o")
    binary = os.path.join(WORK, f"entries{bits}.bin")
    with open(asm, "w") as f:
        f.write("\n".join(source) + "\n")
    run("as", "--64" if bits == 64 else "--32", "-o", obj, asm)
    run("objcopy", "-O", "binary", "-j", ".text", obj, binary)
    entries = {}
    for line in run("nm", obj).splitlines():
        value, _, name = line.split()
        if name.startswith("entry"):
            entries[int(name[5:])] = int(value, 16)
    with open(binary, "rb") as f:
        image = f.read()
    base = 0x140001000 if bits == 64 else 0x00401000
    tbase = base + 0x10000000
    original = disassemble(binary, bits, base)

    requests = []
    for i in range(count):
        offset = entries[i]
        requests.append(f"{bits} {base + offset:x} {tbase + i * SLOT:x} {HANDLER:x} {image[offset:offset + 40].hex()}")
    answers = run(TOOL, input="\n".join(requests) + "\n").splitlines()
    assert len(answers) == count, answers[:3]

    batch = bytearray(b"\x90" * (count * SLOT))
    plans = {}
    for i, answer in enumerate(answers):
        if answer == "REFUSED":
            continue
        _, saved, hexbytes = answer.split()
        code = bytes.fromhex(hexbytes)
        assert len(code) <= SLOT - 16
        batch[i * SLOT:i * SLOT + len(code)] = code
        plans[i] = (int(saved), len(code))
    tramp_path = os.path.join(WORK, f"trampolines{bits}.bin")
    with open(tramp_path, "wb") as f:
        f.write(batch)
    moved = disassemble(tramp_path, bits, tbase)

    failures = []
    for i, (saved, size) in plans.items():
        e, t = base + entries[i], tbase + i * SLOT
        where = f"{bits}-bit case {i} ({image[entries[i]:entries[i] + saved].hex()})"
        if e + saved not in original:
            failures.append(f"{where}: saved size {saved} does not end on an instruction")
            continue
        at = e
        while at < e + saved:
            length, text = original[at]
            copied = moved.get(t + (at - e))
            if copied is None:
                failures.append(f"{where}: no instruction at trampoline offset {at - e}")
                break
            text_o, target_o = shape(text)
            text_t, target_t = shape(copied[1])
            if text_o != text_t:
                failures.append(f"{where}: '{text}' copied as '{copied[1]}'")
            if target_o is not None:
                if t + saved + 5 <= (target_t or 0) < t + size:  # through a stub
                    stub = moved.get(target_t)
                    target_t = shape(stub[1])[1] if stub and stub[1].startswith("jmp") else None
                expected = t + (target_o - e) if e <= target_o < e + saved else target_o
                if target_t != expected:
                    failures.append(f"{where}: '{text}' reaches {target_t and hex(target_t)}, not {expected:#x}")
            at += length
        back = moved.get(t + saved)
        if back is None or shape(back[1]) != ("jmp", e + saved):
            failures.append(f"{where}: no jump back to entry + {saved}: {back}")
        if bits == 64:
            relay = batch[i * SLOT + size - 14:i * SLOT + size]
            if relay != bytes.fromhex("ff2500000000") + HANDLER.to_bytes(8, "little"):
                failures.append(f"{where}: relay {relay.hex()}")
    return len(plans), failures


def main():
    rng = random.Random(20261212)
    total_failures = []
    for bits in (32, 64):
        planned, failures = check_mode(bits, 300, rng)
        print(f"{bits}-bit: {planned} of 300 entries planned, {len(failures)} mismatches")
        if planned < 150:
            failures.append(f"{bits}-bit: only {planned} entries planned")
        total_failures += failures
    for f in total_failures[:40]:
        print(f)
    return 1 if total_failures else 0


if __name__ == "__main__":
    sys.exit(main())
