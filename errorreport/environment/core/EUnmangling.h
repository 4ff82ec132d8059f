// Turns the export name of any module into the two parts a call-stack line
// shows for a routine: the unit and the routine name, in the dotted form of
// the program's own routines. Microsoft names go to the platform's
// undecorator, "_Z" names to the Itanium demangler, "@" names to the
// C++Builder unmangler; any other name comes back unchanged. The
// debug-information source built from export tables is the only caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::environment {

// The platform's undecorator of Microsoft names: True and the undecorated
// text, or False (and an empty result) when it fails or is missing. The
// Windows build passes UnDecorateName; a platform without one passes
// nullptr, and Microsoft names then come back unchanged.
using TUnDecorateName = bool (*)(std::u16string_view name, std::u16string& result, std::uint32_t flags);

// The undecorator's "name only" option.
inline constexpr std::uint32_t kUndecorateNameOnly = 0x1000;

// The public entry: both outputs cleared, then UnmangleNameCore with
// exception reporting off for the calling thread.
void UnmangleName(std::u16string_view mangled, std::u16string& unitName, std::u16string& routineName,
                  TUnDecorateName undecorate);

// Classification and dispatch.
void UnmangleNameCore(std::u16string_view mangled, std::u16string& unitName, std::u16string& routineName,
                      TUnDecorateName undecorate);

// Splits Text after the first entry of the known-namespace table that it
// begins with (compared in lower case): Namespace without its "::", Rest
// after it. False, and the outputs untouched, when no entry matches.
bool SplitKnownNamespace(std::u16string_view text, std::u16string& nameSpace, std::u16string& rest);

// Splits a C++Builder name's qualifier and last component into unit and
// routine (both still with "::"); FullText is the whole unmangled text.
// The C++Builder unmangler applies it to its results.
void SplitUnitAndRoutine(std::u16string_view fullText, std::u16string& qualifier, std::u16string& name);

// Text without leading and trailing blanks and control characters.
std::u16string_view TrimBlanks(std::u16string_view text);

}  // namespace tolvane::environment
