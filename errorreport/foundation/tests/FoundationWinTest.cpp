// The foundation's Win32 units in a real process: SafeExec with C++
// exceptions and its hooks, the global critical section, the reader/writer
// lock under many threads, the leak check's hook chain, and a fixture
// program whose unit table runs from outside (standard output and full exit
// code read here, on the Windows side).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FixtureRun.h"
#include "ECore.h"
#include "EDLLs.h"
#include "ELowLevel.h"
#include "EMemLeaks.h"
#include "ETypes.h"
#include "RaisedException.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::fixtures;

// ---- SafeExec ----

std::u16string traced;
// Ends each text with a semicolon, so that one string comparison later checks the number, order
// and spelling of the traced steps.
void Trace(std::u16string_view text) { traced += std::u16string(text) + u";"; }
int ran = 0;
void Step() { ++ran; }

// The hooks and the two flags are process-wide, so each test starts with tracing on and no error
// hook, and TearDown puts everything back so that no later test runs with this one's hooks.
class SafeExecTest : public testing::Test {
protected:
    void SetUp() override {
        traced.clear();
        ran = 0;
        InitDoneTraceHook = &Trace;
        InitDoneErrorHook = nullptr;
    }
    void TearDown() override {
        InitDoneTraceHook = nullptr;
        InitDoneErrorHook = nullptr;
        InInitialization = false;
        InFinalization = false;
    }
};

TEST_F(SafeExecTest, TheStepTextSetsTheFlagsAndEveryStepIsTraced) {
    struct TCase {
        const char16_t* Text;
        bool Before[2];  // InInitialization, InFinalization before the step
        bool After[2];
    };
    // Rows whose text should switch the flags start from the opposite state, so a SafeExec that
    // did nothing would fail them. "Neither" appears with both states to show that an unmatched
    // text leaves the flags as they were.
    const TCase cases[] = {
        {u"ECore.Init", {false, true}, {true, false}},
        {u"EAppType|Init", {false, true}, {true, false}},
        {u"EHook.Done", {true, false}, {false, true}},
        {u"EAppType|Done", {true, false}, {false, true}},
        {u"Neither", {true, false}, {true, false}},
        {u"Neither", {false, true}, {false, true}},
        {u"ECore.init", {false, true}, {false, true}},  // case-sensitive
        {u"Init.Done", {false, true}, {true, false}},   // "Init" is looked for first
    };
    for (const TCase& c : cases) {
        InInitialization = c.Before[0];
        InFinalization = c.Before[1];
        SafeExec(&Step, c.Text);
        EXPECT_EQ(InInitialization, c.After[0]) << Utf16ToUtf8(c.Text);
        EXPECT_EQ(InFinalization, c.After[1]);
    }
    // One run for each of the eight rows: a text that matches nothing still has its step run.
    EXPECT_EQ(ran, 8);
    SafeExec(nullptr, u"EStackTracing.Init");  // nil: flags and trace only
    EXPECT_EQ(ran, 8);
    EXPECT_TRUE(InInitialization);
    EXPECT_EQ(traced, u"ECore.Init;EAppType|Init;EHook.Done;EAppType|Done;Neither;Neither;ECore.init;Init.Done;"
                      u"EStackTracing.Init;");
}

// What the error hook saw.
struct TSeen {
    TUnitProc Proc = nullptr;
    std::u16string Text;
    // Object and Address are kept for comparison only and must not be dereferenced: the exception
    // is gone by the time the test looks at them.
    const void* Object = nullptr;
    const void* Address = nullptr;
    std::u16string Message;
} seen;
// Runs as the error hook, while the exception is still current. It copies the text and the
// message, which the test reads after SafeExec has been left, and records null and empty values
// when there is no current exception.
void RecordFailure(TUnitProc proc, std::u16string_view text) {
    seen.Proc = proc;
    seen.Text = text;
    const TRaisedException* raised = CurrentRaisedException();
    seen.Object = raised ? raised->Object : nullptr;
    seen.Address = raised ? raised->Address : nullptr;
    seen.Message = raised && raised->Root ? raised->Root->Message() : u"";
}
// Kept out of line so that the throw stays in a function of its own.
__attribute__((noinline)) void FailingStep() { throw EConvertError(u"step failed"); }
void HookRaises(TUnitProc, std::u16string_view) { throw EAbort(u"from the hook"); }

TEST_F(SafeExecTest, AFailingStepReachesTheHookAndTheSameExceptionGoesOn) {
    // The record is shared between tests, so what an earlier one saw is cleared first.
    seen = {};
    InitDoneErrorHook = &RecordFailure;
    const void* caught = nullptr;
    const void* raiseAddress = nullptr;
    // A plain try block instead of EXPECT_THROW, because the test needs the caught object itself.
    // The catch is by reference: a copy would have another address, and the comparison with what
    // the hook saw would fail.
    try {
        SafeExec(&FailingStep, u"ECore.Done");
    } catch (const EConvertError& e) {
        caught = &e;
        raiseAddress = e.RaiseAddress();
    }
    EXPECT_EQ(seen.Proc, &FailingStep);
    EXPECT_EQ(seen.Text, u"ECore.Done");
    EXPECT_EQ(seen.Message, u"step failed");
    EXPECT_EQ(seen.Object, caught);  // the very object, raised again
    EXPECT_EQ(seen.Address, raiseAddress);
    EXPECT_NE(raiseAddress, nullptr);
    EXPECT_EQ(CurrentRaisedException(), nullptr);  // only while the hook runs
}

