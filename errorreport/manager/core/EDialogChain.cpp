// The dialog chain: the registry of dialog classes, the decisions whether
// and where a dialog runs, and the run of one dialog after the other with
// the values, the screenshot and the paused threads carried through.
#include "EDialogChain.h"

#include <exception>
#include <thread>

#include "EClassesOptions.h"
#include "EDialogMessageBox.h"
#include "EException.h"
#include "EExceptionHook.h"
#include "ELogBuilder.h"
#include "ELowLevelClasses.h"
#include "ESend.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

// Null means no replacement is installed, and DialogChainSystem() then hands out the default
// system.
std::atomic<IDialogChainSystem*> gChainSystem{nullptr};

// Registered classes in registration order (pointers to their lasting
// descriptors); made on first registration, guarded by the global lock.
TListLowLevel* gDialogClasses = nullptr;

// Holds the registry's read lock for one scope. The system is kept as a reference, so EndRead
// reaches the same object as BeginRead even if SetDialogChainSystem swaps the pointer in between.
class TReadScope {
public:
    explicit TReadScope(IDialogChainSystem& system) : FSystem(system) { FSystem.BeginRead(); }
    ~TReadScope() { FSystem.EndRead(); }
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

private:
    IDialogChainSystem& FSystem;
};

class TWriteScope {
public:
    explicit TWriteScope(IDialogChainSystem& system) : FSystem(system) { FSystem.BeginWrite(); }
    ~TWriteScope() { FSystem.EndWrite(); }
    TWriteScope(const TWriteScope&) = delete;
    TWriteScope& operator=(const TWriteScope&) = delete;

private:
    IDialogChainSystem& FSystem;
};

// The list stores untyped pointers, so the cast must match what RegisterDialogClass adds. The
// index is not checked: callers hold the lock and stay below Count().
const TDialogClass* DialogClassAt(std::int32_t index) {
    return static_cast<const TDialogClass*>(gDialogClasses->List()[index]);
}

// Starts from an empty response so that no field of an earlier result survives beside the failure
// code and message.
void SetFailure(TResponse& response, const Exception& e) {
    response = TResponse{};
    response.SendResult = kSendFailed;
    response.ErrorCode = 31;
    response.ErrorMessage = e.Message();
}

// What one dialog hands to the next of its chain.
struct TCarried {
    // Name, result and flags travel through the named options: RunDialogChain writes them before
    // each Execute and reads the first two back after it.
    std::u16string FallbackClass;
    std::int32_t OldSendResult = 0;
    // False for the first dialog only; every later one in the same chain sees true.
    bool Restarted = false;
    bool Terminate = false;
    // Zero means none. A nonzero value is owned here from ReleaseScreenshot until the next dialog
    // adopts it or the scope frees it.
    std::uintptr_t Screenshot = 0;
};

// The chain's surroundings: COM and the paused threads are undone and an
// unclaimed screenshot freed however the chain ends.
class TChainScope {
public:
    TChainScope(IDialogChainSystem& system, TEmberExceptionInfo& info) : FSystem(system) {
        FComInitialized = FSystem.InitializeCOM();
        try {
            if (PausesAnyThread(info.Options())) FPaused = FSystem.PauseThreads(info);
        } catch (...) {
            // A constructor that throws gets no destructor call, so COM has to be undone here when
            // pausing fails.
            if (FComInitialized) FSystem.UninitializeCOM();
            throw;
        }
    }
    ~TChainScope() {
        // An exception leaving a destructor would end the process, so a failed resume is swallowed
        // and the screenshot and COM are still dealt with.
        try {
            ResumeThreads();
        } catch (...) {
        }
        FreeCarriedScreenshot();
        if (FComInitialized) FSystem.UninitializeCOM();
    }
    TChainScope(const TChainScope&) = delete;
    TChainScope& operator=(const TChainScope&) = delete;

    void ResumeThreads() {
        if (FPaused.empty()) return;
        // The list is emptied before the system is called, so the destructor's second call finds
        // nothing and no thread is resumed twice, even if this call throws.
        const std::vector<std::uintptr_t> paused = std::move(FPaused);
        FPaused.clear();
        FSystem.ResumeThreads(paused);
    }
    void FreeCarriedScreenshot() noexcept {
        if (Carried.Screenshot == 0) return;
        try {
            DialogSystem().FreeScreenshot(Carried.Screenshot);
        } catch (...) {
        }
        Carried.Screenshot = 0;
    }

