// The dialog unit in a real process, the facility's units started as a
// program starts them: the unit registers its four dialogs and remembers the
// start-up folder; the message box goes through the library's box hook with
// No as its default; the chosen threads are really suspended (the main
// thread kept running with boDoNotPauseMainThread) and resumed; a chain in a
// worker thread while the main thread waits; a closing program waits for a
// report still being made with a notice, until the notice is closed or for
// a bounded time.
#include <gtest/gtest.h>

#include <windows.h>
// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EAppType.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EDialogChainWin.h"
#include "EDialogMessageBox.h"
#include "EEventsWin.h"
#include "EException.h"
#include "EExceptionInfoWin.h"
#include "EExceptionWin.h"
#include "ELogBuilder.h"
#include "EModules.h"
#include "ESend.h"
#include "EStrConsts.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// kEDialogUnit stands last in the list, and the foundation units are the first argument of the
// join below.
constexpr TUnitEntry kUnits[] = {kEClassesUnit,   kEModulesUnit,        kEExceptionInfoUnit, kESysInfoUnit,
                                 kEDebugInfoUnit, kEDebugELUnit,        kEDebugExportsUnit,  kEDebugJCLUnit,
                                 kEThreadsManagerUnit, kEEventsUnit,    kECallStackUnit,     kEExceptionUnit,
                                 kEDialogUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kUnits);
// Priority 101 is the earliest one open to user code, so the units are constructed before the
// file's ordinary globals, which have no priority of their own, and are destroyed after them.
// Moving the start into a normal static would leave that order to the position in the source.
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// The thread registry as the exception hooks start it in a program.
class TThreadsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // This has to come first: the next line dereferences the pointer that ThreadsManager
        // holds.
        InitThreadsManager();
        ThreadsManager.load()->InstallThreadHooks(true);
    }
};
// googletest takes ownership of the environment, so nothing here deletes it. The variable is there
// only so that its initialiser registers the environment before the tests are run.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new TThreadsEnvironment);

class DialogUnit : public ::testing::Test {
protected:
    void SetUp() override {
        TExceptionData data;
        data.ExceptionType = u"EAccessViolation";
        data.ExceptionMessage = u"Access violation at address 00401000.";
        // The calling thread, which is the main thread of the test program, is given as the thread
        // of the exception.
        data.ExceptionThreadID = GetCurrentThreadId();
        Info = TEmberExceptionInfo::Create(data, false, Stack.get());
        Builder = NewLogBuilder(Info.get());
    }
    void TearDown() override {
        // The builder was made from the raw pointer Info.get(), so it goes before the info it was
        // built on.
        Builder.reset();
        Info.reset();
    }
    // Declared first and therefore destroyed last: Info is created with the raw pointer
    // Stack.get(), so the list has to outlive it.
    TOwnedStackList Stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> Info;
    std::unique_ptr<TBaseLogBuilder> Builder;
};

TEST_F(DialogUnit, TheStartRegistersTheFourDialogsAndRemembersTheFolder) {
    // The exact count relies on running before the tests further down that register dialogs of
    // their own. By default googletest runs the tests of a suite in the order they are defined.
    EXPECT_EQ(DialogClassCount(), 4);
    for (const char16_t* name : {u"TNullDialog", u"TMessageBoxDialog", u"TMessageBoxDetailedDialog",
                                 u"TRTLHandlerDialog"}) {
        SCOPED_TRACE(U8(name));
        const TDialogClass* found = FindDialogClass(name);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(U8(found->Name), U8(name));
    }
    wchar_t folder[MAX_PATH]{};
    // The call returns 0 when it fails; stopping here keeps back() below from being applied to an
    // empty string.
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, folder), 0u);
    std::u16string expected = FromWide(folder);
    if (expected.back() != u'\\') expected += u'\\';
    EXPECT_EQ(U8(DialogStartupFolder()), U8(expected));
}

// ---- the message box through the library's box hook ----

