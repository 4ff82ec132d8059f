#include "EDialogRTF.h"

#include "EClassesAnsiStrings.h"
#include "EEncoding.h"

namespace tolvane::errorreport {

namespace {

// Inserts Text before the character at 1-based Position (past the end: at the end).
void InsertAt(std::string& line, std::size_t position, std::string_view text) {
    line.insert(position == 0 ? 0 : std::min(position - 1, line.size()), text);
}

void DeleteAt(std::string& line, std::size_t position, std::size_t count) {
    if (position >= 1 && position - 1 < line.size()) line.erase(position - 1, count);
}

std::string TrimAnsi(std::string_view s) {
    while (!s.empty() && std::uint8_t(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && std::uint8_t(s.back()) <= ' ') s.remove_suffix(1);
    return std::string(s);
}

// The common frame: the escaped lines through Colour, then the document.
template <class F>
std::string Convert(std::u16string_view text, const TRTFSettings& settings, F&& colour) {
    TAnsiStringList lines;
    lines.SetTextValue(EscapeRTF(text));
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        std::string line = lines.Get(i);
        colour(i + 1, line);
        lines.Put(i, line);
    }
    std::string body = "\\f0\\fs" + std::to_string(2 * settings.FontSize) + "\r\n";
    for (std::int32_t i = 0; i < lines.Count(); ++i) body += lines.Get(i) + "\r\n";
    return BuildRTFDocument(body, settings);
}

}  // namespace

std::string EscapeRTF(std::u16string_view text) {
    std::u16string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\\' || c == u'{' || c == u'}') {
            s += u'\\';
            s += c;
        } else if (c == u'\r' || c == u'\n') {
            // CR LF, a lone CR and a lone LF each end one paragraph.
            s += u"\\par\r\n";
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else {
            s += c;
        }
    }
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        if (c < 128) {
            out += char(c);
            continue;
        }
        // The control word and, for readers without Unicode, the character's
        // own ANSI byte, else "?". Never a look-alike: the best fit of the
        // ANSI code page gives "{", "\\", a digit that would join the
        // number or a blank that would end the control word.
        out += "\\u" + std::to_string(std::int16_t(c));
        const int byte = AnsiByteOf(c);
        out += byte >= 0x80 ? char(byte) : '?';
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
    return Convert(text, settings, [](std::int32_t n, std::string& line) {
        const std::size_t colon = line.find(':');
        if (n == 1) {
            line = "\\cf1\\b " + line + "\\b0";
        } else if (colon != std::string::npos && line.size() >= 5 && colon == line.size() - 5 &&
                   line[0] != ' ') {
            line = "\\cf3\\b " + line + "\\b0";  // a section header
        } else if (!line.empty() && line[0] == '-') {
            line = "\\cf3 " + line;
        } else if (const std::size_t e = line.find(": "); e != std::string::npos) {
            const std::size_t blank = line.size() > 2 ? line.find(' ', 2) : std::string::npos;
            const std::size_t f = blank == std::string::npos ? 0 : blank - 1;  // counted from the third character
            line = "\\cf5 " + line.substr(0, e + 1) + "\\cf4 " + line.substr(e + 1);
            InsertAt(line, f + 7, "\\cf2 ");
        }
    });
}

std::string AssemblerTextToRTF(std::u16string_view text, const TRTFSettings& settings) {
    const TReportColumns& c = ReportColumnsOfAssembler(text);
    return Convert(text, settings, [&](std::int32_t n, std::string& line) {
        if (n < 3) return;
        if (line.empty() || line[0] != ';') {
            line = "\\cf5 " + line;
            InsertAt(line, std::size_t(c.Digits + 7), "\\cf4\\b ");
            const std::size_t from = std::size_t(c.Digits + 15);
            const std::size_t p = from - 1 < line.size() ? line.find(' ', from - 1) : std::string::npos;
            if (p != std::string::npos)
                line.insert(p, "\\b0\\cf7 ");
            else
                line += "\\b0";
        }
        const std::size_t semi = line.find(';');
        if (semi != std::string::npos) line.insert(semi, "\\cf6 ");
    });
}

std::string CPUTextToRTF(std::u16string_view text, const TRTFSettings& settings) {
    const TReportColumns& c = ReportColumnsOfText(text);
    const std::int32_t registersEnd = 2 + c.RegisterLines;  // the last register line
    const std::int32_t heading = registersEnd + 2;
    const std::size_t d = std::size_t(c.Digits);
    return Convert(text, settings, [&](std::int32_t n, std::string& line) {
        if (n == 1) {
            line = "\\cf3\\b " + line + "\\cf2\\b0";
        } else if (n == 2) {
            line = "\\cf3 " + line + "\\cf2";
        } else if (n <= registersEnd) {
            InsertAt(line, std::size_t(c.RegisterValue1()), "\\cf4 ");
            InsertAt(line, std::size_t(c.RegisterLabel2()) + 5, "\\cf2 ");
            InsertAt(line, std::size_t(c.RegisterValue2()) + 10, "\\cf4 ");
            InsertAt(line, std::size_t(c.RegisterEnd()) + 15, "\\cf2 ");
        } else if (n == heading) {
            const std::size_t w = std::size_t(c.StackHeadingWidth);
            const std::string s = TrimAnsi(std::string_view(line).substr(0, std::min(w, line.size()))) + "\\tab " +
                                  TrimAnsi(line.size() > w ? std::string_view(line).substr(w) : std::string_view());
            line = "\\pard\\tx" + std::to_string(std::int64_t(settings.DashWidth) * 15) + "\\cf3\\b " + s + "\\cf2\\b0";
        } else if (n == heading + 1) {
            DeleteAt(line, 2 * d + 3, 3);
            InsertAt(line, 2 * d + 3, "\\tab ");
            line = "\\cf3 " + line + "\\cf2";
        } else if (n > heading + 1) {
            InsertAt(line, d + 3, "\\cf4 ");
            InsertAt(line, 2 * d + 8, "\\cf2 ");
            DeleteAt(line, 2 * d + 13, 3);
            InsertAt(line, 2 * d + 13, "\\tab ");
            InsertAt(line, 3 * d + 20, "\\cf4 ");
            InsertAt(line, 3 * d + 72, "\\cf5 ");
            line += "\\cf2 ";
        }
    });
}

}  // namespace tolvane::errorreport
