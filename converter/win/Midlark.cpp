// Midlark, the TCP-to-MIDI converter: program entry.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "Application.h"
#include "EAppVCL.h"
#include "EDialogChainWin.h"
#include "EDialogWinAPIEmberLog.h"
#include "EDialogWinAPIEmberLogDetailed.h"
#include "EDialogWinAPIMSClassic.h"
#include "EDialogWinAPIStepsToReproduce.h"
#include "EEventsWin.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerHooks.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EFreeze.h"
#include "ELogBuilderWin.h"
#include "EExceptionInfoWin.h"
#include "EModules.h"
#include "ESendUnits.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "ExceptionLog7Bootstrap.h"
#include "EnvironmentUnits.h"
#include "FoundationUnits.h"
#include "MessagePump.h"
#include "Midlark_Main.h"
#include "StartFailure.h"
#include "UnitTable.h"

namespace {

// Sockets for the whole run of the program.
void StartSockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
void StopSockets() { WSACleanup(); }

// Units of the converter, after those of the exception-reporting facility;
// started in this order and stopped in reverse.
constexpr tolvane::TUnitEntry kConverterUnits[] = {
    {"Sockets", StartSockets, StopSockets},
};
// The facility's manager units, after its environment's; the bootstrap
// (ExceptionLog7) comes last and switches reporting on.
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
                                                 tolvane::errorreport::kEAppVCLUnit,
                                                 tolvane::errorreport::kEExceptionHookUnit,
                                                 tolvane::errorreport::kEExceptionManagerHooksUnit,
                                                 tolvane::errorreport::kExceptionLog7Unit};
constexpr auto kUnitTable = tolvane::JoinUnitTables(tolvane::errorreport::kFoundationUnits,
                                                    tolvane::errorreport::kEnvironmentUnits, kManagerUnits,
                                                    kConverterUnits);

// The table starts before any other static constructor and stops after every
// other static destructor; a failing start ends the program with exit code 1.
__attribute__((init_priority(101))) tolvane::TProgramUnits gUnits(kUnitTable, &tolvane::errorreport::SafeExec);

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    int exitCode = 0;
    {
        tolvane::converter::TMainForm form;
        if (!form.Create(instance)) return tolvane::StartFailed(L"Midlark", L"its main window could not be created");
        // The facility finds the program's windows through its application
        // object.
        static tolvane::TApplication application;
        application.Handle = form.Handle();
        application.MainForm = form.Handle();
        tolvane::Application.store(&application);
        exitCode = tolvane::RunMessageLoop();
        // A report still being made (on another thread) is finished first; one
        // the user gave up waiting for ends with the program, as written so far.
        const bool finished = tolvane::errorreport::WaitForReportRuns();
        // While another thread keeps the system's loader lock, no thread ends
        // and neither does the process the normal way, which takes that lock:
        // the settings and the reports are written by now, so it ends at once.
        tolvane::errorreport::EndProcessIfLoaderLockKept(static_cast<std::uint32_t>(exitCode));
        if (!finished) ExitProcess(static_cast<UINT>(exitCode));
        tolvane::Application.store(nullptr);
    }
    return exitCode;
}
