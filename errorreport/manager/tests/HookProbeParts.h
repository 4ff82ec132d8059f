// What the exception-hook probes share: one output line per event, the
// faults they raise on purpose, and a window whose procedure fails behind
// the guard.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ApplicationException.h"
#include "Exception.h"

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

}  // namespace tolvane::errorreport::probe
