// The test host's release of the exception-reporting facility, seen from
// outside: the real Benchly.exe runs in a folder of its own with a stand-in
// plug-in as "Fadrel.dll" (BenchlyProbePlugin.cpp), which reports what the
// host's manager offers it; "--el_debug" leaves "el_debug.log" beside the
// program, read here as UTF-16 with its byte-order mark. With test options
// (testvariant/Benchly.exe) the stand-in loads the plug-in's test variant,
// whose exceptions and faults Benchly's manager reports into its log.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BenchlyRun.h"

namespace fs = std::filesystem;
using namespace benchly_test;

namespace {

class BenchlyRelease : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::path(tmp) / (L"benchly-release-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::wstring(info->name(), info->name() + std::strlen(info->name())));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::copy_file(FromBuildPath(BENCHLY_EXE), folder_ / L"Benchly.exe");
        fs::copy_file(FromBuildPath(PROBE_DLL), folder_ / L"Fadrel.dll");
        SetEnvironmentVariableW(L"BENCHLY_PROBE_OUT", ProbeOut().c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"BENCHLY_PROBE", nullptr);
        SetEnvironmentVariableW(L"BENCHLY_PROBE_OUT", nullptr);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    fs::path ProbeOut() const { return folder_ / L"probe.txt"; }
    fs::path DebugLog() const { return folder_ / L"el_debug.log"; }
    fs::path ReportLog() const { return folder_ / L"Benchly.el"; }

    // Runs Benchly with "--el_debug" and the probe's command while a folder
    // holds the state file's name, closes it as a user does and the report
    // of the failed save with "Don't send", without a restart; Benchly ends
    // normally. *Pid: its process id.
    void RunWithUncreatableStateFile(const wchar_t* probe, DWORD* pid);

    // Runs Benchly with Arguments and the probe's command, waits for the
    // probe's last line and closes the program as a user does.
    void RunBenchly(const std::wstring& arguments, const wchar_t* probe = L"") {
        SetEnvironmentVariableW(L"BENCHLY_PROBE", probe);
        HostRun run(folder_, arguments);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(WaitFor([&] { return ProbeLines().size() > 0 && ProbeLines().back() == "done"; }))
            << "the probe did not finish";
        ASSERT_TRUE(run.CloseAndWait());
        EXPECT_EQ(run.ExitCode(), 0u);
    }

    // Waits for the plug-in's start and clicks its "SHOW" button in
    // Benchly's main window, as a user does.
    void ClickShowOnceStarted(HostRun& run) {
        ASSERT_TRUE(WaitFor([&] { return !ProbeLines().empty() && ProbeLines().back() == "done"; }));
        const HWND main = run.WaitForWindow(L"TForm1");
        ASSERT_NE(main, nullptr);
        const HWND show = FindWindowExW(main, nullptr, L"Button", L"SHOW");
        ASSERT_NE(show, nullptr);
        PostMessageW(show, BM_CLICK, 0, 0);
    }

    std::vector<std::string> ProbeLines() const {
        std::ifstream in(ProbeOut());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path folder_;
};

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The lines of a UTF-16 little-endian text after its byte-order mark, as
// 8-bit text (the facility writes ASCII here); with CheckEnds every line
// must end in CR LF, the debug log's line end.
std::vector<std::string> Utf16Lines(const std::string& bytes, bool checkEnds) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const unsigned unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (unit == u'\n') {
            if (checkEnds) {
                EXPECT_TRUE(!line.empty() && line.back() == '\r') << "line without CR LF: " << line;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
    }
    if (checkEnds) {
        EXPECT_TRUE(line.empty()) << "unterminated last line: " << line;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> LogLines(const std::string& bytes) { return Utf16Lines(bytes, true); }

// The step texts that SafeExec traced: each "SafeExec" line and the
// 'Dump(String): "<text>"' line that follows it.
std::vector<std::string> TracedSteps(const std::vector<std::string>& lines) {
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "SafeExec") continue;
        const std::string prefix = "Dump(String): \"";
        EXPECT_LT(i + 1, lines.size());
        if (i + 1 >= lines.size()) break;
        const std::string& next = lines[i + 1];
        EXPECT_TRUE(next.starts_with(prefix) && next.ends_with("\"")) << next;
        steps.push_back(next.substr(prefix.size(), next.size() - prefix.size() - 1));
    }
    return steps;
}

TEST_F(BenchlyRelease, TheManagerOffersAPluginOnlyItsStackInformation) {
    RunBenchly(L"", L"interfaces");
    const std::vector<std::string> expected = {"GetEmberLog=00000000", "manager=yes",
                                               "IExceptionHandling=80004002 nil", "IStackInfoProvider=00000000 same",
                                               "done"};
    EXPECT_EQ(ProbeLines(), expected);
}

TEST_F(BenchlyRelease, DebugLogTracesEveryUnitStepAfterItsOwnInTableOrder) {
    RunBenchly(L"--el_debug");
    const std::string bytes = ReadBytes(DebugLog());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    // The units with step texts that start after the debug log's own unit,
    // in the test host's table order; they stop in reverse order.
    const std::vector<std::string> units = {
        "EClasses", "EModules", "EExceptionInfo", "ESysInfo", "EDebugInfo", "EDebugEL", "EThreadsManager",
        "EEvents", "ECallStack", "EException", "ELogBuilder", "ESend", "ESendMailShell", "EExceptionManager",
        "EDialog", "EFreeze",
        "EExceptionHook", "EExceptionManagerHooks", "ExceptionLog7"};
    std::vector<std::string> starts, stops;
    for (const std::string& step : TracedSteps(LogLines(bytes))) {
        if (step.ends_with(".Init")) starts.push_back(step.substr(0, step.size() - 5));
        else if (step.ends_with(".Done")) stops.push_back(step.substr(0, step.size() - 5));
        else ADD_FAILURE() << "step text " << step;
    }
    EXPECT_EQ(starts, units);
    // Each traced stop belongs to a started unit, in reverse table order.
    std::vector<std::string> reversed(units.rbegin(), units.rend());
    std::size_t at = 0;
    for (const std::string& stop : stops) {
        while (at < reversed.size() && reversed[at] != stop) ++at;
        EXPECT_LT(at, reversed.size()) << stop << " stops out of order";
    }
    EXPECT_FALSE(stops.empty());
    EXPECT_EQ(stops.back(), "EClasses");
}

TEST_F(BenchlyRelease, OnlyTheExactSwitchInAnyCaseWritesTheDebugLog) {
    struct Case {
        const wchar_t* arguments;
        bool writes;
    };
    const Case cases[] = {
        {L"--EL_DEBUG", true},
        {L"first --El_Debug", true},
        {L"--el_debugx", false},
        {L"-el_debug", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(DebugLog(), ec);
        fs::remove(ProbeOut(), ec);
        RunBenchly(c.arguments);
        EXPECT_EQ(fs::exists(DebugLog()), c.writes) << std::string(c.arguments, c.arguments + wcslen(c.arguments));
        if (c.writes) {
            EXPECT_EQ(ReadBytes(DebugLog()).substr(0, 2), std::string("\xFF\xFE"));
        }
    }
}

TEST_F(BenchlyRelease, ADebugLogThatCannotBeWrittenBesideTheProgramGoesToTheReportFolder) {
    // A folder of the log's name keeps the file from being written beside the program.
    fs::create_directory(DebugLog());
    wchar_t appData[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData), S_OK);
    const fs::path moved = fs::path(appData) / L"RudaveRiz u.r.i" / L"EmberLog" / L"Bug Reports" / L"el_debug.log";
    std::error_code ec;
    fs::remove(moved, ec);
    RunBenchly(L"--el_debug");
    EXPECT_TRUE(fs::is_directory(DebugLog()));
    const std::string bytes = ReadBytes(moved);
    fs::remove(moved, ec);
    ASSERT_GE(bytes.size(), 2u) << "no log in " << moved.string();
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    const std::vector<std::string> steps = TracedSteps(LogLines(bytes));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "EClasses.Init");
}

TEST_F(BenchlyRelease, AnExceptionWithTwoParametersIsDumpedInDecimalAndHexadecimal) {
    RunBenchly(L"--el_debug", L"raise2");
    const std::vector<std::string> lines = LogLines(ReadBytes(DebugLog()));
    std::vector<std::string> records;
    for (const std::string& line : lines)
        if (line.starts_with("Dump(TExceptionRecord): Code=E0424E43,")) records.push_back(line);
    ASSERT_FALSE(records.empty());
    // Parameters are pointer-sized: 16 hexadecimal digits in the 64-bit build, 8 in the 32-bit one.
    const auto hex = [](unsigned value) {
        char text[24];
        std::snprintf(text, sizeof text, "%0*X", int(2 * sizeof(void*)), value);
        return std::string(text);
    };
    const std::string parameters = ", NumberParameters=2, 7 (" + hex(7) + "), 48879 (" + hex(0xBEEF) + ")";
    for (const std::string& r : records) {
        EXPECT_NE(r.find(", Flags=00000000, ExceptionAddress="), std::string::npos) << r;
        EXPECT_TRUE(r.ends_with(parameters)) << r;
    }
    // The vectored handler's entry: its name, the two pointers, the record;
    // its exit line is followed by its answer (0: continue the search).
    const auto record = std::find(lines.begin(), lines.end(), records.front());
    ASSERT_GE(record - lines.begin(), 3);
    ASSERT_GE(lines.end() - record, 3);
    EXPECT_EQ(record[-3], "Dump(String): \"ExceptionHandlerHook\"");
    EXPECT_TRUE(record[-2].starts_with("Dump(Pointer): ")) << record[-2];
    EXPECT_TRUE(record[-1].starts_with("Dump(Pointer): ")) << record[-1];
    const auto exits = std::find(record, lines.end(), "Dump(String): \"ExceptionHandlerHook exits\"");
    ASSERT_LT(exits + 1, lines.end());
    EXPECT_EQ(exits[1], "Dump(Cardinal): 0");
    // The manager's handler behind the hook: its entry with the same record,
    // its exit with its answer, both inside the hook's.
    const auto handler = std::find(record, exits, "Dump(String): \"ExceptionDispatcherHandler\"");
    ASSERT_LT(handler + 3, exits);
    EXPECT_EQ(handler[3], records.front());
    const auto handlerExits = std::find(handler, exits, "Dump(String): \"ExceptionDispatcherHandler exits\"");
    ASSERT_LT(handlerExits + 1, exits);
    EXPECT_TRUE(handlerExits[1].starts_with("Dump(Cardinal): ")) << handlerExits[1];
}

TEST_F(BenchlyRelease, TheMainThreadsRegistrationTracesItsActivationState) {
    // The plug-in's start runs on the main thread and writes its id.
    RunBenchly(L"--el_debug", L"thread");
    const std::vector<std::string> probe = ProbeLines();
    ASSERT_FALSE(probe.empty());
    ASSERT_TRUE(probe.front().starts_with("thread=")) << probe.front();
    const std::vector<std::string> lines = LogLines(ReadBytes(DebugLog()));
    const auto set = std::find(lines.begin(), lines.end(), "Dump(String): \"TEmberThreadData.Create - set Active for:\"");
    ASSERT_LT(set + 2, lines.end());
    // The thread's id, then its state: on, since no development environment runs Benchly.
    EXPECT_EQ(set[1], "Dump(Cardinal): " + probe.front().substr(7));
    EXPECT_EQ(set[2], "Dump(Boolean): True");
}

// Benchly with test options and the stand-in as "Fadrel.dll"; the test
// options put the report log into C:\BenchlyTestReports and show no dialog.
class BenchlyWithTestOptions : public BenchlyRelease {
protected:
    void SetUp() override {
        BenchlyRelease::SetUp();
        fs::copy_file(FromBuildPath(BENCHLY_TEST_EXE), folder_ / L"Benchly.exe", fs::copy_options::overwrite_existing);
        std::error_code ec;
        fs::remove_all(Reports(), ec);
    }

