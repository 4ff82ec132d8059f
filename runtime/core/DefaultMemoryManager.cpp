#include "DefaultMemoryManager.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

namespace tolvane {

namespace {

constinit std::atomic<std::int64_t> gBlocks{0};
constinit std::atomic<std::int64_t> gBytes{0};

// The bytes the C runtime holds for a block. On Windows this is msvcrt's own
// heap (it calls HeapAlloc inside msvcrt, never through our import table).
std::int64_t BlockSize(void* p) {
#if defined(_WIN32)
    return static_cast<std::int64_t>(_msize(p));
#else
    return static_cast<std::int64_t>(malloc_usable_size(p));
#endif
}

void Counted(void* p, int blocks) {
    gBlocks.fetch_add(blocks, std::memory_order_relaxed);
    gBytes.fetch_add(blocks * BlockSize(p), std::memory_order_relaxed);
}

constexpr TMemoryManager kDefault{&DefaultGetMem,    &DefaultFreeMem,      &DefaultReallocMem,
                                  &DefaultAllocMem, &DefaultExpectedLeak, &DefaultExpectedLeak};

}  // namespace

void* TOLVANE_MMCALL DefaultGetMem(NativeInt size) {
    void* p = std::malloc(static_cast<std::size_t>(size));
    if (p) Counted(p, 1);
    return p;
}

int TOLVANE_MMCALL DefaultFreeMem(void* p) {
    Counted(p, -1);
    std::free(p);
    return 0;
}

void* TOLVANE_MMCALL DefaultReallocMem(void* p, NativeInt size) {
    const std::int64_t before = BlockSize(p);
    void* q = std::realloc(p, static_cast<std::size_t>(size));
    if (q) gBytes.fetch_add(BlockSize(q) - before, std::memory_order_relaxed);
    return q;
}

void* TOLVANE_MMCALL DefaultAllocMem(NativeInt size) {
    void* p = std::calloc(1, static_cast<std::size_t>(size));
    if (p) Counted(p, 1);
    return p;
}

// The default manager keeps no leak report, so it has no expected leaks.
bool TOLVANE_MMCALL DefaultExpectedLeak(void*) { return false; }

const TMemoryManager& DefaultMemoryManager() noexcept { return kDefault; }

THeapStatus GetHeapStatus() noexcept {
    return {gBlocks.load(std::memory_order_relaxed), gBytes.load(std::memory_order_relaxed)};
}

}  // namespace tolvane
