// The real converter under Wine: its settings, devices, clients, MIDI and
// window, driven from this test over TCP and UDP.
#include <gtest/gtest.h>

#include "MidlarkHarness.h"
#include "TestWaits.h"

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "MidlarkCommands.h"

using namespace tolvane::converter;
using namespace tolvane::converter::test;
using namespace tolvane::protocol;

namespace {

TGainPacket B(int k, int b1, int b2, int b3) { return TGainPacket{uint8_t(k), uint8_t(b1), uint8_t(b2), uint8_t(b3)}; }

std::string P(const std::optional<TGainPacket>& p) {
    if (!p) return "(nothing)";
    return Hex(std::string(reinterpret_cast<const char*>(&*p), 4));
}

class MidlarkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TRegistryKey::Backup(); }
    static void TearDownTestSuite() { TRegistryKey::Restore(); }
    void SetUp() override { TRegistryKey::Delete(); }
    void TearDown() override { TRegistryKey::Delete(); }

    // Settings for the standard devices: the saved output and input names and a free port.
    void SeedStandardKey() {
        TRegistryKey::SetDword(L"PORT", port);
        TRegistryKey::SetString(L"Device", L"S-16 Sim Out");
        TRegistryKey::SetString(L"InDevice", L"S-16 Sim In");
    }
    std::wstring StandardConfig() {
        return WriteSimConfig({{"S-16 Sim Out", "port", midi.Port()}}, {{"S-16 Sim In", "", midiInPort}});
    }
    std::unique_ptr<TMidlark> Start(const std::wstring& config) {
        auto m = std::make_unique<TMidlark>(config);
        EXPECT_NE(m->Window(), nullptr) << "Midlark's window did not appear";
        return m;
    }
    std::unique_ptr<TClient> Connect() {
        auto c = std::make_unique<TClient>(port);
        EXPECT_TRUE(c->Connected());
        return c;
    }
    // Connects and checks the greeting.
    std::unique_ptr<TClient> ConnectOk() {
        auto c = Connect();
        EXPECT_EQ(P(c->Receive()), P(MakeMidiOk()));
        return c;
    }
    // A MIDI message known to go out (gain of channel 72 on virtual channel 16),
    // then the next datagram must be it: nothing else went out before.
    void ExpectNoMidiBefore(TClient& c) {
        c.Send(B(0x20, 72, 16, 2));
        c.Send(B(0x00, 0x18, 72, fence_ = static_cast<uint8_t>((fence_ + 1) % 20)));
        EXPECT_EQ(Hex(midi.Receive().value_or("")), Hex(Bytes({0xB0, 0x5F, fence_})));
    }

    uint16_t port = FreeTcpPort();
    TUdpPeer midi;   // the units' MIDI input: what the converter sends
    TUdpPeer units;  // the units' MIDI output: what the converter receives
    uint16_t midiInPort = FreeUdpPort();
    uint8_t fence_ = 0;
};

}  // namespace

TEST_F(MidlarkTest, FirstStartWithoutKeyStartsRestoredAndSavesTheFirstStartValues) {
    // Nothing is read: port 14 (not used here), every out-mode 0, labels empty.
    auto m = Start(StandardConfig());
    EXPECT_FALSE(IsIconic(m->Window()));
    EXPECT_EQ(m->Caption().rfind(L"Tolvane: ", 0), 0u);
    for (int k = 1; k <= 16; ++k) EXPECT_EQ(m->Label(k), L"") << k;
    EXPECT_EQ(m->StatusPanel(1), L"MIDI out ok");
    ASSERT_EQ(m->Close(), 0u);

    EXPECT_EQ(TRegistryKey::GetDword(L"PORT"), 14u);
    EXPECT_EQ(TRegistryKey::GetString(L"Device"), L"");
    EXPECT_EQ(TRegistryKey::GetDword(L"Werte 1"), 0u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Mode 72"), 0u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Patch 40"), 40u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Bank 8"), 8u);
    EXPECT_EQ(TRegistryKey::GetDword(L"RGCBase"), 0u);
    for (const wchar_t* off : {L"useMidiIn", L"useU1", L"useU2", L"useU3", L"useSlave", L"StateCheck",
                               L"SyncOnConnect", L"SyncOnStart", L"SyncFirst"})
        EXPECT_EQ(TRegistryKey::GetDword(off), 0u) << off;
}

TEST_F(MidlarkTest, KeyWithoutValuesUsesTheValueDefaults) {
    TRegistryKey::SetDword(L"PORT", port);
    auto m = Start(StandardConfig());
    EXPECT_FALSE(IsIconic(m->Window()));  // no saved device name matched
    auto c = ConnectOk();
    for (int k = 1; k <= 16; ++k) EXPECT_EQ(m->Label(k), L"---") << k;
    ASSERT_EQ(m->Close(), 0u);

    EXPECT_EQ(TRegistryKey::GetDword(L"PORT"), port);
    EXPECT_EQ(TRegistryKey::GetDword(L"Werte 5"), 255u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Mode 5"), 1u);
    EXPECT_EQ(TRegistryKey::GetDword(L"RGCBase"), 177u);
    for (const wchar_t* on : {L"useMidiIn", L"useU1", L"useU2", L"useU3"}) EXPECT_EQ(TRegistryKey::GetDword(on), 1u);
    for (const wchar_t* off : {L"useSlave", L"StateCheck", L"SyncOnConnect", L"SyncOnStart", L"SyncFirst"})
        EXPECT_EQ(TRegistryKey::GetDword(off), 0u) << off;
}

TEST_F(MidlarkTest, SavedVirtualChannelsCountOnlyWithStartZeroOff) {
    SeedStandardKey();
    TRegistryKey::SetDword(L"Patch 11", 20);
    TRegistryKey::SetDword(L"useSlave", 1);
    {
        auto m = Start(StandardConfig());
        EXPECT_TRUE(IsIconic(m->Window()));  // the saved device was found
        auto c = ConnectOk();
        c->Send(MakeGainS16(11, 5));
        EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 5A 05");
        ASSERT_EQ(m->Close(), 0u);
    }
    TRegistryKey::SetDword(L"Start_Zero", 0);
    TRegistryKey::SetDword(L"Patch 11", 20);  // written back as 11 at the first exit
    {
        auto m = Start(StandardConfig());
        auto c = ConnectOk();
        c->Send(MakeGainS16(11, 6));
        EXPECT_EQ(Hex(midi.Receive().value_or("")), "B1 53 06");
        c->Send(MakeSyncRequest(11, 11));
        const auto lines = c->Receive(3);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(P(lines[1]), P(B(0x21, 11, 20, 2)));
        ASSERT_EQ(m->Close(), 0u);
    }
    EXPECT_EQ(TRegistryKey::GetDword(L"Patch 11"), 20u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Werte 11"), 6u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Mode 11"), 2u);
}

