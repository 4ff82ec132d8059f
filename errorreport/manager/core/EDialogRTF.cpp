#include "EDialogRTF.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "EEncoding.h"

namespace tolvane::errorreport {

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One character in RTF: the syntax characters escaped, a tab as its control
// word, other control characters as their visible pictures (a raw NUL ends
// the document for some readers), and characters at or above 128 as "\u"
// with their signed 16-bit code and their own ANSI byte, or "?" when it has
// none (no look-alike, which could end the control word or be RTF syntax).
void AppendEscaped(std::string& out, char16_t c) {
    if (c == u'\\' || c == u'{' || c == u'}') {
        out += '\\';
        out += char(c);
        return;
    }
    if (c == u'\t') {
        out += "\\tab ";
        return;
    }
    if (c < 0x20) c = char16_t(0x2400 + c);
    else if (c == 0x7F) c = 0x2421;
    if (c < 128) {
        out += char(c);
        return;
    }
    out += "\\u" + std::to_string(std::int16_t(c));
    const int byte = AnsiByteOf(c);
    out += byte >= 0x80 ? char(byte) : '?';
}

// One line of a section being coloured. The rules place control words
// before characters of the line's own text (0-based), so an escape is never
// cut and a column counts characters, not the bytes of their escapes; the
// line is escaped only when it is written.
class TColouredLine {
public:
    TColouredLine(std::u16string text, bool par) : FText(std::move(text)), FPar(par) {}

    const std::u16string& Text() const { return FText; }
    bool Par() const { return FPar; }

    // A column of the text, past the end as the end, never between the two
    // halves of a surrogate pair.
    std::size_t Column(std::size_t index) const {
        index = std::min(index, FText.size());
        if (index > 0 && index < FText.size() && IsLowSurrogate(FText[index]) && IsHighSurrogate(FText[index - 1]))
            ++index;
        return index;
    }
    // Words placed at one column keep the order they were placed in.
    void Mark(std::size_t index, std::string_view word) { FMarks.push_back({Column(index), std::string(word)}); }
    void Prepend(std::string_view word) { FPrefix.insert(0, word); }
    void Append(std::string_view word) { FSuffix += word; }
    // Removes Count characters; words placed inside them move to where they were.
    void Delete(std::size_t index, std::size_t count) {
        const std::size_t from = Column(index);
        const std::size_t to = Column(from + count);
        FText.erase(from, to - from);
        for (auto& [at, word] : FMarks) {
            if (at >= to) at -= to - from;
            else if (at > from) at = from;
        }
    }
    // The text cut at Index into two parts, each trimmed of blanks and
    // control characters, joined by Word.
    void CutAndTrim(std::size_t index, std::string_view word) {
        const std::size_t cut = Column(index);
        const std::u16string first = Trimmed(std::u16string_view(FText).substr(0, cut));
        FText = first + Trimmed(std::u16string_view(FText).substr(cut));
        FMarks.clear();
        Mark(first.size(), word);
    }

    std::string Rtf() const {
        std::vector<std::pair<std::size_t, std::string>> marks = FMarks;
        std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out = FPrefix;
        auto mark = marks.begin();
        for (std::size_t i = 0; i <= FText.size(); ++i) {
            for (; mark != marks.end() && mark->first == i; ++mark) out += mark->second;
            if (i < FText.size()) AppendEscaped(out, FText[i]);
        }
        if (FPar) out += "\\par";
        return out + FSuffix;
    }

private:
    static std::u16string Trimmed(std::u16string_view s) {
        while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
        while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
        return std::u16string(s);
    }

    std::u16string FText;
    bool FPar;
    std::string FPrefix;
    std::vector<std::pair<std::size_t, std::string>> FMarks;
    std::string FSuffix;
};

// The common frame: the section's lines (CR LF, a lone CR and a lone LF each
// end one, which becomes a paragraph) through Colour, then the document.
template <class F>
std::string Convert(std::u16string_view text, const TRTFSettings& settings, F&& colour) {
    std::string body = "\\f0\\fs" + std::to_string(2 * settings.FontSize) + "\r\n";
    std::int32_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", start);
        const bool par = end != std::u16string_view::npos;
        if (!par) end = text.size();
        TColouredLine line(std::u16string(text.substr(start, end - start)), par);
        colour(++n, line);
        body += line.Rtf() + "\r\n";
        start = end + 1;
        if (par && text[end] == u'\r' && start < text.size() && text[start] == u'\n') ++start;
    }
    return BuildRTFDocument(body, settings);
}

}  // namespace

std::string EscapeRTF(std::u16string_view text) {
    std::size_t above = 0;
    for (char16_t c : text) above += c >= 128 || c < 0x20 || c == 0x7F;
    std::string out;
    out.reserve(text.size() + 8 * above);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            // CR LF, a lone CR and a lone LF each end one paragraph.
            out += "\\par\r\n";
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else {
            AppendEscaped(out, c);
        }
    }
    return out;
}

