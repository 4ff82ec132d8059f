// The exception frame that SafeExec puts around a unit step: a small wrapper
// per architecture whose operating-system frame sees hardware faults of the
// step (FS:[0] record on i686, .seh_handler unwind data on x86-64) and
// reports them while the system searches for a handler; C++ exceptions pass
// through it to SafeExec's own catch.
#pragma once

#include <string_view>

#include "RaisedException.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

struct TSafeExecFrame {
    TUnitProc Proc;
    std::u16string_view Text;
};

// Calls Frame.Proc inside the frame.
void SafeExecGuardedCall(const TSafeExecFrame& frame);

// Writes the two debugger lines and calls the error hook with Raised current.
void ReportFailedStep(const TSafeExecFrame& frame, const TRaisedException& raised);

}  // namespace tolvane::errorreport
