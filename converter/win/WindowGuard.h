// The frame of Midlark's own window and dialog procedures: what escapes the
// procedure's body goes to the application's handling (a C++ exception) or
// to the unhandled-exception filter at once (a hardware fault, a raised
// system exception), also when the system calls the procedure from a sent
// message inside a callback frame that would otherwise swallow the fault.
#pragma once

#include "ApplicationException.h"
#include "ELowLevelOSFrame.h"

namespace tolvane::converter {

// Body()'s answer; Neutral when a C++ exception left it (the application
// handled it). A system exception that leaves Body is the program's
// unhandled exception (errorreport::CallWithFaultsUnhandled).
template <class R, class F>
R GuardedProcedure(R neutral, F&& body) noexcept {
    R result = neutral;
    auto call = [&]() noexcept { result = tolvane::Guarded<R>(neutral, body); };
    errorreport::CallWithFaultsUnhandled(call);
    return result;
}

}  // namespace tolvane::converter
