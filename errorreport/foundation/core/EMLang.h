// Two helpers on ANSI byte strings (unit EMLang, platform-free part), used by
// the dialogs when they trim and search ANSI text. The creator of the
// system's MultiLanguage object is in win/EMLangWin.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

// S without leading and trailing bytes up to 32 (blanks and control bytes).
std::string TrimAnsiString(std::string_view s);
// 1-based position of SubStr in S at or after Offset; 0 when absent, when
// either is empty or when Offset < 1.
std::size_t AnsiPosFrom(std::string_view subStr, std::string_view s, std::int64_t offset);

}  // namespace tolvane::errorreport
