/*
 * Searches and splits UTF-16 text, takes file names and paths apart, and converts between calendar
 * dates and day numbers. Text positions that callers pass or receive are 1-based, with 0 for no
 * match, while the searches inside use 0-based indexes and npos, so the conversion sits at the
 * function edges. File masks end up in WildcardMatch, and absolute paths are tested as UNC paths
 * first. Dates go through two day-count helpers that count from 1970; UnixDateDelta shifts them to
 * the runtime's day 0. Nothing here keeps state between calls.
 */
#include "ETools.h"

#include <algorithm>
#include <cmath>

#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kUnit = u"ETools";

// 0-based index of SubStr in S at or after From (npos when none).
std::size_t FindFrom(std::u16string_view subStr, std::u16string_view s, std::size_t from) {
    // A plain find would report an empty SubStr at From; here it counts as absent, so TextAfter
    // returns an empty text for it.
    if (subStr.empty() || from >= s.size()) return std::u16string_view::npos;
    return s.find(subStr, from);
}

// The same two characters as the sets in ExtractFilePath and ExtractFileName; change them
// together, or extensions and name parts are cut by different rules. A "/" is not a delimiter.
bool IsPathDelimiter(char16_t c) { return c == u'\\' || c == u':'; }

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, so the leap day comes last and needs no special case:
    // 1970-01-01 becomes month index 10 of year 1969, with doy 306. An era is 400 years or 146097
    // days, and 719468 makes this date give 0.
    y -= m <= 2;
    // Division truncates toward zero; subtracting 399 first turns it into a floor, so year -1
    // falls in era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int32_t& year, std::int32_t& month, std::int32_t& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365: 1970-01-01 has doe 135080, and (135080 - 92
    // + 3 - 0) / 365 gives yoe 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<std::int32_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February (mp 10 and 11) belong to the March-based year before, hence the extra
    // 1: 369 + 1600 + 1 = 1970.
    year = static_cast<std::int32_t>(yoe + era * 400 + (month <= 2));
}

}  // namespace

std::u16string CopyFromIndex(std::u16string_view s, std::int64_t index) {
    const std::size_t from = index < 1 ? 0 : static_cast<std::size_t>(index - 1);
    // The guard is needed because substr throws when its start lies past the end.
    return from >= s.size() ? std::u16string() : std::u16string(s.substr(from));
}

std::size_t StrPosFrom(std::u16string_view subStr, std::u16string_view s, std::int64_t offset) {
    const std::size_t nul = s.find(char16_t(0));
    if (nul != std::u16string_view::npos) s = s.substr(0, nul);
    const std::size_t subNul = subStr.find(char16_t(0));
    if (subNul != std::u16string_view::npos) subStr = subStr.substr(0, subNul);
    if (offset < 1) return 0;
    const std::size_t at = FindFrom(subStr, s, static_cast<std::size_t>(offset - 1));
    return at == std::u16string_view::npos ? 0 : at + 1;
}

std::u16string TextAfter(std::u16string_view subStr, std::u16string_view s) {
    const std::size_t at = FindFrom(subStr, s, 0);
    return at == std::u16string_view::npos ? std::u16string() : std::u16string(s.substr(at + subStr.size()));
}

// Without a null, find gives npos, the largest size_t, so min keeps the full length.
void CutAtNull(std::u16string& s) { s.resize(std::min(s.size(), s.find(char16_t(0)))); }
void CutAtNullA(std::string& s) { s.resize(std::min(s.size(), s.find('\0'))); }
void CutAtNullW(std::wstring& s) { s.resize(std::min(s.size(), s.find(L'\0'))); }

