// Instruction-length decoders of the low-level services: how many bytes the
// x86 instruction at the start of a byte view takes, for 32-bit code and for
// 64-bit (long-mode) code. The stack tracers, the code-size scan up to a
// return and the assembler section's start search call them on bytes that
// may come from a faulting program: they read at most 15 bytes, never past
// the view, and answer False rather than guess.
#pragma once

#include <cstdint>
#include <span>

namespace tolvane::errorreport {

// The longest x86 instruction.
inline constexpr int kMaxInstructionLength = 15;

// x86-32: the length of the instruction at code[0]. Prefixes 26 2E 36 3E 64
// 65 66 67 9B F0 F2 F3 are counted into it; the class table decides the
// rest, and for two-byte rows it leaves undecodable, the rows later
// processors define (ud2, hint nops, the SSE rows with mandatory prefixes,
// 0F 38 and 0F 3A). Length is 1 after a failure: an opcode neither decodes,
// an instruction longer than 15 bytes or reaching past the view.
bool InstructionLength(std::span<const std::uint8_t> code, int& length);

// What the 64-bit decoder learns about one instruction.
struct TInstructionLength64 {
    int Length = 1;       // bytes of the instruction; 1 after a failure
    int RipOffset = 0;    // offset of a RIP-relative disp32 inside it, 0 when none
};

// x86-64: the length of the long-mode instruction at code[0], with REX
// prefixes, REX.W immediates (imm64 only for B8-BF), 8-byte moffs (4 with
// 67) and RIP-relative operands. VEX instructions (C4, C5) are measured in
// the maps 0F, 0F 38 and 0F 3A where the map defines the opcode for the
// instruction's pp field (and a group row the ModRM reg form); EVEX, XOP,
// the other VEX opcodes, the undefined group forms (FE /2-/7, FF /7,
// C6 /1-/7 but xabort C6 F8) and the opcodes that long mode does not have
// are refused.
bool InstructionLength64(std::span<const std::uint8_t> code, TInstructionLength64& info);

}  // namespace tolvane::errorreport
