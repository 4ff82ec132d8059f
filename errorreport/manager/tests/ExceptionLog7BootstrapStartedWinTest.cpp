// The facility's bootstrap in a program with its data block and options
// (reporting on, the V6 tracer, no deferred call stacks, a leak limit): it
// starts, installs the hooks, switches reporting on, hands the options' leak
// set on, sets the manager's mode, and offers the manager to a loaded
// module; its stop step takes the hooks out again. Start-up ends with it: an
// exception of a start step is a start-up exception, one raised later is not.
// The exception manager is the hooks' target, so every throw gets its
// information object (a synchronised call's among them); the runtime's
// safecall routine is hooked, so an exception that ends in a safecall
// routine is processed as a safecall exception.
#include <gtest/gtest.h>

#include <windows.h>

#include "ApplicationException.h"
#include "EBase.h"
#include "EEvents.h"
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
#include "UnicodeText.h"

#include <atomic>
#include <stdexcept>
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
// from the failing call out to the CheckSynchronize that ran it, followed
// by the worker's, from its Synchronize out (after the raise address),
// without the frames of the raise again and the hooks above it; the
// exception is marked as raised inside a synchronised call.
TEST(BootstrapStarted, ASynchronisedCallsStackEndsAtTheMainThreadsCheckSynchronize) {
    struct TFrame {
        std::u16string Unit, Class, Proc;
        std::uint32_t Thread;
    };
    std::vector<TFrame> frames;
    bool found = false, synch = false, captured = false;
    std::atomic<bool> done{false};
    std::uint32_t workerID = 0;
    std::thread worker([&] {
        workerID = GetCurrentThreadId();
        try {
            TThread::Synchronize([] { throw EConvertError(u"failed in the main thread"); });
        } catch (const Exception&) {
            if (TEmberExceptionInfo* info = ExceptionInfoOfObject(CaughtException().Object)) {
                found = true;
                synch = info->SynchronizeException();
                captured = info->CapturedSynchCaller();
                TEmberBaseStackList& stack = info->CallStack();
                for (std::int32_t i = 0; i < stack.Count(); ++i) {
                    const TELLocationInfo& l = stack[i]->Location;
                    frames.push_back({l.UnitName, l.ClassName, l.ProcedureName, stack[i]->ThreadID});
                }
            }
        }
        done = true;
    });
    while (!done) CheckSynchronize(10);
    worker.join();

    ASSERT_TRUE(found);
    EXPECT_TRUE(synch);
    EXPECT_TRUE(captured);
    // The main thread's frames first, then the worker's.
    std::size_t mainCount = 0;
    while (mainCount < frames.size() && frames[mainCount].Thread == tolvane::MainThreadID()) ++mainCount;
    ASSERT_GT(mainCount, 0u);
    const TFrame& last = frames[mainCount - 1];
    EXPECT_EQ(last.Unit, u"Classes");
    EXPECT_EQ(last.Class, u"tolvane");
    EXPECT_EQ(last.Proc, u"CheckSynchronize");
    // Nothing beyond it: not the loop that called CheckSynchronize.
    for (const TFrame& f : frames)
        EXPECT_FALSE(f.Proc.ends_with(u"TestBody")) << std::string(f.Proc.begin(), f.Proc.end());
    std::size_t synchronize = frames.size();
    for (std::size_t i = mainCount; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].Thread, workerID) << i;
        if (synchronize == frames.size() && frames[i].Unit == u"Classes" && frames[i].Class == u"tolvane.TThread" &&
            frames[i].Proc == u"Synchronize")
            synchronize = i;
    }
    ASSERT_LT(synchronize, frames.size()) << "no worker frame of Synchronize";
    // Above it at most the raise address, which the main thread's part starts with.
    EXPECT_LE(synchronize - mainCount, 1u);
    if (synchronize > mainCount) {
        EXPECT_EQ(frames[mainCount].Proc, frames[0].Proc);
    }
}

