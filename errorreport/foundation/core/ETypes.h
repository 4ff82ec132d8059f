// The facility's process-wide start and stop flags (unit ETypes, the first
// unit of the facility to start and the last to stop). SafeExec keeps
// InInitialization and InFinalization in step with the step that runs;
// LibraryShuttingDown tells lazily created registries and stop steps that
// shutdown has begun. Read by every thread; written by unit steps (one thread).
#pragma once

#include <atomic>
#include <cstdint>

#include "UnicodeString.h"

namespace tolvane::errorreport {

inline constinit std::atomic<bool> InInitialization{false};
inline constinit std::atomic<bool> InFinalization{false};
inline constinit std::atomic<bool> LibraryShuttingDown{false};

// The unit's steps: start sets InInitialization; stop sets InFinalization
// and LibraryShuttingDown.
void ETypesStart();
void ETypesStop();

// Set-valued types shared by the facility's units.
enum TDuplicates : unsigned char { dupIgnore, dupAccept, dupError };

// What kind of module a module handle names (GetModuleType).
enum TModuleType : unsigned char { mtUnknown, mtProgram, mtLibrary, mtPackage };

// The screen area a report's screenshot shows (option sndScreenshot).
enum TSendScreenshot : unsigned char {
    ssNone,
    ssForegroundWindow,
    ssActiveWindow,
    ssApplication,
    ssWorkarea,
    ssPrimary,
    ssDesktop
};

// The answer of the exception manager and of the report senders. A send or
// dialog result code in SendResult: 0 success, kNotHandled when the
// exception was not handled and goes on to the previous handler. Copied by
// value; a default-made record is the cleared one.
struct TResponse {
    static constexpr std::int32_t kNotHandled = static_cast<std::int32_t>(0x8007006E);

    std::int32_t SendResult = 0;
    std::int64_t IssueID = 0;
    std::int32_t ErrorCode = 0;
    UnicodeString ErrorMessage;
    UnicodeString SuccessMessage;
};

}  // namespace tolvane::errorreport
