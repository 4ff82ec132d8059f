// Run-time errors: the runtime's halt with an error code. The lowest units of
// the exception-reporting facility and the memory-manager calls end the
// process this way where raising an exception is not allowed.
#pragma once

#include <atomic>

namespace tolvane {

enum TRuntimeError : int {
    reRangeError = 201,     // index or capacity out of range
    reStackOverflow = 202,  // the stack ran out
    reOutOfMemory = 203,    // the memory manager gave nil
    reInvalidPtr = 204,     // the memory manager refused a free
    reInvalidOp = 207,      // a forbidden operation (duplicate in a sorted list, ...)
    reAbstractError = 210,  // an abstract or pure virtual method was called
};

// Records the caller's address as the error address, writes one debug line
// "Runtime error <code> at <address>" and ends the process with exit code
// Code. No exception is raised, no box is shown, no unit stop step runs.
[[noreturn]] void RunError(int code) noexcept;
// The same with an explicit error address.
[[noreturn]] void RunErrorAt(int code, const void* address) noexcept;
// The abstract-method error (210), for methods that a class declares without
// a body of its own.
[[noreturn]] void AbstractError() noexcept;

// Called by RunError before the process ends, with the code and the error
// address; must not throw. Nil by default; the exception-reporting
// facility's hooks install it (and call the one they replaced).
using TErrorProc = void (*)(int code, const void* address) noexcept;
inline constinit std::atomic<TErrorProc> ErrorProc{nullptr};

// The address of the last run-time error (nil while none happened); the
// internal-error report shows it.
const void* ErrorAddr() noexcept;

}  // namespace tolvane
