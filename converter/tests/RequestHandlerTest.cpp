/*
 * Drives a TRequestHandler with hand-made packets and MIDI messages and checks the three places
 * where its work shows: the gain table, the MIDI sent and the packets sent to clients. The fixture
 * loads a known table and gives the handler a fake host that only records calls, so a test sets
 * table or host fields, calls the handler and reads the records back. Lock time-outs are provoked
 * by holding the table's mutex in a second thread. The end of the file checks the channel label
 * texts and then runs a long random stream through the same fixture.
 */
#include "RequestHandler.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "ChannelText.h"

using namespace tolvane::converter;
using namespace tolvane::protocol;

namespace {

// Takes ints so that loop counters and character codes can be passed without casts; each is cut to
// its low eight bits, so an expected packet must be written with values from 0 to 255.
TGainPacket Packet(int k, int b1, int b2, int b3) { return TGainPacket{uint8_t(k), uint8_t(b1), uint8_t(b2), uint8_t(b3)}; }

// Records every effect of the handler.
class TFakeHost : public IConverterHost {
public:
    // These four fields are the answers the handler gets when it asks the host; a test changes
    // them before the call they should affect. The defaults describe a working MIDI output with
    // debug mode off.
    bool outputOpen = true;
    bool midiOk = true;
    bool debug = false;
    TMidiConfig config;

    struct Sent {
        char to;  // 'o' others, 'a' all, 'r' requester
        // The sender to be left out for 'o', the receiver for 'r', and null for 'a', where no
        // client is singled out.
        TClientId client;
        TGainPacket packet;
    };
    // Kept apart so that a test can tell a message the handler waited for from one it merely
    // posted: the gain tests look in midiSync, the phantom tests in midiPosted.
    std::vector<uint32_t> midiSync, midiPosted;
    std::vector<Sent> sent;
    std::vector<TClientId> disconnected;
    std::vector<int> channelsChanged;
    int allChanged = 0;
    std::vector<std::u16string> log;

    bool MidiOutputOpen() const override { return outputOpen; }
    bool MidiOk() const override { return midiOk; }
    TMidiConfig MidiConfig() const override { return config; }
    bool DebugMode() const override { return debug; }
    void SendMidiAndWait(uint32_t m) override { midiSync.push_back(m); }
    void PostMidi(uint32_t m) override { midiPosted.push_back(m); }
    void SendToOthers(TClientId sender, const TGainPacket& p) override { sent.push_back({'o', sender, p}); }
    void SendToAll(const TGainPacket& p) override { sent.push_back({'a', nullptr, p}); }
    // Stores one record per packet, not per call, so sizes and indexes in the sync test count
    // packets: 72 channels in three groups give 216 records.
    void SendToRequester(TClientId c, const std::vector<TGainPacket>& lines) override {
        for (const auto& p : lines) sent.push_back({'r', c, p});
    }
    void Disconnect(TClientId c) override { disconnected.push_back(c); }
    void ChannelChanged(int ch) override { channelsChanged.push_back(ch); }
    void AllChannelsChanged() override { ++allChanged; }
    void Log(const std::u16string& line) override { log.push_back(line); }

