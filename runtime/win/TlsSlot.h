// Per-thread values for code that runs inside exception handlers, hooks, the
// memory manager and panic paths: one Win32 TLS slot each, allocated on first
// use. Such code never uses thread_local (emulated by MinGW GCC: it allocates
// on a thread's first use). A slot is a constinit global:
//   constinit tolvane::TTlsSlot gDepthSlot;
//   gDepthSlot.Set(reinterpret_cast<void*>(depth + 1));
#pragma once

#include <windows.h>

#include <atomic>

namespace tolvane {

class TTlsSlot {
public:
    constexpr TTlsSlot() = default;
    // Gives the index back with the module's static objects, so that a
    // library loaded and unloaded again and again keeps no index.
    ~TTlsSlot() { Free(); }
    TTlsSlot(const TTlsSlot&) = delete;
    TTlsSlot& operator=(const TTlsSlot&) = delete;

    // The calling thread's value; nil before its first Set. Both keep the
    // thread's last error as it was.
    void* Get() const noexcept;
    // False only when the process has no TLS index left.
    bool Set(void* value) noexcept;
    template <class T>
    T GetAs() const noexcept {
        return reinterpret_cast<T>(Get());
    }

    // Gives the index back; a later use allocates anew (with every thread's
    // value nil).
    void Free() noexcept;

private:
    DWORD Index() const noexcept;

    static constexpr DWORD kNone = TLS_OUT_OF_INDEXES;
    mutable std::atomic<DWORD> index_{kNone};
};

}  // namespace tolvane