// Threads that each report an exception, catch it and end. While a thread
// lives its exception is found through the object, stays its last one once
// the object is freed, and is processed by then; after the threads have
// ended, the next report drops their objects from the manager's list,
// which otherwise held one object for every thread that ever reported.
TEST(BootstrapStarted, TheExceptionsOfEndedThreadsLeaveTheList) {
    TExceptionManager* const manager = GetExceptionManager();
    ASSERT_NE(manager, nullptr);
    const std::int32_t before = manager->Count();
    struct TSeen {
        bool Found = false;
        bool LastWhileCaught = false;
        bool LastAfterFree = false;
        bool Processed = false;
    };
    constexpr int kThreads = 12;
    std::vector<TSeen> seen(kThreads);
    for (TSeen& thread : seen) {
        std::thread([&thread, manager] {
            TEmberExceptionInfo* info = nullptr;
            try {
                throw EConvertError(u"raised on a thread that ends");
            } catch (const Exception&) {
                info = ExceptionInfoOfObject(CaughtException().Object);
                thread.Found = info != nullptr;
                thread.LastWhileCaught = info != nullptr && manager->LastThreadException() == info;
            }
            thread.LastAfterFree = info != nullptr && manager->LastThreadException() == info;
            thread.Processed = thread.LastAfterFree && info->Processed();
        }).join();
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].Found);
        EXPECT_TRUE(seen[i].LastWhileCaught);
        EXPECT_TRUE(seen[i].LastAfterFree);
        EXPECT_TRUE(seen[i].Processed);
    }
    TEmberExceptionInfo* next = nullptr;
    try {
        throw EConvertError(u"raised after the threads ended");
    } catch (const Exception&) {
        next = ExceptionInfoOfObject(CaughtException().Object);
    }
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(manager->LastThreadException(), next);
    // The main thread's new object in place of its previous one.
    EXPECT_LE(manager->Count(), before + 1);
}

// A fiber that reports an exception and is deleted while its thread runs
// on: its end call is no end of the thread, and once another thread's
// report has let the fiber's objects go, the thread's last object is none
// that the manager freed.
struct TFiberRun {
    void* Thread = nullptr;
    bool Reported = false;
};

void WINAPI ReportInFiber(void* parameter) {
    auto& run = *static_cast<TFiberRun*>(parameter);
    try {
        throw EConvertError(u"raised in a fiber");
    } catch (const Exception&) {
        run.Reported = ExceptionInfoOfObject(CaughtException().Object) != nullptr;
    }
    SwitchToFiber(run.Thread);
}

TEST(BootstrapStarted, ADeletedFibersExceptionLeavesNoFreedLastObject) {
    TExceptionManager* const manager = GetExceptionManager();
    ASSERT_NE(manager, nullptr);
    std::atomic<int> step{0};
    bool converted = false, reported = false, lastListed = false;
    std::thread thread([&] {
        TFiberRun run;
        run.Thread = ConvertThreadToFiber(nullptr);
        converted = run.Thread != nullptr;
        if (converted) {
            void* const fiber = CreateFiber(0, &ReportInFiber, &run);
            if (fiber != nullptr) {
                SwitchToFiber(fiber);
                DeleteFiber(fiber);
            }
            ConvertFiberToThread();
        }
        reported = run.Reported;
        step = 1;
        while (step.load() != 2) Sleep(1);
        TEmberExceptionInfo* const last = manager->LastThreadException();
        lastListed = last == nullptr;
        for (std::int32_t i = 0; i < manager->Count() && !lastListed; ++i) lastListed = manager->Items(i) == last;
    });
    while (step.load() != 1) Sleep(1);
    try {
        throw EConvertError(u"raised while the fiber's thread runs on");
    } catch (const Exception&) {
    }
    step = 2;
    thread.join();
    ASSERT_TRUE(converted);
    ASSERT_TRUE(reported);
    EXPECT_TRUE(lastListed) << "the thread's last object was freed";
}