    // The log is left out on purpose of this check: a logged line does not count as an effect.
    bool NothingHappened() const {
        return midiSync.empty() && midiPosted.empty() && sent.empty() && disconnected.empty() &&
               channelsChanged.empty() && allChanged == 0;
    }
};

class RequestHandlerTest : public ::testing::Test {
protected:
    RequestHandlerTest() {
        TMemoryDefaults();
    }
    // Runs from the constructor body, when table, host and handler already exist. The handler
    // refers to the table itself, so loading into it here, or poking its fields in a test, is seen
    // by the next request.
    void TMemoryDefaults() {
        // The values of a key without values: steps 255, out-mode 1.
        TConverterSettings s;
        // Channels count from 1, so index 0 stays as the settings object had it; the random test
        // relies on that at its end. Each channel n starts on virtual channel n, which makes
        // expected controller numbers easy to derive.
        for (int ch = 1; ch <= 72; ++ch) {
            s.werte[ch] = 255;
            s.mode[ch] = 1;
            s.patch[ch] = uint8_t(ch);
        }
        for (int n = 1; n <= 8; ++n) s.bank[n] = uint8_t(n);
        table.Load(s);
    }
    // A made-up pointer value used purely as an identity: the fake host stores it and the tests
    // compare it, and neither follows it.
    const TClientId a = reinterpret_cast<TClientId>(0x10);
    // Table and host must stay declared before the handler, which takes both by reference: members
    // are built in this order and destroyed in reverse.
    TGainTable table;
    TFakeHost host;
    TRequestHandler handler{table, host};
};

// Holds the gain-table mutex in another thread until released.
class TLockHolder {
public:
    // The mutex is recursive, so locking it in the test's own thread would not block the handler,
    // which runs in that same thread. Only another owner makes its timed lock run out.
    explicit TLockHolder(std::recursive_timed_mutex& m) {
        thread_ = std::thread([&m, this] {
            std::lock_guard<std::recursive_timed_mutex> hold(m);
            taken_.set_value();
            release_.get_future().wait();
        });
        // Without this wait the test could call the handler before the other thread has the mutex,
        // and the time-out would happen only by chance.
        taken_.get_future().wait();
    }
    ~TLockHolder() {
        // The release must come before the join, or the join would wait for a thread that itself
        // waits for the release. The mutex is therefore held exactly until the end of the test's
        // scope.
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> taken_, release_;
    std::thread thread_;
};

}  // namespace

TEST_F(RequestHandlerTest, GainIsStoredSentAndRelayedToTheOthers) {
    handler.HandleRequest(a, Packet(0x00, 0x18, 11, 5));
    EXPECT_EQ(table.werte[11], 5);
    EXPECT_EQ(table.mode[11], 2);
    ASSERT_EQ(host.midiSync.size(), 1u);
    // On an S-16 channel the controller is 0x50 plus the virtual channel less one: channel 11 is
    // on virtual channel 11, so 0x50 + 10 = 0x5A, with the step as the data byte.
    EXPECT_EQ(host.midiSync[0], PackMidi(0xB0, 0x5A, 0x05));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].to, 'o');
    EXPECT_EQ(host.sent[0].client, a);
    EXPECT_EQ(host.sent[0].packet, Packet(0x00, 0x8F, 11, 5));

    // The same step and out-mode again: no MIDI, but the relay goes out.
    handler.HandleRequest(a, Packet(0x00, 0x18, 11, 5));
    EXPECT_EQ(host.midiSync.size(), 1u);
    EXPECT_EQ(host.sent.size(), 2u);

    // RGC on virtual channel 10, unit 2.
    table.patch[40] = 10;
    handler.HandleRequest(a, Packet(0x00, 0x19, 40, 7));
    EXPECT_EQ(table.mode[40], 3);
    EXPECT_EQ(host.midiSync.back(), PackMidi(0xB2, 0x19, 0x2A));
}

TEST_F(RequestHandlerTest, RefusedGainsChangeNothingButAreRelayed) {
    // Steps 20 and 25 are refused on a valid channel; channels 73 and 0 lie just outside 1 to 72.
    for (auto m : {Packet(0x00, 0x18, 11, 25), Packet(0x00, 0x18, 11, 20), Packet(0x00, 0x19, 73, 5), Packet(0x00, 0x18, 0, 5)}) {
        host.sent.clear();
        handler.HandleRequest(a, m);
        EXPECT_EQ(table.werte[11], 255);
        EXPECT_TRUE(host.midiSync.empty());
        ASSERT_EQ(host.sent.size(), 1u);
        // The relay repeats the refused channel and step unaltered.
        EXPECT_EQ(host.sent[0].packet, Packet(0x00, 0x8F, m.B2, m.B3));
    }
}

TEST_F(RequestHandlerTest, GainWithoutOpenOutputIsStoredOnly) {
    host.outputOpen = false;
    handler.HandleRequest(a, Packet(0x00, 0x18, 3, 9));
    EXPECT_EQ(table.werte[3], 9);
    EXPECT_TRUE(host.midiSync.empty());
}

