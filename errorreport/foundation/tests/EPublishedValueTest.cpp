/*
 * Exercises a holder through which one thread publishes a value that others read while it is being
 * replaced. The first two tests store and load on a single thread, covering exact bits and value
 * widths. The last one races three readers against a writer and counts the values that are mixed
 * or out of order.
 */
#include "EPublishedValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace tolvane::errorreport;

// Compares representations, since == calls a NaN different from itself and -0.0 equal to 0.0.
std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Every value comes back bit for bit, whichever slot it went to.
TEST(PublishedValue, GivesBackEachValueStoredBitForBit) {
    // The build fails unless constinit can initialise the object at compile time, so it can be
    // read before any code has run.
    constinit static TPublishedValue<double> date;
    EXPECT_EQ(Bits(date.Load()), Bits(0.0)) << "before any store";
    const double values[] = {46000.5, -0.0, 1e-310, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 2.0, 36526.999999};
    for (const double value : values) {
        date.Store(value);
        EXPECT_EQ(Bits(date.Load()), Bits(value)) << value;
        EXPECT_EQ(Bits(date.Load()), Bits(value)) << value << " read twice";
    }
}

// A value wider than two words, and one narrower than a word.
TEST(PublishedValue, KeepsValuesOfAnyWidth) {
    struct TWide {
        std::uint64_t Words[3];
        bool operator==(const TWide&) const = default;
    };
    TPublishedValue<TWide> wide;
    TPublishedValue<std::uint16_t> narrow;
    for (std::uint64_t i = 1; i <= 5; ++i) {
        const TWide value{{i, ~i, i << 40}};
        wide.Store(value);
        narrow.Store(static_cast<std::uint16_t>(0xFFF0 + i));
        EXPECT_EQ(wide.Load(), value);
        EXPECT_EQ(narrow.Load(), 0xFFF0 + i);
    }
}

// Readers racing one writer never see a value made of two stores, nor an
// older value after a newer one.
TEST(PublishedValue, ReadersRacingTheWriterSeeWholeValuesInOrder) {
    // The two words are complements in each stored value, so a mix of two stores shows up as a
    // mismatch.
    struct TPair {
        std::uint64_t Count;
        std::uint64_t Check;  // ~Count
    };
    TPublishedValue<TPair> value;
    // A matching pair is in place before the readers start, so their check holds from the first
    // load.
    value.Store({0, ~std::uint64_t{0}});
    constexpr std::uint64_t kStores = 100000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // Order is judged per reader: each compares a count only with the one it saw before.
            std::uint64_t last = 0;
            while (!done.load(std::memory_order_acquire)) {
                const TPair seen = value.Load();
                if (seen.Check != ~seen.Count) ++torn;
                if (seen.Count < last) ++backwards;
                last = seen.Count;
            }
        });
    for (std::uint64_t i = 1; i <= kStores; ++i) value.Store({i, ~i});
    done.store(true, std::memory_order_release);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(value.Load().Count, kStores);
}

}  // namespace
