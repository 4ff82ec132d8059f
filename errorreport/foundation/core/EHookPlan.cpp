// Patch planning of the code hooks (see the header).
#include "EHookPlan.h"

#include <cstring>

#include "ELowLevelInstructionLength.h"

namespace tolvane::errorreport {
namespace {

// What relocation an instruction needs.
enum class TBranch : std::uint8_t { None, Rel8, Rel32 };

// One decoded instruction of the saved range.
struct TSavedInstruction {
    // Counts the whole instruction from its first prefix byte on, so that adding it to an offset
    // lands on the next instruction.
    int Length = 1;
    int Opcode = 0;        // offset of the opcode byte after the prefixes
    bool OperandSize = false;  // a 66 prefix
    TBranch Branch = TBranch::None;
    // Counted from the instruction's first byte; it has a meaning only when Branch is not None.
    int Displacement = 0;  // offset of the relative displacement (rel8, rel32 or RIP disp32)
    bool EndsRoutine = false;
};

// The bytes 40 to 4F are REX prefixes in 64-bit code only. In 32-bit code they are instructions of
// their own, so the mode decides where the opcode is found.
bool IsPrefix(std::uint8_t b, bool is64) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
            return true;
        case 0x9B:
            return !is64;
        default:
            return is64 && (b & 0xF0) == 0x40;  // REX
    }
}

// The length decoder gives the size; the opcode after the prefixes then tells whether the bytes
// depend on their own address. For 48 8B 05 and a disp32, the scan passes the REX byte, Opcode is
// 1 and the RIP operand makes it a Rel32.
bool Decode(std::span<const std::uint8_t> code, bool is64, TSavedInstruction& out) {
    int ripOffset = 0;
    if (is64) {
        TInstructionLength64 info;
        if (!InstructionLength64(code, info)) return false;
        out.Length = info.Length;
        ripOffset = info.RipOffset;
    } else if (!InstructionLength(code, out.Length)) {
        return false;
    }
    int p = 0;
    while (p < out.Length && IsPrefix(code[std::size_t(p)], is64)) {
        if (code[std::size_t(p)] == 0x66) out.OperandSize = true;
        ++p;
    }
    // Nothing but prefixes leaves no opcode to classify.
    if (p >= out.Length) return false;
    out.Opcode = p;
    const std::uint8_t op = code[std::size_t(p)];
    // Zero when the opcode is the last byte, so a byte of the following instruction is never taken
    // for this one's second byte.
    const std::uint8_t next = p + 1 < out.Length ? code[std::size_t(p + 1)] : 0;
    if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || op == 0xEB) {
        out.Branch = TBranch::Rel8;
        out.Displacement = p + 1;
    } else if (op == 0xE8 || op == 0xE9) {
        out.Branch = TBranch::Rel32;
        out.Displacement = p + 1;
    } else if (op == 0x0F && next >= 0x80 && next <= 0x8F) {
        out.Branch = TBranch::Rel32;
        out.Displacement = p + 2;
    } else if (ripOffset != 0) {
        // A RIP-relative operand counts from the end of its instruction just as a rel32 branch
        // does, so both are relocated by the same code.
        out.Branch = TBranch::Rel32;
        out.Displacement = ripOffset;
    }
    // A relative branch with an operand-size prefix has a 16-bit target.
    if (out.OperandSize && out.Branch != TBranch::None && ripOffset == 0) return false;
    // FF /4 is an indirect jump, known by the middle three bits of the second byte: FF E0 gives
    // (E0 >> 3) & 7 = 4. Conditional jumps and calls are left out because execution can go on
    // behind them.
    out.EndsRoutine = op == 0xC2 || op == 0xC3 || op == 0xE9 || op == 0xEB ||
                      (op == 0xFF && ((next >> 3) & 7) == 4);
    return true;
}

// The signed step matters for backward distances: the bytes FB FF FF FF must give -5, not
// 4294967291.
std::int64_t ReadInt32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return std::int32_t(v);
}

void WriteUInt32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

std::uint64_t Wrap(std::uint64_t address, bool is64) { return is64 ? address : (address & 0xFFFFFFFFu); }

