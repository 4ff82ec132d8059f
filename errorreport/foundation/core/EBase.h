// The base of the ordinary errors of the exception-reporting facility's
// environment, manager, reports and dialogs (unit EBase): a message text
// only. Their own classes (option, resource-leak, frozen-application and
// debug-information errors) derive from it.
#pragma once

#include "Exception.h"

namespace tolvane::errorreport {

TOLVANE_EXCEPTION(EEmberLogGeneralError, Exception);

}  // namespace tolvane::errorreport
