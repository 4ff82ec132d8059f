#include "EDebugInfoSource.h"

#include <algorithm>

namespace tolvane::errorreport {

namespace {

char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

bool SameFileName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return FoldCase(x) == FoldCase(y); });
}

}  // namespace

TELDebugInfoSource::TELDebugInfoSource(std::uintptr_t module) : FModule(module), FLastFileName(FileName()) {}

TELDebugInfoSource::~TELDebugInfoSource() {
    if (NotifyDelete) NotifyDelete(this);
}

std::u16string TELDebugInfoSource::FileName() const {
    if (FModule == 0 || DebugInfoModuleFileNameHook == nullptr) return {};
    return DebugInfoModuleFileNameHook(FModule);
}

std::int64_t TELDebugInfoSource::AddrToOffset(std::uintptr_t addr) const {
    return std::int64_t(addr) - std::int64_t(FModule) - 4096;
}

std::u16string TELDebugInfoSource::GetUnitInfoByAddr(std::uintptr_t addr) {
    TELLocationInfo info;
    return GetLocationInfo(addr, info) ? info.UnitName : std::u16string();
}

bool TELDebugInfoSource::StillLoaded() {
    if (FLastFileName.empty()) {
        FLastFileName = FileName();
        return true;
    }
    return SameFileName(FLastFileName, FileName());
}

}  // namespace tolvane::errorreport