    static fs::path Reports() { return L"C:\\BenchlyTestReports"; }
    // The report logs ("*.el") Benchly saved.
    std::vector<fs::path> Logs() const {
        std::vector<fs::path> logs;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Reports(), ec))
            if (entry.path().extension() == L".el") logs.push_back(entry.path());
        return logs;
    }
};

// The same with the plug-in's test variant as "plugin\Fadrel.dll".
class BenchlyWithPlugin : public BenchlyWithTestOptions {
protected:
    void SetUp() override {
        BenchlyWithTestOptions::SetUp();
        fs::create_directories(folder_ / L"plugin");
        fs::copy_file(FromBuildPath(FADREL_TEST_DLL), folder_ / L"plugin" / L"Fadrel.dll");
    }
};

// A report log's lines.
std::vector<std::string> ReportLines(const fs::path& log) { return Utf16Lines(ReadBytes(log), false); }

bool HasItem(const std::vector<std::string>& lines, const std::string& number) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with("  " + number + " "); });
}

std::string ItemValue(const std::vector<std::string>& lines, const std::string& number) {
    for (const std::string& l : lines)
        if (l.starts_with("  " + number + " ")) {
            const std::size_t colon = l.find(": ");
            return colon == std::string::npos ? std::string() : l.substr(colon + 2);
        }
    return {};
}

std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

