/*
 * Runs the gain client against a fake link and a fake window and checks what it sends, stores and
 * shows. Requests enter through HandleRequest and server bytes through OnReceived; results are
 * read from the settings block in st, from link->sent and from the window's recorded calls. Work
 * the client posts to itself waits in link->posted until RunPosted hands it back, so a test
 * decides when it happens. Connect empties link->sent, which lets the packet counts after it start
 * from zero. Packets are four bytes, a kind followed by three data bytes.
 */
#include "Tolvane.h"

#include <gtest/gtest.h>

#include <random>

#include "PluginFakes.h"

using namespace tolvane::plugin;
using namespace tolvane::plugin::testing;
using tolvane::protocol::TGainPacket;

namespace {

// Member order matters: client is declared after st and works on it by reference, so it is
// destroyed first and st is still alive while the client's destructor sends its notice. The link
// and window pointers only observe; the client owns the link and st owns the window.
class Client : public ::testing::Test {
protected:
    TPluginState st;
    TFakeLink* link = nullptr;
    TFakeWindow* window = nullptr;
    int showRequests = 0, closeRequests = 0;
    std::unique_ptr<TTolvane> client;

    // The window must be in st before the client is built, because the constructor already pushes
    // the block to it. The link factory notes the raw pointer before it gives ownership away.
    void SetUp() override {
        LoadDefaults(st, 0);
        window = new TFakeWindow;
        st.Window.reset(window);
        TClientHooks hooks;
        hooks.ShowGainWindow = [this] { ++showRequests; };
        hooks.CloseGainWindow = [this] { ++closeRequests; };
        client = std::make_unique<TTolvane>(
            st,
            [this](TTolvane&) {
                auto l = std::make_unique<TFakeLink>();
                link = l.get();
                return l;
            },
            Latin1CodePage(), hooks);
    }

    void Connect() {
        client->ConnectClient();
        ASSERT_EQ(st.ConnectionState, csConnected);
        // Drops whatever connecting itself sent, so tests count only their own packets.
        link->sent.clear();
    }

    void Receive(std::initializer_list<TGainPacket> packets) {
        // Each packet goes in as one whole OnReceived call. Tests about split or joined packets
        // call OnReceived themselves.
        for (const TGainPacket& p : packets) {
            const uint8_t b[4] = {p.Kind, p.B1, p.B2, p.B3};
            client->OnReceived(b, 4);
        }
    }

    // Runs the requests that the client posted to itself.
    void RunPosted() {
        // The queue is checked again on each pass, so requests that a handler posts while running
        // are handled too. The entry is copied and removed before the call because the handler may
        // add to the queue.
        while (!link->posted.empty()) {
            auto [code, param] = link->posted.front();
            link->posted.pop_front();
            client->HandleRequest(code, param);
        }
    }

    // A byte copy of the whole block; comparing two copies shows that no field changed, including
    // fields a test does not name. The live flags are outside it.
    std::vector<uint8_t> Block() { return BytesOf(st.Settings); }
};

}  // namespace

TEST_F(Client, StartsWithoutConnectingAndPushesTheBlock) {
    // LoadDefaults leaves FirstLoad false, so the true value seen here was set by the client's
    // constructor.
    EXPECT_TRUE(st.FirstLoad);
    EXPECT_EQ(st.EffectiveChannelCount, 24);
    EXPECT_EQ(link->connects, 0);
    EXPECT_EQ(window->setValuesCalls, 1);
}

