// The entry of the dialogs (unit EDialog): the exception manager and the
// leak handlers hand one exception to RunExceptionDialog, which decides
// whether a dialog is shown, picks the dialog class by its registered name
// and the thread it runs in, pauses the program's other threads and runs one
// dialog after the other while a dialog asks for a successor. Threads, COM,
// locks and the process's end leave through IDialogChainSystem
// (win/EDialogChainWin.cpp on Windows; tests replace it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "EDialog.h"
#include "ETypes.h"

namespace tolvane::errorreport {

class TEmberExceptionInfo;
class TBaseLogBuilder;
class TEmberModuleOptions;

// The dialog class used when ExceptionDialogType names none that is registered.
inline constexpr std::u16string_view kNullDialogClassName = u"TNullDialog";

// A thread started for a dialog chain.
class IDialogWorker {
public:
    virtual ~IDialogWorker() = default;
    // Waits for the thread's end without time-out.
    virtual void Wait() = 0;
    // Ends a thread that still runs (exit code 1).
    virtual void Kill() = 0;
};

// What the dialog chain and the message-box dialogs ask of the system.
class IDialogChainSystem {
public:
    virtual ~IDialogChainSystem() = default;

    // The facility's global reader/writer lock.
    virtual void BeginRead() = 0;
    virtual void EndRead() = 0;
    virtual void BeginWrite() = 0;
    virtual void EndWrite() = 0;
    // The memory-leak filter's marks: a description for a block, and a
    // block left allocated on purpose.
    virtual void SetBlockInfo(void* block, std::string_view info) = 0;
    virtual void RegisterExpectedLeak(void* block) = 0;

    // Releases the calling thread's cached memory map.
    virtual void ReleaseMemoryMap() = 0;
    // The calling thread is the process's main thread.
    virtual bool IsMainThread() = 0;
    // The calling thread is not the main thread and the module is a program
    // or a package (never in a plain library).
    virtual bool NeedsMainThreadSync() = 0;
    // COM for the calling thread in a multithreaded apartment; True when
    // the call answered S_OK (and so must be undone).
    virtual bool InitializeCOM() = 0;
    virtual void UninitializeCOM() = 0;
    // Suspends the threads the options choose (ShouldPauseThread), holding
    // the threads lock; the handles in suspension order.
    virtual std::vector<std::uintptr_t> PauseThreads(TEmberExceptionInfo& info) = 0;
    // Resumes them in list order, holding the threads lock.
    virtual void ResumeThreads(const std::vector<std::uintptr_t>& threads) = 0;
    // The library is in panic mode.
    virtual bool PanicMode() = 0;
    // Ends the process at once with Code.
    virtual void TerminateProcess(std::uint32_t code) = 0;

    // Starts Body in a new thread.
    virtual std::unique_ptr<IDialogWorker> StartThread(std::function<void()> body) = 0;
    // Runs Call in the main thread and waits for it (its exception passes
    // on to the caller).
    virtual void Synchronize(const std::function<void()>& call) = 0;
    // One step of the library's process-messages hook.
    virtual void ProcessMessagesHook() = 0;

