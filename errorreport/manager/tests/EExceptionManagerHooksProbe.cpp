// A program with the facility's units, the exception manager the hooks'
// target: "mprobe <action>". After the thread it ran ended, the probe
// writes what the manager holds (the last information object's code, class,
// thread and call stack); the runner checks the lines and the full exit
// code. Each report the manager starts, each report it builds and each
// send step's end write a line too (for a report that ends the process
// before the probe could). The "-restart" actions first write the probe's
// process ID; their options start the program again after each report
// (the restarted instance tells it as HookProbeParts.h says).
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ApplicationException.h"
#include "CallbackFaultFixture.h"
#include "EBase.h"
#include "ECallStackWin.h"
#include "ECompatibilityWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EDialog.h"
#include "EEventsWin.h"
#include "EException.h"
#include "EExceptionHookWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerHooks.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "ELogBuilder.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "ETools.h"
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
// A host's MMX values left in the x87 registers (no emms): every register
// taken. PutMmxValues and MmxValuesKept use the eight registers as MMX,
// nothing else; the second ends the MMX state.
constexpr unsigned long long kMmxValues[8] = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728,
                                              0x3132333435363738, 0x4142434445464748, 0x5152535455565758,
                                              0x6162636465666768, 0x7172737475767778};
__attribute__((always_inline)) inline void PutMmxValues() {
    __asm__ volatile(
        "movq 0(%0), %%mm0\n\tmovq 8(%0), %%mm1\n\tmovq 16(%0), %%mm2\n\tmovq 24(%0), %%mm3\n\t"
        "movq 32(%0), %%mm4\n\tmovq 40(%0), %%mm5\n\tmovq 48(%0), %%mm6\n\tmovq 56(%0), %%mm7"
        :
        : "r"(kMmxValues)
        : "memory");
}
__attribute__((always_inline)) inline bool MmxValuesKept() {
    unsigned long long read[8] = {};
    __asm__ volatile(
        "movq %%mm0, 0(%0)\n\tmovq %%mm1, 8(%0)\n\tmovq %%mm2, 16(%0)\n\tmovq %%mm3, 24(%0)\n\t"
        "movq %%mm4, 32(%0)\n\tmovq %%mm5, 40(%0)\n\tmovq %%mm6, 48(%0)\n\tmovq %%mm7, 56(%0)\n\temms"
        :
        : "r"(read)
        : "memory");
    return std::equal(std::begin(read), std::end(read), std::begin(kMmxValues));
}
DWORD WINAPI MmxFaultThread(void*) {
    PutMmxValues();
    Fault();
    return 0;
}

// Whether the manager's last object is dated today, as its report shows it
// (or yesterday, for a run across midnight: today is read after it).
void WriteLastTime() {
    TExceptionManager* manager = GetExceptionManager();
    TEmberExceptionInfo* last = manager ? manager->LastException() : nullptr;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const double today = EncodeDateTime(now.wYear, now.wMonth, now.wDay, 0, 0, 0, 0);
    const double time = last ? last->Time() : 0;
    Line("last time today %s", time >= today - 1 && time < today + 1 ? "yes" : "no");
}

DWORD WINAPI OverflowThread(void*) { return static_cast<DWORD>(Recurse(0)); }
DWORD WINAPI ThrowThread(void*) {
    ThrowRoot();
    return 0;
}

// Loads the fixture library (its entry point does what the environment says).
void LoadFixture() {
    std::wstring name = L"Z:";
    for (const char* c = CALLBACK_FAULT_FIXTURE; *c; ++c) name += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    const HMODULE library = LoadLibraryW(name.c_str());
    Line("library %s", library ? "loaded" : "not loaded");
}
DWORD WINAPI LoadFixtureThread(void*) {
    LoadFixture();
    return 0;
}

// A worker that overflows while the main thread waits for it inside the
// fixture library's entry point, under the loader lock: no thread starts
// meanwhile, and any call of the report that takes the loader lock waits
// for the main thread, which waits for the worker. The worker has started
// before the main thread takes the lock (its start takes the lock too).
struct THeldLoad {
    HANDLE Started;
    HANDLE Held;
    HANDLE Release;
};
DWORD WINAPI OverflowWhileMainHolds(void* parameter) {
    const THeldLoad& load = *static_cast<const THeldLoad*>(parameter);
    SetEvent(load.Started);
    if (WaitForSingleObject(load.Held, 30000) != WAIT_OBJECT_0) {
        Line("library never held");
        return 3;
    }
    const int result = Recurse(0);
    SetEvent(load.Release);
    return static_cast<DWORD>(result);
}
int OverflowWhileLoaderHeld() {
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, fixtures::HeldAtLoadEvent(false).c_str());
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, fixtures::HeldAtLoadEvent(true).c_str());
    const HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (held == nullptr || release == nullptr || started == nullptr) return 3;
    THeldLoad load{started, held, release};
    const HANDLE worker = CreateThread(nullptr, 0, &OverflowWhileMainHolds, &load, 0, nullptr);
    if (worker == nullptr || WaitForSingleObject(started, 30000) != WAIT_OBJECT_0) return 3;
    SetEnvironmentVariableW(fixtures::kFaultAtLoadVariable, fixtures::kHoldAtLoad);
    LoadFixture();
    WaitForSingleObject(worker, INFINITE);
    Line("worker ended");
    return 0;
}

