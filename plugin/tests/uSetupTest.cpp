/*
 * Tests how the setup values are filled from the plug-in's settings and how ApplySetup carries a
 * confirmed set back. ApplySetup gets the values as opened and as confirmed, and the difference
 * between them decides what is stored and posted, so most tests fill once, change a copy and hand
 * over both. The order of the posts is part of what is checked, with the dump last. The final test
 * runs the requests through a TTolvane and checks the packets on either side of a reconnect.
 */
#include "uSetup.h"

#include <gtest/gtest.h>

#include "GainFormFakes.h"
#include "GainProtocol.h"
#include "PluginFakes.h"

using namespace tolvane::plugin;
using namespace tolvane::plugin::testing;
using tolvane::protocol::TGainPacket;
using TPost = TFakeView::TPost;

namespace {

class Setup : public ::testing::Test {
protected:
    TPluginState st;
    TFakeView view;
    std::unique_ptr<TGainForm> form;
    TCodePage cp = Latin1CodePage();

    void SetUp() override {
        LoadDefaults(st, 0);
        form = std::make_unique<TGainForm>(st, view, cp);
    }
    void Confirm(const TSetupValues& opened, const TSetupValues& confirmed) {
        ApplySetup(*form, opened, confirmed, cp, view);
    }
};

}  // namespace

// Selection 0 enables blocks 1 to 3 and 12 pairs, which is 24 channels either way. Selection 1
// adds blocks 4 to 6 and the remaining pairs, and selection 2 only the last two blocks.
TEST(SetupEnables, ChannelCountSelectionEnablesBlocksAndPairs) {
    for (int s = 0; s <= 2; ++s) {
        const TSetupEnables e = setChannelCount(s);
        for (int k = 1; k <= 8; ++k) {
            const bool expected = k <= 3 || (k <= 6 && s >= 1) || s == 2;
            EXPECT_EQ(e.blocks[k - 1], expected) << s << " block " << k;
        }
        for (int i = 1; i <= 20; ++i) EXPECT_EQ(e.links[i - 1], i <= 12 || s >= 1) << s << " pair " << i;
    }
}

// Pair entry i stands for channels 2 * i + 1 and 2 * i + 2, so the flag of channel 33, entry 32,
// appears as links[16]. A count of 30 matches none of the sizes and shows as selection 0.
TEST_F(Setup, FillsFromTheBlock) {
    st.Settings.ChannelCount.Set(30);
    st.Settings.Links[32] = 1;
    st.Settings.BlockAssign[2].Set(11);  // unusable: nothing selected
    st.Settings.Port.Set(2014);
    TSetupValues v = FillSetup(st, cp);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.address, u"127.0.0.1");
    EXPECT_EQ(v.port, 2014);
    EXPECT_TRUE(v.links[16]);
    EXPECT_FALSE(v.links[15]);
    EXPECT_EQ(v.blocks[0], 0);
    EXPECT_EQ(v.blocks[2], -1);
    st.Settings.ChannelCount.Set(48);
    EXPECT_EQ(FillSetup(st, cp).size, 1);
    st.Settings.ChannelCount.Set(72);
    EXPECT_EQ(FillSetup(st, cp).size, 2);
}

// The count of 30 shows as selection 0, so writing the selection back without a change would lose
// it.
TEST_F(Setup, OkWithoutChangesPostsOnlyTheDumpAndKeepsAnOddCount) {
    st.Settings.ChannelCount.Set(30);
    const TSetupValues v = FillSetup(st, cp);
    Confirm(v, v);
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grDump, 0}}));
    EXPECT_EQ(st.Settings.ChannelCount.Get(), 30);
}

TEST_F(Setup, AddressCaseAndLength) {
    st.Settings.ServerAddress.Set("converter.local");
    TSetupValues opened = FillSetup(st, cp);
    TSetupValues v = opened;
    // A change of case alone is stored but causes no reconnect.
    v.address = u"CONVERTER.Local";
    Confirm(opened, v);
    EXPECT_EQ(ServerAddressOf(st.Settings), "CONVERTER.Local");
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grDump, 0}}));

    view.posts.clear();
    // The 35 characters are cut to 31. The comparison still runs against the values in opened, so
    // this counts as a new address and the reconnect comes before the dump.
    v.address = u"abcdefghij" u"abcdefghij" u"abcdefghij" u"abcde";  // 35
    Confirm(opened, v);
    EXPECT_EQ(ServerAddressOf(st.Settings), "abcdefghijabcdefghijabcdefghija");
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grReconnect, 0}, {grDump, 0}}));
}

