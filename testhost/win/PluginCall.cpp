/*
 * Runs a plug-in call inside the frame of CallWithFaultsUnhandled and carries a C++ exception
 * across it in a TPluginCall on the caller's stack.
 */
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

// Being noexcept, it has to catch everything: an escaping exception would terminate the program.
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
    errorreport::CallWithFaultsUnhandled(&RunCall, &call);
    if (call.Thrown) std::rethrow_exception(call.Thrown);
}

}  // namespace tolvane::testhost
