// Midlark with reporting on (its test build: a hang is reported after one
// second): a thread that faults is reported and ends alone, a main thread
// that stops answering is reported as frozen, and Midlark goes on and ends
// normally. Reports go to Midlark.el beside the program.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "MidlarkHarness.h"

namespace tolvane::converter::test {
namespace {

std::wstring ReportFile() {
    std::wstring path = L"Z:";
    for (char c : std::string(MIDLARK_REPORTING_DIR)) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path + L"\\Midlark.el";
}

// The report file as UTF-8, whether it is stored as UTF-16 or as bytes.
std::string ReportText() {
    std::ifstream in(std::filesystem::path(ReportFile()), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return bytes;
    const auto* wide = reinterpret_cast<const wchar_t*>(bytes.data() + 2);
    const int length = static_cast<int>((bytes.size() - 2) / 2);
    std::string text(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr)),
                     '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
    return text;
}

struct THandle {
    HANDLE h;
    ~THandle() {
        if (h) CloseHandle(h);
    }
};

TEST(MidlarkReporting, AFaultingThreadAndAFrozenMainThreadAreReportedAndMidlarkGoesOn) {
    DeleteFileW(ReportFile().c_str());
    TMidlark midlark(WriteSimConfig({}, {}), MIDLARK_REPORTING_EXE);
    ASSERT_NE(midlark.Window(), nullptr);
    DWORD pid = 0;
    const DWORD mainThreadId = GetWindowThreadProcessId(midlark.Window(), &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    ASSERT_NE(process.h, nullptr);

    // A thread started at address 0: its access violation ends only it.
    const THandle faulting{CreateRemoteThread(process.h, nullptr, 0, nullptr, nullptr, 0, nullptr)};
    ASSERT_NE(faulting.h, nullptr);
    ASSERT_EQ(WaitForSingleObject(faulting.h, 30000), WAIT_OBJECT_0);
    DWORD threadExit = 0;
    GetExitCodeThread(faulting.h, &threadExit);
    EXPECT_EQ(threadExit, 0xC0000005u);
    EXPECT_TRUE(WaitUntil([] { return ReportText().find("EExternalException") != std::string::npos; }, 20s))
        << ReportText();
    EXPECT_TRUE(midlark.Running());

    // The main thread stopped for 3 s.
    const THandle mainThread{OpenThread(THREAD_SUSPEND_RESUME, FALSE, mainThreadId)};
    ASSERT_NE(mainThread.h, nullptr);
    ASSERT_NE(SuspendThread(mainThread.h), static_cast<DWORD>(-1));
    Sleep(3000);
    ResumeThread(mainThread.h);
    EXPECT_TRUE(WaitUntil([] { return ReportText().find("EFrozenApplication") != std::string::npos; }, 20s))
        << ReportText();

    EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace tolvane::converter::test
