#include "EBasePanic.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "EBase.h"
#include "EBaseInternalError.h"
#include "ETypes.h"
#include "MemoryManager.h"

namespace tolvane::errorreport {

namespace {

constinit std::atomic<HANDLE> gHeap{nullptr};

// User data starts 16-byte aligned. Where the heap aligns its blocks to 8
// bytes only (the 32-bit build), each block gets room to move the header up
// to the next 16-byte boundary, and the heap block's start is kept in the
// pointer just before the header.
constexpr std::size_t kAlign = 16;
constexpr std::size_t kSlack = MEMORY_ALLOCATION_ALIGNMENT >= kAlign ? 0 : kAlign;
constexpr std::size_t kOverhead = kPanicBlockHeaderSize + kSlack;

using Byte = unsigned char;

Byte* HeaderIn(Byte* block) {
    if constexpr (kSlack == 0) return block;
    const auto at = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
    return reinterpret_cast<Byte*>((at + kAlign - 1) & ~std::uintptr_t{kAlign - 1});
}

Byte* Stamp(Byte* block) {
    Byte* header = HeaderIn(block);
    std::memset(header, 0, kPanicBlockHeaderSize);
    const std::uint32_t signature = kPanicBlockSignature;
    std::memcpy(header, &signature, sizeof signature);
    if constexpr (kSlack != 0) std::memcpy(header - sizeof(void*), &block, sizeof block);
    return header + kPanicBlockHeaderSize;
}

// Reads memory that may not be readable; False instead of a fault.
bool ReadOwnMemory(const void* from, void* to, std::size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), from, to, size, &got) && got == size;
}

// The heap block of P when P is user data of a panic block; nil for
// anything else (a block of the old manager, unreadable memory).
Byte* PanicBlockOf(void* p) {
    if (reinterpret_cast<std::uintptr_t>(p) < 128 + kOverhead) return nullptr;
    Byte* header = static_cast<Byte*>(p) - kPanicBlockHeaderSize;
    Byte bytes[kPanicBlockHeaderSize];
    if (!ReadOwnMemory(header, bytes, sizeof bytes)) return nullptr;
    std::uint32_t signature;
    std::memcpy(&signature, bytes, sizeof signature);
    if (signature != kPanicBlockSignature) return nullptr;
    for (std::size_t i = 4; i < sizeof bytes; ++i)
        if (bytes[i] != 0) return nullptr;
    if constexpr (kSlack == 0) {
        return header;
    } else {
        Byte* block;
        if (!ReadOwnMemory(header - sizeof(void*), &block, sizeof block)) return nullptr;
        // The header lies 8 or 16 bytes into its block.
        if (block > header - sizeof(void*) || static_cast<std::size_t>(header - block) > kAlign) return nullptr;
        return block;
    }
}

bool TotalSize(NativeInt size, SIZE_T& total) {
    if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX - kOverhead) return false;
    total = static_cast<SIZE_T>(size) + kOverhead;
    return true;
}

void* TOLVANE_MMCALL PanicGetMem(NativeInt size) {
    SIZE_T total;
    if (!TotalSize(size, total)) return nullptr;
    void* block = HeapAlloc(gHeap.load(std::memory_order_relaxed), HEAP_ZERO_MEMORY, total);
    return block ? Stamp(static_cast<Byte*>(block)) : nullptr;
}

int TOLVANE_MMCALL PanicFreeMem(void* p) {
    if (reinterpret_cast<std::uintptr_t>(p) < 128) return 0;
    // Blocks of the old manager stay where they are.
    if (Byte* block = PanicBlockOf(p)) HeapFree(gHeap.load(std::memory_order_relaxed), 0, block);
    return 0;
}

void* TOLVANE_MMCALL PanicReallocMem(void* p, NativeInt size) {
    if (reinterpret_cast<std::uintptr_t>(p) < 128) return PanicGetMem(size);
    if (Byte* block = PanicBlockOf(p)) {
        SIZE_T total;
        if (!TotalSize(size, total)) return nullptr;
        const HANDLE heap = gHeap.load(std::memory_order_relaxed);
        const std::size_t oldOffset = static_cast<Byte*>(p) - block;
        const SIZE_T oldTotal = HeapSize(heap, 0, block);
        // A failed reallocation leaves the old block as it was.
        auto* moved = static_cast<Byte*>(HeapReAlloc(heap, 0, block, total));
        if (!moved) return nullptr;
        // The new block may sit 8 bytes off the old one's 16-byte boundary:
        // the data moves with its header first.
        const std::size_t newOffset = HeaderIn(moved) + kPanicBlockHeaderSize - moved;
        if (newOffset != oldOffset && oldTotal != static_cast<SIZE_T>(-1)) {
            const std::size_t keep = oldTotal - oldOffset < total - newOffset ? oldTotal - oldOffset : total - newOffset;
            std::memmove(moved + newOffset, moved + oldOffset, keep);
        }
        return Stamp(moved);
    }
    // A block of the old manager: a new block, with the old contents when
    // all of them can be read; the old block is left alone.
    void* fresh = PanicGetMem(size);
    if (fresh && !ReadOwnMemory(p, fresh, static_cast<std::size_t>(size))) std::memset(fresh, 0, size);
    return fresh;
}

bool TOLVANE_MMCALL PanicExpectedLeak(void*) { return false; }

}  // namespace

HANDLE PanicHeap() noexcept { return gHeap.load(); }

void PanicModeOn() {
    if (!EnterPanicMode()) return;
    LibraryShuttingDown = true;
    InternalErrorOutput(u"PanicModeOn: FATAL PROBLEM");
    if (const TPanicProc hook = PanicHook.load(std::memory_order_acquire)) hook();
    SetHandlingActive(false);
    // Without a heap of its own the old manager stays: a manager that can
    // give nothing would end the process at the next allocation.
    const HANDLE heap = HeapCreate(0, 102400, 0);
    if (!heap) return;
    gHeap = heap;
    SetMemoryManager({&PanicGetMem, &PanicFreeMem, &PanicReallocMem, &PanicGetMem, &PanicExpectedLeak,
                      &PanicExpectedLeak});
}

}  // namespace tolvane::errorreport
