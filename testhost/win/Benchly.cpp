// Benchly, the plug-in test host: program entry. It carries the test host's
// release of the exception-reporting facility (the internal debug log of
// "--el_debug" among its differences), whose units run before and after the
// program's own code.
#include <windows.h>

#include <locale>

// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include "Application.h"
#include "BenchlyUnits.h"
#include "EExceptionHookWin.h"
#include "ELowLevel.h"
#include "StartFailure.h"
#include "UnitTable.h"
#include "main.h"

namespace {

// The table starts before any other static constructor and stops after every
// other static destructor; a failing start ends the program with exit code 1.
__attribute__((init_priority(101))) tolvane::TProgramUnits gUnits(tolvane::testhost::kBenchlyUnits,
                                                                  &tolvane::errorreport::SafeExec);

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    int exitCode = 0;
    // The first C++ stream or locale makes the 32-bit C runtime look up its
    // code-page routine by module name, which takes the loader lock: made
    // before the plug-in loads, so that the state written at the close does
    // not wait for a library that keeps that lock.
    (void)std::locale::classic();
    {
        // The facility finds the program's windows through its application
        // object; the main window owns the task-bar button and is the main
        // form from its creation on, so that the hang detection watches the
        // start too (the plug-in starts while the window is created).
        static tolvane::TApplication application;
        tolvane::Application.store(&application);
        tolvane::testhost::TForm1 form;
        if (!form.Create(instance, showCommand))
            return tolvane::StartFailed(L"Benchly", L"its main window could not be created");
        tolvane::testhost::StartFinished();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        exitCode = static_cast<int>(msg.wParam);
        // A report still being made (on another thread) is finished first; one
        // the user gave up waiting for ends with the program, as written so far.
        const bool reportsFinished = tolvane::errorreport::WaitForReportRuns();
        // A library's entry point that keeps the loader lock would hold the
        // plug-in's unload and the program's end for ever, with no window
        // left: the program ends without them, its files written.
        tolvane::errorreport::EndProcessIfLoaderLockKept(static_cast<std::uint32_t>(exitCode));
        if (!reportsFinished) ExitProcess(static_cast<UINT>(exitCode));
        tolvane::Application.store(nullptr);
        // Only now is no handler or message loop of the plug-in on the stack.
        form.UnloadPlugin();
    }
    return exitCode;
}
