// The low-level exception guard of the facility (unit ELowLevel): a call
// that survives a hardware fault without allocating. One vectored handler,
// installed by the unit's start step and removed by its stop step, finds the
// calling thread's innermost guard record (on the caller's stack, linked
// through a TLS slot) and resumes at that guard's recovery point with the
// callee-saved registers of the guarded call restored; the call then
// reports the fault. Other exception codes, and faults outside a guarded
// call, pass untouched. The probes, the code writer and the stack tracers
// read memory that may be unreadable only through it (or through
// ReadProcessMemory of the own process when it is not installed).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::errorreport {

// A guarded routine: must not throw, and may be abandoned at any point (no
// locks, no allocations, no objects with destructors that matter).
using TGuardedProc = void (*)(void* data) noexcept;

// Runs Proc(Data) under the guard. True when it returned; False when a
// hardware fault (access violation, in-page error, guard-page violation,
// misalignment, bounds, illegal or privileged instruction, integer or
// floating-point fault) ended it, with the code in FaultCode when given. Not
// installed: Proc does not run and the answer is False with code 0. Guards
// nest.
bool GuardedCall(TGuardedProc proc, void* data, std::uint32_t* faultCode = nullptr) noexcept;

// True while a guarded call runs on the calling thread: an exception
// handler that comes after the guard's may leave such a fault alone.
bool IsGuardActive() noexcept;
bool IsGuardInstalled() noexcept;

// Copies Size bytes from Source: under the guard when it is installed, else
// through ReadProcessMemory of the own process. False when any byte could
// not be read (Dest then holds an undefined part of them). Does not look at
// the protection: a caller that may meet another thread's guard page probes
// first (ELowLevelProbes does).
bool GuardedCopy(const void* source, void* dest, std::size_t size) noexcept;

// The unit's start and stop steps install and remove the handler.
void InstallLowLevelGuard() noexcept;
void RemoveLowLevelGuard() noexcept;

}  // namespace tolvane::errorreport
