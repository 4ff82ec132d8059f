// The dialog chain over stand-ins for the system: whether a dialog is shown,
// the thread it runs in, which threads are paused, the registry by exact
// class name, and the chain itself with scripted dialogs (the values, the
// screenshot and the restart mark carried from one dialog to the next, the
// end at an unknown class, the runtime-event rule, panic, clean-up).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DialogChainFakes.h"
#include "EDialogChain.h"
#include "EDialogMessageBox.h"
#include "ELogBuilder.h"
#include "ESend.h"
#include "ETypes.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

// The framework prints narrow strings readably when a comparison fails, so UTF-16 texts are
// compared as UTF-8.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// ---- scripted dialogs: each Execute plays the next step of the script ----

enum class TSwitch { None, ToClass, ToDetailed };

// A default step answers 0 and does nothing else. Execute falls back to it when the script has run
// out, so a test that does not care about the answer can leave Steps empty.
struct TStep {
    std::int32_t Result = 0;
    TSwitch Switch = TSwitch::None;
    std::u16string NextClass;
    bool TakeShot = false;
    bool Terminate = false;
    bool Throws = false;
};
TStep Answer(std::int32_t result) { return {result, TSwitch::None, {}, false, false, false}; }
TStep Fail() { return {0, TSwitch::None, {}, false, false, true}; }
// Takes a screenshot, then switches.
TStep SwitchTo(std::u16string_view next, std::int32_t result, bool terminate = false) {
    return {result, TSwitch::ToClass, std::u16string(next), true, terminate, false};
}
// Leaves the switch to the base class's own SwitchToDetailedDialog and so names no class here; the
// screenshot is optional, unlike in SwitchTo.
TStep SwitchToDetailed(bool takeShot) { return {0, TSwitch::ToDetailed, {}, takeShot, false, false}; }

// What a dialog saw when it ran.
struct TSeen {
    // Filled at the start of Execute, before the dialog's step changes anything, so it shows what
    // the chain handed over and not what the dialog did itself. A Shot of 0 means that no
    // screenshot was held.
    std::u16string Class;
    bool Restarted = false;
    std::u16string Fallback;
    std::int32_t OldResult = 0;
    bool TerminateOld = false;
    bool Terminate = false;
    std::u16string AutoCrash;
    std::uintptr_t Shot = 0;
    std::thread::id Thread;
};

struct TScript {
    std::vector<TStep> Steps;
    // Counts on across dialogs: when the first one switches, the second takes the following step
    // of the same script.
    std::size_t Next = 0;
    std::vector<TSeen> Seen;
    // Runs inside Execute before the step (the worker-thread checks).
    std::function<void()> During;
};
// Global because the chain creates the dialogs itself from their class descriptors, which leaves a
// test no instance to configure. It has no lock: with a worker, the test reads the results only
// after the chain has ended.
TScript gScript;

