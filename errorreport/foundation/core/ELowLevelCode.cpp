// Code readers of the low-level services (see the header).
#include "ELowLevelCode.h"

#include <algorithm>
#include <span>

#include "ELowLevelInstructionLength.h"

namespace tolvane::errorreport {
namespace {

bool IsLegacyPrefix(std::uint8_t b, bool longMode) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
            return true;
        case 0x9B:  // counted as a prefix by the 32-bit decoder only
            return !longMode;
        default:
            return false;
    }
}

bool IsReturnOpcode(std::uint8_t b) { return b == 0xC2 || b == 0xC3 || b == 0xCA || b == 0xCB || b == 0xCF; }

bool Decode(std::span<const std::uint8_t> bytes, bool longMode, int& length) {
    if (!longMode) return InstructionLength(bytes, length);
    TInstructionLength64 info;
    const bool ok = InstructionLength64(bytes, info);
    length = info.Length;
    return ok;
}

std::int32_t Signed32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                     std::uint32_t(p[3]) << 24);
}

}  // namespace

bool InstructionLengthAt(const TMemoryReader& memory, std::uintptr_t address, int& length) noexcept {
    std::uint8_t bytes[kMaxInstructionLength];
    const std::size_t got = memory.ReadUpTo(address, bytes);
    length = 1;
    return got > 0 && Decode(std::span<const std::uint8_t>(bytes, got), memory.Is64(), length);
}

int CodeSizeToReturnIn(const TMemoryReader& memory, std::uintptr_t address, int maxLen) noexcept {
    if (maxLen <= 0) return 0;
    const bool longMode = memory.Is64();
    int offset = 0;
    while (offset < maxLen) {
        std::uint8_t bytes[kMaxInstructionLength];
        const std::size_t wanted = std::size_t(std::min(maxLen - offset, kMaxInstructionLength));
        const std::size_t got = memory.ReadUpTo(memory.Offset(address, offset), std::span(bytes, wanted));
        if (got == 0) return 1;
        int length = 1;
        if (Decode(std::span<const std::uint8_t>(bytes, got), longMode, length)) {
            int at = 0;
            while (at < length && (IsLegacyPrefix(bytes[at], longMode) || (longMode && (bytes[at] & 0xF0) == 0x40)))
                ++at;
            if (at < length && IsReturnOpcode(bytes[at])) return offset + length;
        } else if (got < wanted) {
            return 1;  // the code ends in memory that cannot be read
        }
        offset += length;
    }
    return 1;
}

std::uintptr_t ResolveImportStubIn(const TMemoryReader& memory, std::uintptr_t address) noexcept {
    std::uint8_t code[7];
    std::uintptr_t slot = 0;
    if (!memory.IsExecutable(address, 6) || !memory.Read(address, code, 6)) return address;
    if (!memory.Is64()) {
        if (code[0] != 0xFF || code[1] != 0x25) return address;
        slot = std::uint32_t(Signed32(code + 2));
    } else if (code[0] == 0xFF && code[1] == 0x25) {
        slot = memory.Offset(address, 6 + std::intptr_t(Signed32(code + 2)));
    } else if (code[0] == 0x48 && code[1] == 0xFF && code[2] == 0x25 && memory.IsExecutable(address, 7) &&
               memory.Read(address, code, 7)) {
        slot = memory.Offset(address, 7 + std::intptr_t(Signed32(code + 3)));
    } else {
        return address;
    }
    std::uintptr_t target = 0;
    if (!memory.IsReadable(slot, std::size_t(memory.SlotSize())) || !memory.ReadSlot(slot, target)) return address;
    return target != 0 && memory.IsExecutable(target, 1) ? target : address;
}

}  // namespace tolvane::errorreport
