// The facility's units up to the exception manager, in a program's order:
// the table a test program starts (after the foundation's) to have a real
// manager, optionally followed by the hooks and the bootstrap.
#pragma once

#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EEventsWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

inline constexpr TUnitEntry kManagerTestUnits[] = {
    kEClassesUnit,   kEModulesUnit,      kEExceptionInfoUnit,  kESysInfoUnit, kEDebugInfoUnit,
    kEDebugELUnit,   kEDebugExportsUnit, kEDebugJCLUnit,       kEThreadsManagerUnit,
    kEEventsUnit,    kECallStackUnit,    kEExceptionUnit,      kEExceptionManagerUnit};

}  // namespace tolvane::errorreport