// One column of each call-stack row, in order: the rows are framed and
// "|"-separated, with the address in the fourth column, the module in the
// fifth and the procedure in the ninth.
std::vector<std::string> FrameColumn(const std::vector<std::string>& lines, std::size_t column) {
    std::vector<std::string> values;
    for (const std::string& line : lines) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(Trim(cell));
        // cells[0] is the empty text before the frame's first "|".
        if (cells.size() < 10 || cells[4].size() < 8 ||
            cells[4].find_first_not_of("0123456789ABCDEF") != std::string::npos)
            continue;
        values.push_back(cells[column]);
    }
    return values;
}
std::vector<std::string> FrameModules(const std::vector<std::string>& lines) { return FrameColumn(lines, 5); }
std::vector<std::string> FrameProcedures(const std::vector<std::string>& lines) { return FrameColumn(lines, 9); }

// An upper bound of the size of the plug-in's faulting routine.
constexpr std::uint64_t kFaultRoutineSize = 0x200;

// The default dialog's "restart the program" box.
constexpr int kRestartBoxID = 104;

// The code a process ends with after the report of an unhandled language
// exception (a C++ exception, a hang's EFrozenApplication).
constexpr DWORD kLanguageExceptionCode = 0x0EEDFADE;
// GCC's code of a C++ throw: in the 32-bit build, the code a process ends
// with after the report of a C++ exception that a plug-in's runtime handed
// on from its terminate.
constexpr DWORD kGccThrowCode = 0x20474343;

// The report dialog of Benchly's process, found by its caption.
HWND WaitForReportDialog(HostRun& run) {
    HWND dialog = nullptr;
    WaitFor([&] {
        for (const auto& w : WindowsOf(run.Pid()))
            if (w.text == L"Error occurred") dialog = w.wnd;
        return dialog != nullptr;
    });
    return dialog;
}

// The shipped Benchly with a plug-in that faults: the report dialog comes up
// under its caption and is closed as a user does ("Don't send"), the report
// is kept in Benchly.el beside the program, and Benchly ends with the
// fault's code.
TEST_F(BenchlyRelease, APluginsFaultIsReportedInTheDialogAndKeptBesideTheProgram) {
    struct Case {
        const wchar_t* probe;
        DWORD code;
        bool click;
        bool restart;  // the dialog's restart box left as it comes (checked)
    } const cases[] = {
        {L"fault:av:button", 0xC0000005, true, true},
        {L"fault:div:button", 0xC0000094, true, false},
        {L"fault:av:window", 0xC0000005, false, false},
        {L"fault:div:window", 0xC0000094, false, false},
        // While the window is created, below the system's callback frame.
        {L"fault:av:init", 0xC0000005, false, false},
        {L"fault:div:init", 0xC0000094, false, false},
        {L"fault:av:open", 0xC0000005, false, false},
        {L"fault:div:open", 0xC0000094, false, false},
    };
    for (const Case& c : cases) {
        const std::wstring probe = c.probe;
        SCOPED_TRACE(std::string(probe.begin(), probe.end()));
        std::error_code ec;
        fs::remove(ProbeOut(), ec);
        fs::remove(ReportLog(), ec);
        fs::remove(folder_ / L"Settings.tvc", ec);  // the restarted Benchly's, closed as a user does
        fs::remove(DebugLog(), ec);
        SetEnvironmentVariableW(L"BENCHLY_PROBE", c.probe);
        HostRun run(folder_, L"--el_debug");
        ASSERT_TRUE(run.Started());
        if (c.click) {
            ASSERT_NO_FATAL_FAILURE(ClickShowOnceStarted(run));
        }
        const HWND dialog = WaitForReportDialog(run);
        ASSERT_NE(dialog, nullptr) << "no report dialog";
        // What the plug-in and the facility wrote before the dialog (a
        // restarted Benchly writes both again).
        const std::vector<std::string> lines = ProbeLines();
        const std::vector<std::string> trace = LogLines(ReadBytes(DebugLog()));
        const HWND restartBox = GetDlgItem(dialog, kRestartBoxID);
        ASSERT_NE(restartBox, nullptr);
        ASSERT_EQ(SendMessageW(restartBox, BM_GETCHECK, 0, 0), BST_CHECKED);
        if (!c.restart) SendMessageW(restartBox, BM_SETCHECK, BST_UNCHECKED, 0);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        ASSERT_TRUE(run.WaitForExit());
        EXPECT_EQ(run.ExitCode(), c.code);
        // With its box checked the dialog started Benchly again, which a
        // user then closes; with it cleared nothing was started.
        DWORD restarted = 0;
        if (c.restart) {
            ASSERT_TRUE(WaitFor([&] { return (restarted = BenchlyStartedBy(run.Pid())) != 0; }))
                << "Benchly was not started again";
        } else {
            EXPECT_EQ(BenchlyStartedBy(run.Pid()), 0u);
        }
        const std::unique_ptr<void, decltype(&CloseHandle)> again(
            restarted ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                    restarted)
                      : nullptr,
            &CloseHandle);
        // The fault ended Benchly before its close could save anything.
        EXPECT_FALSE(fs::exists(folder_ / L"Settings.tvc"));
        // One report: its version line once; the exception's module is the
        // plug-in and its address lies in the plug-in's faulting routine,
        // whose address the plug-in wrote.
        const std::vector<std::string> report = ReportLines(ReportLog());
        EXPECT_EQ(std::count_if(report.begin(), report.end(),
                                [](const std::string& l) { return l.starts_with("EmberLog "); }),
                  1);
        EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                                [](const std::string& l) { return Trim(l) == "Module:_Fadrel.dll"; }));
        EXPECT_EQ(Trim(ItemValue(report, "2.3")), "Fadrel.dll");
        const std::uint64_t address = std::stoull("0" + Trim(ItemValue(report, "2.2")), nullptr, 16);
        ASSERT_FALSE(lines.empty());
        ASSERT_TRUE(lines.front().starts_with("fault=")) << lines.front();
        const std::uint64_t routine = std::stoull(lines.front().substr(6), nullptr, 16);
        EXPECT_GE(address, routine);
        EXPECT_LT(address, routine + kFaultRoutineSize);
        // The faulting thread's stack: the plug-in's frame, Benchly's call
        // of it and its window procedure; below a message that the message
        // loop dispatched, on down to Benchly's entry and the thread's start
        // (the window's creation runs inside the system's callback, where
        // the unwinding ends).
        const std::vector<std::string> modules = FrameModules(report);
        const std::vector<std::string> procedures = FrameProcedures(report);
        std::string chain;
        for (std::size_t i = 0; i < procedures.size(); ++i) chain += modules[i] + ":" + procedures[i] + " ";
        SCOPED_TRACE(chain);
        ASSERT_FALSE(modules.empty());
        EXPECT_EQ(modules.front(), "Fadrel.dll");
        std::vector<std::string> expected;
        if (probe.ends_with(L":init") || probe.ends_with(L":open"))
            expected = {"CallPluginWithFaultsUnhandled", "FormCreate", "WindowProc"};
        else if (probe.ends_with(L":button"))
            expected = {"CallPluginWithFaultsUnhandled", "WindowProc", "DispatchMessageW", "wWinMain",
                        "BaseThreadInitThunk"};
        else  // the plug-in's own window procedure
            expected = {"DispatchMessageW", "wWinMain", "BaseThreadInitThunk"};