TEST_F(RequestHandlerTest, GainTableLockTimeOutSkipsTheStoreButNotTheMessage) {
    // The holder lives to the end of the test, so the step below is read while the mutex is still
    // taken. The MIDI message goes out although the table keeps 255.
    TLockHolder busy(table.muWerte);
    handler.HandleRequest(a, Packet(0x00, 0x18, 11, 5));
    EXPECT_EQ(table.werte[11], 255);
    ASSERT_EQ(host.midiSync.size(), 1u);
    EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(RequestHandlerTest, ChannelAndBlockNumbersOutsideTheTablesAreDropped) {
    // The number under test sits in B2 for the kinds starting 0x00 and in B1 for 0x20 and 0x1B.
    // The values are the neighbours of the valid ranges, 1 to 72 and 1 to 8, and the byte maximum.
    // Unlike refused gains, these are not even relayed.
    const TGainPacket bad[] = {
        Packet(0x00, 0x38, 0, 0xFF), Packet(0x00, 0x38, 73, 0xFF),  // recall safe
        Packet(0x00, 0x50, 0, 0x60), Packet(0x00, 0x50, 73, 0x60), Packet(0x00, 0x50, 255, 0x60),  // phantom
        Packet(0x20, 0, 5, 2),       Packet(0x20, 73, 5, 2),       Packet(0x20, 255, 5, 2),  // patch info
        Packet(0x1B, 0, 3, 0),       Packet(0x1B, 9, 3, 0),        Packet(0x1B, 255, 3, 0),  // block assignment
    };
    for (const auto& m : bad) {
        SCOPED_TRACE(testing::Message() << int(m.Kind) << " " << int(m.B1) << " " << int(m.B2));
        handler.HandleRequest(a, m);
        EXPECT_TRUE(host.NothingHappened());
    }
    for (int ch = 1; ch <= 72; ++ch) {
        EXPECT_FALSE(table.phantom[ch]);
        EXPECT_EQ(table.patch[ch], ch);
        EXPECT_EQ(table.mode[ch], 1);
    }
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(table.bank[n], n);
}

TEST_F(RequestHandlerTest, RecallSafePhantomPatchAndBlockAreStoredAndRelayed) {
    handler.HandleRequest(a, Packet(0x00, 0x38, 7, 0xFF));
    EXPECT_TRUE(table.reSave[7]);
    EXPECT_EQ(host.allChanged, 1);
    // The relay has another layout than the request: the channel moves from B2 to B1 and the value
    // from B3 to B2.
    EXPECT_EQ(host.sent.back().packet, Packet(0x39, 7, 0xFF, 0));
    handler.HandleRequest(a, Packet(0x00, 0x38, 7, 0x00));
    EXPECT_EQ(host.sent.back().packet, Packet(0x39, 7, 0x00, 0));

    handler.HandleRequest(a, Packet(0x20, 3, 3, 2));  // channel 3: S-16, virtual channel 3
    EXPECT_EQ(table.mode[3], 2);
    EXPECT_EQ(host.channelsChanged.back(), 3);
    EXPECT_EQ(host.sent.back().packet, Packet(0x21, 3, 3, 2));

    handler.HandleRequest(a, Packet(0x00, 0x50, 3, 0x60));
    EXPECT_TRUE(table.phantom[3]);
    ASSERT_EQ(host.midiPosted.size(), 1u);
    // Phantom uses controller 0x60 plus the virtual channel less one, so channel 3 gives 0x62. The
    // data byte is 0x60 for on and 0x20 for off, while clients are told 0xFF and 0x00.
    EXPECT_EQ(host.midiPosted[0], PackMidi(0xB0, 0x62, 0x60));
    EXPECT_EQ(host.sent.back().packet, Packet(0x51, 3, 0xFF, 0));
    handler.HandleRequest(a, Packet(0x00, 0x50, 3, 0x00));
    EXPECT_EQ(host.midiPosted.back(), PackMidi(0xB0, 0x62, 0x20));
    EXPECT_EQ(host.sent.back().packet, Packet(0x51, 3, 0x00, 0));

    // Phantom of a channel that is not an S-16 one, or while MIDI is down: relay only.
    host.midiPosted.clear();
    // Channel 4 still has out-mode 1, so it gets no MIDI even though MIDI is up; the next request
    // uses the S-16 channel 3 with MIDI down, so each condition is tried alone.
    handler.HandleRequest(a, Packet(0x00, 0x50, 4, 0x60));
    host.midiOk = false;
    handler.HandleRequest(a, Packet(0x00, 0x50, 3, 0x60));
    EXPECT_TRUE(host.midiPosted.empty());
    EXPECT_EQ(host.sent.back().packet, Packet(0x51, 3, 0xFF, 0));

    const size_t before = host.sent.size();
    handler.HandleRequest(a, Packet(0x1B, 2, 2, 0));  // unchanged: no echo
    EXPECT_EQ(host.sent.size(), before);
    handler.HandleRequest(a, Packet(0x1B, 2, 5, 0));
    EXPECT_EQ(table.bank[2], 5);
    EXPECT_EQ(host.sent.back().packet, Packet(0x1A, 2, 5, 0));
}

TEST_F(RequestHandlerTest, RelaysDisconnectsAndIgnoresTheRest) {
    for (auto m : {Packet(0x08, 1, 2, 1), Packet(0x18, 4, 1, 'A'), Packet(0x33, 2, 9, 0), Packet(0x35, 2, 40, 'z')}) {
        handler.HandleRequest(a, m);
        EXPECT_EQ(host.sent.back().packet, m);
        EXPECT_EQ(host.sent.back().to, 'o');
    }
    host.sent.clear();
    // Several of these are forms the handler itself sends to clients, such as 0x00 0x8F and 0x21;
    // coming from a client they have no effect. 0x22 disconnects only with 0x44 in the second
    // byte, not with 0x45.
    for (auto m : {Packet(0x22, 0x45, 0, 0), Packet(0x00, 0x8F, 1, 1), Packet(0x00, 0x51, 1, 1), Packet(0x36, 0, 0, 0x36),
                   Packet(0x21, 1, 1, 1), Packet(0xFF, 0xFF, 0xFF, 0xFF), Packet(0x00, 0x00, 0, 0)})
        handler.HandleRequest(a, m);
    EXPECT_TRUE(host.NothingHappened());
    handler.HandleRequest(a, Packet(0x22, 0x44, 0, 0));
    EXPECT_EQ(host.disconnected, std::vector<TClientId>{a});
}

TEST_F(RequestHandlerTest, SyncAnswerGoesToTheRequesterInThreeGroups) {
    table.werte[1] = 4;
    table.mode[1] = 2;
    table.phantom[1] = true;
    table.phantom[2] = true;  // not S-16: reported off
    // The range 0x00 to 0xFF is cut to channels 1 to 72. The groups follow one another whole:
    // gains from index 0, patch info from 72, phantom from 144.
    handler.HandleRequest(a, Packet(0x00, 0x28, 0x00, 0xFF));
    ASSERT_EQ(host.sent.size(), 216u);
    for (const auto& s : host.sent) EXPECT_EQ(s.to, 'r');
    EXPECT_EQ(host.sent[0].packet, Packet(0x00, 0x8F, 1, 4));
    EXPECT_EQ(host.sent[72].packet, Packet(0x21, 1, 1, 2));
    EXPECT_EQ(host.sent[144].packet, Packet(0x51, 1, 0xFF, 0));
    EXPECT_EQ(host.sent[145].packet, Packet(0x51, 2, 0x00, 0));

    host.sent.clear();
    // A first channel above the last is an empty range and gets no answer.
    handler.HandleRequest(a, Packet(0x00, 0x28, 5, 4));
    EXPECT_TRUE(host.sent.empty());

    TLockHolder busy(table.muWerte);
    // Channels 70 to 72 would give nine packets; with the mutex held the three gains are missing,
    // so the answer begins with patch info.
    handler.HandleRequest(a, Packet(0x00, 0x28, 70, 72));
    ASSERT_EQ(host.sent.size(), 6u);  // gains left out
    EXPECT_EQ(host.sent[0].packet, Packet(0x21, 70, 70, 1));
}

TEST_F(RequestHandlerTest, DebugModeLogsTheS16Response) {
    host.debug = true;
    handler.HandleRequest(a, Packet(0x00, 0x18, 0x0B, 0x05));
    // An RGC gain adds no line, which is why the log holds one entry after two requests.
    handler.HandleRequest(a, Packet(0x00, 0x19, 0x0C, 0x05));
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0], u"Response: 11, val: 5");
    EXPECT_EQ(RequestLogLine(0, Packet(0x00, 0x18, 0x0B, 0x05)), u"Request from ID: 0: 00 18 0B 05");
    EXPECT_EQ(RequestLogLine(3, Packet(0xAB, 0xFF, 0x0B, 0x5C)), u"Request from ID: 3: AB FF 0B 5C");
}

