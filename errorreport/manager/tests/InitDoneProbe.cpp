// A unit that fails its start step after the exception manager's: the
// manager's unit error handler shows the failure's message, location and
// call stack as the fatal message (on the console of this console program)
// and the program ends with 31. ExceptionLog7WinTest runs it.
#include <windows.h>

#include "ExceptionLog7Win.h"
#include "FoundationUnits.h"
#include "ManagerProbeUnits.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

void ProbeOptionsStart() { probes::UseProbeOptions(u"InitDoneProbe"); }

}  // namespace

extern "C" __attribute__((noinline)) void FailingUnitStart() { throw EConvertError(u"gain table missing"); }

namespace {

constexpr TUnitEntry kUnits[] = {
    {"ProbeOptions", &ProbeOptionsStart},
    {"FailingUnit", &FailingUnitStart, nullptr, u"FailingUnit.Init", u"FailingUnit.Done", &ExceptionInfoInstallHandler,
     &ExceptionInfoRestoreHandler}};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

}  // namespace

int main() { return 0; }
