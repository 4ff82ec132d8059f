// The XML element tree and the XML report converted from report texts of
// the current layout and of older ones.
#include <gtest/gtest.h>

#include "EEncoding.h"
#include "EEncrypt.h"
#include "ELogManager.h"
#include "EXMLBuilder.h"
#include "Real64ReportFixture.h"
#include "ReportFixture.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::FixtureReport;
using tolvane::errorreport::testing::Real64FrozenCallStack;
using tolvane::errorreport::testing::Real64Report;
using tolvane::errorreport::testing::TReportFixture;

namespace {

TEST(XMLTree, ElementsAreWrittenIndentedWithEscapedValues) {
    TXMLItem root(u"Doc");
    // AddItem returns a reference to the new child inside the tree. It stays valid when more
    // children are added: leaf is still asked for its parent after root got two more.
    TXMLItem& leaf = root.AddItem(u"Leaf");
    leaf.AddField(u"A", u"x\r\ny");
    // A field name may repeat: the second A is written after the first and does not replace it.
    leaf.AddField(u"A", u"<&>\"'\t");
    TXMLItem& valued = root.AddItem(u"Valued");
    valued.SetValue(u"Жук & co");
    // Setting the value again does not append: the output holds the text once.
    valued.SetValue(u"Жук & co");
    TXMLItem& parent = root.AddItem(u"Parent");
    parent.SetValue(u"v");
    // Six UTF-16 units: two control characters, a lone high surrogate, z and a valid pair. The
    // first three each become U+FFFD; the pair passes as it is.
    parent.AddItem(u"Child").AddItem(u"Grandchild").AddField(u"B", std::u16string(u"\x01\x1F\xD800z\xDBFF\xDC00", 6));
    EXPECT_EQ(leaf.Parent(), &root);
    // Escapes are decimal with three digits, so a carriage return (13) becomes &#013;, while
    // letters outside ASCII stay as text. Each level is indented by two spaces. An element with a
    // value and no children closes on the same line; with children, the value follows the opening
    // tag and the children start on the next line.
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
    // The split literals in the rows matter: a hex escape takes in the hex digits that follow it,
    // so \xFFFE directly before b would read b as part of the number. The text with a NUL needs
    // its explicit length, or the string would end there.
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
        // Surrogates count only as a high one directly followed by a low one. In D83D D83D DE00
        // the first unit is followed by another high one and becomes U+FFFD, while the second and
        // third make U+1F600. The reversed pair holds no such match and gives two replacement
        // characters.
        EXPECT_EQ(EncodeXMLText(c.text), c.escaped) << c.name;
        TXMLItem item(u"E");
        item.AddField(u"A", c.text);
        item.SetValue(c.text);
        EXPECT_EQ(item.XMLText(), u"<E A=\"" + c.escaped + u"\">" + c.escaped + u"</E>\r\n") << c.name;
    }
}

