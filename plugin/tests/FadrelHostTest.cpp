// A host for the real Fadrel.dll: loads it by name, owns a host record,
// drives the exports and commands, and plays the converter over TCP.
#include <random>

#include "FadrelHostFixture.h"

TEST_F(Host, InitWritesTheTitleAndTheDefaultBlock) {
    // The rest of the array is zero, so the comparison also demands that the old title is wiped up
    // to byte 48.
    char expected[48] = "Tolvane-DUVO";
    EXPECT_EQ(0, std::memcmp(record.FX_Title, expected, 48));
    const Bytes b = Save();
    EXPECT_EQ(record.FX_Handler_DWord_Param2, 1615u);
    EXPECT_EQ(Get32(b, 0), 22);
    // The explicit length 14 takes the zero after the 13 characters into the comparison; a plain
    // literal would end before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4]), 14), std::string("TVSET2012V405\0", 14));
    EXPECT_EQ(Get32(b, 0x24), 24);
    const uint8_t label1[] = {0x07, 0x49, 0x6E, 0x70, 0x75, 0x74, 0x20, 0x31};
    EXPECT_EQ(0, std::memcmp(&b[0x80], label1, 8));
    EXPECT_EQ(Get32(b, 0x070), 400);
    EXPECT_EQ(Get32(b, 0x074), 100);
    // The port, at the offset where BlockFor puts that of the fake converter.
    EXPECT_EQ(Get32(b, 0x622), 14);
    EXPECT_EQ(Short(b, 0x626, 40), "127.0.0.1");
    EXPECT_EQ(b[0x621], 1);
}

