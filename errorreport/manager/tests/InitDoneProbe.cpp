// A unit that fails its start step after the exception manager's: the
// manager's unit error handler shows the failure's message, location and
// call stack as the fatal message (on the console of this console program)
// and the program ends with 31. ExceptionLog7WinTest runs it.
#include <windows.h>

#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EClassesOptions.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EEventsWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "ExceptionLog7Win.h"
#include "FoundationUnits.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

TEmberModuleOptions* gOptions = nullptr;
TEmberModuleOptions* ProbeOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

void ProbeOptionsStart() {
    gOptions = CreateObject<TEmberModuleOptions>(u"InitDoneProbe").release();
    ModuleOptionsHook.store(&ProbeOptions);
    MarkHandlingStarted();
}

}  // namespace

extern "C" __attribute__((noinline)) void FailingUnitStart() { throw EConvertError(u"gain table missing"); }

namespace {

constexpr TUnitEntry kUnits[] = {
    kEClassesUnit,        kEModulesUnit, kEExceptionInfoUnit, kESysInfoUnit,   kEDebugInfoUnit,
    kEDebugELUnit,        kEDebugExportsUnit, kEDebugJCLUnit, kEThreadsManagerUnit, kEEventsUnit,
    kECallStackUnit,      kEExceptionUnit, kEExceptionManagerUnit,
    {"ProbeOptions", &ProbeOptionsStart},
    {"FailingUnit", &FailingUnitStart, nullptr, u"FailingUnit.Init", u"FailingUnit.Done", &ExceptionInfoInstallHandler,
     &ExceptionInfoRestoreHandler}};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

}  // namespace

int main() { return 0; }