TEST_F(Client, FirstDumpConnectsAndSendsPatchGainAndPhantomInOrder) {
    st.Settings.ChannelCount.Set(30);
    // The first channel is 8 * block - 7, giving 1, 9, 17 and 25. Assignment 4 puts channels 9 to
    // 16 on the RGC and assignment 0 puts the others on the S-16, each starting again at input 1.
    // Four blocks reach channel 32, past the count of 30.
    for (int block = 1; block <= 4; ++block) client->fill_block(8 * block - 7, block == 2 ? 4 : 0, false);
    st.Settings.Gains[10] = 7;
    st.Settings.Phantom[2] = 1;
    // Gains[10] is channel 11 and Phantom[2] is channel 3, as the arrays count from zero. The new
    // channel count takes effect in this dump, not when the field was set.
    client->HandleRequest(grDump, 0);

    EXPECT_EQ(link->connects, 1);
    EXPECT_EQ(link->shutdowns, 0);  // no disconnect notice before the first connection
    EXPECT_EQ(link->lastAddress, "127.0.0.1");
    EXPECT_EQ(link->lastPort, 14);
    EXPECT_EQ(st.EffectiveChannelCount, 30);
    // Three packets for each of 30 channels, grouped by type: patch information at 0 to 29, gains
    // at 30 to 59, phantom at 60 to 89.
    ASSERT_EQ(link->sent.size(), 90u);
    for (int ch = 1; ch <= 30; ++ch) {
        const bool rgc = ch >= 9 && ch <= 16;
        // The input number within a block, for example channel 11 gives (10 % 8) + 1 = 3 and
        // channel 30 gives 6.
        const uint8_t vc = static_cast<uint8_t>(((ch - 1) % 8) + 1);
        EXPECT_EQ(link->sent[ch - 1], P(0x20, ch, vc, rgc ? 3 : 2)) << ch;
        EXPECT_EQ(link->sent[30 + ch - 1], P(0x00, rgc ? 0x19 : 0x18, ch, ch == 11 ? 7 : 0)) << ch;
        // The block stores phantom as 0 or 1, but the packet carries 0 or 0x60.
        EXPECT_EQ(link->sent[60 + ch - 1], P(0x00, 0x50, ch, ch == 3 ? 0x60 : 0)) << ch;
    }
    EXPECT_EQ(window->status[0], u"CONNECTED");
    EXPECT_EQ(window->status[1], u"MIDI FAILURE. CHECK MIDLARK.EXE");
    EXPECT_TRUE(window->topmost);
    EXPECT_EQ(window->phantoms.size(), 30u);

    // A second dump while connected does not reconnect.
    link->sent.clear();
    client->DumpToServer(false);
    EXPECT_EQ(link->connects, 1);
    EXPECT_EQ(link->sent.size(), 90u);
}

// Only unit types 2 and 3 have a gain packet, 0x18 and 0x19. With type 1 the dump leaves out the
// gain group, so 2 * 24 = 48 packets remain.
TEST_F(Client, ChannelsWithoutAUnitSendNoGain) {
    client->DumpToServer(false);  // default unit type 1 everywhere
    for (const TGainPacket& p : link->sent) EXPECT_FALSE(p.Kind == 0 && (p.B1 == 0x18 || p.B1 == 0x19));
    EXPECT_EQ(link->sent.size(), 48u);  // patch and phantom for 24 channels
}

TEST_F(Client, GainRequestStoresTheLowSevenBitsAndSendsWhenConnected) {
    client->fill_block(1, 0, false);
    // A small request code is the channel number itself and the parameter is the step: 0x93 & 0x7F
    // = 0x13, which is 19. The step is stored without a connection, but nothing is sent until
    // there is one.
    client->HandleRequest(5, 0x93);
    EXPECT_EQ(st.Settings.Gains[4], 0x13);
    EXPECT_TRUE(link->sent.empty());
    Connect();
    client->HandleRequest(5, 0x93);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0], P(0x00, 0x18, 0x05, 0x13));
}

TEST_F(Client, PacketsSplitAnyWayAreAppliedOnce) {
    // Three packets: channel 5 to step 7, channel 6 recall-safe on, channel 5 to step 9. The two
    // gain values differ, so a lost, repeated or reordered packet shows in window->values.
    const uint8_t stream[] = {0x00, 0x8F, 0x05, 0x07, 0x39, 0x06, 0xFF, 0x00, 0x00, 0x8F, 0x05, 0x09};
    // Tries each pair of cuts, including empty pieces. Cuts at 3 and 6, for example, deliver 3, 3
    // and 6 bytes, so the client must keep an incomplete packet between calls. The stream ends on
    // a packet boundary, so no bytes carry over into the next round.
    for (std::size_t cut1 = 0; cut1 <= sizeof stream; ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= sizeof stream; ++cut2) {
            window->values.clear();
            // The same client serves all rounds; without this reset, the flag set by an earlier
            // round would satisfy the check below.
            st.LiveRecallSafe[5] = false;
            client->OnReceived(stream, cut1);
            client->OnReceived(stream + cut1, cut2 - cut1);
            client->OnReceived(stream + cut2, sizeof stream - cut2);
            ASSERT_EQ(window->values.size(), 2u) << cut1 << "," << cut2;
            EXPECT_EQ(window->values[0], std::make_pair(5, 7));
            EXPECT_EQ(window->values[1], std::make_pair(5, 9));
            EXPECT_EQ(st.Settings.Gains[4], 9);
            EXPECT_TRUE(st.LiveRecallSafe[5]);
        }
    }
    // Byte by byte.
    window->values.clear();
    for (uint8_t b : stream) client->OnReceived(&b, 1);
    EXPECT_EQ(window->values.size(), 2u);
}

