// Routines that older systems may lack, bound by name at run time (unit
// ESysInfo): each call site asks for its entry through these and skips its
// work when the answer is nil. The look-up takes the system's loader lock:
// inside a report that waits for that lock a bounded time
// (TBoundedLoaderLockScope), an entry is not looked up while another thread
// keeps it, and the answer is nil as for a missing routine.
#pragma once

#include <windows.h>

#include "ELowLevelModules.h"

namespace tolvane::errorreport {

template <class F>
F BoundProc(HMODULE module, const char* name) noexcept {
    if (!module) return nullptr;
    const TLoaderLockCall call;
    if (!call.Allowed()) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(LoaderProcAddress(module, name)));
}

}  // namespace tolvane::errorreport
