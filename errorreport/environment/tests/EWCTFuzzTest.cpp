// Bounded fuzzing of the wait-chain lines: nodes of random bytes (types,
// states, names without their zero, thread ids) and counts beyond the 16
// nodes, under the sanitizers.
#include "EWCT.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace tolvane::errorreport {
namespace {

TEST(EWCTFuzz, RandomNodesGiveBoundedLines) {
    std::mt19937 random(0x57C7);
    for (int round = 0; round < 10000; ++round) {
        TWaitChainNodeInfo nodes[kWaitChainMaxNodes];
        auto* bytes = reinterpret_cast<unsigned char*>(nodes);
        for (std::size_t i = 0; i < sizeof nodes; ++i) bytes[i] = static_cast<unsigned char>(random());
        for (auto& node : nodes) {
            // Mostly known types and states, so that the chain rules are reached.
            if (random() % 4 != 0) node.ObjectType = 1 + random() % 13;
            if (random() % 4 != 0) node.ObjectStatus = 1 + random() % 11;
        }
        const std::uint32_t count = random() % 3 == 0 ? static_cast<std::uint32_t>(random()) : random() % 17;
        TWaitChainLines lines;
        AppendWaitChainLines(nodes, count, lines);
        ASSERT_GE(lines.size(), 1u);
        ASSERT_LE(lines.size(), 2u);
        // At most 16 items, each a type name with a quoted name of 128
        // characters or a thread item, with their separators.
        ASSERT_LE(lines.back().size(), 16u * (20 + 3 + 128 + 4) + 8);
        // Names may hold any text; the joined text never keeps a line break.
        const std::u16string text = JoinWaitChainLines(lines, random() % 2 == 0, u"; ");
        ASSERT_EQ(text.find(u"\r\n"), std::u16string::npos);
    }
}

}  // namespace
}  // namespace tolvane::errorreport
