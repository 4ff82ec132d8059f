// The exception-reporting environment's units in their start order, for the
// unit table of each deliverable, after the foundation's units:
//   constexpr auto kUnits = JoinUnitTables(kFoundationUnits, kEnvironmentUnits, ...);
#pragma once

#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EEventsWin.h"
#include "EExceptionInfoWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

inline constexpr TUnitEntry kEnvironmentUnits[] = {
    kEClassesUnit,  kEModulesUnit,      kEExceptionInfoUnit, kESysInfoUnit,        kEDebugInfoUnit, kEDebugELUnit,
    kEDebugExportsUnit, kEDebugJCLUnit, kEThreadsManagerUnit, kEEventsUnit, kECallStackUnit};

}  // namespace tolvane::errorreport
