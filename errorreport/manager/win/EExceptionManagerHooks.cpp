/*
 * Adapts the hook workers' calls to the exception manager, passing its information objects through
 * the hook interface as untyped pointers. A raised exception becomes such an object in Info; the
 * later calls test it, trim its stack, report it and finally release it. A second path,
 * ManagerHandleException, takes exceptions caught by the application and falls back to the earlier
 * handler. Start installs both paths if a manager exists, and stop withdraws them before the
 * target is destroyed.
 */
#include "EExceptionManagerHooks.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "ApplicationException.h"
#include "EBase.h"
#include "ECallStackFormat.h"
#include "EDialogWin.h"
#include "EException.h"
#include "EExceptionInfo.h"
#include "EExceptionInfoWin.h"
#include "EExceptionHook.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "EInternalDebug.h"
#include "ELowLevelModules.h"
#include "EModules.h"

namespace tolvane::errorreport {

namespace {

// The cast is unchecked: a non-null pointer must be one that Info returned.
TEmberExceptionInfo* AsInfo(void* info) noexcept { return static_cast<TEmberExceptionInfo*>(info); }

// Owns the target from start to stop; the hooks hold a plain pointer to the same object.
constinit std::atomic<TExceptionManagerHookTarget*> gHookTarget{nullptr};
constinit std::atomic<THandleExceptionProc> gPreviousHandleException{nullptr};

// The information object of an OS exception that another thread reports
// for the raising one (TReportedThread): the data name the raising thread
// and its stack, which stands still while it waits.
TEmberExceptionInfo* ForeignThreadInfo(TExceptionManager& manager, const EXCEPTION_RECORD& record,
                                       const CONTEXT* context, const TReportedThread& thread,
                                       bool respectActivation) {
    // Filled by hand because the manager's record overload would enter the calling thread's id and
    // stack top, and here the caller is not the raising thread.
    TExceptionData data;
    data.ExceptionRecord = &record;
    data.ExceptionContext = context;
    data.ExceptionAddress = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    const HMODULE module = FindModuleOfAddress(record.ExceptionAddress);
    data.ExceptionModule = reinterpret_cast<std::uintptr_t>(module);
    if (module != nullptr) ModuleFileNameByHandle(module, data.ExceptionModuleName);
    data.ExceptionThreadID = thread.ThreadID;
    data.StackTop = thread.StackTop;
    if (context != nullptr) data.StackPoint = ExceptionContextCopy(*context).StackPointer();
    if (const TExceptionReaderPtr reader = ExceptionReaderFromRecord(RecordData(record))) {
        data.ExceptionReaderClass = reader->ReaderClass();
        data.ExceptionType = reader->ExceptionType();
        data.ExceptionMessage = reader->ExceptionMessage();
    }
    // Not forced new, so a repeated report of the same exception can get the existing object.
    // Activation, if respected, is that of the calling thread.
    TEmberExceptionInfo* info = manager.Info(data, false, respectActivation);
    if (info != nullptr && !info->OriginalAddr()) info->SetOriginalAddr(data.ExceptionAddress);
    return info;
}

}  // namespace

void* TExceptionManagerHookTarget::Info(const TRaisedException& raised, bool handled, bool respectActivation) {
    (void)handled;
    // An object takes precedence over a record; a reported thread matters only when there is a
    // record alone.
    if (raised.Object == nullptr && raised.Record != nullptr)
        if (const TReportedThread* thread = ReportedThread())
            return ForeignThreadInfo(manager_, *raised.Record, raised.Context, *thread, respectActivation);
    // The false here is the manager's forcedNew argument, not the handled flag, which this method
    // ignores.
    if (raised.Object != nullptr)
        return manager_.Info(raised.Object, raised.Type, raised.Address, false, respectActivation);
    if (raised.Record != nullptr) return manager_.Info(*raised.Record, raised.Context, false, respectActivation);
    return nullptr;
}

bool TExceptionManagerHookTarget::Processed(void* info) { return info != nullptr && AsInfo(info)->Processed(); }

namespace {

// A report that goes without the loader lock (an overflow's, while another
// thread keeps that lock) says so in the comment of the raising thread's
// stack. The lock is tried once first, so that the answer holds for the
// whole report.
void NoteLoaderLockLeftOut(TEmberExceptionInfo* object) {
    { const TLoaderLockCall first; }
    // HasCallStack is asked first because CallStack would build a deferred stack just to hold the
    // note.
    if (object == nullptr || !TBoundedLoaderLockScope::Refused() || !object->HasCallStack()) return;
    for (const auto& entry : object->CallStack().Entries())
        if (entry->ThreadID == object->ThreadID())
            entry->CustomMsg = u"Details left out: another thread kept the system's loader lock";
}

}  // namespace

void TExceptionManagerHookTarget::Handle(void* info, bool handled, bool respectActivation) {
    // The note must be in the stack before Handle makes the report from it.
    NoteLoaderLockLeftOut(AsInfo(info));
    manager_.Handle(AsInfo(info), handled, respectActivation);
}

std::uint32_t TExceptionManagerHookTarget::ExceptionCode(void* info) {
    const TEmberExceptionInfo* object = AsInfo(info);
    if (object == nullptr) return kUnknownExitCode;
    // A C++ object carries the runtime's language code.
    return object->HasExceptionRecord() ? object->ExceptionRecord().ExceptionCode : kLanguageException;
}

void TExceptionManagerHookTarget::CutFrames(void* info, std::uintptr_t caller, std::u16string_view procName) {
    TEmberExceptionInfo* object = AsInfo(info);
    if (object == nullptr || !object->HasCallStack()) return;
    // The cut returns the stack point that fits the shortened list, so both change together.
    object->SetStackPoint(CutHandlerFrames(object->CallStack(), caller, procName, object->StackPoint()));
}

void TExceptionManagerHookTarget::MarkExceptObjRef(void* info) {
    // While this is set, DeleteException only takes the object off the list and marks it
    // FreeOnClear; CleanUp then frees it.
    if (info != nullptr) AsInfo(info)->SetHasExceptObjRef(true);
}

std::u16string TExceptionManagerHookTarget::StackText(void* info) {
    TEmberExceptionInfo* object = AsInfo(info);
    if (object == nullptr) return {};
    TEmberBaseStackList& stack = object->CallStack();  // built now when deferred
    TCompactStackFormatter formatter;
    if (TEmberModuleOptions* options = GetModuleOptions(ThisModuleHandle())) formatter.Assign(options);
    return CallStackToStr(&stack, {}, &formatter);
}

void TExceptionManagerHookTarget::OtherModulesThrow(const void* object, const CONTEXT& site) {
    manager_.RecordOtherModulesThrow(object, site);
}

// The restart the running report's dialog noted for its end.
void TExceptionManagerHookTarget::RestartWithoutReport() { StartNotedRestart(); }

void TExceptionManagerHookTarget::CleanUp(void* info) {
    TEmberExceptionInfo* object = AsInfo(info);
    if (object == nullptr) return;
    // The manager has already dropped this object from its list and left the freeing to this call,
    // so nothing may touch it afterwards.
    if (object->FreeOnClear()) {
        TInterfacedPersistent::Free(object);
        return;
    }
    object->SetHasExceptObjRef(false);
    // In this mode the exception object's end is announced here: the manager detaches it and, if
    // it was neither processed nor failed, handles it as a handled exception.
    if (manager_.Mode() == TExceptionNotifyMode::emD2009)
        manager_.ExceptionObjectDestroyed(object->ExceptionObject(), object);
}

void ManagerHandleException(const TRaisedException& raised) noexcept {
    TraceDebug(u"Classes.ApplicationHandleException");
    bool handled = false;
    try {
        TExceptionManager* manager = GetExceptionManager();
        if (manager != nullptr && !IsPanicMode() && IsHandlingActiveInCurrentThread() && raised.Object != nullptr) {
            manager->Handle(raised.Object, raised.Type, raised.Address, false, false);
            // Set only once Handle has returned: if it throws, the exception is swallowed and the
            // fallback below still runs.
            handled = true;
        }
    } catch (...) {
    }
    if (!handled) {
        if (const THandleExceptionProc previous = gPreviousHandleException.load())
            previous(raised);
        else
            ShowException(raised);
    }
    TraceDebug(u"Classes.ApplicationHandleException exits");
}

void EExceptionManagerHooksStart() {
    TExceptionManager* manager = GetExceptionManager();
    // With nothing installed, stop finds no target and leaves a foreign handler alone.
    if (manager == nullptr) return;
    auto target = std::make_unique<TExceptionManagerHookTarget>(*manager);
    SetExceptionHookTarget(target.get());
    gHookTarget.store(target.release());
    gPreviousHandleException.store(HandleExceptionHook.exchange(&ManagerHandleException));
}

void EExceptionManagerHooksStop() {
    // A local copy is needed because a failed compare-exchange overwrites it with the handler it
    // found.
    THandleExceptionProc own = &ManagerHandleException;
    // The earlier handler returns only if ours is still installed. If another has replaced it
    // since, that one stays, and the saved pointer is kept for calls it may still pass to
    // ManagerHandleException.
    if (HandleExceptionHook.compare_exchange_strong(own, gPreviousHandleException.load()))
        gPreviousHandleException.store(nullptr);
    // Destroyed at the end of the function, after the next line has withdrawn the hooks' pointer
    // to it. A target set by someone else in the meantime is left in place.
    const std::unique_ptr<TExceptionManagerHookTarget> target(gHookTarget.exchange(nullptr));
    if (target && ExceptionHookTarget() == target.get()) SetExceptionHookTarget(nullptr);
}

}  // namespace tolvane::errorreport
