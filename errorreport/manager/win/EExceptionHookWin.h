// The runtime and operating-system hooks of the facility (unit
// EExceptionHook): the unhandled-exception filter, the terminate handler
// (the runtime's ExceptProc), the C runtime's abort signal, a vectored
// exception handler, the root exception class's three stack-information
// hooks, the throw wrapper's hook, the end of every thrown object and the
// run-time error hook. Each is a small stub calling a variable: the previous
// handler while the hooks are only installed, the worker once the facility
// is activated. The workers reach the exception manager through one narrow
// target the manager sets at its start (SetExceptionHookTarget); without a
// target they pass every event on.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "EExceptionHook.h"
#include "RaisedException.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// What the workers ask of the exception manager. All calls come from the
// thread that raised or handles the exception, inside the worker's guard.
class IExceptionHookTarget {
public:
    virtual ~IExceptionHookTarget() = default;
    // The manager's information object for an exception: a C++ object
    // (Raised.Object with its type and raise address), a language record
    // (Raised.Record with code 0x0EEDFADE), or an OS record with its context
    // (the context may be nil). Nil: nothing to report.
    virtual void* Info(const TRaisedException& raised, bool handled, bool respectActivation) = 0;
    // Whether the information object was reported already.
    virtual bool Processed(void* info) = 0;
    // Reports it (the processing of one exception).
    virtual void Handle(void* info, bool handled, bool respectActivation) = 0;
    // The exception code the information object carries.
    virtual std::uint32_t ExceptionCode(void* info) = 0;
    // Removes the raise and hook frames from the object's call stack
    // (CutHandlerFrames with the object's stack point) when it has one.
    virtual void CutFrames(void* info, std::uintptr_t caller, std::u16string_view procName) = 0;
    // The information object has become a thrown object's stack information.
    virtual void MarkExceptObjRef(void* info) = 0;
    // The call-stack text of the information object (built now if deferred).
    virtual std::u16string StackText(void* info) = 0;
    // The thrown object that held the information object is gone: free or
    // release it.
    virtual void CleanUp(void* info) = 0;
    // A C++ exception that another module threw, at its first chance: Site
    // is the context of its throw (the call of the C++ runtime's throw), in
    // the calling thread, whose frames from there on the unwinding is about
    // to reuse. Nothing by default.
    virtual void OtherModulesThrow(const void* object, const CONTEXT& site) {
        (void)object;
        (void)site;
    }
    // The report of a stack overflow outlived its bound and the process
    // ends now without it: starts the program again when the report's end
    // would have (the user's answer or the options chose a restart). Called
    // on the overflowed thread, on a stack of its own, while the report
    // still runs in another thread: it takes no lock the report may keep
    // and waits for the loader lock only a bounded time. Nothing by default.
    virtual void RestartWithoutReport() {}
};

// The thread an exception belongs to while another thread reports it for
// that one (a stack overflow leaves its own thread no room to report): its
// ID and the top of its stack. The raising thread waits meanwhile. Nil on
// every thread that reports its own exception.
struct TReportedThread {
    DWORD ThreadID = 0;
    std::uintptr_t StackTop = 0;
};
const TReportedThread* ReportedThread() noexcept;

// Sets (nil: removes) the manager's target. The manager calls it at its
// start, after its lists exist, and with nil before it goes away.
void SetExceptionHookTarget(IExceptionHookTarget* target) noexcept;
IExceptionHookTarget* ExceptionHookTarget() noexcept;

// How long a stack overflow's thread waits for the report that another
// thread makes for it (milliseconds): several times the slowest report seen
// (an overflow inside a DllMain, 58 s in the 32-bit emulator; Wine's
// minidump, 48 s), with time left for the user to answer its dialog.
inline constexpr DWORD kOverflowReportBound = 5 * 60 * 1000;

// Ends the process at once with Code when another thread keeps the
// system's loader lock (LoaderLockKeptByAnotherThread: a library's DllMain
// that waits for something that will not come): a library's unload and the
// process's orderly end take that lock and would wait for ever. The C
// runtime's streams are flushed first; the facility's files are written
// through already. Returns while the lock can be had.
void EndProcessIfLoaderLockKept(std::uint32_t code) noexcept;

