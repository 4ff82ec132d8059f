/*
 * Converts option values between plain text and their stored forms, and reads them out of
 * name=value lists. Single values are escaped and quoted by EscapeConfigValue and restored by
 * UnescapeConfigValue. The numbered lines of multi-line values are only quoted, so backslashes in
 * them are ordinary characters. ReadMultiLineValue picks between the two forms by the stored
 * count.
 */
#include "EConfig.h"

#include <algorithm>

#include "ECompatibility.h"
#include "EPChars.h"
#include "Exception.h"
#include "Format.h"
#include "NumberText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kUnit = u"EConfig";

}  // namespace

std::u16string EscapeConfigValue(std::u16string_view value) {
    std::int64_t number;
    if (TryStrToInt64(value, number)) return std::u16string(value);
    // The backslash step must come first, or it would double the backslashes that the later steps
    // add. The quote step leaves no '"' in the text, so QuoteString only has to enclose it. An odd
    // "-" stays: "---" becomes "\d\d-".
    static constexpr std::u16string_view kSteps[][2] = {
        {u"\\", u"\\\\"}, {u"--", u"\\d\\d"}, {u"\r", u"\\r"}, {u"\n", u"\\n"}, {u"\"", u"\\q"}};
    std::u16string text(value);
    for (const auto& step : kSteps) text = StringReplaceEx(text, step[0], step[1], rfReplaceAll);
    return QuoteString(text, u'"').str();
}

std::u16string DequoteConfigText(std::u16string_view text) {
    if (text.empty() || text[0] != u'"') return std::u16string(text);
    std::u16string inner;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] != u'"') {
            inner += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == u'"') {
            inner += u'"';
            ++i;
        } else {
            // Whatever follows the closing quote is dropped.
            return inner;  // the closing quote
        }
    }
    return std::u16string(text);  // no closing quote: not quoted
}

std::u16string UnescapeConfigValue(std::u16string_view stored) {
    if (stored.empty() || stored[0] != u'"') return std::u16string(stored);
    if (stored == u"\"\"") return {};
    const std::u16string text = DequoteConfigText(stored);
    std::u16string value;
    value.reserve(text.size());
    // A single pass from left to right keeps escapes apart: a doubled backslash followed by "r"
    // gives a backslash and "r", not CR.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\' || i + 1 == text.size()) {  // the last character is never an escape lead
            value += text[i];
            continue;
        }
        switch (text[++i]) {
        case u'\\': value += u'\\'; break;
        case u'r': value += u'\r'; break;
        case u'n': value += u'\n'; break;
        case u'q': value += u'"'; break;
        case u'd': value += u'-'; break;
        // One unknown escape discards all that was decoded so far and gives the stored text with
        // its quotes.
        default: return std::u16string(stored);
        }
    }
    return value;
}

std::u16string GetListValue(TStringsLowLevel& list, std::u16string_view name, std::u16string_view byDefault) {
    const std::int32_t index = list.IndexOfName(name);
    if (index < 0) return std::u16string(byDefault);
    const UnicodeString line = list.Get(index);
    // Only the first separator splits the line, so "a=b=c" gives "b=c". A found line without one
    // gives empty text, not the default.
    const std::size_t separator = line.view().find(list.NameValueSeparator());
    return separator == std::u16string_view::npos ? std::u16string()
                                                  : std::u16string(line.view().substr(separator + 1));
}

std::u16string ReadMultiLineValue(TStringsLowLevel& list, std::u16string_view countName,
                                  std::u16string_view baseName, std::u16string_view byDefault) {
    std::int32_t count = StrToIntDef(GetListValue(list, countName, u"0"), 0);
    // The default is escaped first because the result is unescaped whether it was found or not.
    if (count < 1) return UnescapeConfigValue(GetListValue(list, baseName, EscapeConfigValue(byDefault)));
    // A count from a damaged file may be huge: no more lines than the list holds.
    count = std::min(count, list.Count());
    // Each missing numbered line is filled with the whole default.
    const std::u16string quotedDefault = QuoteString(byDefault, u'"').str();
    std::u16string text;
    for (std::int32_t i = 0; i < count; ++i) {
        text += DequoteConfigText(GetListValue(list, std::u16string(baseName) + Format(u"%d", i), quotedDefault));
        text += u"\r\n";
    }
    // Only the CR LF added after the last line goes, so an empty last line still leaves its break:
    // "a" and "" give "a" with one CR LF.
    if (text.size() >= 2 && text.ends_with(u"\r\n")) text.resize(text.size() - 2);
    return text;
}

std::vector<std::u16string> MultiLineEntries(std::u16string_view text) {
    TStringListLowLevel lines;
    lines.SetTextValue(text);
    std::vector<std::u16string> entries;
    entries.reserve(static_cast<std::size_t>(lines.Count()));
    for (std::int32_t i = 0; i < lines.Count(); ++i) entries.push_back(QuoteString(lines.Get(i), u'"').str());
    return entries;
}

void CheckConfigAddress(std::u16string_view section, std::u16string_view name) {
    if (section.empty() || name.empty() || section.find_first_of(u"\\/") != std::u16string_view::npos)
        AssertionFailure(kUnit, __LINE__);
}

}  // namespace tolvane::errorreport
