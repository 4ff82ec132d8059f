// A program that cannot start says why. Its main window is the first thing
// it needs of the window system; where that cannot be had (under Wine: no
// display, or a desktop process that failed to start), the program ends with
// exit code 1 after naming the failed step and the system's text for the
// error: on its error output, in the debugger output and, where a window can
// still be shown, in a message box.
#pragma once

#include <windows.h>

#include <string>

namespace tolvane {

// "Midlark cannot start: its main window could not be created: <system text> (error N)".
inline std::wstring StartFailureText(const wchar_t* program, const wchar_t* step, DWORD error) {
    std::wstring text = std::wstring(program) + L" cannot start: " + step;
    if (error == 0) return text;
    wchar_t* message = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring systemText = length != 0 ? std::wstring(message, length) : std::wstring();
    if (message != nullptr) LocalFree(message);
    while (!systemText.empty() && (systemText.back() == L'\r' || systemText.back() == L'\n' ||
                                   systemText.back() == L' ' || systemText.back() == L'.'))
        systemText.pop_back();
    if (!systemText.empty()) text += L": " + systemText;
    return text + L" (error " + std::to_wstring(error) + L")";
}

// Says why the step failed (the calling thread's last error) and answers the
// program's exit code, 1.
inline int StartFailed(const wchar_t* program, const wchar_t* step) {
    const std::wstring text = StartFailureText(program, step, GetLastError());
    OutputDebugStringW(text.c_str());
    const HANDLE errorOutput = GetStdHandle(STD_ERROR_HANDLE);
    if (errorOutput != nullptr && errorOutput != INVALID_HANDLE_VALUE) {
        const std::wstring line = text + L"\n";
        const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                             nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), size, nullptr,
                            nullptr);
        DWORD written = 0;
        WriteFile(errorOutput, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    MessageBoxW(nullptr, text.c_str(), program, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
}

}  // namespace tolvane
