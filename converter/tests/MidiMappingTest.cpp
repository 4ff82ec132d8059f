/*
 * Pins down, in two tables, which packed MIDI message GainMessage and PhantomMessage build for an
 * output mode, virtual channel and value, and what DecodeMidiIn makes of an incoming message. A
 * combination with no target, such as an absent unit or a channel out of range, must give nullopt
 * rather than some default message. The tests share only the mode constants.
 */
#include "MidiMapping.h"

#include <gtest/gtest.h>

using namespace tolvane::converter;

namespace {
// Mode 1 and the unnamed mode 0 both yield no message.
constexpr int32_t kS16 = 2, kRgc = 3, kNone = 1;
}

TEST(MidiMapping, GainAndPhantomControlsOfEveryUnit) {
    // The number is the status byte of RGC unit 1, and later units count up from it: 177 is 0xB1,
    // so unit 2 uses 0xB2; 180 is 0xB4, so unit 3 uses 0xB6. The S-16 cases keep 0xB0 and 0xB1
    // whatever it is.
    TMidiConfig all{177, true, true, true, true};
    TMidiConfig noSlave{177, false, true, true, true};
    TMidiConfig noU2{180, true, true, false, true};
    // S-16 channels 1 to 16 go to the master and 17 to 32 to the slave, so channel 20 is the
    // slave's fourth: controller 0x50 + 3 = 0x53. An RGC unit has eight channels from controller
    // 0x18, and the step is sent times 6: channel 10 is the second of unit 2, hence 0x19, and step
    // 7 becomes 42, or 0x2A.
    struct Case {
        const char* name;
        std::optional<uint32_t> got, want;
    } cases[] = {
        {"S-16 master ch 11 step 5", GainMessage(kS16, 11, 5, all), PackMidi(0xB0, 0x5A, 0x05)},
        {"S-16 master vc 1", GainMessage(kS16, 1, 0, noSlave), PackMidi(0xB0, 0x50, 0)},
        {"S-16 master vc 16", GainMessage(kS16, 16, 19, noSlave), PackMidi(0xB0, 0x5F, 19)},
        {"S-16 slave vc 20", GainMessage(kS16, 20, 7, all), PackMidi(0xB1, 0x53, 7)},
        {"S-16 slave vc 32", GainMessage(kS16, 32, 7, all), PackMidi(0xB1, 0x5F, 7)},
        {"S-16 slave without slave", GainMessage(kS16, 20, 7, noSlave), std::nullopt},
        {"S-16 vc 0", GainMessage(kS16, 0, 7, all), std::nullopt},
        {"S-16 vc 33", GainMessage(kS16, 33, 7, all), std::nullopt},
        {"RGC vc 10 unit 2", GainMessage(kRgc, 10, 7, all), PackMidi(0xB2, 0x19, 0x2A)},
        {"RGC vc 1 unit 1", GainMessage(kRgc, 1, 19, all), PackMidi(0xB1, 0x18, 114)},
        {"RGC vc 24 unit 3", GainMessage(kRgc, 24, 1, noU2), PackMidi(0xB6, 0x1F, 6)},
        {"RGC unit absent", GainMessage(kRgc, 10, 7, noU2), std::nullopt},
        {"RGC vc 25", GainMessage(kRgc, 25, 7, all), std::nullopt},
        {"RGC vc 0", GainMessage(kRgc, 0, 7, all), std::nullopt},
        {"not assigned", GainMessage(kNone, 3, 7, all), std::nullopt},
        {"out-mode 0", GainMessage(0, 3, 7, all), std::nullopt},
        {"phantom on vc 3", PhantomMessage(kS16, 3, true, all), PackMidi(0xB0, 0x62, 0x60)},
        {"phantom off vc 3", PhantomMessage(kS16, 3, false, all), PackMidi(0xB0, 0x62, 0x20)},
        {"phantom slave vc 20", PhantomMessage(kS16, 20, true, all), PackMidi(0xB1, 0x63, 0x60)},
        {"phantom slave absent", PhantomMessage(kS16, 20, true, noSlave), std::nullopt},
        {"phantom vc 0", PhantomMessage(kS16, 0, true, all), std::nullopt},
        {"phantom vc 40", PhantomMessage(kS16, 40, true, all), std::nullopt},
        {"phantom RGC", PhantomMessage(kRgc, 3, true, all), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
    // From the low byte up this is 0xEE, 0x7E, 0x7E, the order in which a Windows short message
    // holds status and data.
    EXPECT_EQ(kProbeMessage, 0x7E7EEEu);
}

TEST(MidiMapping, DecodesOnlyTheS16ControlChanges) {
    using K = TMidiInput::TKind;
    // Decoding reverses the S-16 mapping: 0x54 on 0xB0 is channel 5, and 0x63 on 0xB1 is 16 + 4 =
    // 20. Both rows with status 0xEE count as probe answers although their data bytes differ.
    struct Case {
        uint32_t message;
        K kind;
        uint8_t vc;
        uint8_t value;
        bool probe;
    } cases[] = {
        {PackMidi(0xB0, 0x54, 0x0C), K::Gain, 5, 0x0C, false},
        {PackMidi(0xB1, 0x63, 0x7F), K::Phantom, 20, 0x7F, false},
        {PackMidi(0xB0, 0x20, 0x01), K::Other, 1, 0x01, false},
        {PackMidi(0xB2, 0x54, 0x0C), K::Other, 0, 0x0C, false},
        {PackMidi(0x90, 0x63, 0x7F), K::Other, 0, 0x7F, false},
        {PackMidi(0xEE, 0x7E, 0x7E), K::Other, 0, 0x7E, true},
        {PackMidi(0xEE, 0x54, 0x00), K::Other, 0, 0x00, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const TMidiInput in = DecodeMidiIn(c.message);
        // All four fields are compared for Other as well, since the value byte is handed on even
        // when the message is not a gain or phantom change.
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(in.virtualChannel, c.vc);
        EXPECT_EQ(in.value, c.value);
        EXPECT_EQ(in.probeAnswer, c.probe);
    }
}
