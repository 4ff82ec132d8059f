// Runs the real Benchly.exe (with and without the real Fadrel.dll) in a
// folder of its own and checks what it shows and what it leaves in
// "Settings.tvc".
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "BenchlyRun.h"
#include "TestWaits.h"
#include "gainVars.h"
#include "uGainForm.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace benchly_test;

namespace {

// All texts of a window's children (a message box's text is a static child).
BOOL CALLBACK AppendText(HWND child, LPARAM lp) {
    *reinterpret_cast<std::wstring*>(lp) += TextOf(child) + L"|";
    return TRUE;
}

std::wstring ChildTexts(HWND wnd) {
    std::wstring all;
    EnumChildWindows(wnd, AppendText, reinterpret_cast<LPARAM>(&all));
    return all;
}

// A converter stand-in: accepts one plug-in and collects its 4-byte packets.
class FakeConverter {
public:
    FakeConverter() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener_, 4);
        int len = sizeof(addr);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~FakeConverter() {
        if (client_ != INVALID_SOCKET) closesocket(client_);
        closesocket(listener_);
        WSACleanup();
    }
    uint16_t Port() const { return port_; }

    bool Accept(std::chrono::milliseconds limit) {
        limit = tolvane::test::ScaledWait(limit);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener_, &set);
        timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
        if (select(0, &set, nullptr, nullptr, &tv) != 1) return false;
        client_ = accept(listener_, nullptr, nullptr);
        return client_ != INVALID_SOCKET;
    }

    using Packets = std::vector<std::array<uint8_t, 4>>;

    // Reads until `count` whole packets arrived or the time is up.
    Packets Read(size_t count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + tolvane::test::ScaledWait(limit);
        while (bytes_.size() < count * 4 && std::chrono::steady_clock::now() < end)
            if (ReadSome() < 0) break;
        return Received();
    }

    // Reads until nothing came for `quiet`, or for at most `limit`.
    Packets ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= quiet || now - start >= limit) break;
            const int n = ReadSome();
            if (n < 0) break;
            if (n > 0) last = std::chrono::steady_clock::now();
        }
        return Received();
    }

    bool Send(const std::vector<uint8_t>& bytes) {
        return send(client_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0) ==
               static_cast<int>(bytes.size());
    }

