// The framework adapter in a real process, with the facility's units
// started as a program starts them: the window hooks answer the program's
// application object; while exception handling is on, an exception the
// application shows reaches the exception manager (a registered test
// dialog) and no error box shows; with handling off, with the calling
// thread's handling off and when the manager answers "not handled" the
// runtime's error box shows. A box closer stands in for the user: it reads
// every box of this process and presses OK.
#include <gtest/gtest.h>

#include <windows.h>
// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "ApplicationException.h"
#include "EAppType.h"
#include "EAppTypeLists.h"
#include "EAppVCL.h"
#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EDialog.h"
#include "EDialogChain.h"
#include "EDialogChainWin.h"
#include "EEventsWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EModules.h"
#include "EReleaseProfile.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "RaisedException.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// The facility's own units, kept apart from kFoundationUnits so that the two tables can be joined
// into the one that gUnits receives.
constexpr TUnitEntry kUnits[] = {kEClassesUnit,       kEModulesUnit,          kEExceptionInfoUnit, kESysInfoUnit,
                                 kEDebugInfoUnit,     kEDebugELUnit,          kEDebugExportsUnit,  kEDebugJCLUnit,
                                 kEThreadsManagerUnit, kEEventsUnit,          kECallStackUnit,     kEExceptionUnit,
                                 kEExceptionManagerUnit, kEDialogUnit,         kEAppVCLUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kUnits);
// Priority 101 is the earliest that ordinary code may ask for, so the units start before the other
// namespace-scope objects here that need run-time construction, gEnvironment among them, and are
// torn down after those. kTable is constexpr and therefore ready even at this early point.
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

// Null until the environment's SetUp fills it. Ownership is released into this raw pointer on
// purpose, so the options stay alive for every test.
TEmberModuleOptions* gOptions = nullptr;
// Answers for this executable's module only; a query for another module, or one made before SetUp
// has run, gets null.
TEmberModuleOptions* TestModuleOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

class TManagerEnvironment : public ::testing::Environment {
public:
    // Runs once, before the first test. The options object is created before the hook is stored,
    // so the hook cannot answer null for this module once it is in place.
    void SetUp() override {
        gOptions = CreateObject<TEmberModuleOptions>(u"EAppVCLWinTest").release();
        ModuleOptionsHook.store(&TestModuleOptions);
        MarkHandlingStarted();
        InitThreadsManager();  // the per-thread switch of handling
    }
};
// The framework takes ownership of the environment and deletes it, so nothing here may. The
// variable exists only to make the registration happen during static initialisation, ahead of the
// test run.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new TManagerEnvironment);

// The reports that reached the test dialog.
std::atomic<int> gDialogRuns{0};

// Opens no window at all: it counts the run and answers 0. A box that the closer records therefore
// comes from the runtime and not from this dialog.
class TAppTestDialog final : public TBaseDialog {
    TOLVANE_CLASS(TAppTestDialog, TBaseDialog)

public:
    TAppTestDialog(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TBaseDialog(info, report) {}
    void ShowDialog(TResponse& response) override { response.SendResult = 0; }
    TResponse Execute() override {
        ++gDialogRuns;
        TResponse response;
        ShowDialog(response);
        return response;
    }
};

// The user: every dialog box of this process is read and closed with OK.
class TBoxCloser {
public:
    struct TBox {
        std::wstring Caption, Text;
    };