TEST_F(RequestHandlerTest, MidiFeedbackUpdatesTheLowestChannelAndAllClients) {
    // Channels 5 and 30 share virtual channel 5, to show that the lower one wins. Channels 20 and
    // 16 are moved away so that virtual channel 20 belongs to channel 40 alone and 16 to none.
    // Channel 1 on virtual channel 0 would catch a message wrongly resolved to 0.
    table.patch[5] = 5;
    table.patch[30] = 5;
    table.patch[40] = 20;
    table.patch[20] = 60;
    table.patch[16] = 50;
    table.patch[1] = 0;
    EXPECT_FALSE(handler.HandleMidiIn(PackMidi(0xB0, 0x54, 0x0C)));
    EXPECT_EQ(table.werte[5], 12);
    EXPECT_EQ(table.werte[30], 255);
    EXPECT_EQ(host.sent.back().to, 'a');
    EXPECT_EQ(host.sent.back().packet, Packet(0x00, 0x8F, 5, 0x0C));
    EXPECT_EQ(host.channelsChanged.back(), 5);

    // Status 0xB1 carries the second sixteen virtual channels: controller 0x63 is the fourth of
    // them, 16 + 4 = 20, hence channel 40. Phantom on is reported as 0xF0 here, not 0xFF as after
    // a client's request.
    handler.HandleMidiIn(PackMidi(0xB1, 0x63, 0x7F));
    EXPECT_TRUE(table.phantom[40]);
    EXPECT_EQ(host.sent.back().packet, Packet(0x51, 40, 0xF0, 0));
    handler.HandleMidiIn(PackMidi(0xB1, 0x63, 0x3F));
    EXPECT_FALSE(table.phantom[40]);
    EXPECT_EQ(host.sent.back().packet, Packet(0x51, 40, 0x00, 0));

    // Other statuses name no channel, not even one on virtual channel 0.
    host.sent.clear();
    for (uint32_t m : {PackMidi(0xB2, 0x54, 0x0C), PackMidi(0x90, 0x60, 0x7F), PackMidi(0xB0, 0x30, 0x7F),
                       PackMidi(0xB0, 0x5F, 0x01)})  // the last: virtual channel 16, on no channel
        EXPECT_FALSE(handler.HandleMidiIn(m));
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(table.werte[1], 255);
    EXPECT_FALSE(table.phantom[1]);
    EXPECT_TRUE(handler.HandleMidiIn(kProbeMessage));
}