TEST_F(SafeExecTest, WithoutAHookTheExceptionGoesOnAndAHooksOwnExceptionReplacesIt) {
    // SetUp left the error hook null, so this call covers the case without one; it has to come
    // before the hook is installed.
    EXPECT_THROW(SafeExec(&FailingStep, u"X.Init"), EConvertError);
    InitDoneErrorHook = &HookRaises;
    EXPECT_THROW(SafeExec(&FailingStep, u"X.Init"), EAbort);
}

// A handler of the debugger's exception (a host's or a tool's) that faults
// once while armed: the lines of a failing step go through it.
std::atomic<bool> faultOnDebugString{false};
// The code is tested first, so only a debug string uses up the armed fault. The exchange disarms
// before the write, so neither the resulting access violation nor a later debug string faults here
// again.
LONG CALLBACK FaultOnDebugString(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C && faultOnDebugString.exchange(false)) {
        // The pointer itself is volatile too, so the compiler can't assume it is null and drop or
        // replace the write.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(SafeExecTest, AFaultWhileTheFailureLinesGoOutLeavesThemOutAndTheHookStillRuns) {
    ELowLevelStart();
    // The 1 puts this handler ahead of those registered so far, so it sees the debug string first.
    void* const handler = AddVectoredExceptionHandler(1, &FaultOnDebugString);
    seen = {};
    InitDoneErrorHook = &RecordFailure;
    // Armed just before the call, so that no earlier debug output can use up the fault.
    faultOnDebugString = true;
    EXPECT_THROW(SafeExec(&FailingStep, u"ECore.Done"), EConvertError);
    // The exchange returns false if the handler took the fault, which makes faulted true; it also
    // disarms the handler if nothing did.
    const bool faulted = !faultOnDebugString.exchange(false);
    RemoveVectoredExceptionHandler(handler);
    ELowLevelStop();
    EXPECT_TRUE(faulted);  // the lines reached the faulting handler
    EXPECT_EQ(seen.Proc, &FailingStep);
    EXPECT_EQ(seen.Text, u"ECore.Done");
    EXPECT_EQ(seen.Message, u"step failed");
}

// ---- the global critical section ----

TEST(GlobalLock, IsReentrantAndExcludesOtherThreads) {
    ELowLevelStart();
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                TGlobalLock outer;
                TGlobalLock inner;  // the same thread again
                // The read and the write are separate on purpose: without exclusion, two threads
                // reading the same value would lose an increment. The Sleep(0) between them, on
                // every hundredth pass, invites a switch just there.
                const long seenValue = counter;
                if (i % 100 == 0) Sleep(0);
                counter = seenValue + 1;
            }
        });
    for (std::thread& t : threads) t.join();
    ELowLevelStop();
    // 8 threads times 2000 increments, none lost.
    EXPECT_EQ(counter, 16000);
    TGlobalLock afterStop;  // outside its life: nothing happens
}

// ---- the reader/writer lock ----