#if defined(__x86_64__)
        // Unwinding goes on to ntdll's thread start; the 32-bit frame chain
        // ends at kernel32's.
        if (expected.back() == "BaseThreadInitThunk") expected.push_back("RtlUserThreadStart");
#endif
        auto at = procedures.begin();
        for (const std::string& name : expected) {
            at = std::find(at, procedures.end(), name);
            EXPECT_NE(at, procedures.end()) << name << " missing or out of order";
        }
        // The fault went through the manager's unhandled-exception handler.
        EXPECT_NE(std::find(trace.begin(), trace.end(), "Dump(String): \"UnhandledExceptionFilterHandler\""),
                  trace.end());
        if (again) {
            HWND main = nullptr;
            WaitFor([&] {
                for (const auto& w : WindowsOf(restarted))
                    if (w.className == L"TForm1") main = w.wnd;
                return main != nullptr;
            });
            EXPECT_NE(main, nullptr) << "the restarted Benchly shows no window";
            if (main) PostMessageW(main, WM_CLOSE, 0, 0);
            if (WaitForSingleObject(again.get(), tolvane::test::ScaledMillis(20s)) != WAIT_OBJECT_0) {
                TerminateProcess(again.get(), 99);
                ADD_FAILURE() << "the restarted Benchly did not end when closed";
            }
            DWORD code = STILL_ACTIVE;
            GetExitCodeProcess(again.get(), &code);
            EXPECT_EQ(code, 0u);
        }
    }
}

// A C++ exception out of the plug-in's start is reported at its throw in
// the plug-in, and Benchly ends with the code of an unhandled language
// exception once the dialog is closed: it neither goes on half-started (it
// went on without the plug-in and ended with 0 when closed) nor calls the
// plug-in again or saves a state.
TEST_F(BenchlyRelease, AnExceptionOutOfThePluginsStartIsReportedAndEndsBenchly) {
    SetEnvironmentVariableW(L"BENCHLY_PROBE", L"throw:init");
    HostRun run(folder_);
    ASSERT_TRUE(run.Started());
#if defined(__x86_64__)
    // The host's call of the plug-in catches it and raises it again as a
    // language exception.
    constexpr DWORD kExitCode = kLanguageExceptionCode;
#else
    // A 32-bit plug-in's C++ exception is unwound by the plug-in's own
    // runtime, which knows no frame of the host: finding no handler there,
    // it ends in the plug-in's terminate, whose handler hands it on to the
    // host's facility as GCC's raise of a throw from the throw site. The
    // user gets the same report; Benchly ends with that raise's code.
    constexpr DWORD kExitCode = kGccThrowCode;
#endif
    const HWND dialog = WaitForReportDialog(run);
    ASSERT_NE(dialog, nullptr) << "no report dialog";
    if (const HWND restartBox = GetDlgItem(dialog, kRestartBoxID))
        SendMessageW(restartBox, BM_SETCHECK, BST_UNCHECKED, 0);
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(run.WaitForExit());
    EXPECT_EQ(run.ExitCode(), kExitCode) << std::hex << run.ExitCode();
    EXPECT_EQ(BenchlyStartedBy(run.Pid()), 0u);
    EXPECT_FALSE(fs::exists(folder_ / L"Settings.tvc"));
    const std::vector<std::string> report = ReportLines(ReportLog());
    EXPECT_EQ(std::count_if(report.begin(), report.end(),
                            [](const std::string& l) { return l.starts_with("EmberLog "); }),
              1);
    EXPECT_EQ(ProbeLines().back(), "thrown") << "the plug-in was called after its start failed";
    // The exception's address is where the plug-in's routine called the C++
    // runtime's throw (the call's return address), inside the routine whose
    // address the plug-in wrote; its module is the plug-in.
    const std::vector<std::string> lines = ProbeLines();
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines.front().starts_with("throw=")) << lines.front();
    const std::uint64_t routine = std::stoull(lines.front().substr(6), nullptr, 16);
    const std::uint64_t address = std::stoull("0" + Trim(ItemValue(report, "2.2")), nullptr, 16);
    EXPECT_GT(address, routine);
    EXPECT_LT(address, routine + kFaultRoutineSize);
    EXPECT_EQ(Trim(ItemValue(report, "2.3")), "Fadrel.dll");
}

