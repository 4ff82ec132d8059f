#include "EFreeze.h"

#include <mutex>
#include <string>

#include "Classes.h"
#include "EAppType.h"
#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesOptions.h"
#include "ECompatibilityWin.h"
#include "EException.h"
#include "EExceptionHookWin.h"
#include "EExceptionInfo.h"
#include "EExceptionManagerWin.h"
#include "EInternalDebug.h"
#include "ELastingValue.h"
#include "ELowLevelLockOrder.h"
#include "ELowLevelModules.h"
#include "EModules.h"
#include "EReportNesting.h"
#include "EThreadsManager.h"
#include "Exception.h"
#include "ExceptionLog7Bootstrap.h"

namespace tolvane::errorreport {

namespace {

// A start-up lock in the order of the facility's locks (ELowLevel.h): the
// start and stop that hold it read options and start or end the thread.
TRankedMutex<TLockRank::FreezeWatcher> gWatcherLock;
// Under gWatcherLock. Stopped by the unit's stop step, which runs after the
// static destructors.
TLastingValue<std::unique_ptr<TFreezeThread>> gWatcher;

// The thread registry learns the watcher's class from its thread object,
// so that reports leave the watcher's own stack out.
bool ReadFreezeThreadStart(void* parameter, TThreadWrapperStart& start) {
    auto* thread = static_cast<TFreezeThread*>(parameter);
    if (thread == nullptr) return false;
    start.RealStartingAddress = reinterpret_cast<void*>(&TFreezeThread::ThreadProc);
    start.RealParameter = parameter;
    start.Thread = thread;
    const std::string_view name = thread->ClassName();
    start.ThreadClassName.assign(name.begin(), name.end());
    return true;
}

// A CONTEXT on a page of its own (the system wants it aligned).
class TPageContext {
public:
    TPageContext() : FContext(static_cast<CONTEXT*>(VirtualAlloc(nullptr, sizeof(CONTEXT), MEM_COMMIT | MEM_RESERVE,
                                                                 PAGE_READWRITE))) {}
    ~TPageContext() {
        if (FContext) VirtualFree(FContext, 0, MEM_RELEASE);
    }
    TPageContext(const TPageContext&) = delete;
    TPageContext& operator=(const TPageContext&) = delete;
    CONTEXT* Get() const noexcept { return FContext; }

private:
    CONTEXT* FContext;
};

// Holds a thread suspended for the life of the object.
class TSuspension {
public:
    explicit TSuspension(HANDLE thread) noexcept : FThread(thread), FSuspended(SuspendThread(thread) != DWORD(-1)) {}
    ~TSuspension() {
        if (FSuspended) ResumeThread(FThread);
    }
    TSuspension(const TSuspension&) = delete;
    TSuspension& operator=(const TSuspension&) = delete;
    bool Suspended() const noexcept { return FSuspended; }

private:
    HANDLE FThread;
    bool FSuspended;
};

std::uintptr_t InstructionPointer(const CONTEXT& context) {
#if defined(__x86_64__)
    return context.Rip;
#else
    return context.Eip;
#endif
}

std::uintptr_t StackPointer(const CONTEXT& context) {
#if defined(__x86_64__)
    return context.Rsp;
#else
    return context.Esp;
#endif
}

// The options of this module; nil when it has none.
TEmberModuleOptions* ModuleOptions() { return GetModuleOptions(ThisModuleHandle()); }

constexpr TEmberDebugDetails kAllDebugDetails =
    (1u << ddModule) | (1u << ddUnit) | (1u << ddProcedure) | (1u << ddSourceCode);

}  // namespace

// ---- TFreezeThread ----

TFreezeThread::~TFreezeThread() {
    std::uint32_t own = FID;
    if (own != 0) HangDetectionThreadID.compare_exchange_strong(own, 0);
    if (FHandle) CloseHandle(FHandle);
    if (FWakeUp) CloseHandle(FWakeUp);
}

void TFreezeThread::CreateSuspended() {
    FWakeUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!FWakeUp) RaiseLastOSError();
    DWORD id = 0;
    FHandle = CreateThread(nullptr, 0, &ThreadProc, this, CREATE_SUSPENDED, &id);
    if (!FHandle) RaiseLastOSError();
    FID = id;
    HangDetectionThreadID.store(id);
    SetThreadPriority(FHandle, THREAD_PRIORITY_NORMAL);
}

