// The whole system under Wine: the simulated S-16 behind the MIDI loopback,
// the real Midlark.exe, and two real Benchly.exe, each with the real
// Fadrel.dll in a folder of its own. The test plays the user: it clicks in
// one plug-in window, looks at the other, silences and wakes the S-16, and
// closes everything the way a user does.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchlyRun.h"
#include "MidlarkHarness.h"
#include "UnitSimulator.h"
#include "gainVars.h"

namespace fs = std::filesystem;
using benchly_test::FromBuildPath;
using benchly_test::HostRun;
using namespace tolvane::converter::test;
namespace sim = tolvane::unitsim;
namespace plugin = tolvane::plugin;

namespace {

constexpr char kOutName[] = "S-16 Sim Out";
constexpr char kInName[] = "S-16 Sim In";
constexpr wchar_t kNoMidi[] = L"NO MIDI - NO MIDI";
constexpr wchar_t kMidiOk[] = L"Tolvane REMOTE Fadrel";

// The S-16 and RGC units behind two UDP sockets: what the converter sends
// goes into the simulator, and what the simulator has due goes back to the
// converter's MIDI input.
class TSimulatedUnits {
public:
    explicit TSimulatedUnits(uint16_t converterInPort)
        : units_(sim::TSimulatorOptions{}), converterIn_(converterInPort), start_(std::chrono::steady_clock::now()) {
        worker_ = std::thread([this] { Run(); });
    }
    ~TSimulatedUnits() {
        stop_ = true;
        worker_.join();
    }
    TSimulatedUnits(const TSimulatedUnits&) = delete;
    TSimulatedUnits& operator=(const TSimulatedUnits&) = delete;

    uint16_t Port() const { return midiIn_.Port(); }  // where the converter's output sends

    void SetSilent(bool silent) {
        std::lock_guard lock(mutex_);
        units_.SetSilent(silent);
    }
    int Step(sim::TUnit unit, int input) {
        std::lock_guard lock(mutex_);
        return units_.Input(unit, input).step;
    }
    // Every message the units received, in order.
    std::vector<sim::TMidiMessage> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    size_t CountReceived(const sim::TMidiMessage& m) {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(received_.begin(), received_.end(), m));
    }

private:
    void Run() {
        while (!stop_) {
            const auto datagram = midiIn_.Receive(5ms);
            std::lock_guard lock(mutex_);
            const auto now = static_cast<uint64_t>(
                std::chrono::duration_cast<TMillis>(std::chrono::steady_clock::now() - start_).count());
            if (datagram && datagram->size() == 3) {
                const sim::TMidiMessage m{uint8_t((*datagram)[0]), uint8_t((*datagram)[1]), uint8_t((*datagram)[2])};
                received_.push_back(m);
                units_.Receive(m, now);
            }
            for (const auto& m : units_.TakeDue(now))
                midiOut_.SendTo(converterIn_, Bytes({m.status, m.data1, m.data2}));
        }
    }

