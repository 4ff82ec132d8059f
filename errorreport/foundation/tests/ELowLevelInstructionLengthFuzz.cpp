// Bounded fuzzing of both instruction-length decoders on random and
// prefix-heavy byte views (run natively under the address and
// undefined-behaviour sanitizers): every answer lies inside the view and 15
// bytes, needs no byte past its own length, and is refused when one of its
// bytes is missing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ELowLevelInstructionLength.h"

using namespace tolvane::errorreport;

namespace {

constexpr int kRuns = 300000;

std::vector<std::uint8_t> RandomView(std::mt19937& rng) {
    static const std::uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67,
                                             0x9B, 0xF0, 0xF2, 0xF3, 0x48, 0x41, 0x0F};
    std::vector<std::uint8_t> bytes(rng() % 20);
    for (auto& b : bytes) b = rng() % 3 == 0 ? kPrefixes[rng() % std::size(kPrefixes)] : std::uint8_t(rng());
    return bytes;
}

TEST(InstructionLengthFuzz, AnswersStayInsideTheViewAndAreSelfContained) {
    std::mt19937 rng(20261212);
    int decoded32 = 0;
    int decoded64 = 0;
    for (int run = 0; run < kRuns; ++run) {
        const std::vector<std::uint8_t> bytes = RandomView(rng);
        const std::span<const std::uint8_t> view(bytes);

        int length = 0;
        if (InstructionLength(view, length)) {
            ++decoded32;
            ASSERT_GE(length, 1);
            ASSERT_LE(length, kMaxInstructionLength);
            ASSERT_LE(std::size_t(length), bytes.size());
            int again = 0;
            ASSERT_TRUE(InstructionLength(view.first(std::size_t(length)), again));
            ASSERT_EQ(again, length);
            ASSERT_FALSE(InstructionLength(view.first(std::size_t(length - 1)), again));
        } else {
            ASSERT_EQ(length, 1);
        }

        TInstructionLength64 info;
        if (InstructionLength64(view, info)) {
            ++decoded64;
            ASSERT_GE(info.Length, 1);
            ASSERT_LE(info.Length, kMaxInstructionLength);
            ASSERT_LE(std::size_t(info.Length), bytes.size());
            if (info.RipOffset != 0) {
                ASSERT_GE(info.RipOffset, 2);
                ASSERT_LE(info.RipOffset + 4, info.Length);
            }
            TInstructionLength64 again;
            ASSERT_TRUE(InstructionLength64(view.first(std::size_t(info.Length)), again));
            ASSERT_EQ(again.Length, info.Length);
            ASSERT_EQ(again.RipOffset, info.RipOffset);
            ASSERT_FALSE(InstructionLength64(view.first(std::size_t(info.Length - 1)), again));
        } else {
            ASSERT_EQ(info.Length, 1);
            ASSERT_EQ(info.RipOffset, 0);
        }
    }
    // The views are mostly decodable: the properties above were exercised.
    EXPECT_GT(decoded32, kRuns / 2);
    EXPECT_GT(decoded64, kRuns / 2);
}

}  // namespace
