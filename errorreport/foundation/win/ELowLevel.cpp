#include "ELowLevel.h"

#include <windows.h>

#include "ETypes.h"
#include "ELowLevelGuard.h"
#include "ELowLevelSafeExec.h"
#include "RaisedException.h"

namespace tolvane::errorreport {

namespace {

CRITICAL_SECTION gGlobalLock;
constinit std::atomic<bool> gGlobalLockLive{false};

// The two debugger lines of a failing step (the text copied so that it ends
// with a zero; nothing is allocated).
void WriteFailureLines(std::u16string_view text) noexcept {
    wchar_t line[256];
    const std::size_t n = text.size() < 255 ? text.size() : 255;
    for (std::size_t i = 0; i < n; ++i) line[i] = static_cast<wchar_t>(text[i]);
    line[n] = 0;
    OutputDebugStringW(L"SafeExec fails");
    OutputDebugStringW(line);
}

void WriteFailureLinesOf(void* text) noexcept { WriteFailureLines(*static_cast<const std::u16string_view*>(text)); }

}  // namespace

void ReportFailedStep(const TSafeExecFrame& frame, const TRaisedException& raised) {
    TRaisedExceptionScope scope(raised);
    // A fault while the lines go out (in a handler of the debugger's
    // exception, say) leaves them out; the hook still hears of the failure.
    std::u16string_view text = frame.Text;
    if (IsGuardInstalled()) GuardedCall(&WriteFailureLinesOf, &text);
    else WriteFailureLines(text);
    if (const TInitDoneErrorProc hook = InitDoneErrorHook.load(std::memory_order_acquire)) hook(frame.Proc, frame.Text);
}

void SafeExec(TUnitProc proc, std::u16string_view text) {
    if (const TInitDoneTraceProc trace = InitDoneTraceHook.load(std::memory_order_acquire)) trace(text);
    if (text.find(u"Init") != std::u16string_view::npos) {
        InInitialization = true;
        InFinalization = false;
    } else if (text.find(u"Done") != std::u16string_view::npos) {
        InFinalization = true;
        InInitialization = false;
    }
    if (!proc) return;
    const TSafeExecFrame frame{proc, text};
    try {
        SafeExecGuardedCall(frame);
    } catch (...) {
        ReportFailedStep(frame, CaughtException());
        throw;
    }
}

void EnterGlobalLock() noexcept {
    NoteLockTaking(TLockRank::Global);
    if (gGlobalLockLive.load(std::memory_order_acquire)) EnterCriticalSection(&gGlobalLock);
}

void LeaveGlobalLock() noexcept {
    if (gGlobalLockLive.load(std::memory_order_acquire)) LeaveCriticalSection(&gGlobalLock);
    NoteLockLeft(TLockRank::Global);
}

void ELowLevelClearErrorHook() { InitDoneErrorHook = nullptr; }

void ELowLevelStart() {
    if (gGlobalLockLive.load()) return;
    InitializeCriticalSection(&gGlobalLock);
    gGlobalLockLive = true;
    ReadSystemValues();
    WatchModuleLoading();
    InstallLowLevelGuard();
    ProbeExecuteOnlyPages();
}

void ELowLevelStop() {
    if (!gGlobalLockLive.load()) return;
    RemoveLowLevelGuard();
    StopWatchingModuleLoading();
    // A thread still inside finishes first.
    EnterCriticalSection(&gGlobalLock);
    gGlobalLockLive = false;
    LeaveCriticalSection(&gGlobalLock);
    DeleteCriticalSection(&gGlobalLock);
}

}  // namespace tolvane::errorreport
