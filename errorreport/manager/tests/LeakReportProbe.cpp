// A program with the facility's units up to the exception manager and the
// memory-leak filter on (its ELDATA), whose leak and memory-error handlers
// report through the null dialog into a log file. check_leak_report.py runs
// it under Wine and reads the log:
//   leak LOG        leaks two blocks from PlantLeaks, then runs the filter's
//                   leak check while the manager still lives
//   doublefree LOG  frees a block twice from FreeTwice
// The memory error switches panic mode on, after which the report run ends
// the process; "handled" shows a run that went on all the same.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "EBase.h"
#include "EMemLeaksCheck.h"
#include "EResLeaksLists.h"
#include "ExceptionLog7Win.h"
#include "FoundationUnits.h"
#include "ManagerProbeUnits.h"
#include "MemoryManager.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// After the filter's unit (the options object is the program's memory) and
// after the library data's unit (whose options hook it replaces).
void ProbeOptionsStart() { probes::UseProbeOptions(u"LeakReportProbe"); }

constexpr TUnitEntry kProbeUnits[] = {{"ProbeOptions", &ProbeOptionsStart}};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kProbeUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

void Say(const char* line) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(lstrlenA(line)), &written, nullptr);
}

// The handlers run only while the manager lives: the units' own end check
// comes after it.
void UninstallLeakHandlers() {
    LeaksBeginHook.store(nullptr);
    LeakFoundHook.store(nullptr);
    LeaksEndHook.store(nullptr);
    ResLeaksBeginHook.store(nullptr);
    ResLeakFoundHook.store(nullptr);
    ResLeaksEndHook.store(nullptr);
    MemLeaksErrorHook.store(nullptr);
}

}  // namespace

extern "C" __attribute__((noinline)) void* PlantLeaks() {
    void* first = GetMem(40);
    asm volatile("" ::: "memory");
    void* second = GetMem(24);
    asm volatile("" ::: "memory");
    return second ? first : nullptr;
}

extern "C" __attribute__((noinline)) void FreeTwice() {
    void* volatile p = GetMem(16);
    FreeMem(p);
    FreeMem(p);
}

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 3 || !probes::gOptions) {
        LocalFree(argv);
        return 2;
    }
    const std::wstring mode = argv[1];
    const std::wstring log = argv[2];
    LocalFree(argv);

    // The options the reports read: this module's entry of the modules list.
    TEmberModuleOptions* own = GetModuleOptions(ThisModuleHandle());
    TEmberModuleOptions& options = own ? *own : *probes::gOptions;
    options.SetBool(u"ActivateEmberLog", true);
    options.SetString(u"ExceptionDialogType", u"TNullDialog");
    options.SetBool(u"SaveLogFile", true);
    options.SetString(u"OutputPath", std::u16string(log.begin(), log.end()));
    options.SetString(u"SenderClasses", u"");
    options.SetBool(u"sndShowSendDialog", false);
    options.SetBool(u"sndShowSuccessMsg", false);
    options.SetBool(u"sndShowFailureMsg", false);
    SetHandlingActive(true);
    InstallLeakHandlers();

    Say(MemoryFilterInstalled() ? "filter installed\n" : "filter not installed\n");
    if (mode == L"leak") {
        // Every live block is a leak now: none is cut by the limit.
        MemLeaksMaxCount.store(0);
        PlantLeaks();
        CheckMemoryLeaks();
    } else if (mode == L"doublefree") {
        FreeTwice();
        Say("handled\n");
    }
    UninstallLeakHandlers();
    // The units' stop steps are not this probe's subject (after the leak
    // check above, EModules' stop fails here): the process ends at once.
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}
