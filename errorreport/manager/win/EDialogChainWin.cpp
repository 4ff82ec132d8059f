// The dialog chain's door on Windows (threads, COM, the paused threads, the
// global lock, the process's end) and the steps of the dialog unit.
#include "EDialogChainWin.h"

#include <windows.h>
#include <objbase.h>
// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "Classes.h"
#include "EAppType.h"
#include "EBase.h"
#include "ECompatibilityWin.h"
#include "EDialogWin.h"
#include "ECore.h"
#include "EDLLs.h"
#include "EDialogMessageBox.h"
#include "EEvents.h"
#include "EException.h"
#include "EInternalDebug.h"
#include "ELowLevelProbes.h"
#include "EMemLeaks.h"
#include "EReleaseProfile.h"
#include "EReportNesting.h"
#include "EThreadsManager.h"
#include "ETypes.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Holds the thread list's lock for a scope, so that early returns and exceptions release it too.
class TThreadsLock {
public:
    TThreadsLock() { LockThreads(); }
    ~TThreadsLock() { UnlockThreads(); }
    TThreadsLock(const TThreadsLock&) = delete;
    TThreadsLock& operator=(const TThreadsLock&) = delete;
};

// A thread of its own for a dialog chain; the body is the thread's.
class TWinDialogWorker final : public IDialogWorker {
public:
    // The thread may run before the constructor returns. That works because FBody is built before
    // CreateThread and Run touches nothing else; keep any new member that Run needs initialised
    // ahead of that call.
    explicit TWinDialogWorker(std::function<void()> body) : FBody(std::move(body)) {
        FHandle = ::CreateThread(nullptr, 0, &Run, this, 0, nullptr);
        if (FHandle == nullptr) RaiseLastOSError();
    }
    // Closing the handle neither waits for the thread nor stops it. The body lives in this object,
    // so the owner calls Wait or Kill before letting it go.
    ~TWinDialogWorker() override { ::CloseHandle(FHandle); }
    TWinDialogWorker(const TWinDialogWorker&) = delete;
    TWinDialogWorker& operator=(const TWinDialogWorker&) = delete;

    void Wait() override { ::WaitForSingleObject(FHandle, INFINITE); }
    void Kill() override {
        // A wait of zero only asks whether the thread still runs. One that has ended is left with
        // its own exit code; a running one is ended without unwinding, so no destructors run in
        // it.
        if (::WaitForSingleObject(FHandle, 0) == WAIT_TIMEOUT) ::TerminateThread(FHandle, 1);
    }

private:
    static DWORD WINAPI Run(void* self) {
        try {
            static_cast<TWinDialogWorker*>(self)->FBody();
        } catch (...) {
            // The body keeps its failures for its caller; nothing leaves a thread.
        }
        return 0;
    }

    std::function<void()> FBody;
    HANDLE FHandle = nullptr;
};

// Forwards the chain's requests to Windows and to the facility's own functions. It has no fields,
// so one instance serves all callers.
class TWinDialogChainSystem final : public IDialogChainSystem {
public:
    void BeginRead() override { BeginGlobalRead(); }
    void EndRead() override { EndGlobalRead(); }
    void BeginWrite() override { BeginGlobalWrite(); }
    void EndWrite() override { EndGlobalWrite(); }
    // The namespace must be spelled out: inside the class the plain name finds this member, which
    // would call itself. The same holds for the other qualified calls below.
    void SetBlockInfo(void* block, std::string_view info) override { errorreport::SetBlockInfo(block, info); }
    void RegisterExpectedLeak(void* block) override { errorreport::RegisterExpectedLeak(block); }

    void ReleaseMemoryMap() override { ReleaseThreadMemoryMap(); }
    bool IsMainThread() override { return ::GetCurrentThreadId() == errorreport::MainThreadID(); }
    bool NeedsMainThreadSync() override {
        // The main thread needs no handing over. Other threads need it only when the module is a
        // program or a package; in any other module type the answer is false.
        if (IsMainThread()) return false;
        const TModuleType type = GetModuleType(nullptr);
        return type == mtProgram || type == mtPackage;
    }
    bool InitializeCOM() override { return SafeCoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK; }
    void UninitializeCOM() override { SafeCoUninitialize(); }