struct TBoxSeen {
    // Owned strings, because the hook receives views that need not stay valid once the call has
    // returned.
    std::u16string Text, Caption;
    std::uint32_t Flags = 0;
    int Calls = 0;
};
// Global because PressEnter is a plain function with no parameter that could carry the state of a
// test. Each test that uses it resets it first, so Calls counts from zero.
TBoxSeen gBox;

// Presses Enter: the default button.
int PressEnter(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND) {
    gBox.Text = text;
    gBox.Caption = caption;
    gBox.Flags = flags;
    ++gBox.Calls;
    // The button set and the default button are multi-bit fields, so each is masked before it is
    // compared. MB_YESNO with MB_DEFBUTTON2 is 0x104: the type part is 4, a Yes/No box, and the
    // default part is 0x100, the second button, so Enter answers IDNO. A box of another type is
    // answered with IDOK.
    if ((flags & MB_TYPEMASK) != MB_YESNO) return IDOK;
    return (flags & MB_DEFMASK) == MB_DEFBUTTON2 ? IDNO : IDYES;
}

// Opens up the protected send flag, so that the send question can be tested without depending on
// how the dialog itself decides that sending is possible.
class TSendableBoxDialog final : public TMessageBoxDialog {
    TOLVANE_CLASS(TSendableBoxDialog, TMessageBoxDialog)

public:
    using TMessageBoxDialog::TMessageBoxDialog;
    void AllowSending() { FCanSend = true; }
};

TEST_F(DialogUnit, TheSendQuestionDefaultsToNoAndEnterCancelsTheSend) {
    gBox = TBoxSeen{};
    // The previous hook is kept and put back after the loop. The checks in between are EXPECT and
    // not ASSERT, because an ASSERT returns from the test at once and would leave PressEnter
    // installed for the tests that follow.
    const TMessageBoxProc previous = MessageBoxHook.exchange(&PressEnter);
    Info->Options().SetString(u"SenderClasses", u"TELMailShellSender");
    Info->Options().SetBool(u"edoShowSendErrorReportOption", true);
    struct Case {
        bool Checked;
        std::int32_t Result;
        bool DefaultNo;
    };
    // Unchecked, the second button is the default, Enter means No and the result is
    // kSendCancelled. Checked, the first button is the default, Enter means Yes and the result is
    // 0.
    for (const Case c : {Case{false, kSendCancelled, true}, Case{true, 0, false}}) {
        SCOPED_TRACE(c.Checked ? "checked" : "unchecked");
        Info->Options().SetBool(u"edoSendErrorReportChecked", c.Checked);
        // A new dialog for each case, created after the option has been set, so that no state is
        // carried over from the case before.
        auto dialog = TBaseDialog::Create<TSendableBoxDialog>(Info.get(), Builder.get());
        dialog->AllowSending();
        TResponse response;
        dialog->ShowDialog(response);
        EXPECT_EQ(response.SendResult, c.Result);
        EXPECT_EQ((gBox.Flags & MB_DEFMASK) == MB_DEFBUTTON2, c.DefaultNo);
        EXPECT_EQ(gBox.Flags & MB_TYPEMASK, static_cast<std::uint32_t>(MB_YESNO));
        EXPECT_NE(gBox.Flags & MB_TASKMODAL, 0u);
        EXPECT_EQ(U8(gBox.Caption), "Error occurred");
        EXPECT_EQ(U8(gBox.Text),
                  "Access violation at address 00401000.\r\n\r\nDo you want to send report to developers about this "
                  "problem?");
    }
    MessageBoxHook.store(previous);
    // One box per case: a second question in either case would make the count 3.
    EXPECT_EQ(gBox.Calls, 2);
}

TEST_F(DialogUnit, TheHelpButtonShowsAnAddressThatIsNoWebAddressInsteadOfRunningIt) {
    gBox = TBoxSeen{};
    const TMessageBoxProc previous = MessageBoxHook.exchange(&PressEnter);
    // A file: address inside a complete anchor. The box is expected to show the whole string,
    // markup included, and not just the address within it.
    const std::u16string anchor = u"<a href=\"file:///C:/windows/system32/calc.exe\">help</a>";
    Info->SetExpectedURL(anchor);
    auto dialog = TBaseDialog::Create<TSendableBoxDialog>(Info.get(), Builder.get());
    dialog->HelpButtonClick();
    MessageBoxHook.store(previous);
    EXPECT_EQ(gBox.Calls, 1);
    EXPECT_EQ(U8(gBox.Text), U8(anchor));
    EXPECT_EQ(U8(gBox.Caption), "Information.");
}