void TFreezeThread::Start() {
    if (FHandle) ResumeThread(FHandle);
}

void TFreezeThread::Terminate() noexcept {
    FTerminated.store(true);
    if (FWakeUp) SetEvent(FWakeUp);
}

void TFreezeThread::Pause(DWORD milliseconds) noexcept {
    if (!Terminated()) WaitForSingleObject(FWakeUp, milliseconds);
}

DWORD WINAPI TFreezeThread::ThreadProc(LPVOID parameter) {
    try {
        static_cast<TFreezeThread*>(parameter)->Execute();
    } catch (const EOSError& e) {
        return e.ErrorCode();
    } catch (...) {
        return 1;
    }
    return 0;
}

// ---- the watcher ----

void TDefaultFreezeThread::Execute() {
    const DWORD own = GetCurrentThreadId();
    SetEmberLogStateInThread(own, true);
    if (TEmberThreadData* data = GetThreadData(own)) data->SetName(u"EmberLog hang detection thread");

    TOwnedHandle watched(OpenThread(kFreezeThreadAccess, FALSE, FThreadID));
    if (!watched.Valid()) RaiseLastOSError();

    TEmberModuleOptions* options = ModuleOptions();
    const std::int64_t limit = std::int64_t{options ? options->GetInt(u"FreezeTimeout") : 60} * 1000;

    while (!Terminated()) {
        std::int64_t elapsed = 0;
        while (!Terminated() && elapsed < limit) {
            HWND window = GetApplicationMainWindow();
            while (!window && !Terminated()) {
                Pause(kFreezeWindowWait);
                window = GetApplicationMainWindow();
            }
            if (Terminated()) break;
            DWORD_PTR answer = 0;
            SetLastError(0);
            if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, kFreezePingTimeout, &answer) == 0 &&
                GetLastError() == ERROR_TIMEOUT) {
                elapsed += kFreezePingTimeout;
            } else {
                // Answered, or failed for another reason: alive.
                for (int i = 0; i < kFreezeAlivePauses && !Terminated(); ++i) Pause(kFreezeAlivePause);
                elapsed = 0;
            }
            // While the watched thread makes a report (dialogs included) it
            // answers late or not at all, which is no hang: the count starts
            // afresh once the report has ended.
            if (ThreadReports(FThreadID)) elapsed = 0;
        }
        if (!Terminated() && elapsed >= limit && IsHandlingActiveInCurrentThread()) ReportFrozen(watched.Get());
    }
}

void TDefaultFreezeThread::ReportFrozen(HANDLE watched) { ReportFrozenThread(FThreadID, watched); }

// ---- the report ----

TEmberExceptionInfo* FrozenThreadInfo(DWORD threadID, HANDLE thread, const EFrozenApplication& object) {
    TExceptionManager* manager = GetExceptionManager();
    if (!manager) return nullptr;
    // Everything that allocates is made before the thread stops: it may
    // hold the heap's lock.
    TOwnedStackList list = NewDefaultStackList();
    TThreadStackCapture capture(*list, thread, threadID, 0x80000000u);
    TPageContext context;
    if (!context.Get()) return nullptr;
    context.Get()->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    const std::uintptr_t stackTop = ThreadStackTop(thread);
    std::uint8_t stack[TEmberExceptionInfo::kStackDumpSize] = {};
    bool stackCopied = false;
    {
        TSuspension suspension(thread);
        if (!suspension.Suspended() || !GetThreadContext(thread, context.Get())) return nullptr;
        if (InstructionPointer(*context.Get()) == 0 || StackPointer(*context.Get()) == 0) return nullptr;
        capture.Capture(context.Get());
        // The slots from the stack pointer as they are while it stands.
        SIZE_T read = 0;
        stackCopied = ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(StackPointer(*context.Get())),
                                        stack, sizeof stack, &read) &&
                      read == sizeof stack;
    }
    const std::uintptr_t address = InstructionPointer(*context.Get());

    // The report is of the frozen thread: its registers, its stack from
    // where it stands, its address as the exception's.
    TExceptionData data;
    ExceptionDataFromObject(address, reinterpret_cast<std::uintptr_t>(&object), data);
    data.ExceptionThreadID = threadID;
    data.ExceptionContext = context.Get();
    data.StackPoint = StackPointer(*context.Get());
    data.StackTop = stackTop;
    TEmberExceptionInfo* info = manager->Info(data, true, false);
    if (!info) return nullptr;
    if (stackCopied) info->SetStackDump(stack);
    capture.Build(*list, address, kAllDebugDetails, true, false);
    // The thread waits somewhere: no entry is the faulting line.
    for (std::int32_t i = 0; i < 2 && i < list->Count(); ++i) list->GetItem(i)->ErrorLine = false;
    info->SetCallStack(*list);
    return info;
}