    // MessageBoxW itself (not the library's low-level box); the button id.
    virtual std::int32_t SystemMessageBox(std::u16string_view text, std::u16string_view caption,
                                          std::uint32_t flags, std::uintptr_t owner) = 0;
    // The calling thread's last system error code and the text of a code.
    virtual std::uint32_t LastError() = 0;
    virtual std::u16string ErrorText(std::uint32_t code) = 0;
};
IDialogChainSystem& DialogChainSystem() noexcept;
// Replaces the system door (nil: the build's own); tests use it.
void SetDialogChainSystem(IDialogChainSystem* system) noexcept;
// The build's own door.
IDialogChainSystem& DefaultDialogChainSystem() noexcept;

// ---- the registry of dialog classes ----

// A class's descriptor kept for the whole process (what the registry keeps).
template <class T>
    requires std::is_base_of_v<TBaseDialog, T>
const TDialogClass& RegisteredDialogClass() {
    static const TDialogClass descriptor = DialogClassOf<T>();
    return descriptor;
}

// Appends a class (kept by reference: a descriptor that lives as long as
// the process); a class already present is not added again; nothing once
// the library shuts down.
void RegisterDialogClass(const TDialogClass& dialogClass);
// The first registered class whose name equals Name exactly; nil when none.
const TDialogClass* FindDialogClass(std::u16string_view name);
// The number of registered classes.
std::int32_t DialogClassCount();
// The class a chain starts with for Name: the registered one, else TNullDialog.
const TDialogClass& DialogClassForName(std::u16string_view name);
// The leak check's begin: a non-empty registry is an expected leak, an
// empty one is freed; its end: the registry is freed.
void DialogRegistryBeginCheck();
void DialogRegistryEndCheck();

// ---- the decisions ----

// A dialog is shown when forced, for an unhandled exception, for a handled
// safecall exception with boHandleSafeCallExceptions or
// boCatchHandledExceptions, and for any handled one with
// boCatchHandledExceptions.
bool MustShowDialog(TEmberExceptionInfo& info, bool force);

// Where a chain runs.
enum class TDialogThread : std::uint8_t {
    Caller,      // in the calling thread
    Worker,      // in a new thread while the main thread pumps messages
    MainThread,  // synchronised in the main thread while the caller waits
};
TDialogThread ChooseDialogThread(bool threadSafe, bool needsMainThreadSync, bool canUseThread);

// What PauseThreads knows of one registered thread.
struct TPauseCandidate {
    std::uint32_t ThreadID = 0;
    bool WindowsThread = false;  // not made by the runtime
    bool RTLThread = false;      // made by the runtime, or the main thread
    bool MainThread = false;
};
// The thread is suspended for the chain: never the calling thread nor the
// exception's thread; a Windows thread with boPauseWindowsThreads; a
// runtime thread with boPauseRTLThreads, the main thread not with
// boDoNotPauseMainThread.
bool ShouldPauseThread(const TPauseCandidate& thread, std::uint32_t callingThreadID,
                       std::uint32_t exceptionThreadID, TEmberModuleOptions& options);
// Neither boPauseWindowsThreads nor boPauseRTLThreads: nothing is paused.
bool PausesAnyThread(TEmberModuleOptions& options);

// ---- the run ----

// The dialog of a chain that runs now, for the thread that pumps messages
// meanwhile; the chain clears it before the dialog goes. Its lock is a leaf
// of the facility's lock order (ELowLevel.h): it guards the pointer and the
// count of calls under way, never a call itself, since a message step may
// wait for the dialog's own thread.
class TRunningDialog {
public:
    // Nil clears the dialog, after the call of another thread that uses it
    // has returned.
    void Set(TBaseDialog* dialog);
    // The running dialog's ProcessMessages; False when none runs.
    bool ProcessMessages();

private:
    std::mutex FLock;
    std::condition_variable FIdle;
    TBaseDialog* FDialog = nullptr;
    int FCalls = 0;
};

// The manager's entry: the response is all zero when no dialog is shown.
// While it runs the report counts as being made (ReportRunsInProgress).
void RunExceptionDialog(TEmberExceptionInfo* info, bool force, bool restartOrTerminate, TResponse& response);
// The class named by ExceptionDialogType (unknown: TNullDialog) in the
// thread the class and "_CanUseThread" allow.
void ShowDialogOfType(TEmberExceptionInfo* info, TBaseLogBuilder* bugReport, TResponse& response,
                      bool restartOrTerminate);
// Runs DialogClass and its successors while a dialog answers 0x8007006E.
void RunDialogChain(const TDialogClass* dialogClass, TEmberExceptionInfo* info, TBaseLogBuilder* bugReport,
                    TResponse& response, bool restartOrTerminate, TRunningDialog* dialogRef);

// The reports being made in the process now: RunExceptionDialog calls from
// their start to their end, in any thread. A program that is asked to close
// waits until none is left (WaitForReportRuns, win/EDialogChainWin.h), so that
// a report is finished and its run folder goes, instead of the process
// ending under it.
std::int32_t ReportRunsInProgress() noexcept;

// A chain run in another thread: a new worker, or the main thread.
class TSendThread {
public:
    TSendThread(const TDialogClass* dialogClass, TEmberExceptionInfo* exception, TBaseLogBuilder* bugReport,
                bool restartOrTerminate);
    TSendThread(const TSendThread&) = delete;
    TSendThread& operator=(const TSendThread&) = delete;

    // With CreateThread a worker runs the chain while a waiting main thread
    // pumps messages; else the chain runs synchronised in the main thread.
    // A failure gives SendResult 0x8000FFFF, ErrorCode 31 and its message.
    static TResponse ShowException(const TDialogClass* dialogClass, TEmberExceptionInfo* exception,
                                   TBaseLogBuilder* bugReport, bool createThread, bool restartOrTerminate);
    // Runs Execute synchronised with the main thread.
    void Call();
    // Runs the chain; Finished is set in every case.
    void Execute();

    TEmberModuleOptions& Options();
    const TDialogClass* DialogClass() const noexcept { return FDialogClass; }
    TEmberExceptionInfo* Exception() const noexcept { return FException; }
    TBaseLogBuilder* BugReport() const noexcept { return FBugReport; }
    const TResponse& Rslt() const noexcept { return FRslt; }
    bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }

private:
    const TDialogClass* FDialogClass;
    TEmberExceptionInfo* FException;
    TBaseLogBuilder* FBugReport;
    TRunningDialog FDialog;
    TResponse FRslt;
    bool FRestartOrTerminate;
    std::atomic<bool> FFinished{false};
};

}  // namespace tolvane::errorreport
