// Case mapping by the user's locale (the system's character tables), as the
// runtime's upper- and lower-case routines do on Windows.
#include <windows.h>

#include "ETools.h"

namespace tolvane::errorreport {

char16_t UpperCaseChar(char16_t c) {
    return static_cast<char16_t>(reinterpret_cast<ULONG_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(ULONG_PTR{c}))));
}

char16_t LowerCaseChar(char16_t c) {
    return static_cast<char16_t>(reinterpret_cast<ULONG_PTR>(CharLowerW(reinterpret_cast<LPWSTR>(ULONG_PTR{c}))));
}

std::u16string UpperCaseText(std::u16string_view s) {
    std::u16string result(s);
    if (!result.empty()) CharUpperBuffW(reinterpret_cast<LPWSTR>(result.data()), static_cast<DWORD>(result.size()));
    return result;
}

}  // namespace tolvane::errorreport
