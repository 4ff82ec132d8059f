// Panic mode (unit EBase): when the facility can no longer trust the
// process, reporting goes off for good, shutdown is flagged, the panic hook
// runs, and a private memory manager replaces the process's one so that the
// damaged heap is never touched again. Called by internal errors and by the
// exception manager.
#pragma once

#include <windows.h>

#include "EBasePanicBlock.h"

namespace tolvane::errorreport {

// Only the first call in the process acts (one atomic test-and-set): panic
// flag, LibraryShuttingDown, a break into an attached debugger, the line
// "PanicModeOn: FATAL PROBLEM" through the internal-error output, the panic
// hook, reporting switched off, and the panic memory manager installed.
void PanicModeOn();

// The private heap of the panic memory manager; nil before panic mode.
HANDLE PanicHeap() noexcept;

}  // namespace tolvane::errorreport
