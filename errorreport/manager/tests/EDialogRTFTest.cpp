// The RTF output of report sections: escaping, the document frame and the
// coloured lines of the general, assembler and CPU sections.
#include <gtest/gtest.h>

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

std::string Body(const std::string& doc) {
    const std::size_t start = doc.find("\\f0\\fs");
    return doc.substr(start, doc.size() - 1 - start);
}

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

}  // namespace
