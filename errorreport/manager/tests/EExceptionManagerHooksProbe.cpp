// A program with the facility's units, the exception manager the hooks'
// target: "mprobe <action>". After the thread it ran ended, the probe
// writes what the manager holds (the last information object's code, class,
// thread and call stack); the runner checks the lines and the full exit
// code.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ApplicationException.h"
#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EEventsWin.h"
#include "EException.h"
#include "EExceptionHookWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerHooks.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "HookProbeParts.h"
#include "UnicodeText.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::probe;

namespace {

constexpr TUnitEntry kUnits[] = {kEClassesUnit,       kEModulesUnit,   kEExceptionInfoUnit,   kESysInfoUnit,
                                 kEDebugInfoUnit,     kEDebugELUnit,   kEDebugExportsUnit,    kEDebugJCLUnit,
                                 kEThreadsManagerUnit, kEEventsUnit,   kECallStackUnit,       kEExceptionUnit,
                                 kEExceptionManagerUnit, kEExceptionHookUnit, kEExceptionManagerHooksUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

TEmberModuleOptions* gOptions = nullptr;
TEmberModuleOptions* ProbeOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

__attribute__((noinline)) void ThrowRoot() { throw EConvertError(u"probe conversion"); }

DWORD WINAPI FaultThread(void*) {
    Fault();
    return 0;
}
DWORD WINAPI OverflowThread(void*) { return static_cast<DWORD>(Recurse(0)); }
DWORD WINAPI ThrowThread(void*) {
    ThrowRoot();
    return 0;
}

// The manager's last object, as the report would show it.
void WriteLast(DWORD threadID) {
    TExceptionManager* manager = GetExceptionManager();
    TEmberExceptionInfo* last = manager ? manager->LastException() : nullptr;
    if (last == nullptr) {
        Line("manager has nothing");
        return;
    }
    Line("manager count %d", manager->Count());
    Line("last class %s", Utf16ToUtf8(last->ExceptionClass()).c_str());
    if (last->HasExceptionRecord()) Line("last code %08X", last->ExceptionRecord().ExceptionCode);
    Line("last thread %s", last->ThreadID() == threadID ? "raising" : "other");
    // The stack is the raising thread's: its fault lies in the recursion.
    const auto recurse = reinterpret_cast<std::uintptr_t>(&Recurse);
    bool inRecurse = false;
    for (const auto& entry : last->CallStack().Entries())
        inRecurse = inRecurse || (entry->ThreadID == threadID && entry->ReturnAddr >= recurse &&
                                  entry->ReturnAddr < recurse + 0x40);
    Line("stack shows Recurse %s", inRecurse ? "yes" : "no");
}

void RunThread(LPTHREAD_START_ROUTINE routine) {
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, &id);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    Line("thread exit %08lX", code);
    WriteLast(id);
}

int Run(const std::string& action) {
    if (action == "thread-av") RunThread(&FaultThread);
    else if (action == "thread-overflow") RunThread(&OverflowThread);
    else if (action == "thread-uncaught") RunThread(&ThrowThread);
    else if (action == "main-av") Fault();
    else if (action == "overflow") Recurse(0);
    else if (action == "uncaught") ThrowRoot();
    else if (action == "window") {
        SendToFailingWindow(1);
        WriteLast(GetCurrentThreadId());
    } else {
        Line("unknown action %s", action.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Line("usage: mprobe <action>");
        return 2;
    }
    gOptions = CreateObject<TEmberModuleOptions>(u"ManagerHooksProbe").release();
    ModuleOptionsHook.store(&ProbeOptions);
    MarkHandlingStarted();
    ThreadsManager.load()->InstallThreadHooks(true);
    InitExceptionHooks(TExceptionHookSettings{});
    Line("target %s", ExceptionHookTarget() != nullptr ? "manager" : "none");
    const int result = Run(argv[1]);
    DoneExceptionHooks();
    return result;
}
