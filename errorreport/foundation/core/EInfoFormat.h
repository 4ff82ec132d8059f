// Text forms of the values that go into a bug report (unit EInfoFormat,
// platform-free part): durations, byte counts, addresses, priority classes,
// versions, log and mail dates, and the cleaning of texts for the report's
// column layout. Users: the module and process lists and their formatters,
// the call-stack formatter, the report builder, the dialogs and the mail
// sender. The forms that need the system (the zone in force now, long path
// names) are in win/EInfoFormatWin.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ELowLevelClasses.h"

namespace tolvane::errorreport {

// S followed by blanks up to Width characters (unchanged when as wide or wider).
std::u16string PadRight(std::u16string_view s, std::int32_t width);
// "1 day(s), 2 hour(s), 3 minute(s), 4 second(s)": the whole seconds of Span
// (days) split into days, hours and minutes, each shown when above 0; the
// seconds always.
std::u16string FormatTimeSpan(double span);
// The items joined by Separator (none after the last).
std::u16string JoinStrings(TStringsLowLevel& list, char16_t separator);
// Upper-case hexadecimal: addresses with 8 digits in the 32-bit build and 16
// in the 64-bit build; 32-bit values with 8.
std::u16string PointerToHex(std::uintptr_t value);
inline std::u16string PointerToHex(const void* p) { return PointerToHex(reinterpret_cast<std::uintptr_t>(p)); }
std::u16string PointerToHexOrEmpty(std::uintptr_t value);
std::u16string DWordToHex(std::uint32_t value);
// Text trimmed and split at every character of Chars; the trimmed non-empty
// parts appended to List. True when anything was appended.
bool SplitByChars(std::u16string_view text, TStringsLowLevel& list, std::u16string_view chars);
// Leading separators skipped; each part up to a separator appended trimmed
// (also when empty), the last part only when not empty. True when anything
// was appended.
bool SplitTrimmed(std::u16string_view chars, std::u16string_view text, TStringsLowLevel& list);
// "1023 b", "1.50 Kb", "2.00 Mb", "Gb", "Tb": two decimals with the user's
// decimal separator above the first step.
std::u16string FormatByteSize(std::int64_t bytes);
// "2048 (2.00 Kb)".
std::u16string FormatByteSizeFull(std::int64_t bytes);
// The user's decimal separator (natively ".").
char16_t UserDecimalSeparator();
// The text steps of a module path's cleaning: "\??\" and then "\\?\" in
// front removed, an object-manager prefix before the drive letter dropped,
// every "\.\" made "\". (NormalizeModulePath adds the long form.)
std::u16string NormalizeModulePathText(std::u16string_view path);
std::u16string IntToStrOrEmpty(std::uint32_t value);
std::u16string IntToStrOrUnknown(std::uint32_t value);
// "7.0.6.0" -> "7.0.x"; unchanged with fewer than two dots.
std::u16string VersionToMask(std::u16string_view version);
std::u16string PriorityClassToStr(std::uint32_t priorityClass);
// #0, LF, CR and "|" made blanks; the length stays.
std::u16string SafeStrForLog(std::u16string_view s);
// "2026-01-05 09:07:03".
std::u16string DateTimeToLogStr(double dateTime);
// A zone's offset from UTC as the signed number hhmm (+0545 is 545), from the
// system's bias in minutes (UTC = local + bias).
std::int32_t TimeZoneBiasHHMM(std::int32_t biasMinutes);
// "Mon, 5 Jan 2026 09:07:03 +0100" for a local DateTime and a zone hhmm.
std::u16string DateTimeToRFC822(double dateTime, std::int32_t zoneHHMM);

}  // namespace tolvane::errorreport
