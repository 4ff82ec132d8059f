/*
 * Holds the process's current memory routines in one global table and sends requests through it. A
 * wrapper settles zero sizes and nil blocks on its own, then loads its routine at the moment of
 * the call, so a table stored by SetMemoryManager takes effect from the next request on. When the
 * loaded routine fails, RunError ends the process, so callers never get nil for a size above 0.
 * The leak registration calls have neither the checks nor the error.
 */
#include "MemoryManager.h"

#include <atomic>

#include "DefaultMemoryManager.h"
#include "RunError.h"

namespace tolvane {

namespace {

// Each routine is its own atomic so that a reader on another thread never sees
// a torn pointer; the table as a whole is replaced only at unit start and stop.
struct TManagerSlots {
    std::atomic<TGetMemProc> GetMem;
    std::atomic<TFreeMemProc> FreeMem;
    std::atomic<TReallocMemProc> ReallocMem;
    std::atomic<TAllocMemProc> AllocMem;
    std::atomic<TExpectedLeakProc> RegisterExpectedMemoryLeak;
    std::atomic<TExpectedLeakProc> UnregisterExpectedMemoryLeak;
};

// Filled in at compile time, so allocations made by static constructors before main already find
// working routines.
constinit TManagerSlots gManager{
    &DefaultGetMem, &DefaultFreeMem, &DefaultReallocMem, &DefaultAllocMem, &DefaultExpectedLeak, &DefaultExpectedLeak};

// Pairs with the release stores in SetMemoryManager: a thread that reads a new routine also sees
// what was set up before it was stored.
constexpr auto kLoad = std::memory_order_acquire;

#if defined(_WIN32)
// The section's bounds: the linker sorts .text$ sections by name.
__attribute__((section(".text$tolvane_mm_a"), used)) void MemoryRoutinesStart() {}
__attribute__((section(".text$tolvane_mm_c"), used)) void MemoryRoutinesEnd() {}
#endif

}  // namespace

constinit std::atomic<TObjectRequestProc> ObjectRequestHook{nullptr};

void MemoryRoutineBounds(std::uintptr_t& low, std::uintptr_t& high) noexcept {
#if defined(_WIN32)
    low = reinterpret_cast<std::uintptr_t>(&MemoryRoutinesStart);
    high = reinterpret_cast<std::uintptr_t>(&MemoryRoutinesEnd);
#else
    // With both bounds 0, a test low <= address < high matches nothing.
    low = high = 0;
#endif
}

void GetMemoryManager(TMemoryManager& manager) noexcept {
    manager.GetMem = gManager.GetMem.load(kLoad);
    manager.FreeMem = gManager.FreeMem.load(kLoad);
    manager.ReallocMem = gManager.ReallocMem.load(kLoad);
    manager.AllocMem = gManager.AllocMem.load(kLoad);
    manager.RegisterExpectedMemoryLeak = gManager.RegisterExpectedMemoryLeak.load(kLoad);
    manager.UnregisterExpectedMemoryLeak = gManager.UnregisterExpectedMemoryLeak.load(kLoad);
}

void SetMemoryManager(const TMemoryManager& manager) noexcept {
    constexpr auto order = std::memory_order_release;
    gManager.GetMem.store(manager.GetMem, order);
    gManager.FreeMem.store(manager.FreeMem, order);
    gManager.ReallocMem.store(manager.ReallocMem, order);
    gManager.AllocMem.store(manager.AllocMem, order);
    gManager.RegisterExpectedMemoryLeak.store(manager.RegisterExpectedMemoryLeak, order);
    gManager.UnregisterExpectedMemoryLeak.store(manager.UnregisterExpectedMemoryLeak, order);
}

void* GetMem(NativeInt size) noexcept {
    if (size <= 0) return nullptr;
    void* p = gManager.GetMem.load(kLoad)(size);
    if (!p) RunError(reOutOfMemory);
    return p;
}

void* AllocMem(NativeInt size) noexcept {
    if (size <= 0) return nullptr;
    void* p = gManager.AllocMem.load(kLoad)(size);
    if (!p) RunError(reOutOfMemory);
    return p;
}

void FreeMem(void* p) noexcept {
    if (!p) return;
    if (gManager.FreeMem.load(kLoad)(p) != 0) RunError(reInvalidPtr);
}

void ReallocMem(void*& p, NativeInt size) noexcept {
    // Tested before the size, so a nil p with size 0 goes to GetMem and stays nil without reaching
    // the manager.
    if (!p) {
        p = GetMem(size);
        return;
    }
    if (size <= 0) {
        FreeMem(p);
        p = nullptr;
        return;
    }
    // The result waits in q so that p still names the old, valid block while RunError calls
    // ErrorProc.
    void* q = gManager.ReallocMem.load(kLoad)(p, size);
    if (!q) RunError(reOutOfMemory);
    p = q;
}

bool RegisterExpectedMemoryLeak(void* p) noexcept {
    return gManager.RegisterExpectedMemoryLeak.load(kLoad)(p);
}

bool UnregisterExpectedMemoryLeak(void* p) noexcept {
    return gManager.UnregisterExpectedMemoryLeak.load(kLoad)(p);
}

}  // namespace tolvane