TEST_F(Client, EchoesLandInTheBlockAndTheWindowWithoutSendingBack) {
    Connect();
    // In order: gain of channel 12, link of 5 and 6, patch of channel 40 (input 9, unit 3), step
    // of preset 2, phantom of channel 7, recall-safe of channel 8, and assignment 6 for block 3.
    // The numbers differ so that a mixed-up field or index shows.
    Receive({P(0x00, 0x8F, 12, 17), P(0x08, 5, 6, 1), P(0x21, 40, 9, 3), P(0x33, 2, 11, 0),
             P(0x51, 7, 0xF0, 0), P(0x39, 8, 0xFF, 0), P(0x1A, 3, 6, 0)});
    EXPECT_EQ(st.Settings.Gains[11], 17);
    // A link is stored on both members, so either channel can be asked later.
    EXPECT_EQ(st.Settings.Links[4], 1);
    EXPECT_EQ(st.Settings.Links[5], 1);
    EXPECT_EQ(st.Settings.VirtualChannels[39], 9);
    EXPECT_EQ(st.Settings.UnitTypes[39].Get(), 3);
    EXPECT_EQ(PresetStepOf(st.Settings, 2), 11);
    EXPECT_EQ(st.Settings.Phantom[6], 1);
    EXPECT_TRUE(st.LiveRecallSafe[7]);
    EXPECT_EQ(st.Settings.RecallSafe[7], 0);  // only the live flag
    EXPECT_EQ(BlockAssignOf(st.Settings, 3), 6);
    // Only the gain echo reports a value. The patch echo makes the window show channel 40 again
    // instead, as shownValues records.
    EXPECT_EQ(window->values, (std::vector<std::pair<int, int>>{{12, 17}}));
    EXPECT_EQ(window->shownValues, std::vector<int>{40});
    EXPECT_EQ(window->phantoms, std::vector<int>{7});
    EXPECT_EQ(window->linkRefreshes, 1);
    ASSERT_EQ(window->lockCalls.size(), 1u);
    EXPECT_EQ(window->lockCalls[0], std::make_pair(8, true));

    // The block assignment is applied quietly by the request the client posts.
    ASSERT_EQ(link->posted.size(), 1u);
    EXPECT_EQ(link->posted[0], std::make_pair(uint32_t(grBlockAssignQuiet), intptr_t(3)));
    RunPosted();
    // Block 3 starts at channel 8 * 3 - 7 = 17.
    for (int ch = 17; ch <= 24; ++ch) {
        EXPECT_EQ(st.Settings.UnitTypes[ch - 1].Get(), 3);
        EXPECT_EQ(st.Settings.VirtualChannels[ch - 1], ch);  // RGC inputs 17-24
    }
    // The quiet request changes the block without sending or posting, so an echo from the server
    // does not cause traffic back to it.
    EXPECT_TRUE(link->sent.empty());
    EXPECT_TRUE(link->posted.empty());

    // Off values.
    Receive({P(0x08, 5, 6, 0), P(0x51, 7, 0, 0), P(0x39, 8, 0, 0)});
    EXPECT_EQ(st.Settings.Links[4], 0);
    EXPECT_EQ(st.Settings.Phantom[6], 0);
    EXPECT_FALSE(st.LiveRecallSafe[7]);
    EXPECT_TRUE(link->sent.empty());
}

// The converter echoes every gain step it was sent, refused ones unchanged;
// a step above 19 never reached a unit and leaves everything as it was.
TEST_F(Client, GainEchoesAboveTheTopStepAreIgnored) {
    Connect();
    client->fill_block(1, 0, false);   // channels 1..8 on the S-16
    client->fill_block(9, 4, false);   // channels 9..16 on the RGC
    st.Settings.Gains[2] = 6;
    st.Settings.Gains[10] = 6;
    // Steps 19 and 20 sit on either side of the limit, and both unit kinds are tried because their
    // gains use different packets.
    const struct {
        int ch, step;
        bool applied;
    } cases[] = {{3, 0, true}, {3, 19, true}, {3, 20, false}, {3, 255, false},
                 {11, 0, true}, {11, 19, true}, {11, 20, false}, {11, 255, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << c.ch << ", step " << c.step);
        // Six is none of the steps tried, so an applied echo always changes the value and an
        // ignored one visibly leaves it.
        st.Settings.Gains[c.ch - 1] = 6;
        window->values.clear();
        Receive({P(0x00, 0x8F, c.ch, c.step)});
        EXPECT_EQ(st.Settings.Gains[c.ch - 1], c.applied ? c.step : 6);
        if (c.applied)
            EXPECT_EQ(window->values, (std::vector<std::pair<int, int>>{{c.ch, c.step}}));
        else
            EXPECT_TRUE(window->values.empty());
        EXPECT_TRUE(link->sent.empty());
        EXPECT_TRUE(link->posted.empty());
    }
}

