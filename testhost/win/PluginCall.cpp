#include "PluginCall.h"

#include <windows.h>

#include <exception>

#include "ELowLevelOSFrame.h"

namespace tolvane::testhost {

namespace {

struct TPluginCall {
    void (*Proc)(void* data);
    void* Data;
    std::exception_ptr Thrown;
};

// What the system does with an exception that no frame handled, done here,
// below the callback frames that would swallow it.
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

void RunCall(void* data) noexcept {
    auto& call = *static_cast<TPluginCall*>(data);
    try {
        call.Proc(call.Data);
    } catch (...) {
        call.Thrown = std::current_exception();
    }
}

}  // namespace

void CallPluginWithFaultsUnhandled(void (*proc)(void* data), void* data) {
    TPluginCall call{proc, data, nullptr};
    errorreport::CallInOSFrame(&RunCall, &call, &UnhandledHere);
    if (call.Thrown) std::rethrow_exception(call.Thrown);
}

}  // namespace tolvane::testhost
