// The framework adapter (unit EAppVCL): ties the facility to the program's
// application object. Its start answers the facility's window questions
// (main window, task-bar window, application window) and pumps messages
// through the application; while exception handling is on, the
// application's ShowException hands the exception to the exception manager
// instead of showing the runtime's error box, and the box shows only when
// the manager does not handle it. The application type "VCL" is registered
// when that replacement is made.
#pragma once

#include <windows.h>

#include "RaisedException.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// The window hooks' answers, from any thread.
HWND ApplicationMainWindow();
HWND ApplicationTaskBarWindow();
HWND ApplicationHandle();
// The application's HandleMessage; nothing without an application.
void ApplicationProcessMessages();

// The replacement of the application's ShowException: the handler while
// exception handling is active in the calling thread, else the runtime's
// own way of showing it.
void ApplicationShowExceptionHook(const TRaisedException& raised) noexcept;
// Hands the exception to the exception manager; when the manager does not
// handle it (0x8007006E), the runtime's own way of showing it runs.
void ApplicationShowExceptionHandler(const TRaisedException& raised) noexcept;

// The activation pair: the replacement goes in when exception handling is
// switched on and comes out when it is switched off.
void ApplicationShowExceptionOn();
void ApplicationShowExceptionOff();

// The unit's steps, run directly (not through the step runner): the window
// and message hooks and the activation pair; the stop puts back the hooks
// that are still this unit's.
void EAppVCLStart();
void EAppVCLStop();
inline constexpr TUnitEntry kEAppVCLUnit{"EAppVCL", &EAppVCLStart, &EAppVCLStop};

}  // namespace tolvane::errorreport
