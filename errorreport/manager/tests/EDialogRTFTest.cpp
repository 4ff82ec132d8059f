// The RTF output of report sections: escaping, the document frame and the
// coloured lines of the general, assembler and CPU sections.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "EDialogRTF.h"
#include "ReportFixture.h"

using namespace tolvane::errorreport;
using namespace tolvane::errorreport::testing;

namespace {

TEST(RTF, EscapeRTF) {
    struct Case {
        std::u16string text;
        std::string rtf;
    } cases[] = {
        {u"plain\r\ntext", "plain\\par\r\ntext"},
        {u"a{b}c\\d", "a\\{b\\}c\\\\d"},
        // Every line end is a paragraph: CR LF as one, a lone CR or LF each.
        {u"line1\nline2", "line1\\par\r\nline2"},
        {u"line1\rline2", "line1\\par\r\nline2"},
        {u"x\n\ry", "x\\par\r\n\\par\r\ny"},
        {u"x\r\r\ny", "x\\par\r\n\\par\r\ny"},
        {u"x\r\n\ny", "x\\par\r\n\\par\r\ny"},
        {u"\nx\r", "\\par\r\nx\\par\r\n"},
        {u"\u00C8!", "\\u200\xC8!"},
        {u"\u9C40", "\\u-25536?"},
        {u"\u9C40\u9C40\u9C40\u9C40", "\\u-25536?\\u-25536?\\u-25536?\\u-25536?"},
        {u"{\u00E9}\r\n", "\\{\\u233\xE9\\}\\par\r\n"},
        {u"", ""},
        // Characters whose only ANSI form is a look-alike (Windows' best fit
        // turns them into "{", "0", a blank, "\\", "A", "-", "=") keep "?":
        // the look-alike would open a group, join the number, end the
        // control word and eat the next character, or start a control word.
        {u"a\uFF5Bb", "a\\u-165?b"},
        {u"a\uFF10b", "a\\u-240?b"},
        {u"a\u3000b", "a\\u12288?b"},
        {u"a\uFF3Cb", "a\\u-196?b"},
        {u"\uFF21\u2212\uFF1D\u0100\uFF5D", "\\u-223?\\u8722?\\u-227?\\u256?\\u-163?"},
        // Surrogates of a character beyond the 16-bit range: each its own \\u.
        {u"\U0001F600.", "\\u-10179?\\u-8704?."},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeRTF(c.text), c.rtf);
}

// Control characters other than tabs and line ends become their pictures at 0x2400 plus the code:
// 0x1B gives 9216 + 27 = 9243. 0x7F lies outside that run and maps to 0x2421, which is 9249. The
// blank after \tab ends the control word and is not text, so a tab followed by a real blank needs
// two.
TEST(RTF, ControlCharactersAreEscapedNeverWrittenRaw) {
    struct Case {
        std::u16string text;
        std::string rtf;
    } cases[] = {
        {std::u16string(u"a\0b", 3), "a\\u9216?b"},
        {u"a\tb", "a\\tab b"},
        {u"a\t b", "a\\tab  b"},
        {u"\x01\x1B\x1F\x7F", "\\u9217?\\u9243?\\u9247?\\u9249?"},
        {u"\x0B\x0C", "\\u9227?\\u9228?"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeRTF(c.text), c.rtf);
}

// The colour table opens with an empty entry, so its first real colour is \cf1 and its last \cf7.
// The section tests below expect these numbers, so moving an entry recolours the sections although
// their own output stays the same.
TEST(RTF, DocumentFrame) {
    TRTFSettings settings;
    settings.CodePage = 1251;
    settings.Charset = 204;
    settings.FontName = u"Lucida Console";
    EXPECT_EQ(BuildRTFDocument("BODY", settings),
              "{\\rtf1\\ansi\\ansicpg1251\\deff0\\deflang1040{\\fonttbl{\\f0\\fmodern\\fprq1\\fcharset204 Lucida "
              "Console;}}\r\n"
              "{\\colortbl ;\\red0\\green100\\blue100;\\red0\\green0\\blue0;\\red40\\green40\\blue40;\\red0\\green0"
              "\\blue160;\\red160\\green0\\blue0;\\red80\\green80\\blue80;\\red0\\green100\\blue0;}\r\n"
              "BODY}");
}

// Cuts a document to what follows its tables. The font table holds "\f0\fmodern", which the search
// for "\f0\fs" passes over, so the match is the line that sets font and size. The last character,
// the closing brace, is dropped. A document without that line makes substr throw.
std::string Body(const std::string& doc) {
    const std::size_t start = doc.find("\\f0\\fs");
    return doc.substr(start, doc.size() - 1 - start);
}

// An item line switches colour three times: number \cf5, label with its colon \cf2, value \cf4.
// Continuation lines carry no switch and so keep the colour before them. The last line has no line
// end in the text and therefore gets no \par.
TEST(RTF, GeneralSectionColoursHeadersNumbersLabelsAndValues) {
    TRTFSettings settings;
    const std::string doc = ReportTextToRTF(
        u"EmberLog 7.0.6.0  \r\n\r\nApplication:\r\n--------\r\n  1.1 Start Date: x\r\n  1.10 Name: {y}\r\n"
        u"                  more\r\nlast",
        settings);
    EXPECT_EQ(Body(doc),
              "\\f0\\fs18\r\n"
              "\\cf1\\b EmberLog 7.0.6.0  \\par\\b0\r\n"
              "\\par\r\n"
              "\\cf3\\b Application:\\par\\b0\r\n"
              "\\cf3 --------\\par\r\n"
              "\\cf5   1.1\\cf2  Start Date:\\cf4  x\\par\r\n"
              "\\cf5   1.10\\cf2  Name:\\cf4  \\{y\\}\\par\r\n"
              "                  more\\par\r\n"
              "last\r\n");
}

TEST(RTF, AssemblerSectionBoldInstructionsAndComments) {
    TRTFSettings settings;
    const std::string doc = ReportTextToRTF(u"", settings);
    // Even an empty section sets the font and size, since Body finds its start by them.
    EXPECT_EQ(Body(doc), "\\f0\\fs18\r\n");
    const std::string rtf = AssemblerTextToRTF(
        u"Asm:\r\n----\r\n; Unit1.Foo\r\n00401003  mov eax,[$00000000]  ; <-- EXCEPTION\r\n0040100E  ret\r\n",
        settings);
    EXPECT_EQ(Body(rtf),
              "\\f0\\fs18\r\n"
              "Asm:\\par\r\n"
              "----\\par\r\n"
              "\\cf6 ; Unit1.Foo\\par\r\n"
              "\\cf5 00401003 \\cf4\\b  mov\\b0\\cf7  eax,[$00000000]  \\cf6 ; <-- EXCEPTION\\par\r\n"
              "\\cf5 0040100E \\cf4\\b  ret\\par\\b0\r\n");
}

// \fs counts half points, so FontSize 10 gives \fs20. The tab stop \tx2205 is 15 times the
// DashWidth of 147, and it is the same for both pointer widths.
TEST(RTF, CpuSectionColumnsInBothWidths) {
    for (int width : {4, 8}) {
        TReportFixture f;
        f.PointerSize = width;
        TRTFSettings settings;
        settings.DashWidth = 147;
        settings.FontSize = 10;
        const std::string body = Body(CPUTextToRTF(FixtureCpu(f), settings));
        if (width == 4) {
            EXPECT_NE(body.find("\\f0\\fs20\r\n\\cf3\\b Registers:\\par\\cf2\\b0\r\n\\cf3 "
                                "-----------------------------\\par\\cf2\r\n"
                                "EAX: \\cf4 00000001\\cf2    EDI: \\cf4 00000011\\cf2 \\par\r\n"),
                      std::string::npos);
            EXPECT_NE(body.find("\\par\r\n\\par\r\n\\pard\\tx2205\\cf3\\b Stack:\\tab Memory Dump:\\par\\cf2\\b0\r\n"
                                "\\cf3 ------------------\\tab ------"),
                      std::string::npos);
            // The sixteen bytes rise by 7 from 00 to 69. The first five, up to 1C, are not
            // printable and show as dots; from 23 on they show as themselves, which gives
            // "#*18?FMT[bi".
            EXPECT_NE(body.find("\r\n0012FFBC: \\cf4 0040000F\\cf2 \\tab 00401003: \\cf4 00 07 0E 15 1C 23 2A 31 38 "
                                "3F 46 4D 54 5B 62 69\\cf5   .....#*18?FMT[bi\\par\\cf2 \r\n"),
                      std::string::npos);
        } else {
            EXPECT_NE(body.find("RAX: \\cf4 0000000000000001\\cf2    RDI: \\cf4 0000000000000011\\cf2 \\par\r\n"),
                      std::string::npos);
            EXPECT_NE(body.find("R14: \\cf4 0000000000000101\\cf2    R15: \\cf4 0000000000000111\\cf2 \\par\r\n"),
                      std::string::npos);
            EXPECT_NE(body.find("\\pard\\tx2205\\cf3\\b Stack:\\tab Memory Dump:"), std::string::npos);
            EXPECT_NE(body.find(": \\cf4 000000000040000F\\cf2 \\tab 0000000000401003: \\cf4 00 07 0E"),
                      std::string::npos);
        }
    }
}


// A small RTF reader of its own: the text and the colour of every character
// of a document's body, or the reason the document is broken (unbalanced
// groups, bytes after the closing brace, raw control characters).
struct TReadBack {
    std::u16string Text;
    // Runs parallel to Text: entry i is the \cf number in force at Text[i]. A surrogate pair has
    // two entries.
    std::vector<int> Colours;
    std::string Error;
};

// Walks the document once with a stack of open groups. Any fault returns at once with the reason
// and empty Text and Colours. The colour is kept outside the groups, so closing one does not bring
// back an earlier colour.
TReadBack ReadRtf(const std::string& doc) {
    TReadBack r;
    struct Group {
        bool Skip;
    };
    std::vector<Group> groups;
    int colour = 0;
    std::size_t i = 0;
    auto emit = [&](char16_t c) {
        if (!groups.back().Skip) {
            r.Text += c;
            r.Colours.push_back(colour);
        }
    };
    // With the first byte a brace and text after the last brace refused, the stack is never empty
    // when emit or a control word looks at its top.
    if (doc.empty() || doc[0] != '{') return {{}, {}, "no opening brace"};
    while (i < doc.size()) {
        const unsigned char b = static_cast<unsigned char>(doc[i]);
        if (b == '{') {
            // A group inside a skipped one is skipped too; the entry {\f0 ...} in the font table
            // would otherwise land in the text.
            groups.push_back({!groups.empty() && groups.back().Skip});
            ++i;
        } else if (b == '}') {
            if (groups.empty()) return {{}, {}, "unbalanced closing brace at " + std::to_string(i)};
            groups.pop_back();
            ++i;
            if (groups.empty() && i != doc.size()) return {{}, {}, "text after the document at " + std::to_string(i)};
        } else if (b == '\\') {
            ++i;
            if (i >= doc.size()) return {{}, {}, "backslash at the end"};
            if (!std::isalpha(static_cast<unsigned char>(doc[i]))) {
                const char s = doc[i++];
                if (s == '\\' || s == '{' || s == '}') emit(char16_t(s));
                else if (s == '\'') return {{}, {}, "hex escape"};
                continue;
            }
            std::string word;
            while (i < doc.size() && std::isalpha(static_cast<unsigned char>(doc[i]))) word += doc[i++];
            std::string number;
            if (i < doc.size() && doc[i] == '-') number += doc[i++];
            while (i < doc.size() && std::isdigit(static_cast<unsigned char>(doc[i]))) number += doc[i++];
            // One blank ends a control word and belongs to it; a second one is text.
            if (i < doc.size() && doc[i] == ' ') ++i;
            if (word == "fonttbl" || word == "colortbl") groups.back().Skip = true;
            else if (word == "par") emit(u'\n');
            else if (word == "tab") emit(u'\t');
            else if (word == "cf") colour = std::stoi(number);
            else if (word == "u") {
                int code = std::stoi(number);
                // Undoes the signed form: -25536 + 65536 is 40000, U+9C40 again.
                emit(char16_t(code < 0 ? code + 65536 : code));
                // Skipped unseen, so an ANSI byte such as 0xC8 does not reach the raw byte check
                // below.
                if (i < doc.size()) ++i;  // the one fallback byte
            }
        } else if (b == '\r' || b == '\n') {
            // Line ends in the source of a document mean nothing; only \par breaks a paragraph.
            ++i;
        } else if (b < 0x20 || b >= 0x80) {
            return {{}, {}, "raw byte " + std::to_string(b) + " at " + std::to_string(i)};
        } else {
            emit(char16_t(b));
            ++i;
        }
    }
    if (!groups.empty()) return {{}, {}, "unclosed group"};
    return r;
}

// The text as a reader shows it: a paragraph per line end, control
// characters but the tab as their pictures.
std::u16string Shown(std::u16string_view text) {
    std::u16string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            s += u'\n';
            // Takes the LF of a pair along with its CR. LF CR stays two line ends, as EscapeRTF
            // writes it.
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (c < 0x20 && c != u'\t') {
            s += char16_t(0x2400 + c);
        } else {
            s += c == 0x7F ? char16_t(0x2421) : c;
        }
    }
    return s;
}

// Gives a label for failure messages, not real UTF-8: each unit of 128 or more becomes one "?".
std::string Utf8(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? char(c) : '?';
    return out;
}

// Captions and texts with every kind of character: RTF syntax, non-ASCII
// characters of the 16-bit range, surrogate pairs, control characters.
const std::u16string kOddTexts[] = {
    u"Stack",
    u"\u30B9\u30BF\u30C3\u30AF\u30E1\u30E2\u30EA\u30C0\u30F3\u30D7\u306E\u5185\u5BB9",
    u"{x}\\y{",
    u"\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605\U0001F606\U0001F607\U0001F608",
    std::u16string(u"n\0l\x01\x1B\x7F\tt", 8),
    u": starts with a colon",
    u"\u00C8\u00E9 {\u9C40}",
};

TEST(RTF, CpuCaptionsOfEveryKindReadBackWhole) {
    for (int width : {4, 8}) {
        const TReportColumns& c = ReportColumns(width);
        const std::size_t w = std::size_t(c.StackHeadingWidth);
        std::vector<std::u16string> captions(std::begin(kOddTexts), std::end(kOddTexts));
        // Braces, backslashes and a surrogate pair on both sides of the cut.
        for (std::size_t at = w - 3; at <= w + 1; ++at) {
            // The start runs from three characters before the cut to one after it. At w - 3 all of
            // "{\}" fits before the cut, at w - 1 only the brace does, and at w the whole of it
            // lies behind.
            captions.push_back(std::u16string(at, u'S') + u"{\\}");
            // Starting at w - 1, the pair has its high half before the cut and its low half after
            // it.
            captions.push_back(std::u16string(at, u'S') + u"\U0001F600\u3042");
        }
        for (const std::u16string& caption : captions) {
            TCpuSectionData d;
            d.RegistersCaption = caption;
            d.StackCaption = caption;
            d.MemoryDumpCaption = caption;
            d.Registers = std::vector<std::uint64_t>(18, 0x11);
            d.DumpReadable = true;
            d.StackBase = 0x12FF80;
            for (auto& v : d.StackValues) v = 0x401000;
            for (int b = 0; b < 256; ++b) d.CodeBytes[b] = std::uint8_t(b);
            const std::u16string text = CpuSectionText(d, c);
            // The heading is cut at its column of characters and each part
            // trimmed; the dump lines lose the separator to a tab.
            std::vector<std::u16string> lines;
            std::u16string shown = Shown(text);
            // Needs a text that ends with a line end. Without one, find gives npos, e + 1 wraps to
            // 0 and the loop starts over.
            for (std::size_t s = 0, e; s < shown.size(); s = e + 1) {
                e = shown.find(u'\n', s);
                lines.push_back(shown.substr(s, e - s));
            }
            // Before the heading come the registers caption, its dashes, the register lines and a
            // blank line.
            const std::size_t heading = std::size_t(2 + c.RegisterLines + 1);
            auto trim = [](std::u16string t) {
                while (!t.empty() && t.front() <= u' ') t.erase(0, 1);
                while (!t.empty() && t.back() <= u' ') t.pop_back();
                return t;
            };
            std::size_t cut = w;
            // A low surrogate at the cut means its high half is the last unit kept, so the cut
            // moves one on and the pair stays whole.
            if (cut < lines[heading].size() && lines[heading][cut] >= 0xDC00 && lines[heading][cut] <= 0xDFFF) ++cut;
            lines[heading] = trim(lines[heading].substr(0, cut)) + u"\t" + trim(lines[heading].substr(cut));
            // The stack part is an address, ": " and a value: 2 * 8 + 2 = 18 characters for 4-byte
            // pointers. Longer lines have three characters of separator there, which the RTF
            // replaces with one tab; shorter or equal ones have no dump beside them.
            for (std::size_t n = heading + 1; n < lines.size(); ++n)
                if (lines[n].size() > std::size_t(2 * c.Digits + 2))
                    lines[n].replace(std::size_t(2 * c.Digits + 2), 3, u"\t");
            std::u16string expected;
            for (const auto& l : lines) expected += l + u"\n";
            TRTFSettings settings;
            const TReadBack read = ReadRtf(CPUTextToRTF(text, settings));
            EXPECT_EQ(read.Error, "") << width << " " << Utf8(caption);
            EXPECT_EQ(read.Text, expected) << width << " " << Utf8(caption);
            // The caption of the heading is in the heading's colour, up to its last character.
            const std::size_t at = read.Text.find(trim(lines[heading]).substr(0, 1), read.Text.find(u"\n\n"));
            if (at != std::u16string::npos) {
                EXPECT_EQ(read.Colours[at], 3) << Utf8(caption);
            }
        }
    }
}

TEST(RTF, GeneralAndAssemblerTextsOfEveryKindReadBackWhole) {
    TRTFSettings settings;
    for (const std::u16string& odd : kOddTexts) {
        // The odd text stands as part of the title, as header, label and value, after a leading
        // colon and as an unfinished last line. However the colouring splits these lines, the
        // characters must all come back.
        const std::u16string general = u"EmberLog " + odd + u"\r\n\r\n" + odd + u":\r\n-----\r\n  1.1 " + odd +
                                       u": " + odd + u"\r\n: " + odd + u"\r\n" + odd + u": x\r\n  1.2 x: " + odd +
                                       u"\r\n" + odd;
        const TReadBack g = ReadRtf(ReportTextToRTF(general, settings));
        EXPECT_EQ(g.Error, "") << Utf8(odd);
        EXPECT_EQ(g.Text, Shown(general)) << Utf8(odd);
        // Here it takes the place of comment, instruction and operand, behind addresses of 8 and
        // of 16 digits.
        const std::u16string assembler = u"Asm:\r\n----\r\n; " + odd + u"\r\n00401003  " + odd + u"  ; " + odd +
                                         u"\r\n00401004  mov " + odd + u"\r\n0000000000401005  " + odd + u"\r\n" + odd;
        const TReadBack a = ReadRtf(AssemblerTextToRTF(assembler, settings));
        EXPECT_EQ(a.Error, "") << Utf8(odd);
        EXPECT_EQ(a.Text, Shown(assembler)) << Utf8(odd);
    }
}

TEST(RTF, ItemLinesColourNumberLabelAndValueByCharacters) {
    TRTFSettings settings;
    const TReadBack r =
        ReadRtf(ReportTextToRTF(u"T\r\n  1.1 \u540D\u524D: \u5024{}\r\n: value\r\n", settings));
    ASSERT_EQ(r.Error, "");
    ASSERT_EQ(r.Text, u"T\n  1.1 \u540D\u524D: \u5024{}\n: value\n");
    // "T" and its paragraph; number, label with its colon, value; a line
    // without a number: the colon, then the value.
    const std::vector<int> expected = {1, 1, 5, 5, 5, 5, 5, 2, 2, 2, 2, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4};
    // The blank before a label or value takes the colour of what follows it, and the paragraph end
    // that of the value. Together 2 + 5 + 4 + 5 + 1 + 7 = 24 entries, one for each character.
    EXPECT_EQ(r.Colours, expected);
}

// unrtf, where installed, reads the documents to their end: a raw NUL ended
// what it read, a stray brace ended the document.
TEST(RTF, UnrtfReadsEveryLine) {
#ifdef _WIN32
    GTEST_SKIP() << "unrtf runs beside the native build";
#else
    if (std::FILE* probe = std::fopen("/usr/bin/unrtf", "rb")) std::fclose(probe);
    else GTEST_SKIP() << "unrtf is not installed";
#endif
    TRTFSettings settings;
    TCpuSectionData d;
    // The opening brace stands two characters before the cut and the closing one just behind it,
    // so the heading is split inside the pair.
    d.StackCaption = std::u16string(std::size_t(ReportColumns(4).StackHeadingWidth - 2), u'S') + u"{x}";
    d.MemoryDumpCaption = std::u16string(u"Dump\0", 5);
    d.DumpReadable = true;
    d.StackBase = 0x12FF80;
    for (auto& v : d.StackValues) v = 0x401000;
    for (int b = 0; b < 256; ++b) d.CodeBytes[b] = std::uint8_t(b);
    // Last is text from the final line of each document, so finding it shows that the reader got
    // that far. The stack's sixteenth value lies at 0x12FF80 + 15 * 4 = 0x12FFBC.
    const struct {
        std::string Rtf;
        std::string Last;
    } cases[] = {
        {ReportTextToRTF(std::u16string(u"Title\r\n: a\0b\r\n  1.1 x: {y}\r\nlast line", 37), settings),
         "last line"},
        {CPUTextToRTF(CpuSectionText(d, ReportColumns(4)), settings), "0012FFBC: 00401000"},
    };
    const std::string path = ::testing::TempDir() + "unrtf_case.rtf";
    for (const auto& c : cases) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before unrtf opens it.
        std::ofstream(path, std::ios::binary) << c.Rtf;
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen(("unrtf --text '" + path + "'").c_str(), "r"),
                                                            pclose);
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
        EXPECT_NE(out.find(c.Last), std::string::npos) << out;
    }
    std::remove(path.c_str());
}

}  // namespace
