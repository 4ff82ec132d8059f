// Runs the real Benchly.exe (with and without the real Fadrel.dll) in a
// folder of its own and checks what it shows and what it leaves in
// "Settings.tvc".
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchlyRun.h"
#include "gainVars.h"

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
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener_, &set);
        timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
        if (select(0, &set, nullptr, nullptr, &tv) != 1) return false;
        client_ = accept(listener_, nullptr, nullptr);
        return client_ != INVALID_SOCKET;
    }

    // Reads until `count` whole packets arrived or the time is up.
    std::vector<std::array<uint8_t, 4>> Read(size_t count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (bytes_.size() < count * 4 && std::chrono::steady_clock::now() < end) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(client_, &set);
            timeval tv{0, 100000};
            if (select(0, &set, nullptr, nullptr, &tv) != 1) continue;
            char buf[1024];
            const int n = recv(client_, buf, sizeof buf, 0);
            if (n <= 0) break;
            bytes_.insert(bytes_.end(), buf, buf + n);
        }
        std::vector<std::array<uint8_t, 4>> packets;
        for (size_t i = 0; i + 4 <= bytes_.size(); i += 4)
            packets.push_back({bytes_[i], bytes_[i + 1], bytes_[i + 2], bytes_[i + 3]});
        return packets;
    }

private:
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

TEST_F(BenchlyTest, ShortStateFileIsReadIntoAZeroedBuffer) {
    AddPlugin();
    // The first bytes of a valid block: the plug-in takes it by its signature,
    // and what follows the file's end is zero, the same on every run.
    std::vector<uint8_t> block = DefaultBlock();
    block.resize(40);
    WriteState(block);
    std::vector<uint8_t> saved[2];
    for (auto& s : saved) {
        HostRun run(folder_);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.CloseAndWait());
        s = ReadState();
        WriteState(block);
    }
    ASSERT_EQ(saved[0].size(), tolvane::plugin::kBlockSize);
    EXPECT_EQ(saved[0], saved[1]);
    std::vector<uint8_t> padded = block;
    padded.resize(tolvane::plugin::kBlockSize, 0);
    EXPECT_EQ(WithoutWindowFields(saved[0]), WithoutWindowFields(padded));
}

TEST_F(BenchlyTest, EditedStateFileIsDumpedToTheConverterAndPlacesTheWindow) {
    using tolvane::plugin::TGainSettings;
    AddPlugin();
    FakeConverter converter;
    std::vector<uint8_t> block = DefaultBlock();
    TGainSettings s;
    std::memcpy(&s, block.data(), sizeof s);
    s.Port.Set(converter.Port());
    for (int ch = 1; ch <= 24; ++ch) {
        s.UnitTypes[ch - 1].Set(ch <= 8 ? 2 : 3);  // S-16 for block 1, RGC after it
        s.Gains[ch - 1] = static_cast<uint8_t>(ch % 20);
    }
    s.Phantom[2] = 1;
    s.Labels[0].Set("Kick");
    s.WindowRect.Left.Set(123);
    s.WindowRect.Top.Set(77);
    std::memcpy(block.data(), &s, sizeof s);
    WriteState(block);

    HostRun run(folder_);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(converter.Accept(20s)) << "the plug-in never connected";
    const auto packets = converter.Read(3 * 24, 10s);
    ASSERT_EQ(packets.size(), 3u * 24u);
    for (int ch = 1; ch <= 24; ++ch) {
        SCOPED_TRACE(ch);
        const auto& patch = packets[ch - 1];
        EXPECT_EQ(patch[0], 0x20);
        EXPECT_EQ(patch[1], ch);
        EXPECT_EQ(patch[3], ch <= 8 ? 2 : 3);
        const std::array<uint8_t, 4> gain{0x00, uint8_t(ch <= 8 ? 0x18 : 0x19), uint8_t(ch), uint8_t(ch % 20)};
        EXPECT_EQ(packets[24 + ch - 1], gain);
        const std::array<uint8_t, 4> phantom{0x00, 0x50, uint8_t(ch), uint8_t(ch == 3 ? 0x60 : 0x00)};
        EXPECT_EQ(packets[48 + ch - 1], phantom);
    }

    HWND plugin = run.WaitForWindow(L"TTolvaneDuvo");
    ASSERT_NE(plugin, nullptr);
    RECT r{};
    ASSERT_TRUE(WaitFor([&] { return GetWindowRect(plugin, &r) && r.left == 123 && r.top == 77; }))
        << r.left << "," << r.top;

    ASSERT_TRUE(run.CloseAndWait());
    const auto saved = ReadState();
    ASSERT_EQ(saved.size(), tolvane::plugin::kBlockSize);
    std::memcpy(&s, saved.data(), sizeof s);
    EXPECT_EQ(s.Labels[0].Get(), "Kick");
    EXPECT_EQ(s.Gains[4], 5);
    EXPECT_EQ(s.Phantom[2], 1);
}
