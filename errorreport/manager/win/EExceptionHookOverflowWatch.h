// The watch over a stack overflow's report made on the overflowed thread's
// own stack (unit EExceptionHook). That report is made when no thread can
// start: the overflowed thread holds the loader lock (an overflow inside a
// DllMain), or another thread keeps it and the reporting thread did not
// start. A thread made then could not end a report that never comes back,
// so the watching thread is made with the hooks' workers, before any
// overflow, and waits for such a report; when one has run longer than its
// bound, it ends the process as the overflowed thread does for a report on
// a thread of its own held past that bound.
#pragma once

#include <windows.h>

namespace tolvane::errorreport {

// The end of the process after an overflow with Code; never returns.
using TOverflowWatchEnd = void (*)(DWORD code) noexcept;
using TOverflowWatchCreate = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                             LPDWORD);

// Makes the watching thread through Create (the system's routine, past the
// facility's hooks) unless it runs; False when it could not be made. End is
// what it does when a report runs past its bound. A thread's start and end
// take the loader lock: called with no lock of the facility held.
bool StartOverflowWatch(TOverflowWatchCreate create, TOverflowWatchEnd end) noexcept;
// Ends the watching thread. A library's thread is ended without waiting
// (it may be unloaded under the loader lock, which the thread's end needs),
// a program's thread is waited for a bounded time and then ended.
void StopOverflowWatch() noexcept;

// An overflow's report on the overflowed thread's own stack, from its start
// to its end: when the watching thread runs, it ends the process with Code
// once Bound milliseconds have passed before the scope ends. Without the
// watching thread (never made, or made under the loader lock that this
// report's thread holds, so not started yet) nothing bounds the report.
class TOverflowWatchScope {
public:
    TOverflowWatchScope(DWORD code, DWORD bound) noexcept;
    ~TOverflowWatchScope();
    TOverflowWatchScope(const TOverflowWatchScope&) = delete;
    TOverflowWatchScope& operator=(const TOverflowWatchScope&) = delete;

private:
    bool armed_ = false;
};

}  // namespace tolvane::errorreport