// The shipped Benchly while the system's loader lock is held. A plug-in
// that faults or throws in its entry point while Benchly loads it on the
// main thread: the report is made there, under the lock; its dialog comes
// up, is closed as a user does ("Don't send", no restart) and Benchly ends
// with the fault's code. A plug-in's thread that faults while another
// thread of the plug-in waits for it inside a library's entry point (the
// main thread, or one of the plug-in's own): a window of the faulting
// thread would wait for the lock for ever, so the report goes to the log
// without its dialog and says so; a thread other than the main one ends
// alone (the waiting one waits on, as the plug-in made it), a faulting
// main thread ends Benchly with the fault's code. A C++ exception that the
// plug-in's thread throws and nothing catches goes the same way, so does
// one out of FxInit while the entry point waits for the main thread
// (Benchly ends with the code it ends with for a throw out of its start).
// Benchly.el holds the one report, of the plug-in's fault or throw, within
// the tests' bound.
TEST_F(BenchlyRelease, AFaultUnderTheLoaderLockIsReportedAndEndsAsTheOptionsSay) {
#if defined(__x86_64__)
    // Benchly's call of FxInit catches it and raises it again as a language
    // exception.
    constexpr DWORD kThrowOutOfStartCode = kLanguageExceptionCode;
#else
    // The plug-in's runtime hands on the raise of its throw (see the throw
    // out of the plug-in's start).
    constexpr DWORD kThrowOutOfStartCode = kGccThrowCode;
#endif
    struct Case {
        const wchar_t* probe;
        bool dialog;
        bool ends;            // Benchly ends after the report
        DWORD code;           // with this exit code
        const char* routine;  // the probe's first line: the routine the fault's address lies in
    } const cases[] = {
        {L"fault:av:load", true, true, 0xC0000005, "fault="},
        {L"fault:strlen:load", true, true, 0xC0000005, nullptr},
        // No frame of Benchly's catches it: the plug-in's runtime hands the
        // raise of its throw on, and Benchly ends with that raise's code.
        {L"throw:load", true, true, kGccThrowCode, "throw="},
        {L"fault:av:loadwait", false, false, 0, "fault="},
        {L"fault:av:threadwait", false, false, 0, "fault="},
        {L"fault:av:mainwait", false, true, 0xC0000005, "fault="},
        {L"throw:loadwait", false, false, 0, "throw="},
        {L"throw:threadwait", false, false, 0, "throw="},
        {L"throw:mainwait", false, true, kThrowOutOfStartCode, "throw="},
    };
    const std::string leftOut =
        "|Comment=Details and the report dialog left out: another thread kept the system's loader lock";
    fs::copy_file(FromBuildPath(PROBE_DLL), folder_ / L"Waiter.dll");
    for (const Case& c : cases) {
        const std::wstring probe = c.probe;
        SCOPED_TRACE(std::string(probe.begin(), probe.end()));
        std::error_code ec;
        fs::remove(ProbeOut(), ec);
        fs::remove(ReportLog(), ec);
        SetEnvironmentVariableW(L"BENCHLY_PROBE", c.probe);
        HostRun run(folder_);
        ASSERT_TRUE(run.Started());
        std::vector<std::string> report;
        if (c.dialog) {
            const HWND dialog = WaitForReportDialog(run);
            ASSERT_NE(dialog, nullptr) << "no report dialog";
            if (const HWND restartBox = GetDlgItem(dialog, kRestartBoxID))
                SendMessageW(restartBox, BM_SETCHECK, BST_UNCHECKED, 0);
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            ASSERT_TRUE(run.WaitForExit()) << "Benchly did not end after the dialog";
            EXPECT_EQ(run.ExitCode(), c.code) << std::hex << run.ExitCode();
            EXPECT_EQ(BenchlyStartedBy(run.Pid()), 0u);
            report = ReportLines(ReportLog());
        } else {
            // The report's last section is its stack's memory dump.
            ASSERT_TRUE(WaitFor([&] {
                report = ReportLines(ReportLog());
                return std::any_of(report.begin(), report.end(), [](const std::string& l) {
                    return l.starts_with("Stack:") && l.find("Memory Dump:") != std::string::npos;
                });
            })) << "no report in the log";
            EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                                    [&](const std::string& l) { return l.starts_with(leftOut); }));
            const std::vector<TopWindow> windows = WindowsOf(run.Pid());
            EXPECT_TRUE(std::none_of(windows.begin(), windows.end(),
                                     [](const TopWindow& w) { return w.text == L"Error occurred"; }));
            if (c.ends) {
                ASSERT_TRUE(run.WaitForExit()) << "Benchly did not end after the report";
                EXPECT_EQ(run.ExitCode(), c.code) << std::hex << run.ExitCode();
            } else {
                EXPECT_FALSE(run.WaitForExit(0s)) << "Benchly ended; only the faulting thread was to end";
            }
        }
        EXPECT_EQ(std::count_if(report.begin(), report.end(),
                                [](const std::string& l) { return l.starts_with("EmberLog "); }),
                  1);
        const std::vector<std::string> lines = ProbeLines();
        ASSERT_FALSE(lines.empty());
        if (!c.dialog) {
            // The plug-in's thread faulted while the waiting entry point ran.
            EXPECT_NE(std::find(lines.begin(), lines.end(), "waiting"), lines.end());
        }
        const std::vector<std::string> modules = FrameModules(report);
        ASSERT_FALSE(modules.empty());
        if (c.routine == nullptr) {
            // Inside the C runtime's strlen, called by the plug-in.
            EXPECT_NE(std::find(modules.begin(), modules.end(), "Fadrel.dll"), modules.end());
            continue;
        }
        EXPECT_EQ(Trim(ItemValue(report, "2.3")), "Fadrel.dll");
        EXPECT_EQ(modules.front(), "Fadrel.dll");
        ASSERT_TRUE(lines.front().starts_with(c.routine)) << lines.front();
        const std::uint64_t routine = std::stoull(lines.front().substr(std::strlen(c.routine)), nullptr, 16);
        const std::uint64_t address = std::stoull("0" + Trim(ItemValue(report, "2.2")), nullptr, 16);
        EXPECT_GE(address, routine);
        EXPECT_LT(address, routine + kFaultRoutineSize);
    }
}

// Closing the shipped Benchly while a library's entry point, run by a
// plug-in's thread since the plug-in's "SHOW" was clicked, keeps the
// system's loader lock for good: the plug-in's unload and the process's
// orderly end would wait for that lock for ever, leaving a process without
// a window. Benchly ends within the tests' bound with its own exit code,
// the state it saved at the close written out. A state file that cannot be
// created is still reported, in Benchly.el without its dialog (whose window
// would wait for the lock), saying so.
TEST_F(BenchlyRelease, ClosingWhileALibraryKeepsTheLoaderLockEndsBenchly) {
    struct Case {
        const char* name;
        bool stateFileBlocked;  // a folder holds the state file's name
    } const cases[] = {
        {"state saved", false},
        {"state file cannot be created", true},
    };
    fs::copy_file(FromBuildPath(PROBE_DLL), folder_ / L"Waiter.dll");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(ProbeOut(), ec);
        fs::remove(ReportLog(), ec);
        fs::remove_all(folder_ / L"Settings.tvc", ec);
        if (c.stateFileBlocked) fs::create_directory(folder_ / L"Settings.tvc");
        SetEnvironmentVariableW(L"BENCHLY_PROBE", L"lock:keep");
        HostRun run(folder_);
        ASSERT_TRUE(run.Started());
        ASSERT_NO_FATAL_FAILURE(ClickShowOnceStarted(run));
        ASSERT_TRUE(WaitFor([&] { return ProbeLines().back() == "locked"; })) << "the probe did not finish";
        const std::vector<std::string> lines = ProbeLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "waiting"), lines.end());
        ASSERT_TRUE(run.CloseAndWait()) << "Benchly did not end when closed";
        EXPECT_EQ(run.ExitCode(), 0u) << std::hex << run.ExitCode();
        if (!c.stateFileBlocked) {
            EXPECT_TRUE(fs::is_regular_file(folder_ / L"Settings.tvc"));
            EXPECT_GT(fs::file_size(folder_ / L"Settings.tvc", ec), 0u);
            EXPECT_FALSE(fs::exists(ReportLog()));
            continue;
        }
        const std::vector<std::string> report = ReportLines(ReportLog());
        EXPECT_EQ(std::count_if(report.begin(), report.end(),
                                [](const std::string& l) { return l.starts_with("EmberLog "); }),
                  1);
        EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                                [](const std::string& l) { return l.find("EFCreateError") != std::string::npos; }));
        EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](const std::string& l) {
            return l.starts_with(
                "|Comment=Details and the report dialog left out: another thread kept the system's loader lock");
        }));
    }
}