void ReportFrozenThread(DWORD threadID, HANDLE thread) {
    if (threadID == 0) threadID = MainThreadID();
    TOwnedHandle opened(thread ? INVALID_HANDLE_VALUE : OpenThread(kFreezeThreadAccess, FALSE, threadID));
    if (!thread) {
        if (!opened.Valid()) RaiseLastOSError();
        thread = opened.Get();
    }
    if (threadID == GetCurrentThreadId()) AssertionFailure(u"EFreeze", __LINE__);
    TEmberModuleOptions* options = ModuleOptions();
    const std::u16string text = options ? options->GetCustomizedExpandedText(mtException_AntiFreeze)
                                        : std::u16string(u"The application seems to be frozen.");
    const auto object = std::make_unique<EFrozenApplication>(text);
    // The frozen thread may itself keep the loader lock, or be waited for
    // by the thread that keeps it (inside a library's DllMain): the report,
    // its stack's included, waits for that lock a bounded time in all.
    const TBoundedLoaderLockScope bounded;
    if (TEmberExceptionInfo* info = FrozenThreadInfo(threadID, thread, *object))
        if (TExceptionManager* manager = GetExceptionManager()) manager->Handle(info, false, false);
}

// ---- start and stop ----

void InitCheckFreeze(DWORD threadID) {
    if (RunsInsideIDE()) return;
    TraceDebug(u"InitCheckFreeze");
    std::lock_guard guard(gWatcherLock);
    if (gWatcher.Value) return;
    TEmberModuleOptions* options = ModuleOptions();
    if (!options || !options->GetBool(u"FreezeActivate")) return;
    const TFreezeThreadClass make = FreezeThreadClass.load();
    if (!make) return;
    std::unique_ptr<TFreezeThread> watcher = make();
    watcher->CreateSuspended();
    watcher->FThreadID = threadID != 0 ? threadID : GetCurrentThreadId();
    watcher->Start();
    gWatcher.Value = std::move(watcher);
}

void DoneCheckFreeze() {
    if (RunsInsideIDE()) return;
    TraceDebug(u"DoneCheckFreeze");
    std::unique_ptr<TFreezeThread> watcher;
    {
        std::lock_guard guard(gWatcherLock);
        watcher = std::move(gWatcher.Value);
    }
    if (!watcher) return;
    watcher->Terminate();
    HANDLE handle = watcher->Handle();
    if (IsLibraryModule()) {
        // No waiting under the loader lock.
        TerminateThread(handle, 1);
        return;
    }
    // The watcher may be sending a message to this very thread, or waiting
    // for it to run a report's call: serve both while waiting.
    const HANDLE handles[] = {handle, SyncEvent()};
    for (;;) {
        const DWORD answer = MsgWaitForMultipleObjects(2, handles, FALSE, 1000, QS_SENDMESSAGE);
        if (answer == WAIT_OBJECT_0 || answer == WAIT_FAILED) break;
        if (answer == WAIT_OBJECT_0 + 1) {
            CheckSynchronize();
        } else if (answer == WAIT_OBJECT_0 + 2) {
            MSG message;
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        }
    }
}

bool FreezeWatcherRunning() noexcept {
    std::lock_guard guard(gWatcherLock);
    return gWatcher.Value != nullptr;
}

void EFreezeStart() {
    FreezeThreadClass.store(&MakeFreezeThread<TDefaultFreezeThread>);
    BootstrapParts.InitCheckFreeze.store(&InitCheckFreeze);
    BootstrapParts.DoneCheckFreeze.store(&DoneCheckFreeze);
    RegisterThreadWrapper(reinterpret_cast<void*>(&TFreezeThread::ThreadProc), &ReadFreezeThreadStart);
}

void EFreezeStop() {
    DoneCheckFreeze();
    BootstrapParts.InitCheckFreeze.store(nullptr);
    BootstrapParts.DoneCheckFreeze.store(nullptr);
    UnregisterThreadWrapper(reinterpret_cast<void*>(&TFreezeThread::ThreadProc));
}

}  // namespace tolvane::errorreport