bool WildcardMatch(std::u16string_view mask, std::u16string_view s, std::int64_t start) {
    if (mask.empty()) throw EElStringError(u"Search string cannot be blank");
    if (mask == u"*") return true;
    // For an empty S, masks other than a single "*" fail, even "**", and Start is not checked.
    if (s.empty()) return false;
    if (start < 1 || start > static_cast<std::int64_t>(s.size())) throw EElStringError(u"Argument out of range");
    std::size_t i = static_cast<std::size_t>(start - 1);  // in S
    std::size_t m = 0;                                     // in Mask
    std::size_t starMask = std::u16string_view::npos;      // after the last "*"
    std::size_t starText = 0;                              // where that "*" began in S
    while (i < s.size()) {
        if (m < mask.size() && mask[m] == u'*') {
            starMask = ++m;
            starText = i;
        } else if (m < mask.size() && (mask[m] == u'?' || mask[m] == s[i])) {
            ++m;
            ++i;
        } else if (starMask != std::u16string_view::npos) {
            // Backtracking lets the last star take one more character and retries the mask after
            // it. With "a*bc" on "abbc", the first "b" fits but "c" meets the second "b"; the star
            // then takes the first "b" and the rest matches. Earlier stars need no retry.
            m = starMask;
            i = ++starText;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == u'*') ++m;
    // Mask characters left after the trailing stars mean that S ended too early.
    return m == mask.size();
}

void NextToken(std::u16string& s, char16_t separator, std::u16string& token) {
    const std::size_t at = s.find(separator);
    if (at == std::u16string::npos) {
        // Token and S must be different strings, since S is emptied right after the move.
        token = std::move(s);
        s.clear();
        return;
    }
    token.assign(s, 0, at);
    // "a;" leaves S empty just as "a" does, so a caller looping until S is empty sees no token
    // after a trailing separator.
    s.erase(0, at + 1);
}

void SplitToStrings(std::u16string_view s, char16_t separator, TStringsLowLevel* list) {
    if (!list) AssertionFailure(kUnit, __LINE__);
    const TStringsUpdateScope update(*list);
    list->Clear();
    std::size_t from = 0;
    while (from < s.size()) {
        const std::size_t at = s.find(separator, from);
        const std::size_t end = at == std::u16string_view::npos ? s.size() : at;
        list->Add(s.substr(from, end - from));
        // Steps over the separator: ";a;;b;" gives "", "a", "", "b", and then From equals the size
        // and the loop ends. Without a further separator it passes the size and ends the loop too.
        from = end + 1;
    }
}

bool IsDigitChar(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

bool IsAsciiLetter(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool IsIdentifierChar(char16_t c) noexcept {
    struct TRange {
        char16_t First, Last;
    };
    // Inclusive ranges of single UTF-16 units. Surrogates lie outside them, so characters beyond
    // U+FFFF are refused. Digits are accepted, so a caller that forbids a leading digit must test
    // for it.
    static constexpr TRange kRanges[] = {
        {u'0', u'9'},         {u'A', u'Z'},         {u'_', u'_'},         {u'a', u'z'},
        {0x00B7, 0x00B7},     {0x00C0, 0x00D6},     {0x00D8, 0x00F6},     {0x00F8, 0x037D},
        {0x037F, 0x1FFF},     {0x200C, 0x200D},     {0x203F, 0x2040},     {0x2070, 0x218F},
        {0x2C00, 0x2FEF},     {0x3001, 0xD7FF},     {0xF900, 0xFDCF},     {0xFDF0, 0xFFFD},
    };
    return std::any_of(std::begin(kRanges), std::end(kRanges),
                       [c](const TRange& r) { return c >= r.First && c <= r.Last; });
}

bool TryUTF8ToUnicode(std::string_view s, std::u16string& text) { return TryUtf8ToUtf16(s, text); }

bool TryUTF8ToString(std::string_view s, std::u16string& text) {
    // Decoding into a local leaves Text untouched if the decoder raises; a False result still
    // replaces it.
    std::u16string decoded;
    const bool ok = TryUtf8ToUtf16(s, decoded);
    text = std::move(decoded);
    return ok;
}

std::size_t LastPosFrom(std::u16string_view subStr, std::u16string_view s, std::int64_t start) {
    // The length test also keeps the unsigned subtraction below from wrapping.
    if (subStr.empty() || s.empty() || subStr.size() > s.size()) return 0;
    const std::int64_t last = static_cast<std::int64_t>(s.size() - subStr.size()) + 1;
    // For "ab" in "abab" the last possible position is 3, so a Start of 9 is clipped to 3 and
    // finds the second "ab".
    start = std::min(start, last);
    if (start < 1) return 0;
    const std::size_t at = s.rfind(subStr, static_cast<std::size_t>(start - 1));
    return at == std::u16string_view::npos ? 0 : at + 1;
}

std::u16string AddTrailingBackslash(std::u16string_view path) {
    std::u16string result(path);
    // An empty path becomes "\".
    if (result.empty() || result.back() != u'\\') result += u'\\';
    return result;
}

std::u16string RemoveTrailingBackslash(std::u16string_view path) {
    // Removes one backslash at most; "C:\" becomes "C:", which Windows reads as the drive's
    // current folder.
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    return std::u16string(path);
}

std::u16string StripFileExt(std::u16string_view name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        // Stops at the name part, so a dot in a folder name is no extension: "a.b\c" comes back
        // whole, while ".cfg" becomes empty.
        if (IsPathDelimiter(name[i])) break;
        if (name[i] == u'.') return std::u16string(name.substr(0, i));
    }
    return std::u16string(name);
}

std::u16string ExtractFilePath(std::u16string_view path) {
    const std::size_t at = path.find_last_of(u"\\:");
    return at == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, at + 1));
}

