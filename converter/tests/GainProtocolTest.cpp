/*
 * Pins down the 4-byte messages between plug-in and converter: the bytes each builder makes, what
 * each end takes them for, the answer to a sync request, and the assembly of labels and preset
 * names from single characters. Expected bytes are mostly written out by hand, so a changed
 * constant in the protocol shows up as a failure. The last test feeds random messages through the
 * classifiers and on into the builders to check that their sizes stay bounded.
 */
#include "GainProtocol.h"

#include <gtest/gtest.h>

#include <random>

using namespace tolvane::protocol;

namespace {

// Takes ints so that the tables can mix numbers and characters without narrowing errors; each is
// cut to its low byte.
TGainPacket B(int k, int b1, int b2, int b3) {
    return TGainPacket{uint8_t(k), uint8_t(b1), uint8_t(b2), uint8_t(b3)};
}

// A builder's result beside the bytes it must equal, and the meaning of those bytes at each end.
// gmIgnored marks an end that does not act on the message.
struct MessageCase {
    const char* name;
    TGainPacket built;
    TGainPacket bytes;
    TGainMessage atConverter;
    TGainMessage atPlugin;
};

using M = TGainMessage;

}  // namespace

// The same idea has different bytes by message: on is 0xFF for recall safe but 0x60 for phantom,
// and phantom off is 0x00 in the command but 0x14 in the state message. A gain of step 7 for S-16
// channel 11 is 00 18 0B 07.
TEST(GainProtocol, EveryMessageHasItsBytesAndMeaning) {
    const MessageCase cases[] = {
        {"gain S-16", MakeGainS16(11, 7), B(0x00, 0x18, 0x0B, 7), M::gmGainS16, M::gmIgnored},
        {"gain RGC", MakeGainRGC(40, 19), B(0x00, 0x19, 40, 19), M::gmGainRGC, M::gmIgnored},
        {"sync request", MakeSyncRequest(0, 0xFF), B(0x00, 0x28, 0x00, 0xFF), M::gmSyncRequest, M::gmIgnored},
        {"recall safe on", MakeRecallSafe(3, true), B(0x00, 0x38, 3, 0xFF), M::gmRecallSafe, M::gmIgnored},
        {"recall safe off", MakeRecallSafe(3, false), B(0x00, 0x38, 3, 0x00), M::gmRecallSafe, M::gmIgnored},
        {"phantom on", MakePhantom(5, true), B(0x00, 0x50, 5, 0x60), M::gmPhantom, M::gmIgnored},
        {"phantom off", MakePhantom(5, false), B(0x00, 0x50, 5, 0x00), M::gmPhantom, M::gmIgnored},
        {"phantom state on", MakePhantomState(9, true), B(0x00, 0x51, 9, 0x60), M::gmIgnored, M::gmIgnored},
        {"phantom state off", MakePhantomState(9, false), B(0x00, 0x51, 9, 0x14), M::gmIgnored, M::gmIgnored},
        {"gain echo", MakeGainEcho(11, 4), B(0x00, 0x8F, 0x0B, 4), M::gmIgnored, M::gmGainEcho},
        {"stereo link", MakeStereoLink(1, 2, true), B(0x08, 1, 2, 1), M::gmStereoLink, M::gmStereoLink},
        {"stereo unlink", MakeStereoLink(1, 2, false), B(0x08, 1, 2, 0), M::gmStereoLink, M::gmStereoLink},
        {"label char", MakeLabelChar(7, 3, 'x'), B(0x18, 7, 3, 'x'), M::gmLabelChar, M::gmLabelChar},
        {"block assign echo", MakeBlockAssignEcho(2, 5), B(0x1A, 2, 5, 0), M::gmIgnored, M::gmBlockAssignEcho},
        {"block assign", MakeBlockAssign(2, 5), B(0x1B, 2, 5, 0), M::gmBlockAssign, M::gmIgnored},
        {"patch info", MakePatchInfo(12, 20, 3), B(0x20, 12, 20, 3), M::gmPatchInfo, M::gmIgnored},
        {"patch info echo", MakePatchInfoEcho(12, 20, 3), B(0x21, 12, 20, 3), M::gmIgnored, M::gmPatchInfoEcho},
        {"disconnect", MakeDisconnect(), B(0x22, 0x44, 0x22, 0x44), M::gmDisconnect, M::gmIgnored},
        {"preset value", MakePresetValue(4, 9), B(0x33, 4, 9, 0), M::gmPresetValue, M::gmPresetValue},
        {"preset char", MakePresetLabelChar(1, 40, 'z'), B(0x35, 1, 0x28, 'z'), M::gmPresetLabelChar, M::gmPresetLabelChar},
        {"midi failure", MakeMidiFailure(), B(0x36, 0, 0, 0x36), M::gmIgnored, M::gmMidiFailure},
        {"midi ok", MakeMidiOk(), B(0x37, 0, 0, 0x37), M::gmIgnored, M::gmMidiOk},
        {"shutdown", MakeShutdown(), B(0x38, 0, 0, 0x38), M::gmIgnored, M::gmShutdown},
        {"recall safe echo", MakeRecallSafeEcho(3, true), B(0x39, 3, 0xFF, 0), M::gmIgnored, M::gmRecallSafeEcho},
        {"phantom echo", MakePhantomEcho(3, kFeedbackOn), B(0x51, 3, 0xF0, 0), M::gmIgnored, M::gmPhantomEcho},
        {"dump request", MakeDumpRequest(), B(0x7F, 0x10, 0x11, 0x12), M::gmIgnored, M::gmDumpRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.bytes);
        // Classified from the handwritten bytes, not from the built message, so a wrong builder
        // cannot hide a wrong classifier or the reverse.
        EXPECT_EQ(ClassifyAtConverter(c.bytes), c.atConverter);
        EXPECT_EQ(ClassifyAtPlugin(c.bytes), c.atPlugin);
    }
}

