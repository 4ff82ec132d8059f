// The gain window of the real Fadrel.dll under a test host: its pixels, and
// what mouse, menus, buttons and dialogs send to a converter.
#include "FadrelHostFixture.h"

#include <algorithm>

#include "GainProtocol.h"
#include "uGainForm.h"

namespace {

namespace proto = tolvane::protocol;
namespace cmd = tolvane::plugin::cmd;

Bytes Of(const proto::TGainPacket& p) { return Bytes{p.Kind, p.B1, p.B2, p.B3}; }

Bytes Of(const std::vector<proto::TGainPacket>& ps) {
    Bytes out;
    for (const auto& p : ps) out.insert(out.end(), {p.Kind, p.B1, p.B2, p.B3});
    return out;
}

// An action run from a thread timer, so that it runs inside the plug-in's
// menu and dialog loops too. It is tried again until it reports done.
std::function<bool()> g_action;
void CALLBACK RunAction(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (g_action && !g_action()) SetTimer(nullptr, 0, 50, &RunAction);
}
void Later(std::function<bool()> action) {
    g_action = std::move(action);
    SetTimer(nullptr, 0, 100, &RunAction);
}

struct TFind {
    const wchar_t* cls;
    int id;
    HWND found;
};

BOOL CALLBACK FindChild(HWND h, LPARAM p) {
    auto* f = reinterpret_cast<TFind*>(p);
    wchar_t cls[64] = {};
    GetClassNameW(h, cls, 64);
    if (std::wstring(cls) == f->cls && (f->id == 0 || GetDlgCtrlID(h) == f->id)) {
        f->found = h;
        return FALSE;
    }
    return TRUE;
}

HWND ThreadWindow(const wchar_t* cls) {
    TFind f{cls, 0, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), &FindChild, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

HWND ChildOf(HWND parent, const wchar_t* cls, int id) {
    TFind f{cls, id, nullptr};
    EnumChildWindows(parent, &FindChild, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

LPARAM At(int x, int y) { return MAKELPARAM(static_cast<WORD>(static_cast<short>(x)), static_cast<WORD>(static_cast<short>(y))); }

// Socket use for the members below, which exist before the host's set-up.
struct TSocketLibrary {
    TSocketLibrary() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    ~TSocketLibrary() { WSACleanup(); }
};

class Window : public Host {
protected:
    TSocketLibrary sockets;
    FakeConverter conv;

    // Channels 1..16 and 25..32 on the S-16, the others on the RGC units.
    Bytes FullBlock() {
        Bytes b = BlockFor(conv);
        for (int ch = 25; ch <= 72; ++ch) Put32(b, 0x3E0 + 4 * (ch - 1), ch <= 32 ? 2 : 3);
        return b;
    }

    // Shows the window, connects and waits for the dump; then forgets what was received.
    void Start(const Bytes& block) {
        FxMainHandler(fcShowWindow);
        ASSERT_NE(GainWindow(), nullptr);
        ConnectAndDump(conv, block);
        Pump([] { return false; }, 200, &conv);
        conv.received.clear();
    }

    // The child window at a client point of the gain window.
    HWND ChildAt(int x, int y) {
        HWND gain = GainWindow();
        HWND c = ChildWindowFromPointEx(gain, POINT{x, y}, CWP_SKIPINVISIBLE);
        return c == gain ? nullptr : c;
    }
    HWND Strip(int k) {
        static const int lefts[16] = {8, 63, 118, 173, 228, 283, 338, 393, 8, 63, 118, 173, 227, 283, 338, 393};
        return ChildAt(lefts[k - 1] + 25, (k <= 8 ? 8 : 64) + 11);
    }
    HWND LabelBox(int k) { return ChildAt(6 + 55 * ((k - 1) % 8) + 27, (k <= 8 ? 33 : 89) + 9); }

    // Waits until `bytes` arrived at the converter, then a little longer for
    // anything that should not come.
    Bytes Received(FakeConverter& c, std::size_t bytes) {
        Pump([&] { return c.received.size() >= bytes; }, 5000, &c);
        Pump([] { return false; }, 200, &c);
        return c.received;
    }

    // Opens a strip's menu with a right press and, from inside the menu
    // loop, closes it and sends the menu command.
    void MenuCommand(int strip, int id) {
        HWND gain = GainWindow();
        Later([gain, id] {
            EndMenu();
            PostMessageW(gain, WM_COMMAND, MAKEWPARAM(id, 0), 0);
            return true;
        });
        PostMessageW(Strip(strip), WM_RBUTTONDOWN, MK_RBUTTON, At(10, 10));
    }

    // Answers the next input query with `text`.
    void AnswerQuery(const std::wstring& text) {
        Later([text] {
            HWND q = ThreadWindow(L"TInputQuery");
            if (!q || !IsWindowVisible(q)) return false;
            SetWindowTextW(GetDlgItem(q, cmd::QueryEdit), text.c_str());
            PostMessageW(q, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            return true;
        });
    }

    // The colour of a client pixel of `w` as the screen shows it. A pixel
    // beyond the screen's edge has no colour to read.
    COLORREF ScreenPixel(HWND w, int x, int y) {
        POINT p{x, y};
        ClientToScreen(w, &p);
        if (p.x < 0 || p.y < 0 || p.x >= GetSystemMetrics(SM_CXSCREEN) || p.y >= GetSystemMetrics(SM_CYSCREEN)) {
            ADD_FAILURE() << "client pixel (" << x << ", " << y << ") lies at (" << p.x << ", " << p.y
                          << "), outside the screen of " << GetSystemMetrics(SM_CXSCREEN) << " x "
                          << GetSystemMetrics(SM_CYSCREEN) << " pixels";
            return CLR_INVALID;
        }
        HDC screen = GetDC(nullptr);
        HDC mem = CreateCompatibleDC(screen);
        HBITMAP bmp = CreateCompatibleBitmap(screen, 1, 1);
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(mem, 0, 0, 1, 1, screen, p.x, p.y, SRCCOPY);
        const COLORREF c = GetPixel(mem, 0, 0);
        SelectObject(mem, old);
        DeleteObject(bmp);
        DeleteDC(mem);
        ReleaseDC(nullptr, screen);
        return c;
    }

    void Settle() {
        HWND gain = GainWindow();
        SetWindowPos(gain, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        RedrawWindow(gain, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        Pump([] { return false; }, 300, &conv);
    }
};

}  // namespace

TEST_F(Window, SizeStripColoursAndTheNoMidiState) {
    Bytes b = FullBlock();
    b[0x398 + 1] = 1;  // phantom on channel 2
    b[0x350 + 2] = 1;  // channel 3 recall-safe
    Put32(b, 0x3E0 + 4 * 9, 3);  // channel 10 on the RGC, with phantom power
    b[0x398 + 9] = 1;
    b[0x308] = b[0x309] = 1;  // channels 1 and 2 linked
    // Away from where the other tests' windows open, for the screen reads:
    // in the lower right corner of the screen, whatever its size.
    Put32(b, 0x70, GetSystemMetrics(SM_CXSCREEN) - 590);
    Put32(b, 0x74, GetSystemMetrics(SM_CYSCREEN) - 224);
    Start(b);
    HWND gain = GainWindow();
    RECT r;
    GetClientRect(gain, &r);
    EXPECT_EQ(r.right - r.left, 567);
    EXPECT_EQ(r.bottom - r.top, 131);
    RECT s;
    GetWindowRect(Strip(13), &s);
    POINT o{0, 0};
    ClientToScreen(gain, &o);
    EXPECT_EQ(s.left - o.x, 227);
    EXPECT_EQ(s.top - o.y, 64);
    EXPECT_EQ(s.right - s.left, 50);
    EXPECT_EQ(s.bottom - s.top, 23);

    // No MIDI yet: red caption text and red background, labels on red.
    EXPECT_EQ(Caption(), L"NO MIDI - NO MIDI");
    Settle();
    EXPECT_EQ(ScreenPixel(gain, 300, 58), RGB(255, 0, 0));
    EXPECT_EQ(ScreenPixel(LabelBox(5), 1, 1), RGB(255, 0, 0));
    EXPECT_EQ(ScreenPixel(gain, 60, 20), RGB(255, 255, 0));  // link bar of 1 + 2
    EXPECT_EQ(ScreenPixel(gain, 170, 20), RGB(255, 0, 0));   // none between 5 and 6

    // The status bar: the lowest 17 rows of the client area.
    HWND status = ChildOf(gain, STATUSCLASSNAMEW, 0);
    ASSERT_NE(status, nullptr);
    RECT sr;
    GetWindowRect(status, &sr);
    EXPECT_EQ(sr.bottom - sr.top, 17);
    EXPECT_EQ(sr.bottom - o.y, 131);
    for (int x : {2, 200, 400, 560}) {
        EXPECT_EQ(ScreenPixel(gain, x, 113), RGB(255, 0, 0)) << x;
        EXPECT_NE(ScreenPixel(gain, x, 114), RGB(255, 0, 0)) << x;
    }

    // Strip backgrounds.
    HWND s1 = Strip(1), s2 = Strip(2), s3 = Strip(3);
    EXPECT_EQ(ScreenPixel(s1, 0, 0), RGB(0, 0, 0));
    EXPECT_EQ(ScreenPixel(s1, 2, 2), RGB(0, 0, 0xDE));
    EXPECT_EQ(ScreenPixel(s1, 31, 21), RGB(0xEF, 0xF3, 0xEF));
    EXPECT_EQ(ScreenPixel(s1, 33, 12), RGB(0, 0, 0));
    EXPECT_EQ(ScreenPixel(s1, 36, 11), RGB(0xC6, 0xC7, 0xC6));
    EXPECT_EQ(ScreenPixel(s1, 41, 11), RGB(0xC6, 0xC7, 0xC6));
    EXPECT_EQ(ScreenPixel(s1, 41, 2), RGB(0, 0, 0));
    EXPECT_EQ(ScreenPixel(s2, 41, 11), RGB(255, 0, 0));
    EXPECT_EQ(ScreenPixel(s2, 2, 2), RGB(0, 0, 0xDE));
    EXPECT_EQ(ScreenPixel(s3, 2, 2), RGB(255, 0, 0));
    EXPECT_EQ(ScreenPixel(Strip(10), 41, 11), RGB(0xC6, 0xC7, 0xC6));

    // The converter reports MIDI: the window colour and the plain caption.
    conv.Send(Of(proto::MakeMidiOk()));
    ASSERT_TRUE(Pump([&] { return Caption() == L"Tolvane REMOTE Fadrel"; }, 3000, &conv));
    Settle();
    EXPECT_EQ(ScreenPixel(gain, 300, 58), GetSysColor(COLOR_WINDOW));
}

TEST_F(Window, ShortClickOnTheUpperHalfRaisesTheStepByOne) {
    Bytes b = FullBlock();
    b[0x28 + 0] = 4;
    Start(b);
    PostMessageW(Strip(1), WM_LBUTTONDOWN, MK_LBUTTON, At(40, 5));
    PostMessageW(Strip(1), WM_LBUTTONUP, 0, At(40, 5));
    EXPECT_EQ(Received(conv, 4), Packet(0, 0x18, 1, 5));
    EXPECT_EQ(Save()[0x28], 5);
    conv.received.clear();
    PostMessageW(Strip(18), WM_LBUTTONDOWN, MK_LBUTTON, At(40, 18));
    PostMessageW(Strip(18), WM_LBUTTONUP, 0, At(40, 18));  // lower half at step 0: nothing
    EXPECT_TRUE(Received(conv, 4).empty());
}

TEST_F(Window, MenuGainItemsSendTheirStepAndLinkedChannelsBoth) {
    Bytes b = FullBlock();
    b[0x308 + 2] = b[0x308 + 3] = 1;  // channels 3 and 4 linked
    Start(b);
    MenuCommand(2, cmd::GainItem + 10);
    EXPECT_EQ(Received(conv, 4), Packet(0, 0x18, 2, 10));
    conv.received.clear();

    // Reopened, the menu shows "22.5 dB" checked, the channel's label and patch.
    UINT checked22 = 0, checked15 = 0;
    std::wstring label, patch, item22;
    bool seen = false;
    Later([&] {
        HWND popup = ThreadWindow(L"#32768");
        if (!popup) popup = FindWindowW(L"#32768", nullptr);
        if (!popup) return false;
        HMENU m = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
        if (!m) return false;
        auto text = [m](UINT id) {
            wchar_t buf[64] = {};
            GetMenuStringW(m, id, buf, 64, MF_BYCOMMAND);
            return std::wstring(buf);
        };
        checked22 = GetMenuState(m, cmd::GainItem + 10, MF_BYCOMMAND) & MF_CHECKED;
        checked15 = GetMenuState(m, cmd::GainItem + 7, MF_BYCOMMAND) & MF_CHECKED;
        label = text(cmd::LabelItem);
        patch = text(cmd::PatchItem);
        item22 = text(cmd::GainItem + 10);
        seen = true;
        EndMenu();
        return true;
    });
    // A menu closes when another window becomes the active one: the user's
    // click activates the window first (and the case runs alone, see
    // cmake/TestsRunAlone.cmake).
    SetForegroundWindow(GainWindow());
    PostMessageW(Strip(2), WM_RBUTTONDOWN, MK_RBUTTON, At(10, 10));
    ASSERT_TRUE(Pump([&] { return seen; }, 3000, &conv));
    EXPECT_NE(checked22, 0u);
    EXPECT_EQ(checked15, 0u);
    EXPECT_EQ(item22, L"22.5 dB");
    EXPECT_EQ(label, L"Input 2");
    EXPECT_EQ(patch, L"ID: 2, virtual: 2, S-16");

    MenuCommand(4, cmd::GainItem + 7);
    Bytes expected = Packet(0, 0x18, 3, 7);
    const Bytes second = Packet(0, 0x18, 4, 7);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(Received(conv, 8), expected);
}

TEST_F(Window, PanikSendsSeventyTwoZeroGainsInOrder) {
    Bytes b = FullBlock();
    for (int ch = 1; ch <= 72; ++ch) b[0x28 + ch - 1] = static_cast<uint8_t>(ch % 19 + 1);
    Start(b);
    HWND gain = GainWindow();
    PostMessageW(gain, WM_COMMAND, MAKEWPARAM(cmd::Panik, BN_CLICKED), reinterpret_cast<LPARAM>(ChildOf(gain, L"Button", cmd::Panik)));
    Bytes expected;
    for (int ch = 1; ch <= 72; ++ch) {
        const bool s16 = ch <= 16 || (ch >= 25 && ch <= 32);
        const Bytes p = Packet(0, s16 ? 0x18 : 0x19, ch, 0);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(Received(conv, expected.size()), expected);
    const Bytes saved = Save();
    for (int ch = 1; ch <= 72; ++ch) EXPECT_EQ(saved[0x28 + ch - 1], 0) << ch;
}

TEST_F(Window, SliderDragToTheTopSendsEachStepOnceAndStopsAtNineteen) {
    Start(FullBlock());
    HWND strip = Strip(5);
    PostMessageW(strip, WM_LBUTTONDOWN, MK_LBUTTON, At(40, 15));
    ASSERT_TRUE(Pump([] {
        HWND s = ThreadWindow(L"TSlider");
        return s && IsWindowVisible(s);
    }, 3000, &conv));
    // The pointer is confined to the slider's track while the button is held.
    RECT slider{};
    GetWindowRect(ThreadWindow(L"TSlider"), &slider);
    const RECT track{slider.left + 10, slider.top + 15, slider.right - 10, slider.bottom - 15};
    for (int y = 185; y >= -300; --y) PostMessageW(strip, WM_MOUSEMOVE, MK_LBUTTON, At(40, y));
    Bytes expected;
    for (int step = 1; step <= 19; ++step) {
        const Bytes p = Packet(0, 0x18, 5, step);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(Received(conv, expected.size()), expected);
    PostMessageW(strip, WM_LBUTTONUP, 0, At(40, -300));
    ASSERT_TRUE(Pump([] { return !IsWindowVisible(ThreadWindow(L"TSlider")); }, 3000, &conv));
    EXPECT_EQ(Save()[0x28 + 4], 19);
    EXPECT_EQ(conv.received.size(), expected.size());
    // Released afterwards (the confinement is the desktop's: tests running
    // beside this one may hold one of their own).
    RECT clip;
    GetClipCursor(&clip);
    EXPECT_FALSE(EqualRect(&clip, &track));
}

TEST_F(Window, LabelEditSendsItsEightLabelMessages) {
    Start(FullBlock());
    AnswerQuery(L"Vox");
    PostMessageW(LabelBox(3), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, At(5, 5));
    EXPECT_EQ(Received(conv, 32), Of(proto::MakeLabelMessages(3, "Vox")));
    EXPECT_EQ(Short(Save(), 0x80 + 9 * 2, 8), "Vox");
}

TEST_F(Window, PresetStoredWithShiftSendsThePresetMessages) {
    Bytes b = FullBlock();
    b[0x28 + 3] = 7;
    Start(b);
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_SHIFT] = 0x80;
    SetKeyboardState(keys);
    HWND gain = GainWindow();
    Later([this, gain] {
        EndMenu();
        PostMessageW(gain, WM_COMMAND, MAKEWPARAM(cmd::PresetItem + 2, 0), 0);
        AnswerQuery(L"Loud");
        return true;
    });
    PostMessageW(Strip(4), WM_RBUTTONDOWN, MK_RBUTTON, At(10, 10));
    const Bytes expected = Of(proto::MakePresetMessages(2, 7, "Loud"));
    EXPECT_EQ(Received(conv, expected.size()), expected);
    keys[VK_SHIFT] = 0;
    SetKeyboardState(keys);
    const Bytes saved = Save();
    EXPECT_EQ(Get32(saved, 0x56C + 45), 7);
    EXPECT_EQ(Short(saved, 0x56C + 45 + 4, 40), "Loud");
}

TEST_F(Window, SetupOkSendsInOrderOnTheOldAndTheNewConnection) {
    FakeConverter next(0x7F000002);  // 127.0.0.2
    Bytes b = FullBlock();
    b[0x28 + 0] = 6;
    b[0x28 + 1] = 3;
    Start(b);
    const uint16_t port = next.Port();
    Later([port] {
        HWND d = ThreadWindow(L"TGainSetup");
        if (!d || !IsWindowVisible(d)) return false;
        SendMessageW(GetDlgItem(d, cmd::BlockList + 1), CB_SETCURSEL, 4, 0);  // AGC 1-8
        SendMessageW(GetDlgItem(d, cmd::LinkBox + 1), BM_SETCHECK, BST_CHECKED, 0);
        SetWindowTextW(GetDlgItem(d, cmd::Address), L"127.0.0.2");
        SetWindowTextW(GetDlgItem(d, cmd::Port), std::to_wstring(port).c_str());
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return true;
    });
    PostMessageW(GainWindow(), WM_COMMAND, MAKEWPARAM(cmd::Setup, 0), 0);

    // New connection: the pair's lower gain, channel 2's phantom off, the
    // link, the dump of 24 channels, then block 1's patch information.
    std::vector<proto::TGainPacket> expected{proto::MakeGainRGC(1, 3), proto::MakePhantom(2, false),
                                             proto::MakeStereoLink(1, 2, true)};
    for (int ch = 1; ch <= 24; ++ch) {
        const uint8_t unit = ch <= 8 || ch >= 17 ? 3 : 2;
        const uint8_t vc = ch <= 8 ? ch : ch <= 16 ? ch : ch - 16;
        expected.push_back(proto::MakePatchInfo(uint8_t(ch), vc, unit));
    }
    const uint8_t steps[24] = {3, 3};
    for (int ch = 1; ch <= 24; ++ch) {
        const bool rgc = ch <= 8 || ch >= 17;
        expected.push_back(rgc ? proto::MakeGainRGC(uint8_t(ch), steps[ch - 1]) : proto::MakeGainS16(uint8_t(ch), steps[ch - 1]));
    }
    for (int ch = 1; ch <= 24; ++ch) expected.push_back(proto::MakePhantom(uint8_t(ch), false));
    for (int ch = 1; ch <= 8; ++ch) expected.push_back(proto::MakePatchInfo(uint8_t(ch), uint8_t(ch), 3));
    const Bytes want = Of(expected);
    const Bytes got = Received(next, want.size());
    EXPECT_EQ(got, want);
    // Old connection: only the disconnect notice.
    Pump([] { return false; }, 100, &conv);
    EXPECT_EQ(conv.received, Of(proto::MakeDisconnect()));
    const Bytes saved = Save();
    EXPECT_EQ(Short(saved, 0x626, 40), "127.0.0.2");
    EXPECT_EQ(Get32(saved, 0x622), port);
    EXPECT_EQ(Get32(saved, 0x548), 4);
    EXPECT_EQ(saved[0x308] + saved[0x309], 2);
}

TEST_F(Window, SetupCancelSendsNothingAndChangesNothing) {
    Start(FullBlock());
    const Bytes before = Save();
    Later([] {
        HWND d = ThreadWindow(L"TGainSetup");
        if (!d || !IsWindowVisible(d)) return false;
        SendMessageW(GetDlgItem(d, cmd::BlockList + 2), CB_SETCURSEL, 6, 0);
        SendMessageW(GetDlgItem(d, cmd::LinkBox + 5), BM_SETCHECK, BST_CHECKED, 0);
        SetWindowTextW(GetDlgItem(d, cmd::Address), L"10.1.1.1");
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return true;
    });
    PostMessageW(GainWindow(), WM_COMMAND, MAKEWPARAM(cmd::Setup, 0), 0);
    Pump([] { return false; }, 600, &conv);
    EXPECT_TRUE(conv.received.empty());
    Bytes after = Save();
    // Only the window's rectangle and visibility are taken when the dialog opens.
    for (std::size_t i = 0x70; i < 0x80; ++i) after[i] = before[i];
    after[0x620] = before[0x620];
    EXPECT_EQ(after, before);
}

TEST_F(Window, WindowMenuAndStatusBarCommands) {
    Start(FullBlock());
    HWND gain = GainWindow();
    // A double click on the status bar reconnects.
    HWND status = ChildOf(gain, STATUSCLASSNAMEW, 0);
    ASSERT_NE(status, nullptr);
    PostMessageW(status, WM_LBUTTONDBLCLK, MK_LBUTTON, At(20, 5));
    EXPECT_EQ(Received(conv, 4), Of(proto::MakeDisconnect()));
    conv.DropClient();
    ASSERT_TRUE(Pump([&] { return conv.accepted == 2; }, 3000, &conv));

    // DUMP TO SERVER sends the 24 channels again.
    conv.received.clear();
    PostMessageW(gain, WM_COMMAND, MAKEWPARAM(cmd::Dump, 0), 0);
    EXPECT_EQ(Received(conv, 12 * 24).size(), 12u * 24);

    // CLOSE frees the window and keeps where it was.
    SetWindowPos(gain, nullptr, 321, 234, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    PostMessageW(gain, WM_COMMAND, MAKEWPARAM(cmd::Close, 0), 0);
    ASSERT_TRUE(Pump([&] { return GainWindow() == nullptr; }, 3000, &conv));
    const Bytes saved = Save();
    EXPECT_EQ(Get32(saved, 0x70), 321);
    EXPECT_EQ(Get32(saved, 0x74), 234);
}

// The host takes the window away while its setup dialog is open: the
// dialog still ends normally, its changes go out, and the dump that follows
// brings a new window up because the window was visible when the dialog opened.
TEST_F(Window, HidingTheWindowDuringTheSetupDialogIsSafe) {
    Start(FullBlock());
    HWND first = GainWindow();
    Later([this] {
        HWND d = ThreadWindow(L"TGainSetup");
        if (!d || !IsWindowVisible(d)) return false;
        FxMainHandler(fcHideWindow);
        SendMessageW(GetDlgItem(d, cmd::LinkBox + 2), BM_SETCHECK, BST_CHECKED, 0);
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return true;
    });
    PostMessageW(first, WM_COMMAND, MAKEWPARAM(cmd::Setup, 0), 0);
    const Bytes link = Of(proto::MakeStereoLink(3, 4, true));
    const Bytes got = Received(conv, 12 + 12 * 24);
    EXPECT_EQ(ThreadWindow(L"TGainSetup"), nullptr);
    EXPECT_NE(std::search(got.begin(), got.end(), link.begin(), link.end()), got.end());
    EXPECT_FALSE(IsWindow(first));
    HWND second = GainWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(IsWindowVisible(second));
}

TEST_F(Window, BankSelectorMovesTheStripsToOtherChannels) {
    Start(FullBlock());
    HWND gain = GainWindow();
    HWND bank = ChildOf(gain, WC_COMBOBOXW, cmd::Bank);
    ASSERT_NE(bank, nullptr);
    SendMessageW(bank, CB_SETCURSEL, 3, 0);  // "25-40"
    PostMessageW(gain, WM_COMMAND, MAKEWPARAM(cmd::Bank, CBN_SELCHANGE), reinterpret_cast<LPARAM>(bank));
    Pump([] { return false; }, 100, &conv);
    PostMessageW(Strip(9), WM_LBUTTONDOWN, MK_LBUTTON, At(40, 5));
    PostMessageW(Strip(9), WM_LBUTTONUP, 0, At(40, 5));
    EXPECT_EQ(Received(conv, 4), Packet(0, 0x19, 33, 1));
    EXPECT_EQ(Get32(Save(), 0x568), 3);
}

// A gain echo with a step above 19 was refused by the converter: the window
// and the block keep the step, and the next click steps from it.
TEST_F(Window, AGainEchoAboveTheTopStepChangesNothing) {
    Bytes b = FullBlock();
    b[0x28 + 9] = 6;
    Start(b);
    Bytes echoes = Packet(0x00, 0x8F, 10, 0xFF);
    const Bytes marker = Packet(0x00, 0x8F, 1, 3);
    echoes.insert(echoes.end(), marker.begin(), marker.end());
    conv.Send(echoes);
    ASSERT_TRUE(Pump([&] { return Save()[0x28] == 3; }, 5000, &conv));
    EXPECT_EQ(Save()[0x28 + 9], 6);
    PostMessageW(Strip(10), WM_LBUTTONDOWN, MK_LBUTTON, At(40, 18));
    PostMessageW(Strip(10), WM_LBUTTONUP, 0, At(40, 18));
    EXPECT_EQ(Received(conv, 4), Packet(0, 0x18, 10, 5));
}

// While a dialog of the plug-in runs, the thread's other windows (the host's
// among them) take no input; afterwards they do again.
TEST_F(Window, DialogsDisableTheHostsWindowsWhileTheyRun) {
    Start(FullBlock());
    HWND gain = GainWindow();
    ShowWindow(mainWindow, SW_SHOWNA);
    struct TSeen {
        bool seen = false, host = true, gain = true, dialog = false;
    };
    auto check = [&](const wchar_t* cls, TSeen& seen, WPARAM close) {
        Later([cls, &seen, close, this, gain] {
            HWND d = ThreadWindow(cls);
            if (!d || !IsWindowVisible(d)) return false;
            seen = {true, IsWindowEnabled(mainWindow) != FALSE, IsWindowEnabled(gain) != FALSE,
                    IsWindowEnabled(d) != FALSE};
            PostMessageW(d, WM_COMMAND, MAKEWPARAM(close, BN_CLICKED), 0);
            return true;
        });
    };
    TSeen setup, query;
    check(L"TGainSetup", setup, IDCANCEL);
    PostMessageW(gain, WM_COMMAND, MAKEWPARAM(cmd::Setup, 0), 0);
    ASSERT_TRUE(Pump([&] { return setup.seen && !ThreadWindow(L"TGainSetup"); }, 5000, &conv));
    check(L"TInputQuery", query, IDCANCEL);
    PostMessageW(LabelBox(3), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, At(5, 5));
    ASSERT_TRUE(Pump([&] { return query.seen && !ThreadWindow(L"TInputQuery"); }, 5000, &conv));
    for (const TSeen* s : {&setup, &query}) {
        EXPECT_FALSE(s->host);
        EXPECT_FALSE(s->gain);
        EXPECT_TRUE(s->dialog);
    }
    EXPECT_TRUE(IsWindowEnabled(mainWindow));
    EXPECT_TRUE(IsWindowEnabled(gain));
    ShowWindow(mainWindow, SW_HIDE);
}

// The IP-Port spin edit of the setup dialog: 78 pixels from the edit's left
// edge to the buttons' right edge.
TEST_F(Window, SetupPortSpinEditIsSeventyEightPixelsWide) {
    Bytes b = FullBlock();
    // Away from where the other tests' windows open, for the screen reads,
    // and high enough that the setup dialog, which opens over the window,
    // lies on the screen whatever its size (560 on a screen 1024 high).
    Put32(b, 0x70, 40);
    Put32(b, 0x74, GetSystemMetrics(SM_CYSCREEN) - 464);
    Start(b);
    RECT edit{}, spin{};
    POINT origin{};
    COLORREF left = 0, leftIn = 0, rightIn = 0, right = 0;
    bool seen = false;
    Later([&] {
        HWND d = ThreadWindow(L"TGainSetup");
        if (!d || !IsWindowVisible(d)) return false;
        SetWindowPos(d, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        RedrawWindow(d, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        GetWindowRect(GetDlgItem(d, cmd::Port), &edit);
        GetWindowRect(GetDlgItem(d, cmd::PortSpin), &spin);
        ClientToScreen(d, &origin);
        left = ScreenPixel(d, 232, 213);
        leftIn = ScreenPixel(d, 233, 213);
        rightIn = ScreenPixel(d, 233 + 77, 213);
        right = ScreenPixel(d, 233 + 78, 213);
        seen = true;
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return true;
    });
    PostMessageW(GainWindow(), WM_COMMAND, MAKEWPARAM(cmd::Setup, 0), 0);
    ASSERT_TRUE(Pump([&] { return seen; }, 5000, &conv));
    EXPECT_EQ(std::min(edit.left, spin.left) - origin.x, 233);
    EXPECT_EQ(std::max(edit.right, spin.right) - origin.x, 233 + 78);
    EXPECT_EQ(edit.top - origin.y, 203);
    // The dialog's colour just outside, the control's frame and buttons just inside.
    const COLORREF dialog = GetSysColor(COLOR_INFOBK);
    EXPECT_EQ(left, dialog);
    EXPECT_EQ(right, dialog);
    EXPECT_NE(leftIn, dialog);
    EXPECT_NE(rightIn, dialog);
}

namespace {

// The x87 unit as a host's floating-point code finds it: the abridged tag
// word (0 when every register is empty) and a product computed on it. MMX
// instructions mark every x87 register as used, and x87 arithmetic gives NaN
// until the state is cleared.
struct TFpuState {
    unsigned tags;
    long double product;
};

TFpuState ReadFpuState() {
    alignas(16) unsigned char area[512];
    asm volatile("fxsave %0" : "=m"(area));
    volatile long double a = 1.5L, b = 2.0L;
    return TFpuState{area[4], a * b};
}

}  // namespace

// Every entry point of the plug-in, and every message it handles while it
// paints, is clicked and dragged, leaves the floating-point unit clean: on a
// processor where the MMX pixel forms are bound, MMX state left behind would
// turn the host's next x87 result into NaN.
TEST_F(Window, EntryPointsAndMessagesLeaveTheFloatingPointUnitClean) {
    std::vector<std::string> dirty;
    auto expectClean = [&](const std::string& after) {
        const TFpuState s = ReadFpuState();
        if (s.tags != 0 || !(s.product == 3.0L))
            dirty.push_back(after + ": tags " + std::to_string(s.tags) + ", 1.5 * 2 = " +
                            std::to_string(static_cast<double>(s.product)));
    };
    int messages = 0;
    auto pump = [&](int ms, const std::function<bool()>& until = [] { return false; }) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!until() && std::chrono::steady_clock::now() < end) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
                ++messages;
                expectClean("message " + std::to_string(msg.message));
            }
            conv.Poll();
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
    };

    // The check sees MMX work that was not cleared: by its tag word, which
    // every processor sets. (A real processor also gives NaN for the
    // product; the full-system emulator the 32-bit tests run in where the
    // kernel refuses 32-bit programs does not.)
    asm volatile("pxor %%mm0, %%mm0" ::);
    const TFpuState left = ReadFpuState();
    asm volatile("emms");
    EXPECT_NE(left.tags, 0u);
    expectClean("FxInit");

    FxMainHandler(fcShowWindow);
    expectClean("fcShowWindow");
    pump(200);
    ASSERT_EQ(Load(FullBlock()), 0u);
    expectClean("fcLoadData");
    pump(5000, [&] { return conv.received.size() >= std::size_t(12 * 24); });
    HWND gain = GainWindow();
    ASSERT_NE(gain, nullptr);
    RedrawWindow(gain, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    expectClean("a repaint of the whole window");

    // A click on a strip, and a drag of another one's slider.
    PostMessageW(Strip(1), WM_LBUTTONDOWN, MK_LBUTTON, At(40, 5));
    PostMessageW(Strip(1), WM_LBUTTONUP, 0, At(40, 5));
    pump(300);
    HWND strip = Strip(5);
    PostMessageW(strip, WM_LBUTTONDOWN, MK_LBUTTON, At(40, 15));
    pump(3000, [] {
        HWND s = ThreadWindow(L"TSlider");
        return s && IsWindowVisible(s);
    });
    for (int y = 185; y >= 0; y -= 5) PostMessageW(strip, WM_MOUSEMOVE, MK_LBUTTON, At(40, y));
    PostMessageW(strip, WM_LBUTTONUP, 0, At(40, 0));
    pump(3000, [] { return !IsWindowVisible(ThreadWindow(L"TSlider")); });
    pump(200);

    Save();
    expectClean("fcSaveData");
    FxProcessBuffer(1, 2);
    expectClean("FxProcessBuffer");
    FxChangePosition();
    expectClean("FxChangePosition");
    FxMainHandler(fcHideWindow);
    expectClean("fcHideWindow");
    pump(100);
    FxMainHandler(fcShowWindow);
    expectClean("fcShowWindow again");
    pump(200);
    FxMainHandler(fcClose);
    expectClean("fcClose");
    pump(100);

    EXPECT_GT(messages, 0);
    EXPECT_TRUE(dirty.empty()) << dirty.size() << " dirty, the first after " << dirty.front();
}
