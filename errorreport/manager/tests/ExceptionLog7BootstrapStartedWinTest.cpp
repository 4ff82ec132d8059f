// The facility's bootstrap in a program with its data block and options
// (reporting on, the V6 tracer, no deferred call stacks, a leak limit): it
// starts, installs the hooks, switches reporting on, hands the options' leak
// set on, sets the manager's mode, and offers the manager to a loaded
// module; its stop step takes the hooks out again. Start-up ends with it: an
// exception of a start step is a start-up exception, one raised later is not.
// The exception manager is the hooks' target, so every throw gets its
// information object (a synchronised call's among them).
#include <gtest/gtest.h>

#include <windows.h>

#include "EBase.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerHooks.h"
#include "EExceptionManagerWin.h"
#include "EHostInterfaceWin.h"
#include "EMemLeaks.h"
#include "EModules.h"
#include "EThreadsManager.h"
#include "ExceptionLog7Bootstrap.h"
#include "ManagerTestUnits.h"
#include "RaisedException.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Whether the manager took an exception raised and caught at some point for
// a start-up exception; Seen is False when it made no information object.
struct TKindSeen {
    bool Seen = false;
    bool StartUp = false;
};

// Handling is not on yet in a step before the bootstrap: the manager is
// asked for the caught exception's data without respecting activation.
TKindSeen RaiseAndAskTheManager(const char16_t* message) {
    TKindSeen kind;
    try {
        throw EConvertError(message);
    } catch (const Exception& e) {
        TExceptionData data;
        data.ExceptionType = u"EConvertError";
        data.ExceptionMessage = e.Message();
        data.ExceptionAddress = reinterpret_cast<std::uintptr_t>(CaughtException().Address);
        data.ExceptionThreadID = GetCurrentThreadId();
        if (TEmberExceptionInfo* info = GetExceptionManager()->Info(data, true, false)) {
            kind.Seen = true;
            kind.StartUp = info->InitializationException();
        }
    }
    return kind;
}

// A start step of the facility's kind (run with a step text) before the
// bootstrap, and one of the program's own (no text) after it, as a
// deliverable's table has them.
TKindSeen gFacilityStepKind, gProgramStepKind;
void RaiseInFacilityStep() { gFacilityStepKind = RaiseAndAskTheManager(u"raised in a facility start step"); }
void RaiseInProgramStep() { gProgramStepKind = RaiseAndAskTheManager(u"raised in a program start step"); }

constexpr TUnitEntry kBootstrapUnits[] = {
    kEExceptionHookUnit,
    {"FacilityStepProbe", &RaiseInFacilityStep, nullptr, u"FacilityStepProbe.Init"},
    kEExceptionManagerHooksUnit,
    kExceptionLog7Unit,
    {"ProgramStepProbe", &RaiseInProgramStep},
};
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

TEST(BootstrapStarted, OnlyExceptionsOfStartStepsAreStartUpExceptions) {
    ASSERT_TRUE(gFacilityStepKind.Seen);
    EXPECT_TRUE(gFacilityStepKind.StartUp);
    ASSERT_TRUE(gProgramStepKind.Seen);
    EXPECT_TRUE(gProgramStepKind.StartUp);
    EXPECT_FALSE(InInitialization.load());
    const TKindSeen running = RaiseAndAskTheManager(u"raised while the program runs");
    ASSERT_TRUE(running.Seen);
    EXPECT_FALSE(running.StartUp);
}

// A worker hands a call to the main thread, the call fails there and the
// worker gets the failure back: the report's stack is the main thread's,
// from the failing call out to the CheckSynchronize that ran it, and the
// exception is marked as raised inside a synchronised call.
TEST(BootstrapStarted, ASynchronisedCallsStackEndsAtTheMainThreadsCheckSynchronize) {
    struct TFrame {
        std::u16string Unit, Class, Proc;
    };
    std::vector<TFrame> frames;
    bool found = false, synch = false;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            TThread::Synchronize([] { throw EConvertError(u"failed in the main thread"); });
        } catch (const Exception&) {
            if (TEmberExceptionInfo* info = ExceptionInfoOfObject(CaughtException().Object)) {
                found = true;
                synch = info->SynchronizeException();
                TEmberBaseStackList& stack = info->CallStack();
                for (std::int32_t i = 0; i < stack.Count(); ++i) {
                    const TELLocationInfo& l = stack[i]->Location;
                    frames.push_back({l.UnitName, l.ClassName, l.ProcedureName});
                }
            }
        }
        done = true;
    });
    while (!done) CheckSynchronize(10);
    worker.join();

    ASSERT_TRUE(found);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Unit, u"Classes");
    EXPECT_EQ(frames.back().Class, u"tolvane");
    EXPECT_EQ(frames.back().Proc, u"CheckSynchronize");
    // Nothing beyond it: not the loop that called CheckSynchronize.
    for (const TFrame& f : frames)
        EXPECT_FALSE(f.Proc.ends_with(u"TestBody")) << std::string(f.Proc.begin(), f.Proc.end());
    EXPECT_TRUE(synch);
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