TEST(GainProtocol, LooseRecognitionAndUnknownKinds) {
    // The plug-in takes these four by their kind byte alone.
    EXPECT_EQ(ClassifyAtPlugin(B(0x36, 0x12, 0x34, 0x56)), M::gmMidiFailure);
    EXPECT_EQ(ClassifyAtPlugin(B(0x37, 1, 2, 3)), M::gmMidiOk);
    EXPECT_EQ(ClassifyAtPlugin(B(0x38, 9, 9, 9)), M::gmShutdown);
    EXPECT_EQ(ClassifyAtPlugin(B(0x7F, 0, 0, 0)), M::gmDumpRequest);
    // The converter takes a disconnect by kind and first byte alone.
    EXPECT_EQ(ClassifyAtConverter(B(0x22, 0x44, 0, 0)), M::gmDisconnect);
    // The last two bytes are those of a real disconnect, but the first one decides.
    EXPECT_EQ(ClassifyAtConverter(B(0x22, 0x45, 0x22, 0x44)), M::gmIgnored);
    // Unknown kinds and sub-commands are ignored, never an error.
    EXPECT_EQ(ClassifyAtConverter(B(0x00, 0x8F, 1, 1)), M::gmIgnored);
    EXPECT_EQ(ClassifyAtConverter(B(0x00, 0x77, 1, 1)), M::gmIgnored);
    EXPECT_EQ(ClassifyAtConverter(B(0x99, 1, 1, 1)), M::gmIgnored);
    // A gain command has meaning at the converter only; the plug-in takes gains from the 0x8F
    // echo.
    EXPECT_EQ(ClassifyAtPlugin(B(0x00, 0x18, 1, 1)), M::gmIgnored);
    EXPECT_EQ(ClassifyAtPlugin(B(0xAB, 1, 1, 1)), M::gmIgnored);
}