    // The boxes are modal and block the test's thread until someone answers them, so the pressing
    // has to come from a second thread.
    TBoxCloser() : thread_([this] { Run(); }) {}
    // The flag goes up before the join, otherwise Run would loop for ever. The wait lasts for at
    // most the current pass and its 20 ms sleep. Without the join, destroying a running
    // std::thread would end the process.
    ~TBoxCloser() {
        stop_ = true;
        thread_.join();
    }
    // Returns a copy made under the lock, because the closer's thread may append another box while
    // the caller is still reading.
    std::vector<TBox> Boxes() {
        std::lock_guard guard(lock_);
        return boxes_;
    }

private:
    void Run() {
        while (!stop_) {
            EnumWindows(&TBoxCloser::Visit, reinterpret_cast<LPARAM>(this));
            Sleep(20);
        }
    }
    // Called once for each top-level window of the desktop, on the closer's own thread. Every path
    // returns TRUE, since FALSE would stop the enumeration before later windows are seen.
    static BOOL CALLBACK Visit(HWND window, LPARAM self) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t className[64] = L"";
        GetClassNameW(window, className, 64);
        // #32770 is the system's window class for dialog boxes, message boxes included. The
        // process check keeps the closer from pressing OK in another program's dialog, because
        // EnumWindows does not stop at this process.
        if (process != GetCurrentProcessId() || std::wstring(className) != L"#32770" || !IsWindowVisible(window))
            return TRUE;
        auto* closer = reinterpret_cast<TBoxCloser*>(self);
        // A box can still be on screen at the next pass, 20 ms later, while its OK is waiting in
        // the queue. Skipping the handle closed last keeps it from being recorded twice, which
        // would break the check for exactly one box.
        if (closer->closed_.size() && closer->closed_.back() == window) return TRUE;
        wchar_t caption[256] = L"";
        wchar_t text[1024] = L"";
        GetWindowTextW(window, caption, 256);
        GetDlgItemTextW(window, 0xFFFF, text, 1024);
        {
            std::lock_guard guard(closer->lock_);
            closer->boxes_.push_back({caption, text});
        }
        closer->closed_.push_back(window);
        // Pressed only after the box is recorded: OK lets the blocked ShowRaised return, and the
        // test may read Boxes() at once. Posting, unlike sending, does not make this thread wait
        // for the box's thread.
        PostMessageW(window, WM_COMMAND, IDOK, 0);
        return TRUE;
    }

    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<TBox> boxes_;
    // Touched only by Visit, so by the closer's thread alone, and needs no lock; boxes_ is shared
    // with the test and does.
    std::vector<HWND> closed_;
    // Must stay the last member. Members are constructed in order of declaration, and the thread
    // starts using the flag, the lock and both lists as soon as it exists.
    std::thread thread_;
};

// Kept out of line so that the throw happens in a function of its own, below ShowRaised on the
// call stack.
__attribute__((noinline)) void Raise() { throw EConvertError(u"conversion failed"); }

// Raises and hands the caught exception to the application's ShowException.
void ShowRaised() {
    try {
        Raise();
    } catch (const Exception&) {
        // Has to be called inside the handler, while there is still a current exception for
        // CaughtException to answer.
        ShowException(CaughtException());
    }
}

class AppVCLWin : public ::testing::Test {
protected:
    // The null check is an ASSERT because the next line dereferences the manager. The defaults go
    // in before the dialog type, since resetting afterwards would wipe the choice of the test
    // dialog.
    void SetUp() override {
        ASSERT_NE(GetExceptionManager(), nullptr);
        GetExceptionManager()->SetDeferredCallStacks(true);
        gOptions->SetToDefaultOptions();
        RegisterDialogClass(RegisteredDialogClass<TAppTestDialog>());
        gOptions->SetString(u"ExceptionDialogType", u"TAppTestDialog");
        gDialogRuns = 0;
    }
    // Also called by hand between the cases of a table, so it has to work when run twice in a row.
    // The second time handling is already off and the block below is skipped, which keeps the
    // activation pair from being registered twice.
    void TearDown() override {
        SetHandlingActiveInThread(GetCurrentThreadId(), true);
        // Handling off, with the unit's pair registered again as at its start.
        if (ActivationHandlersActive()) {
            RunDeactivationHandlers();
            RegisterActivationHandlers(&ApplicationShowExceptionOn, &ApplicationShowExceptionOff);
        }
        GetExceptionManager()->ClearThreadExceptions();
        // The tests store the address of a local TApplication, which is gone once the test body
        // has returned; the pointer must not outlive it for the next test.
        Application.store(nullptr);
    }
};

