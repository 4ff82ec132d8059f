// The locale comparisons of EPChars: CompareStringW for the user's default
// locale (NORM_IGNORECASE for the text form).
#include <windows.h>

#include "EPChars.h"

namespace tolvane::errorreport {

namespace {

int Compare(std::u16string_view a, std::u16string_view b, DWORD flags) {
    const int r = CompareStringW(LOCALE_USER_DEFAULT, flags, reinterpret_cast<const wchar_t*>(a.data()),
                                 static_cast<int>(a.size()), reinterpret_cast<const wchar_t*>(b.data()),
                                 static_cast<int>(b.size()));
    return r == CSTR_LESS_THAN ? -1 : (r == CSTR_GREATER_THAN ? 1 : 0);
}

}  // namespace

int CompareStrLocale(std::u16string_view a, std::u16string_view b) noexcept { return Compare(a, b, 0); }

int CompareTextLocale(std::u16string_view a, std::u16string_view b) noexcept { return Compare(a, b, NORM_IGNORECASE); }

}  // namespace tolvane::errorreport
