/*
 * Holds what the debug-information sources share: the module's file name, fetched through a hook
 * and remembered at construction, later shows whether another file has taken the handle.
 */
#include "EDebugInfoSource.h"

#include "ESysInfoTexts.h"

namespace tolvane::errorreport {

TELDebugInfoSource::TELDebugInfoSource(std::uintptr_t module) : FModule(module), FLastFileName(FileName()) {}

TELDebugInfoSource::~TELDebugInfoSource() {
    // The derived part is already gone here, so the receiver may use the pointer's identity and
    // base members only.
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

bool TELDebugInfoSource::GetInlineCallers(std::uintptr_t, std::vector<TELLocationInfo>& callers) {
    callers.clear();
    return false;
}

bool TELDebugInfoSource::StillLoaded() {
    // No name was known so far, so there is nothing to compare; the source counts as loaded.
    if (FLastFileName.empty()) {
        FLastFileName = FileName();
        return true;
    }
    return SameTextIgnoringCase(FLastFileName, FileName());
}

}  // namespace tolvane::errorreport
