#include "EBasePanic.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "EBase.h"
#include "EBasePanicBlock.h"
#include "EBaseInternalError.h"
#include "ELowLevelStack.h"
#include "ETypes.h"
#include "MemoryManager.h"

namespace tolvane::errorreport {

namespace {

constinit std::atomic<HANDLE> gHeap{nullptr};

using TLayout = TPanicBlockLayout<MEMORY_ALLOCATION_ALIGNMENT>;
using Byte = TLayout::Byte;
constexpr std::size_t kOverhead = TLayout::kOverhead;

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
    if (!ReadOwnMemory(header, bytes, sizeof bytes) || !TLayout::IsHeader(bytes)) return nullptr;
    Byte* start = nullptr;
    if (TLayout::kSlack != 0 && !ReadOwnMemory(header - sizeof(void*), &start, sizeof start)) return nullptr;
    return TLayout::BlockOf(header, start);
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
    return block ? TLayout::Stamp(static_cast<Byte*>(block)) : nullptr;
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
        if (oldTotal == static_cast<SIZE_T>(-1)) return TLayout::Stamp(moved);
        return TLayout::AfterMove(moved, oldOffset, oldTotal, total);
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
    if (DebuggerAttached()) BreakIntoDebugger();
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
