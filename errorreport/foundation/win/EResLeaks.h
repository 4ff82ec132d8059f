// The resource-leak filter's unit (EResLeaks) on Windows: its start step
// reads the module's stored leak options and, when resource leaks are
// caught, patches the executable's import slots of the watched calls (heaps,
// heap blocks, heap locks, device contexts) with typed wrappers that take a
// released handle out of its list, call the real function and then the
// handler of EResLeaksLists.h (a failed release puts the handle back); its
// stop step hands every handle still held to the exception manager's
// leak-report hooks. The
// import patches stay until the hooking unit (EHook) stops.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "EResLeaksLists.h"

namespace tolvane::errorreport {

// Registers one watched call: Kind 1 runs the handler when the result is
// not FailValue, kind 2 only when it is (kinds 3 and 4 like 1, with a
// parameter as the handle). HandleParamIndex: -1 the result (a releasing
// call: parameter 0), -2 the result, else that parameter. A call that is
// not exported under its name and does not end in "A" or "W" is registered
// as APIName + "A" and + "W" (the result is the "W" one's). The call is
// hooked in the executable's import table through the call's own wrapper;
// a second registration of a call already hooked (HeapReAlloc's releasing
// side) joins the wrapper. Result: the real function's address, or nil with
// the last error: ERROR_BAD_ENVIRONMENT (no lists, library not loaded,
// function missing), ERROR_INVALID_FUNCTION (no wrapper for the call or no
// import slot), ERROR_INVALID_PARAMETER (a parameter count other than the
// call's), ERROR_GEN_FAILURE (bad arguments or an exception, after the line
// "HookWin32API failed for " + APIName on the debugger output).
void* HookWin32API(std::u16string_view dllName, std::u16string_view apiName, std::u16string_view groupName,
                   int handleParamIndex, const void* failValue, std::uint8_t kind, bool isAlloc, int paramsCount,
                   std::u16string_view typeName) noexcept;

// Stores the options, decides whether resource leaks are caught (switches,
// debugger) and writes the decision into bit 9; caught: creates the lists
// and registers the watched calls once per process, then switches tracking
// on; else switches it off and frees the lists (the wrappers stay).
void ActivateResourceLeakCheck(const TLeakOptions& options);

// Clear the begin / end check hook and call what it held.
void DoResLeaksBeginCheck();
void DoResLeaksEndCheck();

// The unit's start step ("EResLeaks.Init") and stop step ("EResLeaks.Done").
void EResLeaksStart();
void EResLeaksStop();

}  // namespace tolvane::errorreport
