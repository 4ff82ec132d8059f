// Routes the facility's debug and internal-error output to the debugger
// (unit EInternalDebug, the last unit of the foundation to start). Its start
// step installs the empty step-trace procedure, its stop step removes it.
#pragma once

namespace tolvane::errorreport {

void EInternalDebugStart();
void EInternalDebugStop();

}  // namespace tolvane::errorreport
