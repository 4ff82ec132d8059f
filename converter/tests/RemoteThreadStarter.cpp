// For check_thread_walk.py: starts Midlark (the program named on the
// command line, in its own folder), waits until its main window is up and
// its main thread waits for input, then starts a thread of Midlark's at
// address 0 from outside, and writes "PROCESS <id>" and "THREAD <id>" (the
// new thread's) on standard output. It leaves Midlark running; exit code 0
// when the thread was started.
//
//   remote-thread-starter PROGRAM
#include <windows.h>

#include <cstdio>
#include <string>

#include "MidlarkCommands.h"

namespace {

struct TFind {
    DWORD Process;
    HWND Found;
};

BOOL CALLBACK FindMainWindow(HWND window, LPARAM data) {
    auto& find = *reinterpret_cast<TFind*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64] = L"";
    GetClassNameW(window, name, 64);
    if (process != find.Process || std::wstring(name) != tolvane::converter::kMainFormClass ||
        !IsWindowVisible(window))
        return TRUE;
    find.Found = window;
    return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: remote-thread-starter PROGRAM\n");
        return 2;
    }
    std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "the program did not start: error %lu\n", GetLastError());
        return 1;
    }
    // The window and the wait for input, a minute each (longer under an
    // emulator: the caller's waits are the ones that count).
    TFind find{process.dwProcessId, nullptr};
    for (int i = 0; i < 600 && !find.Found; ++i) {
        EnumWindows(&FindMainWindow, reinterpret_cast<LPARAM>(&find));
        if (!find.Found) Sleep(100);
    }
    if (!find.Found || WaitForInputIdle(process.hProcess, 60000) != 0) {
        std::fprintf(stderr, "the program showed no main window waiting for input\n");
        return 1;
    }
    DWORD thread = 0;
    const HANDLE started = CreateRemoteThread(process.hProcess, nullptr, 0, nullptr, nullptr, 0, &thread);
    if (!started) {
        std::fprintf(stderr, "no thread at address 0: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("PROCESS %lu\nTHREAD %lu\n", process.dwProcessId, thread);
    std::fflush(stdout);
    CloseHandle(started);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