std::u16string ExtractFileName(std::u16string_view path) {
    const std::size_t at = path.find_last_of(u"\\:");
    return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

std::u16string ExtractFileBaseName(std::u16string_view path) { return StripFileExt(ExtractFileName(path)); }

bool HasDevicePrefix(std::u16string_view path) { return path.starts_with(u"\\\\.\\"); }

bool IsUNCPath(std::u16string_view path) {
    // The segment from At up to the next "\" or the end.
    const auto segment = [&](std::size_t at) {
        const std::size_t end = std::min(path.size(), path.find(u'\\', at));
        return path.substr(at, end - at);
    };
    std::size_t shareAt;
    if (path.starts_with(u"\\\\?\\UNC")) {
        if (path.size() <= 7 || path[7] != u'\\') return false;
        shareAt = 8;
    } else {
        if (!path.starts_with(u"\\\\")) return false;
        const std::u16string_view server = segment(2);
        bool nonDigit = false;
        for (const char16_t c : server) {
            if (!(IsAsciiLetter(c) || IsDigitChar(c) || c == u'-' || c == u'.' || c == u'_')) return false;
            nonDigit = nonDigit || !IsDigitChar(c);
        }
        if (!nonDigit) return false;
        const std::size_t after = 2 + server.size();
        if (after >= path.size() || path[after] != u'\\') return false;
        shareAt = after + 1;
    }
    // The ":" in this set keeps "\\.\C:\x" from passing as a UNC path with server ".";
    // IsAbsolutePath then strips the prefix and tests the drive.
    return segment(shareAt).find_first_of(u"\"'*+,/:;<=>?[]|") == std::u16string_view::npos;
}

bool IsAbsolutePath(std::u16string_view path) {
    if (IsUNCPath(path)) return true;
    if (HasDevicePrefix(path)) path.remove_prefix(4);
    return path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == u':' && path[2] == u'\\';
}

bool MatchFileMask(std::u16string_view name, std::u16string_view mask, bool caseSensitive) {
    if (mask.empty() || mask == u"*" || mask == u"*.*") return true;
    std::u16string n(name);
    // The added dot lets "*." match names without an extension, and keeps the text given to
    // WildcardMatch from being empty.
    if (n.find(u'.') == std::u16string::npos) n += u'.';
    if (caseSensitive) return WildcardMatch(mask, n);
    return WildcardMatch(UpperCaseText(mask), UpperCaseText(n));
}

double FileTimeValueToDateTime(std::uint64_t fileTime) {
    // A value of 0 gives -109205, the day number of 1601-01-01.
    return static_cast<double>(static_cast<long double>(fileTime) / FileTimeUnitsPerDay - FileTimeDateDelta);
}

double UnixTimeToDateTime(std::uint32_t seconds) {
    // 43200 seconds give 25569.5, noon on 1970-01-01.
    return static_cast<double>(static_cast<long double>(seconds) / SecondsPerDay + UnixDateDelta);
}

TDateTimeParts DecodeDateTime(double dateTime) {
    constexpr std::int64_t kMSecsPerDay = 86400000;
    TDateTimeParts p{};
    // The record returned here is all zeros, so Month 0 marks a value without a date. The limit
    // also keeps the milliseconds within 64 bits and the year within 32.
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 1e9) return p;  // no calendar for such values
    // Rounding comes before the split into day and time, so a value a fraction of a millisecond
    // before midnight carries into the next day instead of showing hour 24.
    const auto ms = static_cast<std::int64_t>(std::nearbyint(static_cast<long double>(dateTime) * kMSecsPerDay));
    const std::int64_t days = ms / kMSecsPerDay;
    // The fraction's size is the time of day even for negative values: -1.25 is day -1
    // (1899-12-29) at 06:00.
    const std::int64_t time = (ms < 0 ? -ms : ms) % kMSecsPerDay;
    CivilFromDays(days - UnixDateDelta, p.Year, p.Month, p.Day);
    p.Hour = static_cast<std::int32_t>(time / 3600000);
    p.Minute = static_cast<std::int32_t>(time / 60000 % 60);
    p.Second = static_cast<std::int32_t>(time / 1000 % 60);
    p.MilliSecond = static_cast<std::int32_t>(time % 1000);
    constexpr std::int64_t kDaysFromYearOne = 693594;  // 0001-01-01 is day 1, a Monday
    // Adding 7 keeps the remainder from being negative. Day 0 gives 693594 % 7 = 6, so 7, a
    // Saturday.
    p.DayOfWeek = static_cast<std::int32_t>(((kDaysFromYearOne + days) % 7 + 7) % 7 + 1);
    return p;
}

double EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                      std::int32_t minute, std::int32_t second, std::int32_t milliSecond) {
    const std::int64_t days = DaysFromCivil(year, month, day) + UnixDateDelta;
    const double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + milliSecond) / 86400000.0;
    // Mirrors DecodeDateTime: before day 0 the time is subtracted, so 1899-12-29 06:00 gives -1 -
    // 0.25 = -1.25. The fields are not range-checked.
    return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

}  // namespace tolvane::errorreport