TEST_F(Client, LabelAndPresetCharactersBuildTheirTexts) {
    const char* letters = "MICRO   ";
    // A label is updated and redrawn with each character, hence eight refreshes for eight packets.
    for (int i = 1; i <= 8; ++i) Receive({P(0x18, 3, i, letters[i - 1])});
    EXPECT_EQ(LabelOf(st.Settings, 3), "MICRO   ");
    EXPECT_EQ(window->refreshedLabels.size(), 8u);
    // Position 1 starts a new text, so the old letters go: the result is "Z", not "ZICRO   ".
    Receive({P(0x18, 3, 1, 'Z')});
    EXPECT_EQ(LabelOf(st.Settings, 3), "Z");
    // More than 8 characters: the label keeps the first 8.
    for (int i = 2; i <= 12; ++i) Receive({P(0x18, 3, i, 'a' + i)});
    // Positions 2 to 8 carry 'c' to 'i', which with the Z makes eight characters. Positions 9 to
    // 12 are dropped.
    EXPECT_EQ(LabelOf(st.Settings, 3), "Zcdefghi");

    const std::string name = "Vox";
    for (int i = 1; i <= 40; ++i) {
        EXPECT_EQ(PresetNameOf(st.Settings, 4), "Preset 4");  // set only at the 40th
        // Unlike a label, a preset name is collected and stored only when position 40 arrives, so
        // a half-received name never shows. Its padding blanks are kept: 3 letters + 37 blanks =
        // 40.
        Receive({P(0x35, 4, i, i <= 3 ? name[i - 1] : ' ')});
    }
    EXPECT_EQ(PresetNameOf(st.Settings, 4), "Vox" + std::string(37, ' '));
    // Preset numbers outside 1..4 change no preset.
    const auto before = Block();
    // Full runs of 40 are needed here, since a shorter one would store nothing even for a valid
    // preset.
    for (int i = 1; i <= 40; ++i) Receive({P(0x35, 5, i, 'x')});
    for (int i = 1; i <= 40; ++i) Receive({P(0x35, 0, i, 'x')});
    EXPECT_EQ(Block(), before);
}

TEST_F(Client, OutOfRangeNumbersAreIgnored) {
    Connect();
    const auto before = Block();
    // The live flags are not part of the block, so Block() alone would miss a change to them.
    const TLock liveBefore = st.LiveRecallSafe;
    // Numbers on both sides of each range are tried: channels 0 and 73, blocks 0 and 9, presets 0
    // and 5. A link with one bad member, such as 5 and 73, is ignored whole. The last three
    // packets are not echoes at all; 0x20 and 0x00 0x18 are kinds the client itself sends.
    Receive({P(0x00, 0x8F, 0, 5), P(0x00, 0x8F, 73, 5), P(0x08, 0x63, 0x64, 1), P(0x08, 5, 73, 1),
             P(0x08, 0, 1, 1), P(0x18, 0, 1, 'A'), P(0x18, 200, 1, 'A'), P(0x1A, 0, 3, 0),
             P(0x1A, 9, 3, 0), P(0x21, 73, 1, 2), P(0x21, 0, 1, 2), P(0x33, 0, 5, 0), P(0x33, 5, 5, 0),
             P(0x39, 0, 1, 0), P(0x39, 73, 1, 0), P(0x51, 0, 1, 0), P(0x51, 255, 1, 0),
             P(0x00, 0x18, 5, 5), P(0x42, 1, 2, 3), P(0x20, 1, 2, 3)});
    EXPECT_EQ(Block(), before);
    EXPECT_EQ(st.LiveRecallSafe, liveBefore);
    EXPECT_TRUE(link->sent.empty());
    EXPECT_TRUE(link->posted.empty());
    EXPECT_TRUE(window->values.empty());
    EXPECT_TRUE(window->lockCalls.empty());
}

