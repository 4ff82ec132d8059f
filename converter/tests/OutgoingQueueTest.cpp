#include "OutgoingQueue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tolvane::converter;
using tolvane::protocol::TGainPacket;
using namespace std::chrono_literals;

namespace {

using TTime = TOutgoingQueue::TClock::time_point;
const TTime t0 = TTime{} + 1000s;

// n messages whose bytes count up from `first`.
std::vector<TGainPacket> Messages(int n, int first = 0) {
    std::vector<TGainPacket> m;
    for (int i = 0; i < n; ++i) {
        const int b = first + 4 * i;
        m.push_back(TGainPacket{uint8_t(b), uint8_t(b + 1), uint8_t(b + 2), uint8_t(b + 3)});
    }
    return m;
}

std::string Bytes(const std::vector<TGainPacket>& m) {
    return std::string(reinterpret_cast<const char*>(m.data()), m.size() * 4);
}

std::string Waiting(const TOutgoingQueue& q) {
    const auto w = q.Waiting();
    return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

}  // namespace

TEST(OutgoingQueue, HoldsAtMostItsCapacityAndRefusesWholeWrites) {
    TOutgoingQueue q(4);
    EXPECT_TRUE(q.Push(Messages(3, 0), t0));
    // Two more do not fit: neither is taken, the queue is unchanged.
    EXPECT_FALSE(q.Push(Messages(2, 12), t0));
    EXPECT_EQ(Waiting(q), Bytes(Messages(3, 0)));
    EXPECT_TRUE(q.Push(Messages(1, 12), t0));  // exactly full
    EXPECT_FALSE(q.Push(Messages(1, 16), t0));
    // The socket takes one and a half messages: the half left still counts.
    q.Taken(6, t0);
    EXPECT_TRUE(q.Push(Messages(1, 16), t0));
    EXPECT_FALSE(q.Push(Messages(1, 20), t0));
    EXPECT_EQ(Waiting(q), Bytes(Messages(5, 0)).substr(6));
    // Writes larger than the whole capacity never fit.
    TOutgoingQueue empty(4);
    EXPECT_FALSE(empty.Push(Messages(5), t0));
    EXPECT_TRUE(empty.Empty());
}

TEST(OutgoingQueue, BytesLeaveInOrderHoweverTheSocketTakesThem) {
    TOutgoingQueue q;
    std::string expected, sent;
    int next = 0;
    // Writes of 1..216 messages, the socket taking 1..999 bytes at a time.
    for (int round = 0; round < 200; ++round) {
        const auto m = Messages(1 + round * 37 % 216, next);
        next += 4 * static_cast<int>(m.size());
        ASSERT_TRUE(q.Push(m, t0));
        expected += Bytes(m);
        const size_t take = std::min<size_t>(q.Waiting().size(), 1 + round * 131 % 999);
        sent += Waiting(q).substr(0, take);
        q.Taken(take, t0);
    }
    sent += Waiting(q);
    q.Taken(q.Waiting().size(), t0);
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(q.Empty());
    // The default holds what a flood brings in the stall limit (at 100,000
    // messages a second), so that a client that does not read at all is
    // dropped for its stall, not for a full queue; and it bounds the memory a
    // client may hold (4 MiB).
    EXPECT_GE(TOutgoingQueue::kCapacity, 100000u * TOutgoingQueue::kStallLimit.count());
    EXPECT_LE(TOutgoingQueue::kCapacity * 4, 4u << 20);
}

TEST(OutgoingQueue, StalledAfterFiveSecondsWithoutProgressWhileBytesWait) {
    TOutgoingQueue q;
    // Nothing waits: never stalled.
    EXPECT_FALSE(q.Stalled(t0 + 3600s));

    struct Step {
        const char* what;
        TTime at;
        int push;  // messages written
        size_t take;  // bytes the socket takes
        bool stalled;
    };
    const Step steps[] = {
        {"bytes begin to wait", t0, 10, 0, false},
        {"just under the limit", t0 + 4999ms, 0, 0, false},
        {"more bytes do not restart the clock", t0 + 4999ms, 5, 0, false},
        {"at the limit", t0 + 5s, 0, 0, true},
        {"the client takes a byte", t0 + 6s, 0, 1, false},
        {"five seconds after that", t0 + 11s, 0, 0, true},
        {"it takes everything", t0 + 12s, 0, 59, false},
        {"nothing waits, long after", t0 + 100s, 0, 0, false},
        {"bytes wait again: a new clock", t0 + 100s, 1, 0, false},
        {"4 s later", t0 + 104s, 0, 0, false},
        {"5 s later", t0 + 105s, 0, 0, true},
    };
    for (const Step& s : steps) {
        if (s.push) {
            ASSERT_TRUE(q.Push(Messages(s.push), s.at)) << s.what;
        }
        if (s.take) q.Taken(s.take, s.at);
        EXPECT_EQ(q.Stalled(s.at), s.stalled) << s.what;
    }
}

TEST(OutgoingQueue, ACapacitySetByTextIsWholeMessagesWithinTheBounds) {
    constexpr size_t kDefault = TOutgoingQueue::kCapacity;
    struct Case {
        const char* text;
        std::optional<size_t> messages;  // nullopt: the default stays
    };
    const Case cases[] = {
        {"16384", 4096},
        {"16386", 4096},  // rounded down to whole messages
        {"4096", 1024},   // the least: the relays of one read
        {"4095", 1024},
        {"0", 1024},
        {"4194304", kDefault},  // the default itself
        {"4194308", kDefault},  // never above it
        {"99999999999999999999999999", kDefault},
        {"", std::nullopt},
        {" 16384", std::nullopt},
        {"16384 ", std::nullopt},
        {"+16384", std::nullopt},
        {"-16384", std::nullopt},
        {"0x4000", std::nullopt},
        {"16 KiB", std::nullopt},
        {"1?384", std::nullopt},  // what the program makes of a character beyond ASCII
    };
    for (const Case& c : cases) EXPECT_EQ(TOutgoingQueue::CapacityFromText(c.text), c.messages) << '"' << c.text << '"';
    // Any write fits an empty queue of the least capacity.
    TOutgoingQueue least(*TOutgoingQueue::CapacityFromText("0"));
    EXPECT_TRUE(least.Push(Messages(1024), t0));
    EXPECT_FALSE(least.Push(Messages(1), t0));
}
