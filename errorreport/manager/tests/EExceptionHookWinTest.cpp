// The exception hooks in real processes: the probe program
// raises on worker threads, on the main thread and through the terminate
// handler, first with only the stubs installed (every event reaches the
// probe's previous handlers) and then with the workers in (events reach the
// stand-in target). Checked here: the lines the probe wrote and its full
// exit code, which only a Windows-side runner can read.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "EExceptionHookWin.h"
#include "FixtureRun.h"

namespace {

using TProbeRun = tolvane::errorreport::fixtures::TRun;

// Every run ends within a minute (more under an emulator); one still running
// then has hung and is ended.
TProbeRun RunProbe(const std::string& action, const std::string& stage) {
    return tolvane::errorreport::fixtures::RunProgramWithin(
        EXCEPTION_HOOK_PROBE, std::wstring(action.begin(), action.end()) + L" " + std::wstring(stage.begin(), stage.end()),
        tolvane::test::ScaledMillis(std::chrono::minutes(1)), true);
}

// The probe's last line: how often a lock was taken against the order.
const std::string kViolations = "lock order violations: ";

struct TProbeCase {
    const char* action;
    const char* stage;
    DWORD exitCode;
    std::vector<std::string> present;  // lines (or line starts) the output holds
    std::vector<std::string> absent;   // texts the output must not hold
};

std::size_t Count(const std::string& output, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
}

TProbeRun Check(const TProbeCase& c) {
    SCOPED_TRACE(std::string(c.action) + " " + c.stage);
    TProbeRun run = RunProbe(c.action, c.stage);
    EXPECT_FALSE(run.TimedOut) << run.Output;
    EXPECT_EQ(run.ExitCode, c.exitCode) << std::hex << run.ExitCode << "\n" << run.Output;
    for (const std::string& text : c.present) EXPECT_NE(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
    for (const std::string& text : c.absent) EXPECT_EQ(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
    // A probe that reaches its end has taken no lock against the order.
    if (const std::size_t at = run.Output.find(kViolations); at != std::string::npos) {
        unsigned count = 1;
        EXPECT_EQ(std::sscanf(run.Output.c_str() + at + kViolations.size(), "%u", &count), 1);
        EXPECT_EQ(count, 0u) << run.Output;
    }
    return run;
}

TEST(EExceptionHookWin, UnhandledFaultsPassThroughUntilActivationThenReachTheTarget) {
    const TProbeCase cases[] = {
        // A worker's fault: passed on, the whole process ends; reported, only the thread ends.
        {"thread-av", "hooked", 0xC0000005, {"previous filter C0000005 thread"}, {"info", "thread exit"}},
        // Workers in but no manager yet: the previous filter sees it, then the
        // worker ends only the thread, with the fault's code.
        {"thread-av", "active-no-target", 0, {"previous filter C0000005 thread", "thread exit C0000005"}, {"info"}},
        {"thread-av", "active", 0,
         {"info os C0000005 thread handled=0 respect=1", "cut UnhandledExceptionFilterHandler caller=set",
          "handle C0000005 thread handled=0 respect=1", "thread exit C0000005", kViolations},
         {"previous filter"}},
        // On the main thread the process ends with the code either way.
        {"main-av", "hooked", 0xC0000005, {"previous filter C0000005 main"}, {"info"}},
        {"main-av", "active", 0xC0000005, {"info os C0000005 main", "handle C0000005 main"}, {"previous filter"}},
        // Pass-through to Windows Error Reporting: the first chance goes to the
        // previous filter at once, nothing is reported.
        {"main-av", "active-wer", 0xC0000005, {"previous filter C0000005 main"}, {"info", "handle"}},
        // Reporting only this module's exceptions: a fault inside another DLL passes.
        {"dll-av", "active-own", 0xC0000005, {"previous filter C0000005 main"}, {"info", "handle"}},
        {"main-av", "active-own", 0xC0000005, {"info os C0000005 main", "handle C0000005 main"}, {"previous filter"}},
    };
    for (const TProbeCase& c : cases) Check(c);
}

// A fault that a callback lets out, where the system called it inside a
// guard of its own: with only the stubs the guard ends it without a word and
// the probe goes on; with the workers in it is the unhandled fault it is for
// the user, reported once, and the process ends with its code; so is a
// fault inside a system routine that the callback called, one during whose
// search another fault is raised and handled, and one after many threads
// had guards armed and ended. A system routine's own guard inside a
// callback still handles its probe of memory, and a fault of another module
// is left alone when only the program's own are reported.
TEST(EExceptionHookWin, FaultsInsideSystemCallbacksAreUnhandledOnceTheWorkersAreIn) {
    const std::vector<std::string> reported = {"info os C0000005 main handled=0 respect=1",
                                               "cut UnhandledExceptionFilterHandler caller=set",
                                               "handle C0000005 main handled=0 respect=1"};
    struct Case {
        const char* action;
        const char* goesOn;  // the line that only a probe the fault did not end writes
        const char* also = nullptr;  // a line the reporting run writes too
    };
    const Case cases[] = {
        {"timer-av", "after callbacks: entered"},    // a timer's callback, from the message dispatch
        {"getmsg-av", "after callbacks: entered"},   // a WH_GETMESSAGE hook procedure
        {"callwnd-av", "after callbacks: entered"},  // a WH_CALLWNDPROC hook procedure
        {"create-av", "window created"},             // a window procedure at WM_CREATE
        {"dllmain-av", "library not loaded"},        // a library's entry point while it loads
        // The fault inside a system routine that the callback called.
        {"timer-strlen-av", "after callbacks: entered"},
        {"dllmain-strlen-av", "library not loaded"},
        // A fault raised and handled during the search leaves the guard armed.
        {"timer-av-nested-probe", "after callbacks: entered", "probe during search 1"},
        // Guards armed by threads that have ended leave room for new ones.
        {"timer-av-after-threads", "after callbacks: entered", "info os E0C0FFEE thread"},
    };
    for (const Case& c : cases) {
        Check({c.action, "hooked", 0, {c.goesOn}, {"previous filter", "info"}});
        std::vector<std::string> present = reported;
        if (c.also != nullptr) present.push_back(c.also);
        const TProbeRun run = Check({c.action, "active", 0xC0000005, present, {c.goesOn, "previous filter", "internal"}});
        EXPECT_EQ(Count(run.Output, "\nhandle "), 1u) << c.action << "\n" << run.Output;
    }
    // The fault inside a system routine that a callback of a library called,
    // the library loaded after the start, while the test of code knows only
    // the modules of the start: the library's frame is found all the same.
    std::vector<std::string> hookReported = reported;
    hookReported.push_back("library hook set");
    const TProbeCase loadedLater[] = {
        {"dllmain-strlen-av", "active-listed", 0xC0000005, reported, {"library ", "previous filter", "internal"}},
        {"library-getmsg-strlen-av", "active-listed", 0xC0000005, hookReported,
         {"after library hook", "previous filter", "internal"}},
    };
    for (const TProbeCase& c : loadedLater) {
        const TProbeRun run = Check(c);
        EXPECT_EQ(Count(run.Output, "\nhandle "), 1u) << c.action << "\n" << run.Output;
    }
    const TProbeCase others[] = {
        {"callback-probe", "active", 0, {"probe in callback 1 0", "probed"}, {"\nhandle ", "previous filter"}},
        {"dllmain-av", "active-own", 0, {"library not loaded"}, {"\nhandle ", "previous filter"}},
    };
    for (const TProbeCase& c : others) Check(c);
}

// A C++ exception of another module's runtime that leaves a library's
// entry point: with only the stubs the loader's guard ends it and the load
// fails (in the 32-bit build that module's runtime finds no handler and
// ends the process through its terminate handler); with the workers in it
// is reported once, as that module's exception, and the process ends with
// the throw's code, also while another thread loads and frees libraries all
// along (the loader lock, which the raising thread holds, comes before
// every lock the report takes).
TEST(EExceptionHookWin, ThrowsOfOtherModulesInsideDllMainAreReportedOnce) {
    const std::vector<std::string> reported = {"info object St13runtime_error main raised=yes\n",
                                               "handle 0EEDFADE main handled=0 respect=1\n"};
    const TProbeCase cases[] = {
#if defined(__i386__)
        {"dllmain-throw", "hooked", 3, {"terminate called"}, {"info", "handle", "library "}},
#else
        {"dllmain-throw", "hooked", 0, {"library not loaded"}, {"info", "handle"}},
#endif
        {"dllmain-throw", "active", 0x20474343, reported, {"library ", "previous filter", "internal"}},
        {"dllmain-throw-while-loading", "active", 0x20474343, reported, {"library ", "previous filter", "internal"}},
    };
    for (const TProbeCase& c : cases) {
        const TProbeRun run = Check(c);
        const bool reporting = std::string(c.stage) == "active";
        EXPECT_EQ(Count(run.Output, "\nhandle "), reporting ? 1u : 0u) << c.action << "\n" << run.Output;
    }
}

TEST(EExceptionHookWin, UncaughtLanguageExceptionsEndWithTheRuntimesCode) {
    const TProbeCase cases[] = {
        {"uncaught", "hooked", 0x7E, {"previous terminate"}, {"info"}},
        {"uncaught", "active", 0x0EEDFADE,
         {"info object EConvertError main raised=yes", "cut ExceptProcHandler caller=set",
          "handle 0EEDFADE main handled=0 respect=1"},
         {"previous terminate"}},
        {"uncaught-std", "active", 0x0EEDFADE, {"info object St13runtime_error main raised=yes", "handle 0EEDFADE main"},
         {"previous terminate"}},
        // A throw out of a thread's routine ends that thread only.
        {"thread-uncaught", "active", 0, {"info object EConvertError thread", "thread exit 0EEDFADE"}, {"previous"}},
        // A thread started through the thread registry: reported, exit 31.
        {"registered-thread-uncaught", "active", 0,
         {"info object EConvertError thread", "cut ThreadFunctionWrapperHandler caller=set",
          "handle 0EEDFADE thread", "thread exit 0000001F"},
         {"previous"}},
        {"registered-thread-uncaught", "hooked", 0x7E, {"previous terminate"}, {"info", "thread exit"}},
        // Terminate without an exception: nothing to report, the runtime's code.
        {"terminate", "active", 0x0EEDFADE, {}, {"info", "handle", "previous terminate"}},
        {"terminate", "hooked", 0x7E, {"previous terminate"}, {}},
        // Not reported (no manager): the previous terminate handler runs and
        // the process ends with the hooks' own code, not through abort.
        {"uncaught", "active-no-target", 0x7E, {"previous terminate"}, {"info"}},
        {"uncaught", "active-no-target-runtime", 0x8007001F, {}, {"info", "previous terminate"}},
        {"uncaught-std", "active-no-target-runtime", 0x8007001F, {}, {"info", "previous terminate"}},
        {"terminate", "active-no-target-runtime", 0x8007001F, {}, {"info", "previous terminate"}},
        // With only the stubs, the C++ library's handler counts as none: run-time error 230.
        {"uncaught", "hooked-runtime", 230, {}, {"info", "previous terminate"}},
    };
    for (const TProbeCase& c : cases) Check(c);
}

TEST(EExceptionHookWin, EveryThrownObjectGetsStackInformationAndReleasesIt) {
    // Two throws of the root class and two of a library class, each caught:
    // four stack informations, four releases, and the root class's text.
    const TProbeRun run = RunProbe("caught", "active");
    EXPECT_EQ(run.ExitCode, 0u) << run.Output;
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = run.Output.find(text); at != std::string::npos; at = run.Output.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("stackinfo\n"), 4u) << run.Output;
    EXPECT_EQ(count("cleanup\n"), 4u) << run.Output;
    EXPECT_EQ(count("caught EConvertError text=probe stack\n"), 2u) << run.Output;
    EXPECT_EQ(count("caught std probe runtime error\n"), 2u) << run.Output;
    EXPECT_NE(run.Output.find("caught done"), std::string::npos) << run.Output;

    // Before activation the objects carry nothing.
    const TProbeRun hooked = RunProbe("caught", "hooked");
    EXPECT_EQ(hooked.ExitCode, 0u) << hooked.Output;
    EXPECT_EQ(hooked.Output.find("stackinfo"), std::string::npos) << hooked.Output;
    EXPECT_NE(hooked.Output.find("caught EConvertError text=\n"), std::string::npos) << hooked.Output;
}

TEST(EExceptionHookWin, FailuresAndPanicsOfTheFacility) {
    const TProbeCase cases[] = {
        // A worker that fails ends in the internal-error report under its stub's name.
        {"main-av", "active-failing", 0x8007001F,
         {"internal: ExceptionHandlerHook\n", "internal: probe target fails\n", "internal report ExceptionHandlerHook"},
         {"handle"}},
        // Invalid pointer: panic mode, reporting or not.
        {"runerror", "hooked", 204, {"panic"}, {}},
        {"runerror", "active", 204, {"panic"}, {}},
        {"runerror", "none", 204, {}, {"panic"}},
        // A floating-point fault with its exception pending: the target's own
        // x87 work does not fault again.
        {"float", "active-float", 0xC000008E, {"float in info done", "info os C000008E main", "handle C000008E"},
         {"internal", "no float fault"}},
    };
    for (const TProbeCase& c : cases) Check(c);
}

// No thread can start while the loader lock is held: by the overflowed
// thread (an overflow inside a library's entry point) or by another thread
// that waits for it inside an entry point. The overflowed thread then
// reports for itself on a stack of its own (at once, or when no thread has
// started for the report within a short bound), and the process ends with
// the overflow's code.
TEST(EExceptionHookWin, StackOverflowsAreReportedByAnotherThreadWhileTheirOwnWaits) {
    const TProbeCase cases[] = {
        // Main thread: the report runs on a thread of its own, for the main
        // thread and its stack; the process ends with the overflow's code.
        {"overflow", "active", 0xC00000FD,
         {"info os C00000FD thread handled=0 respect=1 for main\n", "cut UnhandledExceptionFilterHandler caller=set",
          "handle C00000FD thread handled=0 respect=1 for main\n"},
         {"previous filter", "other stack", "internal"}},
        // A worker: only that thread ends, with the same code.
        {"thread-overflow", "active", 0,
         {"info os C00000FD thread handled=0 respect=1 for thread\n",
          "handle C00000FD thread handled=0 respect=1 for thread\n", "thread exit C00000FD"},
         {"previous filter", "other stack", "internal"}},
        {"dllmain-overflow", "active", 0xC00000FD,
         {"info os C00000FD main handled=0 respect=1 for main\n", "cut UnhandledExceptionFilterHandler caller=set",
          "handle C00000FD main handled=0 respect=1 for main\n"},
         {"previous filter", "other stack", "internal", "library "}},
        // A worker inside a DllMain: it cannot end alone (it would keep the
        // loader lock), so the process ends.
        {"thread-dllmain-overflow", "active", 0xC00000FD,
         {"info os C00000FD thread handled=0 respect=1 for thread\n",
          "handle C00000FD thread handled=0 respect=1 for thread\n"},
         {"previous filter", "other stack", "internal", "library ", "thread exit"}},
        // Another thread holds the loader lock until the overflowed one
        // would release it, after the overflow.
        {"overflow-loader-held", "active", 0xC00000FD,
         {"info os C00000FD main handled=0 respect=1 for main\n", "cut UnhandledExceptionFilterHandler caller=set",
          "handle C00000FD main handled=0 respect=1 for main\n"},
         {"previous filter", "other stack", "internal", "library ", "never held"}},
        {"thread-overflow-loader-held", "active", 0xC00000FD,
         {"info os C00000FD thread handled=0 respect=1 for thread\n",
          "handle C00000FD thread handled=0 respect=1 for thread\n"},
         {"previous filter", "other stack", "internal", "library ", "thread exit", "never held"}},
    };
    for (const TProbeCase& c : cases) {
        const TProbeRun run = Check(c);
        EXPECT_EQ(Count(run.Output, "\nhandle "), 1u) << c.action << "\n" << run.Output;
    }
}

// A report made for an overflowed thread that never ends (a step waits for
// a thread that waits for the overflowed one) is waited for only its bound
// (two seconds in the probe): then the process ends with the overflow's
// code, whichever thread overflowed and whichever stack the report runs on;
// what the report wrote by then stays, and the probe's own end is never
// reached.
TEST(EExceptionHookWin, AnOverflowReportThatNeverEndsEndsTheProcessAfterItsBound) {
    const TProbeCase cases[] = {
        {"overflow", "active-stuck", 0xC00000FD,
         {"info os C00000FD thread handled=0 respect=1 for main\n",
          "handle C00000FD thread handled=0 respect=1 for main\n"},
         {"handle came back", kViolations, "previous filter", "internal"}},
        {"thread-overflow", "active-stuck", 0xC00000FD,
         {"info os C00000FD thread handled=0 respect=1 for thread\n",
          "handle C00000FD thread handled=0 respect=1 for thread\n"},
         {"handle came back", "thread exit", kViolations, "previous filter", "internal"}},
        // No thread can start while the overflowed thread holds the loader
        // lock (inside a DllMain, on the main thread or a worker) or while
        // another thread keeps it: the report is made on the overflowed
        // thread's own stack, and the thread made with the hooks bounds it.
        {"dllmain-overflow", "active-stuck", 0xC00000FD,
         {"info os C00000FD main handled=0 respect=1 for main\n",
          "handle C00000FD main handled=0 respect=1 for main\n"},
         {"handle came back", kViolations, "previous filter", "internal", "library "}},
        {"thread-dllmain-overflow", "active-stuck", 0xC00000FD,
         {"info os C00000FD thread handled=0 respect=1 for thread\n",
          "handle C00000FD thread handled=0 respect=1 for thread\n"},
         {"handle came back", "thread exit", kViolations, "previous filter", "internal", "library "}},
        {"overflow-loader-held", "active-stuck", 0xC00000FD,
         {"info os C00000FD main handled=0 respect=1 for main\n",
          "handle C00000FD main handled=0 respect=1 for main\n"},
         {"handle came back", kViolations, "previous filter", "internal", "library ", "never held"}},
    };
    for (const TProbeCase& c : cases) {
        const TProbeRun run = Check(c);
        EXPECT_EQ(Count(run.Output, "\nhandle "), 1u) << c.action << "\n" << run.Output;
    }
}

// What a restarted probe tells (HookProbeParts.h): the file it writes its
// command line and folder to, in a folder of its own, and the event it sets
// then; it stays alive until this one's release event is set. All three
// are named in the environment the probe passes on.
class TRestartWatch {
public:
    TRestartWatch() {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        const std::wstring tag = std::to_wstring(GetCurrentProcessId());
        Folder = std::wstring(temp) + L"tolvane-probe-restart-" + tag;
        CreateDirectoryW(Folder.c_str(), nullptr);
        Log = Folder + L"\\restarted.txt";
        DeleteFileW(Log.c_str());
        const std::wstring name = L"Local\\TolvaneProbeRestart-" + tag;
        Event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        const std::wstring releaseName = name + L"-Release";
        Release = CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
        SetEnvironmentVariableW(L"TOLVANE_PROBE_RESTART_LOG", Log.c_str());
        SetEnvironmentVariableW(L"TOLVANE_PROBE_RESTART_EVENT", name.c_str());
        SetEnvironmentVariableW(L"TOLVANE_PROBE_RESTART_RELEASE", releaseName.c_str());
    }
    ~TRestartWatch() {
        SetEnvironmentVariableW(L"TOLVANE_PROBE_RESTART_LOG", nullptr);
        SetEnvironmentVariableW(L"TOLVANE_PROBE_RESTART_EVENT", nullptr);
        SetEnvironmentVariableW(L"TOLVANE_PROBE_RESTART_RELEASE", nullptr);
        if (Release != nullptr) {
            SetEvent(Release);
            CloseHandle(Release);
        }
        if (Event != nullptr) CloseHandle(Event);
        DeleteFileW(Log.c_str());
        RemoveDirectoryW(Folder.c_str());
    }
    TRestartWatch(const TRestartWatch&) = delete;
    TRestartWatch& operator=(const TRestartWatch&) = delete;

    // Whether a restarted instance told, within a minute (more under an emulator).
    bool Told() const {
        return Event != nullptr &&
               WaitForSingleObject(Event, static_cast<DWORD>(tolvane::test::ScaledMillis(std::chrono::minutes(1)))) ==
                   WAIT_OBJECT_0;
    }
    // Its lines: the command line, the current folder.
    std::string Text() const {
        std::string text;
        const HANDLE file = CreateFileW(Log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
        CloseHandle(file);
        return text;
    }

    // How many processes named ExeName that the process Parent started are
    // alive: every instance it restarted, once Parent has ended (each waits
    // for the release).
    static std::size_t Instances(DWORD parent, const std::wstring& exeName) {
        std::size_t count = 0;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return count;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            if (entry.th32ParentProcessID == parent && lstrcmpiW(entry.szExeFile, exeName.c_str()) == 0) ++count;
        CloseHandle(snapshot);
        return count;
    }

    std::wstring Folder, Log;
    HANDLE Event = nullptr;
    HANDLE Release = nullptr;
};

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (const wchar_t c : text) narrow += static_cast<char>(c);
    return narrow;
}

// The same report held past its bound after its end was noted to start the
// program again (the user's answer or the options): the program starts
// anew, with this run's command line in the folder noted, before the
// overflowed thread ends the process with the overflow's code, whichever
// thread overflowed.
TEST(EExceptionHookWin, AnOverflowReportHeldPastItsBoundStillStartsTheProgramAgainWhenItsEndWould) {
    const TProbeCase cases[] = {
        {"overflow", "active-stuck-restart", 0xC00000FD,
         {"handle C00000FD thread handled=0 respect=1 for main\n", "restart started\n"},
         {"handle came back", kViolations, "previous filter", "internal"}},
        {"thread-overflow", "active-stuck-restart", 0xC00000FD,
         {"handle C00000FD thread handled=0 respect=1 for thread\n", "restart started\n"},
         {"handle came back", "thread exit", kViolations, "previous filter", "internal"}},
    };
    for (const TProbeCase& c : cases) {
        SCOPED_TRACE(c.action);
        const TRestartWatch watch;
        ASSERT_NE(watch.Event, nullptr);
        const TProbeRun run = Check(c);
        ASSERT_TRUE(watch.Told()) << "no restarted instance\n" << run.Output;
        const std::string expected = "\"" +
                                     Narrow(tolvane::errorreport::fixtures::WindowsPath(EXCEPTION_HOOK_PROBE)) +
                                     "\" " + c.action + " " + c.stage + "\n" + Narrow(watch.Folder) + "\n";
        EXPECT_EQ(watch.Text(), expected);
    }
}

// The program's options end every report by starting it again (the
// automatic-crash rule, here at the first exception): an overflow's report
// starts the program anew once, with this run's command line, whether the
// report ended or was held past its bound (two seconds in the probe), and
// the process ends.
TEST(EExceptionHookWin, OverflowReportsStartTheProgramAgainOnceWhenTheOptionsSaySo) {
    struct Case {
        const char* action;
        DWORD exitCode;
        std::vector<std::string> present;  // lines the output holds
        std::vector<std::string> absent;   // texts the output must not hold
    };
    const Case cases[] = {
        {"thread-overflow-restart", 0xC00000FD, {"report built\n"}, {"report held", "thread exit"}},
        {"overflow-stuck-restart", 0xC00000FD, {"report built\n", "report held\n"}, {"report went on"}},
        {"thread-overflow-stuck-restart", 0xC00000FD, {"report built\n", "report held\n"},
         {"report went on", "thread exit"}},
    };
    const std::wstring program = tolvane::errorreport::fixtures::WindowsPath(MANAGER_HOOKS_PROBE);
    const std::wstring exeName = program.substr(program.find_last_of(L'\\') + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const TRestartWatch watch;
        ASSERT_NE(watch.Event, nullptr);
        ASSERT_NE(watch.Release, nullptr);
        const TProbeRun run = tolvane::errorreport::fixtures::RunProgramWithin(
            MANAGER_HOOKS_PROBE, std::wstring(c.action, c.action + std::char_traits<char>::length(c.action)),
            tolvane::test::ScaledMillis(std::chrono::minutes(1)), true);
        EXPECT_FALSE(run.TimedOut) << run.Output;
        EXPECT_EQ(run.ExitCode, c.exitCode) << std::hex << run.ExitCode << "\n" << run.Output;
        EXPECT_EQ(Count(run.Output, "notify "), 1u) << run.Output;
        EXPECT_NE(run.Output.find("notify C00000FD\n"), std::string::npos) << run.Output;
        for (const std::string& text : c.present)
            EXPECT_NE(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
        for (const std::string& text : c.absent)
            EXPECT_EQ(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
        EXPECT_EQ(run.Output.find("internal"), std::string::npos) << run.Output;
        ASSERT_TRUE(watch.Told()) << "no restarted instance\n" << run.Output;
        const std::string told = watch.Text();
        EXPECT_EQ(told.substr(0, told.find('\n') + 1), "\"" + Narrow(program) + "\" " + c.action + "\n");
        unsigned long pid = 0;
        const std::size_t at = run.Output.find("pid ");
        ASSERT_NE(at, std::string::npos) << run.Output;
        ASSERT_EQ(std::sscanf(run.Output.c_str() + at, "pid %lu", &pid), 1) << run.Output;
        EXPECT_EQ(TRestartWatch::Instances(static_cast<DWORD>(pid), exeName), 1u) << run.Output;
    }
}

TEST(EExceptionHookWin, GuardsHandEscapingExceptionsToTheApplication) {
    const TProbeCase cases[] = {
        // A window procedure's exception reaches the application's handler
        // each time; the procedure answers 0 and the program goes on.
        {"window", "active", 0, {"handle exception EConvertError main\n", "window answer 0\n"}, {"internal"}},
        {"window", "none", 0, {"handle exception EConvertError main\n", "window answer 0\n"}, {}},
        // HRESULT exports: E_UNEXPECTED for any exception, else the body's answer.
        {"safecall", "none", 0, {"safecall 8000FFFF\nsafecall 8000FFFF\nsafecall 00000000\nsafecall 00000001\n"}, {}},
        // With the workers in, both thrown objects still release their information.
        {"safecall", "active", 0, {"safecall 8000FFFF\n", "safecall 00000001\n"}, {"internal", "handle "}},
    };
    for (const TProbeCase& c : cases) Check(c);
    // Both messages were handled and both answered.
    const TProbeRun window = RunProbe("window", "none");
    EXPECT_EQ(Count(window.Output, "handle exception EConvertError main\n"), 2u) << window.Output;
    EXPECT_EQ(Count(window.Output, "window answer 0\n"), 2u) << window.Output;
    const TProbeRun run = RunProbe("safecall", "active");
    EXPECT_EQ(Count(run.Output, "stackinfo\n"), 2u) << run.Output;
    EXPECT_EQ(Count(run.Output, "cleanup\n"), 2u) << run.Output;
}

TEST(EExceptionHookWin, TheExceptionManagerIsTheTargetOfEveryHook) {
    struct Case {
        const char* action;
        DWORD exitCode;
        std::vector<std::string> present;
    };
    const Case cases[] = {
        {"thread-av", 0,
         {"target manager\n", "thread exit C0000005\n", "last code C0000005\n", "last thread raising\n"}},
        // Reported by another thread: the object still names the raising
        // thread, and its call stack is that thread's.
        {"thread-overflow", 0,
         {"thread exit C00000FD\n", "last code C00000FD\n", "last thread raising\n", "stack shows Recurse yes\n"}},
        {"thread-uncaught", 0, {"thread exit 0000001F\n", "last class EConvertError\n", "last thread raising\n"}},
        {"main-av", 0xC0000005, {"target manager\n"}},
        {"overflow", 0xC00000FD, {"target manager\n"}},
        {"uncaught", 0x0EEDFADE, {"target manager\n"}},
        // The guard's HandleException reaches the manager's Handle, which
        // makes the object of the caught exception.
        {"window", 0, {"window answer 0\n", "manager count 1\n", "last class EConvertError\n", "last thread raising\n"}},
        // A host's MMX values fill the x87 registers (no emms) when the
        // exception comes: the report dates its object all the same, and
        // the thread that goes on finds its registers as it left them.
        {"thread-av-mmx", 0, {"thread exit C0000005\n", "last code C0000005\n", "last time today yes\n"}},
        {"caught-mmx", 0, {"caught yes\n", "mmx kept yes\n", "last time today yes\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const TProbeRun run = tolvane::errorreport::fixtures::RunProgram(
            MANAGER_HOOKS_PROBE, std::wstring(c.action, c.action + std::char_traits<char>::length(c.action)));
        EXPECT_EQ(run.ExitCode, c.exitCode) << std::hex << run.ExitCode << "\n" << run.Output;
        for (const std::string& text : c.present)
            EXPECT_NE(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
        EXPECT_EQ(run.Output.find("internal"), std::string::npos) << run.Output;
    }
}

// Overflows the exception manager reports while no thread can start: the
// overflowed thread itself holds the loader lock (inside a library's entry
// point), or the main thread holds it inside an entry point and waits for
// the overflowed worker, so that any call of the report that takes the
// loader lock would wait for ever. Each is reported once, within the run's
// bound, and the process ends with the overflow's code; the report made
// without the loader lock says what it left out.
TEST(EExceptionHookWin, OverflowsUnderTheLoaderLockAreReportedByTheManager) {
    struct Case {
        const char* action;
        const char* built;                 // the line of the built report
        std::vector<std::string> present;  // further lines the output holds
        std::vector<std::string> absent;   // besides what no such run writes
    };
    const Case cases[] = {
        {"dllmain-overflow", "report built\n", {}, {"library "}},
        {"thread-dllmain-overflow", "report built\n", {}, {"library ", "thread exit"}},
        {"overflow-loader-held", "report built, loader lock noted\n", {}, {"library ", "worker ended", "never held"}},
    };
    // A hang is ended after three minutes: alone in the 32-bit emulator
    // guest a report of an overflow inside a DllMain took 45-58 s (the raw
    // trace of the overflowed stack reads a module's file name for each of
    // its addresses).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const TProbeRun run = tolvane::errorreport::fixtures::RunProgramWithin(
            MANAGER_HOOKS_PROBE, std::wstring(c.action, c.action + std::char_traits<char>::length(c.action)), 180000,
            true);
        EXPECT_FALSE(run.TimedOut) << run.Output;
        EXPECT_EQ(run.ExitCode, 0xC00000FDu) << std::hex << run.ExitCode << "\n" << run.Output;
        EXPECT_NE(run.Output.find("target manager\n"), std::string::npos) << run.Output;
        EXPECT_EQ(Count(run.Output, "notify "), 1u) << run.Output;
        EXPECT_NE(run.Output.find("notify C00000FD\n"), std::string::npos) << run.Output;
        EXPECT_EQ(Count(run.Output, "report built"), 1u) << run.Output;
        EXPECT_NE(run.Output.find(c.built), std::string::npos) << run.Output;
        for (const std::string& text : c.present)
            EXPECT_NE(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
        for (const std::string& text : c.absent)
            EXPECT_EQ(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
        EXPECT_EQ(run.Output.find("internal"), std::string::npos) << run.Output;
    }
}

TEST(EExceptionHookWin, ThreadStartsOfRegisteredWrappersShowTheRealRoutine) {
    const TProbeRun run = RunProbe("wrapped-thread", "active");
    EXPECT_EQ(run.ExitCode, 0u) << run.Output;
    EXPECT_NE(run.Output.find("wrapped real start found, parameter found, kind 1"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("real start text names the address"), std::string::npos) << run.Output;
}

TEST(EExceptionHookWin, RoutinesAreFoundInTheModulesDataBlock) {
    // The block was written by the project's resource encoder with ID 10 at
    // 0x1234 and ID 25 at 0x20000; answers are 4096 further.
    const TProbeRun run = RunProbe("routine", "none");
    EXPECT_EQ(run.ExitCode, 0u) << run.Output;
    EXPECT_NE(run.Output.find("routine 10 2234\n"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("routine 25 21000\n"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("routine 7 none\n"), std::string::npos) << run.Output;
}

TEST(EExceptionHookWin, ExceptionCodeGroupsMatchTheSystemHeaders) {
    struct Case {
        DWORD code;
        bool unexpected, floatingPoint;
    };
    const Case cases[] = {
        {EXCEPTION_GUARD_PAGE, true, false},          {EXCEPTION_DATATYPE_MISALIGNMENT, true, false},
        {STATUS_UNWIND_CONSOLIDATE, true, false},     {EXCEPTION_ACCESS_VIOLATION, true, false},
        {EXCEPTION_IN_PAGE_ERROR, true, false},       {EXCEPTION_INVALID_HANDLE, true, false},
        {EXCEPTION_ILLEGAL_INSTRUCTION, true, false}, {EXCEPTION_NONCONTINUABLE_EXCEPTION, true, false},
        {EXCEPTION_INVALID_DISPOSITION, true, false}, {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, true, false},
        {EXCEPTION_PRIV_INSTRUCTION, true, false},    {EXCEPTION_STACK_OVERFLOW, true, false},
        {EXCEPTION_FLT_DENORMAL_OPERAND, false, true}, {EXCEPTION_FLT_DIVIDE_BY_ZERO, false, true},
        {EXCEPTION_FLT_INEXACT_RESULT, false, true},  {EXCEPTION_FLT_INVALID_OPERATION, false, true},
        {EXCEPTION_FLT_OVERFLOW, false, true},        {EXCEPTION_FLT_STACK_CHECK, false, true},
        {EXCEPTION_FLT_UNDERFLOW, false, true},       {EXCEPTION_INT_DIVIDE_BY_ZERO, false, false},
        {EXCEPTION_INT_OVERFLOW, false, false},       {EXCEPTION_BREAKPOINT, false, false},
        {EXCEPTION_SINGLE_STEP, false, false},        {DBG_CONTROL_C, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_EQ(tolvane::errorreport::IsUnexpectedCode(c.code), c.unexpected);
        EXPECT_EQ(tolvane::errorreport::IsFloatingPointCode(c.code), c.floatingPoint);
    }
}

}  // namespace
