// The exception-reporting facility's own error classes of unit ECore: the
// base of its internal errors, an internal failure, and a failed unit start
// or stop step (raised by the unit error handlers).
#pragma once

#include "Exception.h"

namespace tolvane::errorreport {

TOLVANE_EXCEPTION(EEmberLogError, Exception);
TOLVANE_EXCEPTION(EEmberLogInternalError, EEmberLogError);
TOLVANE_EXCEPTION(EEmberLogInitDoneFailure, EEmberLogInternalError);

}  // namespace tolvane::errorreport