TEST_F(MidlarkTest, OutputDeviceIsTheLastHardwarePortWithTheSavedName) {
    SeedStandardKey();
    TRegistryKey::SetString(L"Device", L"s-16 twin");
    TUdpPeer synth, first;
    auto m = Start(WriteSimConfig({{"S-16 Twin", "synth", synth.Port()},
                                   {"S-16 Twin", "port", first.Port()},
                                   {"S-16 TWIN", "port", midi.Port()}},
                                  {{"S-16 Sim In", "", midiInPort}}));
    EXPECT_TRUE(IsIconic(m->Window()));
    DWORD_PTR count = 0;
    SendMessageTimeoutW(m->Control(idComboBox1), CB_GETCOUNT, 0, 0, SMTO_BLOCK, 5000, &count);
    EXPECT_EQ(count, 2u);  // the synthesizer is not listed
    EXPECT_TRUE(IsWindowEnabled(m->Control(idComboBox1)));
    auto c = ConnectOk();
    c->Send(MakeGainS16(1, 3));
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 50 03");
    EXPECT_FALSE(first.Receive(100ms));
    EXPECT_FALSE(synth.Receive(10ms));
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, OneOutputDisablesTheListAndNoneLeavesMidiClosed) {
    SeedStandardKey();
    {
        auto m = Start(WriteSimConfig({{"S-16 Sim Out", "port", midi.Port()}}, {}));
        EXPECT_FALSE(IsWindowEnabled(m->Control(idComboBox1)));
        EXPECT_FALSE(IsWindowVisible(m->Control(idCbMidiIn)));  // no input device
        EXPECT_EQ(m->StatusPanel(1), L"MIDI out ok");
        ASSERT_EQ(m->Close(), 0u);
    }
    EXPECT_EQ(TRegistryKey::GetDword(L"useMidiIn"), 0u);
    {
        auto m = Start(WriteSimConfig({{"Soft Synth", "synth", midi.Port()}}, {{"S-16 Sim In", "", midiInPort}}));
        EXPECT_FALSE(IsIconic(m->Window()));
        EXPECT_EQ(m->StatusPanel(1), L"No valid MIDI device found");
        auto c = Connect();
        EXPECT_EQ(P(c->Receive()), P(MakeMidiFailure()));
        EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"1 Clients online"; }));
        c->Send(MakeGainS16(1, 3));
        EXPECT_TRUE(c->ExpectNothingPending());
        EXPECT_FALSE(midi.Receive(100ms));
        ASSERT_EQ(m->Close(), 0u);
    }
}