TEST_F(Client, UnusableBlockAssignmentsChangeNothing) {
    // Assignments run from 0 to 7 and blocks from 1 to 8, so 8, -1, block 0 and block 9 each miss
    // by one.
    st.Settings.BlockAssign[1].Set(8);
    st.Settings.BlockAssign[2].Set(-1);
    const auto before = Block();
    client->HandleRequest(grBlockAssign, 2);
    client->HandleRequest(grBlockAssignQuiet, 3);
    client->HandleRequest(grBlockAssign, 0);
    client->HandleRequest(grBlockAssign, 9);
    Receive({P(0x1A, 4, 200, 0)});
    RunPosted();
    // The raw echo value stays in the block although no channel follows it. Block 4's default is
    // 3, and putting it back lets the comparison cover everything else.
    st.Settings.BlockAssign[3].Set(3);  // the echo stored 200 as it came
    EXPECT_EQ(Block(), before);
    EXPECT_TRUE(link->posted.empty());
}

TEST_F(Client, BlockAssignmentWithSendingPostsThePatchInformation) {
    Connect();
    st.Settings.BlockAssign[1].Set(5);
    client->HandleRequest(grBlockAssign, 2);
    // One posted patch request for each channel of block 2; packets leave only when these run.
    ASSERT_EQ(link->posted.size(), 8u);
    RunPosted();
    ASSERT_EQ(link->sent.size(), 8u);
    // Assignment 5 means RGC inputs 9 to 16, which here match the channel numbers 9 to 16.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(link->sent[i], P(0x20, 9 + i, 9 + i, 3));
}

TEST_F(Client, MidiStateShowsInTheStatusTexts) {
    Connect();
    Receive({P(0x37, 0, 0, 0x37)});
    EXPECT_TRUE(st.MidiOk);
    EXPECT_EQ(window->status[1], u"MIDI ok");
    EXPECT_EQ(window->midiOk, 1);
    Receive({P(0x36, 0x12, 0x34, 0x56)});  // recognised by its kind alone
    EXPECT_FALSE(st.MidiOk);
    EXPECT_EQ(window->status[1], u"MIDI FAILURE. CHECK MIDLARK.EXE");
    // MIDI state and connection state are separate: losing MIDI leaves the connection text alone.
    EXPECT_EQ(window->status[0], u"CONNECTED");
}

TEST_F(Client, ShutdownIsAnsweredWithTheDisconnectNoticeAndAClose) {
    Connect();
    Receive({P(0x37, 0, 0, 0x37)});
    // A shutdown packet followed in the same read by a gain echo for channel 1, step 5.
    const uint8_t two[] = {0x38, 0x00, 0x00, 0x38, 0x00, 0x8F, 0x01, 0x05};
    client->OnReceived(two, sizeof two);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0], P(0x22, 0x44, 0x22, 0x44));
    EXPECT_EQ(link->shutdowns, 1);
    EXPECT_EQ(st.ConnectionState, csNotConnected);
    EXPECT_FALSE(st.MidiOk);
    EXPECT_EQ(window->status[0], u"COULD NOT FIND SERVER");
    EXPECT_EQ(window->status[1], u"MIDI FAILURE. CHECK MIDLARK.EXE");
    EXPECT_EQ(st.Settings.Gains[0], 0);  // bytes after the close are not read
    // With the connection closed, requests are handled but send nothing, so the notice stays the
    // only packet.
    client->HandleRequest(grPhantom, 3);
    client->HandleRequest(grPatchInfo, 3);
    EXPECT_EQ(link->sent.size(), 1u);
}

TEST_F(Client, AConverterThatClosesIsNoticedWithoutReconnecting) {
    Connect();
    Receive({P(0x37, 0, 0, 0x37)});
    client->OnConnectionLost();
    // The socket is closed directly instead of going through the shutdown path, which would send
    // the notice first.
    EXPECT_EQ(link->closes, 1);
    EXPECT_EQ(link->shutdowns, 0);
    EXPECT_TRUE(link->sent.empty());  // nobody is there to read a notice
    EXPECT_EQ(st.ConnectionState, csNotConnected);
    EXPECT_FALSE(st.MidiOk);
    EXPECT_EQ(window->status[0], u"COULD NOT FIND SERVER");
    EXPECT_EQ(window->status[1], u"MIDI FAILURE. CHECK MIDLARK.EXE");
    EXPECT_EQ(link->connects, 1);
    client->HandleRequest(grPhantom, 3);
    EXPECT_TRUE(link->sent.empty());
    // The next dump connects again.
    client->HandleRequest(grDump, 0);
    EXPECT_EQ(link->connects, 2);
}

TEST_F(Client, AFailedConnectShowsNoServerAndKeepsTheSocketUntilTheNextClose) {
    link->connectSucceeds = false;
    client->HandleRequest(grReconnect, 0);
    EXPECT_EQ(st.ConnectionState, csNotConnected);
    EXPECT_EQ(window->status[0], u"COULD NOT FIND SERVER");
    EXPECT_TRUE(link->HasSocket());
    link->connectSucceeds = true;
    client->HandleRequest(grReconnect, 0);
    // The failed attempt left its socket behind, so the second reconnect shuts that one down
    // before connecting. The first found no socket, which is why the total is one.
    EXPECT_EQ(link->shutdowns, 1);
    EXPECT_EQ(st.ConnectionState, csConnected);
}