void BenchlyRelease::RunWithUncreatableStateFile(const wchar_t* probe, DWORD* pid) {
    fs::create_directory(folder_ / L"Settings.tvc");
    SetEnvironmentVariableW(L"BENCHLY_PROBE", probe);
    HostRun run(folder_, L"--el_debug");
    ASSERT_TRUE(run.Started());
    *pid = run.Pid();
    ASSERT_TRUE(WaitFor([&] { return !ProbeLines().empty() && ProbeLines().back() == "done"; }));
    const HWND main = run.WaitForWindow(L"TForm1");
    ASSERT_NE(main, nullptr);
    PostMessageW(main, WM_CLOSE, 0, 0);
    const HWND dialog = WaitForReportDialog(run);
    ASSERT_NE(dialog, nullptr) << "no report dialog";
    if (const HWND restartBox = GetDlgItem(dialog, kRestartBoxID))
        SendMessageW(restartBox, BM_SETCHECK, BST_UNCHECKED, 0);
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(run.WaitForExit());
    EXPECT_EQ(run.ExitCode(), 0u);
}

// A state file that cannot be created at the close (a folder holds its
// name) is reported by the facility, in its dialog and in Benchly.el, and
// Benchly still ends normally.
TEST_F(BenchlyRelease, AStateFileThatCannotBeCreatedIsReportedAtTheClose) {
    DWORD pid = 0;
    RunWithUncreatableStateFile(L"", &pid);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(BenchlyStartedBy(pid), 0u);
    const std::vector<std::string> report = ReportLines(ReportLog());
    EXPECT_EQ(std::count_if(report.begin(), report.end(),
                            [](const std::string& l) { return l.starts_with("EmberLog "); }),
              1);
    EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                            [](const std::string& l) { return l.find("EFCreateError") != std::string::npos; }));
    const std::string expected = "Cannot create file \"" + (folder_ / L"Settings.tvc").string() + "\".";
    EXPECT_TRUE(Trim(ItemValue(report, "2.6")).starts_with(expected)) << ItemValue(report, "2.6");
    // The throw asked the manager's handler for its stack information: the
    // handler's entry, then its exit with the information's address.
    const std::vector<std::string> lines = LogLines(ReadBytes(DebugLog()));
    const auto entry = std::find(lines.begin(), lines.end(), "Dump(String): \"GetExceptionStackInfoProcHandler\"");
    const auto exits = std::find(entry, lines.end(), "Dump(String): \"GetExceptionStackInfoProcHandler exits\"");
    ASSERT_LT(exits + 1, lines.end());
    EXPECT_TRUE(exits[1].starts_with("Dump(Pointer): ")) << exits[1];
    EXPECT_NE(exits[1].find_first_of("123456789ABCDEF", 16), std::string::npos) << exits[1];
}

// The texts of the trace lines of the test host's release, as its
// documentation lists them.
const std::set<std::string> kTraceTexts = {
    "(Un)SetUnhandledExceptionFilter", "AddVectoredExceptionHandler", "ApplicationShowExceptionHandler",
    "ApplicationShowExceptionHandler exits", "ApplicationShowExceptionHook", "ApplicationShowExceptionHook exits",
    "CheckModified", "Classes.ApplicationHandleException", "Classes.ApplicationHandleException exits",
    "Classes.ApplicationShowException", "Classes.ApplicationShowException exits", "CleanUpStackInfoHook",
    "CleanUpStackInfoHook exits", "CreateThreadHandler", "CreateThreadHandler exits", "CreateThreadHook",
    "CreateThreadHook exits", "Destroying exception object", "DoneCheckFreeze", "DoneExceptionHooks",
    "DoneInjection", "EHook.HookProcedure(ExceptionDispatcher)", "EHook.UnhookProcedure(ExceptionDispatcher)",
    "EThreadsManager.CustomHandler - set Active for:", "EmberLogOptions(CurrentInstance) <> nil",
    "EmberLogOptions(CurrentInstance) = nil", "EventCreateThread is not installed",
    "EventExceptClsProc is not installed", "EventExceptObjProc is not installed", "EventExceptProc is not installed",
    "EventExceptionDispatcher is not installed", "EventExitThread is not installed",
    "EventPauseThread is not installed", "EventResumeThread is not installed",
    "EventUnhandledExceptionFilter is not installed", "ExceptClsProcHandler", "ExceptClsProcHandler exits",
    "ExceptClsProcHook", "ExceptClsProcHook exits", "ExceptClsProcHook is not installed", "ExceptObjProcHandler",
    "ExceptObjProcHandler exits", "ExceptObjProcHook", "ExceptObjProcHook exits", "ExceptObjProcHook is not installed",
    "ExceptProcHandler", "ExceptProcHook", "ExceptProcHook exits", "ExceptionDispatcherHandler",
    "ExceptionDispatcherHandler exits", "ExceptionDispatcherHook", "ExceptionDispatcherHook exits",
    "ExceptionHandlerHook", "ExceptionHandlerHook exits", "ExitThreadHandler", "ExitThreadHandler exits",
    "ExitThreadHook", "ExitThreadHook exits", "GetExceptionStackInfoHook", "GetExceptionStackInfoHook exits",
    "GetExceptionStackInfoProcHandler", "GetExceptionStackInfoProcHandler exits", "GetStackInfoStringHook",
    "GetStackInfoStringHook exits", "GetStackInfoStringProcHandler", "GetStackInfoStringProcHandler exits",
    "HookExceptions", "HookServiceRoutines", "IndyThreadHandleExceptionHook", "IndyThreadHandleExceptionHook exits",
    "InitCheckFreeze", "InitExceptionHooks", "InitInjection", "IsEmberLogActiveInThread - set Active for:",
    "LibMSDebug", "NameThread", "PauseThreadHook", "PauseThreadHook exits", "RemoveVectoredExceptionHandler",
    "ResumeThreadHook", "ResumeThreadHook exits", "SetDefaultThreadState",
    "SetEmberLogStateInThread - set Active for:", "SetUnhandledExceptionFilter",
    "TEmberThreadData.Create - set Active for:", "Undeleted TCheckedInterfacedObjectEx end",
    "Undeleted TCheckedInterfacedObjectEx:", "UnhandledExceptionFilterHandler", "UnhandledExceptionFilterHandler exits",
    "UnhandledExceptionFilterHook", "UnhandledExceptionFilterHook exits", "UnhookExceptions", "UnhookServiceRoutines",
    "Handle \"handled\" exception"};

// Texts of the list whose events this system does not have: the runtime makes
// no exception class or object of a system exception (ExceptClsProc,
// ExceptObjProc), the application shows an exception through one replaceable
// routine only, which the framework adapter replaces (no second replacement
// in the hooks), the vectored handler always exists (the system's dispatcher
// is never patched), no networking library runs here, the system's kernel
// exports no PauseThread to hook, nothing registers live checked objects
// that could be left undeleted, and the documentation names no event of
// CheckModified that this system has.
const std::set<std::string> kNeverTraced = {
    "EventExceptClsProc is not installed", "EventExceptObjProc is not installed", "ExceptClsProcHandler",
    "ExceptClsProcHandler exits", "ExceptClsProcHook", "ExceptClsProcHook exits", "ExceptClsProcHook is not installed",
    "ExceptObjProcHandler", "ExceptObjProcHandler exits", "ExceptObjProcHook", "ExceptObjProcHook exits",
    "ExceptObjProcHook is not installed", "Classes.ApplicationShowException", "Classes.ApplicationShowException exits",
    "EHook.HookProcedure(ExceptionDispatcher)", "EHook.UnhookProcedure(ExceptionDispatcher)", "ExceptionDispatcherHook",
    "ExceptionDispatcherHook exits", "HookServiceRoutines", "UnhookServiceRoutines", "IndyThreadHandleExceptionHook",
    "IndyThreadHandleExceptionHook exits", "PauseThreadHook", "PauseThreadHook exits",
    "EventPauseThread is not installed", "Undeleted TCheckedInterfacedObjectEx:",
    "Undeleted TCheckedInterfacedObjectEx end", "CheckModified"};

