// The text forms of the exception-reporting library's option values (unit
// EConfig, platform-free part): the escaped form of single values and the
// numbered form of multi-line values, as the option files and the INI back
// end of the settings store keep them, and the rules for a setting's
// section and name. The store itself (registry and INI back ends) is in
// win/EConfigWin.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ELowLevelClasses.h"

namespace tolvane::errorreport {

// A value that reads as a 64-bit integer stays bare; any other has "\"
// doubled, "--" written "\d\d", CR "\r", LF "\n" and '"' "\q", and is
// enclosed in double quotes (the empty text is two double quotes).
std::u16string EscapeConfigValue(std::u16string_view value);
// The value before escaping. A text that does not begin with a double quote,
// or holds an unknown escape, comes back unchanged.
std::u16string UnescapeConfigValue(std::u16string_view stored);
// The text between an opening double quote and its closing one, a doubled
// quote inside standing for one; a text not so quoted as it is.
std::u16string DequoteConfigText(std::u16string_view text);

// The value of the first Name=... line of List (the list's own comparison
// of names); Default when there is none.
std::u16string GetListValue(TStringsLowLevel& list, std::u16string_view name, std::u16string_view byDefault);
// A multi-line value of a name=value list: CountName gives the number of
// lines, BaseName + "0", "1", ... hold them in double quotes; without a
// count, the single escaped entry BaseName. Lines joined by CR LF, no CR LF
// at the end. A count beyond the list's size stops at the list's size.
std::u16string ReadMultiLineValue(TStringsLowLevel& list, std::u16string_view countName,
                                  std::u16string_view baseName, std::u16string_view byDefault);
// The entries of a multi-line value as WriteIniMultiLineValue writes them:
// the lines of Text (ended by CR, LF or CR LF), each in double quotes.
std::vector<std::u16string> MultiLineEntries(std::u16string_view text);

// The preconditions of a setting's address: Section and Name not empty, no
// "\" or "/" in Section. "Assertion failure" (unit EConfig) otherwise.
void CheckConfigAddress(std::u16string_view section, std::u16string_view name);

}  // namespace tolvane::errorreport
