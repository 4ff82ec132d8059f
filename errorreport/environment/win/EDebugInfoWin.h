// The debug-information registry on Windows (units EDebugInfo, EDebugExports
// and EDebugJCL): the process's modules, locks, section bytes, side files and
// code bytes handed to the platform-free registry and sources; the unit
// error handler of the registry's steps; the registry's part in the final
// leak check; and the three units' start and stop steps for the unit tables.
#pragma once

#include <string_view>

#include "EDebugExports.h"
#include "EDebugInfo.h"
#include "EDebugJCL.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// Installs the Windows hosts of the registry and the sources (the start
// step does it; tests that run no unit table call it themselves).
void InstallDebugInfoBinding();

// The unit error handler while the registry's unit runs: the failure's
// message, the step with the failure's location, the footer; shown through
// the fatal low-level message, then (in a library) EEmberLogInitDoneFailure.
void DebugInfoInitDoneErrorHandler(TUnitProc proc, std::u16string_view text);

void EDebugInfoInstallHandler();
void EDebugInfoRestoreHandler();
void EDebugInfoStart();
void EDebugInfoStop();
void EDebugExportsStart();
void EDebugJCLStart();
// Both source units' stop step: the library is shutting down.
void EDebugSourceStop();

inline constexpr TUnitEntry kEDebugInfoUnit{"EDebugInfo",          &EDebugInfoStart,         &EDebugInfoStop,
                                            u"EDebugInfo.Init",    u"EDebugInfo.Done",       &EDebugInfoInstallHandler,
                                            &EDebugInfoRestoreHandler};
inline constexpr TUnitEntry kEDebugExportsUnit{"EDebugExports", &EDebugExportsStart, &EDebugSourceStop};
inline constexpr TUnitEntry kEDebugJCLUnit{"EDebugJCL", &EDebugJCLStart, &EDebugSourceStop};

}  // namespace tolvane::errorreport
