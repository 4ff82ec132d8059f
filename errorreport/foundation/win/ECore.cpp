/*
 * Keeps one process-wide reader/writer lock on a Windows SRWLOCK and adds the nesting that an
 * SRWLOCK does not have. The writer's thread id and depth cover repeated writes, and a word in
 * thread-local storage covers repeated reads, so only a thread's outermost level touches the
 * system lock. The stop step puts procedures into the leak check's begin and end hooks that pass
 * the call on to those they replaced.
 */
#include "ECore.h"

#include <windows.h>

#include <atomic>

#include "EMemLeaks.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

namespace {

constinit SRWLOCK gLock = SRWLOCK_INIT;
// Relaxed order is enough for the ownership test: a thread can find its own id here only if it
// stored it itself.
constinit std::atomic<DWORD> gWriter{0};  // the thread that holds the write side
std::int32_t gWriteDepth = 0;              // touched only by that thread

// The calling thread's reads: (depth << 1) | 1 when it holds the shared side.
constinit TTlsSlot gReads;

std::uintptr_t Reads() { return gReads.GetAs<std::uintptr_t>(); }
// Two nested reads that hold the shared side are stored as (2 << 1) | 1 = 5.
void SetReads(std::uintptr_t depth, bool holdsShared) {
    gReads.Set(reinterpret_cast<void*>((depth << 1) | (holdsShared ? 1u : 0u)));
}

bool IsWriter() { return gWriter.load(std::memory_order_relaxed) == GetCurrentThreadId(); }

constinit std::atomic<TMemLeaksCheckProc> gPreviousBegin{nullptr};
constinit std::atomic<TMemLeaksCheckProc> gPreviousEnd{nullptr};

void ReleaseAtBeginCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousBegin.exchange(nullptr)) previous();
}
void ReleaseAtEndCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousEnd.exchange(nullptr)) previous();
}

}  // namespace

void BeginGlobalRead() {
    const std::uintptr_t reads = Reads();
    const std::uintptr_t depth = reads >> 1;
    if (depth == 0) {
        // Inside the thread's own write the exclusive side already covers it.
        const bool shared = !IsWriter();
        if (shared) AcquireSRWLockShared(&gLock);
        SetReads(1, shared);
    } else {
        SetReads(depth + 1, reads & 1);
    }
}

void EndGlobalRead() {
    const std::uintptr_t reads = Reads();
    const std::uintptr_t depth = reads >> 1;
    if (depth == 0) AssertionFailure(u"ECore", __LINE__, u"EndGlobalRead without BeginGlobalRead");
    SetReads(depth - 1, depth > 1 && (reads & 1));
    if (depth == 1 && (reads & 1)) ReleaseSRWLockShared(&gLock);
}

void BeginGlobalWrite() {
    if (IsWriter()) {
        ++gWriteDepth;
        return;
    }
    // An SRWLOCK cannot be upgraded: a reader asking for the exclusive side would wait for ever on
    // its own shared hold.
    if ((Reads() >> 1) != 0)
        AssertionFailure(u"ECore", __LINE__, u"BeginGlobalWrite inside BeginGlobalRead");
    AcquireSRWLockExclusive(&gLock);
    gWriter.store(GetCurrentThreadId(), std::memory_order_relaxed);
    gWriteDepth = 1;
}

void EndGlobalWrite() {
    if (!IsWriter()) AssertionFailure(u"ECore", __LINE__, u"EndGlobalWrite without BeginGlobalWrite");
    if (--gWriteDepth > 0) return;
    // Cleared while the lock is still held; after the release this store could wipe out the next
    // writer's id.
    gWriter.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&gLock);
}

void ECoreStop() {
    gPreviousBegin = MemLeaksBeginCheckHook.exchange(&ReleaseAtBeginCheck);
    gPreviousEnd = MemLeaksEndCheckHook.exchange(&ReleaseAtEndCheck);
}

}  // namespace tolvane::errorreport