// ---- paused threads ----

// A thread that says it runs (its registry entry is complete by then) and
// waits to be released.
struct TSleeper {
    // Both handles belong to the test that fills in the struct; the thread only borrows them, so
    // they must stay open until it has ended.
    HANDLE Started;
    HANDLE Release;
};
DWORD WINAPI SleepUntilReleased(void* parameter) {
    const auto& sleeper = *static_cast<TSleeper*>(parameter);
    SetEvent(sleeper.Started);
    WaitForSingleObject(sleeper.Release, INFINITE);
    return 0;
}

// The suspend count of another thread (suspending it once more to read it).
DWORD SuspendCount(std::uintptr_t thread) {
    // SuspendThread returns the count from before the call, and ResumeThread takes the extra
    // suspension off again, so the reading changes nothing in the end. A thread paused once goes
    // from 1 to 2 and back to 1, and 1 is returned. A failed call returns the largest DWORD, which
    // matches neither the 1 nor the 0 expected later.
    const DWORD previous = SuspendThread(reinterpret_cast<HANDLE>(thread));
    ResumeThread(reinterpret_cast<HANDLE>(thread));
    return previous;
}

// Filled by the side thread and read by the test only after it has waited for that thread to end,
// so it needs no lock. PausedIDs, Counts and CountsAfter follow the order of Paused.
struct TPauseRun {
    TEmberExceptionInfo* Info;
    std::vector<std::uintptr_t> Paused;
    std::vector<DWORD> PausedIDs;
    std::vector<DWORD> Counts;       // while paused
    std::vector<DWORD> CountsAfter;  // after the resume
};

// Pauses from a side thread (the caller is never paused), reads who was
// paused and how often, and resumes.
DWORD WINAPI PauseFromSideThread(void* parameter) {
    auto& run = *static_cast<TPauseRun*>(parameter);
    IDialogChainSystem& system = Win32DialogChainSystem();
    run.Paused = system.PauseThreads(*run.Info);
    // The counts must be read here, between the pause and the resume; afterwards they can only
    // show that the threads run again.
    for (const std::uintptr_t thread : run.Paused) {
        run.PausedIDs.push_back(GetThreadId(reinterpret_cast<HANDLE>(thread)));
        run.Counts.push_back(SuspendCount(thread));
    }
    system.ResumeThreads(run.Paused);
    for (const std::uintptr_t thread : run.Paused) run.CountsAfter.push_back(SuspendCount(thread));
    return 0;
}

