/*
 * Checks the 1615-byte settings block at byte level: its defaults, loading and saving it for the
 * host, and the accessors that limit what its fields can yield. Tests edit a raw copy from
 * DefaultFixture at fixed offsets, pass it to LoadBlock, and read the result through Saved or the
 * accessors. Two pieces of state outside the block steer a load: FirstLoad and LiveRecallSafe
 * decide whether a stored gain and recall-safe flag are taken over.
 */
#include "gainVars.h"

#include <gtest/gtest.h>

#include <random>

#include "PluginFakes.h"

using namespace tolvane::plugin;
using namespace tolvane::plugin::testing;

namespace {

// The block right after start-up, written byte by byte from the block's
// table of offsets and defaults.
std::vector<uint8_t> DefaultFixture() {
    std::vector<uint8_t> b(1615, 0);
    Put32(b, 0x000, 22);
    std::memcpy(b.data() + 0x004, "TVSET2012V405", 13);
    Put32(b, 0x024, 24);
    Put32(b, 0x070, 400);
    Put32(b, 0x074, 100);
    for (int n = 1; n <= 72; ++n) {
        // Labels lie 9 bytes apart, a length byte and 8 characters. "Input 72" fills its slot
        // exactly.
        PutShort(b, 0x080 + 9 * (n - 1), "Input " + std::to_string(n));
        Put32(b, 0x3E0 + 4 * (n - 1), 1);
        // Virtual channels restart after 36, so channel 37 gets 1 and channel 72 gets 36.
        b[0x500 + n - 1] = static_cast<uint8_t>(n <= 36 ? n : n - 36);
    }
    for (int j = 0; j < 8; ++j) Put32(b, 0x548 + 4 * j, j);
    // Presets are 45 bytes apart: four bytes, then the name as a length byte and 40 characters.
    const std::size_t presetAt[] = {0x56C, 0x599, 0x5C6, 0x5F3};
    for (int p = 0; p < 4; ++p) PutShort(b, presetAt[p] + 4, "Preset " + std::to_string(p + 1));
    b[0x621] = 1;
    Put32(b, 0x622, 14);
    // Offset 0x626 is 1574; a length byte and 40 characters from there end exactly at 1615.
    PutShort(b, 0x626, "127.0.0.1");
    return b;
}

std::vector<uint8_t> Saved(TPluginState& st) {
    // The 0xEE filling makes bytes that SaveBlock fails to write stand out against the expected
    // ones.
    std::vector<uint8_t> b(1615, 0xEE);
    EXPECT_EQ(SaveBlock(st, 0, b.data()), 1615u);
    return b;
}

// A plug-in state right after start-up: defaults, then the first-load flag.
struct Started {
    TPluginState st;
    Started() {
        LoadDefaults(st, 0);
        // Must come after LoadDefaults, which clears the flag.
        st.FirstLoad = true;
    }
};

}  // namespace

TEST(GainSettings, DefaultBlockHasItsFixtureBytes) {
    Started s;
    const auto saved = Saved(s.st);
    const auto fixture = DefaultFixture();
    ASSERT_EQ(saved.size(), fixture.size());
    // Compared one byte at a time so that a failure names the offset of the field.
    for (std::size_t i = 0; i < fixture.size(); ++i) ASSERT_EQ(saved[i], fixture[i]) << "offset 0x" << std::hex << i;
    // The first label as the bytes that a host stores.
    const uint8_t label1[] = {0x07, 0x49, 0x6E, 0x70, 0x75, 0x74, 0x20, 0x31};
    EXPECT_EQ(0, std::memcmp(saved.data() + 0x080, label1, sizeof label1));
}

TEST(GainSettings, DefaultsOnlyForSlotZeroAndKeepUnnamedBytes) {
    Started s;
    s.st.Settings.Gains[4] = 9;
    s.st.Settings.WindowRect.Right.Set(1234);
    // LoadDefaults ignores this slot, although LoadBlock and SaveBlock accept it.
    LoadDefaults(s.st, 0xFFFFFFFFu);
    EXPECT_EQ(s.st.Settings.Gains[4], 9);
    LoadDefaults(s.st, 0);
    EXPECT_EQ(s.st.Settings.Gains[4], 0);
    // The defaults give no value for the right edge, so the old one survives.
    EXPECT_EQ(s.st.Settings.WindowRect.Right.Get(), 1234);
    EXPECT_FALSE(s.st.FirstLoad);
}