TEST_F(MidlarkTest, RequestsReachTheUnitsAndTheOtherClients) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk(), b = ConnectOk(), c = ConnectOk();
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"3 Clients online"; }));

    auto toOthers = [&](const TGainPacket& sent, const TGainPacket& echo) {
        b->Send(sent);
        EXPECT_EQ(P(a->Receive()), P(echo));
        EXPECT_EQ(P(c->Receive()), P(echo));
    };
    // Channel 11: S-16, virtual channel 11, step 5.
    toOthers(B(0x20, 11, 11, 2), B(0x21, 11, 11, 2));
    toOthers(MakeGainS16(11, 5), B(0x00, 0x8F, 11, 5));
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 5A 05");
    EXPECT_TRUE(b->ExpectNothingPending());  // the sender gets nothing back
    // A refused step is still relayed, and sends nothing.
    toOthers(MakeGainS16(11, 25), B(0x00, 0x8F, 11, 25));
    ExpectNoMidiBefore(*b);
    a->Receive(2), c->Receive(2);
    // Phantom power, posted to the unit.
    toOthers(MakePhantom(11, true), B(0x51, 11, 0xFF, 0));
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 6A 60");
    EXPECT_TRUE(WaitUntil([&] { return m->Label(11) == L"10dB P"; })) << m->Label(11).c_str();
    // RGC channel 40 on virtual channel 10: unit 2.
    toOthers(B(0x20, 40, 10, 3), B(0x21, 40, 10, 3));
    toOthers(MakeGainRGC(40, 7), B(0x00, 0x8F, 40, 7));
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B2 19 2A");
    // A slave channel without the slave sends nothing; RGC 25..32 neither.
    toOthers(B(0x20, 12, 20, 2), B(0x21, 12, 20, 2));
    toOthers(MakeGainS16(12, 4), B(0x00, 0x8F, 12, 4));
    toOthers(B(0x20, 13, 26, 3), B(0x21, 13, 26, 3));
    toOthers(MakeGainRGC(13, 4), B(0x00, 0x8F, 13, 4));
    ExpectNoMidiBefore(*b);
    a->Receive(2), c->Receive(2);
    // Relays of what the converter does not interpret.
    for (auto p : {MakeStereoLink(1, 2, true), MakeLabelChar(3, 1, 'K'), MakePresetValue(2, 9),
                   MakePresetLabelChar(2, 40, 'z')})
        toOthers(p, p);
    // Recall safe: relayed for 1..72, nothing for 0 and 73.
    toOthers(MakeRecallSafe(11, true), B(0x39, 11, 0xFF, 0));
    EXPECT_TRUE(WaitUntil([&] { return m->Label(11) == L"*10dB P"; }));
    // Block assignment: echoed only when it changes.
    b->Send(MakeBlockAssign(1, 1));
    toOthers(MakeBlockAssign(1, 4), B(0x1A, 1, 4, 0));
    // Channels and blocks outside the tables, garbage kinds: dropped.
    for (auto p : {MakeRecallSafe(0, true), MakeRecallSafe(73, true), MakePhantom(0, true), MakePhantom(73, true),
                   B(0x20, 0, 5, 2), B(0x20, 73, 5, 2), B(0x1B, 0, 3, 0), B(0x1B, 9, 3, 0), B(0x00, 0x77, 1, 1),
                   B(0x99, 1, 2, 3), B(0x22, 0x45, 0, 0)})
        b->Send(p);
    EXPECT_TRUE(a->ExpectNothingPending());
    EXPECT_TRUE(c->ExpectNothingPending());

    // Sync answer: gains, patch lines with kind 0x21, phantom lines.
    a->Send(MakeSyncRequest(0, 0xFF));
    const auto lines = a->Receive(216);
    ASSERT_EQ(lines.size(), 216u);
    EXPECT_EQ(P(lines[10]), P(B(0x00, 0x8F, 11, 5)));
    EXPECT_EQ(P(lines[72 + 10]), P(B(0x21, 11, 11, 2)));
    EXPECT_EQ(P(lines[72 + 39]), P(B(0x21, 40, 10, 3)));
    EXPECT_EQ(P(lines[144 + 10]), P(B(0x51, 11, 0xFF, 0)));
    EXPECT_EQ(P(lines[144 + 72 - 1]), P(B(0x51, 72, 0x00, 0)));
    EXPECT_TRUE(b->ExpectNothingPending());

    // pkDisconnect closes the sender's connection only.
    b->Send(MakeDisconnect());
    EXPECT_TRUE(b->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"2 Clients online"; }));
    EXPECT_TRUE(m->LogContains(L"Client 127.0.0.1 disconnected"));
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, MidiFeedbackReachesEveryClient) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk(), b = ConnectOk();
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Midi-in open"); }));
    units.SendTo(midiInPort, Bytes({0xB0, 0x54, 0x0C}));
    EXPECT_EQ(P(a->Receive()), P(B(0x00, 0x8F, 5, 0x0C)));
    EXPECT_EQ(P(b->Receive()), P(B(0x00, 0x8F, 5, 0x0C)));
    // Channel 40 becomes the lowest channel on virtual channel 20.
    a->Send(B(0x20, 20, 1, 2));
    a->Send(B(0x20, 40, 20, 2));
    b->Receive(2);
    units.SendTo(midiInPort, Bytes({0xB1, 0x63, 0x7F}));
    EXPECT_EQ(P(a->Receive()), P(B(0x51, 40, 0xF0, 0)));
    EXPECT_EQ(P(b->Receive()), P(B(0x51, 40, 0xF0, 0)));
    // Other statuses change no channel.
    units.SendTo(midiInPort, Bytes({0xB2, 0x54, 0x0C}));
    units.SendTo(midiInPort, Bytes({0x90, 0x60, 0x7F}));
    EXPECT_TRUE(a->ExpectNothingPending());
    ASSERT_EQ(m->Close(), 0u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Werte 5"), 12u);
}

TEST_F(MidlarkTest, StateCheckReportsTheS16OfflineAndOnlineAgainWithResync) {
    SeedStandardKey();
    TRegistryKey::SetDword(L"StateCheck", 1);
    TRegistryKey::SetDword(L"SyncOnConnect", 1);
    auto m = Start(StandardConfig());
    EXPECT_EQ(m->StatusPanel(0), L"S-16 online");
    auto c = ConnectOk();
    c->Send(B(0x20, 3, 3, 2));
    c->Send(MakeGainS16(3, 4));
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 52 04");
    // The first probe goes unanswered.
    EXPECT_EQ(Hex(midi.Receive(5s).value_or("")), "EE 7E 7E");
    EXPECT_EQ(P(c->Receive()), P(MakeMidiFailure()));
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(0) == L"S-16 offline"; }));
    // The S-16 answers: online again, and its channels are sent again.
    units.SendTo(midiInPort, Bytes({0xEE, 0x7E, 0x7E}));
    EXPECT_EQ(P(c->Receive()), P(MakeMidiOk()));
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(0) == L"S-16 online"; }));
    std::vector<std::string> resync;
    WaitUntil([&] {
        if (auto d = midi.Receive(100ms); d && *d != Bytes({0xEE, 0x7E, 0x7E})) resync.push_back(Hex(*d));
        return resync.size() >= 2;
    });
    EXPECT_EQ(resync, (std::vector<std::string>{"B0 52 04", "B0 62 20"}));
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, ResetAllZeroesEveryUnitAndRefreshesEveryClient) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk(), b = ConnectOk();
    a->Send(B(0x20, 1, 1, 2));
    a->Send(MakeGainS16(1, 7));
    a->Send(MakePhantom(1, true));
    a->Send(B(0x20, 2, 2, 3));
    a->Send(MakeGainRGC(2, 9));
    b->Receive(5);
    midi.Drain(200ms);
    m->Click(idButton3);
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 50 00");
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B1 19 00");
    for (auto* c : {a.get(), b.get()}) {
        const auto lines = c->Receive(144);
        ASSERT_EQ(lines.size(), 144u);
        for (int ch = 1; ch <= 72; ++ch) {
            EXPECT_EQ(P(lines[ch - 1]), P(B(0x00, 0x8F, ch, 0)));
            EXPECT_EQ(P(lines[71 + ch]), P(B(0x00, 0x51, ch, ch == 1 ? 0x60 : 0x14)));
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return m->Label(1) == L"-2.5dB P" || m->Label(1) == L"-2,5dB P"; }));
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, ShutdownTellsEveryClientOfflineThenShutdownAndSavesTheTable) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk(), b = ConnectOk();
    a->Send(MakeGainRGC(9, 13));
    b->Receive();
    ASSERT_EQ(m->Close(), 0u);
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_EQ(P(c->Receive()), P(MakeMidiFailure()));
        EXPECT_EQ(P(c->Receive()), P(MakeShutdown()));
        EXPECT_TRUE(c->WaitClosed());
    }
    EXPECT_EQ(TRegistryKey::GetDword(L"Werte 9"), 13u);
    EXPECT_EQ(TRegistryKey::GetDword(L"Mode 9"), 3u);
    EXPECT_EQ(TRegistryKey::GetString(L"Device"), L"S-16 Sim Out");
    EXPECT_EQ(TRegistryKey::GetString(L"InDevice"), L"S-16 Sim In");
    EXPECT_EQ(TRegistryKey::GetDword(L"PORT"), port);
}

