// What the manager's probe programs share: the facility's units up to the
// exception manager in the order a program starts them, and the options
// object the probes give their own module.
#pragma once

#include <windows.h>

#include <string_view>

#include "EBase.h"
#include "EClassesBase.h"
#include "EClassesOptions.h"
#include "EExceptionManagerWin.h"
#include "EModules.h"
#include "ManagerTestUnits.h"

namespace tolvane::errorreport::probes {

inline constexpr const auto& kManagerUnits = kManagerTestUnits;

inline TEmberModuleOptions* gOptions = nullptr;
inline TEmberModuleOptions* ModuleOptionsOfProbe(HMODULE module) {
    return module == ThisModuleHandle() ? gOptions : nullptr;
}
// Default options for this module, and the facility marked started.
inline void UseProbeOptions(std::u16string_view name) {
    gOptions = CreateObject<TEmberModuleOptions>(name).release();
    ModuleOptionsHook.store(&ModuleOptionsOfProbe);
    MarkHandlingStarted();
}

}  // namespace tolvane::errorreport::probes