TEST_F(Client, TheFirstWriteNotificationOfAnAttemptMeansConnected) {
    link->connectSucceeds = false;
    client->ConnectClient();
    EXPECT_EQ(st.ConnectionState, csNotConnected);
    // A connect that does not succeed at once can still complete later, and the write notification
    // is what reports it.
    client->OnWriteReady();
    EXPECT_EQ(st.ConnectionState, csConnected);
    // Forced back by hand to show that the notification is used up and does not mark the client
    // connected a second time.
    st.ConnectionState = csNotConnected;
    client->OnWriteReady();  // only the first one counts
    EXPECT_EQ(st.ConnectionState, csNotConnected);
}

TEST_F(Client, StereoLinkMakesTheUnlockedMemberRecallSafe) {
    Connect();
    st.LiveRecallSafe[2] = true;
    // The parameter packs the channel in the upper 16 bits and the on/off value in the lower ones.
    // Channel 3 pairs with 4; channel 3 is already recall-safe, so channel 4 has to follow.
    client->HandleRequest(grStereoLink, (3 << 16) | 1);
    ASSERT_EQ(link->sent.size(), 2u);
    EXPECT_EQ(link->sent[0], P(0x08, 3, 4, 1));
    EXPECT_EQ(link->sent[1], P(0x00, 0x38, 4, 0xFF));
    EXPECT_TRUE(st.LiveRecallSafe[3]);
    ASSERT_EQ(window->lockCalls.size(), 1u);
    EXPECT_EQ(window->lockCalls[0], std::make_pair(4, true));
    // Unlinking, or members that agree, send only the link.
    link->sent.clear();
    // Both members of 3 and 4 are recall-safe by now, and neither of 5 and 6 is.
    client->Set_Link(3, 0);
    client->Set_Link(5, 1);
    EXPECT_EQ(link->sent, (std::vector<TGainPacket>{P(0x08, 3, 4, 0), P(0x08, 5, 6, 1)}));
    // A pair past channel 72 is ignored.
    link->sent.clear();
    client->Set_Link(72, 1);
    client->Set_Link(0, 1);
    EXPECT_TRUE(link->sent.empty());
}

TEST_F(Client, RecallSafeRequestFollowsALinkedPartner) {
    Connect();
    // Only channel 6's own entry is set, so the partner is found from the channel that was asked
    // for. An even channel's partner is the one below it.
    st.Settings.Links[5] = 1;  // channel 6, partner 5
    client->HandleRequest(grRecallSafe, (6 << 16) | 255);
    EXPECT_TRUE(st.LiveRecallSafe[5]);
    EXPECT_TRUE(st.LiveRecallSafe[4]);
    // A request writes both the live and the stored flag, while an echo changes only the live one.
    EXPECT_EQ(st.Settings.RecallSafe[5], 1);
    EXPECT_EQ(st.Settings.RecallSafe[4], 1);
    EXPECT_EQ(link->sent, (std::vector<TGainPacket>{P(0, 0x38, 6, 0xFF), P(0, 0x38, 5, 0xFF)}));
    ASSERT_EQ(window->lockCalls.size(), 1u);
    // The window is told only about the partner, not about the channel named in the request.
    EXPECT_EQ(window->lockCalls[0], std::make_pair(5, true));
    link->sent.clear();
    // The upper half gives channels 73 and 0, just outside the range 1 to 72.
    client->HandleRequest(grRecallSafe, (73 << 16) | 255);
    client->HandleRequest(grRecallSafe, 255);
    EXPECT_TRUE(link->sent.empty());
}

TEST_F(Client, LabelAndPresetAreSentWithBlanksPastTheirEnd) {
    Connect();
    st.Settings.Labels[2].Set("Kick");
    client->HandleRequest(grLabel, 3);
    ASSERT_EQ(link->sent.size(), 8u);
    const char* expected = "Kick    ";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(link->sent[i], P(0x18, 3, i + 1, expected[i]));

    link->sent.clear();
    st.Settings.Presets[1].Name.Set("Pop");
    st.Settings.Presets[1].Step.Set(12);
    client->HandleRequest(grPreset, 2);
    // One packet for the step, then 40 for the name, with blanks after its last letter.
    ASSERT_EQ(link->sent.size(), 41u);
    EXPECT_EQ(link->sent[0], P(0x33, 2, 12, 0));
    for (int i = 1; i <= 40; ++i) EXPECT_EQ(link->sent[i], P(0x35, 2, i, i <= 3 ? "Pop"[i - 1] : ' '));

    // Presets need a connection; labels are sent whenever a socket exists.
    client->SendDisconnect();
    // The disconnect notice was recorded as well and has to go before the check.
    link->sent.clear();
    client->HandleRequest(grPreset, 2);
    EXPECT_TRUE(link->sent.empty());
}

