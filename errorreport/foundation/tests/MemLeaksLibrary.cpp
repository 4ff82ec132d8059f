// A library with the foundation's units whose ELDATA asks to adopt a memory
// filter that another module of the process published; the leak-filter
// fixture loads it and leaks a block through it.
#include <windows.h>

#include "FoundationUnits.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

TLibraryUnits gUnits(kFoundationUnits, &SafeExec);

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) return gUnits.Attach() ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH) gUnits.Detach();
    return TRUE;
}

// A block of Size bytes from the library's memory manager, never freed.
extern "C" __declspec(dllexport) __attribute__((noinline)) void* LibraryLeak(int size) {
    void* p = GetMem(size);
    asm volatile("" ::: "memory");
    return p;
}

// 1: uses a shared manager, 2: published its own, 4: installed its filter.
extern "C" __declspec(dllexport) int LibraryFilterFlags() {
    return (UsesSharedMemoryManager() ? 1 : 0) | (OwnsSharedMemoryManager() ? 2 : 0) |
           (MemoryFilterInstalled() ? 4 : 0);
}
