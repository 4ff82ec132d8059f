// The bootstrap unit's reports in a Windows program (unit ExceptionLog7):
// the facility's last-resort crash report, which the internal-error report
// hook runs when the facility itself fails (a "<program>.log" beside the
// program, a box, then the process ends), and the stack dumps it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ECallStack.h"
#include "EMemLeaksFilter.h"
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

// ---- leak reports and memory errors ----

// The memory filter's end check reports its leaks through these (while
// handling is active): Begin resets the totals, Add collects one leak's
// call stack (its fourth value, the block's own size, is not used: Size is
// the leak's total), Show hands all of them to the dialog chain as one
// "Leaks Information" report and frees them. Failures are internal errors.
void MemLeaksBeginHandler();
void MemLeaksAddHandler(void* block, TBlockType blockType, std::u16string_view description, std::uint32_t blockSize,
                        std::uint32_t size, std::uint16_t count, const std::uintptr_t* stack);
void MemLeaksShowHandler();
// The same for the resource filter's leaks (no totals, no address).
void ResLeaksBeginHandler();
void ResLeaksAddHandler(std::u16string_view description, std::u16string_view typeName, std::u16string_view groupName,
                        std::u16string_view apiName, const std::uintptr_t* stack);
void ResLeaksShowHandler();

// A memory error the filter found on the calling thread (kind 1-6): the
// error is reported with the faulting stack and, but for an overflow, the
// block's allocation stack behind "-= previous =-". The filter goes on when
// the report succeeded or was cancelled; otherwise the error is raised.
void MemoryErrorHandler(void* object, TBlockType blockType, const char* description, std::int64_t size,
                        const std::uintptr_t* allocationStack, const void* faultingStack, std::uint8_t kind);

// The handlers into the leak filters' report hooks and the memory error hook.
void InstallLeakHandlers();

}  // namespace tolvane::errorreport
