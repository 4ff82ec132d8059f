// Routines that older systems may lack, bound by name at run time (unit
// ESysInfo): each call site asks for its entry through these and skips its
// work when the answer is nil.
#pragma once

#include <windows.h>

#include "ELowLevelModules.h"

namespace tolvane::errorreport {

template <class F>
F BoundProc(HMODULE module, const char* name) noexcept {
    if (!module) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(LoaderProcAddress(module, name)));
}

}  // namespace tolvane::errorreport
