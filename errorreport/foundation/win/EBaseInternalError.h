// Failures of the exception-reporting facility itself (unit EBase): the
// calling thread's stored exception context, the internal-error lines, the
// report that ends the process, and the unit's start step that installs the
// default hooks. The exception manager's hooks store the context just before
// they may fail and call ReportInternalError when they do.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::errorreport {

// Stores an exception object and address, or the operating system's
// exception and context records, in the calling thread's context for the
// next internal-error report.
void SetInternalErrorException(const void* object, const void* address) noexcept;
void SetInternalErrorOSException(const void* exceptionRecord, const void* contextRecord) noexcept;

// One line of an internal-error report: the internal-error output hook when
// set, else the debugger output.
void InternalErrorOutput(std::u16string_view line);

// Takes the last error, breaks into an attached debugger, starts panic
// mode, writes the internal-error lines (stage, message, the handled
// exception's address, the run-time error address, the last error, the
// handled exception's class and message; an empty value as "-none-"),
// switches reporting off, calls the report hook with the stored context,
// clears the context and ends the process with $8007001F.
[[noreturn]] void ReportInternalError(std::u16string_view stage, std::u16string_view message);

// The default report hook: the twelve lines of the internal error (the
// module names; the addresses with their distances from their modules'
// bases) through the internal-error output and in a box captioned
// "EmberLog internal error", then the process ends with $8007001F.
[[noreturn]] void DefaultInternalErrorReport(std::u16string_view stage, std::u16string_view message,
                                             std::uint32_t lastError, const void* contextRecord,
                                             const void* exceptionRecord, const void* exceptAddress,
                                             const void* exceptObject);

inline constexpr std::uint32_t kInternalErrorExitCode = 0x8007001F;

// The unit's start step: whether the module runs inside the development
// environment (DevelopmentEnvironmentFlag), the default report hook and the
// default per-thread state hooks.
void EBaseStart();

}  // namespace tolvane::errorreport