TEST_F(Client, DisconnectSendsTheNoticeOnlyWithASocket) {
    client->SendDisconnect();
    EXPECT_EQ(link->shutdowns, 0);
    Connect();
    client->SendDisconnect();
    EXPECT_EQ(link->sent, std::vector<TGainPacket>{P(0x22, 0x44, 0x22, 0x44)});
    EXPECT_EQ(st.ConnectionState, csNotConnected);
}

TEST_F(Client, DestroyingTheClientSendsTheDisconnectNotice) {
    Connect();
    bool alive = true;
    // The link is destroyed along with the client, so link->sent cannot be read afterwards. The
    // journal belongs to the test and keeps the packets.
    std::vector<TGainPacket> journal;
    link->alive = &alive;
    link->journal = &journal;
    client.reset();
    EXPECT_FALSE(alive);
    EXPECT_EQ(journal, std::vector<TGainPacket>{P(0x22, 0x44, 0x22, 0x44)});
}

TEST_F(Client, CloseRequestAndDumpShowRequestReachThePlugin) {
    client->HandleRequest(grCloseWindow, 0);
    EXPECT_EQ(closeRequests, 1);
    // A dump asks for the window when the block says visible but the window is hidden; once it is
    // shown, a further dump does not ask again.
    st.Settings.WindowVisible = 1;
    window->visible = false;
    client->DumpToServer(false);
    EXPECT_EQ(showRequests, 1);
    window->visible = true;
    client->DumpToServer(false);
    EXPECT_EQ(showRequests, 1);
}

TEST_F(Client, RandomBytesFromAPeerNeitherCrashNorBreakTheBlock) {
    Connect();
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(72);
    std::vector<uint8_t> data(4096);
    for (int round = 0; round < 200; ++round) {
        for (auto& b : data) {
            // Mostly known kinds, so that the handlers run.
            static const uint8_t kinds[] = {0x00, 0x08, 0x18, 0x1A, 0x21, 0x33, 0x35, 0x36, 0x37, 0x39, 0x51, 0x7F};
            b = (rng() % 4 == 0) ? kinds[rng() % sizeof kinds] : static_cast<uint8_t>(rng());
        }
        std::size_t at = 0;
        while (at < data.size()) {
            // Pieces of 0 to 8 bytes split packets and join them. An empty piece makes no
            // progress, but the loop goes on with the next random size.
            const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 9);
            client->OnReceived(data.data() + at, n);
            at += n;
        }
        RunPosted();
        // Random input can contain a shutdown packet, after which bytes are no longer read, so
        // later rounds need a new connection.
        if (!link->HasSocket()) Connect();
        for (int ch = 1; ch <= 72; ++ch) ASSERT_LE(LabelOf(st.Settings, ch).size(), 8u);
        for (int p = 1; p <= 4; ++p) ASSERT_LE(PresetNameOf(st.Settings, p).size(), 40u);
        // Compares the 13 signature characters; a write outside its own field could show up here.
        ASSERT_EQ(std::string(st.Settings.Signature, 13), "TVSET2012V405");
    }
}

namespace {

// One dump of 24 channels on the S-16: patch information, gains, phantom.
std::vector<TGainPacket> OneDump(const TGainSettings& s) {
    // Reads the settings at the time of the call, so it must be called after the changes a test
    // makes. Unit 2 and 0x18 are fixed, so callers first fill blocks 1 to 3 with assignments 0 to
    // 2.
    std::vector<TGainPacket> d;
    for (int ch = 1; ch <= 24; ++ch) d.push_back(P(0x20, ch, s.VirtualChannels[ch - 1], 2));
    for (int ch = 1; ch <= 24; ++ch) d.push_back(P(0x00, 0x18, ch, s.Gains[ch - 1]));
    for (int ch = 1; ch <= 24; ++ch) d.push_back(P(0x00, 0x50, ch, s.Phantom[ch - 1] ? 0x60 : 0));
    return d;
}

}  // namespace

