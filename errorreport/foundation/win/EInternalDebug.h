// Routes the facility's debug and internal-error output to the debugger
// (unit EInternalDebug, the last unit of the foundation to start). Its start
// step makes debug output go to the debugger, internal-error lines go there
// as 'Dump(String): "<line>"', and installs the empty step-trace procedure;
// its stop step removes the trace procedure.
#pragma once

namespace tolvane::errorreport {

void EInternalDebugStart();
void EInternalDebugStop();

}  // namespace tolvane::errorreport
