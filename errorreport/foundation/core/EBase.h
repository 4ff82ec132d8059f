// Whether exception reporting is active, globally and per thread (unit
// EBase), and the hooks through which the thread tracking, the exception
// manager and the internal-error report plug in. Every hook and handler of
// the facility passes IsHandlingActiveInCurrentThread first; decoders of
// outside input switch the calling thread off around their work. The base of
// the ordinary errors of the environment, the manager, reports and dialogs
// lives here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "Exception.h"

namespace tolvane::errorreport {

// The base of the environment's and manager's errors (option, resource-leak,
// frozen-application, debug-information errors): a message text only.
TOLVANE_EXCEPTION(EEmberLogGeneralError, Exception);

// Per-thread state: whether reporting is on for ThreadID (0 = the calling
// thread), and switching it. The defaults (from the EBase start step on)
// answer True and do nothing; the thread tracking installs its own.
using TIsActiveInThreadProc = bool (*)(std::uint32_t threadId);
using TSetStateInThreadProc = void (*)(std::uint32_t threadId, bool active);
inline constinit std::atomic<TIsActiveInThreadProc> IsActiveInThreadHook{nullptr};
inline constinit std::atomic<TSetStateInThreadProc> SetStateInThreadHook{nullptr};
bool DefaultIsActiveInThread(std::uint32_t threadId);
void DefaultSetStateInThread(std::uint32_t threadId, bool active);

// Called when panic mode starts; a unit that chains in calls the previous one.
using TPanicProc = void (*)();
inline constinit std::atomic<TPanicProc> PanicHook{nullptr};
// Receives every line of an internal-error report (EInternalDebug installs
// DebugDumpString); nil: the debugger output.
using TInternalErrorOutputProc = void (*)(std::u16string_view line);
inline constinit std::atomic<TInternalErrorOutputProc> InternalErrorOutputHook{nullptr};
// Reports an internal error (default: DefaultInternalErrorReport; the
// exception manager's start-up installs its own). The pointers are the
// calling thread's stored context: context record, exception record,
// exception address and object.
using TInternalErrorReportProc = void (*)(std::u16string_view stage, std::u16string_view message,
                                          std::uint32_t lastError, const void* contextRecord,
                                          const void* exceptionRecord, const void* exceptAddress,
                                          const void* exceptObject);
inline constinit std::atomic<TInternalErrorReportProc> InternalErrorReportHook{nullptr};

// The started flag: set once by the exception manager's start-up when the
// module has options, never cleared.
void MarkHandlingStarted() noexcept;
bool IsHandlingStarted() noexcept;
// The active switch (initially on; internal errors and panic mode turn it off).
void SetHandlingActive(bool active) noexcept;
// Whether the module runs inside the development environment: -1 not known
// yet, 0 or 1. The EBase start step fills it.
inline constinit std::atomic<int> DevelopmentEnvironmentFlag{-1};
// False inside the development environment; else started and switched on.
bool IsHandlingActive() noexcept;
bool IsHandlingActiveInThread(std::uint32_t threadId);
void SetHandlingActiveInThread(std::uint32_t threadId, bool active);
// The gate: IsHandlingActive and active for the calling thread.
bool IsHandlingActiveInCurrentThread();

// Panic mode is on (subsystem 7 skips its work then); set by PanicModeOn.
bool IsPanicMode() noexcept;
// Sets the panic flag; True only for the one call that set it.
bool EnterPanicMode() noexcept;

}  // namespace tolvane::errorreport