// The debug log's entries: a line of the Dump family or "SafeExec", with the
// lines that a dumped text with line breaks continues on.
std::vector<std::string> DebugLogEntries(const std::vector<std::string>& lines) {
    std::vector<std::string> entries;
    for (const std::string& line : lines) {
        if (line.starts_with("Dump(") || line == "SafeExec" || entries.empty())
            entries.push_back(line);
        else
            entries.back() += "\n" + line;
    }
    return entries;
}

// The trace texts of the entries: every Dump(String) text, but for the texts
// that a trace line dumps after it (a step's text, a thread's name, a
// call-stack text).
std::vector<std::string> TraceTexts(const std::vector<std::string>& entries) {
    const std::string prefix = "Dump(String): \"";
    const std::set<std::string> dumpsNext = {"SafeExec", prefix + "NameThread\"",
                                             prefix + "GetStackInfoStringProcHandler exits\"",
                                             prefix + "GetStackInfoStringHook exits\""};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        if (!e.starts_with(prefix) || (i > 0 && dumpsNext.contains(entries[i - 1]))) continue;
        EXPECT_TRUE(e.size() > prefix.size() && e.back() == '"') << e;
        texts.push_back(e.substr(prefix.size(), e.size() - prefix.size() - 1));
    }
    return texts;
}

// A run of the shipped Benchly with "--el_debug": a system exception in the
// plug-in's start that a handler of its own continues after, then a state
// file that cannot be created at the close, reported and closed as a user
// does. Every trace line of the debug log is one of the release's texts;
// those of this run's events are there in their order (start, the vectored
// handler, the application's handler, the stop), with what they dump; the
// texts whose events this system lacks are not.
TEST_F(BenchlyRelease, TheDebugLogTracesTheRunsEventsWithTheReleasesTextsOnly) {
    DWORD pid = 0;
    RunWithUncreatableStateFile(L"raise2", &pid);
    ASSERT_FALSE(HasFatalFailure());

    const std::vector<std::string> entries = DebugLogEntries(LogLines(ReadBytes(DebugLog())));
    const std::vector<std::string> texts = TraceTexts(entries);
    ASSERT_FALSE(texts.empty());
    for (const std::string& t : texts) {
        EXPECT_TRUE(kTraceTexts.contains(t)) << "not a trace text of the release: " << t;
        EXPECT_FALSE(kNeverTraced.contains(t)) << "traced, though this system has no such event: " << t;
    }
    for (const std::string& t : kNeverTraced) EXPECT_TRUE(kTraceTexts.contains(t)) << t;
    const auto inOrder = [&](const std::vector<std::string>& expected) {
        auto at = texts.begin();
        for (const std::string& e : expected) {
            at = std::find(at, texts.end(), e);
            if (at == texts.end()) return ::testing::AssertionFailure() << "missing or out of order: " << e;
            ++at;
        }
        return ::testing::AssertionSuccess();
    };
    // The start: the main thread named, the bootstrap with this module's
    // options and the debug-help library, the hooks, hang detection.
    EXPECT_TRUE(inOrder({"NameThread", "EmberLogOptions(CurrentInstance) <> nil", "LibMSDebug", "InitExceptionHooks",
                         "InitInjection", "HookExceptions", "SetUnhandledExceptionFilter",
                         "AddVectoredExceptionHandler", "InitCheckFreeze", "SetDefaultThreadState"}));
    // The plug-in's exception, seen by the vectored handler.
    EXPECT_TRUE(inOrder({"ExceptionHandlerHook", "ExceptionDispatcherHandler", "ExceptionDispatcherHandler exits",
                         "ExceptionHandlerHook exits"}));
    // The exception out of the close, reported by the application's handler.
    EXPECT_TRUE(inOrder({"Classes.ApplicationHandleException", "Classes.ApplicationHandleException exits",
                         "DoneCheckFreeze", "DoneExceptionHooks", "DoneInjection", "UnhookExceptions",
                         "RemoveVectoredExceptionHandler", "(Un)SetUnhandledExceptionFilter"}));
    // What the start's lines dump: the main thread's name, the debug-help
    // library's handle (nil while no path names one).
    const std::string prefix = "Dump(String): \"";
    const auto named = std::find(entries.begin(), entries.end(), prefix + "NameThread\"");
    ASSERT_LT(named + 1, entries.end());
    EXPECT_EQ(named[1], prefix + "Main thread\"");
    const auto library = std::find(entries.begin(), entries.end(), prefix + "LibMSDebug\"");
    ASSERT_LT(library + 1, entries.end());
    EXPECT_TRUE(library[1].starts_with("Dump(Pointer): ")) << library[1];
}

