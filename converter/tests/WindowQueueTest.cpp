#include "WindowQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace tolvane::converter;

TEST(WindowQueue, WorkStaysQueuedWhenTheWakeUpFailsAndTheNextWakeUpRunsIt) {
    std::vector<bool> answers = {false, true, true};  // the first post fails
    int asked = 0;
    TWindowQueue q([&] { return answers[static_cast<size_t>(asked++)]; });
    std::string ran;
    q.Push([&] { ran += 'a'; });
    EXPECT_EQ(asked, 1);
    q.Push([&] { ran += 'b'; });  // asks again: the first request never arrived
    EXPECT_EQ(asked, 2);
    q.Push([&] { ran += 'c'; });  // a wake-up is on its way
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ran, "");
    q.RunAll();
    EXPECT_EQ(ran, "abc");
    q.Push([&] { ran += 'd'; });  // after a run, the next hand-over asks again
    EXPECT_EQ(asked, 3);
    q.RunAll();
    EXPECT_EQ(ran, "abcd");
    // Work whose caller runs the queue itself asks for nothing.
    q.Push([&] { ran += 'e'; }, false);
    EXPECT_EQ(asked, 3);
    q.RunAll();
    EXPECT_EQ(ran, "abcde");
}

TEST(WindowQueue, RunsInHandOverOrderAlsoWhenWorkRunsTheQueueItself) {
    TWindowQueue q([] { return true; });
    std::string ran;
    q.Push([&] {
        ran += '1';
        q.Push([&] { ran += '4'; });
        q.RunAll();  // as a window thread does when it handles messages inside its work
        ran += '|';
    });
    q.Push([&] { ran += '2'; });
    q.Push([&] { ran += '3'; });
    q.RunAll();
    EXPECT_EQ(ran, "1234|");
}

TEST(WindowQueue, HandOversFromManyThreadsKeepEachThreadsOrder) {
    TWindowQueue q([] { return true; });
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) q.Push([&, t, i] { seen[size_t(t)].push_back(i); });
        });
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done) q.RunAll();
        q.RunAll();
    });
    for (auto& t : threads) t.join();
    done = true;
    window.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[size_t(t)].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[size_t(t)][size_t(i)], i);
    }
}
