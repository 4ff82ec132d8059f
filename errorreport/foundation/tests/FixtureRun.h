// Starting a fixture program from a Windows-side test and collecting what it
// writes: the Unix path of a built program as Wine's Z: drive sees it, and a
// run with stdout and stderr on one pipe, read until the program has ended.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "TestWaits.h"

namespace tolvane::errorreport::fixtures {

struct TRun {
    std::string Output;
    DWORD ExitCode = 0;
    bool TimedOut = false;  // still running after the wait (RunProgramWithin: ended by the runner)
};

inline std::wstring WindowsPath(const char* unixPath) {
    std::wstring path = L"Z:";
    for (const char* c = unixPath; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

// Runs "program" arguments and waits up to Milliseconds for it to end; a
// program still running then is ended (exit code 1) when EndLate is set.
inline TRun RunProgramWithin(const char* unixProgram, const std::wstring& arguments, DWORD milliseconds,
                             bool endLate) {
    std::wstring command = L"\"" + WindowsPath(unixProgram) + L"\" " + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    TRun run;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    // Wine on a loaded machine now and then fails to start a process: a
    // failed start is tried again, and one that never starts says why.
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        if (attempt > 0) Sleep(500);
        started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        if (!started) startError = GetLastError();
    }
    CloseHandle(writeEnd);
    if (!started) {
        run.Output = "the program did not start (error " + std::to_string(startError) + ")\n";
        run.ExitCode = static_cast<DWORD>(-1);
    } else {
        // Read until the child has ended: a process that Wine starts for it
        // (the desktop, on its first window call) may keep the pipe open.
        char buffer[4096];
        const auto drain = [&] {
            DWORD available = 0, got = 0;
            while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
                   ReadFile(readEnd, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr))
                run.Output.append(buffer, got);
        };
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            drain();
            if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
            if (GetTickCount64() - start >= milliseconds) {
                run.TimedOut = true;
                if (endLate) {
                    TerminateProcess(pi.hProcess, 1);
                    WaitForSingleObject(pi.hProcess, 10000);
                }
                break;
            }
        }
        drain();
        GetExitCodeProcess(pi.hProcess, &run.ExitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(readEnd);
    return run;
}

// Runs "program" arguments and waits up to a minute for it to end (more
// under an emulator: TestWaits.h).
inline TRun RunProgram(const char* unixProgram, const std::wstring& arguments) {
    return RunProgramWithin(unixProgram, arguments, tolvane::test::ScaledMillis(std::chrono::minutes(1)), false);
}

}  // namespace tolvane::errorreport::fixtures
