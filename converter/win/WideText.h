// The one place where the converter's platform-free UTF-16 texts become
// Win32 wide strings and back (wchar_t is 16 bits on Windows).
#pragma once

#include <string>

namespace tolvane::converter {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::wstring ToWide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
inline std::u16string ToU16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }
inline std::wstring AsciiWide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace tolvane::converter
