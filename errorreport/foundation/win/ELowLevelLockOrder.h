// The one order of the facility's locks (unit ELowLevel), kept for every
// thread: the global critical section and the locks that the units above it
// declare note here when they are taken and left, and a lock taken against
// the order is counted (nothing else happens: the count is for the tests).
// The order and the rules are written beside the global critical section
// (ELowLevel.h).
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::errorreport {

// The ranked locks, outermost first: a thread that holds one takes only
// locks of a higher rank (or one it holds already, again).
enum class TLockRank : std::uint8_t {
    Global = 0,         // the global critical section (ELowLevel)
    DebugInfoList = 1,  // the debug-information list's own critical section (EDebugInfo)
    ModuleList = 2,     // the process-wide module list's own critical section (EModules)
    ReadWrite = 3,      // the global reader/writer lock (ECore)
};
inline constexpr int kLockRanks = 4;

// The system's loader lock comes before all of them (ELowLevel.h). The
// system takes it in every routine that reads or changes the loaded
// modules (module names and handles, library loads, thread starts and
// ends); the system, not this count, knows whether the thread holds it.

// Before the calling thread waits for a lock of Rank: a lock of a higher
// rank that it holds already, while it does not hold this one, is a
// violation of the order. Allocates nothing, keeps the last error.
void NoteLockTaking(TLockRank rank) noexcept;
// After the calling thread left a lock of Rank (once per NoteLockTaking).
void NoteLockLeft(TLockRank rank) noexcept;
// Before the calling thread calls a routine that takes the loader lock: a
// ranked lock that it holds while it does not hold the loader lock is a
// violation of the order.
void NoteLoaderLockTaking() noexcept;

// The loader lock taken and left in the facility's order (noted as above).
// The global critical section and the lists' own locks take it before
// themselves, since their holders read module names: a thread inside a
// library's DllMain, which holds it already, then never waits for one of
// them while its holder waits for the loader lock.
void EnterLoaderLock() noexcept;
void LeaveLoaderLock() noexcept;
class TLoaderLock {
public:
    TLoaderLock() noexcept { EnterLoaderLock(); }
    ~TLoaderLock() { LeaveLoaderLock(); }
    TLoaderLock(const TLoaderLock&) = delete;
    TLoaderLock& operator=(const TLoaderLock&) = delete;
};

// How often a lock was taken against the order in this process, and the
// first such pair as "held -> taken" (the locks' names); empty when none.
std::uint32_t LockOrderViolations() noexcept;
std::u16string FirstLockOrderViolation();
// The return addresses of the first violation's thread where it took the
// lock (innermost first), for addr2line; the count stored into Frames.
std::size_t FirstLockOrderViolationStack(void** frames, std::size_t capacity) noexcept;

}  // namespace tolvane::errorreport
