// Every global operator new and delete of a Windows program or library goes
// through the memory-manager table, so that the leak filter and the panic
// manager see the C++ library's blocks too (strings, containers, nodes).
// Linked as an object into every program and DLL (a static library member
// would lose to the C++ library's own operators).
#include <cstdint>
#include <new>

#include "MemoryManager.h"

namespace {

using tolvane::NativeInt;

// The standard's loop: nil asks the new-handler, and without one is
// std::bad_alloc. A request of 0 bytes still gets a block of its own.
TOLVANE_MM_TEXT void* Allocate(std::size_t size) {
    if (size == 0) size = 1;
    tolvane::TMemoryManager manager;
    for (;;) {
        tolvane::GetMemoryManager(manager);
        if (void* p = manager.GetMem(static_cast<NativeInt>(size))) return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

// A block that the manager refuses to free is run-time error 204.
TOLVANE_MM_TEXT void Release(void* p) noexcept { tolvane::FreeMem(p); }

// Alignment beyond what the manager gives: a larger block, the caller's
// address rounded up inside it and the block's own address just before it.
TOLVANE_MM_TEXT void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t total = size + align + sizeof(void*);
    if (total < size) throw std::bad_alloc();
    void* block = Allocate(total);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
    const std::uintptr_t aligned = (start + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
    reinterpret_cast<void**>(aligned)[-1] = block;
    return reinterpret_cast<void*>(aligned);
}

TOLVANE_MM_TEXT void ReleaseAligned(void* p) noexcept {
    if (p) Release(static_cast<void**>(p)[-1]);
}

}  // namespace

TOLVANE_MM_TEXT void* operator new(std::size_t size) { return Allocate(size); }
TOLVANE_MM_TEXT void* operator new[](std::size_t size) { return Allocate(size); }
TOLVANE_MM_TEXT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
TOLVANE_MM_TEXT void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }

TOLVANE_MM_TEXT void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
TOLVANE_MM_TEXT void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
TOLVANE_MM_TEXT void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return AllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
TOLVANE_MM_TEXT void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}

TOLVANE_MM_TEXT void operator delete(void* p) noexcept { Release(p); }
TOLVANE_MM_TEXT void operator delete[](void* p) noexcept { Release(p); }
TOLVANE_MM_TEXT void operator delete(void* p, std::size_t) noexcept { Release(p); }
TOLVANE_MM_TEXT void operator delete[](void* p, std::size_t) noexcept { Release(p); }
TOLVANE_MM_TEXT void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
TOLVANE_MM_TEXT void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

TOLVANE_MM_TEXT void operator delete(void* p, std::align_val_t) noexcept { ReleaseAligned(p); }
TOLVANE_MM_TEXT void operator delete[](void* p, std::align_val_t) noexcept { ReleaseAligned(p); }
TOLVANE_MM_TEXT void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ReleaseAligned(p); }
TOLVANE_MM_TEXT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ReleaseAligned(p); }
TOLVANE_MM_TEXT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { ReleaseAligned(p); }
TOLVANE_MM_TEXT void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { ReleaseAligned(p); }