// The main thread is itself one of the candidates, so the pausing is done from a side thread while
// the main thread sits in a wait. It may be suspended inside that wait, and returns from it only
// once the side thread has resumed it and ended.
TEST_F(DialogUnit, TheChosenThreadsAreSuspendedForTheChainAndTheMainThreadCanBeSpared) {
    // Manual-reset events, not signalled at first: once set they stay set, so it does not matter
    // whether the wait begins before or after the signal.
    TSleeper events{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD sleeperID = 0;
    // Started straight through CreateThread and not through the runtime library, which makes it
    // the Windows thread of the cases below, while the main thread counts as a runtime thread.
    const HANDLE sleeper = CreateThread(nullptr, 0, &SleepUntilReleased, &events, 0, &sleeperID);
    ASSERT_NE(sleeper, nullptr);
    // Without this wait the first pause could come before the sleeper is fully registered, and the
    // result would depend on timing.
    WaitForSingleObject(events.Started, INFINITE);
    const DWORD mainID = GetCurrentThreadId();
    struct Case {
        const char* Name;
        bool Windows, RTL, SpareMain;
        bool MainPaused, SleeperPaused;
    };
    const Case cases[] = {
        {"runtime threads: the main thread", false, true, false, true, false},
        {"runtime threads, boDoNotPauseMainThread", false, true, true, false, false},
        {"Windows threads", true, false, false, false, true},
    };
    Info->SetThreadID(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Info->Options().SetBool(u"boPauseWindowsThreads", c.Windows);
        Info->Options().SetBool(u"boPauseRTLThreads", c.RTL);
        Info->Options().SetBool(u"boDoNotPauseMainThread", c.SpareMain);
        TPauseRun run{Info.get(), {}, {}, {}, {}};
        const HANDLE side = CreateThread(nullptr, 0, &PauseFromSideThread, &run, 0, nullptr);
        ASSERT_NE(side, nullptr);
        WaitForSingleObject(side, INFINITE);
        CloseHandle(side);
        // Threads are compared by id, since a handle is only one of possibly several references to
        // the same thread.
        auto paused = [&run](DWORD id) {
            for (const DWORD p : run.PausedIDs)
                if (p == id) return true;
            return false;
        };
        EXPECT_EQ(paused(mainID), c.MainPaused);
        EXPECT_EQ(paused(sleeperID), c.SleeperPaused);
        // Both loops pass without checking anything when no thread was paused, so it is the two
        // checks above that prove who was chosen.
        for (const DWORD count : run.Counts) EXPECT_EQ(count, 1u) << "suspended once while the chain runs";
        for (const DWORD count : run.CountsAfter) EXPECT_EQ(count, 0u) << "running again after the chain";
    }
    // The sleeper must have ended before the events are closed and the local struct it reads goes
    // out of scope.
    SetEvent(events.Release);
    WaitForSingleObject(sleeper, INFINITE);
    CloseHandle(sleeper);
    CloseHandle(events.Started);
    CloseHandle(events.Release);
}

// ---- a chain in a worker thread ----

std::atomic<DWORD> gExecutedIn{0};

class TWorkerDialog final : public TBaseDialog {
    TOLVANE_CLASS(TWorkerDialog, TBaseDialog)

public:
    TWorkerDialog(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TBaseDialog(info, report) {}
    void ShowDialog(TResponse& response) override { response.SendResult = 0; }
    // The answer differs from what ShowDialog above would give, so finding it in the caller's
    // response shows that Execute ran and that its result was carried back across the threads.
    TResponse Execute() override {
        gExecutedIn = GetCurrentThreadId();
        TResponse response;
        response.SendResult = kSendCancelled;
        response.ErrorMessage = u"from the worker";
        return response;
    }
    // Permission from the dialog's side; the program's side is the option _CanUseThread. The test
    // expects a worker thread with both given, and the calling thread once the option is off.
    static bool ThreadSafe() { return true; }
};

TEST_F(DialogUnit, AThreadSafeDialogRunsInAWorkerWhenTheProgramAllowsIt) {
    RegisterDialogClass(RegisteredDialogClass<TWorkerDialog>());
    Info->Options().SetString(u"ExceptionDialogType", u"TWorkerDialog");
    Info->Options().SetNamedBool(u"_CanUseThread", true);
    TResponse response;
    ShowDialogOfType(Info.get(), Builder.get(), response, false);
    EXPECT_EQ(response.SendResult, kSendCancelled);
    EXPECT_EQ(U8(response.ErrorMessage), "from the worker");
    // Zero means that no dialog ran. Without this check a dialog that was never executed would
    // also pass the next line, as 0 differs from the caller's id.
    EXPECT_NE(gExecutedIn.load(), 0u);
    EXPECT_NE(gExecutedIn.load(), GetCurrentThreadId());

    Info->Options().SetNamedBool(u"_CanUseThread", false);
    ShowDialogOfType(Info.get(), Builder.get(), response, false);
    // The variable still held the worker's id from the first run, so equality here also proves
    // that the dialog was executed a second time.
    EXPECT_EQ(gExecutedIn.load(), GetCurrentThreadId());
}

// ---- a closing program and the report still being made ----

// A report whose step hangs until the test lets it go.
std::atomic<HANDLE> gHangRelease{nullptr};
// Set on entering Execute, so that the test can tell when the report is really under way.
std::atomic<bool> gHangStarted{false};

class THangingDialog final : public TBaseDialog {
    TOLVANE_CLASS(THangingDialog, TBaseDialog)

public:
    THangingDialog(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TBaseDialog(info, report) {}
    void ShowDialog(TResponse& response) override { response.SendResult = 0; }
    TResponse Execute() override {
        gHangStarted = true;
        // The handle is read at this moment, so the test has to store the event of the current
        // case before it starts the reporter.
        WaitForSingleObject(gHangRelease.load(), INFINITE);
        return {};
    }
};

// Closes the event when a case ends. It is manual-reset, so setting it twice, as the releasing
// case does, has no further effect.
struct TEvent {
    HANDLE Handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~TEvent() { CloseHandle(Handle); }
};

TEST_F(DialogUnit, AClosingProgramWaitsForAReportWithANoticeAndNotForEver) {
    RegisterDialogClass(RegisteredDialogClass<THangingDialog>());
    Info->Options().SetString(u"ExceptionDialogType", u"THangingDialog");
    // What the simulated user does on seeing the notice.
    enum class TThen { Nothing, Release, CloseNotice };
    // Finished is the expected return value of the wait: true when no report is left, false when
    // the wait was given up with the report still hanging. Only the last case relies on the limit
    // running out, so it alone uses a short one of 200.
    const struct {
        const char* Name;
        bool Report;
        TThen Then;
        std::uint32_t Limit;
        bool Finished;
    } cases[] = {
        {"no report: no notice, no wait", false, TThen::Nothing, kReportFinishLimit, true},
        {"the report ends while the notice is up", true, TThen::Release, kReportFinishLimit, true},
        {"closing the notice (a second close) ends the wait", true, TThen::CloseNotice, kReportFinishLimit, false},
        {"a report that asks nothing of the user is waited for a bounded time", true, TThen::Nothing, 200, false},
    };
    for (const auto& c : cases) {
        const TEvent release;
        gHangRelease = release.Handle;
        gHangStarted = false;
        std::thread reporter;
        if (c.Report) {
            // The report hangs in a thread of its own, because the main thread has to play the
            // closing program.
            reporter = std::thread([this] {
                TResponse response;
                RunExceptionDialog(Info.get(), true, false, response);
            });
            while (!gHangStarted) Sleep(1);
        }
        std::atomic<bool> waited{false}, noticeSeen{false};
        // Plays the user: looks for the notice until it is visible, acts on it once and ends. The
        // window can exist before it is shown, hence the second half of the condition.
        std::thread user([&] {
            while (!waited) {
                const HWND notice = FindWindowW(kReportFinishingNoticeClass, nullptr);
                if (notice == nullptr || !IsWindowVisible(notice)) {
                    Sleep(1);
                    continue;
                }
                noticeSeen = true;
                if (c.Then == TThen::Release) SetEvent(release.Handle);
                // Posted and not sent, so this thread does not block until the notice has handled
                // the message.
                if (c.Then == TThen::CloseNotice) PostMessageW(notice, WM_CLOSE, 0, 0);
                return;
            }
        });
        const bool finished = WaitForReportRuns(c.Limit);
        // Set before the join: with no report there is no notice to find, and this flag is then
        // the only thing that ends the user's loop.
        waited = true;
        user.join();
        EXPECT_EQ(finished, c.Finished) << c.Name;
        EXPECT_EQ(noticeSeen.load(), c.Report) << c.Name;
        EXPECT_EQ(FindWindowW(kReportFinishingNoticeClass, nullptr), nullptr) << c.Name << ": the notice stays";
        // Giving up does not end the report. Its Execute still hangs on the event, so it is still
        // counted as 1.
        EXPECT_EQ(ReportRunsInProgress(), c.Finished ? 0 : 1) << c.Name;
        // Every case releases the event, whether or not its user already did, and then joins. A
        // std::thread destroyed while joinable terminates the process, which is also why the
        // checks above are EXPECT.
        SetEvent(release.Handle);
        if (reporter.joinable()) reporter.join();
        EXPECT_EQ(ReportRunsInProgress(), 0) << c.Name;
    }
}

}  // namespace
