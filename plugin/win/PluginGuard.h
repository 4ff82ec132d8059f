// The end of every guard of the plug-in (its exports, window and dialog
// procedures): a caught exception goes with its raise address to the
// exception manager, which in a program with the host interface is the
// program's (unit EAppDLL); what the manager does not take goes the way it
// went before.
#pragma once

#include "ELowLevelOSFrame.h"
#include "ETypes.h"

namespace tolvane::plugin {

// Inside a catch block: hands the caught exception to PassExceptionToManager
// and gives the manager's response. SendResult is 0x8007006E (not handled)
// without a manager, for an object that is not of the root exception class,
// and when the host's call failed.
errorreport::TResponse PassCaughtException() noexcept;

// Inside a catch block of a window or dialog procedure: PassCaughtException,
// and when the manager did not take it, the runtime's HandleException.
void HandleCaughtException() noexcept;

// The guard of a window or dialog procedure: runs Body(); a C++ exception
// that leaves it goes to HandleCaughtException and the answer is false; a
// system exception goes as with errorreport::CallWithFaultsUnhandled. True when Body
// returned.
template <class F>
bool GuardedProcedure(F&& body) noexcept {
    bool returned = false;
    auto call = [&]() noexcept {
        try {
            body();
            returned = true;
        } catch (...) {
            HandleCaughtException();
        }
    };
    errorreport::CallWithFaultsUnhandled(call);
    return returned;
}

}  // namespace tolvane::plugin
