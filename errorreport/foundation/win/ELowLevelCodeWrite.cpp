// Code services of the low-level services (see the header).
#include "ELowLevelCodeWrite.h"

#include <windows.h>

#include <cstdint>

#include "ELowLevelCode.h"
#include "ELowLevelGuard.h"
#include "ELowLevelProbes.h"
#include "MemoryManager.h"

namespace tolvane::errorreport {
namespace {

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

bool InstructionLength(const void* p, int& length) noexcept {
    return InstructionLengthAt(TProcessMemoryReader(), Address(p), length);
}

int CodeSizeToReturn(const void* p, int maxLen) noexcept {
    return CodeSizeToReturnIn(TProcessMemoryReader(), Address(p), maxLen);
}

const void* ResolveImportStub(const void* p) noexcept {
    return reinterpret_cast<const void*>(ResolveImportStubIn(TProcessMemoryReader(), Address(p)));
}

// Dest and Source are treated differently: Dest must pass the region query and the protection
// change, while a bad Source only shows up as a failed guarded copy.
bool WriteCodeBytes(void* dest, const void* source, std::size_t count) noexcept {
    TRegionInfo region;
    if (!TProcessAddressSpace().QueryRegion(Address(dest), region) || region.State != kMemCommit ||
        region.AllocationBase == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD previous = 0;
    if (!VirtualProtect(dest, count, PAGE_EXECUTE_READWRITE, &previous)) return false;
    const bool copied = GuardedCopy(source, dest, count);
    DWORD ignored = 0;
    VirtualProtect(dest, count, previous, &ignored);
    InvalidateProcessMemoryMap();
    // Flushed even when the copy failed, since a fault part way may already have changed some of
    // the bytes.
    FlushInstructionCache(GetCurrentProcess(), dest, count);
    // Set last, because the calls above may change the thread's last error.
    SetLastError(copied ? ERROR_SUCCESS : ERROR_NOACCESS);
    return copied;
}

bool WriteRelativeJump(void* at, const void* target, bool isCall) noexcept {
    // The processor counts from the end of the five-byte instruction. At 0x1000 with target 0x2000
    // this is 0x2000 - 0x1005 = 0xFFB, stored low byte first as FB 0F 00 00.
    const std::int64_t displacement = std::int64_t(Address(target)) - std::int64_t(Address(at) + 5);
    // A 32-bit process needs no range check: the displacement wraps modulo 2^32, so every address
    // can be reached.
    if (sizeof(void*) == 8 && (displacement < INT32_MIN || displacement > INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const auto d = static_cast<std::uint32_t>(displacement);
    const std::uint8_t code[5] = {std::uint8_t(isCall ? 0xE8 : 0xE9), std::uint8_t(d), std::uint8_t(d >> 8),
                                  std::uint8_t(d >> 16), std::uint8_t(d >> 24)};
    return WriteCodeBytes(at, code, sizeof code);
}

void* AllocPageAligned(std::size_t size, void*& block) noexcept {
    block = nullptr;
    if (size == 0) return nullptr;
    const std::size_t page = SystemPageSize();
    const std::size_t pages = (size + page - 1) / page;
    block = AllocMem(NativeInt((pages + 2) * page));
    // Rounds the block's address up, which skips at most page - 1 bytes; the two extra pages cover
    // that. With 4096-byte pages, Size 1 takes 12288 bytes, and a block at 0x12340010 gives
    // 0x12341000. A null block gives null.
    return reinterpret_cast<void*>((Address(block) + page - 1) / page * page);
}

}  // namespace tolvane::errorreport
