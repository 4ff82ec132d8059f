// Named function registries: every pixel routine with processor-specific
// forms is reached through a procedure variable that a registry binds to the
// best form the processor can run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Raster_System.h"

namespace tolvane::raster {

using TProc = void (*)();

struct TFunctionInfo {
    int FunctionID;
    TProc Proc;
    TCPUFeatures CPUFeatures;
    int Flags;
};
using PFunctionInfo = const TFunctionInfo*;

struct TBindingSlot {
    int FunctionID;
    void* BindVariable;
    void (*Store)(void* variable, TProc proc);  // writes into the typed variable
};

// Lower is better; INVALID_PRIORITY means unusable.
using TFunctionPriority = int (*)(PFunctionInfo);
constexpr int INVALID_PRIORITY = 0x7FFFFFFF;

int CpuSupportPriority(PFunctionInfo info);

class TFunctionRegistry {
public:
    TFunctionRegistry() = default;
    TFunctionRegistry(const TFunctionRegistry&) = delete;
    TFunctionRegistry& operator=(const TFunctionRegistry&) = delete;
    ~TFunctionRegistry() { Clear(); }

    const std::string& Name() const { return FName; }
    void SetName(std::string_view name) { FName = name; }

    void AddProc(int functionID, TProc proc, TCPUFeatures cpuFeatures = 0, int flags = 0);
    template <class F>
    void Add(int functionID, F* proc, TCPUFeatures cpuFeatures = 0, int flags = 0) {
        AddProc(functionID, reinterpret_cast<TProc>(proc), cpuFeatures, flags);
    }

    template <class F>
    void RegisterBinding(int functionID, F** bindVariable) {
        FBindings.push_back(std::make_unique<TBindingSlot>(TBindingSlot{
            functionID, bindVariable,
            +[](void* variable, TProc proc) { *static_cast<F**>(variable) = reinterpret_cast<F*>(proc); }}));
    }

    TProc FindFunction(int functionID, TFunctionPriority priorityCallback = nullptr) const;
    template <class F>
    F* Find(int functionID, TFunctionPriority priorityCallback = nullptr) const {
        return reinterpret_cast<F*>(FindFunction(functionID, priorityCallback));
    }
    void Rebind(int functionID, TFunctionPriority priorityCallback = nullptr);
    void RebindAll(TFunctionPriority priorityCallback = nullptr);
    void Clear();

    const std::vector<std::unique_ptr<TFunctionInfo>>& Items() const { return FItems; }
    const std::vector<std::unique_ptr<TBindingSlot>>& Bindings() const { return FBindings; }

private:
    std::vector<std::unique_ptr<TFunctionInfo>> FItems;
    std::vector<std::unique_ptr<TBindingSlot>> FBindings;
    std::string FName;
};

// Creates a registry kept in the process-wide list until FreeRegistries.
TFunctionRegistry* CreateNamedRegistry(std::string_view name);
// Every registry created so far, in creation order (empty before the first).
std::vector<TFunctionRegistry*> RegistryListSnapshot();
void FreeRegistries();

void Raster_Bindings_Start();
void Raster_Bindings_Stop();

}  // namespace tolvane::raster
