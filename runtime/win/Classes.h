// The runtime's synchronisation with the main thread (unit Classes): another
// thread hands a call to the main thread with TThread::Synchronize and waits
// for it; the main thread runs the waiting calls in CheckSynchronize, called
// from its message loop or from the facility's process-messages hook.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

namespace tolvane {

class TThread {
public:
    // Runs Method in the main thread: at once when called there, else queued
    // until the main thread's CheckSynchronize runs it. An exception of the
    // method is raised again in the calling thread (RaiseAgain, so that the
    // facility's hooks hear of it there).
    static void Synchronize(const std::function<void()>& method);
};

// Runs the calls waiting in the queue, in their order, when called in the
// main thread (elsewhere it does nothing). Timeout: milliseconds to wait
// for a call to arrive first. True when a call ran.
bool CheckSynchronize(DWORD timeout = 0);

// Set while calls wait in the queue, so that a main loop can wait for it
// together with its messages.
HANDLE SyncEvent();

// Called after a call was queued, to wake the main thread (a main loop that
// only waits for messages posts itself one here); nil: nothing.
inline constinit std::atomic<void (*)()> WakeMainThread{nullptr};

// The thread that loaded the runtime: the program's main thread.
DWORD MainThreadID() noexcept;

}  // namespace tolvane
