// The report text layouts: the numbered-item writer, the header-only
// section, the assembler listing and the CPU section in both widths.
#include <gtest/gtest.h>

#include "ELogBuilder.h"
#include "ELogManager.h"

using namespace tolvane::errorreport;

namespace {

// The last line gets its CR LF too, and an empty entry gives a blank line. Views of temporary
// strings may be passed in the same call, because the text is copied before the full expression
// ends.
std::u16string Join(std::initializer_list<std::u16string_view> lines) {
    std::u16string s;
    for (std::u16string_view l : lines) {
        s += l;
        s += u"\r\n";
    }
    return s;
}

// An item whose last argument is false is not written but uses up its number, so Message is 2.2;
// User has nothing else and loses its header as well. The rule is as long as the section's longest
// line: "  1.2 Name/Description: y" makes 25.
TEST(LogItem, GatedItemsKeepTheirNumbersAndSectionsAlign) {
    TLogItem item(0);
    item.AddHeader(u"Application");
    item.AddItem(u"Start Date", u"x");
    item.AddItem(u"Name/Description", u"y");
    item.AddHeader(u"Exception");
    item.AddItem(u"Date", u"d", false);
    // The value is split at LF, CR LF and lone CR. Its blank third line becomes a dot and the
    // colon and space become ":_", while later lines start in the value column, 6 + 7 + 2 = 15.
    item.AddItem(u"Message", u"a: b\nc\r\n  \rd");
    item.AddItem(u"Note", u"");
    item.AddHeader(u"User");
    item.AddItem(u"ID", u"u", false);
    EXPECT_EQ(item.Value(), Join({u"Application:",
                                  u"-------------------------",
                                  u"  1.1 Start Date      : x",
                                  u"  1.2 Name/Description: y",
                                  u"",
                                  u"Exception:",
                                  u"-------------------",
                                  u"  2.2 Message: a:_b",
                                  u"               c",
                                  u"               .",
                                  u"               d",
                                  u"  2.3 Note   : "}));
}

TEST(LogItem, OneLineValuesKeepTheirColonsAndClearRestartsNumbering) {
    TLogItem item(4);
    item.AddHeader(u"First");
    item.AddItem(u"Only", u"k: v");
    EXPECT_EQ(item.Value(), Join({u"First:", u"----------------", u"  5.1 Only: k: v"}));
    // Clear goes back to the constructor's 4: Empty takes 5 without leaving any text and Second
    // gets 6. Without the reset it would be 7.
    item.Clear();
    item.AddHeader(u"Empty");
    item.AddHeader(u"Second");
    item.AddItem(u"A", u"1");
    EXPECT_EQ(item.Value(), Join({u"Second:", u"----------", u"  6.1 A: 1"}));
}

// Reading turns a dot alone on a line back into an empty line and ":_" into a colon and space. A
// value that already held such a mark comes back changed, as the last case shows; ".NET" only
// begins with a dot and stays.
TEST(LogItem, ReportValuesReadBackAsWritten) {
    struct Case {
        const char16_t* name;
        std::u16string value;
        std::u16string readBack;
    } cases[] = {
        {u"plain", u"New", u"New"},
        {u"colon in one line", u"k: v", u"k: v"},
        {u"several lines", u"Line one.\r\n.NET: yes\r\n\r\nend", u"Line one.\r\n.NET: yes\r\n\r\nend"},
        {u"lone dot line", u"a\n.\nb", u"a\r\n\r\nb"},
        {u"empty", u"", u""},
        {u"stored underscore", u"a:_b", u"a: b"},
    };
    for (const Case& c : cases) {
        TLogItem item(1);
        item.AddHeader(u"Exception");
        item.AddItem(u"Message", c.value);
        // This longer caption pads Message, so the reader has to skip blanks before the colon, and
        // 2.2 shows where the lines of 2.1 end.
        item.AddItem(u"Longer label", u"z");
        const std::u16string report = u"EmberLog 7.0.6.0  \r\n\r\n" + item.Value();
        EXPECT_EQ(ReportItemValue(report, u"2.1"), c.readBack) << std::string(c.name, c.name + 0);
        EXPECT_EQ(ReportItemValue(report, u"2.2"), u"z");
    }
}

TEST(ReportLayout, HeaderOnlySection) {
    EXPECT_EQ(SectionHeader(u"Registers"), u"Registers:\r\n----------\r\n\r\n");
    EXPECT_EQ(SectionHeader(u""), u":\r\n-\r\n\r\n");
}

// One empty line between sections, none at the ends, a run inside a section
// shrunk to one and every line end as CR LF: the report never holds the log
// file's separator (four CR LF).
TEST(ReportLayout, SectionsJoinWithOneEmptyLine) {
    // Line ends alone count as an empty section, but a line of blanks is content. After C come LF,
    // CR LF and CR: three line ends, so two empty lines, which shrink to one.
    struct Case {
        const char* name;
        std::vector<std::u16string> sections;
        std::u16string report;
    } cases[] = {
        {"lines", {u"A:\r\n-\r\n  1.1 x\r\n", u"B:\r\n-\r\n|r|\r\n"},
         u"A:\r\n-\r\n  1.1 x\r\n\r\nB:\r\n-\r\n|r|\r\n"},
        {"header only in the middle and at the end", {u"A\r\n", SectionHeader(u"M"), SectionHeader(u"R")},
         u"A\r\n\r\nM:\r\n--\r\n\r\nR:\r\n--\r\n"},
        {"empty sections left out", {u"", u"A\r\n", u"", u"\r\n\r\n", u"B\r\n", u""}, u"A\r\n\r\nB\r\n"},
        {"no line end after the last line", {u"A", u"B"}, u"A\r\n\r\nB\r\n"},
        {"runs inside a section", {u"A\r\n\r\n\r\n\r\nB\r\n\r\n"}, u"A\r\n\r\nB\r\n"},
        {"lone CR and LF", {u"A\nB\rC\n\r\n\rD"}, u"A\r\nB\r\nC\r\n\r\nD\r\n"},
        {"blank lines are lines", {u"A\r\n  \r\n\r\nB"}, u"A\r\n  \r\n\r\nB\r\n"},
        {"nothing", {u"", u"\r\n"}, u""},
    };
    for (const Case& c : cases) EXPECT_EQ(JoinReportSections(c.sections), c.report) << c.name;
}

// The proc argument holds unit, class and procedure with two bars between them; "Unit1.pas||Other"
// leaves the class empty. An empty string means no procedure. One bar alone would put the same
// text in class and procedure.
TAsmInstruction Ins(std::uint64_t address, std::u16string text, std::u16string proc, int line, int offset,
                    std::uint8_t firstByte = 0x90) {
    TAsmInstruction i;
    i.Address = address;
    i.Text = std::move(text);
    i.FirstByte = firstByte;
    i.HasProcedure = !proc.empty();
    const std::size_t dot = proc.find(u'|');
    i.UnitName = proc.substr(0, dot);
    if (dot != std::u16string::npos) {
        const std::u16string rest = proc.substr(dot + 1);
        const std::size_t dot2 = rest.find(u'|');
        i.ClassName = rest.substr(0, dot2);
        i.ProcedureName = rest.substr(dot2 + 1);
    }
    i.LineNumber = line;
    i.LineOffset = offset;
    return i;
}

// The exception at 401003 lies in Button1Click, so the rows of Other are left out and the
// procedure's heading comes first. A new line number inside it gives a short heading. The 19
// characters of the mov eax row set the comment column, so mov ecx with 17 gets two more blanks.
// The ret past the exception ends the listing, and the nop behind it is dropped.
TEST(ReportLayout, AssemblerListingStartsAtTheLastHeadingAndAlignsComments) {
    const std::vector<TAsmInstruction> listing = {
        Ins(0x400FFE, u"pop ebp", u"Unit1.pas||Other", 10, 3),
        Ins(0x400FFF, u"ret", u"Unit1.pas||Other", 10, 3, 0xC3),
        Ins(0x401000, u"push ebp", u"Unit1.pas|TForm1|Button1Click", 30, 0),
        Ins(0x401001, u"mov ebp,esp", u"Unit1.pas|TForm1|Button1Click", 30, 0),
        Ins(0x401003, u"mov eax,[$00402000]", u"Unit1.pas|TForm1|Button1Click", 31, 1),
        Ins(0x401008, u"mov ecx,$00402010  ; ANSI: 'ab'; UNICODE: ''", u"Unit1.pas|TForm1|Button1Click", 31, 1),
        Ins(0x40100D, u"pop ebp", u"Unit1.pas|TForm1|Button1Click", 32, 2),
        Ins(0x40100E, u"ret", u"Unit1.pas|TForm1|Button1Click", 32, 2, 0xC3),
        Ins(0x40100F, u"nop", u"Unit1.pas|TForm1|Button1Click", 32, 2),
    };
    EXPECT_EQ(AssemblerSectionText(u"Assembler Information", listing, 0x401003, u"<-- EXCEPTION", ReportColumns(4)),
              Join({u"Assembler Information:",
                    u"--------------------------------------------------------",
                    u"; Unit1.TForm1.Button1Click (Line=30 - Offset=0)",
                    u"; ----------------------------------------------",
                    u"00401000  push ebp",
                    u"00401001  mov ebp,esp",
                    u";",
                    u"; Line=31 - Offset=1",
                    u"; ------------------",
                    u"00401003  mov eax,[$00402000]  ; <-- EXCEPTION",
                    u"00401008  mov ecx,$00402010    ; ANSI: 'ab'; UNICODE: ''",
                    u";",
                    u"; Line=32 - Offset=2",
                    u"; ------------------",
                    u"0040100D  pop ebp",
                    u"0040100E  ret"}));
}

TEST(ReportLayout, AssemblerListingStopsAfterTenInstructionsPastTheException) {
    std::vector<TAsmInstruction> listing;
    // There is no ret, so only the limit ends the text: after the exception at 1002 come 1003 to
    // 100C, ten rows, and 100D is cut.
    for (int i = 0; i < 14; ++i) listing.push_back(Ins(0x1000 + std::uint64_t(i), u"nop", u"", 0, 0));
    const std::u16string text =
        AssemblerSectionText(u"Asm", listing, 0x1002, u"<-- EXCEPTION", ReportColumns(8));
    EXPECT_NE(text.find(u"0000000000001002  nop  ; <-- EXCEPTION\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"000000000000100C  nop\r\n"), std::u16string::npos);
    EXPECT_EQ(text.find(u"000000000000100D"), std::u16string::npos);
    // The rule is as long as the exception line, the longest.
    EXPECT_EQ(text.substr(0, 47), u"Asm:\r\n" + std::u16string(38, u'-') + u"\r\n0");
}

// Question marks are padded to the eight places of a number, so the columns hold. The exception
// address and stack pointer do not depend on the registers and are written anyway, and an
// unreadable dump leaves the table heads without rows.
TEST(ReportLayout, CpuSectionWithoutContextOrDump) {
    TCpuSectionData data;
    data.ExceptionAddress = 0x401003;
    data.StackPoint = 0x12FF80;
    EXPECT_EQ(CpuSectionText(data, ReportColumns(4)),
              Join({u"Registers:",
                    u"-----------------------------",
                    u"EAX: ????       EDI: ????    ",
                    u"EBX: ????       ESI: ????    ",
                    u"ECX: ????       EBP: ????    ",
                    u"EDX: ????       ESP: ????    ",
                    u"EIP: ????       FLG: ????    ",
                    u"EXP: 00401003   STK: 0012FF80",
                    u"",
                    u"Stack:               Memory Dump:",
                    u"------------------   ---------------------------------------------------------------------------"}));
}

TEST(ReportLayout, CpuSectionDumpMarksWhatCouldNotBeRead) {
    TCpuSectionData data;
    // The order is that of the text, left then right: EAX, EDI, EBX, ESI, and at the end EIP and
    // the flags.
    data.Registers = std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 0x401003, 0x246};
    data.ExceptionAddress = 0x401003;
    data.StackPoint = 0x12FF80;
    data.DumpReadable = true;
    // The rows confirm a base of 12FF80: slot 15 is 15 * 4 above it, at 12FFBC.
    data.StackBase = DumpStackBase(true, 0x12FF70, 0x12FF80);
    // Slot 3 and byte 17 stay unset and show as question marks. Stack slots run down while code
    // addresses run up, so slot 3 is in row 12 counted from 0, beside 401003 + C0 = 4010C3.
    for (int k = 0; k < 16; ++k)
        if (k != 3) data.StackValues[k] = 0xA0 + std::uint64_t(k);
    for (int b = 0; b < 256; ++b)
        if (b != 17) data.CodeBytes[b] = std::uint8_t(b == 16 ? 'A' : b);
    const std::u16string text = CpuSectionText(data, ReportColumns(4));
    EXPECT_NE(text.find(u"EAX: 00000001   EDI: 00000002\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"EIP: 00401003   FLG: 00000246\r\n"), std::u16string::npos);
    // k = 15 first: the highest stack slot beside the exception address.
    EXPECT_NE(text.find(u"0012FFBC: 000000AF   00401003: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  "
                        u"................\r\n"),
              std::u16string::npos);
    EXPECT_NE(text.find(u"0012FFB8: 000000AE   00401013: 41 ?? 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F  "
                        u"A...............\r\n"),
              std::u16string::npos);
    EXPECT_NE(text.find(u"0012FF8C: ????????   004010C3: "), std::u16string::npos);
    EXPECT_NE(text.find(u"F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF  ................\r\n"),
              std::u16string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
}

TEST(ReportLayout, CpuSection64BitHasRNamesAndWideColumns) {
    TCpuSectionData data;
    std::vector<std::uint64_t> regs(18);
    // A filled high half would show a cut to 32 bits. R8 to R15 are entries 10 to 17, yet they are
    // printed before RIP and the flags, which are entries 8 and 9.
    for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = 0x1111111100000000ull + i;
    data.Registers = regs;
    data.ExceptionAddress = 0x140001000;
    data.StackPoint = 0x7FF00;
    data.DumpReadable = true;
    data.StackBase = 0x7FF00;
    for (int k = 0; k < 16; ++k) data.StackValues[k] = std::uint64_t(k);
    for (int b = 0; b < 256; ++b) data.CodeBytes[b] = 0x90;
    const std::u16string text = CpuSectionText(data, ReportColumns(8));
    // Widths follow from 16 digits: two registers take 5 + 16 + 3 + 5 + 16 = 45, and slot 15 is at
    // 7FF00 + 15 * 8 = 7FF78.
    const std::u16string expectedHead = Join({
        u"Registers:",
        std::u16string(45, u'-'),
        u"RAX: 1111111100000000   RDI: 1111111100000001",
        u"RBX: 1111111100000002   RSI: 1111111100000003",
        u"RCX: 1111111100000004   RBP: 1111111100000005",
        u"RDX: 1111111100000006   RSP: 1111111100000007",
        u"R8 : 111111110000000A   R9 : 111111110000000B",
        u"R10: 111111110000000C   R11: 111111110000000D",
        u"R12: 111111110000000E   R13: 111111110000000F",
        u"R14: 1111111100000010   R15: 1111111100000011",
        u"RIP: 1111111100000008   FLG: 1111111100000009",
        u"EXP: 0000000140001000   STK: 000000000007FF00",
        u"",
        u"Stack:                               Memory Dump:",
        std::u16string(34, u'-') + u"   " + std::u16string(83, u'-'),
        u"000000000007FF78: 000000000000000F   0000000140001000: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  "
        u"................",
    });
    EXPECT_EQ(text.substr(0, expectedHead.size()), expectedHead);
    // Comparing addresses requires both functions to return the one shared object of a width and
    // not a copy.
    EXPECT_EQ(&ReportColumnsOfText(text), &ReportColumns(8));
    EXPECT_EQ(&ReportColumnsOfText(u"EAX: 00000000"), &ReportColumns(4));
}

}  // namespace
