// Benchly's unit table: the test host's release of the exception-reporting
// facility, selected before any unit of the facility starts, then the
// foundation's and the environment's units and the manager's in the
// converter's order, the bootstrap last. Benchly.cpp runs it at the start
// of the program; the test host's tests read it and run it in a process of
// their own.
#pragma once

#include <windows.h>

// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include <string>

#include "EAppVCL.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EDialogChainWin.h"
#include "EDialogWinAPIEmberLog.h"
#include "EDialogWinAPIEmberLogDetailed.h"
#include "EDialogWinAPIMSClassic.h"
#include "EDialogWinAPIStepsToReproduce.h"
#include "EEventsWin.h"
#include "EExceptionHookWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerHooks.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EFreeze.h"
#include "EInternalDebug.h"
#include "ELogBuilderWin.h"
#include "EModules.h"
#include "EReleaseProfile.h"
#include "ESendUnits.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "ExceptionLog7Bootstrap.h"
#include "EnvironmentUnits.h"
#include "BenchlyStart.h"
#include "FoundationUnits.h"
#include "UnitTable.h"

namespace tolvane::testhost {

// The debug log's place is checked by a unit that starts after the debug log's own.
inline bool CheckDebugLogPlace(std::u16string& fileName) {
    return errorreport::EnsureAccessibleFileName(fileName, false, false);
}

// Before every unit of the facility: the test host's release.
inline void SelectTestHostRelease() {
    errorreport::SelectReleaseProfile(errorreport::kTestHostRelease);
    errorreport::DebugLogPlaceCheck = &CheckDebugLogPlace;
}

inline constexpr TUnitEntry kBenchlyReleaseUnits[] = {{"Release", &SelectTestHostRelease}};
// The facility's manager units, after its environment's, in the converter's
// order: the senders, the four report dialogs after their registry (EDialog),
// the hang detection with the test host's own watcher class, the framework
// adapter (whose start reads the release: no message-processing
// hook here); the bootstrap last.
inline constexpr TUnitEntry kBenchlyManagerUnits[] = {errorreport::kEExceptionUnit,
                                                      errorreport::kELogBuilderUnit,
                                                      errorreport::kESendUnit,
                                                      errorreport::kESendMailShellUnit,
                                                      errorreport::kEExceptionManagerUnit,
                                                      errorreport::kEDialogUnit,
                                                      errorreport::kEDialogWinAPIMSClassicUnit,
                                                      errorreport::kEDialogWinAPIStepsToReproduceUnit,
                                                      errorreport::kEDialogWinAPIEmberLogUnit,
                                                      errorreport::kEDialogWinAPIEmberLogDetailedUnit,
                                                      errorreport::kEFreezeUnit,
                                                      kBenchlyStartUnit,
                                                      errorreport::kEAppVCLUnit,
                                                      errorreport::kEExceptionHookUnit,
                                                      errorreport::kEExceptionManagerHooksUnit,
                                                      errorreport::kExceptionLog7Unit};
inline constexpr auto kBenchlyUnits = JoinUnitTables(kBenchlyReleaseUnits, errorreport::kFoundationUnits,
                                                     errorreport::kEnvironmentUnits, kBenchlyManagerUnits);

}  // namespace tolvane::testhost
