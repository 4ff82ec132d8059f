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

void* TObject::operator new(std::size_t size) { return GetMem(static_cast<NativeInt>(size)); }

void TObject::operator delete(void* p) noexcept { FreeMem(p); }

}  // namespace tolvane