class TScriptedDialog : public TBaseDialog {
    TOLVANE_CLASS(TScriptedDialog, TBaseDialog)

public:
    TScriptedDialog(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TBaseDialog(info, report) {}
    void ShowDialog(TResponse& response) override { response.SendResult = 0; }
    // Records first, then runs During, then plays the step. The order inside the step matters too:
    // screenshot and terminate mark come before the throw, and the result is set before a switch,
    // which may replace it.
    TResponse Execute() override {
        TEmberModuleOptions& options = GetOptions();
        gScript.Seen.push_back({DialogClassName(), Restarted(), options.GetNamedString(u"_DetailsFallbackClass"),
                                options.GetNamedInt(u"_OldSendResult"),
                                options.GetNamedBool(u"_TerminateApplication_old"),
                                options.GetNamedBool(u"_TerminateApplication"), options.GetNamedString(u"_AutoCrash"),
                                Screenshot(), std::this_thread::get_id()});
        if (gScript.During) gScript.During();
        const TStep step = gScript.Next < gScript.Steps.size() ? gScript.Steps[gScript.Next++] : TStep{};
        if (step.TakeShot) TakeScreenshot();
        if (step.Terminate) SetTerminateApplication(true);
        if (step.Throws) throw Exception(u"The scripted dialog failed.");
        FResponse.SendResult = step.Result;
        if (step.Switch == TSwitch::ToDetailed) SwitchToDetailedDialog();
        // A switch to a named class, done by hand through the options. The next class goes into
        // ExceptionDialogType, this dialog's name becomes the fallback, and its real result
        // travels in _OldSendResult while its own answer becomes kSendNotHandled. With
        // SwitchTo(u"TScriptedDialogB", 5) the second dialog therefore sees an old result of 5.
        if (step.Switch == TSwitch::ToClass) {
            options.SetString(u"ExceptionDialogType", step.NextClass);
            options.SetNamedString(u"_DetailsFallbackClass", DialogClassName());
            options.SetNamedInt(u"_OldSendResult", step.Result);
            FResponse.SendResult = kSendNotHandled;
        }
        return FResponse;
    }
};

class TScriptedDialogA final : public TScriptedDialog {
    TOLVANE_CLASS(TScriptedDialogA, TScriptedDialog)

public:
    using TScriptedDialog::TScriptedDialog;
    // Hides the base class's answer. Class descriptors report this value, and only a class that
    // says true here may run in a worker thread.
    static bool ThreadSafe() { return true; }
};

class TScriptedDialogB final : public TScriptedDialog {
    TOLVANE_CLASS(TScriptedDialogB, TScriptedDialog)

public:
    using TScriptedDialog::TScriptedDialog;
    static bool ThreadSafe() { return true; }
};

// Runs only in the main thread.
class TScriptedUnsafeDialog final : public TScriptedDialog {
    TOLVANE_CLASS(TScriptedUnsafeDialog, TScriptedDialog)

public:
    using TScriptedDialog::TScriptedDialog;
};

// Registered only after shut-down began.
class TLateDialog final : public TScriptedDialog {
    TOLVANE_CLASS(TLateDialog, TScriptedDialog)

public:
    using TScriptedDialog::TScriptedDialog;
};

class DialogChain : public DialogChainTest {
protected:
    // The base fixture goes first because it provides Info, which the builder is made from. The
    // script is global and would otherwise carry steps and records over from the previous test.
    void SetUp() override {
        DialogChainTest::SetUp();
        gScript = TScript{};
        RegisterDialogClass(RegisteredDialogClass<TScriptedDialogA>());
        RegisterDialogClass(RegisteredDialogClass<TScriptedDialogB>());
        RegisterDialogClass(RegisteredDialogClass<TScriptedUnsafeDialog>());
        Builder = NewLogBuilder(Info.get());
    }
    // The builder was made from the raw Info pointer, so it is released before the base fixture
    // cleans up.
    void TearDown() override {
        Builder.reset();
        DialogChainTest::TearDown();
    }
    // Starts a chain directly in the calling thread, without the choice of thread that
    // ShowDialogOfType makes. The option is set to the first class's name so that both agree at
    // the start; a dialog that switches then changes the option.
    TResponse Run(const TDialogClass& first, bool restartOrTerminate = false) {
        TResponse response;
        Options().SetString(u"ExceptionDialogType", first.Name);
        RunDialogChain(&first, Info.get(), Builder.get(), response, restartOrTerminate, nullptr);
        return response;
    }
    std::unique_ptr<TBaseLogBuilder> Builder;
};

// ---- the decisions ----

TEST_F(DialogChainTest, ADialogIsShownForUnhandledForcedAndChosenHandledExceptions) {
    struct Case {
        const char* Name;
        bool Handled, SafeCall, Force, CatchHandled, HandleSafeCall, Shown;
    };
    // The table amounts to: shown if unhandled, forced or boCatchHandledExceptions is set, or if
    // the exception is a safecall one and boHandleSafeCallExceptions is set. The fifth case shows
    // that the last option does nothing for an ordinary handled exception.
    const Case cases[] = {
        {"unhandled", false, false, false, false, false, true},
        {"handled", true, false, false, false, false, false},
        {"handled, forced", true, false, true, false, false, true},
        {"handled with boCatchHandledExceptions", true, false, false, true, false, true},
        {"handled, only boHandleSafeCallExceptions", true, false, false, false, true, false},
        {"handled safecall, only boHandleSafeCallExceptions", true, true, false, false, true, true},
        {"handled safecall with boCatchHandledExceptions", true, true, false, true, false, true},
        {"handled safecall without either", true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TExceptionData data;
        data.ExceptionMessage = u"x";
        // A new object for every case, because the handled mark is only ever set here and would
        // stay for the cases that follow.
        TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, false, Stack.get());
        if (c.Handled) info->SetHandled(true);
        info->SetSafeCallExpt(c.SafeCall);
        info->Options().SetBool(u"boCatchHandledExceptions", c.CatchHandled);
        info->Options().SetBool(u"boHandleSafeCallExceptions", c.HandleSafeCall);
        EXPECT_EQ(MustShowDialog(*info, c.Force), c.Shown);
    }
}

TEST(DialogThreadChoice, AWorkerOnlyForSafeClassesAndTheMainThreadOnlyForOthersThatNeedIt) {
    struct Case {
        bool ThreadSafe, NeedsSync, CanUseThread;
        TDialogThread Thread;
    };
    // All eight combinations. A worker needs a thread-safe class, no need for synchronising and
    // permission to use threads; the main thread is chosen for a class that is not thread-safe,
    // needs synchronising and has that permission. The other six stay with the caller, so without
    // the permission nothing ever moves.
    const Case cases[] = {
        {true, false, true, TDialogThread::Worker},       {true, true, true, TDialogThread::Caller},
        {false, true, true, TDialogThread::MainThread},   {false, false, true, TDialogThread::Caller},
        {true, false, false, TDialogThread::Caller},      {false, true, false, TDialogThread::Caller},
        {true, true, false, TDialogThread::Caller},       {false, false, false, TDialogThread::Caller},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ThreadSafe << c.NeedsSync << c.CanUseThread);
        EXPECT_EQ(ChooseDialogThread(c.ThreadSafe, c.NeedsSync, c.CanUseThread), c.Thread);
    }
}