    // Returns the handles of the threads it really suspended, and ResumeThreads must get exactly
    // that list. Without a threads manager the list is empty and nothing is paused.
    std::vector<std::uintptr_t> PauseThreads(TEmberExceptionInfo& info) override {
        std::vector<std::uintptr_t> paused;
        TThreadsManager* manager = ThreadsManager.load();
        if (manager == nullptr) return paused;
        TEmberModuleOptions& options = info.Options();
        const DWORD self = ::GetCurrentThreadId();
        // The list must not change while it is walked by index, and the handles must stay those of
        // the listed threads.
        TThreadsLock lock;
        for (int i = 0; i < manager->Count(); ++i) {
            const TEmberThreadData* thread = manager->Item(i);
            const TPauseCandidate candidate{thread->ID(), thread->IsWindowsThread(), thread->IsRTLThread(),
                                            thread->IsMainThread()};
            if (thread->Handle() == nullptr || !ShouldPauseThread(candidate, self, info.ThreadID(), options))
                continue;
            // SuspendThread answers the previous suspend count, or -1 on failure. A thread already
            // suspended once answers 1 and is recorded as well: its count goes to 2 here and back
            // to 1 in ResumeThreads, so it stays as it was found.
            if (::SuspendThread(thread->Handle()) != static_cast<DWORD>(-1))
                paused.push_back(reinterpret_cast<std::uintptr_t>(thread->Handle()));
        }
        return paused;
    }
    void ResumeThreads(const std::vector<std::uintptr_t>& threads) override {
        TThreadsLock lock;
        for (const std::uintptr_t thread : threads) ::ResumeThread(reinterpret_cast<HANDLE>(thread));
    }
    bool PanicMode() override { return IsPanicMode(); }
    void TerminateProcess(std::uint32_t code) override { ::TerminateProcess(::GetCurrentProcess(), code); }

    std::unique_ptr<IDialogWorker> StartThread(std::function<void()> body) override {
        return std::make_unique<TWinDialogWorker>(std::move(body));
    }
    void Synchronize(const std::function<void()>& call) override { TThread::Synchronize(call); }
    void ProcessMessagesHook() override {
        // While a report's worker runs, the calling thread's pump serves the
        // program's windows and timers: reported. A nested report leaves
        // them to the report around it.
        if (!TReportScope::MayPumpProgram()) {
            // Gives up the time slice instead of pumping, so that a caller looping on this method
            // lets other threads work.
            std::this_thread::yield();
            return;
        }
        const TReportLoopScope loop;
        // The hook is loaded once into a local, so a change by another thread between the test and
        // the call cannot lead to a call through null.
        if (const TProcessMessagesProc hook = errorreport::ProcessMessagesHook.load(); hook != nullptr) hook();
    }

    std::int32_t SystemMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                                  std::uintptr_t owner) override {
        // The box's loop serves the program's windows and timers: reported.
        const TReportLoopScope loop;
        // The converted strings are temporaries that live until the full expression ends, which is
        // after the box has closed, so the pointers stay valid throughout.
        return ::MessageBoxW(reinterpret_cast<HWND>(owner), ToWide(text).c_str(), ToWide(caption).c_str(), flags);
    }
    std::uint32_t LastError() override { return ::GetLastError(); }
    std::u16string ErrorText(std::uint32_t code) override { return SysErrorMessage(code); }
};

// The process-messages hook the unit installs when none is set: the
// synchronised calls, in the main thread only.
void RunSynchronizedCalls() {
    // Pumping from any other thread does nothing, since the queued calls are meant to run in the
    // main thread.
    if (::GetCurrentThreadId() == tolvane::MainThreadID()) CheckSynchronize();
}

void ReportBuildStarts(void*, TBaseLogBuilder*, bool&) { ApplyCursor(WaitCursor()); }
void ReportBuildEnds(void*, TBaseLogBuilder*, bool&) { ApplyCursor(ArrowCursor()); }

