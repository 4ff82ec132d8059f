#include "ELogManager.h"

#include <algorithm>

#include "EEncoding.h"
#include "NumberText.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kCRLF = u"\r\n";
constexpr std::u16string_view kSeparator = u"\r\n\r\n\r\n\r\n";
constexpr std::u16string_view kTableMark = u"-\r\n|";

std::u16string Decimal(std::int64_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

std::u16string_view TrimView(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return s;
}

bool EndsWith(std::u16string_view s, std::u16string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::u16string ReplaceAll(std::u16string_view s, std::u16string_view from, std::u16string_view to) {
    std::u16string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != std::u16string_view::npos; at = hit + from.size()) {
        out.append(s.substr(at, hit - at));
        out.append(to);
    }
    out.append(s.substr(at));
    return out;
}

// Every CR, LF and CR LF as CR LF.
std::u16string NormalizeLineBreaks(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'\r') {
            out += kCRLF;
            if (i + 1 < s.size() && s[i + 1] == u'\n') ++i;
        } else if (s[i] == u'\n') {
            out += kCRLF;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::u16string> SplitLines(std::u16string_view s) {
    std::vector<std::u16string> lines;
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(kCRLF, at)) != std::u16string_view::npos; at = hit + 2)
        lines.emplace_back(s.substr(at, hit - at));
    lines.emplace_back(s.substr(at));
    return lines;
}

// The lines of a value as the item writer stores them: with several lines
// every ": " becomes ":_", a blank line becomes "." and every line after the
// first is prefixed by Indent (a one-line value stays as it is).
std::u16string ItemValueText(std::u16string_view value, std::u16string_view indent) {
    const std::u16string v = NormalizeLineBreaks(value);
    if (v.find(kCRLF) == std::u16string::npos) return v;
    std::vector<std::u16string> lines = SplitLines(ReplaceAll(v, u": ", u":_"));
    std::u16string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (TrimView(lines[i]).empty()) lines[i] = u".";
        if (i > 0) {
            out += kCRLF;
            out += indent;
        }
        out += lines[i];
    }
    return out;
}

// An item's caption as it stands on the item's line: a line break would cut
// the item in two, a ": " would end the caption early when the value is read
// (so each line break becomes a blank and ": " becomes ":_", as in values).
std::u16string ItemCaptionText(std::u16string_view caption) {
    return ReplaceAll(ReplaceAll(NormalizeLineBreaks(caption), kCRLF, u" "), u": ", u":_");
}

// A header line: its first ":" ends it. Item lines and the continuation
// lines of a value start with a blank, so a value line that ends in ":" is
// never taken for a header.
bool IsHeaderLine(const std::u16string& line) {
    return !line.empty() && line[0] != u' ' && line.find(u':') == line.size() - 1;
}

// True when the line at the start of Rest ends the value above it. A
// value's own lines after its first start in the value column, so they
// start with a blank; the next numbered item (two blanks, a non-blank third
// or fourth character), an empty line and every line that starts with
// something else (a header, a dash rule, a table row) end it.
bool EndsValue(std::u16string_view rest) {
    if (rest.empty() || rest[0] != u' ') return true;
    return rest.substr(0, 2) == u"  " && ((rest.size() > 2 && rest[2] != u' ') || (rest.size() > 3 && rest[3] != u' '));
}

// The end of the value that starts at Start: the CR LF after its last line
// (the entry's size when no line break follows).
std::size_t ValueEnd(std::u16string_view entry, std::size_t start) {
    std::size_t end = entry.find(kCRLF, start);
    while (end != std::u16string_view::npos && !EndsValue(entry.substr(end + 2))) end = entry.find(kCRLF, end + 2);
    return end == std::u16string_view::npos ? entry.size() : end;
}

// Start of the line of item ID in Entry (after its CR LF), npos when absent.
std::size_t FindItemLine(std::u16string_view entry, std::u16string_view id) {
    const std::u16string pattern = std::u16string(kCRLF) + u"  " + std::u16string(id) + u" ";
    const std::size_t at = entry.find(pattern);
    return at == std::u16string_view::npos ? at : at + 2;
}

}  // namespace

// ---- TLogItem ----

TLogItem::TLogItem(std::int32_t firstHeader) : FFirstHeader(firstHeader) { Clear(); }

