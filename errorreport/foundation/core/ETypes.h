// The facility's process-wide start and stop flags (unit ETypes, the first
// unit of the facility to start and the last to stop). SafeExec keeps
// InInitialization and InFinalization in step with the step that runs;
// LibraryShuttingDown tells lazily created registries and stop steps that
// shutdown has begun. Read by every thread; written by unit steps (one thread).
#pragma once

#include <atomic>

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

}  // namespace tolvane::errorreport