struct LoadCase {
    const char* name;
    uint32_t slot;
    uint32_t size;
    // A plain function pointer is enough because the edits capture nothing.
    void (*edit)(std::vector<uint8_t>&);
    bool accepted;
    int32_t channelCount;  // expected after an accepted load
};

TEST(GainSettings, LoadAcceptsOrRefusesAsTheRulesSay) {
    // The signature is compared without regard to case up to its first zero, which must lie within
    // its 32 bytes. A channel count below 24 becomes 24 and one above 72 becomes 72; 30 stays as
    // it is.
    const LoadCase cases[] = {
        {"unchanged", 0, 1615, [](std::vector<uint8_t>&) {}, true, 24},
        {"slot FFFFFFFF", 0xFFFFFFFFu, 1615, [](std::vector<uint8_t>&) {}, true, 24},
        {"size 1614", 0, 1614, [](std::vector<uint8_t>&) {}, false, 0},
        {"size 1616", 0, 1616, [](std::vector<uint8_t>&) {}, false, 0},
        {"slot 5", 5, 1615, [](std::vector<uint8_t>&) {}, false, 0},
        {"signature lower case", 0, 1615, [](std::vector<uint8_t>& b) { std::memcpy(&b[4], "tvset2012v405", 13); }, true, 24},
        {"signature mixed case", 0, 1615, [](std::vector<uint8_t>& b) { std::memcpy(&b[4], "TvSeT2012v405", 13); }, true, 24},
        {"signature trailing character", 0, 1615, [](std::vector<uint8_t>& b) { b[4 + 13] = 'X'; }, false, 0},
        {"signature other character", 0, 1615, [](std::vector<uint8_t>& b) { b[4 + 12] = '6'; }, false, 0},
        {"signature shorter", 0, 1615, [](std::vector<uint8_t>& b) { b[4 + 12] = 0; }, false, 0},
        {"signature bytes after the zero", 0, 1615, [](std::vector<uint8_t>& b) { b[4 + 20] = 'Q'; }, true, 24},
        {"signature without zero", 0, 1615, [](std::vector<uint8_t>& b) { std::memset(&b[4], 'T', 32); }, false, 0},
        {"channel count 0", 0, 1615, [](std::vector<uint8_t>& b) { Put32(b, 0x24, 0); }, true, 24},
        {"channel count 30", 0, 1615, [](std::vector<uint8_t>& b) { Put32(b, 0x24, 30); }, true, 30},
        {"channel count 100", 0, 1615, [](std::vector<uint8_t>& b) { Put32(b, 0x24, 100); }, true, 72},
        {"channel count negative", 0, 1615, [](std::vector<uint8_t>& b) { Put32(b, 0x24, -5); }, true, 24},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Started s;
        s.st.Settings.Gains[0] = 5;  // distinguishes the current block from the loaded one
        auto block = DefaultFixture();
        // One spare byte, so that the case with size 1616 describes a buffer that really is that
        // long.
        block.resize(1616, 0);
        c.edit(block);
        const auto before = Saved(s.st);
        EXPECT_EQ(LoadBlock(s.st, c.slot, c.size, block.data()), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(s.st.Settings.ChannelCount.Get(), c.channelCount);
            EXPECT_EQ(s.st.EffectiveChannelCount, c.channelCount);
            EXPECT_EQ(s.st.Settings.Gains[0], 0);
            EXPECT_FALSE(s.st.FirstLoad);
        } else {
            // A refused load leaves the whole block alone and also keeps FirstLoad, so the next
            // accepted load still counts as the first.
            EXPECT_EQ(Saved(s.st), before);
            EXPECT_TRUE(s.st.FirstLoad);
        }
    }
}

