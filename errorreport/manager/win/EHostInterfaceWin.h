// The program's side of the door to its loaded modules: the export
// GetEmberLog and the manager's IStackInfoProvider and IExceptionHandling,
// which turn a module's requests into the exception manager's Info,
// call-stack text, end of an exception object and Handle. Linked into each
// program that offers its manager (tolvane_export_ember_log in CMake).
#pragma once

#include "EHostInterface.h"

extern "C" tolvane::errorreport::THostResult TOLVANE_HOST_CALL
GetEmberLog(tolvane::errorreport::IHostUnknown** result);

namespace tolvane::errorreport {

// The manager's two interfaces (one pair per program, valid while it runs).
IStackInfoProvider& HostStackInfoProvider() noexcept;
IExceptionHandling& HostExceptionHandling() noexcept;

}  // namespace tolvane::errorreport
