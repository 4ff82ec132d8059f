/*
 * Pins down how an exception info object behaves from creation to destruction: which data it
 * copies or completes, when it builds its call stack, how it derives its bug identifier and
 * variables, and what it reads late. Each test puts a fake environment behind a scope before it
 * makes an info object, and many expected values are read back from fields of that fake. Hooks,
 * trace services, event handlers and exception readers are process-wide state, so the tests that
 * set them also put them back before they end. Most behaviour is checked through tables of cases,
 * where a row's name is printed when it fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "EDialogChain.h"
#include "EEvents.h"
#include "EException.h"
#include "EExceptionTestFixture.h"
#include "EStrConsts.h"
#include "ETypes.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using namespace testing;

// Narrow text lets the tests compare with plain literals and lets a failed check print both sides
// readably.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// The false turns early capture off, so window and process data are asked for only when first
// read. Tests that need early capture call Create themselves. The stack argument may be a real
// list, nullptr or one of the two marker values, and each leads to a different way of getting the
// call stack.
TOwned<TEmberExceptionInfo> Make(const TExceptionData& data, const TEmberBaseStackList* stack) {
    return TEmberExceptionInfo::Create(data, false, stack);
}

// ---- creation ----

TEST(ExceptionInfoCreation, MessageGetsAFinalStopUnlessItHasOne) {
    // Declared before the scope so that it is destroyed after it; the scope never refers to a fake
    // that is already gone.
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    // A full stop, an exclamation mark and a question mark count as an ending. A colon or a blank
    // does not, so "a:" becomes "a:." and nothing is trimmed first. An empty message stays empty,
    // which keeps it recognisable as unknown.
    const struct {
        const char16_t* Given;
        const char16_t* Kept;
    } cases[] = {
        {u"Access violation", u"Access violation."}, {u"Done!", u"Done!"}, {u"Really?", u"Really?"},
        {u"Stopped.", u"Stopped."},                   {u"", u""},            {u"a:", u"a:."},
        {u"Ends in blank ", u"Ends in blank ."},
    };
    auto stack = StackOf({});
    for (const auto& c : cases) {
        auto info = Make(ExceptionData(u"EAbort", c.Given), stack.get());
        // The stored field is read here, not the accessor: for the empty row the accessor would
        // answer the "Unknown error message" text and hide what was kept.
        EXPECT_EQ(U8(info->Info().ExceptionMessage), U8(c.Kept)) << U8(c.Given);
    }
}

TEST(ExceptionInfoCreation, EmptyClassAndMessageAnswerTheTranslatedUnknownTexts) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    auto info = Make(ExceptionData(u"", u""), stack.get());
    // Only the accessors supply these texts when the stored class or message is empty.
    EXPECT_EQ(U8(info->ExceptionClass()), "Unknown exception type");
    EXPECT_EQ(U8(info->ExceptionMessage()), "Unknown error message");
    // The hook is installed after the object has already answered once. The same object must now
    // answer the translated text, so the fallback is translated at each read and must not be
    // cached.
    TextTranslationHook = [](std::u16string_view text) { return u"<" + std::u16string(text) + u">"; };
    EXPECT_EQ(U8(info->ExceptionClass()), "<Unknown exception type>");
    EXPECT_EQ(U8(info->ExceptionMessage()), "<Unknown error message>");
    // The hook is global; left in place, it would put its brackets around translated texts in
    // later tests.
    TextTranslationHook = nullptr;
}

TEST(ExceptionInfoCreation, DataIsCopiedAndCompleted) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    TExceptionData data = ExceptionData(u"EAccessViolation", u"Bad read");
    // Zero means "not given" for both stack bounds. Creation then fills them from the environment,
    // which the checks against env.Top and env.Frame below confirm.
    data.StackTop = 0;
    data.StackPoint = 0;
    TExceptionRecordCopy record{};
    record.ExceptionCode = 0xC0000005;
    // Two parameters make the indexes 0 and 1 meaningful, so the value stored at index 1 belongs
    // to the part that must be copied.
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = 0x1234;
    data.ExceptionRecord = &record;
    auto stack = StackOf({});
    auto info = Make(data, stack.get());
    record.ExceptionCode = 0;  // the caller's record may go away
    EXPECT_EQ(info->ExceptionRecord().ExceptionCode, 0xC0000005u);
    EXPECT_EQ(info->ExceptionRecord().ExceptionInformation[1], 0x1234u);
    // The data inside the object must point at its own copy of the record. Keeping the caller's
    // pointer would still pass a comparison of values as long as the caller left the record alone.
    EXPECT_NE(info->Info().ExceptionRecord, static_cast<const void*>(&record));
    EXPECT_FALSE(info->HasContext());
    EXPECT_TRUE(info->Context().Empty());
    // The mark is the object's own address, which ties the stored data to the object that holds
    // it.
    EXPECT_EQ(info->Info().ExceptionMark, static_cast<const void*>(info.get()));
    EXPECT_EQ(info->StackTop(), env.Top);
    EXPECT_EQ(info->StackPoint(), env.Frame);
    EXPECT_EQ(info->Time(), env.Clock);
    EXPECT_EQ(info->ExceptionNumber(), -1);
    EXPECT_TRUE(info->Active());
    EXPECT_FALSE(info->Nested());
    EXPECT_FALSE(info->Handled());
    EXPECT_FALSE(info->Processed());
}

TEST(ExceptionInfoCreation, ContextCopyAnswersTheWidthsRegisters) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    TExceptionContextCopy context;
    EXPECT_TRUE(context.Empty());
    // The flags are kept even though they do not count towards a context; the last check of this
    // test finds 0x246 again after another register has been set.
    context.SetRegister(TContextRegister::Flags, 0x246);
    EXPECT_TRUE(context.Empty()) << "flags alone do not make a context";
    const TContextRegister registers[] = {TContextRegister::Ax, TContextRegister::Bx, TContextRegister::Cx,
                                          TContextRegister::Dx, TContextRegister::Si, TContextRegister::Di,
                                          TContextRegister::Bp, TContextRegister::Sp, TContextRegister::Ip};
    // One register at a time is set in a new context. It must make the context non-empty, and the
    // others must still read 0. Adding the register's own number to 0x1000 gives each a different
    // value, so two registers sharing a slot would show up.
    for (TContextRegister r : registers) {
        TExceptionContextCopy one;
        one.SetRegister(r, 0x1000 + static_cast<std::uintptr_t>(r));
        EXPECT_FALSE(one.Empty()) << static_cast<int>(r);
        for (TContextRegister other : registers)
            EXPECT_EQ(one.Register(other), other == r ? 0x1000 + static_cast<std::uintptr_t>(r) : 0u);
    }
    // The instruction pointer turns the flags-only context into one that counts, so HasContext can
    // answer true for the copy.
    context.SetRegister(TContextRegister::Ip, 0x401234);
    TExceptionData data = ExceptionData(u"EAccessViolation", u"x");
    data.ExceptionContext = &context;
    auto stack = StackOf({});
    auto info = Make(data, stack.get());
    EXPECT_TRUE(info->HasContext());
    EXPECT_EQ(info->Context().InstructionPointer(), 0x401234u);
    EXPECT_EQ(info->Context().Register(TContextRegister::Flags), 0x246u);
}

// ---- call stack argument ----

TEST(ExceptionInfoCallStack, NilBuildsNowMarkerDefersOtherListsAreCopied) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    TExceptionData data = ExceptionData(u"EAbort", u"x");
    // A zero stack point is replaced by the environment's frame during creation, so both have to
    // be zero before the walk really has nowhere to start.
    data.StackPoint = 0;
    env.Frame = 0;  // no frame to walk: the list holds the first address alone

    // With nullptr the list is built during creation. Without a frame it holds just one entry,
    // made from the exception's address and thread.
    auto built = Make(data, nullptr);
    ASSERT_TRUE(built->HasCallStack());
    ASSERT_EQ(built->CallStack().Count(), 1);
    EXPECT_EQ(built->CallStack()[0]->ReturnAddr, data.ExceptionAddress);
    EXPECT_EQ(built->CallStack()[0]->ThreadID, data.ExceptionThreadID);

    // The marker travels in the place of a list but is not one. It postpones the build until
    // CallStack is first called, so HasCallStack must not trigger the build itself.
    auto deferred = Make(data, TEmberExceptionInfo::NoCallStackYet);
    EXPECT_FALSE(deferred->HasCallStack());
    EXPECT_THROW(deferred->CallStack(), EAssertionFailed) << "no builder installed";

    auto source = StackOf({SourceFrame(7, u"Main", u"", u"Run", 2)});
    auto copied = Make(data, source.get());
    // Emptying the source after creation proves that the frames were copied; an object that kept
    // the pointer would now report no frames.
    source->Clear();
    ASSERT_EQ(copied->CallStack().Count(), 1);
    EXPECT_EQ(U8(copied->CallStack()[0]->Location.ProcedureName), "Run");
}

// The deferred builder is installed as a plain function address, so what it saw is kept in static
// members. They outlive a test, which is why Calls is set to 0 before use.
struct TBuilderLog {
    static inline int Calls = 0;
    static inline std::uintptr_t Address = 0, StackPoint = 0;
    static TOwnedStackList Build(const TExceptionData& data) {
        ++Calls;
        Address = data.ExceptionAddress;
        StackPoint = data.StackPoint;
        // The frame takes the thread of the data it was given, so the list belongs to the
        // exception it was built for.
        return StackOf({SourceFrame(data.ExceptionThreadID, u"Later", u"", u"Built", 0)});
    }
};

TEST(ExceptionInfoCallStack, DeferredStackIsBuiltOnceOnFirstRead) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    TBuilderLog::Calls = 0;
    DeferredCallStackBuilder = &TBuilderLog::Build;
    auto info = Make(ExceptionData(u"EAbort", u"x"), TEmberExceptionInfo::NoCallStackYet);
    EXPECT_EQ(TBuilderLog::Calls, 0);
    // The first read runs the builder and the second must answer from the stored list, which
    // leaves the counter at 1.
    EXPECT_EQ(U8(info->CallStack()[0]->Location.ProcedureName), "Built");
    EXPECT_EQ(U8(info->CallStack()[0]->Location.ProcedureName), "Built");
    EXPECT_EQ(TBuilderLog::Calls, 1);
    // The builder is handed the completed data. Its address and stack point must equal what the
    // object reports, not just what the caller passed in.
    EXPECT_EQ(TBuilderLog::Address, info->Address());
    EXPECT_EQ(TBuilderLog::StackPoint, info->StackPoint());
    // Put back to null because another test relies on no builder being installed when it expects
    // the assertion.
    DeferredCallStackBuilder = nullptr;
}

// A tracer over a table that stands for the exception's stack: what it
// holds changes once the exception unwinds.
struct TTableTracer {
    // The return addresses to report. A test changes them between creation and the first read, so
    // a second trace would give different frames from the recorded ones.
    static inline std::vector<std::uintptr_t> Returns;
    static inline int Runs = 0;
    static inline std::uintptr_t Start = 0, Top = 0;
    // One function serves whichever method number is asked for and ignores it. It counts its runs
    // and remembers the bounds, so a test can tell both whether tracing took place and over which
    // range.
    static void Run(int, void*, std::uintptr_t start, std::uintptr_t top, void* data, TTraceCollector collector) {
        ++Runs;
        Start = start;
        Top = top;
        // Entry i is reported as lying at start + 8 * i, so three entries from start S are given
        // the slots S, S + 8 and S + 16. The collector ends the walk by answering false.
        for (std::size_t i = 0; i < Returns.size(); ++i)
            if (!collector(start + 8 * i, Returns[i], data, true)) break;
    }
    static inline std::vector<std::uintptr_t> Replayed;
    static inline bool HadReplay = false;
    // A replay-aware builder receives the recorded frames, or null when none were recorded. It
    // plays them into Replayed and returns an empty list, since the test cares about the addresses
    // and not about the finished stack.
    static TOwnedStackList Build(const TExceptionData&, const TRecordedTraces* replay) {
        HadReplay = replay != nullptr;
        // Cleared first so that a build without a replay leaves an empty list, not the addresses
        // of an earlier build.
        Replayed.clear();
        // Only method 9 is replayed. The same table was traced for three methods, so this gives
        // its addresses once. The lambda captures nothing and writes to the static list instead.
        if (replay)
            replay->Replay(
                9, nullptr, [](std::uintptr_t, std::uintptr_t address, void*, bool) {
                    Replayed.push_back(address);
                    return true;
                });
        return StackOf({});
    }
};

TEST(ExceptionInfoCallStack, DeferredStackNamesTheFramesTakenAtCreation) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    // The whole set of services is saved and later assigned back, so further functions in it need
    // no separate restoring.
    const TCallStackServices saved = CallStackServices;
    // The addresses are invented, so everything is declared readable; otherwise the result would
    // depend on the memory of the test process.
    CallStackServices.IsReadable = [](std::uintptr_t, std::size_t) { return true; };
    // Number 9 is the one extra tracer reported as installed. Together with the two built-in
    // methods this gives the three runs expected below.
    CallStackServices.TracerInstalled = [](int n) { return n == 9; };
    CallStackServices.RunTracer = &TTableTracer::Run;
    TTableTracer::Runs = 0;
    TTableTracer::Returns = {0x401111, 0x402222, 0x403333};

    auto info = Make(ExceptionData(u"EAbort", u"x"), TEmberExceptionInfo::NoCallStackYet);
    // Remembered so that the later comparison shows that reading the stack added no run.
    const int runs = TTableTracer::Runs;
    EXPECT_EQ(runs, 3) << "the two built-in methods and the installed one, when the object is made";
    // Tracing happens after the bounds have been completed, so the tracer sees the same stack
    // point and top as the finished object reports.
    EXPECT_EQ(TTableTracer::Start, info->StackPoint());
    EXPECT_EQ(TTableTracer::Top, info->StackTop());
    ASSERT_NE(info->RecordedTraces(), nullptr);
    // From here on a new trace would find a single other address. Only the frames recorded at
    // creation can still produce the three original ones.
    TTableTracer::Returns = {0x409999};  // the stack after unwinding

    // The replay builder may be installed after the object was made, because it is looked up when
    // the stack is first read.
    DeferredCallStackReplayBuilder = &TTableTracer::Build;
    info->CallStack();
    // Hook and services are put back before the checks, so a failing check cannot leave them
    // behind.
    DeferredCallStackReplayBuilder = nullptr;
    CallStackServices = saved;
    EXPECT_TRUE(TTableTracer::HadReplay);
    EXPECT_EQ(TTableTracer::Replayed, (std::vector<std::uintptr_t>{0x401111, 0x402222, 0x403333}));
    EXPECT_EQ(TTableTracer::Runs, runs) << "nothing traced again";
    EXPECT_EQ(info->RecordedTraces(), nullptr) << "dropped once the stack is built";

    // The temporary list lives until the end of this statement. That is long enough because a
    // given list is copied during creation.
    auto eager = Make(ExceptionData(u"EAbort", u"x"), StackOf({}).get());
    EXPECT_EQ(eager->RecordedTraces(), nullptr) << "a given stack needs no frames";
}

TEST(ExceptionInfoCallStack, DeferredStackOfAMakerThatKeepsTheFramesTracesNothing) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    const TCallStackServices saved = CallStackServices;
    CallStackServices.IsReadable = [](std::uintptr_t, std::size_t) { return true; };
    CallStackServices.TracerInstalled = [](int n) { return n == 9; };
    CallStackServices.RunTracer = &TTableTracer::Run;
    TTableTracer::Runs = 0;
    TTableTracer::Returns = {0x401111};

    // This second marker also defers the stack but records nothing, for makers that hold the raw
    // frames themselves. The services are installed as in the test before, so zero runs come from
    // the marker and not from a missing tracer.
    auto info = Make(ExceptionData(u"EAbort", u"x"), TEmberExceptionInfo::RawFramesKeptByMaker);
    EXPECT_EQ(TTableTracer::Runs, 0);
    EXPECT_EQ(info->RecordedTraces(), nullptr);
    EXPECT_FALSE(info->HasCallStack());

    // Set to true beforehand so that finding false afterwards proves two things: the builder ran,
    // and it was given no replay.
    TTableTracer::HadReplay = true;
    DeferredCallStackReplayBuilder = &TTableTracer::Build;
    info->CallStack();
    DeferredCallStackReplayBuilder = nullptr;
    CallStackServices = saved;
    EXPECT_FALSE(TTableTracer::HadReplay) << "the maker's builder finds its own frames";
    EXPECT_EQ(TTableTracer::Runs, 0);
    EXPECT_TRUE(info->HasCallStack());
}

// ---- flags ----

TEST(ExceptionInfoFlags, OneWayFlagsRefuseToGoBack) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    info->SetHandled(false);  // false -> false is allowed
    info->SetHandled(true);
    // The refused call must leave the flag as it was, which the next line checks; the exception
    // comes before any change.
    EXPECT_THROW(info->SetHandled(false), EAssertionFailed);
    EXPECT_TRUE(info->Handled());
    // Going back needs this separate call. The setter refuses it, so handled cannot be lost
    // through an ordinary assignment.
    info->ResetHandled();
    EXPECT_FALSE(info->Handled());

    info->SetFailed(true);
    EXPECT_THROW(info->SetFailed(false), EAssertionFailed);
    EXPECT_TRUE(info->Failed());

    EXPECT_TRUE(info->Active());
    // One call changes two states: processed is set and active is cleared. Since processed cannot
    // be taken back through its setter, neither can this end of the active time.
    info->SetProcessed(true);
    EXPECT_FALSE(info->Active()) << "processing ends the active time";
    EXPECT_THROW(info->SetProcessed(false), EAssertionFailed);
    EXPECT_TRUE(info->Processed());
}

// ---- kind detection ----

TEST(ExceptionInfoKind, SynchronizedAndUnitStepExceptionsAreRecognised) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    // Frames are listed from the innermost to the outermost. CheckSynchronize counts only as the
    // last frame and only in unit Classes, so swapping the two frames of that row turns true into
    // false. InitUnits may stand anywhere but must be in System and outside a class. FinalizeUnits
    // counts in whatever unit or class it appears. The two global flags make an exception an
    // initialization one without regard to its frames.
    const struct {
        const char* Name;
        std::vector<TEmberDebugInfo> Frames;
        bool Init, Finalization, Synch, InitExc;
    } cases[] = {
        {"plain", {SourceFrame(7, u"Main", u"", u"Run", 0)}, false, false, false, false},
        {"outermost CheckSynchronize of Classes",
         {SourceFrame(7, u"Main", u"", u"Run", 0), SourceFrame(7, u"Classes", u"", u"CheckSynchronize", 3)},
         false, false, true, false},
        {"CheckSynchronize not outermost",
         {SourceFrame(7, u"Classes", u"", u"CheckSynchronize", 3), SourceFrame(7, u"Main", u"", u"Run", 0)},
         false, false, false, false},
        {"CheckSynchronize of another unit",
         {SourceFrame(7, u"Main", u"", u"Run", 0), SourceFrame(7, u"Threads", u"", u"CheckSynchronize", 3)},
         false, false, false, false},
        {"InitUnits of System",
         {SourceFrame(7, u"Main", u"", u"Run", 0), SourceFrame(7, u"System", u"", u"InitUnits", 1),
          SourceFrame(7, u"Main", u"", u"WinMain", 0)},
         false, false, false, true},
        {"InitUnits of a class", {SourceFrame(7, u"System", u"TRunner", u"InitUnits", 1)}, false, false, false, false},
        {"InitUnits of another unit", {SourceFrame(7, u"Units", u"", u"InitUnits", 1)}, false, false, false, false},
        {"FinalizeUnits anywhere", {SourceFrame(7, u"Units", u"TRunner", u"FinalizeUnits", 1)}, false, false, false,
         true},
        {"during initialization", {SourceFrame(7, u"Main", u"", u"Run", 0)}, true, false, false, true},
        {"during finalization", {SourceFrame(7, u"Main", u"", u"Run", 0)}, false, true, false, true},
        {"empty stack", {}, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Frames are added one by one because their number differs from row to row, down to the
        // empty stack.
        auto stack = NewDefaultStackList();
        for (const auto& f : c.Frames) stack->Add(f);
        auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
        // The flags are set after creation, so the rows pass only if they are consulted when the
        // kind is asked for.
        InInitialization = c.Init;
        InFinalization = c.Finalization;
        // Both answers are taken while the flags are set and checked after they are cleared, so a
        // failed check cannot leave a global flag raised.
        const bool synch = info->SynchronizeException(), initExc = info->InitializationException();
        InInitialization = false;
        InFinalization = false;
        EXPECT_EQ(synch, c.Synch) << c.Name;
        EXPECT_EQ(initExc, c.InitExc) << c.Name;
    }
}

TEST(ExceptionInfoKind, DetectionRunsOnceAndTheSettersOverride) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({SourceFrame(7, u"Classes", u"", u"CheckSynchronize", 0)});
    auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    EXPECT_TRUE(info->SynchronizeException());
    // The stack still ends in CheckSynchronize, so detecting again would answer true. The false on
    // the next line shows that the set value is kept and detection is not repeated.
    info->SetSynchronizeException(false);
    EXPECT_FALSE(info->SynchronizeException());
    info->SetInitializationException(true);
    EXPECT_TRUE(info->InitializationException());
}

// ---- bug identifier ----

struct TBugCase {
    std::u16string Type, Message;
    std::vector<TEmberDebugInfo> Frames;
    // Rows that give only type, message and frames use this module. The rows about folders and
    // file names give their own.
    std::u16string Module = u"C:\\Program Files\\Midlark\\midlark.exe";
};

// Each call makes a new stack and a new object, so no identifier kept from an earlier case can
// make two results look equal.
std::u16string BugIDOf(const TBugCase& c) {
    auto stack = NewDefaultStackList();
    for (const auto& f : c.Frames) stack->Add(f);
    auto info = Make(ExceptionData(c.Type, c.Message, c.Module), stack.get());
    return info->BugIDStr();
}

TEST(ExceptionInfoBugID, EqualFailuresShareTheIdentifier) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    const auto a = SourceFrame(7, u"Unit1", u"TForm1", u"Button1Click", 3);
    const auto b = SourceFrame(7, u"Controls", u"TControl", u"Click", 1);
    const auto c = SourceFrame(7, u"Forms", u"TApplication", u"Run", 9);
    const auto c2 = SourceFrame(7, u"Forms", u"TApplication", u"Idle", 4);
    // Thread 8 among frames of thread 7: skipped for an ordinary exception but counted for a leak.
    const auto otherThread = SourceFrame(8, u"Worker", u"", u"Execute", 5);
    // Differs from the first frame only in the last value, 4 instead of 3, which is enough to
    // change the identifier.
    const auto aLine = SourceFrame(7, u"Unit1", u"TForm1", u"Button1Click", 4);
    // The offset is the address less the module base: 0x7FF01234 - 0x7FF00000 = 0x1234. The moved
    // library gives 0x6FF01234 - 0x6FF00000 = 0x1234 as well, with another folder and letter case,
    // so both count as the same place. The third frame gives 0x1238 and does not.
    const auto lib = ModuleFrame(7, u"C:\\Windows\\System32\\kernel32.dll", 0x7FF00000, 0x7FF01234);
    const auto libMoved = ModuleFrame(7, u"D:\\Other\\KERNEL32.DLL", 0x6FF00000, 0x6FF01234);
    const auto libOther = ModuleFrame(7, u"C:\\Windows\\System32\\kernel32.dll", 0x7FF00000, 0x7FF01238);
    // An ordinary exception is identified by its class without regard to case, the module's file
    // name and the first two frames of its own thread. So {a, otherThread, b} equals {a, b}, and a
    // changed third frame makes no difference. Leaks also take in the message, frames beyond the
    // second and frames of other threads.
    const struct {
        const char* Name;
        TBugCase A, B;
        bool Equal;
    } cases[] = {
        {"messages differ", {u"EAccessViolation", u"Read of 0", {a, b}}, {u"EAccessViolation", u"Read of 4", {a, b}},
         true},
        {"third frame differs", {u"EAbort", u"x", {a, b, c}}, {u"EAbort", u"x", {a, b, c2}}, true},
        {"a third frame added", {u"EAbort", u"x", {a, b}}, {u"EAbort", u"x", {a, b, c}}, true},
        {"another thread's frame skipped", {u"EAbort", u"x", {a, otherThread, b}}, {u"EAbort", u"x", {a, b}}, true},
        {"class name case", {u"EAbort", u"x", {a, b}}, {u"EABORT", u"x", {a, b}}, true},
        {"module offset, not address", {u"EAbort", u"x", {lib, b}}, {u"EAbort", u"x", {libMoved, b}}, true},
        {"module folder ignored",
         {u"EAbort", u"x", {a, b}, u"C:\\A\\midlark.exe"},
         {u"EAbort", u"x", {a, b}, u"D:\\B\\midlark.exe"},
         true},
        {"second frame differs", {u"EAbort", u"x", {a, b}}, {u"EAbort", u"x", {a, c}}, false},
        {"line offset differs", {u"EAbort", u"x", {a, b}}, {u"EAbort", u"x", {aLine, b}}, false},
        {"class differs", {u"EAbort", u"x", {a, b}}, {u"EConvertError", u"x", {a, b}}, false},
        {"module offset differs", {u"EAbort", u"x", {lib, b}}, {u"EAbort", u"x", {libOther, b}}, false},
        {"module file differs", {u"EAbort", u"x", {a, b}, u"C:\\A\\midlark.exe"}, {u"EAbort", u"x", {a, b}, u"C:\\A\\fadrel.dll"},
         false},
        {"leak messages differ", {u"EMemoryLeak", u"3 blocks", {a}}, {u"EMemoryLeak", u"4 blocks", {a}}, false},
        {"leak third frame differs", {u"EMemoryLeak", u"m", {a, b, c}}, {u"EMemoryLeak", u"m", {a, b, c2}}, false},
        {"leak frame of another thread counts", {u"EResourceLeak", u"m", {a, otherThread}},
         {u"EResourceLeak", u"m", {a}}, false},
    };
    for (const auto& k : cases) {
        const std::u16string x = BugIDOf(k.A), y = BugIDOf(k.B);
        // A 32-bit identifier is written as eight hexadecimal digits, padded with zeros on the
        // left. Only the upper four come from the hash, so a new row in the unequal group could
        // collide by chance; its values then need changing.
        ASSERT_EQ(x.size(), 8u) << k.Name;
        if (k.Equal)
            EXPECT_EQ(U8(x), U8(y)) << k.Name;
        else
            EXPECT_NE(U8(x), U8(y)) << k.Name;
    }
}

TEST(ExceptionInfoBugID, LowWordIsOneForLeaksAndZeroOtherwise) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    const auto a = SourceFrame(7, u"Unit1", u"TForm1", u"Button1Click", 3);
    // Leaks are recognised by the exact class name. "ememoryleak" and "EMemoryLeakX" both get
    // 0000, although letter case is ignored when the name goes into the hash.
    const struct {
        const char16_t* Type;
        const char* Low;
    } cases[] = {{u"EMemoryLeak", "0001"}, {u"EResourceLeak", "0001"}, {u"EAbort", "0000"},
                 {u"EMemoryLeakX", "0000"}, {u"ememoryleak", "0000"}};
    for (const auto& c : cases) {
        // The first four characters are the hash and the last four the custom value, which is why
        // the text is cut at 4.
        const std::string id = U8(BugIDOf({c.Type, u"m", {a}}));
        EXPECT_EQ(id.substr(4), c.Low) << U8(c.Type);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "upper-case digits";
    }
}

TEST(ExceptionInfoBugID, SourceLayoutOfBothFrameForms) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    // Covers a frame with source information and a negative offset, a frame known only by its
    // module, and a third frame that must not appear in the text.
    auto stack = StackOf({SourceFrame(7, u"Unit1", u"TForm1", u"Button1Click", -2),
                          ModuleFrame(7, u"C:\\Windows\\KERNEL32.dll", 0x7FF00000, 0x7FF01234),
                          SourceFrame(7, u"Forms", u"", u"Run", 1)});
    auto info = Make(ExceptionData(u"EAccessViolation", u"Bad"), stack.get());
    // Each item is lower-cased and closed by a zero character. Source frames give u, c, p and o
    // items, module frames an m item and an o item. Offsets are decimal: 0x7FF01234 - 0x7FF00000
    // is 0x1234, written as o4660. The pieces are added separately because a zero inside a literal
    // would end the text there.
    const std::u16string expected = std::u16string(u"midlark") + u'\0' + u"midlark.exe" + u'\0' + u"eaccessviolation" +
                                    u'\0' + u"uunit1" + u'\0' + u"ctform1" + u'\0' + u"pbutton1click" + u'\0' +
                                    u"o-2" + u'\0' + u"mkernel32.dll" + u'\0' + u"o4660" + u'\0' + u"r" + u'\0' +
                                    u"r" + u'\0';
    EXPECT_EQ(U8(info->BugIDSource()), U8(expected));

    auto leakStack = StackOf({SourceFrame(7, u"Unit1", u"", u"Make", 0), SourceFrame(9, u"Unit2", u"", u"Use", 1)});
    auto leak = Make(ExceptionData(u"EMemoryLeak", u"2 Blocks"), leakStack.get());
    // A leak puts its message after the class, with the final stop already added and in lower
    // case. Frames without a class still give a bare c item, so the sequence stays regular. The
    // frame of thread 9 is included, and the two r items of the ordinary form are absent.
    const std::u16string leakExpected = std::u16string(u"midlark") + u'\0' + u"midlark.exe" + u'\0' + u"ememoryleak" +
                                        u'\0' + u"2 blocks." + u'\0' + u"uunit1" + u'\0' + u"c" + u'\0' + u"pmake" +
                                        u'\0' + u"o0" + u'\0' + u"uunit2" + u'\0' + u"c" + u'\0' + u"puse" + u'\0' +
                                        u"o1" + u'\0';
    EXPECT_EQ(U8(leak->BugIDSource()), U8(leakExpected));
}

TEST(ExceptionInfoBugID, NativeErrorObjectsRefineTheClass) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    // Only the address of this variable matters. The error code and the object's message are
    // answered by the environment.
    int object = 0;
    // The class item gets a suffix that depends on the class. EOSError adds its code as an
    // unsigned decimal, so 0xFFFFFFFF gives 4294967295 and not -1. EOleSysError adds hexadecimal
    // digits, and EDatabaseError the object's message in lower case. An object not marked native
    // gets no suffix, even though the environment has a code ready.
    const struct {
        const char16_t* Type;
        bool Native;
        std::uint32_t Code;
        const char16_t* ObjectMessage;
        const char* Part;
    } cases[] = {
        {u"EOSError", true, 5, u"", "eoserror_5"},
        {u"EOSError", true, 0xFFFFFFFF, u"", "eoserror_4294967295"},
        {u"EOleSysError", true, 0x80004005, u"", "eolesyserror_80004005"},
        {u"EDatabaseError", true, 0, u"Table Busy", "edatabaseerror_table busy"},
        {u"EOSError", false, 5, u"", "eoserror"},
    };
    for (const auto& c : cases) {
        env.ErrorCode = c.Code;
        env.HasErrorCode = true;
        env.ObjectMessage = c.ObjectMessage;
        TExceptionData data = ExceptionData(c.Type, u"m");
        data.ExceptionObject = &object;
        data.ExceptionNative = c.Native;
        // With no frames the source ends after the class item, so the whole expected text can be
        // written from the part alone.
        auto stack = StackOf({});
        auto info = Make(data, stack.get());
        const std::u16string expected = std::u16string(u"midlark") + u'\0' + u"midlark.exe" + u'\0' +
                                        Utf8ToUtf16(c.Part) + u'\0';
        EXPECT_EQ(U8(info->BugIDSource()), U8(expected)) << c.Part;
    }
}

TEST(ExceptionInfoBugID, CustomValueSurvivesANewCallStack) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto first = StackOf({SourceFrame(7, u"Unit1", u"", u"A", 1)});
    auto second = StackOf({SourceFrame(7, u"Unit2", u"", u"B", 2)});
    auto info = Make(ExceptionData(u"EAbort", u"x"), first.get());
    const std::u16string before = info->BugIDStr();
    info->SetCustomID(7);
    // The custom value replaces the last four digits and leaves the hash alone: 7 is written as
    // 0007 after the same first four digits.
    EXPECT_EQ(U8(info->BugIDStr()), U8(before.substr(0, 4) + u"0007"));
    EXPECT_EQ(info->CustomID(), 7);

    // A new stack makes the old hash invalid but not the custom value. The identifier is computed
    // again at the next read, with 7 still in the low word.
    info->SetCallStack(*second);
    // An untouched object with the same stack serves as the reference for the new hash. Only the
    // first four digits are compared, because its low word holds the default 0.
    auto fresh = Make(ExceptionData(u"EAbort", u"x"), second.get());
    const std::u16string after = info->BugIDStr();
    EXPECT_EQ(U8(after.substr(0, 4)), U8(fresh->BugIDStr().substr(0, 4))) << "hash of the new stack";
    EXPECT_NE(U8(after.substr(0, 4)), U8(before.substr(0, 4)));
    EXPECT_EQ(U8(after.substr(4)), "0007");
}

TEST(ExceptionInfoBugID, CustomValueBeforeTheFirstComputation) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({SourceFrame(7, u"Unit1", u"", u"A", 1)});
    auto info = Make(ExceptionData(u"EMemoryLeak", u"x"), stack.get());
    auto twin = Make(ExceptionData(u"EMemoryLeak", u"x"), stack.get());
    // Set before any identifier exists. The later computation would put 1 in the low word for a
    // leak, and must not overwrite the value already chosen.
    info->SetCustomID(0x2A);
    EXPECT_EQ(info->BugID() & 0xFFFF, 0x2Au);
    // The twin was never given a custom value, so equal upper words show that the value does not
    // enter the hash.
    EXPECT_EQ(info->BugID() >> 16, twin->BugID() >> 16);
}

TEST(ExceptionInfoBugID, SetIdentifierIsKeptAndLeavesTheSourceAlone) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    // A value with leading zeros also checks the padding to eight digits.
    info->SetBugID(0x00ABCDEF);
    EXPECT_EQ(U8(info->BugIDStr()), "00ABCDEF");
    // Asking for the source must not start a computation either, since that would replace the
    // identifier that was set.
    EXPECT_EQ(info->BugIDSource(), u"");
}

struct TBugIDHandler {
    // The handler is registered through a cast to an untyped pointer, so the compiler cannot check
    // this signature. It has to match the way the event is called. The hash arrives by reference,
    // and extra points to the 16-bit custom value.
    static void Change(void*, TEmberExceptionInfo*, std::uint16_t& word, void* extra, bool&) {
        // Flipping all 16 bits is sure to change the hash: 0x1234 would become 0xEDCB. The check
        // can then predict the result from the hash obtained without a handler.
        word = static_cast<std::uint16_t>(word ^ 0xFFFF);
        *static_cast<std::uint16_t*>(extra) = 9;
    }
};

TEST(ExceptionInfoBugID, HandlersChangeHashAndDefaultCustomValue) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({SourceFrame(7, u"Unit1", u"", u"A", 1)});
    auto plain = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    // Computed before the handler is registered. The identifier is worked out on demand, so asking
    // later would include the handler's change.
    const std::uint32_t before = plain->BugID();
    const TMethod handler{reinterpret_cast<void*>(&TBugIDHandler::Change), nullptr};
    RegisterEventHandler(TEventList::CustomBugID, handler, false);
    auto changed = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    const std::uint32_t after = changed->BugID();
    // Removed only after BugID has been read, because reading it is what runs the handler. It must
    // be removed before the test ends, since the registration is global.
    UnregisterEventHandler(TEventList::CustomBugID, handler);
    EXPECT_EQ(after >> 16, (before >> 16) ^ 0xFFFFu);
    EXPECT_EQ(after & 0xFFFF, 9u);
}

// ---- variables ----

TEST(ExceptionInfoVariables, NamesResolveCaseInsensitivelyAfterTheLibrarysOwn) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    // Versions are looked up by full path. The module of this library has no entry, which is why
    // its version is expected as 0.0.0.0. It shares the file name fadrel.dll with the exception's
    // module but lies in another folder, so a lookup by name alone would give the wrong version.
    env.Versions[env.Executable] = u"1.2.3.4";
    env.Versions[u"D:\\Plugins\\fadrel.dll"] = u"2.0.0.1";
    auto stack = StackOf({SourceFrame(7, u"Unit1", u"", u"A", 1)});
    auto info = Make(ExceptionData(u"EAbort", u"Stopped", u"D:\\Plugins\\fadrel.dll"), stack.get());
    const std::string id = U8(info->BugIDStr());
    // BugID is known with and without the leading underscore, in whatever letter case. An unknown
    // or empty name answers an empty text and raises no error.
    const struct {
        const char16_t* Name;
        std::string Value;
    } cases[] = {
        {u"bugid", id},
        {u"BUGID", id},
        {u"_bugid", id},
        {u"_BugID", id},
        {u"_ExceptType", "EAbort"},
        {u"_exceptmsg", "Stopped."},
        {u"_ExceptModulePath", "D:\\Plugins\\"},
        {u"_ExceptModuleName", "fadrel.dll"},
        {u"_ExceptModuleDesc", "display of D:\\Plugins\\fadrel.dll"},
        {u"_ExceptModuleVer", "2.0.0.1"},
        {u"_MainModuleDesc", "display of C:\\Program Files\\Midlark\\midlark.exe"},
        {u"_MainModuleVer", "1.2.3.4"},
        {u"_ThisModuleDesc", "display of C:\\Program Files\\Midlark\\fadrel.dll"},
        {u"_ThisModuleVer", "0.0.0.0"},
        {u"_Unknown", ""},
        {u"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(info->GetVariable(c.Name)), c.Value) << U8(c.Name);

    // A variable of the same name in the environment goes before the object's own, so "EAbort" is
    // no longer answered.
    env.Variables[u"_ExceptType"] = u"from the library";
    EXPECT_EQ(U8(info->GetVariable(u"_ExceptType")), "from the library");
    // A known name between two percent signs is replaced. After the module name one sign is left
    // over, and the rest, "% 100%", is kept as it stands because " 100" names no variable.
    EXPECT_EQ(U8(info->ExpandVariables(u"[%_ExceptType%] %BugID% %_ExceptModuleName%% 100%")),
              "[from the library] " + id + " fadrel.dll% 100%");
}

TEST(ExceptionInfoVariables, CallStackVariableIsTheCompactTextJoinedByLineBreaks) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto first = SourceFrame(7, u"Unit1", u"", u"A", 1), second = SourceFrame(7, u"Unit2", u"", u"B", 2);
    // The two addresses differ in every digit pair, so finding one in the text cannot be mistaken
    // for finding the other.
    first.Location.Address = 0x401A1A;
    second.Location.Address = 0x402B2B;
    auto stack = StackOf({first, second});
    auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    const std::string text = U8(info->GetVariable(u"_CallStack"));
    // The positions prove the layout: first address, line break, second address. The later search
    // starts at brk + 2, just behind the two characters of the break, and must find no other.
    const std::size_t a = text.find("401A1A"), b = text.find("402B2B"), brk = text.find("\r\n");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(brk, std::string::npos) << text;
    EXPECT_LT(a, brk);
    EXPECT_LT(brk, b);
    EXPECT_EQ(text.find("\r\n", brk + 2), std::string::npos) << "one break between two lines, none after";
    EXPECT_EQ(text.find('|'), std::string::npos) << "not the table layout";
}

// ---- lazy captures ----

TEST(ExceptionInfoCapture, EarlyCaptureTakesEverythingAtCreation) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    auto early = TEmberExceptionInfo::Create(ExceptionData(u"EAbort", u"x"), true, stack.get());
    // The exact count is checked straight after creation, before anything is read. The same count
    // after all the reads below shows that the answers come from the capture; a value added to the
    // early capture changes this number.
    EXPECT_EQ(env.WindowQueries, 8);
    EXPECT_EQ(env.ProcessRefreshes, 1);
    EXPECT_EQ(early->ActiveForm(), 0x10010u);
    EXPECT_EQ(U8(early->ActiveFormClass()), "FormClass#1");
    EXPECT_EQ(U8(early->ActiveFormText()), "FormText#1");
    EXPECT_EQ(U8(early->ActiveControlClass()), "ControlClass#2");
    EXPECT_EQ(U8(early->ActiveControlText()), "ControlText#2");
    EXPECT_EQ(early->Cursor(), 0x10030u);
    EXPECT_EQ(early->CursorPos(), (TCursorPoint{120, 45}));
    EXPECT_EQ(early->Processes().Count(), 1);
    EXPECT_EQ(env.WindowQueries, 8) << "nothing asked again";
    EXPECT_EQ(env.ProcessRefreshes, 1);
}

TEST(ExceptionInfoCapture, LateCaptureAsksOnFirstRead) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    auto late = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    EXPECT_EQ(env.WindowQueries, 0);
    EXPECT_EQ(env.ProcessRefreshes, 0);
    // Reading one text asks only for what it needs, the focused control and then that control's
    // text. Other window data stay unread.
    EXPECT_EQ(U8(late->ActiveControlText()), "ControlText#2");
    EXPECT_EQ(env.WindowQueries, 2) << "focus, then its text";
    EXPECT_EQ(U8(late->ActiveControlText()), "ControlText#2");
    EXPECT_EQ(env.WindowQueries, 2);
    EXPECT_EQ(late->Processes().Count(), 1);
    EXPECT_EQ(late->Processes().Count(), 1);
    EXPECT_EQ(env.ProcessRefreshes, 1);
}

TEST(ExceptionInfoCapture, LeaksNeverListProcesses) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    // Both modes matter: early capture would otherwise take the process list during creation, and
    // late capture at the first read. A leak gives an empty list in either case.
    for (bool early : {false, true}) {
        auto leak = TEmberExceptionInfo::Create(ExceptionData(u"EMemoryLeak", u"x"), early, stack.get());
        EXPECT_TRUE(leak->IsLeak());
        EXPECT_EQ(leak->Processes().Count(), 0);
    }
    EXPECT_EQ(env.ProcessRefreshes, 0);
}

TEST(ExceptionInfoCapture, StackDumpCopiesSixteenReadableSlotsOnly) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    constexpr std::size_t size = TEmberExceptionInfo::kStackDumpSize;
    // The dump covers sixteen slots of pointer size, so its length in bytes follows the platform:
    // 64 with 4-byte pointers and 128 with 8-byte ones.
    static_assert(size == 16 * sizeof(void*));
    env.Base = 0x12F000;
    // The readable block holds 40 bytes more than a dump. Because 7 is odd, i * 7 does not repeat
    // within 256 bytes, so a dump taken from a shifted position cannot match by accident.
    for (std::size_t i = 0; i < size + 40; ++i) env.Bytes.push_back(static_cast<std::uint8_t>(i * 7));
    auto stack = StackOf({});
    auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    EXPECT_EQ(info->StackDump(), nullptr);
    // From offset 41 the last byte would lie just outside the block. The capture takes all or
    // nothing, so no shortened dump may appear.
    info->CaptureStackDump(env.Base + 41);  // one byte short
    EXPECT_EQ(info->StackDump(), nullptr);
    // From offset 40 the dump ends exactly with the last readable byte, the furthest start that
    // still works.
    info->CaptureStackDump(env.Base + 40);
    ASSERT_NE(info->StackDump(), nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(info->StackDump(), info->StackDump() + size),
              std::vector<std::uint8_t>(env.Bytes.begin() + 40, env.Bytes.end()));
}

// ---- options ----

TEST(ExceptionInfoOptions, PrivateCopyOfTheLibrarysOptions) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto library = CreateObject<TEmberModuleOptions>(u"midlark.exe");
    library->WriteOptionString(u"_Marker", u"library");
    // The environment holds a plain pointer here, so the library's options have to outlive their
    // use by the objects under test.
    env.LibraryOptions = library.get();
    auto stack = StackOf({});
    auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    EXPECT_EQ(info->GetOptionsOrCurrent(), nullptr) << "no copy made yet";
    EXPECT_EQ(&info->OptionsForReading(), library.get());
    // Changed after the object was made and still seen by it, because reading goes to the
    // library's options until a private copy exists.
    library->SetBool(u"boCatchHandledExceptions", true);
    // Needed for the next check: the option asks about handled exceptions, so it has an effect
    // only on one marked as handled.
    info->SetHandled(true);
    EXPECT_TRUE(MustShowDialog(*info, false)) << "the library's choice";
    EXPECT_EQ(info->GetOptionsOrCurrent(), nullptr) << "read without a copy";
    // The first call makes the private copy, and later reads go to it. Calling this just to read
    // would cut the object off from later changes to the library's options, which is what
    // OptionsForReading avoids.
    TEmberModuleOptions& copy = info->Options();
    EXPECT_NE(&copy, library.get());
    EXPECT_EQ(U8(copy.ModuleName()), "midlark.exe");
    EXPECT_EQ(U8(copy.ReadOptionString(u"_Marker", u"")), "library");
    copy.WriteOptionString(u"_Marker", u"changed");
    EXPECT_EQ(U8(library->ReadOptionString(u"_Marker", u"")), "library");
    EXPECT_EQ(info->GetOptionsOrCurrent(), &copy);
    EXPECT_EQ(&info->OptionsForReading(), &copy);
    // The library's option is still true, so a false answer shows that the decision now follows
    // the copy.
    copy.SetBool(u"boCatchHandledExceptions", false);
    EXPECT_FALSE(MustShowDialog(*info, false)) << "the copy's choice once made";

    env.LibraryOptions = nullptr;
    auto bare = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    // Without library options there is nothing to read from, so even the reading call has to make
    // the private set. It starts with an empty module name.
    TEmberModuleOptions& made = bare->OptionsForReading();
    EXPECT_EQ(bare->GetOptionsOrCurrent(), &made) << "without library options the copy is made";
    EXPECT_EQ(U8(bare->Options().ModuleName()), "");
    auto assigned = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    assigned->SetOptions(*library);
    // The values come from the assigned options but the module name does not: it becomes the
    // executable's name instead of the source's "midlark.exe".
    EXPECT_EQ(U8(assigned->Options().ModuleName()), U8(env.Executable));
    EXPECT_EQ(U8(assigned->Options().ReadOptionString(u"_Marker", u"")), "library");
}

TEST(ExceptionInfoOptions, AssignmentsGoThroughTheOptionsCopy) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({SourceFrame(7, u"Unit1", u"", u"A", 1)});
    auto info = Make(ExceptionData(u"EAbort", u"Stopped"), stack.get());
    auto source = CreateObject<TEmberModuleOptions>(u"other.dll");
    source->WriteOptionString(u"_Marker", u"assigned");
    // Options given to the object end up in its private copy.
    info->Assign(source.get());
    EXPECT_EQ(U8(info->Options().ReadOptionString(u"_Marker", u"")), "assigned");

    auto target = CreateObject<TEmberModuleOptions>(u"target.dll");
    // The opposite direction: an options object as the target receives the values from the copy.
    CallAssignTo(*info, *target);
    EXPECT_EQ(U8(target->ReadOptionString(u"_Marker", u"")), "assigned");

    TStringListLowLevel lines;
    info->Assign(&lines);  // a string list gives nothing
    EXPECT_EQ(U8(info->Options().ReadOptionString(u"_Marker", u"")), "assigned");
    // For a string list as target the object writes its report text, which begins with the message
    // and a blank line.
    CallAssignTo(*info, lines);
    const std::string text = U8(lines.Text().view());
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(text.rfind("Stopped.\r\n\r\n", 0), 0u) << text;
    EXPECT_EQ(U8(info->ToString()).rfind("Stopped.\r\n\r\n", 0), 0u);

    auto stackTarget = NewDefaultStackList();
    EXPECT_THROW(CallAssignTo(*info, *stackTarget), EConvertError) << "other classes are refused";
}

// ---- exception object and reader ----

TExceptionReaderPtr FakeFromObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*);
// The descriptor names the function that makes the reader and the reader stores the descriptor's
// address, which is why the function is declared beforehand. The ancestry callback knows only
// EParent; the exception's own name is matched without it.
const TExceptionReaderClassDesc kFakeReader{u"TFakeReader", false, nullptr, &FakeFromObject,
                                            [](std::uintptr_t, std::u16string_view name) { return name == u"EParent"; },
                                            nullptr};
TExceptionReaderPtr FakeFromObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*) {
    // The reader carries class and message in its fields, and the info object takes them over when
    // its own are empty.
    auto reader = std::make_unique<TExceptionReader>(&kFakeReader, object, address);
    reader->FExceptionType = u"EFake";
    reader->FExceptionMessage = u"from the object";
    return reader;
}

TEST(ExceptionInfoObject, ReaderFillsTheDataAndAnswersAncestry) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    RegisterExceptionReader(&kFakeReader);
    int object = 0;
    auto stack = StackOf({});
    auto info = Make(ExceptionData(u"", u""), stack.get());
    EXPECT_EQ(info->Reader(), nullptr);
    // Class and message are still empty, so setting the object runs the registered reader and
    // fills the data from it.
    info->SetExceptionObject(&object);
    ASSERT_NE(info->Reader(), nullptr);
    EXPECT_EQ(U8(info->ExceptionClass()), "EFake");
    EXPECT_EQ(info->Info().ExceptionReaderClass, static_cast<const void*>(&kFakeReader));
    EXPECT_TRUE(info->IsChildClass(u"EFake"));
    EXPECT_TRUE(info->IsChildClass(u"EParent"));
    EXPECT_FALSE(info->IsChildClass(u"efake")) << "the exact name only";
    EXPECT_FALSE(info->IsChildClass(u"EOther"));

    int second = 0;
    // The object's own pointer changes while the data keep the first object, since class and
    // message were read from that one.
    info->SetExceptionObject(&second);  // the data are no longer empty: only stored
    EXPECT_EQ(info->ExceptionObject(), static_cast<const void*>(&second));
    EXPECT_EQ(info->Info().ExceptionObject, static_cast<const void*>(&object));

    // Detaching drops the reader and both object pointers but keeps the texts already read. The
    // exact class name can therefore still be matched, while the ancestry of EParent can no longer
    // be answered.
    info->DetachExceptionObject();
    EXPECT_EQ(info->Reader(), nullptr);
    EXPECT_EQ(info->Info().ExceptionObject, nullptr);
    EXPECT_EQ(info->Info().ExceptionReaderClass, nullptr);
    EXPECT_EQ(info->ExceptionObject(), nullptr);
    EXPECT_FALSE(info->IsChildClass(u"EParent"));
    EXPECT_TRUE(info->IsChildClass(u"EFake"));

    // The same reading takes place during creation when the data already carry an object. The
    // message passes through the usual completion and gains its final stop.
    TExceptionData data = ExceptionData(u"", u"");
    data.ExceptionObject = &object;
    auto made = Make(data, stack.get());
    EXPECT_EQ(U8(made->ExceptionMessage()), "from the object.");
    // Registered readers are shared by the whole process, so they are removed before another test
    // sets an object.
    ClearExceptionReaders();
}

// A reader of raised objects: their address is a return address, and the
// exception's address is the call before it.
TExceptionReaderPtr RaisedFromObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*);
const TExceptionReaderClassDesc kRaisedReader{u"TRaisedReader", false, nullptr, &RaisedFromObject, nullptr, nullptr};
TExceptionReaderPtr RaisedFromObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*) {
    // Steps back 5 bytes from the return address to the call: 0x401234 becomes 0x40122F.
    auto reader = std::make_unique<TExceptionReader>(&kRaisedReader, object, address - 5);
    reader->FExceptionType = u"EFrozenApplication";
    return reader;
}

TEST(ExceptionInfoObject, AnAddressTakenFromTheContextIsWhereTheThreadStands) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    RegisterExceptionReader(&kRaisedReader);
    int object = 0;
    constexpr std::uintptr_t kAt = 0x401234;
    struct Case {
        const char* Name;
        bool WithContext;
        std::uintptr_t InstructionPointer;
        bool ReadAlready;  // the data come from the reader: kAt is its call site
        std::uintptr_t Expected;
    };
    // The address is kept only when the context's instruction pointer equals it, for then it is
    // where the thread stands and not a return address. With 0x402000 in the context the reader's
    // 0x40122F is used. Data that already name their reader class have been stepped back once, and
    // doing it again would point before the call.
    const Case cases[] = {
        {"no context: the reader's call site", false, 0, false, kAt - 5},
        {"the context stands at the address: the address itself", true, kAt, false, kAt},
        {"the context stands elsewhere: the reader's call site", true, 0x402000, false, kAt - 5},
        {"read by the data's reader: its call site, not stepped back again", false, 0, true, kAt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TExceptionContextCopy context;
        // The registers are filled in for every row, but the context reaches the data only when
        // the row asks for it.
        context.SetRegister(TContextRegister::Ip, c.InstructionPointer);
        context.SetRegister(TContextRegister::Sp, 0x12F000);
        TExceptionData data = ExceptionData(u"", u"");
        data.ExceptionObject = &object;
        data.ExceptionAddress = kAt;
        if (c.ReadAlready) data.ExceptionReaderClass = &kRaisedReader;
        if (c.WithContext) data.ExceptionContext = &context;
        auto stack = StackOf({});
        auto info = Make(data, stack.get());
        EXPECT_EQ(info->Address(), c.Expected);
        // The class comes from the reader in every row, so keeping the given address does not mean
        // that the reader was passed over.
        EXPECT_EQ(U8(info->ExceptionClass()), "EFrozenApplication");
    }
    ClearExceptionReaders();
}

TEST(ExceptionInfoObject, AStackCopyTakenBeforeIsKept) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    auto info = Make(ExceptionData(u"EAbort", u"x"), stack.get());
    EXPECT_EQ(info->StackDump(), nullptr);
    std::uint8_t bytes[TEmberExceptionInfo::kStackDumpSize];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // A dump taken elsewhere can be handed in. The bytes are copied, which the wiping of the local
    // array on the next line proves.
    info->SetStackDump(bytes);
    std::memset(bytes, 0, sizeof bytes);
    ASSERT_NE(info->StackDump(), nullptr);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        EXPECT_EQ(info->StackDump()[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
}

// ---- life ----

struct TNotifyLog {
    // The senders are kept as addresses to compare and are not used as objects, because they may
    // already have been destroyed.
    static inline std::vector<TObject*> Senders;
    static void Deleted(void*, TObject* sender) { Senders.push_back(sender); }
};

// Reads the test's own process by plain copying and reports every address as readable. It suits
// only addresses with real storage behind them, so IsLiveObject has to turn address 0 away before
// it reads.
class TSelfMemory final : public TMemoryReader {
public:
    TSelfMemory() : TMemoryReader(sizeof(void*)) {}
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    bool IsReadable(std::uintptr_t, std::size_t) const noexcept override { return true; }
    bool IsExecutable(std::uintptr_t, std::size_t) const noexcept override { return false; }
};

TEST(ExceptionInfoLife, IdentifierMarksTheLiveObjectAndTheEndNotifiesOnce) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    // The object is placed in storage owned by the test, so its bytes can still be examined after
    // the destructor. Memory given back to the heap could not be read again.
    alignas(TEmberExceptionInfo) unsigned char storage[sizeof(TEmberExceptionInfo)];
    auto* info = ::new (storage) TEmberExceptionInfo(ExceptionData(u"EAbort", u"x"), false, stack.get());
    // Construction in place bypasses Create, so the steps after construction and before
    // destruction are called by hand.
    info->AfterConstruction();
    TSelfMemory memory;
    EXPECT_TRUE(TEmberExceptionInfo::IsLiveObject(reinterpret_cast<std::uintptr_t>(info), memory));
    // Twice the object's size is filled with a fixed pattern, so that a check that reads anywhere
    // within an object's extent stays inside the buffer and finds no identifier.
    std::vector<unsigned char> other(sizeof(TEmberExceptionInfo) * 2, 0x5A);
    EXPECT_FALSE(TEmberExceptionInfo::IsLiveObject(reinterpret_cast<std::uintptr_t>(other.data()), memory));
    EXPECT_FALSE(TEmberExceptionInfo::IsLiveObject(0, memory));
    TNotifyLog::Senders.clear();
    info->SetDeleteNotify(TNotifyEvent{&TNotifyLog::Deleted, nullptr});
    // Both steps run, and exactly one notification may result from the pair.
    info->BeforeDestruction();
    info->~TEmberExceptionInfo();
    ASSERT_EQ(TNotifyLog::Senders.size(), 1u);
    EXPECT_EQ(TNotifyLog::Senders[0], static_cast<TObject*>(info));
    // The storage still exists but its object has ended. The identifier must have been wiped
    // during destruction, or a stale address would pass as a live object.
    EXPECT_FALSE(TEmberExceptionInfo::IsLiveObject(reinterpret_cast<std::uintptr_t>(storage), memory));
}

TEST(ExceptionInfoLife, BaseExceptionIsTheEndOfTheChain) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto stack = StackOf({});
    auto outer = Make(ExceptionData(u"EAbort", u"1"), stack.get());
    auto middle = Make(ExceptionData(u"EAbort", u"2"), stack.get());
    auto inner = Make(ExceptionData(u"EAbort", u"3"), stack.get());
    // An exception without an inner one is its own base, so callers get an object and not null.
    EXPECT_EQ(outer->BaseException(), outer.get());
    // The links go from outer to middle to inner, and the walk follows them to the end: starting
    // at outer or at middle gives the same innermost object.
    outer->SetInnerException(middle.get());
    middle->SetInnerException(inner.get());
    EXPECT_EQ(outer->BaseException(), inner.get());
    EXPECT_EQ(middle->BaseException(), inner.get());
}

}  // namespace
}  // namespace tolvane::errorreport
