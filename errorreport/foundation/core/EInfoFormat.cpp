#include "EInfoFormat.h"

#include <algorithm>
#include <cmath>

#include "ECompatibility.h"
#include "ETools.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Everything up to U+0020 goes, control characters and zeros included. The result is a view into
// the caller's text and lives no longer than that.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return s;
}

// Filled from the last digit backwards, so short values keep leading zeros and digits beyond the
// width are dropped: 1AF with 4 digits gives "01AF".
std::u16string Hex(std::uint64_t value, int digits) {
    std::u16string text(static_cast<std::size_t>(digits), u'0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = u"0123456789ABCDEF"[value & 0xF];
    return text;
}

}  // namespace

std::u16string PadRight(std::u16string_view s, std::int32_t width) {
    std::u16string result(s);
    // The sign is tested first because a negative width would become a huge size after the cast.
    if (width > 0 && result.size() < static_cast<std::size_t>(width))
        result.resize(static_cast<std::size_t>(width), u' ');
    return result;
}

std::u16string FormatTimeSpan(double span) {
    // The whole seconds once (to the nearest millisecond, then cut), then
    // integer steps: a product of fractions never loses a second.
    std::int64_t seconds = 0;
    // NaN, infinities and spans of 1e12 days or more count as zero seconds; the limit keeps the
    // conversion to 64 bits in range.
    if (std::isfinite(span) && std::fabs(span) < 1e12) {
        // 59.9996 seconds round to 60000 ms and count as 60; 59.9994 seconds round to 59999 ms and
        // are cut to 59.
        const long double ms = std::nearbyint(static_cast<long double>(span) * 86400000.0L);
        seconds = static_cast<std::int64_t>(ms / 1000);
    }
    const std::int64_t parts[] = {seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60};
    static constexpr std::u16string_view kUnits[] = {u"day(s)", u"hour(s)", u"minute(s)"};
    std::u16string text;
    // A span of 1.5 days is 129600 seconds, so the parts are 1, 12 and 0 and the text becomes "1
    // day(s), 12 hour(s), 0 second(s)".
    for (std::size_t i = 0; i < 3; ++i)
        if (parts[i] > 0) text += Format(u"%d %s, ", parts[i], kUnits[i]);
    text += Format(u"%d %s, ", seconds % 60, u"second(s)");
    // The last unit leaves ", " behind; the blank has to go first for the comma to be at the end.
    std::u16string_view trimmed = Trim(text);
    if (trimmed.ends_with(u',')) trimmed.remove_suffix(1);
    return std::u16string(trimmed);
}

std::u16string JoinStrings(TStringsLowLevel& list, char16_t separator) {
    std::u16string text;
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        if (i > 0) text += separator;
        text += list.Get(i).view();
    }
    return text;
}

std::u16string PointerToHex(std::uintptr_t value) { return Hex(value, static_cast<int>(sizeof(void*) * 2)); }

std::u16string PointerToHexOrEmpty(std::uintptr_t value) { return value ? PointerToHex(value) : std::u16string(); }

std::u16string DWordToHex(std::uint32_t value) { return Hex(value, 8); }

bool SplitByChars(std::u16string_view text, TStringsLowLevel& list, std::u16string_view chars) {
    text = Trim(text);
    bool added = false;
    std::size_t from = 0;
    while (from <= text.size()) {
        // Without a further separator the search gives npos, which is cut to the text's end; from
        // then becomes size + 1 and the loop stops.
        const std::size_t at = std::min(text.size(), text.find_first_of(chars, from));
        const std::u16string_view part = Trim(text.substr(from, at - from));
        if (!part.empty()) {
            list.Add(part);
            added = true;
        }
        from = at + 1;
    }
    return added;
}

// The separators come first here, unlike in SplitByChars. ",,a,,b," split at "," gives "a", "" and
// "b": the leading commas are skipped, the empty middle part is kept and nothing follows the last
// comma.
bool SplitTrimmed(std::u16string_view chars, std::u16string_view text, TStringsLowLevel& list) {
    std::size_t from = text.find_first_not_of(chars);
    bool added = false;
    // A text of separators only makes from npos, so the loop does not run and the answer is False.
    while (from < text.size()) {
        const std::size_t at = text.find_first_of(chars, from);
        const std::u16string_view part = Trim(text.substr(from, at == std::u16string_view::npos ? at : at - from));
        if (at == std::u16string_view::npos && part.empty()) break;
        list.Add(part);
        added = true;
        if (at == std::u16string_view::npos) break;
        from = at + 1;
    }
    return added;
}

