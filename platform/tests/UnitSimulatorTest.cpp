#include "SimulatorCommand.h"
#include "UnitSimulator.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using namespace tolvane::unitsim;

namespace {

TMidiMessage M(int status, int d1, int d2) {
    return {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(d1), static_cast<std::uint8_t>(d2)};
}

struct TStateCase {
    TMidiMessage message;
    TUnit unit;
    int input;
    int step;      // expected step afterwards
    bool phantom;  // expected phantom afterwards
};

}  // namespace

// Every row of the converter's message table, as the units take it.
TEST(UnitSimulator, TakesEveryKindOfConverterMessage) {
    const TStateCase cases[] = {
        {M(0xB0, 0x5A, 0x05), TUnit::Master, 11, 5, false},   // S-16 gain, master
        {M(0xB0, 0x50, 0x13), TUnit::Master, 1, 19, false},   // lowest controller, highest step
        {M(0xB0, 0x5F, 0x00), TUnit::Master, 16, 0, false},   // highest controller, step 0
        {M(0xB1, 0x53, 0x07), TUnit::Slave, 4, 7, false},     // S-16 gain, slave (virtual channel 20)
        {M(0xB0, 0x62, 0x60), TUnit::Master, 3, 0, true},     // S-16 phantom on, master
        {M(0xB1, 0x6F, 0x60), TUnit::Slave, 16, 0, true},     // S-16 phantom on, slave
        {M(0xB1, 0x18, 0x2A), TUnit::Rgc1, 1, 7, false},      // RGC unit 1 shares the slave's status
        {M(0xB2, 0x19, 0x2A), TUnit::Rgc2, 2, 7, false},      // virtual channel 10, step 7: B2 19 2A
        {M(0xB3, 0x1F, 0x72), TUnit::Rgc3, 8, 19, false},     // RGC unit 3, step 19
    };
    for (const TStateCase& c : cases) {
        TUnitSimulator sim({});
        sim.Receive(c.message, 100);
        EXPECT_EQ(sim.Input(c.unit, c.input).step, c.step) << HexText(c.message);
        EXPECT_EQ(sim.Input(c.unit, c.input).phantom, c.phantom) << HexText(c.message);
        EXPECT_EQ(sim.InvalidCount(), 0u) << HexText(c.message);
        // Nothing else changed.
        int changed = 0;
        for (TUnit u : kAllUnits)
            for (int i = 1; i <= InputCount(u); ++i)
                changed += sim.Input(u, i).step != 0 || sim.Input(u, i).phantom;
        EXPECT_EQ(changed, c.step != 0 || c.phantom ? 1 : 0) << HexText(c.message);
        EXPECT_TRUE(sim.TakeDue(1000).empty()) << "units do not echo the converter";
    }
}

TEST(UnitSimulator, PhantomSwitchesAtValue0x40) {
    TUnitSimulator sim({});
    const std::pair<int, bool> values[] = {{0x60, true}, {0x20, false}, {0x40, true}, {0x3F, false}, {0x7F, true},
                                           {0x00, false}};
    for (const auto& [value, on] : values) {
        sim.Receive(M(0xB0, 0x62, value), 0);
        EXPECT_EQ(sim.Input(TUnit::Master, 3).phantom, on) << value;
    }
    EXPECT_EQ(sim.InvalidCount(), 0u);
}

TEST(UnitSimulator, InvalidValuesAreCountedAndChangeNothing) {
    const TMidiMessage invalid[] = {
        M(0xB0, 0x5A, 20),    // S-16 step above 19
        M(0xB1, 0x50, 0x7F),  // slave step far out of range
        M(0xB0, 0x4F, 0x05),  // controller below the gain range
        M(0xB0, 0x70, 0x05),  // controller above the phantom range
        M(0xB0, 0x62, 0x80),  // data byte with the top bit set
        M(0xB1, 0x18, 0x2B),  // RGC value not divisible by 6
        M(0xB2, 0x19, 0x05),  // RGC value not divisible by 6
        M(0xB3, 0x1F, 120),   // RGC step 20
        M(0xB1, 0x20, 0x00),  // no such controller on the slave or RGC 1
        M(0xB2, 0x50, 0x05),  // S-16 controller on an RGC-only status
    };
    for (const TMidiMessage& m : invalid) {
        TUnitSimulator sim({});
        sim.Receive(M(0xB0, 0x5A, 0x05), 0);
        sim.Receive(M(0xB1, 0x18, 0x0C), 0);
        sim.Receive(m, 1);
        EXPECT_EQ(sim.InvalidCount(), 1u) << HexText(m);
        EXPECT_EQ(sim.Input(TUnit::Master, 11).step, 5) << HexText(m);
        EXPECT_EQ(sim.Input(TUnit::Rgc1, 1).step, 2) << HexText(m);
        EXPECT_FALSE(sim.Input(TUnit::Master, 3).phantom) << HexText(m);
        EXPECT_EQ(sim.Trace().back().meaning.substr(0, 8), "invalid:") << HexText(m);
    }
}