private:
    // Waits up to 100 ms for bytes: their number, 0 for none, -1 when the peer closed.
    int ReadSome() {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(client_, &set);
        timeval tv{0, 100000};
        if (select(0, &set, nullptr, nullptr, &tv) != 1) return 0;
        char buf[4096];
        const int n = recv(client_, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        bytes_.insert(bytes_.end(), buf, buf + n);
        return n;
    }

    Packets Received() const {
        Packets packets;
        for (size_t i = 0; i + 4 <= bytes_.size(); i += 4)
            packets.push_back({bytes_[i], bytes_[i + 1], bytes_[i + 2], bytes_[i + 3]});
        return packets;
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::vector<uint8_t> bytes_;
};

class BenchlyTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, tmp);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::path(tmp) / (L"benchly-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   fs::path(info->name()).wstring());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::copy_file(FromBuildPath(BENCHLY_EXE), folder_ / L"Benchly.exe");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    void AddPlugin() { fs::copy_file(FromBuildPath(FADREL_DLL), folder_ / L"Fadrel.dll"); }
    fs::path StateFile() const { return folder_ / L"Settings.tvc"; }

    std::vector<uint8_t> ReadState() const {
        std::ifstream f(StateFile(), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    void WriteState(const std::vector<uint8_t>& bytes) const {
        std::ofstream f(StateFile(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static std::vector<uint8_t> DefaultBlock() {
        tolvane::plugin::TPluginState st;
        tolvane::plugin::LoadDefaults(st, 0);
        std::vector<uint8_t> block(tolvane::plugin::kBlockSize);
        EXPECT_EQ(tolvane::plugin::SaveBlock(st, 0, block.data()), tolvane::plugin::kBlockSize);
        return block;
    }

    fs::path folder_;
};

// The plug-in stores its window's rectangle and visibility when it saves;
// everything else of the block must match byte for byte.
std::vector<uint8_t> WithoutWindowFields(std::vector<uint8_t> block) {
    using tolvane::plugin::TGainSettings;
    if (block.size() != sizeof(TGainSettings)) return block;
    std::fill_n(block.begin() + offsetof(TGainSettings, WindowRect), sizeof(TGainSettings::WindowRect), 0);
    block[offsetof(TGainSettings, WindowVisible)] = 0;
    return block;
}

tolvane::plugin::TGainSettings SettingsOf(const std::vector<uint8_t>& block) {
    tolvane::plugin::TGainSettings s;
    std::memcpy(&s, block.data(), sizeof s);
    return s;
}

std::vector<uint8_t> BytesOf(const tolvane::plugin::TGainSettings& s) {
    std::vector<uint8_t> block(sizeof s);
    std::memcpy(block.data(), &s, sizeof s);
    return block;
}

// A block for a converter at `port`: channels 1..8 on the S-16, 9..24 on the
// RGC, each with its own gain, phantom power on channel 3.
std::vector<uint8_t> ConverterBlock(std::vector<uint8_t> block, uint16_t port) {
    auto s = SettingsOf(block);
    s.Port.Set(port);
    for (int ch = 1; ch <= 24; ++ch) {
        s.UnitTypes[ch - 1].Set(ch <= 8 ? 2 : 3);
        s.Gains[ch - 1] = static_cast<uint8_t>(ch % 20);
    }
    s.Phantom[2] = 1;
    return BytesOf(s);
}

// The dump of a ConverterBlock: patch information, gains, phantom power.
FakeConverter::Packets DumpOf(const std::vector<uint8_t>& block) {
    const auto s = SettingsOf(block);
    FakeConverter::Packets d;
    for (int ch = 1; ch <= 24; ++ch)
        d.push_back({0x20, uint8_t(ch), s.VirtualChannels[ch - 1], uint8_t(s.UnitTypes[ch - 1].Get())});
    for (int ch = 1; ch <= 24; ++ch)
        d.push_back({0x00, uint8_t(ch <= 8 ? 0x18 : 0x19), uint8_t(ch), s.Gains[ch - 1]});
    for (int ch = 1; ch <= 24; ++ch) d.push_back({0x00, 0x50, uint8_t(ch), uint8_t(s.Phantom[ch - 1] ? 0x60 : 0x00)});
    return d;
}

// The host just started on `block` connects to the converter and dumps the block.
::testing::AssertionResult DumpsOnStart(const HostRun& run, FakeConverter& converter,
                                        const std::vector<uint8_t>& block) {
    if (!run.Started()) return ::testing::AssertionFailure() << "Benchly did not start";
    if (!converter.Accept(20s)) return ::testing::AssertionFailure() << "the plug-in never connected";
    const auto dump = DumpOf(block);
    const auto got = converter.Read(dump.size(), 10s);
    if (got != dump) return ::testing::AssertionFailure() << "the first dump differs (" << got.size() << " packets)";
    return ::testing::AssertionSuccess();
}

// Waits until the plug-in's window stands with its left-top corner at x, y.
::testing::AssertionResult GainWindowAt(HostRun& run, LONG x, LONG y) {
    HWND gain = run.WaitForWindow(L"TTolvaneDuvo");
    if (!gain) return ::testing::AssertionFailure() << "no gain window";
    RECT r{};
    if (WaitFor([&] { return GetWindowRect(gain, &r) && r.left == x && r.top == y; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the gain window stands at " << r.left << "," << r.top;
}

int32_t LeftOf(const std::vector<uint8_t>& block) {
    tolvane::plugin::TGainSettings s;
    std::memcpy(&s, block.data(), sizeof(s));
    return s.WindowRect.Left.Get();
}
int32_t TopOf(const std::vector<uint8_t>& block) {
    tolvane::plugin::TGainSettings s;
    std::memcpy(&s, block.data(), sizeof(s));
    return s.WindowRect.Top.Get();
}

}  // namespace

TEST_F(BenchlyTest, MissingLibraryShowsTheLoadMessageAndKeepsRunning) {
    HostRun run(folder_);
    ASSERT_TRUE(run.Started());
    HWND box = run.WaitForWindow(L"#32770");
    ASSERT_NE(box, nullptr) << "no message box";
    EXPECT_NE(ChildTexts(box).find(L"Failed to load library: \rFadrel.dll"), std::wstring::npos)
        << "texts: " << fs::path(ChildTexts(box)).string();
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }));

    HWND main = run.WaitForWindow(L"TForm1");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(TextOf(main), L"Benchly");
    RECT client{};
    GetClientRect(main, &client);
    EXPECT_EQ(client.right, 212);
    EXPECT_EQ(client.bottom, 40);

    // Drawn in the system window colour. Away from where the other tests'
    // windows open, for the screen reads.
    SetWindowPos(main, HWND_TOPMOST, 20, 900, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    auto pixel = [main](int x, int y) {
        POINT p{x, y};
        ClientToScreen(main, &p);
        HDC screen = GetDC(nullptr);
        const COLORREF c = GetPixel(screen, p.x, p.y);
        ReleaseDC(nullptr, screen);
        return c;
    };
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    ASSERT_NE(window, GetSysColor(COLOR_BTNFACE));
    RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    EXPECT_TRUE(WaitFor([&] { return pixel(3, 3) == window && pixel(100, 37) == window && pixel(208, 20) == window; }))
        << std::hex << pixel(3, 3);

    ASSERT_TRUE(run.CloseAndWait());
    EXPECT_FALSE(fs::exists(StateFile())) << "nothing is saved without a plug-in";
}

TEST_F(BenchlyTest, FirstRunCreatesTheDefaultStateFile) {
    AddPlugin();
    HostRun run(folder_);
    ASSERT_TRUE(run.Started());
    HWND main = run.WaitForWindow(L"TForm1");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(WaitFor([&] { return TextOf(main) == L"Tolvane-DUVO"; })) << "caption is the plug-in's title";
    ASSERT_TRUE(run.CloseAndWait());
    const auto saved = ReadState();
    ASSERT_EQ(saved.size(), tolvane::plugin::kBlockSize);
    EXPECT_EQ(WithoutWindowFields(saved), WithoutWindowFields(DefaultBlock()));
    // The window was shown at the default position.
    EXPECT_EQ(LeftOf(saved), LeftOf(DefaultBlock()));
    EXPECT_EQ(TopOf(saved), TopOf(DefaultBlock()));
}

TEST_F(BenchlyTest, RefusedStateFileIsOverwrittenWithTheCurrentBlock) {
    AddPlugin();
    std::vector<uint8_t> junk(tolvane::plugin::kBlockSize, 0x5A);
    WriteState(junk);
    HostRun run(folder_);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.CloseAndWait());
    EXPECT_EQ(WithoutWindowFields(ReadState()), WithoutWindowFields(DefaultBlock()));
}

TEST_F(BenchlyTest, CutOffStateFileLeavesTheDefaults) {
    AddPlugin();
    // The first 100 bytes of a valid block with its own channel count and
    // gains: the plug-in is handed only these and refuses them by its size
    // rule, so the defaults stay and are what the host saves.
    auto s = SettingsOf(DefaultBlock());
    s.ChannelCount.Set(48);
    for (int ch = 1; ch <= 24; ++ch) s.Gains[ch - 1] = 9;
    std::vector<uint8_t> block = BytesOf(s);
    block.resize(100);
    WriteState(block);
    HostRun run(folder_);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.CloseAndWait());
    const auto saved = ReadState();
    ASSERT_EQ(saved.size(), tolvane::plugin::kBlockSize);
    EXPECT_EQ(WithoutWindowFields(saved), WithoutWindowFields(DefaultBlock()));
}

TEST_F(BenchlyTest, EditedStateFileIsDumpedToTheConverterAndPlacesTheWindow) {
    using tolvane::plugin::TGainSettings;
    AddPlugin();
    FakeConverter converter;
    TGainSettings s = SettingsOf(ConverterBlock(DefaultBlock(), converter.Port()));
    s.Labels[0].Set("Kick");
    s.WindowRect.Left.Set(123);
    s.WindowRect.Top.Set(77);
    const std::vector<uint8_t> block = BytesOf(s);
    WriteState(block);

    HostRun run(folder_);
    ASSERT_TRUE(DumpsOnStart(run, converter, block));
    const auto dump = DumpOf(block);
    EXPECT_EQ(dump[24 + 4], (std::array<uint8_t, 4>{0x00, 0x18, 5, 5}));
    EXPECT_EQ(dump[48 + 2], (std::array<uint8_t, 4>{0x00, 0x50, 3, 0x60}));

    ASSERT_TRUE(GainWindowAt(run, 123, 77));

    ASSERT_TRUE(run.CloseAndWait());
    const auto saved = ReadState();
    ASSERT_EQ(saved.size(), tolvane::plugin::kBlockSize);
    s = SettingsOf(saved);
    EXPECT_EQ(s.Labels[0].Get(), "Kick");
    EXPECT_EQ(s.Gains[4], 5);
    EXPECT_EQ(s.Phantom[2], 1);
}

namespace {

LPARAM At(int x, int y) { return MAKELPARAM(x, y); }

// The strip or label box of the plug-in's gain window at a client point.
HWND ChildAt(HWND gain, int x, int y) {
    HWND c = ChildWindowFromPointEx(gain, POINT{x, y}, CWP_SKIPINVISIBLE);
    return c == gain ? nullptr : c;
}
HWND Strip(HWND gain, int k) { return ChildAt(gain, 8 + 55 * (k - 1) + 25, 8 + 11); }     // strips 1..8
HWND LabelBox(HWND gain, int k) { return ChildAt(gain, 6 + 55 * (k - 1) + 27, 33 + 9); }  // label boxes 1..8

// Asks a window of the host process for an answer while the test waits on
// the converter's side; counts the answers and the waits of over a second.
class TPinger {
public:
    explicit TPinger(HWND target)
        : thread_([this, target] {
              while (!stop_) {
                  DWORD_PTR result = 0;
                  if (SendMessageTimeoutW(target, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result))
                      ++answered;
                  else
                      ++unanswered;
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~TPinger() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<int> answered{0}, unanswered{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A converter that floods the plug-in with dump requests gets a few complete
// dumps, and the host's window keeps answering meanwhile.
TEST_F(BenchlyTest, AFloodOfDumpRequestsIsAnsweredByFewCompleteDumps) {
    AddPlugin();
    FakeConverter converter;
    const std::vector<uint8_t> block = ConverterBlock(DefaultBlock(), converter.Port());
    WriteState(block);
    HostRun run(folder_);
    ASSERT_TRUE(DumpsOnStart(run, converter, block));
    const auto dump = DumpOf(block);
    HWND gain = run.WaitForWindow(L"TTolvaneDuvo");
    ASSERT_NE(gain, nullptr);

    TPinger pinger(gain);
    std::vector<uint8_t> flood;
    for (int i = 0; i < 2000; ++i) flood.insert(flood.end(), {0x7F, 0x00, 0x00, 0x00});
    ASSERT_TRUE(converter.Send(flood));
    const auto packets = converter.ReadUntilQuiet(1500ms, 40s);
    pinger.Stop();

    EXPECT_GT(pinger.answered, 0);
    EXPECT_EQ(pinger.unanswered, 0) << "the window did not answer within a second";
    ASSERT_GT(packets.size(), dump.size()) << "no dump answered the requests";
    ASSERT_EQ(packets.size() % dump.size(), 0u) << "an incomplete dump";
    const std::size_t dumps = packets.size() / dump.size() - 1;
    EXPECT_LT(dumps, 50u);
    for (std::size_t i = dump.size(); i < packets.size(); i += dump.size())
        EXPECT_TRUE(std::equal(dump.begin(), dump.end(), packets.begin() + static_cast<std::ptrdiff_t>(i)))
            << "dump " << i / dump.size();
    ASSERT_TRUE(run.CloseAndWait());
}

// The host is closed while a dialog of the plug-in, its input box, its
// slider or a menu of its window is open. From outside (WM_CLOSE) at any
// moment; by its close box or Alt+F4 (the close system command) whenever
// they can reach it: under a dialog the host's window is disabled, so they
// work once the dialog has gone. Each time the host saves the state of that
// moment and ends normally.
enum class TOpen { SetupDialog, InputBox, Slider, Menu };
struct TOpenCase {
    const char* what;
    TOpen open;
    const wchar_t* window;
    bool fromOutside;  // WM_CLOSE; otherwise the close system command
};

class BenchlyCloseTest : public BenchlyTest {
protected:
    void CloseWhileEachOpen(std::span<const TOpenCase> cases) {
        AddPlugin();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            CloseWhileOpen(c);
        }
    }

    void CloseWhileOpen(const TOpenCase& c) {
        namespace cmd = tolvane::plugin::cmd;
        auto s = SettingsOf(DefaultBlock());
        for (int ch = 1; ch <= 16; ++ch) s.UnitTypes[ch - 1].Set(2);
        s.Gains[0] = 4;
        s.Labels[1].Set("Snare");
        WriteState(BytesOf(s));
        s.Gains[0] = 5;  // raised by a click before the close
        const std::vector<uint8_t> expected = WithoutWindowFields(BytesOf(s));

        HostRun run(folder_);
        ASSERT_TRUE(run.Started());
        HWND main = run.WaitForWindow(L"TForm1");
        HWND gain = run.WaitForWindow(L"TTolvaneDuvo");
        ASSERT_TRUE(main && gain);
        if (c.open == TOpen::Menu) {
            // A menu closes when another window becomes the active one, as on
            // Windows: the user's click activates the plug-in's window first.
            // The user clicks on a program that has started: under Wine, news
            // of its start taken late (the X focus leaving a window) would
            // close the menu as another window's activation does.
            ASSERT_TRUE(run.WaitForStart());
            SetForegroundWindow(gain);
            ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == gain; }));
        }
        // A short click on the upper half of strip 1's buttons: one step up.
        PostMessageW(Strip(gain, 1), WM_LBUTTONDOWN, MK_LBUTTON, At(40, 5));
        PostMessageW(Strip(gain, 1), WM_LBUTTONUP, 0, At(40, 5));
        switch (c.open) {
        case TOpen::SetupDialog: PostMessageW(gain, WM_COMMAND, MAKEWPARAM(cmd::Setup, 0), 0); break;
        case TOpen::InputBox: PostMessageW(LabelBox(gain, 3), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, At(5, 5)); break;
        case TOpen::Slider: PostMessageW(Strip(gain, 2), WM_LBUTTONDOWN, MK_LBUTTON, At(40, 15)); break;
        case TOpen::Menu: PostMessageW(Strip(gain, 2), WM_RBUTTONDOWN, MK_RBUTTON, At(10, 10)); break;
        }
        HWND opened = run.WaitForWindow(c.window);
        ASSERT_NE(opened, nullptr);
        if (c.open != TOpen::Slider && c.open != TOpen::Menu) {
            // Nothing else of the program can be used, or closed by a click, under a dialog.
            EXPECT_FALSE(IsWindowEnabled(main));
            EXPECT_FALSE(IsWindowEnabled(gain));
            if (!c.fromOutside) {
                PostMessageW(opened, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
                ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(main) != FALSE; }));
            }
        }
        if (c.fromOutside)
            PostMessageW(main, WM_CLOSE, 0, 0);
        else
            PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
        ASSERT_TRUE(run.WaitForExit());
        EXPECT_EQ(run.ExitCode(), 0u);
        const auto saved = ReadState();
        ASSERT_EQ(saved.size(), tolvane::plugin::kBlockSize);
        EXPECT_EQ(WithoutWindowFields(saved), expected);
    }
};

TEST_F(BenchlyCloseTest, ClosingWhileAPluginDialogOrSliderIsOpenSavesAndEndsNormally) {
    const TOpenCase cases[] = {
        {"setup dialog, WM_CLOSE", TOpen::SetupDialog, L"TGainSetup", true},
        {"setup dialog, close box", TOpen::SetupDialog, L"TGainSetup", false},
        {"input box, WM_CLOSE", TOpen::InputBox, L"TInputQuery", true},
        {"input box, close box", TOpen::InputBox, L"TInputQuery", false},
        {"slider, WM_CLOSE", TOpen::Slider, L"TSlider", true},
        {"slider, close box", TOpen::Slider, L"TSlider", false},
    };
    CloseWhileEachOpen(cases);
}

// Runs alone (cmake/TestsRunAlone.cmake): another program's window coming up
// meanwhile would take the activation and close the menu.
TEST_F(BenchlyCloseTest, ClosingWhileAMenuOfThePluginIsOpenSavesAndEndsNormally) {
    const TOpenCase cases[] = {
        {"strip menu, WM_CLOSE", TOpen::Menu, L"#32768", true},
        {"strip menu, close box", TOpen::Menu, L"#32768", false},
    };
    CloseWhileEachOpen(cases);
}

// A block stored with its window outside every screen: the window comes up
// on the screen, and that is the position saved again.
TEST_F(BenchlyTest, AWindowStoredOutsideEveryScreenComesBackOnIt) {
    AddPlugin();
    auto s = SettingsOf(DefaultBlock());
    s.WindowRect.Left.Set(-32768);
    s.WindowRect.Top.Set(-32768);
    WriteState(BytesOf(s));
    HostRun run(folder_);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(GainWindowAt(run, 0, 0));
    ASSERT_TRUE(run.CloseAndWait());
    const auto saved = ReadState();
    EXPECT_EQ(LeftOf(saved), 0);
    EXPECT_EQ(TopOf(saved), 0);
}
