// The byte-order marks of the Unicode encodings (unit EConsts): the encoding
// unit writes the UTF-8 mark, the option storage the wide U+FEFF at the start
// of the option text files it creates. Compile-time constants: the unit's
// start and stop steps have nothing to set up or release.
#pragma once

#include <string_view>

namespace tolvane::errorreport {

inline constexpr std::string_view BOM_UTF8{"\xEF\xBB\xBF", 3};
inline constexpr std::string_view BOM_UTF16_LE{"\xFF\xFE", 2};
inline constexpr std::string_view BOM_UTF16_BE{"\xFE\xFF", 2};
inline constexpr std::string_view BOM_UTF32_LE{"\xFF\xFE\x00\x00", 4};
inline constexpr std::string_view BOM_UTF32_BE{"\x00\x00\xFE\xFF", 4};
inline constexpr char16_t BOM_WIDE = 0xFEFF;
inline constexpr char16_t BOM_WIDE_SWAPPED = 0xFFFE;

}  // namespace tolvane::errorreport