// One line per report the manager starts (its first event) and per report
// it builds.
void NotifyLine(void*, TEmberExceptionInfo* info, bool&) {
    Line("notify %08X", info && info->HasExceptionRecord() ? info->ExceptionRecord().ExceptionCode : 0u);
}
void BuildEndLine(void*, TBaseLogBuilder* builder, bool&) {
    const bool noted = builder != nullptr && builder->Report().find(u"system's loader lock") != std::u16string::npos;
    Line("report built%s", noted ? ", loader lock noted" : "");
}

// The end of a report's send step: the platform its send values name, and
// whether the report sent says that its minidump was left out for the
// loader lock.
void SendEndLine(void*, TEmberExceptionInfo* info, std::uint8_t action, const std::u16string&, bool&, bool&) {
    if (action != daAfterSend || info == nullptr) return;
    TEmberModuleOptions& options = info->Options();
    Line("sent platform %s", Utf16ToUtf8(options.GetNamedString(u"_EL_Platform")).c_str());
    const bool noted = options.GetNamedString(u"_Message").find(
                           u"The minidump could not be made: left out: another thread kept the system's loader lock") !=
                       std::u16string::npos;
    Line("sent minidump %s", noted ? "left out, loader lock noted" : "not noted");
}

// A report that never ends: it waits, before its dialog, for a step that
// never answers (a host's sender, a thread that waits for the overflowed
// one).
bool gHoldReports = false;
void HoldReportLine(void*, TEmberExceptionInfo*, std::uint8_t action, const std::u16string&, bool&, bool&) {
    if (action != daBeforeShow || !gHoldReports) return;
    Line("report held");
    const TOwnedHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    WaitForSingleObject(never.Get(), INFINITE);
    Line("report went on");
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
    else if (action == "thread-av-mmx") {
        RunThread(&MmxFaultThread);
        WriteLastTime();
    } else if (action == "caught-mmx") {
        PutMmxValues();
        bool caught = false;
        try {
            ThrowRoot();
        } catch (const EConvertError&) {
            caught = true;
        }
        const bool kept = MmxValuesKept();
        Line("caught %s", caught ? "yes" : "no");
        Line("mmx kept %s", kept ? "yes" : "no");
        WriteLastTime();
    }
    else if (action == "thread-overflow") RunThread(&OverflowThread);
    else if (action == "thread-uncaught") RunThread(&ThrowThread);
    else if (action == "main-av") Fault();
    else if (action == "overflow") Recurse(0);
    else if (action == "uncaught") ThrowRoot();
    else if (action == "overflow-stuck-restart") Recurse(0);
    else if (action == "thread-overflow-restart" || action == "thread-overflow-stuck-restart")
        RunThread(&OverflowThread);
    else if (action == "overflow-loader-held") return OverflowWhileLoaderHeld();
    else if (action == "overflow-loader-held-send" || action == "overflow-loader-held-send-restart") {
        // The same with a minidump asked for and a sender named: the report
        // runs its send step too.
        gOptions->SetBool(u"MiniDumpCreate", true);
        gOptions->SetString(u"SenderClasses", u"TELMailShellSender");
        return OverflowWhileLoaderHeld();
    }
    else if (action == "dllmain-overflow" || action == "thread-dllmain-overflow") {
        SetEnvironmentVariableW(fixtures::kFaultAtLoadVariable, fixtures::kFaultAtLoadOverflow);
        if (action == "dllmain-overflow") LoadFixture();
        else RunThread(&LoadFixtureThread);
    }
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
    if (!Variable(kRestarted).empty()) return TellRestart();
    if (argc < 2) {
        Line("usage: mprobe <action>");
        return 2;
    }
    const std::string action = argv[1];
    gOptions = CreateObject<TEmberModuleOptions>(u"ManagerHooksProbe").release();
    ModuleOptionsHook.store(&ProbeOptions);
    MarkHandlingStarted();
    ThreadsManager.load()->InstallThreadHooks(true);
    TExceptionHookSettings settings;
    if (action.ends_with("-restart")) {
        // The options end every report by starting the program again (the
        // automatic-crash rule at its first exception), without a window;
        // the "-stuck-" reports never end, and the overflowed thread waits
        // for them two seconds.
        gOptions->SetString(u"ExceptionDialogType", u"TNullDialog");
        gOptions->SetInt(u"AutoCrashNumber", 1);
        gOptions->SetInt(u"AutoCrashOperation", tbRestart);
        gHoldReports = action.find("-stuck-") != std::string::npos;
        if (gHoldReports) settings.OverflowReportBound = 2000;
        SetEnvironmentVariableW(kRestarted, L"1");
        Line("pid %lu", GetCurrentProcessId());
    }
    InitExceptionHooks(settings);
    RegisterEventHandler(TEventList::ExceptionNotify, {reinterpret_cast<void*>(&NotifyLine), nullptr}, false);
    RegisterEventHandler(TEventList::ExceptionAction, {reinterpret_cast<void*>(&HoldReportLine), nullptr}, false);
    RegisterReportBuildEndHandler({&BuildEndLine, nullptr}, false);
    RegisterEventHandler(TEventList::ExceptionAction, {reinterpret_cast<void*>(&SendEndLine), nullptr}, false);
    Line("target %s", ExceptionHookTarget() != nullptr ? "manager" : "none");
    const int result = Run(action);
    DoneExceptionHooks();
    return result;
}