void TLogItem::Clear() {
    FString.clear();
    FHeaderNo = FFirstHeader;
    FItemNo = 0;
}

void TLogItem::AddHeader(std::u16string_view header) {
    ++FHeaderNo;
    FItemNo = 0;
    if (!FString.empty()) {
        FString += kCRLF;
        FString += kCRLF;
    }
    FString += header;
    FString += u':';
    FString += kCRLF;
    FString += u'-';
}

void TLogItem::AddItem(std::u16string_view item, std::u16string_view value, bool add) {
    ++FItemNo;
    if (!add) return;
    FString += kCRLF;
    FString += u"  " + Decimal(FHeaderNo) + u"." + Decimal(FItemNo) + u" ";
    FString += ItemCaptionText(item);
    FString += u": ";
    FString += ItemValueText(value, u" ");
}

std::u16string TLogItem::Value() const {
    std::vector<std::u16string> lines = SplitLines(FString);
    // 1. Sections without items go with their header and dash line.
    for (std::size_t i = 0; i < lines.size();) {
        if (IsHeaderLine(lines[i]) && (i + 2 >= lines.size() || lines[i + 2].empty())) {
            lines.erase(lines.begin() + std::ptrdiff_t(i),
                        lines.begin() + std::ptrdiff_t(std::min(i + 3, lines.size())));
            continue;
        }
        ++i;
    }
    // A last section that went leaves the empty line before it; that line is
    // dropped too, so the text ends with its last item, as when that section
    // had been written. Kept, it would stand beside the empty line that joins
    // the report's sections and put two empty lines between the general
    // section and the call stack (the custom section, last and usually empty,
    // goes in most reports).
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // 2. and 3. Colons of a section in one column, the rule as long as the
    // longest line.
    for (std::size_t h = 0; h < lines.size(); ++h) {
        if (!IsHeaderLine(lines[h])) continue;
        std::size_t end = h + 2;
        while (end < lines.size() && !lines[end].empty()) ++end;
        std::size_t m = 0;
        for (std::size_t i = h + 2; i < end; ++i) {
            const std::size_t p = lines[i].find(u": ");
            if (p != std::u16string::npos) m = std::max(m, p + 1);
        }
        std::size_t longest = 0;
        for (std::size_t i = h + 2; i < end; ++i) {
            std::u16string& line = lines[i];
            const std::size_t p = line.find(u": ");
            if (p != std::u16string::npos)
                line.insert(p, m - (p + 1), u' ');
            else
                line.insert(0, m, u' ');
            longest = std::max(longest, line.size());
        }
        if (h + 1 < lines.size()) lines[h + 1] = std::u16string(longest, u'-');
        h = end > h ? end - 1 : h;
    }
    std::u16string text;
    for (const std::u16string& line : lines) {
        text += line;
        text += kCRLF;
    }
    return text;
}

// ---- TLogFile ----

TLogFile::TLogFile(ILogCodePages* codePages) : FCodePages(codePages ? *codePages : DefaultLogCodePages()) {}

void TLogFile::LoadFromStream(TStream& stream) {
    std::string bytes;
    char buffer[65536];
    for (std::int64_t n; (n = stream.Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, std::size_t(n));
    LoadFromBytes(bytes);
}

void TLogFile::LoadFromBytes(std::string_view bytes) {
    FList.clear();
    std::u16string text;
    bool ansi = false;
    std::string_view raw;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        raw = bytes.substr(3);
        raw = raw.substr(0, raw.find('\0'));
        text = Utf8ToUtf16(raw);
    } else if (bytes.substr(0, 2) == "\xFF\xFE") {
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const char16_t unit = char16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8);
            if (unit == 0) break;
            text += unit;
        }
    } else {
        raw = bytes.substr(0, bytes.find('\0'));
        text = FCodePages.DecodeAnsi(raw);
        ansi = true;
    }
    if (bytes.size() < kSeparator.size()) return;
    ParseText(std::move(text));
    if (!ansi || FList.empty()) return;
    // An ANSI file is read again in the code page of the character set it
    // names in item 6.5, else of the language in item 6.4. A value that is
    // no character-set number (negative, too large) counts as none.
    std::int64_t charset = 0;
    if (!TryStrToInt64(TrimView(ReportItemValue(FList[0], u"6.5")), charset) || charset < 0 || charset > 0xFFFFFFFF)
        charset = 0;
    std::uint32_t codePage = FCodePages.CharsetToCodePage(std::uint32_t(charset));
    if (codePage == 0) codePage = FCodePages.LanguageCodePage(ReportItemValue(FList[0], u"6.4"));
    if (codePage == 0) return;
    std::u16string again = FCodePages.DecodeCodePage(raw, codePage);
    if (again.empty()) return;
    FList.clear();
    ParseText(std::move(again));
}

