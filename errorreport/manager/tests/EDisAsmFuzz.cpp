// Bounded fuzzing of the disassembler in both modes (run natively under the
// address and undefined-behaviour sanitizers): random and prefix-heavy
// buffers, with callbacks that put template characters into the text.
// Every call answers a text and a size within the buffer and 15 bytes, no
// internal mark leaks into the text, callback texts stay as given, and in
// long mode the size is the length decoder's.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "EDisAsm.h"
#include "ELowLevelInstructionLength.h"

using namespace tolvane::errorreport;

namespace {

constexpr int kRuns = 200000;
const std::string kHostile = "#Ev @ga%s%c^\x05@h4";

void Replace(void*, TCodeAddress, TCodeAddress, std::string& r) { r = kHostile; }
void ReplaceRef(void*, const TdaRef&, int, std::string& r) { r += kHostile; }
void ReplaceImmediate(void*, TCodeAddress, int, bool, std::string& r) { r = kHostile; }

std::vector<std::uint8_t> RandomBuffer(std::mt19937& rng) {
    static const std::uint8_t kInteresting[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3,
                                                0x0F, 0x48, 0x41, 0x4F, 0xD8, 0xDF, 0xFF, 0xF6, 0xC4, 0x9B};
    std::vector<std::uint8_t> bytes(rng() % 20);
    for (auto& b : bytes) b = rng() % 3 == 0 ? kInteresting[rng() % std::size(kInteresting)] : std::uint8_t(rng());
    return bytes;
}

TEST(DisAsmFuzz, AnswersStayInsideTheBufferInBothModes) {
    std::mt19937 rng(34);
    TDisAsm plain;
    TDisAsm hostile;
    hostile.OnJumpInstr = Replace;
    hostile.OnCallInstr = Replace;
    hostile.OnAddressRef = Replace;
    hostile.OnRef = ReplaceRef;
    hostile.OnImmediateData = ReplaceImmediate;
    int hostileSeen = 0;
    for (int run = 0; run < kRuns; ++run) {
        const std::vector<std::uint8_t> bytes = RandomBuffer(rng);
        const bool longMode = run % 2 == 1;
        plain.LongMode = hostile.LongMode = longMode;
        const TCodeAddress address = (TCodeAddress(rng()) << 32 | rng()) & (longMode ? ~0ull : 0xFFFFFFFFull);
        for (TDisAsm* d : {&plain, &hostile}) {
            int size = -1;
            const std::string text = d->GetInstruction(bytes, address, size);
            if (bytes.empty()) {
                ASSERT_EQ(size, 0);
                ASSERT_TRUE(text.empty());
                continue;
            }
            ASSERT_GE(size, 1);
            ASSERT_LE(size, kMaxInstructionLength);
            ASSERT_LE(std::size_t(size), bytes.size());
            ASSERT_FALSE(text.empty());
            ASSERT_EQ(text.find('\x01'), std::string::npos) << text;
            ASSERT_EQ(text.find('\x02'), std::string::npos) << text;
            if (d == &plain) {
                ASSERT_EQ(text.find("Unexpected"), std::string::npos) << text;
            } else if (text.find(kHostile) != std::string::npos) {
                ++hostileSeen;
            }
            if (longMode) {
                TInstructionLength64 info;
                const bool ok = InstructionLength64(bytes, info);
                ASSERT_EQ(size, ok ? info.Length : 1);
            }
        }
    }
    EXPECT_GT(hostileSeen, kRuns / 10);
}

}  // namespace