// Where the system calls the plug-in inside a guard of its own (a timer's
// callback from the message dispatch, also where the fault is inside a
// system routine the callback called; the library's entry point while
// Benchly loads it), and in the plug-in's start: a fault, a start that never
// returns and a C++ exception out of it each give exactly one report in the
// report log, and Benchly ends with the fault's code, or with the code of an
// unhandled language exception after the exception's report and after the
// hang's, which the hang detection makes once the main thread has not
// answered its window for the test options' five seconds; also when the
// start hangs while a library's entry point, loaded by another thread of
// the plug-in, waits for the main thread and so keeps the system's loader
// lock (the hang's report then goes without what only that lock would
// give, and says so). Nothing of the plug-in's runs after the start failed
// and nothing is saved.
TEST_F(BenchlyWithTestOptions, AFaultInACallbackOrTheStartGivesOneReportAndEndsBenchly) {
    struct Case {
        const wchar_t* probe;
        DWORD code;
        const char* type;  // the report's exception type (nil: not checked here)
        // The probe's first line names the routine the report's address (a
        // fault, a throw) or one of its frames (the hang) lies in.
        const char* routine;
        bool addressInRoutine;
        std::vector<std::string> procedures;  // of Benchly's frames, in order
    };
    // Benchly's frames of the start, which runs while the window is created.
#if defined(__x86_64__)
    // Unwinding goes on past the system's callback that creates the window.
    const std::vector<std::string> start = {"FormCreate", "WindowProc", "wWinMain"};
#else
    const std::vector<std::string> start = {"FormCreate", "WindowProc"};
#endif
    std::vector<std::string> pluginStart = {"CallPluginWithFaultsUnhandled"};
    pluginStart.insert(pluginStart.end(), start.begin(), start.end());
    const Case cases[] = {
        {L"fault:av:timer", 0xC0000005, "EExternalException", "fault=", true, {"DispatchMessageW", "wWinMain"}},
        // Inside the C runtime's strlen, called from the timer's callback.
        {L"fault:strlen:timer", 0xC0000005, "EExternalException", "fault=", false, {"DispatchMessageW", "wWinMain"}},
        {L"fault:av:load", 0xC0000005, "EExternalException", "fault=", true, start},
        {L"hang:init", kLanguageExceptionCode, "EFrozenApplication", "hang=", false, pluginStart},
        {L"hang:mainwait", kLanguageExceptionCode, "EFrozenApplication", "hang=", false, pluginStart},
#if defined(__x86_64__)
        {L"throw:init", kLanguageExceptionCode, nullptr, "throw=", true, {}},
#else
        // Handed on from the plug-in's terminate (see
        // AnExceptionOutOfThePluginsStartIsReportedAndEndsBenchly).
        {L"throw:init", kGccThrowCode, nullptr, "throw=", true, {}},
#endif
    };
    fs::copy_file(FromBuildPath(PROBE_DLL), folder_ / L"Waiter.dll");
    for (const Case& c : cases) {
        const std::wstring probe = c.probe;
        SCOPED_TRACE(std::string(probe.begin(), probe.end()));
        std::error_code ec;
        fs::remove_all(Reports(), ec);
        fs::remove(ProbeOut(), ec);
        SetEnvironmentVariableW(L"BENCHLY_PROBE", c.probe);
        HostRun run(folder_);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.WaitForExit(60s)) << "Benchly did not end";
        EXPECT_EQ(run.ExitCode(), c.code) << std::hex << run.ExitCode();
        EXPECT_FALSE(fs::exists(folder_ / L"Settings.tvc"));
        const std::vector<std::string> lines = ProbeLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "done") == lines.end() || probe.ends_with(L":timer"))
            << "the plug-in's start went on";
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "called after the start failed") == lines.end());
        ASSERT_TRUE(lines.front().starts_with(c.routine)) << lines.front();
        const std::uint64_t routine = std::stoull(lines.front().substr(std::strlen(c.routine)), nullptr, 16);

        const std::vector<fs::path> logs = Logs();
        ASSERT_EQ(logs.size(), 1u);
        const std::vector<std::string> report = ReportLines(logs.front());
        EXPECT_EQ(std::count_if(report.begin(), report.end(),
                                [](const std::string& l) { return l.starts_with("EmberLog "); }),
                  1);
        if (c.type != nullptr) {
            EXPECT_EQ(Trim(ItemValue(report, "2.5")), c.type);
        }
        // Said exactly when the loader lock was kept.
        EXPECT_EQ(std::any_of(report.begin(), report.end(),
                              [](const std::string& l) {
                                  return l.starts_with("|Comment=") && l.find("loader lock") != std::string::npos;
                              }),
                  probe.ends_with(L"wait"));
        const std::vector<std::string> addresses = FrameColumn(report, 4);
        const std::vector<std::string> modules = FrameModules(report);
        const std::vector<std::string> procedures = FrameProcedures(report);
        std::string chain;
        for (std::size_t i = 0; i < procedures.size(); ++i) chain += modules[i] + ":" + procedures[i] + " ";
        SCOPED_TRACE(chain);
        const auto inRoutine = [&](std::uint64_t address) {
            return address >= routine && address < routine + kFaultRoutineSize;
        };
        if (c.addressInRoutine) {
            EXPECT_EQ(Trim(ItemValue(report, "2.3")), "Fadrel.dll");
            EXPECT_TRUE(inRoutine(std::stoull("0" + Trim(ItemValue(report, "2.2")), nullptr, 16)))
                << ItemValue(report, "2.2");
        } else {
            EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
                                    [&](const std::string& a) { return inRoutine(std::stoull(a, nullptr, 16)); }));
        }
        if (!c.procedures.empty()) {
            ASSERT_FALSE(modules.empty());
            if (c.addressInRoutine) {
                EXPECT_EQ(modules.front(), "Fadrel.dll");
            }
        }
        auto at = procedures.begin();
        for (const std::string& name : c.procedures) {
            at = std::find(at, procedures.end(), name);
            EXPECT_NE(at, procedures.end()) << name << " missing or out of order";
        }
    }
}

// Closes the plug-in's own message box of Benchly's process (its "OK").
bool CloseMessageBox(HostRun& run) {
    const HWND box = run.WaitForWindow(L"#32770");
    if (!box) return false;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return true;
}

TEST_F(BenchlyWithPlugin, APluginExceptionFreedAfterItsGuardIsReportedAsHandled) {
    SetEnvironmentVariableW(L"BENCHLY_PROBE", L"plugin:4");
    HostRun run(folder_, L"--el_debug");
    ASSERT_TRUE(run.Started());
    // Benchly's manager refuses the plug-in's report: the plug-in shows the
    // exception itself, as without a host; its object is freed after that.
    ASSERT_TRUE(CloseMessageBox(run));
    ASSERT_TRUE(WaitFor([&] { return !ProbeLines().empty() && ProbeLines().back() == "done"; }));
    EXPECT_EQ(ProbeLines().end()[-2], "result=00000000");
    ASSERT_TRUE(WaitFor([&] { return Logs().size() == 1; })) << "no report log";
    const std::vector<std::string> report = ReportLines(Logs().front());
    EXPECT_EQ(Trim(ItemValue(report, "2.6")), "Fadrel test exception in a window.");
    EXPECT_EQ(Trim(ItemValue(report, "2.3")), "Fadrel.dll");
    // The test host's release has no virtual-machine item, though the options ask for it.
    EXPECT_TRUE(HasItem(report, "5.11"));
    EXPECT_FALSE(HasItem(report, "5.12"));
    const std::vector<std::string> modules = FrameModules(report);
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.front(), "Fadrel.dll");
    ASSERT_TRUE(run.CloseAndWait());
    EXPECT_EQ(run.ExitCode(), 0u);
    // The debug log: the object's end, then its report as handled.
    const std::vector<std::string> lines = LogLines(ReadBytes(DebugLog()));
    const auto destroyed = std::find(lines.begin(), lines.end(), "Dump(String): \"Destroying exception object\"");
    ASSERT_LT(destroyed + 1, lines.end());
    EXPECT_TRUE(destroyed[1].starts_with("Dump(Pointer): ")) << destroyed[1];
    EXPECT_NE(std::find(destroyed, lines.end(), "Dump(String): \"Handle \"handled\" exception\""), lines.end());
}

}  // namespace