TEST_F(Host, CommandsAndDataExchangeFollowTheHostContract) {
    // Open twice, close, open.
    record.FX_ParamSet = 7;
    // The 7 is a marker: an open that succeeds leaves it alone, while opening again without a
    // close replaces it with 0xFFFFFFFF.
    FxMainHandler(fcOpen);
    EXPECT_EQ(record.FX_ParamSet, 7u);
    FxMainHandler(fcOpen);
    EXPECT_EQ(record.FX_ParamSet, 0xFFFFFFFFu);
    record.FX_ParamSet = 7;
    FxMainHandler(fcClose);
    FxMainHandler(fcOpen);
    EXPECT_EQ(record.FX_ParamSet, 7u);

    // Unused codes, and the two entry points that do nothing.
    const Bytes before = Save();
    // Copied after Save, which itself writes fields of the record. Comparing all bytes then shows
    // that neither the unused codes nor the two calls touched any field.
    Bytes recordBefore(sizeof record);
    std::memcpy(recordBefore.data(), &record, sizeof record);
    for (uint32_t code : {0u, 2u, 3u, 4u, 5u, 13u, 255u, 0xFFFFFFFFu}) FxMainHandler(code);
    FxProcessBuffer(1, 2);
    FxChangePosition();
    Bytes recordAfter(sizeof record);
    std::memcpy(recordAfter.data(), &record, sizeof record);
    EXPECT_EQ(recordAfter, recordBefore);
    EXPECT_EQ(Save(), before);

    // Load with a wrong size, slot or signature is refused.
    Bytes changed = before;
    // The first gain byte serves as a probe: a load that reports a refusal but still takes the
    // data over would show up in the Save below.
    changed[0x28] = 9;
    EXPECT_EQ(Load(changed, 1614), 1u);
    EXPECT_EQ(Load(changed, 1615, 5), 1u);
    Bytes otherSignature = changed;
    // This is the zero after the 13 characters, so the signature check has to cover the terminator
    // as well.
    otherSignature[4 + 13] = 'X';
    EXPECT_EQ(Load(otherSignature), 1u);
    EXPECT_EQ(Save(), before);
    Bytes lower = changed;
    // Letter case does not matter in the signature. The same load also shows that slot 0xFFFFFFFF
    // is accepted here, although fcDefaultData ignores it.
    std::memcpy(&lower[4], "tvset2012v405", 13);
    EXPECT_EQ(Load(lower, 1615, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(Save()[0x28], 9);

    // Defaults: not for 0xFFFFFFFF, for 0.
    record.FX_Handler_DWord_Param1 = 0xFFFFFFFFu;
    FxMainHandler(fcDefaultData);
    EXPECT_EQ(Save()[0x28], 9);
    record.FX_Handler_DWord_Param1 = 0;
    FxMainHandler(fcDefaultData);
    EXPECT_EQ(Save()[0x28], 0);

    // Save for slot 5 copies nothing and reports size 0.
    Bytes untouched(1615, 0x5A);
    // Filled with a pattern, since a buffer of zeros could hide a write of zeros.
    buffer = untouched;
    Save(5);
    EXPECT_EQ(record.FX_Handler_DWord_Param2, 0u);
    EXPECT_EQ(buffer, untouched);
}

TEST_F(Host, WindowComesBackWhereItWasHidden) {
    EXPECT_EQ(GainWindow(), nullptr);
    FxMainHandler(fcHideWindow);  // no window: nothing happens
    FxMainHandler(fcShowWindow);
    HWND w = GainWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(IsWindowVisible(w));
    RECT r;
    GetWindowRect(w, &r);
    // 400 and 100 are the position in the default block, at 0x070 and 0x074.
    EXPECT_EQ(r.left, 400);
    EXPECT_EQ(r.top, 100);
    RECT client;
    GetClientRect(w, &client);
    EXPECT_EQ(client.right, 567);
    EXPECT_EQ(client.bottom, 131);
    EXPECT_EQ(StatusText(0), L"COULD NOT FIND SERVER");
    EXPECT_EQ(StatusText(1), L"MIDI FAILURE. CHECK MIDLARK.EXE");
    EXPECT_EQ(Caption(), L"NO MIDI - NO MIDI");

    SetWindowPos(w, nullptr, 150, 160, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    FxMainHandler(fcHideWindow);
    // The hidden window is looked for only after the message loop has run; after fcClose below it
    // must be gone at once.
    Pump([] { return false; }, 50);
    EXPECT_EQ(GainWindow(), nullptr);
    FxMainHandler(fcShowWindow);
    GetWindowRect(GainWindow(), &r);
    EXPECT_EQ(r.left, 150);
    EXPECT_EQ(r.top, 160);

    // Closing does not remember the position, unlike hiding: the window returns to 150, 160 and
    // not to 250, 260.
    SetWindowPos(GainWindow(), nullptr, 250, 260, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    FxMainHandler(fcClose);
    EXPECT_EQ(GainWindow(), nullptr);
    FxMainHandler(fcShowWindow);
    GetWindowRect(GainWindow(), &r);
    EXPECT_EQ(r.left, 150);
    EXPECT_EQ(r.top, 160);

    // Saving with the window open stores its rectangle and visibility.
    SetWindowPos(GainWindow(), nullptr, 20, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    GetWindowRect(GainWindow(), &r);
    const Bytes b = Save();
    EXPECT_EQ(Get32(b, 0x070), 20);
    EXPECT_EQ(Get32(b, 0x074), 30);
    // The block stores the right and bottom edges, not a width and height.
    EXPECT_EQ(Get32(b, 0x078), r.right);
    EXPECT_EQ(Get32(b, 0x07C), r.bottom);
    EXPECT_EQ(b[0x620], 1);
}

TEST_F(Host, FirstLoadConnectsAndDumpsInGroupOrder) {
    FakeConverter conv;
    Bytes block = BlockFor(conv);
    block[0x28 + 4] = 11;      // gain of channel 5
    block[0x398 + 2] = 1;      // phantom of channel 3
    ConnectAndDump(conv, block);
    ASSERT_EQ(conv.accepted, 1);
    // ConnectAndDump returns as soon as enough bytes are there; running on for a while lets
    // surplus packets arrive, which the exact size check then catches.
    Pump([] { return false; }, 100, &conv);
    ASSERT_EQ(conv.received.size(), 12u * 24);  // no disconnect notice before the first connection
    for (int ch = 1; ch <= 24; ++ch) {
        // Channel 20, for example, is channel 4 of device type 3.
        const int vc = ch <= 16 ? ch : ch - 16;
        const int type = ch <= 16 ? 2 : 3;
        // The dump goes by kind, not by channel: packets 0 to 23 are the assignments, 24 to 47 the
        // gains and 48 to 71 the phantom states. For channel 5 they are at 4, 28 and 52.
        EXPECT_EQ(PacketAt(conv.received, ch - 1), Packet(0x20, ch, vc, type)) << ch;
        // The second byte depends on the device: channel 5 on the S-16 gives 00 18 05 0B, while
        // channels from 17 on carry 0x19.
        EXPECT_EQ(PacketAt(conv.received, 24 + ch - 1), Packet(0x00, ch <= 16 ? 0x18 : 0x19, ch, ch == 5 ? 11 : 0)) << ch;
        EXPECT_EQ(PacketAt(conv.received, 48 + ch - 1), Packet(0x00, 0x50, ch, ch == 3 ? 0x60 : 0)) << ch;
    }

    // MIDI state from the converter shows in the window.
    FxMainHandler(fcShowWindow);
    EXPECT_EQ(StatusText(0), L"CONNECTED");
    conv.Send(Packet(0x37, 0, 0, 0x37));
    ASSERT_TRUE(Pump([&] { return StatusText(1) == L"MIDI ok"; }, 5000, &conv));
    // rfind with position 0 tests for a prefix; what follows it in the caption is left open.
    EXPECT_EQ(Caption().rfind(L"Tolvane REMOTE ", 0), 0u);

    // A later load while connected dumps again without reconnecting.
    conv.received.clear();
    // This works only because received was cleared just before; the 288 bytes of the first dump
    // would otherwise satisfy the wait.
    ConnectAndDump(conv, block);
    EXPECT_EQ(conv.accepted, 1);
    EXPECT_EQ(PacketAt(conv.received, 0), Packet(0x20, 1, 1, 2));
}

TEST_F(Host, EchoesOfEveryKindLandInTheSavedBlock) {
    FakeConverter conv;
    ConnectAndDump(conv, BlockFor(conv));
    Bytes echoes;
    auto add = [&](const Bytes& p) { echoes.insert(echoes.end(), p.begin(), p.end()); };
    add(Packet(0x00, 0x8F, 12, 17));  // gain
    add(Packet(0x08, 5, 6, 1));       // stereo link
    const char* label = "Kick";
    // A label travels one character per packet, with positions counted from 1; "Kick" is filled up
    // with blanks to 8.
    for (int i = 1; i <= 8; ++i) add(Packet(0x18, 7, i, i <= 4 ? label[i - 1] : ' '));
    add(Packet(0x21, 40, 9, 3));      // patch information
    add(Packet(0x1A, 6, 1, 0));       // block 6 (channels 41..48) gets S-16 9-16
    add(Packet(0x33, 3, 14, 0));      // preset 3's step
    for (int i = 1; i <= 40; ++i) add(Packet(0x35, 3, i, i <= 3 ? "Pop"[i - 1] : ' '));
    add(Packet(0x51, 9, 0xF0, 0));    // phantom
    add(Packet(0x39, 10, 0xFF, 0));   // recall safe (live)
    // TCP keeps the order, so once this gain is in the saved block the packets before it have been
    // taken in too.
    add(Packet(0x00, 0x8F, 13, 2));   // last one, to know all arrived
    conv.Send(echoes);
    ASSERT_TRUE(Pump([&] { return Save()[0x28 + 12] == 2; }, 5000, &conv));
    Pump([] { return false; }, 50, &conv);  // the block assignment request runs posted

    const Bytes b = Save();
    EXPECT_EQ(b[0x28 + 11], 17);
    EXPECT_EQ(b[0x308 + 4], 1);
    EXPECT_EQ(b[0x308 + 5], 1);
    // Labels are 9 bytes apart, a length byte and 8 characters, so channel 7 starts at 0x080 + 54.
    EXPECT_EQ(Short(b, 0x080 + 9 * 6, 8), "Kick    ");
    EXPECT_EQ(b[0x500 + 39], 9);
    EXPECT_EQ(Get32(b, 0x3E0 + 4 * 39), 3);
    EXPECT_EQ(Get32(b, 0x548 + 4 * 5), 1);
    for (int ch = 41; ch <= 48; ++ch) {
        EXPECT_EQ(Get32(b, 0x3E0 + 4 * (ch - 1)), 2) << ch;
        // The block assignment reaches the single channels: 41 gets 9, and so on up to 48, which
        // gets 16.
        EXPECT_EQ(b[0x500 + ch - 1], 9 + ch - 41) << ch;
    }
    EXPECT_EQ(Get32(b, 0x5C6), 14);
    EXPECT_EQ(Short(b, 0x5CA, 40), "Pop" + std::string(37, ' '));
    EXPECT_EQ(b[0x398 + 8], 1);
    EXPECT_EQ(b[0x350 + 9], 0);  // the echo sets the running flag only...
    // ...which the next load merges into the stored flags, keeping the gain.
    Bytes reload = b;
    // A gain of 5 for channel 10, which the echo above made recall safe: the load must keep the
    // running value and not take this one.
    reload[0x28 + 9] = 5;
    ASSERT_EQ(Load(reload), 0u);
    const Bytes merged = Save();
    EXPECT_EQ(merged[0x350 + 9], 1);
    EXPECT_EQ(merged[0x28 + 9], b[0x28 + 9]);

    // Nothing of it was sent back: only the two dumps arrived.
    ASSERT_TRUE(Pump([&] { return conv.received.size() >= 2u * 12 * 24; }, 5000, &conv));
    Pump([] { return false; }, 100, &conv);
    // Two dumps of 288 bytes make 576, one from ConnectAndDump and one from the reload. An echo
    // answered with a packet would push the count above that.
    EXPECT_EQ(conv.received.size(), 2u * 12 * 24);
}

TEST_F(Host, APacketSplitAcrossSendsIsAppliedOnce) {
    FakeConverter conv;
    ConnectAndDump(conv, BlockFor(conv));
    conv.Send(Packet(0x18, 5, 1, 'A'));
    const Bytes split = Packet(0x18, 5, 2, 'B');
    // Cuts the packets into pieces of 1, 2, 1 + 2 and 2 + 4 bytes, so that packet ends fall inside
    // a piece. The pumping in between gives the plug-in time to read each piece before the next is
    // sent.
    conv.Send(Bytes(split.begin(), split.begin() + 1));
    Pump([] { return false; }, 100, &conv);
    conv.Send(Bytes(split.begin() + 1, split.begin() + 3));
    Pump([] { return false; }, 100, &conv);
    Bytes rest(split.begin() + 3, split.end());
    const Bytes c = Packet(0x18, 5, 3, 'C');
    rest.insert(rest.end(), c.begin(), c.begin() + 2);
    conv.Send(rest);
    Pump([] { return false; }, 100, &conv);
    Bytes tail(c.begin() + 2, c.end());
    const Bytes gain = Packet(0x00, 0x8F, 1, 6);
    tail.insert(tail.end(), gain.begin(), gain.end());
    conv.Send(tail);
    ASSERT_TRUE(Pump([&] { return Save()[0x28] == 6; }, 5000, &conv));
    // Short goes by the stored length, so an old label showing behind the third character would
    // fail as well.
    EXPECT_EQ(Short(Save(), 0x080 + 9 * 4, 8), "ABC");
}

TEST_F(Host, ShutdownFromTheConverterIsAnsweredAndClosed) {
    FakeConverter conv;
    ConnectAndDump(conv, BlockFor(conv));
    FxMainHandler(fcShowWindow);
    conv.Send(Packet(0x37, 0, 0, 0x37));
    ASSERT_TRUE(Pump([&] { return StatusText(1) == L"MIDI ok"; }, 5000, &conv));
    // Removes the dump, so that the comparison below sees nothing but the answer to the shutdown
    // packet.
    conv.received.clear();
    conv.Send(Packet(0x38, 0, 0, 0x38));
    // Poll sets peerClosed only after reading what was waiting, so received is complete when this
    // wait ends.
    ASSERT_TRUE(Pump([&] { return conv.peerClosed; }, 5000, &conv));
    EXPECT_EQ(conv.received, Packet(0x22, 0x44, 0x22, 0x44));
    EXPECT_EQ(StatusText(0), L"COULD NOT FIND SERVER");
    EXPECT_EQ(StatusText(1), L"MIDI FAILURE. CHECK MIDLARK.EXE");
    EXPECT_EQ(Caption(), L"NO MIDI - NO MIDI");
}

TEST_F(Host, AConverterThatGoesAwayShowsNoServer) {
    FakeConverter conv;
    ConnectAndDump(conv, BlockFor(conv));
    FxMainHandler(fcShowWindow);
    conv.Send(Packet(0x37, 0, 0, 0x37));
    ASSERT_TRUE(Pump([&] { return StatusText(1) == L"MIDI ok"; }, 5000, &conv));
    EXPECT_EQ(StatusText(0), L"CONNECTED");
    conv.DropClient();
    // With the listener gone as well, a new connect cannot succeed; otherwise the later dump could
    // reach the converter again.
    conv.StopListening();
    ASSERT_TRUE(Pump([&] { return StatusText(0) == L"COULD NOT FIND SERVER"; }, 5000, &conv));
    EXPECT_EQ(StatusText(1), L"MIDI FAILURE. CHECK MIDLARK.EXE");
    // The next send finds no server either (a dump reconnects and fails).
    EXPECT_EQ(Load(Save()), 0u);
    // The 0 from Load says only that the block was accepted. The dump's connection attempt needs
    // the message loop, and its failure shows in the status text.
    Pump([] { return false; }, 200);
    EXPECT_EQ(StatusText(0), L"COULD NOT FIND SERVER");
}

TEST_F(Host, ShutdownCommandSendsTheDisconnectNotice) {
    FakeConverter conv;
    ConnectAndDump(conv, BlockFor(conv));
    FxMainHandler(fcShowWindow);
    conv.received.clear();
    FxMainHandler(fcShutdown);
    // Set right after the command, so that TearDown leaves it out even if a check below ends the
    // test.
    shutDown = true;
    EXPECT_EQ(GainWindow(), nullptr);
    ASSERT_TRUE(Pump([&] { return conv.peerClosed; }, 5000, &conv));
    EXPECT_EQ(conv.received, Packet(0x22, 0x44, 0x22, 0x44));
}

TEST_F(Host, GarbageFromAPeerNeitherCrashesNorCorruptsTheBlock) {
    FakeConverter conv;
    ConnectAndDump(conv, BlockFor(conv));
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(4);
    Bytes junk(8192);
    for (auto& x : junk) x = static_cast<uint8_t>(rng());
    // Steps by whole packets, because 0x38 asks for a shutdown only as a packet's first byte;
    // elsewhere it may stay.
    for (std::size_t i = 0; i + 4 <= junk.size(); i += 4)
        if (junk[i] == 0x38) junk[i] = 0x37;  // keep the connection for the whole run
    conv.Send(junk);
    // The junk is 8192 / 4 = 2048 whole packets, so the stream is still in step and this gain is
    // read as a packet of its own. Its arrival in the block marks the end of the junk.
    conv.Send(Packet(0x00, 0x8F, 2, 3));
    ASSERT_TRUE(Pump([&] { return Save()[0x28 + 1] == 3; }, 10000, &conv));
    const Bytes b = Save();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4]), 13), "TVSET2012V405");
    EXPECT_EQ(Get32(b, 0x24), 24);
    EXPECT_EQ(Get32(b, 0x622), conv.Port());
}

namespace {

// Returning FALSE ends the enumeration after one monitor, whose work area goes to the RECT passed
// in out.
BOOL CALLBACK FirstWorkArea(HMONITOR m, HDC, LPRECT, LPARAM out) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(m, &mi);
    *reinterpret_cast<RECT*>(out) = mi.rcWork;
    return FALSE;
}

}  // namespace

