// The memory-leak filter's unit (EMemLeaks): the two hooks that other units
// chain to run work just before and just after the end-of-module leak check,
// and the check's bracket that its stop step runs. A unit that chains a
// procedure saves the hook's value, installs its own, and its procedure
// calls the saved one first.
#pragma once

#include <atomic>

namespace tolvane::errorreport {

using TMemLeaksCheckProc = void (*)();
inline constinit std::atomic<TMemLeaksCheckProc> MemLeaksBeginCheckHook{nullptr};
inline constinit std::atomic<TMemLeaksCheckProc> MemLeaksEndCheckHook{nullptr};

// Releases the system-library unit's cached strings, then clears the begin
// hook and calls what it held.
void DoMemLeaksBeginCheck();
// Clears the end hook and calls what it held.
void DoMemLeaksEndCheck();

// The unit's stop step ("EMemLeaks.Done"): the begin check, then the end check.
void EMemLeaksStop();

}  // namespace tolvane::errorreport