// The help button of an exception that names an address opens it (web
// addresses only; anything else is shown as text) and no other help runs.
void OpenExpectedURL(void*, TEmberExceptionInfo* info, TBaseDialog* dialog, bool& callNextHandler) {
    // An exception without an address leaves callNextHandler untouched, so this handler has no say
    // in what follows.
    if (info == nullptr || info->ExpectedURL().empty()) return;
    callNextHandler = false;
    if (dialog != nullptr) {
        dialog->OpenURL(info->ExpectedURL());
        return;
    }
    // Without a dialog to open the address, it is extracted from the text and goes to the shell
    // only if it passes the web address test.
    const std::u16string address = ExtractURL(info->ExpectedURL());
    if (IsWebAddress(address)) ShellExecuteChecked(address, u"", SW_SHOWDEFAULT);
}

constinit std::atomic<TMemLeaksCheckProc> gPreviousBegin{nullptr};
constinit std::atomic<TMemLeaksCheckProc> gPreviousEnd{nullptr};

// Runs the check that was in the hook before EDialogStop, then the dialog registry's. The exchange
// with null lets the earlier check run at most once, even if this is called again.
void DialogsAtBeginCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousBegin.exchange(nullptr)) previous();
    DialogRegistryBeginCheck();
}

void DialogsAtEndCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousEnd.exchange(nullptr)) previous();
    DialogRegistryEndCheck();
}

// The notice of a closing program that waits for a report: closing it is
// the user's second close.
class TFinishingNotice {
public:
    TFinishingNotice() {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Proc;
        windowClass.hInstance = instance;
        windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kReportFinishingNoticeClass;
        ::RegisterClassExW(&windowClass);  // already there from an earlier wait: fine
        FWindow = ::CreateWindowExW(WS_EX_TOPMOST, kReportFinishingNoticeClass, L"Finishing the error report",
                                    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, 420,
                                    130, nullptr, nullptr, instance, nullptr);
        // Without a window the notice counts as not closed, so the wait goes on and ends through
        // the other conditions.
        if (FWindow == nullptr) return;
        ::SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&FClosed));
        RECT client{};
        ::GetClientRect(FWindow, &client);
        const HWND text = ::CreateWindowExW(
            0, L"STATIC",
            L"The program is finishing an error report and ends when it is done.\r\n"
            L"Close this window to end the program now; what the report has written so far is kept.",
            WS_CHILD | WS_VISIBLE, 12, 12, client.right - 24, client.bottom - 24, FWindow, nullptr, instance,
            nullptr);
        ::SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), FALSE);
        ::ShowWindow(FWindow, SW_SHOWNORMAL);
        ::UpdateWindow(FWindow);
    }
    ~TFinishingNotice() {
        // After a close by the user, Proc has already destroyed the window and its handle must not
        // be used again.
        if (FWindow != nullptr && !FClosed) ::DestroyWindow(FWindow);
    }
    TFinishingNotice(const TFinishingNotice&) = delete;
    TFinishingNotice& operator=(const TFinishingNotice&) = delete;

    HWND Handle() const { return FClosed ? nullptr : FWindow; }
    bool Closed() const { return FClosed; }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_CLOSE) {
            // The window reaches the object only through this pointer to FClosed. It is null until
            // the constructor has stored it, and a close before that just destroys the window.
            if (auto* closed = reinterpret_cast<bool*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) *closed = true;
            ::DestroyWindow(window);
            return 0;
        }
        return ::DefWindowProcW(window, msg, wParam, lParam);
    }

    HWND FWindow = nullptr;
    bool FClosed = false;
};

// A visible top-level window of this process other than the notice: a
// report's dialog or box waiting for its user.
struct TWindowSearch {
    HWND Notice;
    bool Found;
};

BOOL CALLBACK FindAnotherWindow(HWND window, LPARAM data) {
    auto& s = *reinterpret_cast<TWindowSearch*>(data);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    // TRUE goes on to the next window, FALSE below stops at the first match. Hidden windows do not
    // count, since no user can be answering them.
    if (process != ::GetCurrentProcessId() || window == s.Notice || !::IsWindowVisible(window)) return TRUE;
    s.Found = true;
    return FALSE;
}