// A stored position on the screen is used as it is; one outside every
// screen brings the window fully onto the nearest one, at its size. Both
// when the window is shown and when the dump places it.
TEST_F(Host, WindowStoredOutsideTheScreenIsBroughtOntoIt) {
    // The expected positions are worked out from a single work area; with a second monitor a
    // position right of the first could be a valid one.
    ASSERT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
    RECT work{};
    EnumDisplayMonitors(nullptr, nullptr, &FirstWorkArea, reinterpret_cast<LPARAM>(&work));
    FxMainHandler(fcShowWindow);
    RECT r;
    GetWindowRect(GainWindow(), &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    FxMainHandler(fcHideWindow);
    Pump([] { return false; }, 50);
    // Stored position, then the expected one. A window that still overlaps the screen stays where
    // it is, even with 10 pixels left; touching the edge is not enough, as with top = work.bottom.
    // With a work area from 0 to 1920 and a window 600 wide, left 1925 becomes 1320. The last case
    // would overflow 32 bits if a width were simply added to left.
    const struct {
        int32_t left, top;
        LONG x, y;
    } cases[] = {
        {150, 160, 150, 160},
        {work.right - 100, work.bottom - 50, work.right - 100, work.bottom - 50},  // partly on it
        {-w + 10, 300, -w + 10, 300},
        {-32768, -32768, work.left, work.top},
        {work.right + 5, 300, work.right - w, 300},
        {300, -5000, 300, work.top},
        {300, work.bottom, 300, work.bottom - h},
        {INT32_MAX, INT32_MIN, work.right - w, work.top},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.left << "," << c.top);
        Bytes b = Save();
        Put32(b, 0x70, c.left);
        Put32(b, 0x74, c.top);
        ASSERT_EQ(Load(b), 0u);
        FxMainHandler(fcShowWindow);
        HWND gain = GainWindow();
        ASSERT_NE(gain, nullptr);
        GetWindowRect(gain, &r);
        EXPECT_EQ(r.left, c.x);
        EXPECT_EQ(r.top, c.y);
        // The dump requested by the load places it once more.
        SetWindowPos(gain, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // None of the cases expects 10 for left or top, so any move away from there shows that the
        // dump has placed the window.
        ASSERT_TRUE(Pump([&] {
            GetWindowRect(gain, &r);
            return r.left != 10 || r.top != 10;
        }));
        EXPECT_EQ(r.left, c.x);
        EXPECT_EQ(r.top, c.y);
        // Closes instead of hiding, since hiding would store the present position; the next case
        // also starts with a new window.
        FxMainHandler(fcClose);
    }
}

// The status bar is 17 pixels high at the window's bottom, whatever font the
// host hands over.
TEST_F(Host, StatusBarKeepsItsHeightWithAnyHostFont) {
    // A negative height asks for characters of 40 pixels, far more than the 17 of the bar.
    HFONT big = CreateFontW(-40, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Tahoma");
    for (HGDIOBJ font : {static_cast<HGDIOBJ>(nullptr), GetStockObject(DEFAULT_GUI_FONT), static_cast<HGDIOBJ>(big)}) {
        SCOPED_TRACE(font == big ? "a large font" : font ? "the default font" : "no font");
        record.FX_IQSSysFont = font;
        FxMainHandler(fcShowWindow);
        HWND gain = GainWindow();
        HWND status = FindWindowExW(gain, nullptr, STATUSCLASSNAMEW, nullptr);
        ASSERT_NE(status, nullptr);
        RECT client, sr;
        GetClientRect(gain, &client);
        GetWindowRect(status, &sr);
        // GetWindowRect gives screen coordinates; both corners are converted so that they can be
        // compared with the client area.
        MapWindowPoints(nullptr, gain, reinterpret_cast<POINT*>(&sr), 2);
        EXPECT_EQ(sr.bottom - sr.top, 17);
        EXPECT_EQ(sr.bottom, client.bottom);
        EXPECT_EQ(sr.left, 0);
        EXPECT_EQ(sr.right, client.right);
        FxMainHandler(fcClose);
    }
    // The same window given one font after the other.
    FxMainHandler(fcShowWindow);
    record.FX_IQSSysFont = big;
    // The window is already open here, so this exercises showing it again instead of creating it.
    FxMainHandler(fcShowWindow);
    RECT sr;
    GetWindowRect(FindWindowExW(GainWindow(), nullptr, STATUSCLASSNAMEW, nullptr), &sr);
    EXPECT_EQ(sr.bottom - sr.top, 17);
    FxMainHandler(fcClose);
    // The window is closed and the record no longer names the font before it is deleted, so
    // TearDown's shutdown does not meet a dead handle there.
    record.FX_IQSSysFont = nullptr;
    DeleteObject(big);
}