TEST(GainProtocol, LabelAndPresetMessagesArePaddedWithBlanks) {
    const auto label = MakeLabelMessages(9, "Kik");
    // Always 8 messages, so a shorter new label also overwrites the rest of a longer old one.
    // Positions on the wire count from 1, the vector from 0.
    ASSERT_EQ(label.size(), 8u);
    const char expected[] = "Kik     ";
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(label[i], MakeLabelChar(9, uint8_t(i + 1), uint8_t(expected[i]))) << i;
    // Longer labels are cut to 8 characters.
    EXPECT_EQ(MakeLabelMessages(9, "ABCDEFGHIJ").back(), MakeLabelChar(9, 8, 'H'));

    const auto preset = MakePresetMessages(2, 11, "Loud");
    // One preset value message and 40 characters. With the value at index 0, the character at
    // index i has position i.
    ASSERT_EQ(preset.size(), 41u);
    EXPECT_EQ(preset[0], B(0x33, 2, 11, 0));
    EXPECT_EQ(preset[1], B(0x35, 2, 1, 'L'));
    EXPECT_EQ(preset[4], B(0x35, 2, 4, 'd'));
    EXPECT_EQ(preset[5], B(0x35, 2, 5, ' '));
    EXPECT_EQ(preset[40], B(0x35, 2, 40, ' '));
}

namespace {
// Tables in which neighbouring channels differ, so that an answer shifted by one channel fails.
// Steps run from 0 to 19: channel 19 has 19, channel 20 has 0.
TSyncTables SampleTables() {
    TSyncTables t;
    for (int ch = 1; ch <= kChannelCount; ++ch) {
        t.werte[ch] = uint8_t(ch % 20);
        t.patch[ch] = uint8_t(ch);
        t.mode[ch] = ch % 3 + 1;  // 1, 2, 3 in turn
        t.phantom[ch] = ch % 2 == 0;
    }
    // Channel 10 would have mode 2 by the rule above; the added high byte keeps the same low byte
    // but makes the full value differ.
    t.mode[10] = 0x102;  // only the low byte goes on the wire
    return t;
}
}  // namespace

TEST(GainProtocol, SyncAnswerForAllChannelsHasThreeGroups) {
    const auto t = SampleTables();
    const auto answer = BuildSyncAnswer(0x00, 0xFF, t, true);
    // The groups follow each other in blocks of 72: the gain of channel ch is at ch - 1, its patch
    // at 72 + ch - 1 and its phantom state at 144 + ch - 1.
    ASSERT_EQ(answer.size(), 3u * 72u);
    for (int ch = 1; ch <= 72; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(answer[ch - 1], B(0x00, 0x8F, ch, t.werte[ch]));
        EXPECT_EQ(answer[72 + ch - 1], B(0x21, ch, ch, t.mode[ch] & 0xFF));
        // On needs both the phantom flag and the full mode value 2. Channel 4 has both; channel 2
        // has mode 3, and channel 10 has 0x102, so both are reported as off.
        const bool on = t.phantom[ch] && t.mode[ch] == 2;
        EXPECT_EQ(answer[144 + ch - 1], B(0x51, ch, on ? 0xFF : 0x00, 0));
    }
    EXPECT_EQ(answer[72 + 9], B(0x21, 10, 10, 0x02));
    // The patch lines are channel data at the plug-in, never block assignments.
    EXPECT_EQ(ClassifyAtPlugin(answer[72]), M::gmPatchInfoEcho);
}

TEST(GainProtocol, SyncAnswerBoundsAndLock) {
    const auto t = SampleTables();
    // A range whose first channel lies after its last gives no lines, and neither does one that
    // starts beyond channel 72.
    EXPECT_TRUE(BuildSyncAnswer(10, 5, t, true).empty());
    EXPECT_TRUE(BuildSyncAnswer(80, 0xFF, t, true).empty());

    const auto one = BuildSyncAnswer(5, 5, t, true);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0], B(0x00, 0x8F, 5, t.werte[5]));

    // Without the gain-table lock the first group is left out.
    const auto unlocked = BuildSyncAnswer(1, 4, t, false);
    // Four patch lines and four phantom lines, so the phantom group starts at index 4.
    ASSERT_EQ(unlocked.size(), 8u);
    EXPECT_EQ(unlocked[0], B(0x21, 1, 1, t.mode[1]));
    EXPECT_EQ(unlocked[4].Kind, pkPhantomEcho);
}