// What the processing of one exception started with: the exception's
// class and message, whether it was marked as a safecall exception, and
// whether the safecall routine had not answered yet. The processing stops
// there (no dialog).
struct TSafeCallSeen {
    std::u16string Class, Message;
    bool SafeCall = false;
    bool InsideRoutine = false;
};
std::vector<TSafeCallSeen> gSafeCallSeen;
bool gInsideSafeCall = false;

void RecordHandleRequest(void*, TEmberExceptionInfo* info, bool& handle, bool&) {
    gSafeCallSeen.push_back({info->ExceptionClass(), info->ExceptionMessage(), info->SafeCallExpt(), gInsideSafeCall});
    handle = false;
}

// A safecall routine's exception is processed once, as a safecall
// exception, while the routine still runs; it is shown when either option
// asks for handled safecall exceptions, and the routine still answers
// E_UNEXPECTED.
TEST(BootstrapStarted, AnExceptionEndingInASafeCallRoutineIsProcessedAsASafeCallException) {
    struct TCase {
        const char* Name;
        bool HandleSafeCall, CatchHandled;
        int Raise;  // 0 none, 1 the runtime's exception, 2 a standard one
        HRESULT Answer;
        bool Reported;
        const char16_t* Class;
        const char16_t* Message;
    };
    const TCase cases[] = {
        {"runtime exception, boHandleSafeCallExceptions", true, false, 1, E_UNEXPECTED, true, u"EConvertError",
         u"failed in a safecall routine."},
        // Only the safecall mark lets it through: no stack is searched for the routine.
        {"runtime exception, boCatchHandledExceptions", false, true, 1, E_UNEXPECTED, true, u"EConvertError",
         u"failed in a safecall routine."},
        {"standard exception, boHandleSafeCallExceptions", true, false, 2, E_UNEXPECTED, true, u"std::runtime_error",
         u"standard failure."},
        {"runtime exception, neither option", false, false, 1, E_UNEXPECTED, false, u"", u""},
        {"no exception", true, true, 0, S_FALSE, false, u"", u""},
    };
    TEmberModuleOptions* options = GetModuleOptions(ThisModuleHandle());
    ASSERT_NE(options, nullptr);
    const bool savedHandleSafeCall = options->GetBool(u"boHandleSafeCallExceptions");
    const bool savedCatchHandled = options->GetBool(u"boCatchHandledExceptions");
    const TMethod recorder{reinterpret_cast<void*>(&RecordHandleRequest), nullptr};
    RegisterEventHandler(TEventList::HandleRequest, recorder, true);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        options->SetBool(u"boHandleSafeCallExceptions", c.HandleSafeCall);
        options->SetBool(u"boCatchHandledExceptions", c.CatchHandled);
        gSafeCallSeen.clear();
        const int raise = c.Raise;
        gInsideSafeCall = true;
        const HRESULT answer = SafeCall([raise]() -> HRESULT {
            if (raise == 1) throw EConvertError(u"failed in a safecall routine");
            if (raise == 2) throw std::runtime_error("standard failure");
            return S_FALSE;
        });
        gInsideSafeCall = false;
        EXPECT_EQ(answer, c.Answer);
        ASSERT_EQ(gSafeCallSeen.size(), c.Reported ? 1u : 0u);
        if (!c.Reported) continue;
        const TSafeCallSeen& seen = gSafeCallSeen.front();
        EXPECT_TRUE(seen.SafeCall);
        EXPECT_TRUE(seen.InsideRoutine);
        EXPECT_EQ(Utf16ToUtf8(seen.Class), Utf16ToUtf8(c.Class));
        EXPECT_EQ(Utf16ToUtf8(seen.Message), Utf16ToUtf8(c.Message));
    }
    UnregisterEventHandler(TEventList::HandleRequest, recorder);
    options->SetBool(u"boHandleSafeCallExceptions", savedHandleSafeCall);
    options->SetBool(u"boCatchHandledExceptions", savedCatchHandled);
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