TEST_F(RequestHandlerTest, ResetAllSendsZeroToEveryUnitThenRefreshesClients) {
    table.mode[1] = 2;
    table.mode[2] = 3;
    table.patch[2] = 9;
    table.phantom[1] = true;
    table.werte[2] = 0;  // unchanged, still forced out
    handler.ResetAll();
    // Just two messages, since the other 70 channels have out-mode 1; their steps are still set to
    // 0 below.
    ASSERT_EQ(host.midiSync.size(), 2u);
    EXPECT_EQ(host.midiSync[0], PackMidi(0xB0, 0x50, 0));
    EXPECT_EQ(host.midiSync[1], PackMidi(0xB2, 0x18, 0));
    EXPECT_EQ(host.allChanged, 1);
    ASSERT_EQ(host.sent.size(), 144u);
    for (int ch = 1; ch <= 72; ++ch) {
        EXPECT_EQ(table.werte[ch], 0);
        EXPECT_EQ(host.sent[ch - 1].packet, Packet(0x00, 0x8F, ch, 0));
        // The phantom packets follow the 72 gains, so channel 1 is at index 72. This refresh uses
        // 0x60 for on and 0x14 for off.
        EXPECT_EQ(host.sent[71 + ch].packet, Packet(0x00, 0x51, ch, ch == 1 ? 0x60 : 0x14));
    }
}

TEST_F(RequestHandlerTest, UpdateClientsSendsEachChannelsOwnStepWhenTheLockTimesOut) {
    // Neighbouring channels get different steps (19 gives 19, 20 gives 0, 21 gives 1), so a step
    // carried over from the channel before would show.
    for (int ch = 1; ch <= 72; ++ch) table.werte[ch] = uint8_t(ch % 20);
    // Keeps the wait for the held mutex down to a millisecond per attempt.
    table.lockTimeout = std::chrono::milliseconds(1);
    TLockHolder busy(table.muWerte);
    handler.UpdateClients();
    ASSERT_EQ(host.sent.size(), 144u);
    for (int ch = 1; ch <= 72; ++ch) EXPECT_EQ(host.sent[ch - 1].packet, Packet(0x00, 0x8F, ch, ch % 20));
}

