// Benchly, the plug-in test host: program entry. It carries the test host's
// release of the exception-reporting facility (the internal debug log of
// "--el_debug" among its differences), whose units run before and after the
// program's own code.
#include <windows.h>

// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include "Application.h"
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
#include "BenchlyStart.h"
#include "EnvironmentUnits.h"
#include "FoundationUnits.h"
#include "UnitTable.h"
#include "main.h"

namespace {

// The debug log's place is checked by a unit that starts after the debug log's own.
bool CheckDebugLogPlace(std::u16string& fileName) {
    return tolvane::errorreport::EnsureAccessibleFileName(fileName, false, false);
}

// Before every unit of the facility: the test host's release.
void SelectTestHostRelease() {
    tolvane::errorreport::SelectReleaseProfile(tolvane::errorreport::kTestHostRelease);
    tolvane::errorreport::DebugLogPlaceCheck = &CheckDebugLogPlace;
}

constexpr tolvane::TUnitEntry kReleaseUnits[] = {{"Release", &SelectTestHostRelease}};
// The facility's manager units, after its environment's, in the converter's
// order: the senders, the four report dialogs, the hang detection with the
// test host's own watcher class, the framework adapter (whose start reads the
// release: no message-processing hook here); the bootstrap last.
constexpr tolvane::TUnitEntry kManagerUnits[] = {tolvane::errorreport::kEExceptionUnit,
                                                 tolvane::errorreport::kELogBuilderUnit,
                                                 tolvane::errorreport::kESendUnit,
                                                 tolvane::errorreport::kESendMailShellUnit,
                                                 tolvane::errorreport::kEExceptionManagerUnit,
                                                 tolvane::errorreport::kEDialogUnit,
                                                 tolvane::errorreport::kEDialogWinAPIMSClassicUnit,
                                                 tolvane::errorreport::kEDialogWinAPIStepsToReproduceUnit,
                                                 tolvane::errorreport::kEDialogWinAPIEmberLogUnit,
                                                 tolvane::errorreport::kEDialogWinAPIEmberLogDetailedUnit,
                                                 tolvane::errorreport::kEFreezeUnit,
                                                 tolvane::testhost::kBenchlyStartUnit,
                                                 tolvane::errorreport::kEAppVCLUnit,
                                                 tolvane::errorreport::kEExceptionHookUnit,
                                                 tolvane::errorreport::kEExceptionManagerHooksUnit,
                                                 tolvane::errorreport::kExceptionLog7Unit};
constexpr auto kUnitTable = tolvane::JoinUnitTables(kReleaseUnits, tolvane::errorreport::kFoundationUnits,
                                                    tolvane::errorreport::kEnvironmentUnits, kManagerUnits);

// The table starts before any other static constructor and stops after every
// other static destructor; a failing start ends the program with exit code 1.
__attribute__((init_priority(101))) tolvane::TProgramUnits gUnits(kUnitTable, &tolvane::errorreport::SafeExec);

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    int exitCode = 0;
    {
        // The facility finds the program's windows through its application
        // object; the main window owns the task-bar button and is the main
        // form from its creation on, so that the hang detection watches the
        // start too (the plug-in starts while the window is created).
        static tolvane::TApplication application;
        tolvane::Application.store(&application);
        tolvane::testhost::TForm1 form;
        if (!form.Create(instance, showCommand)) return 1;
        tolvane::testhost::StartFinished();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        exitCode = static_cast<int>(msg.wParam);
        tolvane::Application.store(nullptr);
        // Only now is no handler or message loop of the plug-in on the stack.
        form.UnloadPlugin();
    }
    return exitCode;
}