TEST_F(Setup, ChangesArePostedInTheirOrder) {
    form->setValue(7, 4, false);
    form->setValue(8, 9, false);
    st.Settings.Phantom[7] = 1;  // channel 8
    st.Settings.Links[0] = st.Settings.Links[1] = 1;
    const TSetupValues opened = FillSetup(st, cp);
    TSetupValues v = opened;
    v.size = 2;
    v.blocks[5] = 1;
    v.blocks[1] = 4;
    v.port = 2015;
    v.links[3] = true;   // 7 + 8
    v.links[16] = true;  // 33 + 34
    v.links[0] = false;  // 1 + 2
    Confirm(opened, v);
    EXPECT_EQ(st.Settings.ChannelCount.Get(), 72);
    EXPECT_EQ(st.Settings.BlockAssign[1].Get(), 4);
    EXPECT_EQ(st.Settings.BlockAssign[5].Get(), 1);
    EXPECT_EQ(st.Settings.Port.Get(), 2015);
    EXPECT_EQ(st.Settings.Links[0] + st.Settings.Links[1], 0);
    EXPECT_EQ(st.Settings.Links[6] + st.Settings.Links[7] + st.Settings.Links[32] + st.Settings.Links[33], 4);
    EXPECT_EQ(form->DiDa(8), 4);
    EXPECT_EQ(st.Settings.Phantom[7], 0);
    // Blocks come first, then the reconnect, the pairs in ascending order and the dump. A released
    // pair posts only its link request with a 0 in the low bits. A new pair is matched first: 8
    // takes step 4 from 7 and loses its phantom, and only then is the link posted. Channels 33 and
    // 34 are equal already, yet 34 is still posted.
    const std::vector<TPost> expected{
        {grBlockAssign, 2},       {grBlockAssign, 6},   {grReconnect, 0},
        {grStereoLink, 1 << 16},  {8, 4},               {grPhantom, 8},
        {grStereoLink, (7 << 16) | 1}, {34, 0},         {grPhantom, 34},
        {grStereoLink, (33 << 16) | 1}, {grDump, 0},
    };
    EXPECT_EQ(view.posts, expected);
}

// The whole round trip as the converter sees it: the old connection gets the
// disconnect, the new one the links and the dump.
TEST_F(Setup, ReachesTheConverterOnTheOldAndTheNewConnection) {
    struct TForward : TFakeView {
        TTolvane* client = nullptr;
        void PostRequest(uint32_t code, intptr_t param) override {
            TFakeView::PostRequest(code, param);
            client->PostRequest(code, param);
        }
    } fwd;
    TFakeLink* link = nullptr;
    std::vector<TGainPacket> journal;
    TTolvane client(
        st,
        [&](TTolvane&) {
            auto l = std::make_unique<TFakeLink>();
            link = l.get();
            l->journal = &journal;
            return l;
        },
        cp, TClientHooks{});
    fwd.client = &client;
    // A second form on the same settings, because the fixture's form posts to view and would not
    // reach the client.
    TGainForm f(st, fwd, cp);
    client.ConnectClient();
    journal.clear();

    const TSetupValues opened = FillSetup(st, cp);
    TSetupValues v = opened;
    v.blocks[0] = 4;           // channels 1..8 become RGC 1-8
    v.links[0] = true;         // 1 + 2
    v.address = u"127.0.0.2";
    v.port = 2016;
    ApplySetup(f, opened, v, cp, fwd);
    // Run what reached the client window, including what the client posted to itself.
    std::vector<size_t> marks;
    while (!link->posted.empty()) {
        auto [code, param] = link->posted.front();
        link->posted.pop_front();
        // Notes the journal's length just before the reconnect is handled. The disconnect is the
        // next packet, so the old connection's share ends at marks[0] + 1.
        if (code == grReconnect) marks.push_back(journal.size());
        client.HandleRequest(code, param);
    }
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(link->lastAddress, "127.0.0.2");
    EXPECT_EQ(link->lastPort, 2016);
    EXPECT_EQ(link->connects, 2);
    EXPECT_EQ(link->shutdowns, 1);

    // Old connection: the disconnect only (the block's patch information is
    // posted behind the reconnect and so goes out on the new one).
    const std::vector<TGainPacket> old(journal.begin(), journal.begin() + marks[0] + 1);
    EXPECT_EQ(old, std::vector<TGainPacket>{tolvane::protocol::MakeDisconnect()});
    const std::vector<TGainPacket> fresh(journal.begin() + marks[0] + 1, journal.end());
    ASSERT_FALSE(fresh.empty());
    auto find = [&](const TGainPacket& p) {
        for (size_t i = 0; i < fresh.size(); ++i)
            if (fresh[i] == p) return int(i);
        return -1;
    };
    // The search returns the first match. That matters for the dump's first packet, because the
    // same patch information for channel 1 comes again among the last eight. Channel 2 has 0x19
    // here since its block has become RGC.
    const int gain2 = find(TGainPacket{0, 0x19, 2, 0});
    const int link12 = find(TGainPacket{tolvane::protocol::pkStereoLink, 1, 2, 1});
    const int dump = find(tolvane::protocol::MakePatchInfo(1, 1, 3));
    // Stops the test before a -1 from the search is used as an index.
    ASSERT_GE(gain2, 0);
    EXPECT_EQ(fresh[gain2 + 1], tolvane::protocol::MakePhantom(2, false));
    EXPECT_EQ(link12, gain2 + 2);
    EXPECT_EQ(dump, link12 + 1);
    // The dump ends with the phantoms of the 24 channels; the block's patch
    // information that the client posted to itself follows it.
    ASSERT_GE(fresh.size(), size_t(dump) + 9u);
    // The eight patch packets fill the places from size - 8 to size - 1, which puts the dump's
    // last phantom at size - 9.
    EXPECT_EQ(fresh[fresh.size() - 9], tolvane::protocol::MakePhantom(24, false));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(fresh[fresh.size() - 8 + i], tolvane::protocol::MakePatchInfo(uint8_t(1 + i), uint8_t(1 + i), 3));
}
