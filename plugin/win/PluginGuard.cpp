/*
 * Hands a caught exception to the exception manager and falls back to HandleException when the
 * response says it was not handled.
 */
#include "PluginGuard.h"

#include <windows.h>

#include "ApplicationException.h"
#include "EAppType.h"
#include "RaisedException.h"

namespace tolvane::plugin {

using errorreport::TResponse;

TResponse PassCaughtException() noexcept {
    // Taken first, because in the handler below the current exception would be the one raised by
    // the manager call.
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

}  // namespace tolvane::plugin