TEST(UnitSimulator, MessagesForNoUnitAreIgnoredNotCounted) {
    TUnitSimulator sim({});
    for (const TMidiMessage& m : {M(0x90, 0x3C, 0x40), M(0xB5, 0x18, 0x06), M(0xEE, 0x7E, 0x7D), M(0x5A, 0x05, 0x00)})
        sim.Receive(m, 0);
    EXPECT_EQ(sim.InvalidCount(), 0u);
    EXPECT_EQ(sim.ReceivedCount(), 4u);
    EXPECT_TRUE(sim.TakeDue(1000).empty());
}

TEST(UnitSimulator, RgcBaseMovesTheRgcUnits) {
    for (int base : {177, 180, 183, 186}) {
        TUnitSimulator sim({.rgcBase = base});
        sim.Receive(M(base, 0x18, 6), 0);
        sim.Receive(M(base + 1, 0x1A, 12), 0);
        sim.Receive(M(base + 2, 0x1F, 18), 0);
        EXPECT_EQ(sim.Input(TUnit::Rgc1, 1).step, 1) << base;
        EXPECT_EQ(sim.Input(TUnit::Rgc2, 3).step, 2) << base;
        EXPECT_EQ(sim.Input(TUnit::Rgc3, 8).step, 3) << base;
        EXPECT_EQ(sim.InvalidCount(), 0u) << base;
    }
    // With base 180 status B1 is only the slave's.
    TUnitSimulator sim({.rgcBase = 180});
    sim.Receive(M(0xB1, 0x18, 6), 0);
    EXPECT_EQ(sim.Input(TUnit::Rgc1, 1).step, 0);
    EXPECT_EQ(sim.InvalidCount(), 1u);
    for (int bad : {0, 176, 178, 187, 0xB0})
        EXPECT_THROW(TUnitSimulator({.rgcBase = bad}), std::invalid_argument) << bad;
}

TEST(UnitSimulator, ProbeIsAnsweredAfterTheDelayUnlessSilent) {
    TUnitSimulator sim({.probeDelayMs = 40});
    sim.Receive(M(0xEE, 0x7E, 0x7E), 1000);
    EXPECT_EQ(sim.NextDue(), 1040u);
    EXPECT_TRUE(sim.TakeDue(1039).empty());
    EXPECT_EQ(sim.TakeDue(1040), std::vector<TMidiMessage>{M(0xEE, 0x7E, 0x7E)});
    EXPECT_FALSE(sim.NextDue().has_value());
    EXPECT_EQ(sim.SentCount(), 1u);
    EXPECT_TRUE(sim.Trace().back().sent);
    EXPECT_EQ(sim.Trace().back().timeMs, 1040u);

    sim.SetSilent(true);
    sim.Receive(M(0xEE, 0x7E, 0x7E), 2000);
    EXPECT_TRUE(sim.TakeDue(5000).empty());

    // A probe taken before silencing is not answered once silent.
    sim.SetSilent(false);
    sim.Receive(M(0xEE, 0x7E, 0x7E), 6000);
    sim.SetSilent(true);
    EXPECT_TRUE(sim.TakeDue(7000).empty());

    // Woken, it answers again; silent from the start, it never does.
    sim.SetSilent(false);
    sim.Receive(M(0xEE, 0x7E, 0x7E), 8000);
    EXPECT_EQ(sim.TakeDue(8040).size(), 1u);
    TUnitSimulator quiet({.silent = true});
    quiet.Receive(M(0xEE, 0x7E, 0x7E), 0);
    EXPECT_TRUE(quiet.TakeDue(1000).empty());
    EXPECT_EQ(quiet.SentCount(), 0u);
}

