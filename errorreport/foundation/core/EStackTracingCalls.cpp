// Call-site recognisers of the raw stack tracers (see the header).
#include "EStackTracingCalls.h"

#include "ELowLevelCode.h"

namespace tolvane::errorreport {
namespace {

bool IsRex(std::uint8_t b) { return (b & 0xF0) == 0x40; }
bool InRange(std::uint8_t b, std::uint8_t low, std::uint8_t high) { return b >= low && b <= high; }

std::int32_t Signed32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                     std::uint32_t(p[3]) << 24);
}

// The bytes just before an address: Before(n) is the byte n positions back.
class TBytesBefore {
public:
    template <std::size_t N>
    explicit TBytesBefore(const std::uint8_t (&bytes)[N]) : bytes_(bytes), count_(int(N)) {}
    std::uint8_t operator()(int n) const { return bytes_[count_ - n]; }

private:
    const std::uint8_t* bytes_;
    int count_;
};

}  // namespace

std::uintptr_t GetCallInstructionStart(const TMemoryReader& memory, std::uintptr_t r) noexcept {
    std::uint8_t bytes[7];
    const std::uintptr_t first = memory.Offset(r, -7);
    if (r < 7 || !memory.IsExecutable(first, 7) || !memory.Read(first, bytes, 7)) return r;
    const TBytesBefore b(bytes);
    const bool longMode = memory.Is64();
    // The start of an FF form of N bytes: one byte earlier after a REX byte
    // in long mode (room permitting).
    const auto start = [&](int n) { return memory.Offset(r, -((longMode && n < 7 && IsRex(b(n + 1))) ? n + 1 : n)); };

    if (b(5) == 0xE8) return memory.Offset(r, -5);                                   // CALL rel32
    if (b(2) == 0xFF && InRange(b(1), 0xD0, 0xD7)) return start(2);                // CALL reg
    if (b(2) == 0xFF && (InRange(b(1), 0x10, 0x13) || InRange(b(1), 0x16, 0x17)))  // CALL [reg]
        return start(2);
    if (b(3) == 0xFF && (InRange(b(2), 0x50, 0x53) || InRange(b(2), 0x55, 0x57))) {  // CALL [reg+disp8]
        // Only after a MOV that loaded the register; nothing later is tried.
        const int shift = (longMode && IsRex(b(4))) ? 1 : 0;
        return (b(5 + shift) == 0x8B || b(6 + shift) == 0x8B) ? start(3) : r;
    }
    if (b(6) == 0xFF && (InRange(b(5), 0x90, 0x93) || InRange(b(5), 0x95, 0x97))) return start(6);  // [reg+disp32]
    if (b(3) == 0xFF && b(2) == 0x14 && b(1) == 0x24) return start(3);                             // CALL [ESP]
    if (b(4) == 0xFF && b(3) == 0x54 && b(2) == 0x24) return start(4);                             // [ESP+disp8]
    if (b(7) == 0xFF && b(6) == 0x94 && b(5) == 0x24) return memory.Offset(r, -7);                 // [ESP+disp32]
    if (b(6) == 0xFF && b(5) == 0x15) {  // CALL [absolute], in long mode RIP-relative
        const std::int32_t operand = Signed32(&bytes[3]);
        const std::uintptr_t slot = longMode ? memory.Offset(r, operand) : std::uint32_t(operand);
        if (memory.IsReadable(slot, std::size_t(longMode ? 8 : 4))) return start(6);
    }
    return r;
}

std::uintptr_t GetCallTarget(const TMemoryReader& memory, std::uintptr_t c) noexcept {
    std::uint8_t code[7];
    if (!memory.Read(c, code, 6)) return 0;
    const bool longMode = memory.Is64();
    if (longMode && IsRex(code[0])) {  // a REX byte before FF 15
        c = memory.Offset(c, 1);
        if (!memory.Read(c, code, 6) || code[0] == 0xE8) return 0;
    }
    if (code[0] == 0xE8) {
        std::uintptr_t target = memory.Offset(c, 5 + std::intptr_t(Signed32(code + 1)));
        if (!memory.IsReadable(target, 1)) return 0;
        target = ResolveImportStubIn(memory, target);
        std::uint8_t first = 0;
        if (!memory.IsReadable(target, 5) || !memory.Read(target, &first, 1) || first == 0xE8) return 0;
        return target;
    }
    if (code[0] == 0xFF && code[1] == 0x15) {
        const std::int32_t operand = Signed32(code + 2);
        const std::uintptr_t slot = longMode ? memory.Offset(c, 6 + std::intptr_t(operand)) : std::uint32_t(operand);
        std::uintptr_t target = 0;
        if (!memory.IsReadable(slot, std::size_t(memory.SlotSize())) || !memory.ReadSlot(slot, target)) return 0;
        target = ResolveImportStubIn(memory, target);
        return target != 0 && memory.IsReadable(target, 1) ? target : 0;
    }
    return 0;
}

bool IsValidCallSite(const TMemoryReader& memory, std::uintptr_t v, int& callLength, bool* readFailed) noexcept {
    callLength = 0;
    if (readFailed) *readFailed = false;
    std::uint8_t bytes[8];
    if (v <= 8 || !memory.IsExecutable(memory.Offset(v, -8), 8)) return false;
    if (!memory.Read(memory.Offset(v, -8), bytes, 8)) {
        if (readFailed) *readFailed = true;
        return false;
    }
    const TBytesBefore b(bytes);
    const bool longMode = memory.Is64();
    // An FF form of N bytes, one longer after a REX byte in long mode.
    const auto found = [&](int n) {
        callLength = (longMode && n < 8 && IsRex(b(n + 1))) ? n + 1 : n;
        return true;
    };
    if (b(5) == 0xE8) {
        callLength = 5;
        return true;
    }
    if (b(2) == 0xFF && (InRange(b(1), 0x10, 0x13) || InRange(b(1), 0x16, 0x17) || InRange(b(1), 0xD0, 0xD7)))
        return found(2);
    if (b(3) == 0xFF && (b(2) == 0x14 || (InRange(b(2), 0x50, 0x57) && b(2) != 0x54))) return found(3);
    if (b(4) == 0xFF && b(3) == 0x54) return found(4);
    if (b(6) == 0xFF && (b(5) == 0x15 || (InRange(b(5), 0x90, 0x97) && b(5) != 0x94))) return found(6);
    if (b(7) == 0xFF && b(6) == 0x94) return found(7);
    if (!longMode && b(7) == 0x9A) return found(7);  // far CALL
    return false;
}

}  // namespace tolvane::errorreport
