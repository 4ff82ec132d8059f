/*
 * Keeps one lazily allocated TLS index: Get and Set both obtain it through Index, which settles
 * racing first uses, and Free resets it.
 */
#include "TlsSlot.h"

namespace tolvane {

DWORD TTlsSlot::Index() const noexcept {
    DWORD index = index_.load(std::memory_order_acquire);
    if (index != kNone) return index;
    const DWORD fresh = TlsAlloc();
    if (fresh == kNone) return kNone;
    if (index_.compare_exchange_strong(index, fresh, std::memory_order_acq_rel)) return fresh;
    TlsFree(fresh);  // another thread was first
    // The failed exchange has loaded the winner's index here.
    return index;
}

void* TTlsSlot::Get() const noexcept {
    // TlsGetValue clears the last error even when it succeeds.
    const DWORD error = GetLastError();
    const DWORD index = Index();
    void* value = index == kNone ? nullptr : TlsGetValue(index);
    SetLastError(error);
    return value;
}

bool TTlsSlot::Set(void* value) noexcept {
    const DWORD error = GetLastError();
    const DWORD index = Index();
    const bool done = index != kNone && TlsSetValue(index, value);
    SetLastError(error);
    return done;
}

void TTlsSlot::Free() noexcept {
    // Swapping first lets a repeated Free find kNone and release nothing twice.
    const DWORD index = index_.exchange(kNone, std::memory_order_acq_rel);
    if (index != kNone) TlsFree(index);
}

}  // namespace tolvane