// The 32-bit displacement from the end of an instruction at From (its end)
// to Target; False in 64-bit code when it does not fit.
bool Displacement(std::uint64_t fromEnd, std::uint64_t target, bool is64, std::uint32_t& d) {
    if (!is64) {
        // Subtraction modulo 4 GB reaches every address: from 1005 to 1000 (hex) the displacement
        // is FFFFFFFB.
        d = std::uint32_t(target - fromEnd);
        return true;
    }
    const auto distance = std::int64_t(target - fromEnd);
    if (distance < INT32_MIN || distance > INT32_MAX) return false;
    d = std::uint32_t(distance);
    return true;
}

// Walks the saved range: calls Visit for each instruction at its offset;
// the shape's sizes, or Refused.
template <typename Visit>
THookShape WalkSaved(std::span<const std::uint8_t> code, bool is64, Visit&& visit) {
    // Whole instructions are taken until the 5 bytes of the jump are covered, so SavedSize may be
    // larger: instructions of 3 and 4 bytes give 7.
    THookShape shape;
    int offset = 0;
    bool ended = false;
    while (offset < kHookJumpSize) {
        TSavedInstruction ins;
        if (!Decode(code.subspan(std::size_t(offset)), is64, ins)) return {};
        if (ended) {
            // Only padding may follow the routine's end inside the saved range.
            const std::uint8_t b = code[std::size_t(offset)];
            if (ins.Length != 1 || (b != 0xCC && b != 0x90)) return {};
        }
        // A visitor that answers false ends the walk and turns the result into Refused.
        if (!visit(offset, ins)) return {};
        offset += ins.Length;
        // A routine that ends exactly at or beyond the fifth byte needs no padding check. C3 and
        // four CC bytes pass; C3 followed by 55 is refused on the next round, because the jump
        // would overwrite what may be another routine.
        if (ins.EndsRoutine && offset < kHookJumpSize) ended = true;
    }
    shape.Kind = THookKind::Trampoline;
    shape.SavedSize = offset;
    return shape;
}

}  // namespace

THookShape ExamineHookEntry(std::span<const std::uint8_t> code, std::span<const std::uint8_t> before, bool is64) {
    if (code.size() < 2 || code[0] == 0xCC || code[0] == 0xE9) return {};
    if (!is64) {
        const bool beforeRead = before.size() == 5;
        // EB F9 jumps 7 bytes back from its own end, to entry + 2 - 7 = entry - 5, where the other
        // hook's E9 must stand. The sizes of -1 mark a shape without a trampoline.
        if (code[0] == 0xEB && code[1] == 0xF9) {
            if (beforeRead && before[0] == 0xE9) return {THookKind::HotPatchChained, -1, 0, -1};
            return {};
        }
        if (code[0] == 0x8B && code[1] == 0xFF && beforeRead) {
            bool pad = true;
            for (std::uint8_t b : before) pad = pad && b == 0x90;
            if (pad) return {THookKind::HotPatch, -1, 0, -1};
        }
    }
    // First pass: the saved size; second: the short jumps leaving it.
    THookShape shape = WalkSaved(code, is64, [](int, const TSavedInstruction&) { return true; });
    if (shape.Kind == THookKind::Refused) return {};
    int stubs = 0;
    // Only now is SavedSize known, and with it which targets lie outside. 74 10 at offset 0 aims
    // at 0 + 2 + 16 = 18, which leaves a block of 5 bytes and costs one stub.
    WalkSaved(code, is64, [&](int offset, const TSavedInstruction& ins) {
        if (ins.Branch == TBranch::Rel8) {
            const std::int64_t target =
                offset + ins.Length + std::int8_t(code[std::size_t(offset + ins.Displacement)]);
            if (target < 0 || target >= shape.SavedSize) ++stubs;
        }
        return true;
    });
    shape.StubCount = stubs;
    // For 6 saved bytes and one stub in 64-bit code: 6 + 5 + 5 + 14 = 30.
    shape.TrampolineSize = shape.SavedSize + kHookJumpSize + kHookJumpSize * stubs + (is64 ? kHookRelaySize : 0);
    return shape;
}

bool PlanRelativeJump(std::uint64_t at, std::uint64_t target, bool is64, std::array<std::uint8_t, 5>& bytes) {
    std::uint32_t d = 0;
    // E9 counts from the end of its five bytes. Bytes stays untouched when the distance does not
    // fit.
    if (!Displacement(Wrap(at + kHookJumpSize, is64), Wrap(target, is64), is64, d)) return false;
    bytes[0] = 0xE9;
    WriteUInt32(&bytes[1], d);
    return true;
}