TEST(GlobalReadWrite, EightThreadsNestingReadsAndWritesKeepTheInvariant) {
    // Writers keep A == B; a reader must never see them differ.
    static volatile long a = 0, b = 0;
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Each thread writes on one pass in four, shifted by its number: thread 0 at i =
                // 0, 4, 8, thread 1 at i = 3, 7, 11. That is 750 writes a thread, 6000 in all.
                if ((i + t) % 4 == 0) {
                    TGlobalWrite write;
                    a = a + 1;
                    {
                        // Between the two increments A and B differ. If leaving these nested locks
                        // released the outer one, a reader could get in and count a torn pair.
                        TGlobalWrite again;  // write inside write
                        TGlobalRead read;    // read inside write
                        if (i % 64 == 0) Sleep(0);
                    }
                    b = b + 1;
                } else {
                    TGlobalRead read;
                    TGlobalRead nested;
                    if (a != b) ++torn;
                    ++reads;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(a, 6000);
    EXPECT_EQ(b, 6000);
    EXPECT_GT(reads, 0);
}

TEST(GlobalReadWrite, WritingWhileHoldingReadIsAnAssertionFailure) {
    BeginGlobalRead();
    EXPECT_THROW(BeginGlobalWrite(), EAssertionFailed);
    // Also shows that the refused write left the read hold in place, since an end without a begin
    // throws, as checked below.
    EndGlobalRead();
    BeginGlobalWrite();  // afterwards it works
    EndGlobalWrite();
    EXPECT_THROW(EndGlobalWrite(), EAssertionFailed);
    EXPECT_THROW(EndGlobalRead(), EAssertionFailed);
}

// ---- the leak check's hooks ----

std::string order;
void EarlierBegin() { order += "begin;"; }
void EarlierEnd() { order += "end;"; }

TEST(LeakCheckHooks, TheLocksReleaseKeepsItsPlaceAndCallsWhatItReplaced) {
    order.clear();
    // Gives the unit a string to hold, so that the empty path at the end shows a release.
    SetDbgHelpPath(u"C:\\tools\\dbghelp.dll");
    // Set before ECoreStop, which puts its own begin hook over this one. EMemLeaksStop then runs
    // the hooks, and the order string shows that the replaced one was still called, once.
    MemLeaksBeginCheckHook = &EarlierBegin;
    MemLeaksEndCheckHook = &EarlierEnd;
    ECoreStop();
    EXPECT_NE(MemLeaksBeginCheckHook.load(), &EarlierBegin);
    EMemLeaksStop();
    EXPECT_EQ(order, "begin;end;");
    EXPECT_EQ(MemLeaksBeginCheckHook.load(), nullptr);  // cleared when run
    EXPECT_EQ(MemLeaksEndCheckHook.load(), nullptr);
    EXPECT_EQ(DbgHelpPath(), u"");  // the system-library unit's strings are released
    TGlobalWrite stillThere;         // the lock outlives the check
}

// ---- the fixture program, from a Windows-side parent ----

TRun RunFixture(const wchar_t* mode) { return RunProgram(FOUNDATION_FIXTURE_EXE, mode); }

// Builds the output expected from a full start or stop: the table forwards for "Init", backwards
// for "Done", ten lines either way.
std::string Steps(const char* kind) {
    const char* init[] = {"ELowLevel", "EStackTracing", "EMemLeaks",    "EAppType|",    "EHook",       "EResLeaks",
                          "ECompatibility", "ECore", "FixtureUnit1", "FixtureUnit2", "FixtureUnit3"};
    std::string out;
    const bool done = std::string(kind) == "Done";
    for (int i = 0; i < 11; ++i) {
        const std::string unit = init[done ? 10 - i : i];
        if (done && unit == "EStackTracing") continue;    // no stop step
        if (!done && unit == "ECompatibility") continue;  // no start step
        // A name ending in "|" brings its own separator: "step EAppType|Init" but "step
        // ECore.Init".
        out += "step " + unit + (unit.back() == '|' ? "" : ".") + kind + "\n";
    }
    return out;
}

TEST(FoundationFixture, UnitsStartInTableOrderBeforeStaticsAndStopInReverseAfterThem) {
    const TRun run = RunFixture(L"order");
    EXPECT_EQ(run.ExitCode, 0u);
    // Compares the whole output, so an extra, missing or misplaced line fails too.
    EXPECT_EQ(run.Output, Steps("Init") + "static constructor\nmain\nstatic destructor\n" + Steps("Done"));
}

TEST(FoundationFixture, AFailingStopIsReportedByThePreviousUnitsHandlerAndTheOthersStillStop) {
    const TRun run = RunFixture(L"stop-throws");
    EXPECT_EQ(run.ExitCode, 0u);
    const std::string expected = "step FixtureUnit3.Done\nhandler 2 saw FixtureUnit3.Done: the third unit failed\n"
                                 "step FixtureUnit2.Done\n";
    EXPECT_NE(run.Output.find(expected), std::string::npos) << run.Output;
    // ELowLevel is first in the table and so last to stop; its line shows that the stops ran to
    // the end.
    EXPECT_NE(run.Output.find("step ELowLevel.Done\n"), std::string::npos);
}

TEST(FoundationFixture, AFailingStartStopsTheStartedUnitsAndEndsWithExitCode1) {
    const TRun run = RunFixture(L"start-throws");
    EXPECT_EQ(run.ExitCode, 1u);
    // The unit that failed to start gets no stop step: after the report the next line is already
    // the second unit's.
    const std::string expected = "step FixtureUnit3.Init\nhandler 2 saw FixtureUnit3.Init: the third unit failed\n"
                                 "step FixtureUnit2.Done\n";
    EXPECT_NE(run.Output.find(expected), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find("main"), std::string::npos);
    EXPECT_NE(run.Output.find("step ELowLevel.Done\n"), std::string::npos);
}

TEST(FoundationFixture, AHardwareFaultIsReportedAndThenEndsTheProcessWithItsCode) {
    const TRun run = RunFixture(L"start-faults");
    EXPECT_EQ(run.ExitCode, 0xC0000005u);
    EXPECT_NE(run.Output.find("step FixtureUnit3.Init\nhandler 2 saw FixtureUnit3.Init: code C0000005\n"),
              std::string::npos)
        << run.Output;
    // Unlike a C++ exception during the start, a hardware fault stops none of the units already
    // started.
    EXPECT_EQ(run.Output.find("Done"), std::string::npos);
}

}  // namespace