TEST(GainProtocol, LabelBuildingSharesOneBuffer) {
    TLabelBuilder b;
    std::string label;
    // Each call returns the text so far; after the last one it is the whole label.
    for (const auto& p : MakeLabelMessages(3, "Vox"))
        label = b.Feed(p.B2, p.B3);
    EXPECT_EQ(label, "Vox     ");

    // Two senders interleave: their characters mix, and the buffer never grows past 8.
    const auto a = MakeLabelMessages(1, "AAAAAAAA");
    const auto c = MakeLabelMessages(2, "CCCCCCCC");
    std::string la, lc;
    for (int i = 0; i < 8; ++i) {
        la = b.Feed(a[i].B2, a[i].B3);
        lc = b.Feed(c[i].B2, c[i].B3);
    }
    // Feed is given a position and a character but no channel, so it cannot tell the senders
    // apart. C's first character comes after A's and begins the text, then the two alternate until
    // 8 characters are reached.
    EXPECT_EQ(la, "CACACACA");
    EXPECT_EQ(lc, "CACACACA");
    // Position 5 again and again, never a new start: the length must still hold at 8.
    for (int i = 0; i < 100; ++i) label = b.Feed(5, 'x');
    EXPECT_EQ(label.size(), 8u);
}

TEST(GainProtocol, PresetNameBuilding) {
    TPresetNameBuilder b;
    // Some other text to begin with, so the comparison after the loop shows that Feed really
    // replaced it.
    std::string name = "unchanged";
    const auto msgs = MakePresetMessages(3, 4, "Drums");
    // Starts at 1 because message 0 is the preset value and carries no character.
    for (size_t i = 1; i < msgs.size(); ++i) {
        const bool done = b.Feed(msgs[i].B2, msgs[i].B3, &name);
        // Only position 40 completes the name; the calls before it report false.
        EXPECT_EQ(done, i == 40);
    }
    // 5 letters and 35 blanks make the 40 characters.
    EXPECT_EQ(name, "Drums" + std::string(35, ' '));
    // Runs without index 1 keep the buffer bounded.
    for (int i = 0; i < 500; ++i) b.Feed(7, 'q', nullptr);
    // Position 40 completes a name even when position 1 never came, and the 500 characters before
    // it must not show in the length.
    ASSERT_TRUE(b.Feed(40, 'q', &name));
    EXPECT_EQ(name.size(), 40u);
}

TEST(GainProtocol, RandomStreamsClassifyWithoutFault) {
    // The fixed seed gives the same stream on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    TLabelBuilder labels;
    TPresetNameBuilder presets;
    int known = 0;
    for (int n = 0; n < 200000; ++n) {
        const TGainPacket p = B(byte(rng), byte(rng), byte(rng), byte(rng));
        const auto atC = ClassifyAtConverter(p);
        const auto atP = ClassifyAtPlugin(p);
        if (atC != M::gmIgnored || atP != M::gmIgnored) ++known;
        if (atP == M::gmLabelChar) {
            // ASSERT ends the test at the first breach instead of reporting it for many of the
            // 200000 rounds.
            ASSERT_LE(labels.Feed(p.B2, p.B3).size(), 8u);
        }
        if (atP == M::gmPresetLabelChar) {
            std::string name;
            if (presets.Feed(p.B2, p.B3, &name)) {
                ASSERT_LE(name.size(), 40u);
            }
        }
        if (atC == M::gmSyncRequest) {
            // 216 is three groups of 72 channels, the most an answer may hold whatever first and
            // last channel the random bytes ask for.
            ASSERT_LE(BuildSyncAnswer(p.B2, p.B3, TSyncTables{}, true).size(), 216u);
        }
    }
    // Guards against a run in which nothing was recognised and the checks above were never
    // reached.
    EXPECT_GT(known, 0);
}
