// Per-thread values for code that runs inside exception handlers, hooks, the
// memory manager and panic paths: one Win32 TLS slot each, allocated on first
// use. Such code never uses thread_local (emulated by MinGW GCC: it allocates
// on a thread's first use). A slot is a constinit global:
//   constinit tolvane::TTlsSlot gDepthSlot;
//   gDepthSlot.Set(reinterpret_cast<void*>(depth + 1));
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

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
    // The same value read straight from the thread's block when the index is
    // one of the first 64 (no call, the last error untouched); Get otherwise.
    // For the hottest per-thread queries (the facility's activation gate).
    void* GetFast() const noexcept {
        const DWORD index = index_.load(std::memory_order_relaxed);
        if (index >= kDirectSlots) return Get();
        void* value;
        // Volatile: a plain asm counts as free of side effects, and the
        // compiler may then read ahead of the range test above, with an index
        // that is no slot's.
#if defined(__x86_64__)
        __asm__ volatile("movq %%gs:0x1480(,%q1,8), %0" : "=r"(value) : "r"(static_cast<std::uintptr_t>(index)));
#elif defined(__i386__)
        __asm__ volatile("movl %%fs:0xE10(,%1,4), %0" : "=r"(value) : "r"(index));
#else
        value = Get();
#endif
        return value;
    }
    // Set's store straight into the thread's block when the index is one of
    // the first 64 (no call, the last error untouched); Set otherwise. For
    // values written around every request of a hot path (the memory filter's
    // stack position).
    void SetFast(void* value) noexcept {
        const DWORD index = index_.load(std::memory_order_relaxed);
        if (index >= kDirectSlots) {
            Set(value);
            return;
        }
#if defined(__x86_64__)
        __asm__ volatile("movq %0, %%gs:0x1480(,%q1,8)" : : "r"(value), "r"(static_cast<std::uintptr_t>(index)) : "memory");
#elif defined(__i386__)
        __asm__ volatile("movl %0, %%fs:0xE10(,%1,4)" : : "r"(value), "r"(index) : "memory");
#else
        Set(value);
#endif
    }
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
    static constexpr DWORD kDirectSlots = 64;  // TEB.TlsSlots (at 0x1480 in 64-bit, 0xE10 in 32-bit blocks)
    mutable std::atomic<DWORD> index_{kNone};
};

}  // namespace tolvane