TEST_F(MidlarkTest, ControlsOnTheFormShowItsColourAndTheStatusBarIs19High) {
    // First start: the window opens restored and every label is empty.
    auto m = Start(StandardConfig());
    const HWND w = m->Window();
    ASSERT_FALSE(IsIconic(w));
    SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    const COLORREF form = GetSysColor(COLOR_WINDOW);
    ASSERT_NE(form, GetSysColor(COLOR_BTNFACE));
    struct Spot {
        const char* what;
        int id;
        int x, y;  // in the control
    };
    const Spot spots[] = {
        {"first label", idLabel1, 20, 7},
        {"last label", idLabel1 + 15, 40, 2},
        {"radio item \"17\" right of its text", idGbChannelItem1 + 1, 38, 8},
        {"radio item \"49\" right of its text", idGbChannelItem1 + 3, 40, 3},
        {"inside the radio group, left of the items", idGbChannel, 4, 22},
    };
    for (const Spot& s : spots) {
        const HWND c = m->Control(s.id);
        POINT p{s.x, s.y};
        MapWindowPoints(c, w, &p, 1);
        COLORREF seen = 0;
        EXPECT_TRUE(WaitUntil([&] { return (seen = ScreenPixel(w, p.x, p.y)) == form; }, 3s))
            << s.what << ": " << std::hex << seen << " instead of " << form;
    }
    // The status bar: 19 high along the bottom edge.
    RECT bar, client;
    GetWindowRect(m->Control(idStatusBar1), &bar);
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&bar), 2);
    GetClientRect(w, &client);
    EXPECT_EQ(bar.bottom - bar.top, 19);
    EXPECT_EQ(bar.bottom, client.bottom);
    EXPECT_EQ(bar.right - bar.left, client.right);
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, DebugModeLogsRequestsAndResponses) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk();
    m->Command(idDebugmode);
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"*** Debug ON ***"); }));
    a->Send(B(0x00, 0x18, 0x0B, 0x05));
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Response: 11, val: 5"); }));
    const std::wstring log = m->Log();
    const auto request = log.find(L"Request from ID: 0: 00 18 0B 05");
    ASSERT_NE(request, std::wstring::npos);
    EXPECT_LT(request, log.find(L"Response: 11, val: 5"));
    m->Command(idDebugmode);
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"*** Debug OFF ***"); }));
    m->Click(idButton4);
    EXPECT_TRUE(WaitUntil([&] { return m->Log().empty(); }));
    m->Click(idButton5);
    EXPECT_TRUE(WaitUntil([&] { return m->Log().rfind(L"*** ", 0) == 0; }));
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, TheLogKeepsItsLast5000Lines) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk(), b = ConnectOk();
    m->Command(idDebugmode);
    ASSERT_TRUE(WaitUntil([&] { return m->LogContains(L"*** Debug ON ***"); }));
    // 3000 gains on channel 11 in one stream: a request and a response line each.
    constexpr int kGains = 3000;
    std::string stream;
    for (int i = 0; i < kGains; ++i) {
        const TGainPacket p = MakeGainS16(11, uint8_t(i % 20));
        stream.append(reinterpret_cast<const char*>(&p), 4);
    }
    a->SendRaw(stream);
    ASSERT_EQ(b->Receive(kGains, 30s).size(), size_t(kGains));
    const auto response = [](int i) { return L"Response: 11, val: " + std::to_wstring(i % 20); };
    const auto request = [](int i) {
        const wchar_t* hex = L"0123456789ABCDEF";
        return std::wstring(L"Request from ID: 0: 00 18 0B ") + hex[(i % 20) >> 4] + hex[(i % 20) & 15];
    };
    std::wstring log;
    EXPECT_TRUE(WaitUntil([&] {
        log = m->Log();
        return log.size() >= 20 && log.compare(log.size() - response(kGains - 1).size(), std::wstring::npos,
                                               response(kGains - 1)) == 0;
    }));
    std::vector<std::wstring> lines;
    for (size_t start = 0;;) {
        const size_t end = log.find(L"\r\n", start);
        lines.push_back(log.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 2;
    }
    // The oldest lines have left from the top: the last 2500 requests remain.
    ASSERT_EQ(lines.size(), 5000u);
    for (int k = 0; k < 2500; ++k) {
        const int i = kGains - 2500 + k;
        ASSERT_EQ(lines[2 * k], request(i)) << k;
        ASSERT_EQ(lines[2 * k + 1], response(i)) << k;
    }
    // After "CLEAR" the log starts afresh.
    m->Click(idButton4);
    m->Command(idDebugmode);
    EXPECT_TRUE(WaitUntil([&] { return m->Log() == L"*** Debug OFF ***"; })) << m->Log().substr(0, 200).c_str();
    // The operator types into the log; the next line still goes below it.
    PostMessageW(m->Control(idMemo1), WM_CHAR, L'x', 1);
    EXPECT_TRUE(WaitUntil([&] { return m->Log() == L"*** Debug OFF ***x"; }));
    m->Click(idButton5);  // "MARK"
    EXPECT_TRUE(WaitUntil([&] {
        log = m->Log();
        return log.rfind(L"*** Debug OFF ***x\r\n*** ", 0) == 0 && log.size() > 30 &&
               log.compare(log.size() - 4, 4, L" ***") == 0;
    })) << log.substr(0, 200).c_str();
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, BusyPortIsLoggedAndSetIpPortMovesTheServer) {
    // Another program holds the saved port.
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(holder, 1);
    SeedStandardKey();
    auto m = Start(StandardConfig());
    ASSERT_TRUE(m->Running());
    EXPECT_FALSE(m->LogContains(L"Current network port"));
    EXPECT_FALSE(m->Log().empty());  // the error text

    auto enterPort = [&](const std::wstring& text) {
        m->Click(idButton2);
        DWORD pid = 0;
        GetWindowThreadProcessId(m->Window(), &pid);
        HWND query = FindProcessWindow(pid, L"Change Port");
        ASSERT_NE(query, nullptr);
        // The caption appears with the window, before its edit box is made.
        HWND edit = nullptr;
        EXPECT_TRUE(WaitUntil([&] { return (edit = FindWindowExW(query, nullptr, L"Edit", nullptr)) != nullptr; }));
        ASSERT_NE(edit, nullptr);
        DWORD_PTR r;
        SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_BLOCK, 5000, &r);
        SendMessageTimeoutW(query, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_BLOCK, 5000, &r);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(query); }));
    };
    // Refused entries change nothing.
    enterPort(L"70000");
    EXPECT_FALSE(m->LogContains(L"Stop Server"));

    const uint16_t second = FreeTcpPort();
    enterPort(std::to_wstring(second));
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Current network port: " + std::to_wstring(second)); }));
    closesocket(holder);
    port = second;
    auto a = ConnectOk();
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"1 Clients online"; }));

    // With a client the question is asked; on Yes the client is dropped.
    const uint16_t third = FreeTcpPort();
    enterPort(std::to_wstring(third));
    DWORD pid = 0;
    GetWindowThreadProcessId(m->Window(), &pid);
    HWND box = FindProcessWindow(pid, L"Change TCP/IP PORT");
    ASSERT_NE(box, nullptr);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Current network port: " + std::to_wstring(third)); }));
    const std::wstring log = m->Log();
    EXPECT_LT(log.find(L"Stop Server"), log.find(L"Current network port: " + std::to_wstring(third)));
    port = third;
    auto b = ConnectOk();
    ASSERT_EQ(m->Close(), 0u);
    EXPECT_EQ(TRegistryKey::GetDword(L"PORT"), third);
}