std::uint64_t HotPatchJumpTarget(std::span<const std::uint8_t, 5> before, std::uint64_t entry, bool is64) {
    // Entry is also the end of the five-byte jump before it, so the displacement is added to Entry
    // itself.
    return Wrap(entry + std::uint64_t(ReadInt32(&before[1])), is64);
}

bool PlanTrampoline(std::span<const std::uint8_t> code, std::uint64_t entry, std::uint64_t trampoline,
                    std::uint64_t handler, bool is64, TTrampolinePlan& plan) {
    // SavedSize and Size are set only at the very end; after False the other fields may be partly
    // filled and must not be applied.
    plan = {};
    // Without the bytes before the entry no hot patch can be recognised, so an 8B FF entry is
    // planned as a trampoline here.
    const THookShape shape = ExamineHookEntry(code, {}, is64);
    if (shape.Kind != THookKind::Trampoline || shape.TrampolineSize > kHookMaxTrampolineSize) return false;
    entry = Wrap(entry, is64);
    trampoline = Wrap(trampoline, is64);
    const int saved = shape.SavedSize;
    std::uint8_t* t = plan.Bytes.data();
    std::memcpy(t, code.data(), std::size_t(saved));
    // Stubs start behind the jump back, in the order of the short jumps they serve.
    int stubAt = saved + kHookJumpSize;
    bool fits = true;
    WalkSaved(code, is64, [&](int offset, const TSavedInstruction& ins) {
        const int end = offset + ins.Length;
        std::uint8_t* disp = t + offset + ins.Displacement;
        if (ins.Branch == TBranch::Rel8) {
            const std::int64_t target = end + std::int8_t(*disp);
            // Both ends of such a jump move together, so the copied displacement stays right.
            if (target >= 0 && target < saved) return true;
            std::array<std::uint8_t, 5> stub{};
            if (!PlanRelativeJump(trampoline + std::uint64_t(stubAt), entry + std::uint64_t(target), is64, stub)) {
                return fits = false;
            }
            // The short jump is then aimed at its stub. With 5 saved bytes, 74 10 at offset 0
            // becomes 74 08: the stub lies at 10, and 10 - 2 = 8.
            std::memcpy(t + stubAt, stub.data(), stub.size());
            *disp = std::uint8_t(std::int8_t(stubAt - end));  // the stubs lie well within 127 bytes
            stubAt += kHookJumpSize;
        } else if (ins.Branch == TBranch::Rel32) {
            // A call at offset 0 with displacement 100 and entry 1000 aims at 1105 (all hex).
            // Copied to 5000 it ends at 5005 and needs FFFFC100.
            const std::int64_t target = end + ReadInt32(disp);
            if (target >= 0 && target < saved) return true;
            std::uint32_t d = 0;
            if (!Displacement(Wrap(trampoline + std::uint64_t(end), is64), Wrap(entry + std::uint64_t(target), is64),
                              is64, d)) {
                return fits = false;
            }
            WriteUInt32(disp, d);
        }
        return true;
    });
    if (!fits) return false;
    std::array<std::uint8_t, 5> back{};
    if (!PlanRelativeJump(trampoline + std::uint64_t(saved), entry + std::uint64_t(saved), is64, back)) return false;
    std::memcpy(t + saved, back.data(), back.size());
    std::uint64_t entryTarget = handler;
    if (is64) {
        // FF 25 with a zero displacement jumps through the eight bytes right behind it. The
        // handler may therefore lie anywhere, while the trampoline must be within 32-bit reach of
        // the entry.
        plan.RelayOffset = stubAt;
        const std::uint8_t relay[6] = {0xFF, 0x25, 0, 0, 0, 0};
        std::memcpy(t + stubAt, relay, sizeof relay);
        for (int i = 0; i < 8; ++i) t[stubAt + 6 + i] = std::uint8_t(handler >> (8 * i));
        entryTarget = trampoline + std::uint64_t(stubAt);
        stubAt += kHookRelaySize;
    }
    if (!PlanRelativeJump(entry, entryTarget, is64, plan.EntryJump)) return false;
    plan.SavedSize = saved;
    plan.Size = stubAt;
    return true;
}

}  // namespace tolvane::errorreport