    TCarried Carried;

private:
    IDialogChainSystem& FSystem;
    bool FComInitialized = false;
    std::vector<std::uintptr_t> FPaused;
};

// Clears the running-dialog reference before the dialog goes.
class TRunningScope {
public:
    // The reference may be null: a chain run straight on the caller's thread has nobody pumping
    // messages for it.
    TRunningScope(TRunningDialog* ref, TBaseDialog* dialog) : FRef(ref) {
        if (FRef) FRef->Set(dialog);
    }
    ~TRunningScope() {
        if (FRef) FRef->Set(nullptr);
    }
    TRunningScope(const TRunningScope&) = delete;
    TRunningScope& operator=(const TRunningScope&) = delete;

private:
    TRunningDialog* FRef;
};

}  // namespace

// ---- the system door ----

IDialogChainSystem& DialogChainSystem() noexcept {
    // The acquire pairs with the release in SetDialogChainSystem, so a thread that sees the new
    // pointer also sees the object behind it fully built.
    IDialogChainSystem* system = gChainSystem.load(std::memory_order_acquire);
    return system != nullptr ? *system : DefaultDialogChainSystem();
}

// Stores the pointer without taking ownership: the object must stay alive while it is installed.
// Passing null brings the default system back.
void SetDialogChainSystem(IDialogChainSystem* system) noexcept {
    gChainSystem.store(system, std::memory_order_release);
}

// ---- the registry ----

void RegisterDialogClass(const TDialogClass& dialogClass) {
    if (LibraryShuttingDown) return;
    IDialogChainSystem& system = DialogChainSystem();
    // Held over both the duplicate search and the Add, so two threads registering the same class
    // cannot both find it absent.
    TWriteScope write(system);
    if (gDialogClasses == nullptr) {
        gDialogClasses = new TListLowLevel;
        system.SetBlockInfo(gDialogClasses, "Dialog classes");
    }
    for (std::int32_t i = 0; i < gDialogClasses->Count(); ++i) {
        const TDialogClass* present = DialogClassAt(i);
        // A class counts as present if it is the same descriptor, or another one with equal
        // factory and name. Equal names with different factories are both kept, and
        // FindDialogClass then returns the one registered first.
        if (present == &dialogClass || (present->Create == dialogClass.Create && present->Name == dialogClass.Name))
            return;
    }
    gDialogClasses->Add(const_cast<TDialogClass*>(&dialogClass));
}

// The returned pointer stays usable after the lock is released, because the list refers to lasting
// descriptors and not to copies. Null means an unknown name or no registry yet.
const TDialogClass* FindDialogClass(std::u16string_view name) {
    TReadScope read(DialogChainSystem());
    if (gDialogClasses == nullptr) return nullptr;
    for (std::int32_t i = 0; i < gDialogClasses->Count(); ++i)
        if (DialogClassAt(i)->Name == name) return DialogClassAt(i);
    return nullptr;
}

std::int32_t DialogClassCount() {
    TReadScope read(DialogChainSystem());
    return gDialogClasses == nullptr ? 0 : gDialogClasses->Count();
}

// An unknown name gives the null dialog, so the first class of a chain is never missing. Later
// classes are looked up with FindDialogClass, where an unknown name ends the chain.
const TDialogClass& DialogClassForName(std::u16string_view name) {
    const TDialogClass* dialogClass = FindDialogClass(name);
    return dialogClass != nullptr ? *dialogClass : RegisteredDialogClass<TNullDialog>();
}

void DialogRegistryBeginCheck() {
    if (gDialogClasses == nullptr) return;
    if (gDialogClasses->Count() > 0) {
        // The list object and its pointer array are separate blocks, so each has to be announced.
        DialogChainSystem().RegisterExpectedLeak(gDialogClasses);
        DialogChainSystem().RegisterExpectedLeak(gDialogClasses->List());
    } else {
        delete gDialogClasses;
        gDialogClasses = nullptr;
    }
}

void DialogRegistryEndCheck() {
    delete gDialogClasses;
    // With the pointer cleared, lookups report an empty registry and a later registration would
    // build a new list.
    gDialogClasses = nullptr;
}

