// A program whose exception processing fails on purpose: "probe <how>".
// A handle-request handler raises an OS error ("os-error") or cancels
// ("abort") while the manager processes a caught exception; the response
// is one line on the standard output, the debug line goes to the debugger
// output (the runner reads it from Wine's debug channels).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EEvents.h"
#include "EEventsWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "RaisedException.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kUnits[] = {kEClassesUnit,       kEModulesUnit, kEExceptionInfoUnit, kESysInfoUnit,
                                 kEDebugInfoUnit,     kEDebugELUnit, kEDebugExportsUnit,  kEDebugJCLUnit,
                                 kEThreadsManagerUnit, kEEventsUnit, kECallStackUnit,     kEExceptionUnit,
                                 kEExceptionManagerUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

TEmberModuleOptions* gOptions = nullptr;
TEmberModuleOptions* ProbeModuleOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

void RaiseOSError(void*, TEmberExceptionInfo*, bool&, bool&) { throw EOSError(u"Access denied", 5); }
void RaiseAbort(void*, TEmberExceptionInfo*, bool&, bool&) { throw EAbort(u"Operation aborted"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gOptions = CreateObject<TEmberModuleOptions>(u"ExceptionProcessingProbe").release();
    ModuleOptionsHook.store(&ProbeModuleOptions);
    MarkHandlingStarted();
    TELHandleRequestProc handler = nullptr;
    if (std::strcmp(argv[1], "os-error") == 0)
        handler = &RaiseOSError;
    else if (std::strcmp(argv[1], "abort") == 0)
        handler = &RaiseAbort;
    else
        return 2;
    RegisterEventHandler(TEventList::HandleRequest, {reinterpret_cast<void*>(handler), nullptr}, false);

    TResponse response;
    try {
        throw EConvertError(u"the reported exception");
    } catch (const Exception&) {
        const TRaisedException caught = CaughtException();
        response = GetExceptionManager()->Handle(caught.Object, caught.Address, false, true);
    }
    std::printf("SendResult=%08X ErrorCode=%d\n", static_cast<unsigned>(response.SendResult),
                static_cast<int>(response.ErrorCode));
    std::fflush(stdout);
    return 0;
}
