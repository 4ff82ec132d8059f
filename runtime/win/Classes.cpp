// The synchronisation queue: waiting calls of other threads, the event that
// tells the main thread of them, and their run in the main thread.
#include "Classes.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "RaisedException.h"

namespace tolvane {

namespace {

// Set during static initialisation, so the thread that initialises this module counts as the main
// thread.
const DWORD gMainThreadID = GetCurrentThreadId();

// One waiting call; it lives on the waiting thread's stack.
struct TSyncRequest {
    const std::function<void()>* Method = nullptr;
    std::exception_ptr Failure;
    bool Done = false;
};

struct TSyncQueue {
    std::mutex Lock;
    std::condition_variable DoneSignal;
    std::deque<TSyncRequest*> Calls;
    // Manual reset: the event stays set until CheckSynchronize finds the queue empty.
    HANDLE Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~TSyncQueue() {
        if (Event != nullptr) CloseHandle(Event);
    }
};

TSyncQueue& Queue() {
    static TSyncQueue queue;
    return queue;
}

}  // namespace

DWORD MainThreadID() noexcept { return gMainThreadID; }

HANDLE SyncEvent() { return Queue().Event; }

void TThread::Synchronize(const std::function<void()>& method) {
    // Queuing here would block the main thread on work that only it can run.
    if (GetCurrentThreadId() == gMainThreadID) {
        method();
        return;
    }
    TSyncQueue& queue = Queue();
    TSyncRequest request;
    request.Method = &method;
    {
        // The push and SetEvent share the lock with the empty check and ResetEvent in
        // CheckSynchronize; otherwise a reset could wipe out the signal of a call just queued.
        std::lock_guard guard(queue.Lock);
        queue.Calls.push_back(&request);
        SetEvent(queue.Event);
    }
    if (const auto wake = WakeMainThread.load()) wake();
    std::unique_lock wait(queue.Lock);
    // Returning before Done would leave the main thread with a pointer into a dead stack frame;
    // the condition also covers spurious wake-ups.
    queue.DoneSignal.wait(wait, [&request] { return request.Done; });
    if (request.Failure) RaiseAgain(request.Failure);
}

bool CheckSynchronize(DWORD timeout) {
    if (GetCurrentThreadId() != gMainThreadID) return false;
    TSyncQueue& queue = Queue();
    if (timeout != 0) WaitForSingleObject(queue.Event, timeout);
    bool ran = false;
    for (;;) {
        TSyncRequest* request = nullptr;
        {
            std::lock_guard guard(queue.Lock);
            if (queue.Calls.empty()) {
                ResetEvent(queue.Event);
                break;
            }
            request = queue.Calls.front();
            queue.Calls.pop_front();
        }
        // Runs without the lock, so other threads can queue calls meanwhile. A failure is kept for
        // the waiting thread and does not stop the loop.
        try {
            (*request->Method)();
        } catch (...) {
            request->Failure = std::current_exception();
        }
        {
            // This is the last touch of the request: once the lock is released, the waiting thread
            // may return and the request is gone.
            std::lock_guard guard(queue.Lock);
            request->Done = true;
        }
        // The waiting threads share one signal, so all are woken to check their own Done; waking
        // just one could pick the wrong thread.
        queue.DoneSignal.notify_all();
        ran = true;
    }
    return ran;
}

}  // namespace tolvane
