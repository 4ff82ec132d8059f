// Call stacks of real threads (unit ECallStack, Win32 side): the unit's
// start step puts the process's services under the platform-free call-stack
// list (call-site decoding, memory probes, the tracer table, the module list,
// the calling thread's stack), and the builds of another thread's stack or
// the calling thread's own. A stopped thread is only looked at: its context
// and the tracers' raw frames go into storage reserved before it stopped,
// and names are resolved after it runs again, so a thread that holds the
// heap or the facility's lock cannot stall the report.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ECallStack.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// Fills the platform part of CallStackServices (the registry, thread and
// wait-chain parts belong to their units). The stop step leaves them for
// the final leak check and marks its run (no wait chains then).
void ECallStackStart();
void ECallStackStop();
inline constexpr TUnitEntry kECallStackUnit{"ECallStack", &ECallStackStart, &ECallStackStop, u"ECallStack.Init",
                                            u"ECallStack.Done"};

// The stack of Thread into List (cleared first). ThreadID 0 asks the
// system. Context, when given, is used instead of reading the thread's.
// The calling thread is never suspended: without Context its own is taken
// where it called this routine (the first entry is that call). Any
// other thread is suspended only while its context and raw frames are
// copied, and always resumed; nothing is added when it cannot be
// suspended or its context cannot be read.
void BuildForThread(TEmberBaseStackList& list, HANDLE thread, DWORD threadID, std::uintptr_t firstAddr,
                    TEmberDebugDetails details, bool getDebugInfo, bool showBeginCalls, std::uint32_t methods,
                    const CONTEXT* context);
// The stack of another thread in three steps, for callers that stop
// several threads at once: made while the thread runs (storage for its
// context and the raw frames of List's methods, its stack top), Capture
// while the caller holds it stopped (copies only: no allocation, no lock),
// Build after it runs again (names, modules, wait chains).
class TThreadStackCapture {
public:
    TThreadStackCapture(const TEmberBaseStackList& list, HANDLE thread, DWORD threadID, std::uint32_t methods);
    ~TThreadStackCapture();
    TThreadStackCapture(const TThreadStackCapture&) = delete;
    TThreadStackCapture& operator=(const TThreadStackCapture&) = delete;

    // Context (when given) instead of the thread's own; False when the
    // context cannot be read (Build then adds nothing).
    bool Capture(const CONTEXT* context) noexcept;
    bool Captured() const noexcept { return FCaptured; }
    // The raw frames into List (cleared first), resolved now.
    void Build(TEmberBaseStackList& list, std::uintptr_t firstAddr, TEmberDebugDetails details, bool getDebugInfo,
               bool showBeginCalls);

private:
    HANDLE FThread;
    std::uint32_t FEffective;
    void* FContext;
    TRecordedTraces FTraces;
    TStackBuildArgs FArgs;
    bool FCaptured = false;
};

// The same by thread id (opened with suspend/resume, context and query rights).
void BuildForThreadByID(TEmberBaseStackList& list, DWORD threadID, std::uintptr_t firstAddr,
                        TEmberDebugDetails details, bool getDebugInfo, bool showBeginCalls, std::uint32_t methods);

// The start of a call instruction up the calling thread's chain of frames:
// Level 0 is the call that invoked Caller, 1 the call of its caller, and so
// on. Nil when the chain leaves the calling thread's stack or cannot be
// read; a negative level fails the assertion.
const void* Caller(int level);

// The stack base of a thread of this process read from its thread
// information block (0 when it cannot be read).
std::uintptr_t ThreadStackTop(HANDLE thread);

// The access BuildForThreadByID opens a thread with: suspend/resume (2),
// get context (8) and query information (0x40).
inline constexpr DWORD kStackThreadAccess = 0x4A;

}  // namespace tolvane::errorreport
