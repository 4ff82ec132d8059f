/*
 * Answers ancestry questions by walking the Parent chain, starting with the class itself, and
 * takes object blocks from the memory manager's wrappers.
 */
#include "TObject.h"

#include "MemoryManager.h"

namespace tolvane {

bool TClassInfo::InheritsFrom(const TClassInfo& ancestor) const noexcept {
    for (const TClassInfo* c = this; c; c = c->Parent)
        if (c == &ancestor) return true;
    return false;
}

bool TClassInfo::InheritsFrom(std::string_view ancestorName) const noexcept {
    for (const TClassInfo* c = this; c; c = c->Parent)
        if (ancestorName == c->Name) return true;
    return false;
}

TOLVANE_MM_TEXT void* TObject::operator new(std::size_t size) {
    // Loaded once, so the hook that gets True also gets the matching False, even if another is
    // installed in between.
    const TObjectRequestProc hook = ObjectRequestHook.load(std::memory_order_relaxed);
    if (hook) hook(true);
    void* p = GetMem(static_cast<NativeInt>(size));
    if (hook) hook(false);
    return p;
}

TOLVANE_MM_TEXT void TObject::operator delete(void* p) noexcept { FreeMem(p); }

}  // namespace tolvane
