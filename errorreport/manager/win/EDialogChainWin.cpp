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
#include "EThreadsManager.h"
#include "ETypes.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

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
    explicit TWinDialogWorker(std::function<void()> body) : FBody(std::move(body)) {
        FHandle = ::CreateThread(nullptr, 0, &Run, this, 0, nullptr);
        if (FHandle == nullptr) RaiseLastOSError();
    }
    ~TWinDialogWorker() override { ::CloseHandle(FHandle); }
    TWinDialogWorker(const TWinDialogWorker&) = delete;
    TWinDialogWorker& operator=(const TWinDialogWorker&) = delete;

    void Wait() override { ::WaitForSingleObject(FHandle, INFINITE); }
    void Kill() override {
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

class TWinDialogChainSystem final : public IDialogChainSystem {
public:
    void BeginRead() override { BeginGlobalRead(); }
    void EndRead() override { EndGlobalRead(); }
    void BeginWrite() override { BeginGlobalWrite(); }
    void EndWrite() override { EndGlobalWrite(); }
    void SetBlockInfo(void* block, std::string_view info) override { errorreport::SetBlockInfo(block, info); }
    void RegisterExpectedLeak(void* block) override { errorreport::RegisterExpectedLeak(block); }

    void ReleaseMemoryMap() override { ReleaseThreadMemoryMap(); }
    bool IsMainThread() override { return ::GetCurrentThreadId() == errorreport::MainThreadID(); }
    bool NeedsMainThreadSync() override {
        if (IsMainThread()) return false;
        const TModuleType type = GetModuleType(nullptr);
        return type == mtProgram || type == mtPackage;
    }
    bool InitializeCOM() override { return SafeCoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK; }
    void UninitializeCOM() override { SafeCoUninitialize(); }

    std::vector<std::uintptr_t> PauseThreads(TEmberExceptionInfo& info) override {
        std::vector<std::uintptr_t> paused;
        TThreadsManager* manager = ThreadsManager.load();
        if (manager == nullptr) return paused;
        TEmberModuleOptions& options = info.Options();
        const DWORD self = ::GetCurrentThreadId();
        TThreadsLock lock;
        for (int i = 0; i < manager->Count(); ++i) {
            const TEmberThreadData* thread = manager->Item(i);
            const TPauseCandidate candidate{thread->ID(), thread->IsWindowsThread(), thread->IsRTLThread(),
                                            thread->IsMainThread()};
            if (thread->Handle() == nullptr || !ShouldPauseThread(candidate, self, info.ThreadID(), options))
                continue;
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
        if (const TProcessMessagesProc hook = errorreport::ProcessMessagesHook.load(); hook != nullptr) hook();
    }

    std::int32_t SystemMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                                  std::uintptr_t owner) override {
        return ::MessageBoxW(reinterpret_cast<HWND>(owner), ToWide(text).c_str(), ToWide(caption).c_str(), flags);
    }
    std::uint32_t LastError() override { return ::GetLastError(); }
    std::u16string ErrorText(std::uint32_t code) override { return SysErrorMessage(code); }
};

// The process-messages hook the unit installs when none is set: the
// synchronised calls, in the main thread only.
void RunSynchronizedCalls() {
    if (::GetCurrentThreadId() == tolvane::MainThreadID()) CheckSynchronize();
}

void ReportBuildStarts(void*, TBaseLogBuilder*, bool&) { ApplyCursor(WaitCursor()); }
void ReportBuildEnds(void*, TBaseLogBuilder*, bool&) { ApplyCursor(ArrowCursor()); }

// The help button of an exception that names an address opens it (web
// addresses only; anything else is shown as text) and no other help runs.
void OpenExpectedURL(void*, TEmberExceptionInfo* info, TBaseDialog* dialog, bool& callNextHandler) {
    if (info == nullptr || info->ExpectedURL().empty()) return;
    callNextHandler = false;
    if (dialog != nullptr) {
        dialog->OpenURL(info->ExpectedURL());
        return;
    }
    const std::u16string address = ExtractURL(info->ExpectedURL());
    if (IsWebAddress(address)) ShellExecuteChecked(address, u"", SW_SHOWDEFAULT);
}

constinit std::atomic<TMemLeaksCheckProc> gPreviousBegin{nullptr};
constinit std::atomic<TMemLeaksCheckProc> gPreviousEnd{nullptr};

void DialogsAtBeginCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousBegin.exchange(nullptr)) previous();
    DialogRegistryBeginCheck();
}

void DialogsAtEndCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousEnd.exchange(nullptr)) previous();
    DialogRegistryEndCheck();
}

}  // namespace

IDialogChainSystem& Win32DialogChainSystem() noexcept {
    static TWinDialogChainSystem system;
    return system;
}

IDialogChainSystem& DefaultDialogChainSystem() noexcept { return Win32DialogChainSystem(); }

void WaitForReportRuns() {
    if (ReportRunsInProgress() == 0) return;
    TraceDebug(u"WaitForReportRuns");
    const HANDLE sync = SyncEvent();
    bool quit = false;
    WPARAM quitCode = 0;
    while (ReportRunsInProgress() > 0) {
        // The count changes without a signal: look again every 100 ms.
        const DWORD answer = ::MsgWaitForMultipleObjects(1, &sync, FALSE, 100, QS_ALLINPUT);
        if (answer == WAIT_OBJECT_0) {
            CheckSynchronize();
            continue;
        }
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // Kept for whoever reads the queue after the wait.
                quit = true;
                quitCode = msg.wParam;
                continue;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    if (quit) ::PostQuitMessage(static_cast<int>(quitCode));
}

void EDialogStart() {
    SetDialogStartupFolder(DialogSystem().CurrentDirectory());
    RemoveAbandonedRunFolders();
    TProcessMessagesProc none = nullptr;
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
    LibraryShuttingDown = true;
    SetDialogStartupFolder(u"");
    gPreviousBegin = MemLeaksBeginCheckHook.exchange(&DialogsAtBeginCheck);
    gPreviousEnd = MemLeaksEndCheckHook.exchange(&DialogsAtEndCheck);
}

}  // namespace tolvane::errorreport