    std::mutex mutex_;
    sim::TUnitSimulator units_;
    std::vector<sim::TMidiMessage> received_;
    TUdpPeer midiIn_;   // the units' MIDI input
    TUdpPeer midiOut_;  // the units' MIDI output
    uint16_t converterIn_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

std::string Trace(const std::vector<sim::TMidiMessage>& messages) {
    std::string text;
    for (const auto& m : messages) text += sim::HexText(m) + ", ";
    return text;
}

std::wstring CaptionOf(HWND w) {
    wchar_t text[128] = L"";
    DWORD_PTR r = 0;
    SendMessageTimeoutW(w, WM_GETTEXT, 128, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 2000, &r);
    return text;
}

// The screen's pixels in a rectangle of client coordinates of `w`. Pixels
// beyond the screen's edge have no colour to read.
std::vector<uint32_t> ScreenPixels(HWND w, const RECT& client) {
    POINT origin{client.left, client.top};
    ClientToScreen(w, &origin);
    const int width = client.right - client.left, height = client.bottom - client.top;
    std::vector<uint32_t> pixels(size_t(width) * height);
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    if (origin.x < 0 || origin.y < 0 || origin.x + width > screenWidth || origin.y + height > screenHeight) {
        ADD_FAILURE() << "the client rectangle at (" << origin.x << ", " << origin.y << ") of " << width << " x "
                      << height << " pixels reaches outside the screen of " << screenWidth << " x " << screenHeight
                      << " pixels";
        return pixels;
    }
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bmp) {
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(mem, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY);
        GdiFlush();
        std::memcpy(pixels.data(), bits, pixels.size() * sizeof(uint32_t));
        SelectObject(mem, old);
        DeleteObject(bmp);
    }
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// Benchly.exe with Fadrel.dll in a temporary folder of its own, started
// with a "Settings.tvc" for the converter's port: channels 1..8 on the
// S-16 master's inputs 1..8, the gain window at the given place.
class TBenchly {
public:
    TBenchly(const std::wstring& name, uint16_t converterPort, int left, int top) {
        wchar_t tmp[MAX_PATH] = L"";
        GetTempPathW(MAX_PATH, tmp);
        folder_ = fs::path(tmp) / (L"e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::copy_file(FromBuildPath(BENCHLY_EXE), folder_ / L"Benchly.exe");
        fs::copy_file(FromBuildPath(FADREL_DLL), folder_ / L"Fadrel.dll");

        plugin::TPluginState st;
        plugin::LoadDefaults(st, 0);
        plugin::TGainSettings& s = st.Settings;
        s.Port.Set(converterPort);
        for (int ch = 1; ch <= 8; ++ch) {
            s.UnitTypes[ch - 1].Set(2);  // S-16
            s.VirtualChannels[ch - 1] = static_cast<uint8_t>(ch);
        }
        s.WindowRect.Left.Set(left);
        s.WindowRect.Top.Set(top);
        s.PlaceWindow = 1;
        std::vector<uint8_t> block(plugin::kBlockSize);
        EXPECT_EQ(plugin::SaveBlock(st, 0, block.data()), plugin::kBlockSize);
        std::ofstream(StateFile(), std::ios::binary).write(reinterpret_cast<const char*>(block.data()),
                                                           std::streamsize(block.size()));

        run_ = std::make_unique<HostRun>(folder_);
    }
    ~TBenchly() {
        run_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    TBenchly(const TBenchly&) = delete;
    TBenchly& operator=(const TBenchly&) = delete;

    bool Started() const { return run_->Started(); }
    fs::path StateFile() const { return folder_ / L"Settings.tvc"; }
    HWND GainWindow() const { return run_->WaitForWindow(L"TTolvaneDuvo"); }
    bool Close() const { return run_->CloseAndWait(); }

    std::vector<uint8_t> ReadState() const {
        std::ifstream f(StateFile(), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

private:
    fs::path folder_;
    std::unique_ptr<HostRun> run_;
};

// Strip 1 of the gain window, in client coordinates.
constexpr RECT kStrip1{8, 8, 58, 31};
// A point of the window's background between the two rows of strips.
constexpr POINT kBackground{300, 58};

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TRegistryKey::Backup(); }
    static void TearDownTestSuite() { TRegistryKey::Restore(); }
    void SetUp() override {
        TRegistryKey::Delete();
        TRegistryKey::SetDword(L"PORT", port);
        TRegistryKey::SetString(L"Device", L"S-16 Sim Out");
        TRegistryKey::SetString(L"InDevice", L"S-16 Sim In");
        TRegistryKey::SetDword(L"UseMidiIn", 1);
        TRegistryKey::SetDword(L"StateCheck", 1);
        TRegistryKey::SetDword(L"SyncOnConnect", 0);
        TRegistryKey::SetDword(L"SyncOnStart", 0);
    }
    void TearDown() override { TRegistryKey::Delete(); }

    // The window on top and painted, so that the screen shows what it draws.
    static void Raise(HWND w) {
        SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    }
    static COLORREF Background(HWND w) {
        const RECT r{kBackground.x, kBackground.y, kBackground.x + 1, kBackground.y + 1};
        const uint32_t p = ScreenPixels(w, r)[0];  // 0x00RRGGBB
        return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
    // Both windows show the MIDI state: caption and background colour.
    static bool ShowsMidiState(HWND w, bool ok) {
        if (CaptionOf(w) != (ok ? kMidiOk : kNoMidi)) return false;
        Raise(w);
        return Background(w) == (ok ? GetSysColor(COLOR_WINDOW) : RGB(255, 0, 0));
    }

    uint16_t port = FreeTcpPort();
    uint16_t converterInPort = FreeUdpPort();
};

}  // namespace

TEST_F(EndToEnd, GainFromOneHostReachesTheS16AndTheOtherHostAndSurvivesTheSession) {
    TSimulatedUnits units(converterInPort);
    TMidlark midlark(WriteSimConfig({{kOutName, "port", units.Port()}}, {{kInName, "", converterInPort}}));
    ASSERT_NE(midlark.Window(), nullptr) << "Midlark's window did not appear";

    // Away from the middle of the screen, where Benchly's own windows open:
    // one above the other at the bottom of the screen, whatever its size.
    const int bottom = GetSystemMetrics(SM_CYSCREEN);
    TBenchly a(L"A", port, 0, bottom - 464), b(L"B", port, 0, bottom - 264);
    ASSERT_TRUE(a.Started() && b.Started());
    HWND gainA = a.GainWindow(), gainB = b.GainWindow();
    ASSERT_NE(gainA, nullptr);
    ASSERT_NE(gainB, nullptr);

    // Both plug-ins connected, dumped their channels to the S-16 (the last
    // line of a dump is channel 8's phantom power) and were told MIDI works.
    const sim::TMidiMessage phantom8Off{0xB0, 0x67, 0x20};
    ASSERT_TRUE(WaitUntil([&] { return units.CountReceived(phantom8Off) >= 2; }, 20s))
        << "the plug-ins' dumps did not reach the S-16: " << Trace(units.Received());
    ASSERT_TRUE(WaitUntil([&] { return ShowsMidiState(gainA, true) && ShowsMidiState(gainB, true); }, 10s))
        << "captions: " << fs::path(CaptionOf(gainA)).string() << " / " << fs::path(CaptionOf(gainB)).string();
    EXPECT_EQ(units.Step(sim::TUnit::Master, 1), 0);
    const auto stripBBefore = ScreenPixels(gainB, kStrip1);

    // Five short clicks on the upper half of A's strip 1: five steps up,
    // each reaching the S-16 master's input 1 as its gain controller.
    HWND strip = ChildWindowFromPointEx(gainA, POINT{kStrip1.left + 25, kStrip1.top + 11}, CWP_SKIPINVISIBLE);
    ASSERT_NE(strip, nullptr);
    ASSERT_NE(strip, gainA);
    const size_t before = units.Received().size();
    for (int step = 1; step <= 5; ++step) {
        PostMessageW(strip, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 5));
        PostMessageW(strip, WM_LBUTTONUP, 0, MAKELPARAM(40, 5));
        ASSERT_TRUE(WaitUntil([&] { return units.Step(sim::TUnit::Master, 1) == step; }, 5s)) << "step " << step;
    }
    std::vector<int> gainsSent;
    const auto received = units.Received();
    for (size_t i = before; i < received.size(); ++i)
        if (received[i].status == 0xB0 && received[i].data1 == 0x50) gainsSent.push_back(received[i].data2);
    EXPECT_EQ(gainsSent, (std::vector<int>{1, 2, 3, 4, 5}));

    // B's strip 1 changes and then looks like A's.
    Raise(gainA);
    const auto stripA = ScreenPixels(gainA, kStrip1);
    EXPECT_NE(stripA, stripBBefore) << "strip 1 looks the same at step 0 and step 5";
    EXPECT_TRUE(WaitUntil(
        [&] {
            Raise(gainB);
            return ScreenPixels(gainB, kStrip1) == stripA;
        },
        5s))
        << "host B's strip 1 does not show the new gain";

    // The S-16 falls silent: the converter's state check notices, and both
    // windows show it; it wakes up and both recover.
    units.SetSilent(true);
    EXPECT_TRUE(WaitUntil([&] { return ShowsMidiState(gainA, false) && ShowsMidiState(gainB, false); }, 10s))
        << "captions: " << fs::path(CaptionOf(gainA)).string() << " / " << fs::path(CaptionOf(gainB)).string();
    units.SetSilent(false);
    EXPECT_TRUE(WaitUntil([&] { return ShowsMidiState(gainA, true) && ShowsMidiState(gainB, true); }, 10s))
        << "captions: " << fs::path(CaptionOf(gainA)).string() << " / " << fs::path(CaptionOf(gainB)).string();
    EXPECT_EQ(units.Step(sim::TUnit::Master, 1), 5);

    // The user closes both hosts and the converter; B kept the new gain.
    ASSERT_TRUE(a.Close());
    ASSERT_TRUE(b.Close());
    EXPECT_EQ(midlark.Close(), std::optional<DWORD>(0));
    for (const TBenchly* host : {&a, &b}) {
        const auto state = host->ReadState();
        ASSERT_EQ(state.size(), plugin::kBlockSize);
        plugin::TGainSettings s;
        std::memcpy(&s, state.data(), sizeof s);
        EXPECT_EQ(s.Gains[0], 5);
        EXPECT_EQ(s.Gains[1], 0);
    }
}
