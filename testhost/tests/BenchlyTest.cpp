// Runs the real Benchly.exe (with and without the real Fadrel.dll) in a
// folder of its own and checks what it shows and what it leaves in
// "Settings.tvc".
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gainVars.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Build outputs are named by their Linux paths; Wine maps / to drive Z:.
fs::path FromBuildPath(const char* unixPath) {
    std::wstring p = L"Z:";
    for (const char* c = unixPath; *c; ++c) p.push_back(*c == '/' ? L'\\' : wchar_t(*c));
    return fs::path(p);
}

struct TopWindow {
    HWND wnd;
    std::wstring className;
    std::wstring text;
};

std::wstring TextOf(HWND wnd) {
    wchar_t buf[512] = {};
    GetWindowTextW(wnd, buf, 512);
    return buf;
}

struct FindContext {
    DWORD pid;
    std::vector<TopWindow> found;
};

BOOL CALLBACK CollectWindow(HWND wnd, LPARAM lp) {
    auto* c = reinterpret_cast<FindContext*>(lp);
    DWORD owner = 0;
    GetWindowThreadProcessId(wnd, &owner);
    if (owner == c->pid && IsWindowVisible(wnd)) {
        wchar_t cls[128] = {};
        GetClassNameW(wnd, cls, 128);
        c->found.push_back({wnd, cls, TextOf(wnd)});
    }
    return TRUE;
}

std::vector<TopWindow> WindowsOf(DWORD pid) {
    FindContext ctx{pid, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
}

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

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

class HostRun {
public:
    explicit HostRun(const fs::path& folder) {
        const std::wstring exe = (folder / L"Benchly.exe").wstring();
        std::wstring cmd = L"\"" + exe + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        started_ = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  folder.wstring().c_str(), &si, &pi_) != FALSE;
    }
    ~HostRun() {
        if (!started_) return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    bool Started() const { return started_; }
    DWORD Pid() const { return pi_.dwProcessId; }

    // The first visible window of the given class.
    HWND WaitForWindow(const wchar_t* cls) {
        HWND found = nullptr;
        WaitFor([&] {
            for (const auto& w : WindowsOf(Pid()))
                if (w.className == cls) found = w.wnd;
            return found != nullptr;
        });
        return found;
    }

    // Closes the main window as a user does and waits for the program's end.
    bool CloseAndWait() {
        HWND main = WaitForWindow(L"TForm1");
        if (!main) return false;
        PostMessageW(main, WM_CLOSE, 0, 0);
        return WaitForSingleObject(pi_.hProcess, 20000) == WAIT_OBJECT_0;
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION pi_{};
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
