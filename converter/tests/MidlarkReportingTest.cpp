// Midlark with reporting on (its test build: a hang is reported after one
// second, reports show the other threads): a thread that faults is reported
// and ends alone, without the hang detection's thread among the others; a
// main thread that stops answering is reported as frozen where it stands,
// with the registers and stack the system gives for it; and Midlark goes on
// and ends normally; a fault anywhere in the process (a system DLL's
// routine, code of no module) on a thread Midlark never started gives
// exactly one report. Reports go to Midlark.el beside the program.
#include <windows.h>

#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MidlarkHarness.h"
#include "TestWaits.h"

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

// The reports of the log, each from its version line on.
std::vector<std::string> Reports(const std::string& text) {
    std::vector<std::string> reports;
    size_t start = text.find("EmberLog ");
    while (start != std::string::npos) {
        const size_t next = text.find("\nEmberLog ", start + 1);
        reports.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start));
        start = next == std::string::npos ? next : next + 1;
    }
    return reports;
}

// "NAME: value" fields of a report's register lines, by name.
std::map<std::string, std::string> Registers(const std::string& report) {
    std::map<std::string, std::string> fields;
    static const std::regex field(R"(\b([A-Z][A-Z0-9]{1,2}) ?: ([0-9A-F?]+))");
    const size_t start = report.find("\nRegisters:");
    const size_t end = report.find("\nStack:", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || end == std::string::npos) return fields;
    const std::string lines = report.substr(start, end - start);
    for (auto it = std::sregex_iterator(lines.begin(), lines.end(), field); it != std::sregex_iterator(); ++it)
        fields[(*it)[1]] = (*it)[2];
    return fields;
}

// The stack address of the dump's last line: the lowest, where it starts.
std::optional<uintptr_t> DumpStart(const std::string& report) {
    static const std::regex line(R"((?:^|\n)([0-9A-F]+): [0-9A-F?]+   [0-9A-F]+: )");
    std::optional<uintptr_t> last;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it)
        last = static_cast<uintptr_t>(std::stoull((*it)[1], nullptr, 16));
    return last;
}

#if defined(__x86_64__)
constexpr const char* kIp = "RIP";
constexpr const char* kSp = "RSP";
constexpr const char* kBx = "RBX";
uintptr_t Ip(const CONTEXT& c) { return c.Rip; }
uintptr_t Sp(const CONTEXT& c) { return c.Rsp; }
uintptr_t Bx(const CONTEXT& c) { return c.Rbx; }
// Unwinding finds every frame: user32's wait, down to ntdll's thread start.
constexpr const char* kWaitFrame = "|MsgWaitForMultipleObjects ";
constexpr const char* kStartFrame = "|RtlUserThreadStart ";
#else
constexpr const char* kIp = "EIP";
constexpr const char* kSp = "ESP";
constexpr const char* kBx = "EBX";
uintptr_t Ip(const CONTEXT& c) { return c.Eip; }
uintptr_t Sp(const CONTEXT& c) { return c.Esp; }
uintptr_t Bx(const CONTEXT& c) { return c.Ebx; }
// The frame chain passes over user32's wait routines, which keep no frame
// of their own: the wait is the system call's stub the thread stands in,
// and the chain ends at kernel32's thread start.
constexpr const char* kWaitFrame = "|NtUserMsgWaitForMultipleObjectsEx";
constexpr const char* kStartFrame = "|BaseThreadInitThunk ";
#endif

std::optional<uintptr_t> Hex(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.find('?') != std::string::npos) return std::nullopt;
    return static_cast<uintptr_t>(std::stoull(it->second, nullptr, 16));
}

std::optional<uintptr_t> ReportedAddress(const std::string& text);

