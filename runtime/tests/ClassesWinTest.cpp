// The synchronisation with the main thread: a call from another thread runs
// in the main thread when that thread checks the queue, its exception comes
// back to the caller, and a call made in the main thread runs at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Classes.h"
#include "Exception.h"

namespace tolvane {
namespace {

// The test program's main thread is the one that loaded the runtime.
TEST(Synchronize, ACallFromAnotherThreadRunsInTheMainThreadWhenItChecksTheQueue) {
    ASSERT_EQ(GetCurrentThreadId(), MainThreadID());
    std::atomic<DWORD> ranIn{0};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        TThread::Synchronize([&] { ranIn = GetCurrentThreadId(); });
        returned = true;
    });
    // Nothing runs before the main thread looks at the queue.
    ASSERT_EQ(WaitForSingleObject(SyncEvent(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(ranIn.load(), 0u);
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(CheckSynchronize());
    caller.join();
    EXPECT_EQ(ranIn.load(), GetCurrentThreadId());
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(WaitForSingleObject(SyncEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the queue is empty again";
    EXPECT_FALSE(CheckSynchronize());
}

TEST(Synchronize, TheCallsExceptionIsRaisedInTheCaller) {
    bool caught = false;
    std::thread caller([&] {
        try {
            TThread::Synchronize([] { throw EConvertError(u"'x' is not a valid integer value"); });
        } catch (const EConvertError& e) {
            caught = e.Message() == u"'x' is not a valid integer value";
        }
    });
    while (!CheckSynchronize(50)) {
    }
    caller.join();
    EXPECT_TRUE(caught);
}

TEST(Synchronize, InTheMainThreadTheCallRunsAtOnceAndOtherThreadsCannotCheck) {
    DWORD ranIn = 0;
    TThread::Synchronize([&] { ranIn = GetCurrentThreadId(); });
    EXPECT_EQ(ranIn, GetCurrentThreadId());
    bool checked = true;
    std::thread other([&] { checked = CheckSynchronize(); });
    other.join();
    EXPECT_FALSE(checked);
}

}  // namespace
}  // namespace tolvane