TEST_F(MidlarkTest, ClicksQueuedBehindTheCloseDoNotInterruptTheShutdown) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk(), b = ConnectOk();
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"2 Clients online"; }));
    // The shutdown handles pending messages between the clients: these
    // clicks come up in the middle of it and change nothing.
    PostMessageW(m->Window(), WM_CLOSE, 0, 0);
    m->Click(idButton2);  // "SET IP-PORT"
    m->Click(idButton1);  // "START MIDI"
    ASSERT_EQ(m->Close(10s), 0u);
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_EQ(P(c->Receive()), P(MakeMidiFailure()));
        EXPECT_EQ(P(c->Receive()), P(MakeShutdown()));
        EXPECT_TRUE(c->WaitClosed());
    }
    EXPECT_EQ(TRegistryKey::GetDword(L"PORT"), port);
}

TEST_F(MidlarkTest, BadBytesAndAbruptPeersLeaveTheTablesIntact) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk();
    a->Send(B(0x20, 7, 7, 2));
    a->Send(MakeGainS16(7, 9));
    a->Send(MakePhantom(7, true));
    a->Send(MakeSyncRequest(1, 72));
    const auto before = a->Receive(216);
    ASSERT_EQ(before.size(), 216u);
    {
        TClient partial(port);
        partial.SendRaw(Bytes({0x00, 0x18}));  // half a message, then gone
    }
    {
        // Random bytes under kinds that change nothing, and numbers outside the tables.
        TClient junk(port);
        std::string bytes;
        uint32_t seed = 12345;
        for (int i = 0; i < 1024; ++i) {
            seed = seed * 1103515245u + 12345u;
            bytes.push_back(static_cast<char>(0x40 + (seed >> 24) % 0x3F));  // 0x40..0x7E
            for (int k = 0; k < 3; ++k) bytes.push_back(static_cast<char>(seed >> (8 * k)));
        }
        for (auto p : {MakePhantom(0, true), MakePhantom(200, true), B(0x20, 0, 9, 3), B(0x20, 99, 9, 3),
                       B(0x1B, 0, 5, 0), B(0x1B, 200, 5, 0), MakeRecallSafe(73, true), MakeGainS16(7, 20),
                       MakeGainRGC(250, 3)})
            bytes.append(reinterpret_cast<const char*>(&p), 4);
        junk.SendRaw(bytes);
        junk.Receive();  // greeting
        EXPECT_TRUE(junk.ExpectNothingPending());
        junk.Abort();
    }
    {
        TClient rude(port);
        rude.SendRaw(Bytes({0x1B, 0x02}));
        rude.Abort();
    }
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"1 Clients online"; }));
    // Only the two refused gains were relayed.
    EXPECT_EQ(P(a->Receive()), P(B(0x00, 0x8F, 7, 20)));
    EXPECT_EQ(P(a->Receive()), P(B(0x00, 0x8F, 250, 3)));
    a->Send(MakeSyncRequest(1, 72));
    const auto after = a->Receive(216);
    ASSERT_EQ(after.size(), 216u);
    for (size_t i = 0; i < 216; ++i) EXPECT_EQ(P(after[i]), P(before[i])) << i;
    ASSERT_EQ(m->Close(), 0u);
}