TEST(GainSettings, UntrustedFieldsAreKeptAsLoadedButClampedOnUse) {
    Started s;
    auto block = DefaultFixture();
    block[0x080] = 200;         // label 1: length past its 8 characters
    block[0x080 + 9] = 9;       // label 2: one past
    block[0x56C + 4] = 255;     // preset 1 name
    block[0x626] = 99;          // server address
    Put32(block, 0x568, 9);     // Bank
    Put32(block, 0x548, 8);     // BlockAssign of block 1
    Put32(block, 0x548 + 4, -3);  // block 2
    ASSERT_TRUE(LoadBlock(s.st, 0, 1615, block.data()));

    // This holds because there is no window to supply a rectangle and no recall-safe flag is
    // involved; the limits apply on reading, not to the stored bytes.
    EXPECT_EQ(Saved(s.st), block);  // what the host stored comes back unchanged
    // Length 200 is cut to 8, so the result includes the zero byte after "Input 1".
    EXPECT_EQ(LabelOf(s.st.Settings, 1), std::string("Input 1\0", 8));
    EXPECT_EQ(LabelOf(s.st.Settings, 2).size(), 8u);
    EXPECT_EQ(PresetNameOf(s.st.Settings, 1).size(), 40u);
    EXPECT_EQ(ServerAddressOf(s.st.Settings).size(), 40u);
    // Banks 0 to 6 count as they are, while 9 and -1 both fall back to 0. An unusable block
    // assignment yields -1 instead, since 0 is a real assignment.
    EXPECT_EQ(EffectiveBank(s.st.Settings), 0);
    EXPECT_EQ(BlockAssignOf(s.st.Settings, 1), -1);
    EXPECT_EQ(BlockAssignOf(s.st.Settings, 2), -1);
    EXPECT_EQ(BlockAssignOf(s.st.Settings, 3), 2);
    for (int bad : {0, 73, -1, 1000}) EXPECT_EQ(LabelOf(s.st.Settings, bad), "");
    for (int bad : {0, 5}) EXPECT_EQ(PresetNameOf(s.st.Settings, bad), "");
    for (int bad : {0, 9}) EXPECT_EQ(BlockAssignOf(s.st.Settings, bad), -1);
    Put32(block, 0x568, -1);
    ASSERT_TRUE(LoadBlock(s.st, 0, 1615, block.data()));
    EXPECT_EQ(EffectiveBank(s.st.Settings), 0);
    Put32(block, 0x568, 6);
    ASSERT_TRUE(LoadBlock(s.st, 0, 1615, block.data()));
    EXPECT_EQ(EffectiveBank(s.st.Settings), 6);
}

TEST(GainSettings, SaveWithARefusedSlotCopiesNothing) {
    Started s;
    std::vector<uint8_t> buffer(1615, 0xAB);
    // The return value is the number of bytes copied, so a refused slot gives 0 and the host's
    // buffer keeps its filling.
    EXPECT_EQ(SaveBlock(s.st, 5, buffer.data()), 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(1615, 0xAB));
    EXPECT_EQ(SaveBlock(s.st, 0xFFFFFFFFu, buffer.data()), 1615u);
    EXPECT_EQ(buffer, DefaultFixture());
}

TEST(GainSettings, SaveTakesTheWindowsRectangleAndVisibility) {
    Started s;
    auto* w = new TFakeWindow;
    // The state takes ownership; w stays usable for changing the fake's answers while s lives.
    s.st.Window.reset(w);
    w->rect = {10, 20, 577, 180};
    w->visible = true;
    const auto b = Saved(s.st);
    EXPECT_EQ(Get32(b, 0x070), 10);
    EXPECT_EQ(Get32(b, 0x074), 20);
    EXPECT_EQ(Get32(b, 0x078), 577);
    EXPECT_EQ(Get32(b, 0x07C), 180);
    EXPECT_EQ(b[0x620], 1);
    // A rectangle that cannot be read leaves the stored one.
    w->rectReadable = false;
    w->visible = false;
    const auto c = Saved(s.st);
    EXPECT_EQ(Get32(c, 0x070), 10);
    // Visibility is still taken from the window even when its rectangle cannot be read.
    EXPECT_EQ(c[0x620], 0);
}

