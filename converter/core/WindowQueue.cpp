/*
 * Passes work between threads through a locked deque. Push asks for a wake-up only when none is
 * pending, and RunAll clears that flag before draining, so work arriving after its last look asks
 * again.
 */
#include "WindowQueue.h"

namespace tolvane::converter {

void TWindowQueue::Push(TWork work, bool wake) {
    bool ask;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
        ask = wake && !wakeAsked_;
        wakeAsked_ = wakeAsked_ || wake;
    }
    if (ask && !wake_()) {
        // The next hand-over asks again.
        std::lock_guard<std::mutex> lock(mutex_);
        wakeAsked_ = false;
    }
}

void TWindowQueue::RunAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeAsked_ = false;
    }
    for (;;) {
        TWork work;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (work_.empty()) return;
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

void TWindowQueue::Clear() {
    // Declared before the lock, so the dropped work is destroyed after the mutex is released.
    std::deque<TWork> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(work_);
}

}  // namespace tolvane::converter