TEST_F(MidlarkTest, MessagesArrivingTogetherKeepTheirOrderOnMidiAndAtTheOtherClients) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto a = ConnectOk(), b = ConnectOk();
    std::string burst;
    for (auto p : {B(0x20, 3, 3, 2), MakeGainS16(3, 1), MakePhantom(3, true), MakeGainS16(3, 2), MakeLabelChar(3, 1, 'x'),
                   MakeSyncRequest(3, 3), MakeGainS16(3, 3)})
        burst.append(reinterpret_cast<const char*>(&p), 4);
    a->SendRaw(burst);
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 52 01");
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 62 60");
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 52 02");
    EXPECT_EQ(Hex(midi.Receive().value_or("")), "B0 52 03");
    const auto echoes = b->Receive(6);
    ASSERT_EQ(echoes.size(), 6u);
    const TGainPacket expected[] = {B(0x21, 3, 3, 2), B(0x00, 0x8F, 3, 1), B(0x51, 3, 0xFF, 0),
                                    B(0x00, 0x8F, 3, 2), MakeLabelChar(3, 1, 'x'), B(0x00, 0x8F, 3, 3)};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(P(echoes[i]), P(expected[i])) << i;
    // The sync answer saw the step of the gain before it.
    EXPECT_EQ(P(a->Receive()), P(B(0x00, 0x8F, 3, 2)));
    ASSERT_EQ(m->Close(), 0u);
}

namespace {

// The i-th message of a flood from one client: mostly label characters
// (relayed only), every fourth a gain on channels 1..16 (MIDI and an echo).
TGainPacket FloodMessage(int i) {
    if (i % 4 == 0) return MakeGainS16(uint8_t(1 + (i / 4) % 16), uint8_t((i / 64) % 20));
    return MakeLabelChar(uint8_t(1 + i % 72), uint8_t(i % 8), uint8_t('A' + i % 26));
}
TGainPacket FloodEcho(int i) {
    const TGainPacket m = FloodMessage(i);
    return m.Kind == 0x00 ? MakeGainEcho(m.B2, m.B3) : m;
}

// Asks the window every 20 ms, on a thread of its own, whether it answers
// within 3 s (stretched by TOLVANE_TEST_WAIT_SCALE). A window thread held by
// a client that never reads stays held until that client is dropped, 5 s
// after it stopped taking bytes; a busy machine's scheduling delays stay well
// below the bound.
class TWindowWatcher {
public:
    explicit TWindowWatcher(HWND window)
        : thread_([this, window] {
              while (!stop_) {
                  DWORD_PTR r;
                  if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, tolvane::test::ScaledMillis(3s), &r))
                      ++late_;
                  ++asked_;
                  Sleep(20);
              }
          }) {}
    ~TWindowWatcher() { Stop(); }
    // Stops asking: whether the window was asked and answered every time.
    ::testing::AssertionResult AnsweredEveryTime() {
        Stop();
        if (asked_ == 0) return ::testing::AssertionFailure() << "the window was never asked";
        if (late_ > 0)
            return ::testing::AssertionFailure()
                   << "the window did not answer within 3 s " << late_ << " times of " << asked_;
        return ::testing::AssertionSuccess();
    }

private:
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0}, late_{0};
    std::thread thread_;
};

// Reads `count` messages of a flood on its own thread; the index of the
// first one out of order, or -1.
class TFloodReader {
public:
    TFloodReader(TClient& c, int first, int count)
        : thread_([this, &c, first, count] {
              for (int i = first; i < first + count; ++i) {
                  const auto p = c.Receive(60s);
                  if (!p || *p != FloodEcho(i)) {
                      wrong_ = i;
                      return;
                  }
              }
          }) {}
    int Join() {
        thread_.join();
        return wrong_;
    }

private:
    int wrong_ = -1;
    std::thread thread_;
};

void SendFlood(TClient& c, int first, int count) {
    std::string chunk;
    for (int i = first; i < first + count; ++i) {
        const TGainPacket p = FloodMessage(i);
        chunk.append(reinterpret_cast<const char*>(&p), 4);
        if (chunk.size() == 1024 || i == first + count - 1) {
            c.SendRaw(chunk);
            chunk.clear();
        }
    }
}

}  // namespace

