/*
 * Keeps lists of interchangeable function forms and stores the chosen one into procedure variables
 * supplied by the caller. Forms and bindings are registered first; a rebind then searches the
 * forms for each binding and writes the winner. The registries made by CreateNamedRegistry belong
 * to one process-wide list until FreeRegistries destroys them.
 */
#include "Raster_Bindings.h"

namespace tolvane::raster {

namespace {
std::unique_ptr<std::vector<std::unique_ptr<TFunctionRegistry>>> gRegistryList;
}

// A form is usable when no feature it requires is missing, so an empty requirement fits any
// processor.
int CpuSupportPriority(PFunctionInfo info) {
    const TCPUFeatures detected = DetectedCpuSets();
    return (info->CPUFeatures & ~detected) == 0 ? 0 : INVALID_PRIORITY;
}

void TFunctionRegistry::AddProc(int functionID, TProc proc, TCPUFeatures cpuFeatures, int flags) {
    FItems.push_back(std::make_unique<TFunctionInfo>(TFunctionInfo{functionID, proc, cpuFeatures, flags}));
}

// Searches newest first and replaces only on a strictly lower priority, so among equals the last
// registered form wins. Without a usable form the result is null.
TProc TFunctionRegistry::FindFunction(int functionID, TFunctionPriority priorityCallback) const {
    if (!priorityCallback) priorityCallback = CpuSupportPriority;
    int best = INVALID_PRIORITY;
    TProc result = nullptr;
    for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) {
        const TFunctionInfo& info = **it;
        if (info.FunctionID != functionID) continue;
        const int priority = priorityCallback(&info);
        if (priority < best) {
            best = priority;
            result = info.Proc;
        }
    }
    return result;
}

void TFunctionRegistry::Rebind(int functionID, TFunctionPriority priorityCallback) {
    const TProc proc = FindFunction(functionID, priorityCallback);
    for (auto& slot : FBindings)
        if (slot->FunctionID == functionID) slot->Store(slot->BindVariable, proc);
}

void TFunctionRegistry::RebindAll(TFunctionPriority priorityCallback) {
    for (auto& slot : FBindings) slot->Store(slot->BindVariable, FindFunction(slot->FunctionID, priorityCallback));
}

// Variables that were already bound keep their last procedure.
void TFunctionRegistry::Clear() {
    FItems.clear();
    FBindings.clear();
}

TFunctionRegistry* CreateNamedRegistry(std::string_view name) {
    if (!gRegistryList) gRegistryList = std::make_unique<std::vector<std::unique_ptr<TFunctionRegistry>>>();
    auto registry = std::make_unique<TFunctionRegistry>();
    registry->SetName(name);
    gRegistryList->push_back(std::move(registry));
    // The registry has its own heap block, so this pointer stays valid when the list grows.
    return gRegistryList->back().get();
}

std::vector<TFunctionRegistry*> RegistryListSnapshot() {
    std::vector<TFunctionRegistry*> list;
    if (gRegistryList)
        for (auto& r : *gRegistryList) list.push_back(r.get());
    return list;
}

void FreeRegistries() {
    if (!gRegistryList) return;
    while (!gRegistryList->empty()) gRegistryList->pop_back();
    gRegistryList.reset();
}

void Raster_Bindings_Start() {}
void Raster_Bindings_Stop() { FreeRegistries(); }

}  // namespace tolvane::raster