// The settings of activation, from the current module's options.
struct TExceptionHookSettings {
    bool PassUnhandled = false;   // WERPassThroughUnhandled
    bool PassUnexpected = false;  // WERPassThroughUnexpected (only with PassUnhandled)
    bool UseLowLevel = false;     // UseLowLevel (the dispatcher patch is never made)
    // When it passes, the process ends with the overflow's code, whatever
    // the report still does (a restart its end would make is made first);
    // its log keeps what was written by then.
    DWORD OverflowReportBound = kOverflowReportBound;
};

// Activation also runs every thread started through the thread registry
// under a wrapper that reports what leaves the thread's routine, and makes
// the faults that a system callback's guard would end without a word reach
// the unhandled-exception filter (EExceptionHookCallbacks.h).
//
// Installs every stub (the vectored handler by AddVectoredExceptionHandler
// at the end of the chain); the stubs call the previous handlers.
void HookExceptions(bool hookDispatcher);
// Removes them and puts every previous handler back.
void UnhookExceptions();
// The stubs of the runtime and the system in and out: HookExceptions and
// UnhookExceptions. (This system has no networking library whose thread
// exceptions would be hooked beside them.)
void InitInjection(bool hookDispatcher);
void DoneInjection();
// Activation: flags, stubs, workers in, the activation handlers. Nothing
// before the facility has started.
void InitExceptionHooks(const TExceptionHookSettings& settings);
// Deactivation: the deactivation handlers, workers out, stubs removed.
void DoneExceptionHooks();
bool ExceptionHooksInstalled() noexcept;
bool ExceptionWorkersActive() noexcept;

// The module filter.
void SetCaptureOnlyModuleExceptions(bool value);
bool IsModuleException(const void* object, const void* address, const EXCEPTION_RECORD* record);

// A thread-start routine of the project's thread wrappers: threads started
// at Entry run the real routine that Reader finds behind their parameter.
// Registered by the wrapper's owner; thread-start recognition asks here.
struct TThreadWrapperStart {
    void* RealStartingAddress = nullptr;
    void* RealParameter = nullptr;
    void* Thread = nullptr;          // the thread object, when the wrapper runs one
    std::u16string ThreadClassName;  // its class name
};
using TThreadWrapperReader = bool (*)(void* parameter, TThreadWrapperStart& start);
// False when the table of wrappers is full.
bool RegisterThreadWrapper(void* entry, TThreadWrapperReader reader) noexcept;
void UnregisterThreadWrapper(void* entry) noexcept;

// The stubs' names as the internal-error reports show them.
inline constexpr std::u16string_view kUnhandledExceptionFilterHookName = u"UnhandledExceptionFilterHook";
inline constexpr std::u16string_view kExceptProcHookName = u"ExceptProcHook";
inline constexpr std::u16string_view kAbortSignalHookName = u"AbortSignalHook";
inline constexpr std::u16string_view kGetExceptionStackInfoHookName = u"GetExceptionStackInfoHook";
inline constexpr std::u16string_view kGetStackInfoStringHookName = u"GetStackInfoStringHook";
inline constexpr std::u16string_view kCleanUpStackInfoHookName = u"CleanUpStackInfoHook";
inline constexpr std::u16string_view kExceptionHandlerHookName = u"ExceptionHandlerHook";
inline constexpr std::u16string_view kThreadFunctionWrapperHookName = u"ThreadFunctionWrapperHook";
// The exit code of a registered thread whose routine let an exception out
// (reported while the workers are in).
inline constexpr DWORD kThreadExceptionExitCode = 31;

// The unit's start step ("EExceptionHook.Init"): the runtime routine lookup,
// the location text and thread-start recognition for the thread registry,
// and the thread registry itself. Its stop step removes what is installed.
void EExceptionHookStart();
void EExceptionHookStop();
inline constexpr TUnitEntry kEExceptionHookUnit{"EExceptionHook", &EExceptionHookStart, &EExceptionHookStop,
                                               u"EExceptionHook.Init", u"EExceptionHook.Done"};

}  // namespace tolvane::errorreport