// A hidden window of a class that counts the WM_APP messages it is sent.
std::atomic<int> gAppMessages{0};
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_APP) ++gAppMessages;
    return DefWindowProcW(window, message, w, l);
}
struct TWindow {
    HWND Handle;
    TWindow() {
        // A window class name can be registered only once per process, so a static local does it
        // for the first TWindow and later ones reuse the atom.
        static const ATOM atom = [] {
            WNDCLASSW c{};
            c.lpfnWndProc = &CountingProc;
            c.hInstance = GetModuleHandleW(nullptr);
            c.lpszClassName = L"AppVCLWinTestWindow";
            return RegisterClassW(&c);
        }();
        Handle = CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    }
    ~TWindow() { DestroyWindow(Handle); }
    // A copy would hold the same handle and destroy the window a second time.
    TWindow(const TWindow&) = delete;
    TWindow& operator=(const TWindow&) = delete;
};

// Covers the three window hooks with two real windows. Without an application all answer null.
// With one, the handle is the application's own window, and the task bar window is the form only
// if a form exists and MainFormOnTaskBar is set; otherwise it falls back to the application's
// window.
TEST_F(AppVCLWin, TheWindowHooksAnswerTheApplicationObject) {
    TWindow own, form;
    ASSERT_TRUE(own.Handle && form.Handle);
    TApplication application;
    const struct {
        const char* Name;
        bool HasApplication, HasMainForm, OnTaskBar;
        HWND Main, TaskBar, Handle;
    } cases[] = {
        {"no application", false, false, true, nullptr, nullptr, nullptr},
        {"no main form yet", true, false, true, nullptr, own.Handle, own.Handle},
        {"main form on the task bar", true, true, true, form.Handle, form.Handle, own.Handle},
        {"application window on the task bar", true, true, false, form.Handle, own.Handle, own.Handle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        application.Handle = own.Handle;
        application.MainForm = c.HasMainForm ? form.Handle : nullptr;
        application.MainFormOnTaskBar = c.OnTaskBar;
        Application.store(c.HasApplication ? &application : nullptr);
        EXPECT_EQ(MainWindowHook.load()(), c.Main);
        EXPECT_EQ(GetApplicationMainWindow(), c.Main);
        EXPECT_EQ(ApplicationWindowHook.load()(), c.TaskBar);
        EXPECT_EQ(ApplicationHandleHook.load()(), c.Handle);
    }
}

// Two messages are queued and the hook is called twice: the count goes 0, 1, 2. A hook that
// emptied the whole queue would already show 2 after the first call.
TEST_F(AppVCLWin, ProcessingMessagesHandlesOneThroughTheApplication) {
    TWindow window;
    ASSERT_TRUE(window.Handle);
    TApplication application;
    Application.store(&application);
    gAppMessages = 0;
    PostMessageW(window.Handle, WM_APP, 0, 0);
    PostMessageW(window.Handle, WM_APP, 0, 0);
    ProcessMessagesHook.load()();
    EXPECT_EQ(gAppMessages, 1);
    ProcessMessagesHook.load()();
    EXPECT_EQ(gAppMessages, 2);
}

TEST_F(AppVCLWin, TheTestHostsStartInstallsTheWindowHooksButNoMessageProcessing) {
    // The unit was started together with the program, so it is stopped first and both hooks are
    // nulled; what the next start installs can then be told from what was there before.
    EAppVCLStop();
    const TProcessMessagesProc before = ProcessMessagesHook.exchange(nullptr);
    MainWindowHook.store(nullptr);
    // Selected before the start, whose choice of hooks is what this test compares between the two
    // profiles.
    SelectReleaseProfile(kTestHostRelease);
    EAppVCLStart();
    EXPECT_EQ(ProcessMessagesHook.load(), nullptr);
    EXPECT_EQ(MainWindowHook.load(), &ApplicationMainWindow);
    EXPECT_EQ(ApplicationWindowHook.load(), &ApplicationTaskBarWindow);
    EXPECT_EQ(ApplicationHandleHook.load(), &ApplicationHandle);
    // Its stop leaves the message processing as it found it.
    EAppVCLStop();
    EXPECT_EQ(ProcessMessagesHook.load(), nullptr);
    SelectReleaseProfile(kConverterRelease);
    // The saved hook goes back before the converter's start, so the unit finds the state it had
    // before this test took it away.
    ProcessMessagesHook.store(before);
    EAppVCLStart();
    EXPECT_EQ(ProcessMessagesHook.load(), &ApplicationProcessMessages);
}

// The test host's start, from no registered type: "VCL" comes when handling
// is switched on and the application's ShowException is the manager's.
TEST_F(AppVCLWin, TheTestHostsStartRegistersTheVCLTypeWhenHandlingIsSwitchedOn) {
    EAppVCLStop();
    // Handling is switched off and the type lists are emptied before the new start, so a "VCL"
    // found later can only have been registered after this point.
    if (ActivationHandlersActive()) RunDeactivationHandlers();
    ReleaseApplicationLists();
    SelectReleaseProfile(kTestHostRelease);
    EAppVCLStart();
    // The converter's profile is back before handling is switched on, so the registration checked
    // below follows from the start made above under the test host's profile.
    SelectReleaseProfile(kConverterRelease);
    EXPECT_FALSE(HasApplicationType(u"VCL"));
    RunActivationHandlers();
    EXPECT_TRUE(HasApplicationType(u"VCL"));
    EXPECT_EQ(ShowExceptionHook.load(), &ApplicationShowExceptionHook);
    // The converter's start again, with its message processing, as the other cases expect.
    EAppVCLStop();
    EAppVCLStart();
}

TEST_F(AppVCLWin, WhileHandlingIsOnAShownExceptionReachesTheManagerAndNoBoxShows) {
    RunActivationHandlers();
    EXPECT_EQ(ShowExceptionHook.load(), &ApplicationShowExceptionHook);
    EXPECT_TRUE(HasApplicationType(u"VCL"));
    // Created before the exception is shown: if a box did appear, it would be read and closed and
    // the test would fail, where without the closer it would hang.
    TBoxCloser closer;
    ShowRaised();
    EXPECT_EQ(gDialogRuns, 1);
    EXPECT_TRUE(closer.Boxes().empty());
}

TEST_F(AppVCLWin, TheErrorBoxShowsWhenTheManagerDoesNotHandleTheException) {
    const struct {
        const char* Name;
        bool Activate, Deactivate, ThreadOff, ManagerDeclines;
        // How often the test dialog runs. It is 1 only for the last case, where the manager is
        // reached and its dialog does run, but the answer is "not handled" and the box follows.
        int Runs;
    } cases[] = {
        {"handling never on", false, false, false, false, 0},
        {"handling switched off again", true, true, false, false, 0},
        {"handling off in this thread", true, false, true, false, 0},
        {"the manager answers not handled", true, false, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        gDialogRuns = 0;
        if (c.Activate) RunActivationHandlers();
        if (c.Deactivate) {
            RunDeactivationHandlers();
            // Registered again after switching off, so that the next case's RunActivationHandlers
            // has the pair to call. TearDown does the same, but only while handling is still on.
            RegisterActivationHandlers(&ApplicationShowExceptionOn, &ApplicationShowExceptionOff);
            EXPECT_EQ(ShowExceptionHook.load(), nullptr);
        }
        SetHandlingActiveInThread(GetCurrentThreadId(), !c.ThreadOff);
        // Makes the dialog's answer of 0 come out as "not handled". Set in every case, false
        // included, because the options live on from one case to the next.
        gOptions->SetBool(u"boCallRTLExceptionEvent", c.ManagerDeclines);
        std::vector<TBoxCloser::TBox> boxes;
        {
            // The inner scope ends the closer and joins its thread before the checks, so each case
            // begins with an empty list and a thread of its own.
            TBoxCloser closer;
            ShowRaised();
            boxes = closer.Boxes();
        }
        EXPECT_EQ(gDialogRuns, c.Runs);
        // An ASSERT, since the lines below index the first box.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Caption, L"manager_app_vcl_win_tests");
        EXPECT_EQ(boxes[0].Text, L"conversion failed");
        // Undoes this case before the next one starts; the framework calls TearDown once more
        // after the last.
        TearDown();
    }
}

}  // namespace