TEST(MidlarkReporting, AFaultingThreadAndAFrozenMainThreadAreReportedAndMidlarkGoesOn) {
    DeleteFileW(ReportFile().c_str());
    TMidlark midlark(WriteSimConfig({}, {}), MIDLARK_REPORTING_EXE);
    ASSERT_NE(midlark.Window(), nullptr);
    DWORD pid = 0;
    const DWORD mainThreadId = GetWindowThreadProcessId(midlark.Window(), &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    ASSERT_NE(process.h, nullptr);
    // The main thread has painted its window and waits in its message loop
    // (a thread stopped inside the system's painting callback shows neither).
    ASSERT_EQ(WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)), 0u);

    // A thread started at address 0: its access violation ends only it.
    const THandle faulting{CreateRemoteThread(process.h, nullptr, 0, nullptr, nullptr, 0, nullptr)};
    ASSERT_NE(faulting.h, nullptr);
    ASSERT_EQ(WaitForSingleObject(faulting.h, tolvane::test::ScaledMillis(30s)), WAIT_OBJECT_0);
    DWORD threadExit = 0;
    GetExitCodeThread(faulting.h, &threadExit);
    EXPECT_EQ(threadExit, 0xC0000005u);
    EXPECT_TRUE(WaitUntil([] { return ReportText().find("EExternalException") != std::string::npos; }, 20s))
        << ReportText();
    EXPECT_TRUE(midlark.Running());
    // The other threads' stacks are there, the hang detection's is not.
    EXPECT_NE(ReportText().find("Name=MAIN"), std::string::npos) << ReportText();
    // Each walked from where it stands: the main thread in its message loop
    // (inlined into the program's entry), the accepting thread in its loop.
    EXPECT_NE(ReportText().find("|MessagePump "), std::string::npos) << ReportText();
    EXPECT_NE(ReportText().find("|AcceptLoop "), std::string::npos) << ReportText();
    EXPECT_EQ(ReportText().find("hang detection thread"), std::string::npos) << ReportText();

    // The main thread stopped where it waits for longer than the hang limit
    // of 5 s, its registers read meanwhile.
    ASSERT_EQ(WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)), 0u);
    const THandle mainThread{OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, mainThreadId)};
    ASSERT_NE(mainThread.h, nullptr);
    ASSERT_NE(SuspendThread(mainThread.h), static_cast<DWORD>(-1));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    const bool contextRead = GetThreadContext(mainThread.h, &context) != 0;
    Sleep(tolvane::test::ScaledMillis(7s));
    ResumeThread(mainThread.h);
    ASSERT_TRUE(contextRead);
    EXPECT_TRUE(WaitUntil([] { return ReportText().find("EFrozenApplication") != std::string::npos; }, 20s))
        << ReportText();

    // Every hang report says where the thread stood and shows its registers
    // and its stack from its stack pointer.
    size_t frozen = 0;
    for (const std::string& report : Reports(ReportText())) {
        if (report.find("EFrozenApplication") == std::string::npos) continue;
        ++frozen;
        EXPECT_EQ(ReportedAddress(report), std::optional<uintptr_t>(Ip(context))) << report;
        const std::map<std::string, std::string> registers = Registers(report);
        EXPECT_EQ(Hex(registers, kIp), std::optional<uintptr_t>(Ip(context))) << report;
        EXPECT_EQ(Hex(registers, kSp), std::optional<uintptr_t>(Sp(context))) << report;
        EXPECT_EQ(Hex(registers, kBx), std::optional<uintptr_t>(Bx(context))) << report;
        EXPECT_EQ(Hex(registers, "EXP"), std::optional<uintptr_t>(Ip(context))) << report;
        EXPECT_EQ(Hex(registers, "STK"), std::optional<uintptr_t>(Sp(context))) << report;
        EXPECT_EQ(DumpStart(report), std::optional<uintptr_t>(Sp(context))) << report;
        // Its stack, walked from its own context: the wait, the message loop
        // in the program's entry, and the thread's start.
        const size_t wait = report.find(kWaitFrame);
        EXPECT_NE(wait, std::string::npos) << report;
        const size_t entry = report.find("|wWinMain ", wait);
        EXPECT_NE(entry, std::string::npos) << report;
        EXPECT_NE(report.find(kStartFrame, entry), std::string::npos) << report;
        EXPECT_EQ(report.find("hang detection thread"), std::string::npos) << report;
    }
    EXPECT_GE(frozen, 1u);

    EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));
}

