// Runs the real Benchly.exe from a folder of its own, finds its windows and
// closes it the way a user does; shared by the test host's tests and the
// system's end-to-end test.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestWaits.h"

namespace benchly_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Build outputs are named by their Linux paths; Wine maps / to drive Z:.
inline fs::path FromBuildPath(const char* unixPath) {
    std::wstring p = L"Z:";
    for (const char* c = unixPath; *c; ++c) p.push_back(*c == '/' ? L'\\' : wchar_t(*c));
    return fs::path(p);
}

struct TopWindow {
    HWND wnd;
    std::wstring className;
    std::wstring text;
};

inline std::wstring TextOf(HWND wnd) {
    wchar_t buf[512] = {};
    GetWindowTextW(wnd, buf, 512);
    return buf;
}

struct FindContext {
    DWORD pid;
    std::vector<TopWindow> found;
};

inline BOOL CALLBACK CollectWindow(HWND wnd, LPARAM lp) {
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

inline std::vector<TopWindow> WindowsOf(DWORD pid) {
    FindContext ctx{pid, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + tolvane::test::ScaledWait(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// The Benchly.exe that the process with Parent's id started (a restart), or 0.
inline DWORD BenchlyStartedBy(DWORD parent) {
    DWORD found = 0;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, L"Benchly.exe") == 0)
            found = entry.th32ProcessID;
    CloseHandle(snapshot);
    return found;
}

class HostRun {
public:
    explicit HostRun(const fs::path& folder, const std::wstring& arguments = {}) {
        const std::wstring exe = (folder / L"Benchly.exe").wstring();
        std::wstring cmd = L"\"" + exe + L"\"";
        if (!arguments.empty()) cmd += L" " + arguments;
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
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    bool Started() const { return started_; }
    DWORD Pid() const { return pi_.dwProcessId; }

    // The start is over when the program first waits for input with nothing
    // left in its queue: its windows are up and what their start queued for
    // it has been taken.
    bool WaitForStart() {
        return WaitForInputIdle(pi_.hProcess, tolvane::test::ScaledMillis(20s)) == 0;
    }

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

    // Waits for the program's end; false when it still runs after `limit`.
    bool WaitForExit(std::chrono::milliseconds limit = 20s) {
        return WaitForSingleObject(pi_.hProcess, tolvane::test::ScaledMillis(limit)) ==
               WAIT_OBJECT_0;
    }
    // The full exit code of the ended program.
    DWORD ExitCode() const {
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

    // Closes the main window as a user does and waits for the program's end.
    bool CloseAndWait() {
        HWND main = WaitForWindow(L"TForm1");
        if (!main) return false;
        PostMessageW(main, WM_CLOSE, 0, 0);
        return WaitForExit(20s);
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION pi_{};
};

}  // namespace benchly_test