// ---- the decisions ----

bool MustShowDialog(TEmberExceptionInfo& info, bool force) {
    if (force || !info.Handled()) return true;
    // Asked for every handled exception: no copy of the options for it.
    TEmberModuleOptions& options = info.OptionsForReading();
    if (options.GetBool(u"boCatchHandledExceptions")) return true;
    return info.SafeCallExpt() && options.GetBool(u"boHandleSafeCallExceptions");
}

// The worker is taken for a thread-safe dialog without main-thread sync, the main thread for the
// opposite pair. Mixed cases stay with the caller: threadSafe and needsMainThreadSync both true,
// for example, pass both tests and reach the last return.
TDialogThread ChooseDialogThread(bool threadSafe, bool needsMainThreadSync, bool canUseThread) {
    if (!canUseThread) return TDialogThread::Caller;
    if (threadSafe && !needsMainThreadSync) return TDialogThread::Worker;
    if (!threadSafe && needsMainThreadSync) return TDialogThread::MainThread;
    return TDialogThread::Caller;
}

bool PausesAnyThread(TEmberModuleOptions& options) {
    return options.GetBool(u"boPauseWindowsThreads") || options.GetBool(u"boPauseRTLThreads");
}

bool ShouldPauseThread(const TPauseCandidate& thread, std::uint32_t callingThreadID, std::uint32_t exceptionThreadID,
                       TEmberModuleOptions& options) {
    // Tested before any option: pausing the calling thread would stop the report itself, and the
    // thread that raised the exception is left running too.
    if (thread.ThreadID == callingThreadID || thread.ThreadID == exceptionThreadID) return false;
    if (thread.WindowsThread && options.GetBool(u"boPauseWindowsThreads")) return true;
    // The main-thread exemption belongs to this RTL test alone; a thread already accepted by the
    // Windows test above does not reach it.
    return thread.RTLThread && options.GetBool(u"boPauseRTLThreads") &&
           (!options.GetBool(u"boDoNotPauseMainThread") || !thread.MainThread);
}

// ---- the run ----

void TRunningDialog::Set(TBaseDialog* dialog) {
    std::unique_lock guard(FLock);
    FDialog = dialog;
    // FDialog is already null, so no new call can start, and the wait lasts until those under way
    // have left the dialog. Only then may the caller destroy it. Calling this from inside the
    // dialog's own ProcessMessages would wait for itself forever.
    if (dialog == nullptr) FIdle.wait(guard, [this] { return FCalls == 0; });
}

// Returns false when no dialog is running, which tells the waiting loop to pump messages by other
// means.
bool TRunningDialog::ProcessMessages() {
    TBaseDialog* dialog = nullptr;
    {
        std::lock_guard guard(FLock);
        if (FDialog == nullptr) return false;
        dialog = FDialog;
        // Counted under the same lock that read the pointer, so Set(nullptr) either comes first
        // and leaves null here, or sees this call and waits for it.
        ++FCalls;
    }
    // A destructor does the counting down, so a throwing dialog cannot leave FCalls above zero and
    // block Set for good.
    struct TDone {
        TRunningDialog& Self;
        ~TDone() {
            {
                std::lock_guard guard(Self.FLock);
                --Self.FCalls;
            }
            Self.FIdle.notify_all();
        }
    } done{*this};
    // Runs without the lock, so a long message round does not hold up other users of FLock.
    dialog->ProcessMessages();
    return true;
}

namespace {

constinit std::atomic<std::int32_t> gReportRuns{0};

// Counts one report being made for as long as it lives.
class TReportRunCount {
public:
    TReportRunCount() noexcept { gReportRuns.fetch_add(1, std::memory_order_acq_rel); }
    ~TReportRunCount() { gReportRuns.fetch_sub(1, std::memory_order_acq_rel); }
    TReportRunCount(const TReportRunCount&) = delete;
    TReportRunCount& operator=(const TReportRunCount&) = delete;
};

}  // namespace

std::int32_t ReportRunsInProgress() noexcept { return gReportRuns.load(std::memory_order_acquire); }

