// What the runtime needs from the operating system: one debug-output line and
// an immediate end of the process. RuntimeHostStd.cpp gives the standard
// library's forms (native builds), the Windows build its own.
#pragma once

namespace tolvane {

// Writes one line to the debugger output (standard error natively). Never
// allocates; Line is zero-terminated.
void RuntimeDebugLine(const char16_t* line) noexcept;
// Ends the process with the exit code at once.
[[noreturn]] void RuntimeHalt(int exitCode) noexcept;

}  // namespace tolvane
