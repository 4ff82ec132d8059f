// The facility's bootstrap in a program with its data block and options
// (reporting on, the V6 tracer, no deferred call stacks, a leak limit): it
// starts, installs the hooks, switches reporting on, hands the options' leak
// set on, sets the manager's mode, and offers the manager to a loaded
// module; its stop step takes the hooks out again.
#include <gtest/gtest.h>

#include <windows.h>

#include "EBase.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerWin.h"
#include "EHostInterfaceWin.h"
#include "EMemLeaks.h"
#include "EModules.h"
#include "EThreadsManager.h"
#include "ExceptionLog7Bootstrap.h"
#include "ManagerTestUnits.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kBootstrapUnits[] = {kEExceptionHookUnit, kExceptionLog7Unit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kManagerTestUnits, kBootstrapUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

TEST(BootstrapStarted, TheOptionsOfTheDataBlockAreApplied) {
    EXPECT_TRUE(IsBootstrapStarted());
    EXPECT_TRUE(IsHandlingStarted());
    EXPECT_TRUE(ExceptionHooksInstalled());
    EXPECT_TRUE(ExceptionWorkersActive());
    EXPECT_TRUE(IsHandlingActive());
    EXPECT_TRUE(IsHandlingActiveInCurrentThread());
    EXPECT_EQ(DefaultStackTracingMethods, 8u);
    EXPECT_EQ(DefaultStackListClass, TStackListKind::V6);
    EXPECT_EQ(MemLeaksMaxCount.load(), 7);
    TLeakOptions rawTracing;
    rawTracing.Bytes[2] = 0x02;
    EXPECT_EQ(LeakOptions(), rawTracing);
    ASSERT_NE(GetExceptionManager(), nullptr);
    EXPECT_FALSE(GetExceptionManager()->DeferredCallStacks());
    EXPECT_NE(GetExceptionManager()->Mode(), TExceptionNotifyMode::emUnknown);
}

TEST(BootstrapStarted, ALoadedModuleReachesTheManager) {
    const HMODULE probe = LoadLibraryW(L"host_interface_probe.dll");
    ASSERT_NE(probe, nullptr);
    const auto attach = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(probe, "ProbeAttach")));
    ASSERT_NE(attach, nullptr);
    EXPECT_EQ(attach(), 7);
}

TEST(BootstrapStarted, TheStopStepTakesTheHooksOutAndTheStartPutsThemBack) {
    ExceptionLog7Stop();
    const bool installedAfterStop = ExceptionHooksInstalled();
    ExceptionLog7Start();
    EXPECT_FALSE(installedAfterStop);
    EXPECT_TRUE(ExceptionHooksInstalled());
    EXPECT_TRUE(IsHandlingActive());
}

}  // namespace