void TLogFile::ParseText(std::u16string text) {
    text = NormalizeLineBreaks(text);
    if (!EndsWith(text, kSeparator)) text += kSeparator;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Line breaks before a report (a file that starts with a separator,
        // the fifth CR LF after an appended report) belong to no report.
        while (text.compare(pos, 2, kCRLF) == 0) pos += 2;
        const std::size_t run = text.find(kSeparator, pos);
        if (run == std::u16string::npos) break;
        std::u16string entry = text.substr(pos, run - pos + 6);
        if (entry.find(kTableMark) != std::u16string::npos) FList.push_back(std::move(entry));
        pos = run + kSeparator.size();
    }
}

std::u16string TLogFile::Text() const {
    std::u16string text;
    for (const std::u16string& entry : FList) {
        text += entry;
        text += kCRLF;
    }
    return text;
}

std::string TLogFile::SaveToBytes() const {
    std::u16string text = Text();
    if (text.empty()) return {};
    // A zero unit ends the text when the file is read: a value or report
    // that holds one keeps U+FFFD in its place, so that nothing after it is
    // lost.
    std::replace(text.begin(), text.end(), u'\0', u'\uFFFD');
    if (text.size() >= 10 && text.compare(text.size() - 10, 2, kCRLF) == 0 && EndsWith(text, kSeparator))
        text.resize(text.size() - 2);
    return TEncoding::Unicode().GetBytes(text).insert(0, "\xFF\xFE");
}

void TLogFile::SaveToStream(TStream& stream) const {
    const std::string bytes = SaveToBytes();
    stream.WriteBuffer(bytes.data(), std::int64_t(bytes.size()));
}

void TLogFile::Append(std::u16string_view log, std::int32_t maxNum) {
    if (maxNum != -1) {
        const std::size_t keep = std::size_t(std::max(maxNum, 1));
        while (FList.size() >= keep) FList.erase(FList.begin());
    }
    std::u16string entry(log);
    entry += u"\r\n\r\n\r\n";
    FList.push_back(std::move(entry));
}

void TLogFile::DeleteItem(std::int32_t itemNumber) {
    if (itemNumber < 0 || itemNumber >= Count())
        throw EListError(u"List index out of bounds (" + Decimal(itemNumber) + u")");
    FList.erase(FList.begin() + itemNumber);
}

bool TLogFile::EntryMatches(const std::u16string& entry, std::u16string_view id, std::u16string_view value) const {
    const std::size_t line = FindItemLine(entry, id);
    if (line == std::u16string::npos) return false;
    const std::size_t colon = entry.find(u": ", line);
    if (colon == std::u16string::npos) return false;
    const std::u16string expected =
        ItemValueText(value, std::u16string(colon - line + 2, u' ')) + std::u16string(kCRLF);
    if (entry.compare(colon + 2, expected.size(), expected) != 0) return false;
    // The whole value: no continuation line follows.
    return EndsValue(std::u16string_view(entry).substr(colon + 2 + expected.size()));
}

std::int32_t TLogFile::FindItem(const std::vector<std::u16string>& ids,
                                const std::vector<std::u16string>& values) const {
    const std::size_t pairs = std::min(ids.size(), values.size());
    for (std::int32_t e = 0; e < Count(); ++e)
        for (std::size_t i = 0; i < pairs; ++i)
            if (EntryMatches(FList[std::size_t(e)], ids[i], values[i])) return e;
    return -1;
}

