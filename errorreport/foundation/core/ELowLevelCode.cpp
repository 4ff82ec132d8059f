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

// The forwarders of the system's libraries to the library that holds the
// routine: a pad a hot patch may overwrite (an empty frame in 32-bit code,
// an 8-byte no-op in long mode), then the jump through the import slot.
constexpr std::uint8_t kForwarder32[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25};
constexpr std::uint8_t kForwarder64[] = {0x48, 0x8D, 0xA4, 0x24, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x25};

// Whether the code at Address is Forwarder and its jump's 32-bit operand,
// all of it executable; read into Code.
template <std::size_t N>
bool IsForwarder(const TMemoryReader& memory, std::uintptr_t address, const std::uint8_t (&forwarder)[N],
                 std::uint8_t* code) {
    return code[0] == forwarder[0] && memory.IsExecutable(address, N + 4) && memory.Read(address, code, N + 4) &&
           std::equal(forwarder, forwarder + N, code);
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
    std::uint8_t code[sizeof kForwarder64 + 4];
    std::uintptr_t slot = 0;
    if (!memory.IsExecutable(address, 6) || !memory.Read(address, code, 6)) return address;
    if (!memory.Is64()) {
        if (code[0] == 0xFF && code[1] == 0x25) {
            slot = std::uint32_t(Signed32(code + 2));
        } else if (IsForwarder(memory, address, kForwarder32, code)) {
            slot = std::uint32_t(Signed32(code + sizeof kForwarder32));
        } else {
            return address;
        }
    } else if (code[0] == 0xFF && code[1] == 0x25) {
        slot = memory.Offset(address, 6 + std::intptr_t(Signed32(code + 2)));
    } else if (code[0] == 0x48 && code[1] == 0xFF && code[2] == 0x25 && memory.IsExecutable(address, 7) &&
               memory.Read(address, code, 7)) {
        slot = memory.Offset(address, 7 + std::intptr_t(Signed32(code + 3)));
    } else if (IsForwarder(memory, address, kForwarder64, code)) {
        slot = memory.Offset(address, std::intptr_t(sizeof kForwarder64 + 4) +
                                          std::intptr_t(Signed32(code + sizeof kForwarder64)));
    } else {
        return address;
    }
    std::uintptr_t target = 0;
    if (!memory.IsReadable(slot, std::size_t(memory.SlotSize())) || !memory.ReadSlot(slot, target)) return address;
    return target != 0 && memory.IsExecutable(target, 1) ? target : address;
}

}  // namespace tolvane::errorreport
