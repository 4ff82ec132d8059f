// The Win32 side of the exception information object (unit EException):
// the process's answers to TExceptionInfoEnvironment (time, stack bounds,
// the foreground window and focused control, cursor, options, module and
// process lists, memory read without faulting, native error objects) and
// the copies of the system's record and context. The exception manager's
// start installs the environment before the first object is made.
#pragma once

#include <windows.h>

#include "EException.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// The own process; one object serves every thread.
TExceptionInfoEnvironment& ProcessExceptionInfoEnvironment() noexcept;

// The context in the object's layout (the record's copy is RecordData of
// EExceptionInfoWin.h).
TExceptionContextCopy ExceptionContextCopy(const CONTEXT& context) noexcept;

// Text of a window whose thread may be hung or stopped: the window's own
// text as the system keeps it, read without sending the window a message
// when it belongs to another thread.
std::u16string WindowTextWithoutMessage(HWND window);

// Unit steps: the environment installed, and removed again.
void EExceptionStart();
void EExceptionStop() noexcept;
inline constexpr TUnitEntry kEExceptionUnit{"EException", &EExceptionStart, &EExceptionStop, u"EException.Init",
                                            u"EException.Done"};

}  // namespace tolvane::errorreport
