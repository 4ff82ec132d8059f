// A call inside an operating-system exception frame of its own (unit
// ELowLevel): a small wrapper per architecture whose frame the system asks,
// in its search for a handler, about every exception that nothing inside the
// call handled: hardware faults and raised exceptions (not C++ throws, which
// the callee catches itself).
#pragma once

#include <windows.h>

namespace tolvane::errorreport {

// Must not throw: it catches its own C++ exceptions.
using TOSFrameProc = void (*)(void* data) noexcept;
// Asked in the search phase only (never while unwinding), with the
// exception's record and the context where it happened; answers
// ExceptionContinueSearch (the system searches on) or
// ExceptionContinueExecution (the thread resumes with Context). Must not
// throw.
using TOSFrameHandler = EXCEPTION_DISPOSITION (*)(EXCEPTION_RECORD* record, CONTEXT* context, void* data) noexcept;

// Calls Proc(Data) with Handler(record, context, Data) as the frame's handler.
void CallInOSFrame(TOSFrameProc proc, void* data, TOSFrameHandler handler);

}  // namespace tolvane::errorreport