TEST(UnitSimulator, FrontPanelChangesAreFedBackAsTheConverterDecodesThem) {
    TUnitSimulator sim({});
    EXPECT_TRUE(sim.TurnGain(TUnit::Master, 5, 12, 10));
    EXPECT_TRUE(sim.SwitchPhantom(TUnit::Slave, 4, 10));
    EXPECT_TRUE(sim.SwitchPhantom(TUnit::Slave, 4, 11));
    EXPECT_TRUE(sim.TurnGain(TUnit::Slave, 16, 3, 12));
    EXPECT_TRUE(sim.TurnGain(TUnit::Rgc2, 3, 7, 13));
    const std::vector<TMidiMessage> expected = {
        M(0xB0, 0x54, 0x0C),  // master input 5 step 12: [B0 54 0C]
        M(0xB1, 0x63, 0x7F),  // slave input 4 phantom on: [B1 63 7F]
        M(0xB1, 0x63, 0x00),  // and off again
        M(0xB1, 0x5F, 0x03),  // slave input 16 step 3
        M(0xB2, 0x1A, 0x2A),  // RGC 2 input 3 step 7, value 42
    };
    EXPECT_EQ(sim.TakeDue(13), expected);
    EXPECT_EQ(sim.Input(TUnit::Master, 5).step, 12);
    EXPECT_FALSE(sim.Input(TUnit::Slave, 4).phantom);

    // Clamped at the ends; no change, no feedback.
    EXPECT_TRUE(sim.TurnGain(TUnit::Master, 5, 19, 20));
    EXPECT_EQ(sim.TakeDue(20), std::vector<TMidiMessage>{M(0xB0, 0x54, 19)});
    EXPECT_TRUE(sim.TurnGain(TUnit::Master, 5, 1, 21));
    EXPECT_TRUE(sim.TurnGain(TUnit::Master, 1, -1, 21));
    EXPECT_TRUE(sim.TakeDue(21).empty());

    // No such input, and no phantom on an RGC.
    EXPECT_FALSE(sim.TurnGain(TUnit::Master, 17, 1, 30));
    EXPECT_FALSE(sim.TurnGain(TUnit::Rgc1, 9, 1, 30));
    EXPECT_FALSE(sim.TurnGain(TUnit::Rgc1, 0, 1, 30));
    EXPECT_FALSE(sim.SwitchPhantom(TUnit::Rgc3, 1, 30));
    EXPECT_TRUE(sim.TakeDue(30).empty());

    // A silent S-16 feeds nothing back; the RGC units still do.
    sim.SetSilent(true);
    EXPECT_TRUE(sim.TurnGain(TUnit::Master, 2, 1, 40));
    EXPECT_TRUE(sim.TurnGain(TUnit::Rgc1, 1, 1, 40));
    EXPECT_EQ(sim.TakeDue(40), std::vector<TMidiMessage>{M(0xB1, 0x18, 6)});
    EXPECT_EQ(sim.Input(TUnit::Master, 2).step, 1);
}

TEST(UnitSimulator, TraceRecordsEveryMessageWithTimeAndMeaning) {
    TUnitSimulator sim({.probeDelayMs = 5});
    std::vector<TTraceEntry> sunk;
    sim.SetTraceSink([&](const TTraceEntry& e) { sunk.push_back(e); });
    sim.Receive(M(0xB0, 0x5A, 0x05), 100);
    sim.Receive(M(0xEE, 0x7E, 0x7E), 200);
    sim.TakeDue(205);
    ASSERT_EQ(sunk.size(), 3u);
    EXPECT_EQ(sunk[0].timeMs, 100u);
    EXPECT_FALSE(sunk[0].sent);
    EXPECT_EQ(sunk[0].message, M(0xB0, 0x5A, 0x05));
    EXPECT_EQ(sunk[0].meaning, "S-16 master input 11 gain step 5 (10.0 dB)");
    EXPECT_EQ(sunk[1].meaning, "state probe");
    EXPECT_TRUE(sunk[2].sent);
    EXPECT_EQ(sunk[2].timeMs, 205u);
    EXPECT_EQ(sim.Trace().size(), 3u);

    for (int i = 0; i < 1500; ++i) sim.Receive(M(0x90, 0, 0), 300 + i);
    EXPECT_EQ(sim.Trace().size(), TUnitSimulator::kTraceKept);
    EXPECT_EQ(sim.Trace().back().timeMs, 1799u);
}

