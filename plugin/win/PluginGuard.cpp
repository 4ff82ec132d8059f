#include "PluginGuard.h"

#include <windows.h>

#include "ApplicationException.h"
#include "EAppType.h"
#include "ELowLevelOSFrame.h"
#include "RaisedException.h"

namespace tolvane::plugin {

using errorreport::TResponse;

namespace {

// What the system does with an exception that no frame handled, done below
// the callback frames that would otherwise swallow it.
EXCEPTION_DISPOSITION UnhandledHere(EXCEPTION_RECORD* record, CONTEXT* context, void*) noexcept {
    EXCEPTION_POINTERS pointers{record, context};
    switch (UnhandledExceptionFilter(&pointers)) {
    case EXCEPTION_CONTINUE_EXECUTION: return ExceptionContinueExecution;
    case EXCEPTION_CONTINUE_SEARCH: return ExceptionContinueSearch;  // a debugger takes it
    default:
        TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
        return ExceptionContinueSearch;
    }
}

}  // namespace

TResponse PassCaughtException() noexcept {
    const TRaisedException raised = CaughtException();
    try {
        TResponse response;
        response.SendResult = TResponse::kNotHandled;
        if (raised.Root) errorreport::PassExceptionToManager(raised.Root, raised.Address, response);
        return response;
    } catch (...) {
        // The host's call failed (raised at this call): the guard carries on.
        TResponse response;
        response.SendResult = TResponse::kNotHandled;
        return response;
    }
}

void HandleCaughtException() noexcept {
    if (PassCaughtException().SendResult == TResponse::kNotHandled) HandleException();
}

void CallWithFaultsUnhandled(void (*proc)(void* data) noexcept, void* data) noexcept {
    errorreport::CallInOSFrame(proc, data, &UnhandledHere);
}

}  // namespace tolvane::plugin
