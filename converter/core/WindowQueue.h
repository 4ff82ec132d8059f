// Work that the converter's other threads (connections, MIDI input) hand to
// its window thread, run there in the order it was handed over. The window
// program wakes its window thread with a posted message; when that post
// fails (a full message queue), the work stays queued and the next hand-over
// asks again, so no window update or MIDI message is lost.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace tolvane::converter {

class TWindowQueue {
public:
    using TWork = std::function<void()>;

    // `wake` asks the window thread to call RunAll soon; false when it could
    // not ask.
    explicit TWindowQueue(std::function<bool()> wake) : wake_(std::move(wake)) {}

    // Any thread. Without `wake` the caller makes the window thread run the
    // queue itself (a sent message that waits for it).
    void Push(TWork work, bool wake = true);
    // Window thread: runs the work handed over so far and any handed over
    // meanwhile, in order; a call made from inside the work goes on where the
    // outer call stands.
    void RunAll();
    // The window is gone: queued work is dropped.
    void Clear();

private:
    std::function<bool()> wake_;
    // Never held while work runs or the window thread is woken; in the
    // converter's lock order (Midlark_Main.h) it comes after the log's.
    std::mutex mutex_;
    std::deque<TWork> work_;
    bool wakeAsked_ = false;  // a wake-up is on its way to the window thread
};

}  // namespace tolvane::converter