TEST_F(MidlarkTest, AClientThatNeverReadsIsDroppedWhileTheOthersKeepUpAndTheWindowAnswers) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto sender = ConnectOk(), r1 = ConnectOk(), r2 = ConnectOk();
    // Connects with a small receive buffer and never reads a byte.
    auto stuck = std::make_unique<TClient>(port, 1024);
    ASSERT_TRUE(stuck->Connected());
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"4 Clients online"; }));

    // The window answers all along.
    TWindowWatcher watcher(m->Window());

    // 400 KB: far more than the stuck client's sockets and queue hold.
    constexpr int kFlood = 100000;
    {
        TFloodReader a(*r1, 0, kFlood), b(*r2, 0, kFlood);
        SendFlood(*sender, 0, kFlood);
        EXPECT_EQ(a.Join(), -1) << "first echo missing or out of order at the first reader";
        EXPECT_EQ(b.Join(), -1) << "first echo missing or out of order at the second reader";
    }
    // Dropped when its queue overflowed, or 5 s after it stopped taking bytes.
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Client: 127.0.0.1 disconnected (not reading)"); }, 15s));
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"3 Clients online"; }));
    // The others are served as before.
    r1->Send(MakeGainS16(20, 3));
    EXPECT_EQ(P(sender->Receive()), P(B(0x00, 0x8F, 20, 3)));
    EXPECT_EQ(P(r2->Receive()), P(B(0x00, 0x8F, 20, 3)));

    // Another client stops reading just before the program is closed: the
    // close does not wait for it.
    stuck = std::make_unique<TClient>(port, 1024);
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"4 Clients online"; }));
    {
        TFloodReader a(*r1, kFlood, 8000), b(*r2, kFlood, 8000);
        SendFlood(*sender, kFlood, 8000);
        EXPECT_EQ(a.Join(), -1);
        EXPECT_EQ(b.Join(), -1);
    }
    EXPECT_TRUE(watcher.AnsweredEveryTime());
    const auto closing = std::chrono::steady_clock::now();
    ASSERT_EQ(m->Close(10s), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, tolvane::test::ScaledWait(2s));
    for (auto* c : {r1.get(), r2.get(), sender.get()}) {
        EXPECT_EQ(P(c->Receive()), P(MakeMidiFailure()));
        EXPECT_EQ(P(c->Receive()), P(MakeShutdown()));
    }
}

TEST_F(MidlarkTest, AClientThatReadsLateGetsEveryRelayInOrderAndIsNotDropped) {
    SeedStandardKey();
    auto m = Start(StandardConfig());
    auto sender = ConnectOk(), steady = ConnectOk();
    // Small receive buffers: what these two do not take waits in the converter.
    auto late = std::make_unique<TClient>(port, 4096);
    ASSERT_TRUE(late->Connected());
    EXPECT_EQ(P(late->Receive()), P(MakeMidiOk()));
    auto stuck = std::make_unique<TClient>(port, 4096);
    ASSERT_TRUE(stuck->Connected());
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"4 Clients online"; }));

    // 240 KB, far more than the late client's sockets hold. It takes nothing
    // until the steady client has every echo (at most 3 s, less than the
    // time after which a client that takes nothing is dropped), then reads.
    constexpr int kFlood = 60000;
    std::atomic<bool> steadyDone{false};
    int lateWrong = -1;
    std::thread lateReader([&] {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!steadyDone && std::chrono::steady_clock::now() < until) Sleep(10);
        for (int i = 0; i < kFlood; ++i) {
            const auto p = late->Receive(30s);
            if (!p || *p != FloodEcho(i)) {
                lateWrong = i;
                return;
            }
        }
    });
    {
        TFloodReader a(*steady, 0, kFlood);
        SendFlood(*sender, 0, kFlood);
        EXPECT_EQ(a.Join(), -1) << "first echo missing or out of order at the steady reader";
    }
    steadyDone = true;
    lateReader.join();
    EXPECT_EQ(lateWrong, -1) << "first echo missing or out of order at the late reader";
    // Only the client that never reads is dropped, once it took nothing for 5 s.
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Client: 127.0.0.1 disconnected (not reading)"); }, 15s));
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"3 Clients online"; }));
    sender->Send(MakeGainS16(20, 3));
    EXPECT_EQ(P(late->Receive()), P(B(0x00, 0x8F, 20, 3)));
    EXPECT_EQ(P(steady->Receive()), P(B(0x00, 0x8F, 20, 3)));
    ASSERT_EQ(m->Close(10s), 0u);
}

namespace {

// An environment variable of this process, and so of the programs it
// starts, while the scope lives.
class TScopedVariable {
public:
    TScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
    ~TScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
    TScopedVariable(const TScopedVariable&) = delete;
    TScopedVariable& operator=(const TScopedVariable&) = delete;

private:
    const wchar_t* name_;
};

using TSteadyClock = std::chrono::steady_clock;

// MIDI feedback's echo of channel 5's phantom power (on or off), which no
// flood message ever brings.
bool IsFeedback(const TGainPacket& p) { return p.Kind == 0x51 && p.B1 == 5; }

// Reads `count` relays of a flood in order on its own thread, and the MIDI
// feedback that comes between them; notes the longest wait for the next
// relay once the first has come, and when each feedback came.
class TTimedFloodReader {
public:
    TTimedFloodReader(TClient& c, int count)
        : thread_([this, &c, count] {
              auto last = TSteadyClock::now();
              for (int i = 0; i < count;) {
                  const auto p = c.Receive(60s);
                  const auto now = TSteadyClock::now();
                  if (p && IsFeedback(*p)) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      feedbackAt_.push_back(now);
                      continue;
                  }
                  if (!p || *p != FloodEcho(i)) {
                      wrong_ = i;
                      return;
                  }
                  if (i > 0) longest_ = std::max(longest_, std::chrono::duration_cast<TMillis>(now - last));
                  last = now;
                  ++i;
              }
          }) {}
    // The index of the first relay missing or out of order, or -1.
    int Join() {
        thread_.join();
        return wrong_;
    }
    TMillis Longest() const { return longest_; }
    // After Join: the feedback that came before the last relay.
    const std::vector<TSteadyClock::time_point>& FeedbackAt() const { return feedbackAt_; }
    // While it reads: whether feedback number n (from 0) has come.
    bool HasFeedback(size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return feedbackAt_.size() > n;
    }

private:
    int wrong_ = -1;
    TMillis longest_{0};
    std::mutex mutex_;
    std::vector<TSteadyClock::time_point> feedbackAt_;
    std::thread thread_;
};

}  // namespace