std::u16string FormatByteSize(std::int64_t bytes) {
    struct TStep {
        std::int64_t Below;
        long double Unit;
        std::u16string_view Name;
    };
    // A row serves the sizes under its Below and divides them by its Unit. 1572864 is not under
    // 1048576, so the third row applies and gives 1.50 Mb.
    static constexpr TStep kSteps[] = {
        {1024, 1, u"b"},
        {1048576, 1024, u"Kb"},
        {1073741824, 1048576, u"Mb"},
        {1099511627776, 1073741824, u"Gb"},
        {INT64_MAX, 1099511627776, u"Tb"},
    };
    if (bytes < kSteps[0].Below) return Format(u"%s %s", Format(u"%u", static_cast<std::uint64_t>(bytes)), u"b");
    // The unit is chosen by the exact byte count, before rounding, so 1048575 bytes read "1024.00
    // Kb".
    const TStep* step = &kSteps[1];
    while (step != &kSteps[4] && bytes >= step->Below) ++step;
    std::u16string number = Format(u"%.2f", static_cast<double>(bytes / step->Unit));
    std::replace(number.begin(), number.end(), u'.', UserDecimalSeparator());
    return Format(u"%s %s", number, step->Name);
}

std::u16string FormatByteSizeFull(std::int64_t bytes) {
    return Format(u"%d (%s)", bytes, FormatByteSize(bytes));
}

std::u16string NormalizeModulePathText(std::u16string_view path) {
    // Two separate tests in this order, so a path that carries both prefixes loses both.
    if (path.starts_with(u"\\??\\")) path.remove_prefix(4);
    if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
    const std::size_t question = path.find(u'?');
    if (question != std::u16string_view::npos) {
        const std::size_t colon = path.find(u':', question + 1);
        // The colon needs at least one character between it and the question mark, the drive
        // letter. "abc?\C:\dir" has them at 3 and 6, so five characters go and "C:\dir" remains.
        if (colon != std::u16string_view::npos && colon > question + 1) path.remove_prefix(colon - 1);
    }
    return StringReplaceEx(path, u"\\.\\", u"\\", rfReplaceAll);
}

std::u16string IntToStrOrEmpty(std::uint32_t value) { return value ? Format(u"%u", value) : std::u16string(); }

std::u16string IntToStrOrUnknown(std::uint32_t value) { return value ? Format(u"%u", value) : u"??"; }

// The cut comes after the second dot, whatever follows it: "10.0.19041.1" becomes "10.0.x", while
// "10.0" stays.
std::u16string VersionToMask(std::u16string_view version) {
    const std::size_t first = version.find(u'.');
    const std::size_t second = first == std::u16string_view::npos ? first : version.find(u'.', first + 1);
    if (second == std::u16string_view::npos) return std::u16string(version);
    return std::u16string(version.substr(0, second + 1)) + u"x";
}

std::u16string PriorityClassToStr(std::uint32_t priorityClass) {
    switch (priorityClass) {
    case 0: return {};
    case 0x20: return u"Normal";
    case 0x40: return u"Low";
    case 0x80: return u"High";
    case 0x100: return u"Real-Time";
    case 0x4000: return u"Below-Normal";
    case 0x8000: return u"Above-Normal";
    // An unlisted class stays readable as its number, for example "00000300".
    default: return DWordToHex(priorityClass);
    }
}

std::u16string SafeStrForLog(std::u16string_view s) {
    std::u16string result(s);
    for (char16_t& c : result)
        if (c == 0 || c == u'\n' || c == u'\r' || c == u'|') c = u' ';
    return result;
}

std::u16string DateTimeToLogStr(double dateTime) {
    const TDateTimeParts p = DecodeDateTime(dateTime);
    return Format(u"%.4d-%.2d-%.2d %.2d:%.2d:%.2d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
}

std::int32_t TimeZoneBiasHHMM(std::int32_t biasMinutes) {
    // Whole minutes: zones such as +0545 and +0845 keep their minutes.
    const std::int32_t m = biasMinutes < 0 ? -biasMinutes : biasMinutes;
    // A bias of -345 gives 5 * 100 + 45 = 545; a bias of 210 gives 330 and is returned as -330.
    const std::int32_t hhmm = m / 60 * 100 + m % 60;
    return biasMinutes > 0 ? -hhmm : hhmm;  // a positive bias: local time is behind UTC
}

std::u16string DateTimeToRFC822(double dateTime, std::int32_t zoneHHMM) {
    static constexpr std::u16string_view kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
    static constexpr std::u16string_view kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                       u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
    std::u16string zone = Format(u"%d", zoneHHMM);
    // The sign goes in first and the zeros behind it, up to five characters: 100 becomes "+0100",
    // -330 becomes "-0330" and 0 becomes "+0000".
    if (!zone.starts_with(u'-')) zone.insert(0, 1, u'+');
    while (zone.size() < 5) zone.insert(1, 1, u'0');
    const TDateTimeParts p = DecodeDateTime(dateTime);
    // Must come before the name tables are read, since month 0 would index in front of kMonths.
    if (p.Month < 1) return {};  // no calendar date
    return Format(u"%s, %d %s %d %0.2d:%0.2d:%0.2d %s", kDays[p.DayOfWeek - 1], p.Day, kMonths[p.Month - 1], p.Year,
                  p.Hour, p.Minute, p.Second, zone);
}

}  // namespace tolvane::errorreport