// A peer that floods dump requests gets one dump for all of them.
TEST_F(Client, DumpRequestsQueuedTogetherAreAnsweredByOneDump) {
    for (int block = 1; block <= 3; ++block) client->fill_block(8 * block - 7, block - 1, false);
    Connect();
    std::vector<uint8_t> flood;
    for (int i = 0; i < 2000; ++i) flood.insert(flood.end(), {0x7F, 0x00, 0x00, 0x00});
    client->OnReceived(flood.data(), flood.size());
    // While a dump is the last thing queued, another dump request adds no entry: 2000 requests
    // leave one.
    EXPECT_EQ(link->posted.size(), 1u);
    RunPosted();
    EXPECT_EQ(link->sent, OneDump(st.Settings));

    // Requests queued between them do not break the merge: only the last
    // dump runs, after all of them.
    link->sent.clear();
    std::vector<uint8_t> mixed;
    // The packet in the middle assigns 0 to block 1, which it already has, so the expected dump
    // stays the same. It queues a request between the dumps and so keeps them from being
    // neighbours.
    for (int i = 0; i < 500; ++i) mixed.insert(mixed.end(), {0x7F, 0, 0, 0, 0x1A, 1, 0, 0, 0x7F, 0, 0, 0});
    client->OnReceived(mixed.data(), mixed.size());
    RunPosted();
    EXPECT_EQ(link->sent, OneDump(st.Settings));

    // A request made after the dump ran gets a dump of its own.
    link->sent.clear();
    Receive({P(0x7F, 0, 0, 0)});
    RunPosted();
    Receive({P(0x7F, 0, 0, 0)});
    RunPosted();
    std::vector<TGainPacket> two = OneDump(st.Settings);
    const std::vector<TGainPacket> second = OneDump(st.Settings);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(link->sent, two);
}

// The dump after a change of address goes out on the new connection, even
// when an earlier dump request was still queued.
TEST_F(Client, AMergedDumpRunsAfterTheRequestsQueuedBeforeIt) {
    for (int block = 1; block <= 3; ++block) client->fill_block(8 * block - 7, block - 1, false);
    Connect();
    Receive({P(0x7F, 0, 0, 0)});
    client->PostRequest(grReconnect, 0);
    Receive({P(0x7F, 0, 0, 0)});
    client->PostRequest(grDump, 0);
    ASSERT_EQ(link->posted.size(), 3u);  // the last request was merged into the one before
    RunPosted();
    EXPECT_EQ(link->connects, 2);
    // The reconnect sends the notice on the old connection, then the dump follows. Had the dump
    // queued before the reconnect run too, its 72 packets would come ahead of the notice.
    std::vector<TGainPacket> expected{P(0x22, 0x44, 0x22, 0x44)};
    const std::vector<TGainPacket> dump = OneDump(st.Settings);
    expected.insert(expected.end(), dump.begin(), dump.end());
    EXPECT_EQ(link->sent, expected);
}

// A dump request that could not be queued does not hold up later ones, and a
// dump run directly always sends.
namespace {
// While full is set, a post is refused and not recorded, as when a message queue has no room.
struct TFullQueueLink : TFakeLink {
    bool full = false;
    bool PostRequest(uint32_t code, intptr_t param) override {
        return !full && TFakeLink::PostRequest(code, param);
    }
};
}  // namespace

TEST_F(Client, ADumpRequestThatFoundTheQueueFullIsNotWaitedFor) {
    TFullQueueLink* full = nullptr;
    TClientHooks hooks;
    // The new client is built before the assignment destroys the fixture's one, so link already
    // points to the new link when the old one goes away.
    client = std::make_unique<TTolvane>(
        st,
        [&](TTolvane&) {
            auto l = std::make_unique<TFullQueueLink>();
            full = l.get();
            link = l.get();
            return l;
        },
        Latin1CodePage(), hooks);
    for (int block = 1; block <= 3; ++block) client->fill_block(8 * block - 7, block - 1, false);
    Connect();
    full->full = true;
    Receive({P(0x7F, 0, 0, 0)});
    EXPECT_TRUE(link->posted.empty());
    full->full = false;
    Receive({P(0x7F, 0, 0, 0)});
    // If the refused post still counted as waiting, this request would be merged into a dump that
    // never runs and the queue would stay empty.
    ASSERT_EQ(link->posted.size(), 1u);
    // Runs while another dump is queued and still sends; the queued one then sends its own, which
    // makes two.
    client->HandleRequest(grDump, 0);
    RunPosted();
    std::vector<TGainPacket> two = OneDump(st.Settings);
    const std::vector<TGainPacket> second = OneDump(st.Settings);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(link->sent, two);
}