void RunExceptionDialog(TEmberExceptionInfo* info, bool force, bool restartOrTerminate, TResponse& response) {
    const TReportRunCount running;
    info->CallStack();
    if (!MustShowDialog(*info, force)) {
        // The caller's response is cleared, so a suppressed dialog does not leave an older result
        // standing.
        response = TResponse{};
        return;
    }
    DialogChainSystem().ReleaseMemoryMap();
    // Owned here and lent on as a raw pointer. That holds because ShowDialogOfType returns only
    // after the chain has ended, on whichever thread it ran.
    const std::unique_ptr<TBaseLogBuilder> builder = NewLogBuilder(info);
    ShowDialogOfType(info, builder.get(), response, restartOrTerminate);
}

// All three routes end in RunDialogChain; they differ in the thread that runs it and in whether a
// TRunningDialog is passed along.
void ShowDialogOfType(TEmberExceptionInfo* info, TBaseLogBuilder* bugReport, TResponse& response,
                      bool restartOrTerminate) {
    info->CallStack();
    TEmberModuleOptions& options = info->Options();
    const TDialogClass* dialogClass = &DialogClassForName(options.GetString(u"ExceptionDialogType"));
    IDialogChainSystem& system = DialogChainSystem();
    switch (ChooseDialogThread(dialogClass->ThreadSafe(), system.NeedsMainThreadSync(),
                               options.GetNamedBool(u"_CanUseThread"))) {
        case TDialogThread::Worker:
            response = TSendThread::ShowException(dialogClass, info, bugReport, true, restartOrTerminate);
            break;
        case TDialogThread::MainThread:
            response = TSendThread::ShowException(dialogClass, info, bugReport, false, restartOrTerminate);
            break;
        case TDialogThread::Caller:
            RunDialogChain(dialogClass, info, bugReport, response, restartOrTerminate, nullptr);
            break;
    }
}

void RunDialogChain(const TDialogClass* dialogClass, TEmberExceptionInfo* info, TBaseLogBuilder* bugReport,
                    TResponse& response, bool restartOrTerminate, TRunningDialog* dialogRef) {
    info->CallStack();
    IDialogChainSystem& system = DialogChainSystem();
    TEmberModuleOptions& options = info->Options();
    bool callRTL = false;
    {
        // The inner block ends before the panic check below, so threads are resumed, the
        // screenshot freed and COM undone before the process may be terminated.
        TChainScope scope(system, *info);
        TCarried& carried = scope.Carried;
        // Resets what an earlier chain may have left in these options before the first dialog is
        // created.
        options.SetNamedString(u"_DetailsFallbackClass", carried.FallbackClass);
        options.SetNamedInt(u"_OldSendResult", carried.OldSendResult);
        options.SetNamedBool(u"_Restarted", carried.Restarted);

        const TDialogClass* current = dialogClass;
        do {
            // Reached when the class named by the previous dialog is not registered. Result 0
            // replaces kSendNotHandled, while the other response fields stay as that dialog left
            // them.
            if (current == nullptr) {
                response.SendResult = 0;
                break;
            }
            std::unique_ptr<TBaseDialog> dialog = current->Create(info, bugReport);
            {
                // Declared after the dialog and inside its own block, so the reference is cleared,
                // and pending message calls awaited, before the dialog is destroyed.
                TRunningScope running(dialogRef, dialog.get());
                if (carried.Screenshot != 0) {
                    dialog->AdoptScreenshot(carried.Screenshot);
                    // The dialog owns it now; without the zero the scope would free the same
                    // screenshot again.
                    carried.Screenshot = 0;
                }
                options.SetNamedString(u"_DetailsFallbackClass", carried.FallbackClass);
                options.SetNamedInt(u"_OldSendResult", carried.OldSendResult);
                options.SetNamedBool(u"_Restarted", carried.Restarted);
                if (carried.Restarted) {
                    // The previous dialog's wish is kept under the _old name and the live flag
                    // starts again at false. If the first dialog left true, the second sees _old
                    // true and its own flag false.
                    options.SetNamedBool(u"_TerminateApplication_old", carried.Terminate);
                    options.SetNamedBool(u"_TerminateApplication", false);
                }
                options.SetNamedString(u"_AutoCrash", restartOrTerminate ? u"1" : u"");

                response = dialog->Execute();
                callRTL = dialog->GetCallRTLExceptionEvent();

                // The option is read again because a dialog can name its successor by changing it
                // during Execute. The loop uses the result only if the response is
                // kSendNotHandled; with the name unchanged, the same class runs again.
                current = FindDialogClass(options.GetString(u"ExceptionDialogType"));
                carried.FallbackClass = options.GetNamedString(u"_DetailsFallbackClass");
                carried.OldSendResult = options.GetNamedInt(u"_OldSendResult");
                carried.Terminate = options.GetNamedBool(u"_TerminateApplication");
                // Taken back before the dialog goes. If no further dialog adopts it, the scope's
                // destructor frees it.
                carried.Screenshot = dialog->ReleaseScreenshot();
                carried.Restarted = true;
            }
            dialog.reset();
        } while (response.SendResult == kSendNotHandled);

        // Resumed here and not only in the destructor, so that a failure reaches the caller
        // instead of being swallowed.
        scope.ResumeThreads();
    }
    // Set after the loop, so it tells the caller the exception is not handled without starting
    // another dialog. The last dialog that ran decides.
    if (callRTL) response.SendResult = kSendNotHandled;
    if (system.PanicMode()) {
        // An exception object without a record (a memory error reported by
        // its handler, say) ends the process as an unhandled language
        // exception would: never with exit code 0, which reads as success.
        const std::uint32_t code = info->ExceptionRecord().ExceptionCode;
        system.TerminateProcess(code != 0 ? code : kLanguageException);
    }
}

