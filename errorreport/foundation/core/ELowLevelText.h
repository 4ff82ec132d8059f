// Text and number helpers of the low-level services (unit ELowLevel) that
// need no runtime text units: the program's parameters split by the
// runtime's rules and the "--el_" switches read from them, control
// characters collapsed for one-line output, ASCII upper case, and the checks
// of the library data block's signature and version word. The console
// writer asks for the "--el_UnicodeOutput" switch; the readers of module
// data and debug information use the signature and version checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

// The parameters of a command line as the runtime splits them: characters
// up to #32 separate parameters, a double quote switches quoting on or off
// and is dropped, a backslash is an ordinary character. [0] is the program
// as written on the line; the program's parameters are [1] on.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// The switch prefix, exact and case-sensitive.
inline constexpr std::u16string_view kSwitchPrefix = u"--el_";

// True when one of the parameters 1..count of CommandLine begins with
// "--el_" and the rest equals Name, both compared after UpperCaseAscii.
bool HasSwitchIn(std::u16string_view commandLine, std::u16string_view name);

// S with every run of characters below #32 turned into one blank.
std::u16string CollapseControlChars(std::u16string_view s);
// S with a..z turned into A..Z and every other character unchanged.
std::u16string UpperCaseAscii(std::u16string_view s);

// The signatures of the library data block and of debug-information
// headers: $000FAB10, $100FAB10, $700FAB10.
bool IsKnownDataMagic(std::uint32_t value) noexcept;
// The version words 600, 601 and 602 of older data become 6000, 6001 and
// 6002; other values stay.
void NormalizeVersionNumber(std::uint16_t& version) noexcept;

}  // namespace tolvane::errorreport