// The number of reports in the log: each begins with its version line.
size_t ReportCount(const std::string& text) {
    size_t count = text.starts_with("EmberLog ") ? 1 : 0;
    for (size_t at = text.find("\nEmberLog "); at != std::string::npos; at = text.find("\nEmberLog ", at + 1)) ++count;
    return count;
}

// The exception address of the first report in the log.
std::optional<uintptr_t> ReportedAddress(const std::string& text) {
    const size_t at = text.find("2.2 Address: ");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<uintptr_t>(std::stoull(text.substr(at + 13, 16), nullptr, 16));
}

// Where msvcrt's strlen lies in the other process: the test's own offset
// of it from the DLL's base, added to the base of the DLL there.
uintptr_t RemoteStrlen(DWORD pid) {
    const HMODULE own = GetModuleHandleW(L"msvcrt.dll");
    const auto offset =
        reinterpret_cast<uintptr_t>(GetProcAddress(own, "strlen")) - reinterpret_cast<uintptr_t>(own);
    const THandle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid)};
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot.h, &entry); more; more = Module32NextW(snapshot.h, &entry))
        if (_wcsicmp(entry.szModule, L"msvcrt.dll") == 0) return reinterpret_cast<uintptr_t>(entry.modBaseAddr) + offset;
    return 0;
}

// An address in the process that faults when run: a page of no access.
uintptr_t RemoteNoAccessPage(HANDLE process) {
    return reinterpret_cast<uintptr_t>(VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
}

// An address the routine's first argument points to that cannot be read.
constexpr uintptr_t kBadPointer = 0x10;

enum class TFaultCode { StrlenInMsvcrt, NoAccessPage };

struct TFaultCase {
    const char* name;
    TFaultCode code;
};

class MidlarkForeignThreadFault : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(MidlarkForeignThreadFault, GivesExactlyOneReportOfTheFaultingAddress) {
    const TFaultCase& c = GetParam();
    DeleteFileW(ReportFile().c_str());
    TMidlark midlark(WriteSimConfig({}, {}), MIDLARK_REPORTING_EXE);
    ASSERT_NE(midlark.Window(), nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(midlark.Window(), &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    ASSERT_NE(process.h, nullptr);

    // A thread of the test's own making runs the faulting code.
    const uintptr_t start = c.code == TFaultCode::StrlenInMsvcrt ? RemoteStrlen(pid) : RemoteNoAccessPage(process.h);
    ASSERT_NE(start, 0u);
    const THandle faulting{CreateRemoteThread(process.h, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start),
                                              reinterpret_cast<void*>(kBadPointer), 0, nullptr)};
    ASSERT_NE(faulting.h, nullptr);
    ASSERT_EQ(WaitForSingleObject(faulting.h, tolvane::test::ScaledMillis(30s)), WAIT_OBJECT_0);
    DWORD threadExit = 0;
    GetExitCodeThread(faulting.h, &threadExit);
    EXPECT_EQ(threadExit, 0xC0000005u);
    EXPECT_TRUE(midlark.Running());
    EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));

    // Midlark has ended: every report it made is in the log.
    const std::string text = ReportText();
    EXPECT_EQ(ReportCount(text), 1u) << text;
    EXPECT_NE(text.find("EExternalException"), std::string::npos) << text;
    const std::optional<uintptr_t> address = ReportedAddress(text);
    ASSERT_TRUE(address.has_value()) << text;
    // strlen faults on its first read, within its first instructions.
    EXPECT_GE(*address, start) << text;
    EXPECT_LT(*address, start + (c.code == TFaultCode::StrlenInMsvcrt ? 0x100 : 1)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MidlarkForeignThreadFault,
    ::testing::Values(TFaultCase{"InMsvcrtStrlen", TFaultCode::StrlenInMsvcrt},
                      TFaultCase{"AtANoAccessPage", TFaultCode::NoAccessPage}),
    [](const ::testing::TestParamInfo<TFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::converter::test