TEST(UnitSimulator, GainTexts) {
    EXPECT_EQ(GainText(TUnit::Master, 0), "-2.5");
    EXPECT_EQ(GainText(TUnit::Master, 1), "0.0");
    EXPECT_EQ(GainText(TUnit::Slave, 5), "10.0");
    EXPECT_EQ(GainText(TUnit::Master, 6), "12.5");
    EXPECT_EQ(GainText(TUnit::Master, 19), "45.0");
    EXPECT_EQ(GainText(TUnit::Rgc1, 0), "10");
    EXPECT_EQ(GainText(TUnit::Rgc3, 19), "48");
}

TEST(SimulatorCommand, ParsesAndAppliesLineCommands) {
    TUnitSimulator sim({});
    TSimCommand c;
    std::string error;
    ASSERT_TRUE(ParseSimCommand("turn master 11 +5", c, error)) << error;
    EXPECT_TRUE(ApplySimCommand(c, sim, 0));
    ASSERT_TRUE(ParseSimCommand("  turn rgc3 8 -1\r", c, error)) << error;
    EXPECT_TRUE(ApplySimCommand(c, sim, 0));
    ASSERT_TRUE(ParseSimCommand("phantom slave 16", c, error)) << error;
    EXPECT_TRUE(ApplySimCommand(c, sim, 0));
    EXPECT_EQ(sim.TakeDue(0), (std::vector<TMidiMessage>{M(0xB0, 0x5A, 5), M(0xB1, 0x6F, 0x7F)}));

    ASSERT_TRUE(ParseSimCommand("silent", c, error));
    ApplySimCommand(c, sim, 0);
    EXPECT_TRUE(sim.Silent());
    ASSERT_TRUE(ParseSimCommand("wake", c, error));
    ApplySimCommand(c, sim, 0);
    EXPECT_FALSE(sim.Silent());
    ASSERT_TRUE(ParseSimCommand("quit", c, error));
    EXPECT_FALSE(ApplySimCommand(c, sim, 0));

    for (const char* bad : {"", "turn", "turn master 17 1", "turn rgc1 9 1", "turn master 0 1", "turn master 1 20",
                            "turn master 1 x", "turn bogus 1 1", "phantom rgc1 1", "phantom master", "quit now",
                            "turn master 1 1 1", "turn master 1 99999999999"}) {
        error.clear();
        EXPECT_FALSE(ParseSimCommand(bad, c, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// Bounded fuzz: any three bytes from the network leave every input in range,
// and only probes are ever answered.
TEST(UnitSimulator, RandomMessagesKeepEveryInputInRange) {
    std::mt19937 random(161616);
    TUnitSimulator sim({.rgcBase = 180, .probeDelayMs = 0});
    std::uint64_t probes = 0;
    for (std::uint64_t t = 0; t < 50000; ++t) {
        const std::uint32_t r = random();
        // Bias towards the units' statuses so most messages reach a unit.
        const int status = (r & 3) ? 0xB0 + (r >> 2) % 8 : (r >> 2) & 0xFF;
        const TMidiMessage m = M(status, (r >> 10) & 0xFF, (r >> 18) & 0xFF);
        probes += m == M(0xEE, 0x7E, 0x7E);
        sim.Receive(m, t);
        for (const TMidiMessage& answer : sim.TakeDue(t)) EXPECT_EQ(answer, M(0xEE, 0x7E, 0x7E));
    }
    EXPECT_EQ(sim.SentCount(), probes);
    for (TUnit u : kAllUnits)
        for (int i = 1; i <= InputCount(u); ++i) {
            EXPECT_GE(sim.Input(u, i).step, 0);
            EXPECT_LE(sim.Input(u, i).step, kMaxStep);
        }
    EXPECT_GT(sim.InvalidCount(), 0u);
}
