// The runtime's reading of integers from text, used wherever the system
// takes a number from a setting, an option file or a registry value: blanks
// in front, an optional sign, then decimal digits or hexadecimal digits after
// "$", "0x" or "x" (any case), and nothing after the digits.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

// False (and Value untouched) when Text is not such a number or does not fit:
// decimal values must lie in the signed range; hexadecimal digits may give
// the full unsigned pattern of the width ("$FFFFFFFF" is -1 as a 32-bit value).
bool TryStrToInt64(std::u16string_view text, std::int64_t& value) noexcept;
bool TryStrToInt(std::u16string_view text, std::int32_t& value) noexcept;
std::int32_t StrToIntDef(std::u16string_view text, std::int32_t fallback) noexcept;

}  // namespace tolvane
