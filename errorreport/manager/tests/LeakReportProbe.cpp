// A program with the facility's units up to the exception manager and the
// memory-leak filter on (its ELDATA), whose leak and memory-error handlers
// report through the null dialog into a log file. check_leak_report.py runs
// it under Wine and reads the log:
//   leak LOG        leaks two blocks from PlantLeaks and ends normally: the
//                   filter's end check, after every unit's stop step,
//                   reports them
//   doublefree LOG  frees a block twice from FreeTwice; no report ran
//                   before, so the memory error's report, in panic mode,
//                   is the first to need this module's debug information
// The memory error switches panic mode on, after which the report run ends
// the process; "handled" shows a run that went on all the same.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "EBase.h"
#include "EMemLeaksFilter.h"
#include "EMemLeaksCheck.h"
#include "EModules.h"
#include "ExceptionLog7Win.h"
#include "FoundationUnits.h"
#include "ManagerProbeUnits.h"
#include "MemoryManager.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// After the filter's unit (the options object is the program's memory) and
// after the library data's unit (whose options hook it replaces). The
// object stays to the end: the leak report reads it.
void ProbeOptionsStart() { probes::UseProbeOptions(u"LeakReportProbe"); }

constexpr TUnitEntry kProbeUnits[] = {{"ProbeOptions", &ProbeOptionsStart}};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kProbeUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

void Say(const char* line) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(lstrlenA(line)), &written, nullptr);
}

}  // namespace

extern "C" __attribute__((noinline)) void* PlantLeaks() {
    void* first = GetMem(40);
    asm volatile("" ::: "memory");
    void* second = GetMem(24);
    asm volatile("" ::: "memory");
    return second ? first : nullptr;
}

// The second free is no tail call: its report must find this frame.
extern "C" __attribute__((noinline)) void FreeTwice() {
    void* volatile p = GetMem(16);
    FreeMem(p);
    FreeMem(p);
    asm volatile("" ::: "memory");
}

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    TEmberModuleOptions* options = GetModuleOptions(ThisModuleHandle());
    if (argc < 3 || !options) {
        LocalFree(argv);
        return 2;
    }
    const std::wstring mode = argv[1];
    const std::u16string log(argv[2], argv[2] + lstrlenW(argv[2]));
    LocalFree(argv);

    // What the reports read: the module's options, which the modules unit
    // keeps for the leak report beyond its stop step.
    options->SetBool(u"ActivateEmberLog", true);
    options->SetString(u"ExceptionDialogType", u"TNullDialog");
    options->SetBool(u"SaveLogFile", true);
    options->SetString(u"OutputPath", log);
    options->SetString(u"SenderClasses", u"");
    options->SetBool(u"sndShowSendDialog", false);
    options->SetBool(u"sndShowSuccessMsg", false);
    options->SetBool(u"sndShowFailureMsg", false);
    SetHandlingActive(true);
    InstallLeakHandlers();

    Say(MemoryFilterInstalled() && LeakOptions().Has(loCatchLeaks) ? "catching leaks\n" : "not catching leaks\n");
    if (mode == L"leak") {
        // The probe's options object counts among the leaks too: no limit
        // may cut the planted ones.
        MemLeaksMaxCount.store(0);
        PlantLeaks();
    } else if (mode == L"doublefree") {
        FreeTwice();
        Say("handled\n");
    }
    return 0;
}