TEST_F(RequestHandlerTest, SyncAllS16SendsPhantomAndForcedGainOfS16ChannelsWhileMidiIsOk) {
    table.mode[1] = 2;
    table.werte[1] = 3;
    table.mode[2] = 2;  // step 255: no gain
    table.mode[3] = 3;
    table.werte[3] = 3;
    handler.SyncAllS16();
    // Both S-16 channels have phantom off, so 0x20 goes to each. Channel 3 is RGC and gets
    // nothing, although it has a valid step.
    EXPECT_EQ(host.midiPosted, (std::vector<uint32_t>{PackMidi(0xB0, 0x60, 0x20), PackMidi(0xB0, 0x61, 0x20)}));
    EXPECT_EQ(host.midiSync, std::vector<uint32_t>{PackMidi(0xB0, 0x50, 3)});

    host.midiPosted.clear();
    host.midiSync.clear();
    host.midiOk = false;
    handler.SyncAllS16();
    EXPECT_TRUE(host.midiPosted.empty() && host.midiSync.empty());
}

TEST(ChannelText, LabelsAndInfos) {
    TGainTable t;
    t.mode[1] = 2;
    t.werte[1] = 0;
    t.phantom[1] = true;
    t.reSave[1] = true;
    t.mode[2] = 2;
    t.werte[2] = 19;
    t.mode[3] = 3;
    t.werte[3] = 19;
    t.mode[4] = 1;
    t.reSave[4] = true;
    t.mode[5] = 2;
    t.werte[5] = 255;
    t.mode[6] = 3;
    t.werte[6] = 255;
    t.mode[7] = 0;
    t.mode[8] = 2;
    t.werte[8] = 1;
    t.mode[9] = 3;
    t.werte[9] = 0;
    t.phantom[9] = true;
    // S-16 labels follow 2.5 × step − 2.5 and RGC labels 10 + 2 × step: step 19 gives 45 and 48,
    // and the unset step 255 gives 635 and 520. A star marks recall safe. Channel 9 has phantom
    // set but no P, because it is RGC.
    struct Case {
        int ch;
        char16_t sep;
        const char16_t* text;
    } cases[] = {
        {1, u'.', u"*-2.5dB P"}, {1, u',', u"*-2,5dB P"}, {2, u'.', u"45dB"},  {3, u'.', u"48dB"},
        {4, u'.', u"*---"},      {5, u'.', u"635dB"},     {6, u'.', u"520dB"}, {7, u'.', u""},
        {8, u'.', u"0dB"},       {9, u'.', u"10dB"},      {0, u'.', u"WrongID: 0"}, {73, u'.', u"WrongID: 73"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChannelText(t, c.ch, c.sep), c.text) << c.ch;

    t.patch[7] = 20;
    EXPECT_EQ(ChannelInfo(t, 1), u"ID: 1, virtual channel: 1, out-mode: S-16");
    EXPECT_EQ(ChannelInfo(t, 3), u"ID: 3, virtual channel: 3, out-mode: RGC (appsys)");
    EXPECT_EQ(ChannelInfo(t, 7), u"ID: 7, virtual channel: 20, out-mode: not assigned");
}

TEST_F(RequestHandlerTest, RandomStreamsAndMidiNeverTouchAnythingOutsideTheTables) {
    // A bounded fuzz run: any packet and any MIDI message, under ASan and UBSan natively.
    std::mt19937 rng(20261212);
    host.config = TMidiConfig{186, true, true, true, true};
    for (int i = 0; i < 200000; ++i) {
        const uint32_t r = rng();
        // One random number supplies all four bytes, so any packet can occur.
        TGainPacket m{uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
        // Left to chance, kind 0x00 would come up once in 256 packets; this puts one of the two
        // kinds into every third.
        if (i % 3 == 0) m.Kind = uint8_t(rng() % 2 ? 0x00 : 0x20);  // favour the interpreted kinds
        handler.HandleRequest(a, m);
        if (i % 7 == 0) handler.HandleMidiIn(rng() & 0xFFFFFF);
        if (i % 50000 == 0) {
            handler.ResetAll();
            handler.SyncAllS16();
        }
        // Emptied each round, as one sync request alone can add 216 records and the run has 200000
        // rounds.
        host.sent.clear();
        host.midiSync.clear();
        host.midiPosted.clear();
        host.channelsChanged.clear();
    }
    // Channel 0 and block 0 are no entries: nothing was ever stored there.
    EXPECT_EQ(table.werte[0], 0);
    // Index 0 lies inside the arrays, so a sanitizer would not report a write there; these
    // comparisons do.
    EXPECT_EQ(table.mode[0], 0);
    EXPECT_EQ(table.patch[0], 0);
    EXPECT_FALSE(table.phantom[0]);
    EXPECT_FALSE(table.reSave[0]);
    EXPECT_EQ(table.bank[0], 0);
}
