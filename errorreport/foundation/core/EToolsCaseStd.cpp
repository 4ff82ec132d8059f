// Case mapping of the native builds, which have no user locale: ASCII
// letters only. The Windows builds map by the user's locale (win/EToolsCase.cpp).
#include "ETools.h"

namespace tolvane::errorreport {

char16_t UpperCaseChar(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
char16_t LowerCaseChar(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

std::u16string UpperCaseText(std::u16string_view s) {
    std::u16string result(s);
    for (char16_t& c : result) c = UpperCaseChar(c);
    return result;
}

}  // namespace tolvane::errorreport