std::size_t Count(std::u16string_view text, std::u16string_view what) {
    std::size_t n = 0;
    // Steps on by one character, so overlapping matches count too: aa is found twice in aaa.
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
    // Each text must be found exactly this often, so the count also catches an element written
    // twice, and 0 one that must be missing. In the dump row, Chars starts with five dots for the
    // control codes 00 07 0E 15 1C; then 23 gives # and 2A gives *.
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

// The text without the section that starts with Caption (up to the next
// section): what the builder writes for a fault at an unreadable address,
// whose assembler section is empty.
std::u16string WithoutSection(std::u16string report, std::u16string_view caption) {
    // The section ends with the blank line after it, whose four characters go too, so the next
    // caption moves up into this place. The caption must be in the report: erase throws for a
    // position that was not found.
    const std::size_t at = report.find(caption);
    const std::size_t next = report.find(u"\r\n\r\n", at) + 4;
    return report.erase(at, next - at);
}

// The text with the call-stack section of another report in its place.
std::u16string WithCallStack(std::u16string report, const std::u16string& callStack) {
    // The new section takes the place of the old one up to the modules caption. One line break is
    // added behind it, so a callStack that ends its last row itself gets the blank line between
    // sections.
    const std::size_t at = report.find(u"Call Stack Information:");
    const std::size_t next = report.find(u"Modules Information:");
    return report.replace(at, next - at, callStack + u"\r\n");
}

struct TXMLFieldCase {
    const char* name;
    std::u16string report;
    std::vector<std::pair<std::u16string_view, std::size_t>> expected;  // element text, times found
};

// Each element of the 64-bit report as its text gives it: the ten-column
// call-stack rows, the thread header of four lines, the 16-digit module
// handles, assembler addresses, registers RAX to R15, stack and dump.
TEST(XMLReport, SixtyFourBitReportGivesTheFieldsOfItsText) {
    constexpr std::u16string_view kStrlenFrame =
        u"<Line Address=\"00000002282D36F0\" Module=\"msvcrt.dll\" Unit=\"msvcrt\" Class=\"\" Procedure=\"strlen\" "
        u"Number=\"\" Offset=\"\"/>";
    constexpr std::u16string_view kStartFrame =
        u"<Line Address=\"000000017005DC62\" Module=\"ntdll.dll\" Unit=\"ntdll\" Class=\"\" "
        u"Procedure=\"RtlUserThreadStart\" Number=\"\" Offset=\"\"/>";
    constexpr std::u16string_view kRegisters =
        u"<Registers RAX=\"0000000170086050\" RBX=\"0000000000000000\" RCX=\"0000000000000010\" "
        u"RDX=\"00000002282D36F0\" RDI=\"0000000000000000\" RSI=\"0000000000000000\" RSP=\"00000000106EFE38\" "
        u"RIP=\"00000002282D36F0\" R8=\"0000000000000010\" R9=\"0000000000000000\" R10=\"0000000000000000\" "
        u"R11=\"0000000000000000\" R12=\"0000000000000000\" R13=\"0000000000000000\" R14=\"0000000000000000\" "
        u"R15=\"0000000000000000\"/>";
    // The stack is listed from the higher address down: 106EFEB0 to 106EFE38 is 78 hex, 120 bytes,
    // or 15 steps of eight, hence the 16 stack lines counted below.
    constexpr std::u16string_view kFirstStack = u"<Line Address=\"00000000106EFEB0\" Value=\"0000000170025F20\"/>";
    constexpr std::u16string_view kLastStack = u"<Line Address=\"00000000106EFE38\" Value=\"000000007B627E49\"/>";
    constexpr std::u16string_view kFirstDump =
        u"<Line Address=\"00000002282D36F0\" Bytes=\"80 39 00 74 1B 48 89 C8 0F 1F 84 00 00 00 00 00\" "
        u"Chars=\".9.t.H..........\"/>";
    // From 2282D36F0 to 2282D37E0 is F0 hex, 240 bytes, or 15 steps of 16, hence the 16 dump
    // lines.
    constexpr std::u16string_view kLastDump =
        u"<Line Address=\"00000002282D37E0\" Bytes=\"75 08 0F BE 4B 01 48 83 C3 01 F7 C6 EF FF FF FF\" "
        u"Chars=\"u...K.H.........\"/>";
    // The rows without an assembler section check that it still gives an empty element and that
    // the registers, stack and dump behind it are still read. In the last row the main thread is
    // written as ExceptionThread with MainThread True, not as RunningThread, and the single
    // RtlUserThreadStart shows that the first call stack was replaced, not added to.
    const TXMLFieldCase cases[] = {
        {"whole report",
         Real64Report(),
         {{u"<Line ID=\"2.2\" Label=\"Address\" Value=\"00000002282D36F0\"/>", 1},
          {u"<ExceptionThread ID=\"328\" Priority=\"0\" Class=\"\" MainThread=\"False\">", 1},
          {u"<RunningThread", 0},
          {u"<CallingThread", 0},
          {kStrlenFrame, 1},
          {kStartFrame, 1},
          {u"<Module Handle=\"0000000228280000\" Name=\"msvcrt.dll\" Description=\"Wine CRT library\" "
           u"Version=\"7.0.2600.2180\" Size=\"3555311\" Modified=\"2026-12-14 09:47:29\" Path=\"C:\\windows\\system32\\\"/>",
           1},
          {u"<Module ", 4},
          {u"<Processes/>", 1},
          {u"<Line Address=\"\" Command=\"\" Comment=\" msvcrt.strlen\"/>", 1},
          {u"<Line Address=\"00000002282D36F0\" Command=\"cmp     byte ptr [rcx], $00        \" "
           u"Comment=\" &#060;-- EXCEPTION\"/>",
           1},
          {u"<Line Address=\"00000002282D370C\" Command=\"ret\" Comment=\"\"/>", 1},
          {u"<CPU>", 1},
          {kRegisters, 1},
          {kFirstStack, 1},
          {kLastStack, 1},
          {kFirstDump, 1},
          {kLastDump, 1},
          {u"Value=\"", 8 + 16},  // general items and stack lines
          {u"Chars=\"", 16}}},
        {"assembler section left out",
         WithoutSection(Real64Report(), u"Assembler Information:"),
         {{u"<Assembler/>", 1},
          {u"<CPU>", 1},
          {kRegisters, 1},
          {kFirstStack, 1},
          {kLastDump, 1},
          {u"Chars=\"", 16},
          {kStrlenFrame, 1}}},
        {"32-bit report, assembler section left out",
         WithoutSection(FixtureReport(), u"Assembler Information:"),
         {{u"<Assembler/>", 1},
          {u"<Registers EAX=\"00000001\" EBX=\"00000021\" ECX=\"00000041\" EDX=\"00000061\" EDI=\"00000011\" "
           u"ESI=\"00000031\" ESP=\"00000071\" EIP=\"00000081\"/>",
           1},
          {u"<Line Address=\"0012FFBC\" Value=\"0040000F\"/>", 1},
          {u"Chars=\"", 16}}},
        {"running main thread",
         WithCallStack(Real64Report(), Real64FrozenCallStack()),
         {{u"<ExceptionThread ID=\"2076\" Priority=\"0\" Class=\"\" MainThread=\"True\">", 1},
          {u"<RunningThread", 0},
          {u"<CallingThread", 0},
          {u"<Line Address=\"00000002C73AB9C4\" Module=\"win32u.dll\" Unit=\"win32u\" Class=\"\" "
           u"Procedure=\"NtUserMsgWaitForMultipleObjectsEx\" Number=\"\" Offset=\"\"/>",
           1},
          {u"Procedure=\"RtlUserThreadStart\"", 1}}},
    };
    for (const TXMLFieldCase& c : cases) {
        TLogFile log;
        log.Append(c.report, 1);
        const std::u16string xml = log.XML();
        for (const auto& [text, times] : c.expected)
            EXPECT_EQ(Count(xml, text), times) << c.name << ": " << std::string(text.begin(), text.end());
    }
}

TEST(XMLReport, SectionsWrittenAsHeadersGiveEmptyElements) {
    TReportFixture f;
    f.Modules = false;
    f.Context = false;
    // Called directly, the converter returns the Log element with no Doc around it, so Modules
    // stands two spaces in, not four.
    const std::u16string xml = ReportToXML(FixtureReport(f) + u"\r\n\r\n\r\n", false);
    EXPECT_EQ(Count(xml, u"\r\n  <Modules/>\r\n"), 1u);
    EXPECT_EQ(Count(xml, u"<Process "), 1u);
    EXPECT_EQ(Count(xml, u"<Registers/>"), 1u);
    EXPECT_EQ(Count(xml, u"<Stack>"), 1u);

    TReportFixture noAsm;
    noAsm.AsmAndCpu = false;
    const std::u16string xml2 = ReportToXML(FixtureReport(noAsm) + u"\r\n\r\n\r\n", false);
    // The two sections differ when both are left out: Assembler stays as an empty element, while
    // CPU is not written.
    EXPECT_EQ(Count(xml2, u"<Assembler/>"), 1u);
    EXPECT_EQ(Count(xml2, u"<CPU>"), 0u);
}

TEST(XMLReport, VersionIsEscaped) {
    std::u16string report = FixtureReport();
    // Puts a quote and angle brackets where the version number stood. Unescaped, the quote would
    // end the attribute and <x> would open an element.
    report.replace(0, 16, u"EmberLog 7\"><x>");
    const std::u16string xml = ReportToXML(report + u"\r\n\r\n\r\n", false);
    // The 40 characters are 14 up to and including the opening quote, the 7 and the x, and four
    // references of six characters each.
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
    // The unit cell is marked ?p and holds the bare unit name; the last cell is marked ? and holds
    // class and method joined by a dot, with the class cell empty. The conversion adds .cpp and
    // splits the name again. The plain row said Unit1.pas, so Unit1.cpp can come only from the
    // enciphered cell.
    const std::u16string cipheredRow =
        u"|?p" + cipher("Unit1") + u"||?" + cipher("TForm1.Button1Click") + u"|";
    report.replace(report.find(plainRow), plainRow.size(), cipheredRow);
    const std::u16string garbageRow = u"|Unit1.pas |      |@Helper     |";
    // These cells carry the marks but do not decipher to plain names; @ is not even in the Base64
    // alphabet. They must come through unchanged, marks included.
    report.replace(report.find(garbageRow), garbageRow.size(), u"|?pAAAA|?QUJD|?@@@@|");
    TLogFile log;
    log.Append(report, 1);
    log.SetPassword(u"x");
    const std::u16string xml = log.XML();
    EXPECT_EQ(Count(xml, u"Unit=\"Unit1.cpp\" Class=\"TForm1\" Procedure=\"Button1Click\""), 1u);
    EXPECT_EQ(Count(xml, u"Unit=\"?pAAAA\" Class=\"?QUJD\" Procedure=\"?@@@@\""), 1u);
    // The names are deciphered only while the log has a password. With the empty one the same
    // report gives no Unit1.cpp, so XML() must follow the change and not repeat its earlier
    // result.
    log.SetPassword(u"");
    EXPECT_EQ(Count(log.XML(), u"Unit=\"Unit1.cpp\""), 0u);
    EXPECT_EQ(log.XMLFileBytes().substr(0, 10), "\xEF\xBB\xBF<Doc>\r\n");
}

}  // namespace
