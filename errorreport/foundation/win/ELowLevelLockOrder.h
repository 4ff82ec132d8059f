// The one order of the facility's locks (unit ELowLevel), kept for every
// thread: the global critical section and the locks that the units above it
// declare note here when they are taken and left, and so do the facility's
// calls that take the system's loader lock; a lock taken against the order
// is counted (nothing else happens: the count is for the tests).
// The order and the rules are written beside the global critical section
// (ELowLevel.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace tolvane::errorreport {

// The ranked locks, outermost first: a thread that holds one takes only
// locks of a higher rank (or one it holds already, again).
enum class TLockRank : std::uint8_t {
    HookInstall = 0,    // the exception hooks' installation (EExceptionHookWin), a start-up lock
    FreezeWatcher = 1,  // the hang watcher's start and stop (EFreeze), a start-up lock
    Global = 2,         // the global critical section (ELowLevel)
    DebugInfoList = 3,  // the debug-information list's own critical section (EDebugInfo)
    ModuleList = 4,     // the process-wide module list's own critical section (EModules)
    ReadWrite = 5,      // the global reader/writer lock (ECore)
    Leaf = 6,           // a leaf lock, held only around its own data (ELowLevel.h lists them)
};
inline constexpr int kLockRanks = 7;

// Before the calling thread waits for a lock of Rank: a lock of a higher
// rank that it holds already, while it does not hold this one, is a
// violation of the order. Allocates nothing, keeps the last error.
void NoteLockTaking(TLockRank rank) noexcept;
// After the calling thread left a lock of Rank (once per NoteLockTaking).
void NoteLockLeft(TLockRank rank) noexcept;

// The system's loader lock comes before all of them (ELowLevel.h); the
// system, not this count, knows whether the thread holds it. Before the
// calling thread calls a routine that takes it: a ranked lock that the
// thread holds while it does not hold the loader lock is a violation.
void NoteLoaderLockTaking() noexcept;

// A mutex with its place in the order: std::lock_guard and std::unique_lock
// over it note its holds. Not re-entrant.
template <TLockRank Rank>
class TRankedMutex {
public:
    constexpr TRankedMutex() noexcept = default;
    TRankedMutex(const TRankedMutex&) = delete;
    TRankedMutex& operator=(const TRankedMutex&) = delete;
    void lock() {
        NoteLockTaking(Rank);
        try {
            FMutex.lock();
        } catch (...) {
            NoteLockLeft(Rank);
            throw;
        }
    }
    void unlock() {
        FMutex.unlock();
        NoteLockLeft(Rank);
    }

private:
    std::mutex FMutex;
};

// How often a lock was taken against the order in this process, and the
// first such pair as "held -> taken" (the locks' names); empty when none.
std::uint32_t LockOrderViolations() noexcept;
std::u16string FirstLockOrderViolation();
// The return addresses of the first violation's thread where it took the
// lock (innermost first), for addr2line; the count stored into Frames.
std::size_t FirstLockOrderViolationStack(void** frames, std::size_t capacity) noexcept;

}  // namespace tolvane::errorreport
