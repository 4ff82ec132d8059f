// The bootstrap unit's reports in a Windows program (unit ExceptionLog7):
// the facility's last-resort crash report, which the internal-error report
// hook runs when the facility itself fails (a "<program>.log" beside the
// program, a box, then the process ends), and the stack dumps it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ECallStack.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// The list's entries as dump lines; a failure is appended to what was
// written.
std::u16string GetCallStackDump(const TEmberBaseStackList& list);
// The calling thread's stack from Address (built with debug information,
// again without it when that fails) as dump lines.
std::u16string GetCallStackDump(std::uintptr_t address);

// The internal-error report hook of the running facility: the crash report
// to the file, the debug output and a box; ends the process with
// 0x8007001F. Any failure while writing it becomes one debug line.
[[noreturn]] void FullInternalErrorReport(std::u16string_view stage, std::u16string_view message,
                                          std::uint32_t lastError, const void* contextRecord,
                                          const void* exceptionRecord, const void* exceptAddress,
                                          const void* exceptObject);

// The unit error handler of the units that start after the manager's: a
// failure the manager makes an information object for is shown as a fatal
// message with its location and call stack (which ends a program with exit
// code 31; in a library EEmberLogInitDoneFailure with the text follows);
// anything else goes to the handler that was installed before.
void ExceptionInfoInitDoneErrorHandler(TUnitProc proc, std::u16string_view text);
// The handler in (the previous one kept) and the previous one back.
void ExceptionInfoInstallHandler();
void ExceptionInfoRestoreHandler();
// The fatal text of a failed unit step.
std::u16string InitDoneFailureText(std::u16string_view message, std::u16string_view location,
                                   std::u16string_view stack);

// The crash report's file: the program's file name with ".log", moved where
// it can be written.
std::u16string InternalCrashReportFileName();

}  // namespace tolvane::errorreport
