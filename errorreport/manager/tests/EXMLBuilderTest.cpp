// The XML element tree and the XML report converted from report texts of
// the current layout and of older ones.
#include <gtest/gtest.h>

#include "EEncoding.h"
#include "EEncrypt.h"
#include "ELogManager.h"
#include "EXMLBuilder.h"
#include "ReportFixture.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::FixtureReport;
using tolvane::errorreport::testing::TReportFixture;

namespace {

TEST(XMLTree, ElementsAreWrittenIndentedWithEscapedValues) {
    TXMLItem root(u"Doc");
    TXMLItem& leaf = root.AddItem(u"Leaf");
    leaf.AddField(u"A", u"x\r\ny");
    leaf.AddField(u"A", u"<&>\"'\t");
    TXMLItem& valued = root.AddItem(u"Valued");
    valued.SetValue(u"Жук & co");
    valued.SetValue(u"Жук & co");
    TXMLItem& parent = root.AddItem(u"Parent");
    parent.SetValue(u"v");
    parent.AddItem(u"Child").AddItem(u"Grandchild").AddField(u"B", std::u16string(u"\x01\x1F\xD800z\xDBFF\xDC00", 6));
    EXPECT_EQ(leaf.Parent(), &root);
    EXPECT_EQ(root.XMLText(),
              u"<Doc>\r\n"
              u"  <Leaf A=\"x&#013;&#010;y\" A=\"&#060;&#038;&#062;&#034;&#039;&#009;\"/>\r\n"
              u"  <Valued>Жук &#038; co</Valued>\r\n"
              u"  <Parent>v\r\n"
              u"    <Child>\r\n"
              u"      <Grandchild B=\"\xFFFD\xFFFD\xFFFDz\xDBFF\xDC00\"/>\r\n"
              u"    </Child>\r\n"
              u"  </Parent>\r\n"
              u"</Doc>\r\n");
    TXMLItem single(u"Only");
    EXPECT_EQ(single.XMLText(), u"<Only/>\r\n");
    EXPECT_EQ(single.XMLFileBytes(), "\xEF\xBB\xBF<Only/>\r\n");
}

// Every character XML 1.0 cannot carry becomes U+FFFD, in attributes and
// in element values alike; the characters around it stay as they are.
TEST(XMLTree, CharactersOutsideXmlBecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string escaped;
    } cases[] = {
        {"U+FFFE", std::u16string(u"a\xFFFE" u"b"), u"a\xFFFD" u"b"},
        {"U+FFFF", std::u16string(u"a\xFFFF" u"b"), u"a\xFFFD" u"b"},
        {"both at the ends", std::u16string(u"\xFFFF" u"x\xFFFE"), u"\xFFFD" u"x\xFFFD"},
        {"U+FFFD kept", u"\xFFFD", u"\xFFFD"},
        {"U+FFFC and U+E000 kept", u"\xFFFC\xE000", u"\xFFFC\xE000"},
        {"NUL and ESC", std::u16string(u"\x00\x1B", 2), u"\xFFFD\xFFFD"},
        {"DEL kept", u"\x7F", u"\x7F"},
        {"lone high surrogate", std::u16string(1, char16_t(0xD83D)) + u"z", u"\xFFFDz"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDE00)) + u"z", u"\xFFFDz"},
        {"high surrogate last", u"z" + std::u16string(1, char16_t(0xDBFF)), u"z\xFFFD"},
        {"pair kept", u"\U0001F600", u"\U0001F600"},
        {"pair U+10FFFF kept", u"\U0010FFFF", u"\U0010FFFF"},
        {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, u"\xFFFD\xFFFD"},
        {"two highs then a low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
         u"\xFFFD\U0001F600"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeXMLText(c.text), c.escaped) << c.name;
        TXMLItem item(u"E");
        item.AddField(u"A", c.text);
        item.SetValue(c.text);
        EXPECT_EQ(item.XMLText(), u"<E A=\"" + c.escaped + u"\">" + c.escaped + u"</E>\r\n") << c.name;
    }
}

