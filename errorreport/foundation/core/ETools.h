// String, UTF-8, path and date-time tools that the exception-reporting
// library shares (unit ETools, platform-free part): tokens and searches in
// texts, wildcard masks, the checked UTF-8 decoding of names read from
// files, the rules of file names and paths, and date-time arithmetic on the
// runtime's day numbers (days since 1899-12-30). The Win32 part (listings,
// tree deletion, file times, time zones) is in win/EToolsWin.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ELowLevelClasses.h"
#include "Exception.h"

namespace tolvane::errorreport {

TOLVANE_EXCEPTION(EElStringError, Exception);
TOLVANE_EXCEPTION(EElDateTimeError, Exception);

// Date-time constants: FILETIME counts 100 ns from 1601-01-01; the runtime's
// day numbers count from 1899-12-30; Unix time from 1970-01-01.
inline constexpr std::int64_t FileTimeUnitsPerDay = 864000000000;
inline constexpr std::int32_t FileTimeDateDelta = 109205;  // days 1601-01-01 .. 1899-12-30
inline constexpr std::int32_t UnixDateDelta = 25569;       // days 1899-12-30 .. 1970-01-01
inline constexpr std::int32_t MinutesPerDay = 1440;
inline constexpr std::int32_t SecondsPerDay = 86400;

// One update of a string list for the length of a scope (its change
// events come once, at the end, also when the filling raises).
class TStringsUpdateScope {
public:
    explicit TStringsUpdateScope(TStringsLowLevel& list) : list_(list) { list_.BeginUpdate(); }
    ~TStringsUpdateScope() { list_.EndUpdate(); }
    TStringsUpdateScope(const TStringsUpdateScope&) = delete;
    TStringsUpdateScope& operator=(const TStringsUpdateScope&) = delete;

private:
    TStringsLowLevel& list_;
};

// --- Strings (UTF-16; positions 1-based, 0 = none) ---

// S from Index to its end (Index below 1 counts as 1).
std::u16string CopyFromIndex(std::u16string_view s, std::int64_t index);
// SubStr in S at or after Offset, searched up to the first #0 of S.
std::size_t StrPosFrom(std::u16string_view subStr, std::u16string_view s, std::int64_t offset);
// The text after the first SubStr in S; empty when absent.
std::u16string TextAfter(std::u16string_view subStr, std::u16string_view s);
void CutAtNull(std::u16string& s);
void CutAtNullA(std::string& s);
void CutAtNullW(std::wstring& s);
// True when S from Start matches Mask ("*" any run, "?" one character,
// anything else itself, case-sensitive). EElStringError "Search string
// cannot be blank" for an empty Mask, "Argument out of range" for a Start
// outside a non-empty S.
bool WildcardMatch(std::u16string_view mask, std::u16string_view s, std::int64_t start = 1);
// Token := S up to the first Separator, S := the rest after it; without a
// Separator Token := S and S := empty.
void NextToken(std::u16string& s, char16_t separator, std::u16string& token);
// List cleared and filled with the tokens of S (inner empty tokens kept, none
// for a trailing separator). A nil List is an assertion failure.
void SplitToStrings(std::u16string_view s, char16_t separator, TStringsLowLevel* list);
bool IsDigitChar(char16_t c) noexcept;
bool IsIdentifierChar(char16_t c) noexcept;
bool IsAsciiLetter(char16_t c) noexcept;
// Checked UTF-8 (see TryUtf8ToUtf16): False and an empty Text for bad input.
bool TryUTF8ToUnicode(std::string_view s, std::u16string& text);
bool TryUTF8ToString(std::string_view s, std::u16string& text);
// The last position at or before Start (clipped to the last possible one)
// where SubStr occurs in S.
std::size_t LastPosFrom(std::u16string_view subStr, std::u16string_view s, std::int64_t start);

// Upper and lower case by the user's locale (natively: ASCII letters only).
std::u16string UpperCaseText(std::u16string_view s);
char16_t UpperCaseChar(char16_t c);
char16_t LowerCaseChar(char16_t c);

// --- Paths ---

std::u16string AddTrailingBackslash(std::u16string_view path);
std::u16string RemoveTrailingBackslash(std::u16string_view path);
// Name without the text from its last "." after the last ":" or "\".
std::u16string StripFileExt(std::u16string_view name);
// The file name without folder and without its last extension.
std::u16string ExtractFileBaseName(std::u16string_view path);
// The folder part with its trailing "\" (up to the last "\" or ":"), and the name part.
std::u16string ExtractFilePath(std::u16string_view path);
std::u16string ExtractFileName(std::u16string_view path);
bool HasDevicePrefix(std::u16string_view path);
bool IsUNCPath(std::u16string_view path);
// A UNC path, or a letter, ":" and "\" (also after a "\\.\" prefix).
bool IsAbsolutePath(std::u16string_view path);
// True for an empty Mask, "*" or "*.*"; otherwise Name (with a "." added
// when it has none) against Mask by WildcardMatch, both upper-cased unless
// CaseSensitive.
bool MatchFileMask(std::u16string_view name, std::u16string_view mask, bool caseSensitive);

// --- Date and time (the runtime's day numbers) ---

double FileTimeValueToDateTime(std::uint64_t fileTime);
double UnixTimeToDateTime(std::uint32_t seconds);

struct TDateTimeParts {
    std::int32_t Year, Month, Day, Hour, Minute, Second, MilliSecond;
    std::int32_t DayOfWeek;  // 1 = Sunday .. 7 = Saturday
};
// The calendar date and time of a day number, to the nearest millisecond
// (the time of day counts forward from midnight also for days before 1899).
TDateTimeParts DecodeDateTime(double dateTime);
double EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour = 0,
                      std::int32_t minute = 0, std::int32_t second = 0, std::int32_t milliSecond = 0);

}  // namespace tolvane::errorreport