// ---- the worker ----

TSendThread::TSendThread(const TDialogClass* dialogClass, TEmberExceptionInfo* exception, TBaseLogBuilder* bugReport,
                         bool restartOrTerminate)
    : FDialogClass(dialogClass), FException(exception), FBugReport(bugReport), FRestartOrTerminate(restartOrTerminate) {}

TEmberModuleOptions& TSendThread::Options() { return FException->Options(); }

void TSendThread::Execute() {
    // As the first local it is destroyed last, so FFinished turns true after FRslt is written. It
    // is also set when the chain throws, or the waiting loop in ShowException would never end.
    struct TFinish {
        std::atomic<bool>& Finished;
        ~TFinish() { Finished.store(true, std::memory_order_release); }
    } finish{FFinished};
    TResponse response;
    RunDialogChain(FDialogClass, FException, FBugReport, response, FRestartOrTerminate, &FDialog);
    FRslt = response;
}

void TSendThread::Call() {
    DialogChainSystem().Synchronize([this] { Execute(); });
}

// Blocks until the chain is done. The TSendThread lives on this stack frame, and the worker holds
// references into it.
TResponse TSendThread::ShowException(const TDialogClass* dialogClass, TEmberExceptionInfo* exception,
                                     TBaseLogBuilder* bugReport, bool createThread, bool restartOrTerminate) {
    IDialogChainSystem& system = DialogChainSystem();
    TSendThread thread(dialogClass, exception, bugReport, restartOrTerminate);
    std::unique_ptr<IDialogWorker> worker;
    TResponse result;
    try {
        if (createThread) {
            std::exception_ptr failure;
            worker = system.StartThread([&thread, &failure] {
                try {
                    thread.Execute();
                } catch (...) {
                    // An exception must not leave the thread function, so it is stored and
                    // rethrown on the waiting thread.
                    failure = std::current_exception();
                }
            });
            while (!thread.Finished()) {
                if (system.IsMainThread()) {
                    // The main thread keeps the running dialog's messages moving while it waits.
                    // Before the first dialog, between two and after the last, the system hook
                    // takes over.
                    if (!thread.FDialog.ProcessMessages()) system.ProcessMessagesHook();
                } else {
                    std::this_thread::yield();
                }
            }
            // Finished() alone is not enough: when Execute throws, the flag is set during
            // unwinding, before the handler stores the failure. Waiting for the thread makes both
            // failure and result final.
            worker->Wait();
            // Cleared before the rethrow, so the handlers below do not call Kill on a worker that
            // has already ended.
            worker.reset();
            if (failure) std::rethrow_exception(failure);
        } else {
            thread.Call();
        }
        result = thread.Rslt();
    } catch (const tolvane::Exception& e) {
        if (worker) worker->Kill();
        // An Exception becomes a failed send result for the caller; anything else is passed on
        // below.
        SetFailure(result, e);
    } catch (...) {
        // The worker must not outlive what it refers to.
        if (worker) worker->Kill();
        throw;
    }
    return result;
}

}  // namespace tolvane::errorreport