// A client that reads, but far slower than the others' flood (2 KiB every
// 4 s in the field; here 512 bytes a second, the same rate), while its queue
// is bounded to 16 KiB instead of 4 MiB. Once the flood has filled its
// sockets and its queue, a write to it that finds no room drops it: the
// writer, which holds the order in which messages go to several clients,
// never waits for it. All through the flood, the other clients get every
// relay in order and never wait more than 3 s for the next one; every half
// second a new client connects and is greeted within 3 s, and MIDI feedback
// from the units, which the window thread sends to every client, reaches
// the readers within 3 s; the window answers within 3 s (every bound
// stretched by TOLVANE_TEST_WAIT_SCALE). The slow client got the relays in
// order up to its drop.
TEST_F(MidlarkTest, AClientThatCannotKeepUpIsDroppedWithoutHoldingBackTheOthersNewClientsOrTheWindow) {
    SeedStandardKey();
    const TScopedVariable bound(L"TOLVANE_CLIENT_QUEUE_BYTES", L"16384");
    auto m = Start(StandardConfig());
    auto sender = ConnectOk(), r1 = ConnectOk(), r2 = ConnectOk();
    auto slow = std::make_unique<TClient>(port, 1024);
    ASSERT_TRUE(slow->Connected());
    EXPECT_EQ(P(slow->Receive()), P(MakeMidiOk()));
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"4 Clients online"; }));
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Midi-in open"); }));
    const TMillis kBound = tolvane::test::ScaledWait(3s);

    TWindowWatcher watcher(m->Window());
    // The slow client reads until the converter closes its connection.
    std::string slowBytes;
    bool slowClosed = false;
    std::thread slowReader([&] {
        const auto until = TSteadyClock::now() + tolvane::test::ScaledWait(60s);
        while (TSteadyClock::now() < until) {
            const auto some = slow->ReceiveSome(512, 1s);
            if (!some) {
                slowClosed = true;
                return;
            }
            slowBytes += *some;
            Sleep(1000);
        }
    });

    // 200 KB: several times what the slow client's sockets and queue hold.
    constexpr int kFlood = 50000;
    TTimedFloodReader a(*r1, kFlood), b(*r2, kFlood);
    std::atomic<bool> sent{false};
    std::thread flood([&] {
        SendFlood(*sender, 0, kFlood);
        sent = true;
    });
    // Rounds while the flood goes on: a new client and its greeting, then
    // MIDI feedback (phantom power of virtual channel 5, which is channel 5,
    // on and off in turn) and when both readers have it.
    std::vector<TMillis> greetings;
    std::vector<TSteadyClock::time_point> fed;
    for (int round = 0; round < 3 || !sent; ++round) {
        const auto connecting = TSteadyClock::now();
        TClient newcomer(port);
        ASSERT_TRUE(newcomer.Connected());
        EXPECT_EQ(P(newcomer.Receive(kBound)), P(MakeMidiOk())) << "round " << round;
        greetings.push_back(std::chrono::duration_cast<TMillis>(TSteadyClock::now() - connecting));
        newcomer.Abort();
        fed.push_back(TSteadyClock::now());
        units.SendTo(midiInPort, Bytes({0xB0, 0x64, round % 2 ? 0x00 : 0x7F}));
        WaitUntil([&] { return a.HasFeedback(fed.size() - 1) && b.HasFeedback(fed.size() - 1); }, kBound);
        Sleep(500);
    }
    flood.join();
    EXPECT_EQ(a.Join(), -1) << "first relay missing or out of order at the first reader";
    EXPECT_EQ(b.Join(), -1) << "first relay missing or out of order at the second reader";
    for (size_t i = 0; i < greetings.size(); ++i) EXPECT_LE(greetings[i], kBound) << "greeting of round " << i;
    for (const TTimedFloodReader* r : {&a, &b}) {
        EXPECT_LE(r->Longest(), kBound) << "a reader waited " << r->Longest().count() << " ms for the next relay";
        // The feedback of every round but perhaps the last (that may come after the last relay).
        ASSERT_GE(r->FeedbackAt().size() + 1, fed.size());
        for (size_t i = 0; i < r->FeedbackAt().size(); ++i)
            EXPECT_LE(r->FeedbackAt()[i] - fed[i], kBound) << "feedback of round " << i;
    }
    EXPECT_TRUE(watcher.AnsweredEveryTime());

    // The slow client was dropped; what it got before: relays in order, no gap.
    EXPECT_TRUE(WaitUntil([&] { return m->LogContains(L"Client: 127.0.0.1 disconnected (not keeping up)"); }));
    slowReader.join();
    EXPECT_TRUE(slowClosed) << "the slow client's connection is still open";
    int relays = 0;
    for (size_t i = 0; i + 4 <= slowBytes.size(); i += 4) {
        TGainPacket p;
        memcpy(&p, slowBytes.data() + i, 4);
        if (IsFeedback(p)) continue;  // feedback of a round before its drop
        ASSERT_EQ(P(p), P(FloodEcho(relays))) << "relay " << relays << " at the slow client";
        ++relays;
    }
    EXPECT_GT(relays, 0);
    EXPECT_TRUE(WaitUntil([&] { return m->StatusPanel(2) == L"3 Clients online"; }));
    // The others go on as before: a gain from one reaches the two others,
    // behind the feedback that still waits for them (the sender read none).
    r1->Send(MakeGainS16(20, 3));
    const auto rest = [&](TClient& c, size_t feedback) {
        for (size_t i = 0; i < feedback; ++i) {
            const auto p = c.Receive();
            EXPECT_TRUE(p && IsFeedback(*p)) << P(p);
        }
        EXPECT_EQ(P(c.Receive()), P(B(0x00, 0x8F, 20, 3)));
    };
    rest(*sender, fed.size());
    rest(*r2, fed.size() - b.FeedbackAt().size());
    ASSERT_EQ(m->Close(10s), 0u);
}