bool AnotherWindowShown(HWND notice) {
    TWindowSearch search{notice, false};
    ::EnumWindows(&FindAnotherWindow, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

}  // namespace

IDialogChainSystem& Win32DialogChainSystem() noexcept {
    // Built at the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static TWinDialogChainSystem system;
    return system;
}

IDialogChainSystem& DefaultDialogChainSystem() noexcept { return Win32DialogChainSystem(); }

// Runs on the thread that owns the notice: the loop below is also what delivers the notice's
// messages, including its close.
bool WaitForReportRuns(std::uint32_t limit) {
    if (ReportRunsInProgress() == 0) return true;
    TraceDebug(u"WaitForReportRuns");
    TFinishingNotice notice;
    const HANDLE sync = SyncEvent();
    bool quit = false;
    WPARAM quitCode = 0;
    DWORD unattended = 0, last = ::GetTickCount();
    while (ReportRunsInProgress() > 0 && !notice.Closed()) {
        const DWORD now = ::GetTickCount();
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 0x20, 32 ms. The sum grows only over passes with no other window visible; one
        // visible window sets it back to 0, so the limit measures an unbroken stretch.
        unattended = AnotherWindowShown(notice.Handle()) ? 0 : unattended + (now - last);
        last = now;
        // A limit of 0 ends the wait in the first pass, because 0 >= 0 already holds.
        if (unattended >= limit) break;
        // The count changes without a signal: look again every 100 ms.
        const DWORD answer = ::MsgWaitForMultipleObjects(1, &sync, FALSE, 100, QS_ALLINPUT);
        if (answer == WAIT_OBJECT_0) {
            // A report's thread may be blocked until the main thread runs its call. Without this
            // the count would not fall and the wait would run to its limit.
            CheckSynchronize();
            continue;
        }
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // Kept for whoever reads the queue after the wait.
                quit = true;
                // Posting the quit again right here would make PeekMessage return it again and the
                // inner loop would not end, so only the code is kept; the last one wins if several
                // come.
                quitCode = msg.wParam;
                continue;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    if (quit) ::PostQuitMessage(static_cast<int>(quitCode));
    // Counted again, because the loop also ends on the limit and on a closed notice while a report
    // may still run.
    return ReportRunsInProgress() == 0;
}

void EDialogStart() {
    SetDialogStartupFolder(DialogSystem().CurrentDirectory());
    RemoveAbandonedRunFolders();
    TProcessMessagesProc none = nullptr;
    // Installed only into an empty hook: a hook that is already set, such as one that pumps the
    // whole application, keeps its place.
    if (ReleaseProfile().ProcessMessagesHook) ProcessMessagesHook.compare_exchange_strong(none, &RunSynchronizedCalls);
    RegisterDialogClass(RegisteredDialogClass<TNullDialog>());
    RegisterDialogClass(RegisteredDialogClass<TMessageBoxDialog>());
    RegisterDialogClass(RegisteredDialogClass<TMessageBoxDetailedDialog>());
    RegisterDialogClass(RegisteredDialogClass<TRTLHandlerDialog>());
    RegisterReportBuildStartHandler({&ReportBuildStarts, nullptr}, true);
    RegisterReportBuildEndHandler({&ReportBuildEnds, nullptr}, true);
    RegisterHelpButtonHandler({&OpenExpectedURL, nullptr}, true);
}

void EDialogStop() {
    // Set before the hooks are exchanged, so whatever runs from here on sees that the shutdown has
    // begun.
    LibraryShuttingDown = true;
    SetDialogStartupFolder(u"");
    // The displaced check is kept for DialogsAtBeginCheck, which runs it ahead of the registry's
    // own; the end check works the same way.
    gPreviousBegin = MemLeaksBeginCheckHook.exchange(&DialogsAtBeginCheck);
    gPreviousEnd = MemLeaksEndCheckHook.exchange(&DialogsAtEndCheck);
}

}  // namespace tolvane::errorreport