TEST_F(DialogChainTest, PausedThreadsAreChosenByKindAndNeverTheCallerOrTheExceptionsThread) {
    // Three different ids, so that a thread can be recognised as the caller (10), the exception's
    // thread (20) or neither (30).
    constexpr std::uint32_t kCaller = 10, kFaulting = 20, kOther = 30;
    struct Case {
        const char* Name;
        TPauseCandidate Thread;
        bool Windows, RTL, NotMain, Paused;
    };
    const TPauseCandidate windowsThread{kOther, true, false, false};
    const TPauseCandidate rtlThread{kOther, false, true, false};
    // The main thread counts as a runtime thread as well, so boPauseRTLThreads reaches it unless
    // boDoNotPauseMainThread takes it out again.
    const TPauseCandidate mainThread{kOther, false, true, true};
    // The last two cases belong to both kinds and have both pause options on, so only their ids
    // can be the reason that they are left running.
    const Case cases[] = {
        {"Windows thread, boPauseWindowsThreads", windowsThread, true, false, false, true},
        {"Windows thread, only boPauseRTLThreads", windowsThread, false, true, false, false},
        {"runtime thread, boPauseRTLThreads", rtlThread, false, true, false, true},
        {"runtime thread, only boPauseWindowsThreads", rtlThread, true, false, false, false},
        {"main thread, boPauseRTLThreads", mainThread, false, true, false, true},
        {"main thread, boDoNotPauseMainThread", mainThread, false, true, true, false},
        {"runtime thread, boDoNotPauseMainThread", rtlThread, false, true, true, true},
        {"the calling thread", {kCaller, true, true, false}, true, true, false, false},
        {"the exception's thread", {kFaulting, true, true, false}, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // All three options are written for every case, since they belong to the fixture and keep
        // the value of the case before.
        Options().SetBool(u"boPauseWindowsThreads", c.Windows);
        Options().SetBool(u"boPauseRTLThreads", c.RTL);
        Options().SetBool(u"boDoNotPauseMainThread", c.NotMain);
        EXPECT_EQ(ShouldPauseThread(c.Thread, kCaller, kFaulting, Options()), c.Paused);
    }
}

// ---- the registry ----

TEST_F(DialogChain, ClassesAreFoundByTheirExactNameOnce) {
    // SetUp has registered the class already, so neither the same descriptor nor an equal one at
    // another address may raise the count.
    const std::int32_t before = DialogClassCount();
    RegisterDialogClass(RegisteredDialogClass<TScriptedDialogA>());
    RegisterDialogClass(DialogClassOf<TScriptedDialogA>());  // an equal descriptor of the same class
    EXPECT_EQ(DialogClassCount(), before);

    const TDialogClass* found = FindDialogClass(u"TScriptedDialogA");
    ASSERT_NE(found, nullptr);
    // Compares addresses: the descriptor registered first stays, and the equal one offered later
    // does not take its place.
    EXPECT_EQ(found, &RegisteredDialogClass<TScriptedDialogA>());
    // Different case, a trailing blank and an empty name all miss: the lookup neither folds case
    // nor trims.
    EXPECT_EQ(FindDialogClass(u"tscripteddialoga"), nullptr);
    EXPECT_EQ(FindDialogClass(u"TScriptedDialogA "), nullptr);
    EXPECT_EQ(FindDialogClass(u""), nullptr);
}

// Where FindDialogClass answers null, DialogClassForName returns a reference and so needs a class
// to give; TNullDialog stands in for an unknown or empty name.
TEST_F(DialogChain, AnUnknownNameStartsTheNullDialog) {
    EXPECT_EQ(U8(DialogClassForName(u"TNoSuchDialog").Name), "TNullDialog");
    EXPECT_EQ(U8(DialogClassForName(u"").Name), "TNullDialog");
    EXPECT_EQ(&DialogClassForName(u"TScriptedDialogB"), &RegisteredDialogClass<TScriptedDialogB>());
}

TEST_F(DialogChain, NothingIsRegisteredOnceTheLibraryShutsDown) {
    // The flag is shared by the whole program and is put back at once, or the next test could not
    // register its dialogs. TLateDialog is registered nowhere else, so finding it could only be
    // the result of this call.
    LibraryShuttingDown = true;
    RegisterDialogClass(RegisteredDialogClass<TLateDialog>());
    LibraryShuttingDown = false;
    EXPECT_EQ(FindDialogClass(u"TLateDialog"), nullptr);
}

TEST_F(DialogChain, TheLeakCheckKeepsAFilledRegistryAsAnExpectedLeakAndFreesItAtItsEnd) {
    ASSERT_GT(DialogClassCount(), 0);
    // Announces what is still allocated as expected but frees nothing yet, so dialogs can still be
    // looked up between the two checks. Only the end check empties the registry, and the next
    // test's SetUp fills it again.
    DialogRegistryBeginCheck();
    EXPECT_EQ(Chain.ExpectedLeaks.size(), 2u) << "the list and its item array";
    EXPECT_NE(FindDialogClass(u"TScriptedDialogA"), nullptr) << "still usable until the end check";
    DialogRegistryEndCheck();
    EXPECT_EQ(DialogClassCount(), 0);
    EXPECT_EQ(FindDialogClass(u"TScriptedDialogA"), nullptr);
    // An empty registry made again is freed at the begin check already.
    DialogRegistryBeginCheck();
    // Still 2 and not 4: the registry is empty this time, so it is freed instead of being reported
    // as another pair of expected leaks.
    EXPECT_EQ(Chain.ExpectedLeaks.size(), 2u);
}

// ---- the chain ----

TEST_F(DialogChain, ASwitchToAnUnregisteredClassEndsTheChainWithZero) {
    // The detailed dialog's class is not registered in this test, so the chain finds no successor.
    // It ends with 0 after one dialog, and the option keeps the name that could not be found.
    gScript.Steps = {SwitchToDetailed(false)};
    const TResponse response = Run(RegisteredDialogClass<TScriptedDialogA>());
    EXPECT_EQ(response.SendResult, 0);
    ASSERT_EQ(gScript.Seen.size(), 1u);
    EXPECT_EQ(U8(Options().GetString(u"ExceptionDialogType")), "TEmberLogDetailedDialog");
}

TEST_F(DialogChain, TheNextDialogGetsTheCarriedValuesAndTheFirstOnesScreenshot) {
    // The first dialog takes a screenshot, asks for termination and switches with result 5. The
    // second should then see old result 5, the terminate mark moved to _TerminateApplication_old
    // with the current one cleared, the first class as its fallback, and the same screenshot
    // handle.
    gScript.Steps = {SwitchTo(u"TScriptedDialogB", 5, true), Answer(0)};
    const TResponse response = Run(RegisteredDialogClass<TScriptedDialogA>(), true);
    EXPECT_EQ(response.SendResult, 0);
    ASSERT_EQ(gScript.Seen.size(), 2u);
    const TSeen& first = gScript.Seen[0];
    const TSeen& second = gScript.Seen[1];
    EXPECT_EQ(U8(first.Class), "TScriptedDialogA");
    EXPECT_FALSE(first.Restarted);
    EXPECT_EQ(U8(first.Fallback), "");
    // Recorded before the step took the screenshot, hence still 0 for the first dialog.
    EXPECT_EQ(first.Shot, 0u);
    // Comes from the true passed to Run as restartOrTerminate.
    EXPECT_EQ(U8(first.AutoCrash), "1");

    EXPECT_EQ(U8(second.Class), "TScriptedDialogB");
    EXPECT_TRUE(second.Restarted);
    EXPECT_EQ(U8(second.Fallback), "TScriptedDialogA");
    EXPECT_EQ(second.OldResult, 5);
    EXPECT_TRUE(second.TerminateOld);
    EXPECT_FALSE(second.Terminate);
    ASSERT_EQ(Dialogs.Shots.size(), 1u);
    EXPECT_EQ(second.Shot, Dialogs.Shots[0]);
    // Taken once, freed once: by the dialog that held it last.
    EXPECT_EQ(Dialogs.FreedShots, Dialogs.Shots);
}

TEST_F(DialogChain, AScreenshotNobodyTookIsFreedAtTheEnd) {
    // The screenshot is taken, but the class switched to is not registered, so no second dialog
    // ever receives it and the chain has to free it itself.
    gScript.Steps = {SwitchToDetailed(true)};
    Run(RegisteredDialogClass<TScriptedDialogA>());
    ASSERT_EQ(Dialogs.Shots.size(), 1u);
    EXPECT_EQ(Dialogs.FreedShots, Dialogs.Shots);
}

TEST_F(DialogChain, TheRuntimeEventRuleOfTheLastDialogDecidesTheResult) {
    struct Case {
        const char* Name;
        bool CallRTL;
        std::int32_t Result, Expected;
    };
    // With boCallRTLExceptionEvent set, both a sent report and a cancelled one end as
    // kSendNotHandled; without it the dialog's own answer is passed on unchanged.
    const Case cases[] = {
        {"sent, runtime event", true, 0, kSendNotHandled},
        {"cancelled, runtime event", true, kSendCancelled, kSendNotHandled},
        {"cancelled, no runtime event", false, kSendCancelled, kSendCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        gScript = TScript{};
        gScript.Steps = {Answer(c.Result)};
        Options().SetBool(u"boCallRTLExceptionEvent", c.CallRTL);
        EXPECT_EQ(Run(RegisteredDialogClass<TScriptedDialogA>()).SendResult, c.Expected);
    }
}

TEST_F(DialogChain, TheRuntimeHandlerDialogAsksForTheRuntimesEventAndStaysInTheMainThread) {
    EXPECT_FALSE(DialogClassOf<TRTLHandlerDialog>().ThreadSafe());
    auto dialog = TBaseDialog::Create<TRTLHandlerDialog>(Info.get(), Builder.get());
    // The option is switched off to show that this dialog does not go by it: it asks for the
    // runtime's event in either case.
    Options().SetBool(u"boCallRTLExceptionEvent", false);
    EXPECT_TRUE(dialog->GetCallRTLExceptionEvent());
}

TEST_F(DialogChain, ThreadsArePausedForTheChainAndCOMIsUndoneOnlyWhenItWasDone) {
    Options().SetBool(u"boPauseRTLThreads", true);
    Chain.ThreadsToPause = {0x71, 0x72};
    gScript.Steps = {Answer(0)};
    // Checked from inside Execute, because the list of calls afterwards shows the order of the
    // steps but not when the dialog ran among them.
    gScript.During = [this] { EXPECT_FALSE(Chain.Called("ResumeThreads")) << "resumed while the dialog runs"; };
    Run(RegisteredDialogClass<TScriptedDialogA>());
    // COM comes first and goes last, with the pause nested inside it.
    EXPECT_EQ(Chain.Calls, (std::vector<std::string>{"InitializeCOM", "PauseThreads", "ResumeThreads",
                                                       "UninitializeCOM"}));
    EXPECT_EQ(Chain.Resumed, (std::vector<std::uintptr_t>{0x71, 0x72}));

    Chain.Calls.clear();
    // COM must not be undone when this call did not initialise it, since that would take it away
    // from whoever did. With pausing off as well, a single call remains.
    Chain.ComAnswersOK = false;  // already initialised for the thread
    Options().SetBool(u"boPauseRTLThreads", false);
    gScript = TScript{};
    Run(RegisteredDialogClass<TScriptedDialogA>());
    EXPECT_EQ(Chain.Calls, std::vector<std::string>{"InitializeCOM"});
}

TEST_F(DialogChain, AFailingDialogStillResumesTheThreadsFreesTheScreenshotAndUndoesCOM) {
    Options().SetBool(u"boPauseWindowsThreads", true);
    Chain.ThreadsToPause = {0x99};
    // The first dialog takes a screenshot and hands over, then the second throws. At that moment
    // the threads are paused, COM is initialised and a screenshot is held, so all three clean-ups
    // are tested at once; the exception itself still reaches the caller.
    gScript.Steps = {SwitchTo(u"TScriptedDialogB", 0), Fail()};
    EXPECT_THROW(Run(RegisteredDialogClass<TScriptedDialogA>()), Exception);
    EXPECT_EQ(Chain.Resumed, std::vector<std::uintptr_t>{0x99});
    EXPECT_TRUE(Chain.Called("UninitializeCOM"));
    EXPECT_EQ(Dialogs.FreedShots, Dialogs.Shots);
}

TEST_F(DialogChain, PanicAfterTheChainEndsTheProcessWithTheExceptionCode) {
    gScript.Steps = {Answer(0)};
    Run(RegisteredDialogClass<TScriptedDialogA>());
    // Without panic a finished chain must leave the process alone, which makes the terminations
    // below the effect of the flag.
    EXPECT_TRUE(Chain.Terminated.empty());
    Chain.Panic = true;
    // With a record its code; an object without one (a memory error's)
    // ends as an unhandled language exception, never with exit code 0.
    struct Case {
        std::uint32_t RecordCode;
        std::uint32_t ExitCode;
    };
    const Case cases[] = {{0, 0x0EEDFADEu}, {0xC0000005u, 0xC0000005u}};  // the record stays once set
    for (const Case& c : cases) {
        SCOPED_TRACE(c.RecordCode);
        TExceptionRecordCopy record;
        record.ExceptionCode = c.RecordCode;
        if (c.RecordCode) Info->SetExceptionRecord(record);
        Chain.Terminated.clear();
        gScript = TScript{};
        Run(RegisteredDialogClass<TScriptedDialogA>());
        EXPECT_EQ(Chain.Terminated, std::vector<std::uint32_t>{c.ExitCode});
    }
}

// ---- the thread a chain runs in ----

TEST_F(DialogChain, AThreadSafeClassRunsInAWorkerWhileTheMainThreadPumps) {
    Options().SetString(u"ExceptionDialogType", u"TScriptedDialogA");
    // Without this value the chain would stay in the calling thread, even for a thread-safe class.
    Options().SetNamedBool(u"_CanUseThread", true);
    gScript.Steps = {Answer(kSendCancelled)};
    // The dialog waits until the waiting main thread has pumped its messages.
    gScript.During = [this] {
        // The limit turns a main thread that never pumps into a failed check below, where an
        // endless wait would hang the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Dialogs.Pumps.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    TResponse response;
    ShowDialogOfType(Info.get(), Builder.get(), response, false);
    EXPECT_EQ(response.SendResult, kSendCancelled);
    ASSERT_EQ(gScript.Seen.size(), 1u);
    // The id recorded inside Execute differs from the test's own, which proves that the dialog
    // really ran in the worker.
    EXPECT_NE(gScript.Seen[0].Thread, std::this_thread::get_id());
    EXPECT_GT(Dialogs.Pumps.load(), 0) << "the running dialog's pump ran in the main thread";
    EXPECT_TRUE(Chain.Called("StartThread"));
}

TEST_F(DialogChain, TheThreadFollowsTheClassAndTheCanUseThreadValue) {
    struct Case {
        const char* Name;
        const char16_t* Class;
        bool CanUseThread, NeedsSync;
        const char* Call;  // the door call that the choice makes; nil: none
        bool SameThread;
    };
    const Case cases[] = {
        {"no _CanUseThread", u"TScriptedDialogA", false, false, nullptr, true},
        {"unsafe class from a side thread", u"TScriptedUnsafeDialog", true, true, "Synchronize", true},
        {"unsafe class in the main thread", u"TScriptedUnsafeDialog", true, false, nullptr, true},
        {"safe class from a side thread", u"TScriptedDialogA", true, true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        gScript = TScript{};
        Chain.Calls.clear();
        Chain.NeedsSync = c.NeedsSync;
        Options().SetString(u"ExceptionDialogType", c.Class);
        Options().SetNamedBool(u"_CanUseThread", c.CanUseThread);
        TResponse response;
        ShowDialogOfType(Info.get(), Builder.get(), response, false);
        ASSERT_EQ(gScript.Seen.size(), 1u);
        EXPECT_EQ(gScript.Seen[0].Thread == std::this_thread::get_id(), c.SameThread);
        EXPECT_EQ(Chain.Called("Synchronize"), c.Call != nullptr);
        EXPECT_FALSE(Chain.Called("StartThread"));
    }
}

TEST_F(DialogChain, AWorkerThatCannotStartGivesTheFailureResponse) {
    // The worker never comes to life, so no dialog may have run. The caller still gets a complete
    // response, with a result, a code and a text, instead of an exception.
    Chain.StartFails = true;
    const TResponse response =
        TSendThread::ShowException(&RegisteredDialogClass<TScriptedDialogA>(), Info.get(), Builder.get(), true, false);
    EXPECT_EQ(response.SendResult, kSendFailed);
    EXPECT_EQ(response.ErrorCode, 31);
    EXPECT_EQ(U8(response.ErrorMessage), "Not enough memory resources are available to process this command.");
    EXPECT_TRUE(gScript.Seen.empty());
}

TEST_F(DialogChain, AFailingChainInTheWorkerGivesTheFailureResponse) {
    // An exception that left a thread's function would end the process, so the worker turns it
    // into a response: kSendFailed, code 31 and the exception's own message. A chain run in the
    // calling thread lets the same exception through instead.
    gScript.Steps = {Fail()};
    const TResponse response =
        TSendThread::ShowException(&RegisteredDialogClass<TScriptedDialogA>(), Info.get(), Builder.get(), true, false);
    EXPECT_EQ(response.SendResult, kSendFailed);
    EXPECT_EQ(response.ErrorCode, 31);
    EXPECT_EQ(U8(response.ErrorMessage), "The scripted dialog failed.");
}

// ---- the manager's entry ----

TEST_F(DialogChain, AHandledExceptionWithoutTheOptionGetsTheClearedResponseAndNoDialog) {
    Info->SetHandled(true);
    Options().SetString(u"ExceptionDialogType", u"TScriptedDialogA");
    TResponse response;
    // Old values on purpose: they show that the response is cleared even when no dialog is going
    // to fill it.
    response.SendResult = 17;
    response.ErrorCode = 5;
    response.ErrorMessage = u"old";
    RunExceptionDialog(Info.get(), false, false, response);
    EXPECT_EQ(response.SendResult, 0);
    EXPECT_EQ(response.ErrorCode, 0);
    EXPECT_EQ(U8(response.ErrorMessage), "");
    EXPECT_TRUE(gScript.Seen.empty());
    // Releasing the memory map belongs to showing a dialog, so it must be absent here and present
    // after the forced call below.
    EXPECT_FALSE(Chain.Called("ReleaseMemoryMap"));

    gScript.Steps = {Answer(kSendCancelled)};
    // The second argument forces the dialog, so the same handled exception now gets one and the
    // scripted answer comes back in the response.
    RunExceptionDialog(Info.get(), true, false, response);
    EXPECT_EQ(response.SendResult, kSendCancelled);
    EXPECT_EQ(gScript.Seen.size(), 1u);
    EXPECT_TRUE(Chain.Called("ReleaseMemoryMap"));
    EXPECT_EQ(Info->LogBuilder(), nullptr) << "the builder made for the dialog is gone with it";
}

}  // namespace
}  // namespace tolvane::errorreport