std::size_t Count(std::u16string_view text, std::u16string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::u16string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(XMLReport, CurrentLayoutGivesEverySection) {
    TLogFile log;
    log.Append(FixtureReport(), 1);
    const std::u16string xml = log.XML();
    const std::u16string expectedStart =
        u"<Doc>\r\n"
        u"  <Log Version=\"7.0.6.0  \">\r\n"
        u"    <General>\r\n"
        u"      <Group ID=\"1\" Label=\"Application\">\r\n"
        u"        <Line ID=\"1.1\" Label=\"Start Date\" Value=\"Sat, 12 Dec 2026 10:00:00 +0100\"/>\r\n";
    EXPECT_EQ(xml.substr(0, expectedStart.size()), expectedStart);
    EXPECT_EQ(xml.substr(xml.size() - 18), u"  </Log>\r\n</Doc>\r\n");
    struct Case {
        std::u16string_view text;
        std::size_t count;
    } cases[] = {
        {u"<Group ", 4},  // User and Active Controls were all gated off
        {u"<Line ID=", 21},
        {u"Value=\"Access violation at address 00401003.&#013;&#010;Read of address 00000000: denied\"", 1},
        {u"<Line ID=\"2.10\" Label=\"Note\" Value=\"\"/>", 1},
        {u"<ExceptionThread ID=\"1234\" Priority=\"0\" Class=\"\" MainThread=\"True\">", 1},
        {u"<RunningThread ID=\"99\" Priority=\"2\" Class=\"TWorker\" MainThread=\"False\">", 1},
        {u"<Line Address=\"00401003\" Module=\"Midlark.exe\" Unit=\"Unit1.pas\" Class=\"TForm1\" "
         u"Procedure=\"Button1Click\" Number=\"31\" Offset=\"1\"/>",
         1},
        {u"Procedure=\"_Helper\" Number=\"44\" Offset=\"\"/>", 1},
        {u"<Module Handle=\"00400000\" Name=\"Midlark.exe\" Description=\"TCP to MIDI\" Version=\"1.2.0.7\" "
         u"Size=\"204800\" Modified=\"2026-12-12 09:00:00\" Path=\"C:\\Apps\\\"/>",
         1},
        {u"<Process ID=\"1200\" ", 1},
        {u"<Line Address=\"\" Command=\"\" Comment=\" Unit1.TForm1.Button1Click (Line=30 - Offset=0)\"/>", 1},
        {u"<Line Address=\"00401003\" Command=\"mov eax,[$00000000]  \" Comment=\" &#060;-- EXCEPTION\"/>", 1},
        {u"<Registers EAX=\"00000001\" EBX=\"00000021\" ECX=\"00000041\" EDX=\"00000061\" EDI=\"00000011\" "
         u"ESI=\"00000031\" ESP=\"00000071\" EIP=\"00000081\"/>",
         1},
        {u"<Line Address=\"0012FFBC\" Value=\"0040000F\"/>", 1},
        {u"<Line Address=\"00401003\" Bytes=\"00 07 0E 15 1C 23 2A 31 38 3F 46 4D 54 5B 62 69\" "
         u"Chars=\".....#*18?FMT[bi\"/>",
         1},
        {u"<Stack>", 1},
        {u"<HoToReproduce", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Count(xml, c.text), c.count) << std::string(c.text.begin(), c.text.end());
}

TEST(XMLReport, SectionsWrittenAsHeadersGiveEmptyElements) {
    TReportFixture f;
    f.Modules = false;
    f.Context = false;
    const std::u16string xml = ReportToXML(FixtureReport(f) + u"\r\n\r\n\r\n", false);
    EXPECT_EQ(Count(xml, u"\r\n  <Modules/>\r\n"), 1u);
    EXPECT_EQ(Count(xml, u"<Process "), 1u);
    EXPECT_EQ(Count(xml, u"<Registers/>"), 1u);
    EXPECT_EQ(Count(xml, u"<Stack>"), 1u);

    TReportFixture noAsm;
    noAsm.AsmAndCpu = false;
    const std::u16string xml2 = ReportToXML(FixtureReport(noAsm) + u"\r\n\r\n\r\n", false);
    EXPECT_EQ(Count(xml2, u"<Assembler/>"), 1u);
    EXPECT_EQ(Count(xml2, u"<CPU>"), 0u);
}

TEST(XMLReport, VersionIsEscaped) {
    std::u16string report = FixtureReport();
    report.replace(0, 16, u"EmberLog 7\"><x>");
    const std::u16string xml = ReportToXML(report + u"\r\n\r\n\r\n", false);
    EXPECT_EQ(xml.substr(0, 40), u"<Log Version=\"7&#034;&#062;&#060;x&#062;");
}

TEST(XMLReport, EncipheredNamesAreDecipheredWhenPlain) {
    SetEncryptionPassword(u"log key");
    auto cipher = [](std::string name) {
        EncryptBuffer(name.data(), name.data(), std::uint32_t(name.size()));
        const std::string b64 = EncodeBase64(name);
        return std::u16string(b64.begin(), b64.end());
    };
    std::u16string report = FixtureReport();
    const std::u16string plainRow = u"|Unit1.pas |TForm1|Button1Click|";
    const std::u16string cipheredRow =
        u"|?p" + cipher("Unit1") + u"||?" + cipher("TForm1.Button1Click") + u"|";
    report.replace(report.find(plainRow), plainRow.size(), cipheredRow);
    const std::u16string garbageRow = u"|Unit1.pas |      |@Helper     |";
    report.replace(report.find(garbageRow), garbageRow.size(), u"|?pAAAA|?QUJD|?@@@@|");
    TLogFile log;
    log.Append(report, 1);
    log.SetPassword(u"x");
    const std::u16string xml = log.XML();
    EXPECT_EQ(Count(xml, u"Unit=\"Unit1.cpp\" Class=\"TForm1\" Procedure=\"Button1Click\""), 1u);
    EXPECT_EQ(Count(xml, u"Unit=\"?pAAAA\" Class=\"?QUJD\" Procedure=\"?@@@@\""), 1u);
    log.SetPassword(u"");
    EXPECT_EQ(Count(log.XML(), u"Unit=\"Unit1.cpp\""), 0u);
    EXPECT_EQ(log.XMLFileBytes().substr(0, 10), "\xEF\xBB\xBF<Doc>\r\n");
}

}  // namespace