TEST(GainSettings, RecallSafeChannelsKeepTheirGainAfterTheFirstLoad) {
    Started s;
    auto a = DefaultFixture();
    a[0x350 + 4] = 1;  // channel 5 recall-safe in A
    a[0x028 + 4] = 2;
    // The first load takes everything from the block and copies its recall-safe flags into the
    // live ones.
    ASSERT_TRUE(LoadBlock(s.st, 0, 1615, a.data()));
    EXPECT_TRUE(s.st.LiveRecallSafe[4]);
    EXPECT_EQ(s.st.Settings.Gains[4], 2);  // the first load takes the gain

    s.st.Settings.Gains[4] = 7;  // the operator sets channel 5 to 7
    auto b = DefaultFixture();
    // Block B holds step 3 for channel 5 and no recall-safe flag. Channel 5 is live recall-safe,
    // so step 7 and flag 1 stay; channel 6 is not, so it takes step 4 and loses its stored flag.
    b[0x028 + 4] = 3;
    b[0x028 + 5] = 4;
    b[0x350 + 5] = 1;  // channel 6 stored recall-safe, but not live
    ASSERT_TRUE(LoadBlock(s.st, 0, 1615, b.data()));
    EXPECT_EQ(s.st.Settings.Gains[4], 7);
    EXPECT_EQ(s.st.Settings.RecallSafe[4], 1);
    EXPECT_EQ(s.st.Settings.Gains[5], 4);
    EXPECT_EQ(s.st.Settings.RecallSafe[5], 0);  // the running state wins
}

TEST(GainSettings, AfterDefaultsEveryLoadMergesAgainstClearedFlags) {
    Started s;
    auto a = DefaultFixture();
    for (int i = 0; i < 72; ++i) {
        a[0x350 + i] = 1;
        a[0x028 + i] = static_cast<uint8_t>(i % 20);
    }
    // Clears FirstLoad, so the load below is treated as a later one. No live flag is set, so all
    // gains are taken, but the stored flags are replaced by the cleared live ones.
    LoadDefaults(s.st, 0);
    ASSERT_TRUE(LoadBlock(s.st, 0, 1615, a.data()));
    for (int i = 0; i < 72; ++i) {
        EXPECT_EQ(s.st.Settings.Gains[i], i % 20);
        EXPECT_EQ(s.st.Settings.RecallSafe[i], 0);
        EXPECT_FALSE(s.st.LiveRecallSafe[i]);
    }
}

TEST(GainSettings, RandomBlocksNeverLeaveTheirBounds) {
    std::mt19937 rng(1615);
    for (int round = 0; round < 300; ++round) {
        Started s;
        std::vector<uint8_t> b(1615);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        // Copies 14 bytes, the 13 characters and the closing zero; with a random signature the
        // load would be refused and nothing further tested.
        std::memcpy(&b[4], "TVSET2012V405", 14);
        ASSERT_TRUE(LoadBlock(s.st, 0, 1615, b.data()));
        const TGainSettings& g = s.st.Settings;
        EXPECT_GE(g.ChannelCount.Get(), 24);
        EXPECT_LE(g.ChannelCount.Get(), 72);
        // Runs past both ends of the valid numbers, so bad indexes meet random contents too.
        for (int ch = -1; ch <= 74; ++ch) EXPECT_LE(LabelOf(g, ch).size(), 8u);
        for (int p = -1; p <= 6; ++p) EXPECT_LE(PresetNameOf(g, p).size(), 40u);
        EXPECT_LE(ServerAddressOf(g).size(), 40u);
        const int bank = EffectiveBank(g);
        EXPECT_TRUE(bank >= 0 && bank <= 6);
        for (int k = 0; k <= 9; ++k) {
            const int a = BlockAssignOf(g, k);
            // Minus one stands for an unusable assignment or block number; whatever else comes
            // back must be 0 to 7.
            EXPECT_TRUE(a >= -1 && a <= 7);
        }
    }
}