std::int32_t TLogFile::FindLastItem(const std::vector<std::u16string>& ids,
                                    const std::vector<std::u16string>& values) const {
    const std::size_t pairs = std::min(ids.size(), values.size());
    for (std::int32_t e = Count() - 1; e >= 0; --e)
        for (std::size_t i = 0; i < pairs; ++i)
            if (EntryMatches(FList[std::size_t(e)], ids[i], values[i])) return e;
    return -1;
}

std::u16string ReportItemValue(std::u16string_view entry, std::u16string_view id) {
    const std::size_t line = FindItemLine(entry, id);
    if (line == std::u16string_view::npos) return {};
    const std::size_t colon = entry.find(u": ", line);
    if (colon == std::u16string_view::npos) return {};
    const std::size_t end = ValueEnd(entry, colon + 2);
    const std::u16string_view raw = entry.substr(colon + 2, end - colon - 2);
    std::vector<std::u16string> lines;
    std::u16string current;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == u'\r' && i + 1 < raw.size() && raw[i + 1] == u'\n') {
            lines.push_back(std::move(current));
            current.clear();
            ++i;
            while (i + 1 < raw.size() && raw[i + 1] == u' ') ++i;
        } else if (raw[i] != u'\r') {
            current += raw[i];
        }
    }
    lines.push_back(std::move(current));
    std::u16string value;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) value += kCRLF;
        // Only a line that is exactly "." stands for an empty one.
        if (lines.size() > 1 && lines[i] == u".") continue;
        value += ReplaceAll(lines[i], u":_", u": ");
    }
    return std::u16string(TrimView(value));
}

std::u16string TLogFile::GetItemValue(std::u16string_view id, std::int32_t itemNumber) const {
    if (itemNumber < 0 || itemNumber >= Count()) return {};
    return ReportItemValue(FList[std::size_t(itemNumber)], id);
}

void TLogFile::SetItemValue(std::u16string_view id, std::u16string_view value, std::u16string_view caption,
                            std::int32_t itemNumber) {
    if (itemNumber < 0 || itemNumber >= Count()) return;
    std::u16string& entry = FList[std::size_t(itemNumber)];
    const std::size_t line = FindItemLine(entry, id);
    if (line != std::u16string::npos) {
        const std::size_t colon = entry.find(u": ", line);
        if (colon == std::u16string::npos) return;
        const std::u16string indent = std::u16string(kCRLF) + std::u16string(colon - line + 2, u' ');
        const std::size_t start = colon + 2;
        const std::size_t end = ValueEnd(entry, start);
        const bool report = entry.find(kTableMark) != std::u16string::npos;
        const std::u16string text = ReplaceAll(NormalizeLineBreaks(value), kCRLF, indent);
        entry.replace(start, end - start, text);
        // A hand-edited or damaged entry whose only dash line above a table
        // row was the end of this value would no longer be a report when
        // loaded again: a dash line of its own after the value keeps it.
        if (report && entry.find(kTableMark) == std::u16string::npos) entry.insert(start + text.size(), u"\r\n-");
        if (!EndsWith(entry, u"\r\n\r\n\r\n")) entry += kCRLF;
        return;
    }
    const std::size_t dot = id.find(u'.');
    if (dot == std::u16string_view::npos) return;
    std::size_t last = std::u16string::npos;
    std::size_t width = 0;
    for (int n = 1; n <= 19; ++n) {
        const std::u16string sibling = std::u16string(id.substr(0, dot + 1)) + Decimal(n);
        const std::size_t at = FindItemLine(entry, sibling);
        if (at == std::u16string::npos) continue;
        const std::size_t colon = entry.find(u':', at);
        if (colon == std::u16string::npos) continue;
        last = at;
        width = colon - at - 2;
    }
    if (last == std::u16string::npos) return;
    const std::size_t empty = entry.find(u"\r\n\r\n", last);
    if (empty == std::u16string::npos) return;
    std::u16string label = std::u16string(id) + u" " + ItemCaptionText(caption);
    if (label.size() < width) label.resize(width, u' ');
    // Continuation lines start in the value column, as in the rewrite above.
    const std::u16string indent = std::u16string(kCRLF) + std::u16string(label.size() + 4, u' ');
    entry.insert(empty + 2, u"  " + label + u": " + ReplaceAll(NormalizeLineBreaks(value), kCRLF, indent) +
                                std::u16string(kCRLF));
}

}  // namespace tolvane::errorreport
