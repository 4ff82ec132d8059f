#include "DefaultMemoryManager.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace tolvane {

namespace {

// Pointer-wide counters, counting modulo the pointer width (a free's count
// wraps below zero and back): no process holds more blocks or bytes than its
// address space has room for, and a 32-bit process then counts with one
// locked add instead of a loop of eight-byte compare-and-exchanges.
constinit std::atomic<std::uintptr_t> gBlocks{0};
constinit std::atomic<std::uintptr_t> gBytes{0};

// The bytes the C runtime holds for a block. On Windows this is msvcrt's own
// heap (it calls HeapAlloc inside msvcrt, never through our import table).
std::uintptr_t BlockSize(void* p) {
#if defined(_WIN32)
    return _msize(p);
#else
    return malloc_usable_size(p);
#endif
}

void Allocated(void* p) {
    gBlocks.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(BlockSize(p), std::memory_order_relaxed);
}

constexpr TMemoryManager kDefault{&DefaultGetMem,    &DefaultFreeMem,      &DefaultReallocMem,
                                  &DefaultAllocMem, &DefaultExpectedLeak, &DefaultExpectedLeak};

}  // namespace

void* TOLVANE_MMCALL DefaultGetMem(NativeInt size) {
    void* p = std::malloc(static_cast<std::size_t>(size));
    if (p) Allocated(p);
    return p;
}

int TOLVANE_MMCALL DefaultFreeMem(void* p) {
    gBlocks.fetch_sub(1, std::memory_order_relaxed);
    gBytes.fetch_sub(BlockSize(p), std::memory_order_relaxed);
    std::free(p);
    return 0;
}

void* TOLVANE_MMCALL DefaultReallocMem(void* p, NativeInt size) {
    const std::uintptr_t before = BlockSize(p);
    void* q = std::realloc(p, static_cast<std::size_t>(size));
    if (q) gBytes.fetch_add(BlockSize(q) - before, std::memory_order_relaxed);  // modulo, as the counters
    return q;
}

void* TOLVANE_MMCALL DefaultAllocMem(NativeInt size) {
    void* p = std::calloc(1, static_cast<std::size_t>(size));
    if (p) Allocated(p);
    return p;
}

// The default manager keeps no leak report, so it has no expected leaks.
bool TOLVANE_MMCALL DefaultExpectedLeak(void*) { return false; }

const TMemoryManager& DefaultMemoryManager() noexcept { return kDefault; }

THeapStatus GetHeapStatus() noexcept {
    return {static_cast<std::int64_t>(gBlocks.load(std::memory_order_relaxed)),
            static_cast<std::int64_t>(gBytes.load(std::memory_order_relaxed))};
}

}  // namespace tolvane
