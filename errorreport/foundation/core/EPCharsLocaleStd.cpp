// The locale comparisons of EPChars where no operating-system locale is at
// hand (native builds): ordinal, with the ASCII letters folded for the
// case-insensitive form.
#include "EPChars.h"

namespace tolvane::errorreport {

namespace {

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

int Compare(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = ignoreCase ? Fold(a[i]) : a[i], y = ignoreCase ? Fold(b[i]) : b[i];
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

int CompareStrLocale(std::u16string_view a, std::u16string_view b) noexcept { return Compare(a, b, false); }

int CompareTextLocale(std::u16string_view a, std::u16string_view b) noexcept { return Compare(a, b, true); }

}  // namespace tolvane::errorreport