std::string BuildRTFDocument(std::string_view body, const TRTFSettings& settings) {
    std::string doc = "{\\rtf1\\ansi\\ansicpg" + std::to_string(settings.CodePage) +
                      "\\deff0\\deflang1040{\\fonttbl{\\f0\\fmodern\\fprq1\\fcharset" +
                      std::to_string(settings.Charset) + " " + TextToAnsi(settings.FontName) + ";}}\r\n";
    doc += "{\\colortbl ;\\red0\\green100\\blue100;\\red0\\green0\\blue0;\\red40\\green40\\blue40;"
           "\\red0\\green0\\blue160;\\red160\\green0\\blue0;\\red80\\green80\\blue80;\\red0\\green100\\blue0;}\r\n";
    doc += body;
    doc += "}";
    return doc;
}

std::string ReportTextToRTF(std::u16string_view text, const TRTFSettings& settings) {
    return Convert(text, settings, [](std::int32_t n, TColouredLine& line) {
        const std::u16string& t = line.Text();
        const std::size_t colon = t.find(u':');
        if (n == 1) {
            line.Prepend("\\cf1\\b ");
            line.Append("\\b0");
        } else if (line.Par() && !t.empty() && colon == t.size() - 1 && t[0] != u' ') {
            line.Prepend("\\cf3\\b ");  // a section header
            line.Append("\\b0");
        } else if (!t.empty() && t[0] == u'-') {
            line.Prepend("\\cf3 ");
        } else if (const std::size_t e = t.find(u": "); e != std::u16string::npos) {
            // Item number, label up to the colon, value after it.
            const std::size_t blank = t.size() > 2 ? t.find(u' ', 2) : std::u16string::npos;
            line.Prepend("\\cf5 ");
            line.Mark(std::min(blank, e + 1), "\\cf2 ");
            line.Mark(e + 1, "\\cf4 ");
        }
    });
}

std::string AssemblerTextToRTF(std::u16string_view text, const TRTFSettings& settings) {
    const TReportColumns& c = ReportColumnsOfAssembler(text);
    const std::size_t command = std::size_t(c.AsmCommand() - 2);  // the blank before the instruction
    return Convert(text, settings, [&](std::int32_t n, TColouredLine& line) {
        if (n < 3) return;
        const std::u16string& t = line.Text();
        if (t.empty() || t[0] != u';') {
            line.Prepend("\\cf5 ");
            line.Mark(command, "\\cf4\\b ");
            // The mnemonic in bold up to the blank before its operands.
            const std::size_t p = command + 1 < t.size() ? t.find(u' ', command + 1) : std::u16string::npos;
            if (p != std::u16string::npos)
                line.Mark(p, "\\b0\\cf7 ");
            else
                line.Append("\\b0");
        }
        if (const std::size_t semi = t.find(u';'); semi != std::u16string::npos) line.Mark(semi, "\\cf6 ");
    });
}

std::string CPUTextToRTF(std::u16string_view text, const TRTFSettings& settings) {
    const TReportColumns& c = ReportColumnsOfText(text);
    const std::int32_t registersEnd = 2 + c.RegisterLines;  // the last register line
    const std::int32_t heading = registersEnd + 2;
    // The separator between the stack and the memory dump, replaced by a tab.
    const std::size_t separator = std::size_t(c.DumpCodeAddress() - 4);
    return Convert(text, settings, [&](std::int32_t n, TColouredLine& line) {
        if (n == 1) {
            line.Prepend("\\cf3\\b ");
            line.Append("\\cf2\\b0");
        } else if (n == 2) {
            line.Prepend("\\cf3 ");
            line.Append("\\cf2");
        } else if (n <= registersEnd) {
            line.Mark(std::size_t(c.RegisterValue1() - 1), "\\cf4 ");
            line.Mark(std::size_t(c.RegisterLabel2() - 1), "\\cf2 ");
            line.Mark(std::size_t(c.RegisterValue2() - 1), "\\cf4 ");
            line.Mark(std::size_t(c.RegisterEnd() - 1), "\\cf2 ");
        } else if (n == heading) {
            line.CutAndTrim(std::size_t(c.StackHeadingWidth), "\\tab ");
            line.Prepend("\\pard\\tx" + std::to_string(std::int64_t(settings.DashWidth) * 15) + "\\cf3\\b ");
            line.Append("\\cf2\\b0");
        } else if (n == heading + 1) {
            line.Delete(separator, 3);
            line.Mark(separator, "\\tab ");
            line.Prepend("\\cf3 ");
            line.Append("\\cf2");
        } else if (n > heading + 1) {
            line.Mark(std::size_t(c.DumpValue() - 1), "\\cf4 ");
            line.Mark(separator, "\\cf2 ");
            line.Mark(std::size_t(c.DumpCodeAddress() - 1), "\\tab ");
            line.Mark(std::size_t(c.DumpBytes() - 1), "\\cf4 ");
            line.Mark(std::size_t(c.DumpChars() - 3), "\\cf5 ");
            line.Delete(separator, 3);
            line.Append("\\cf2 ");
        }
    });
}

}  // namespace tolvane::errorreport
