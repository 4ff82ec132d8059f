// What the exception-hook probes share: one output line per event, the
// faults they raise on purpose, a window whose procedure fails behind the
// guard, and what a restarted probe tells.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ApplicationException.h"
#include "ECompatibilityWin.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport::probe {

inline void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DWORD written = 0;
    const std::string line = std::string(text) + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Writes to a page that no access may touch.
__attribute__((noinline)) inline void Fault() {
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

// Deep enough to overflow any stack; the volatile frame keeps every call.
inline volatile int RecursionLimit = 1 << 30;
__attribute__((noinline)) inline int Recurse(int depth) {
    if (depth >= RecursionLimit) return 0;
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + frame[0];
}

inline LRESULT CALLBACK FailingWindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    return Guarded<LRESULT>(0, [&]() -> LRESULT {
        if (msg == WM_USER) throw EConvertError(u"probe window fails");
        return DefWindowProcW(window, msg, wp, lp);
    });
}

// Sends the failing message Times times to a window of FailingWindowProc:
// a line with each answer.
inline void SendToFailingWindow(int times) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &FailingWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ExceptionHookProbeWindow";
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowW(windowClass.lpszClassName, L"", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                      windowClass.hInstance, nullptr);
    for (int i = 0; i < times; ++i) Line("window answer %ld", static_cast<long>(SendMessageW(window, WM_USER, 0, 0)));
    DestroyWindow(window);
}

// The environment of a restarted probe: the file it tells its command line
// and current folder to, the event it sets then, and an event it waits for
// afterwards when one is named (so that a runner can count the instances
// alive); a probe that may be started again sets TOLVANE_PROBE_RESTARTED
// for its restarted instance.
inline constexpr wchar_t kRestartLog[] = L"TOLVANE_PROBE_RESTART_LOG";
inline constexpr wchar_t kRestartEvent[] = L"TOLVANE_PROBE_RESTART_EVENT";
inline constexpr wchar_t kRestartRelease[] = L"TOLVANE_PROBE_RESTART_RELEASE";
inline constexpr wchar_t kRestarted[] = L"TOLVANE_PROBE_RESTARTED";

inline std::wstring Variable(const wchar_t* name) {
    wchar_t value[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH + 1);
    return length > 0 && length <= MAX_PATH ? std::wstring(value, length) : std::wstring();
}

// The restarted instance: tells its command line and folder, nothing more.
inline int TellRestart() {
    wchar_t folder[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, folder);
    const std::string text = Utf16ToUtf8(FromWide(std::wstring_view(GetCommandLineW()))) + "\n" +
                             Utf16ToUtf8(FromWide(std::wstring_view(folder))) + "\n";
    TOwnedHandle file(CreateFileW(Variable(kRestartLog).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return 4;
    DWORD written = 0;
    WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    file.Close();  // read once the event is set
    const TOwnedHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, Variable(kRestartEvent).c_str()));
    if (!event.Valid() || !SetEvent(event.Get())) return 5;
    const std::wstring release = Variable(kRestartRelease);
    if (release.empty()) return 0;
    // Alive until the runner has counted the instances; never for long.
    const TOwnedHandle counted(OpenEventW(SYNCHRONIZE, FALSE, release.c_str()));
    if (counted.Valid()) WaitForSingleObject(counted.Get(), 60000);
    return 0;
}

}  // namespace tolvane::errorreport::probe
