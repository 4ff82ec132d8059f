// A small but complete report text for the log-file, XML and RTF tests and
// for report_tool: the general section written by the item writer, call
// stack, modules and processes tables as their formatters lay them out, the
// assembler listing and the CPU section. Each section can be switched off
// (written as its header only).
#pragma once

#include <string>

#include "ELogBuilder.h"
#include "ELogManager.h"

namespace tolvane::errorreport::testing {

// The defaults give the full 32-bit report. The strings go into the general section only; the call
// stack has no setting at all and is the same in every report.
struct TReportFixture {
    std::u16string BugID = u"A1B2C3D4";
    std::u16string Count = u"1";
    // Holds a line break and, in its second line, a colon, so a reader has to cope with a value
    // that continues on another line and looks like a name with a value there.
    std::u16string Message = u"Access violation at address 00401003.\r\nRead of address 00000000: denied";
    std::u16string Language = u"English";
    std::u16string Charset = u"0";
    bool Modules = true;
    bool Processes = true;
    bool AsmAndCpu = true;
    // False leaves out the register values only; the stack and the code dump are still filled in.
    // Without AsmAndCpu it has no effect.
    bool Context = true;
    // Reaches only the column layout of the assembler and CPU sections. The other tables are fixed
    // text with 8-digit addresses, whatever is set here.
    int PointerSize = 4;
};

// Some item names occur under more than one header: ID under Exception and User, Type under
// Exception and Operating System. A reader must look up an item by header and name together.
inline std::u16string FixtureGeneral(const TReportFixture& f) {
    TLogItem item(0);
    item.AddHeader(u"Application");
    item.AddItem(u"Start Date", u"Sat, 12 Dec 2026 10:00:00 +0100");
    item.AddItem(u"Name/Description", u"Midlark.exe - TCP to MIDI");
    item.AddItem(u"Version Number", u"1.2.0.7");
    item.AddHeader(u"Exception");
    item.AddItem(u"Date", u"Sat, 12 Dec 2026 10:05:00 +0100");
    item.AddItem(u"Address", u"00401003");
    item.AddItem(u"Module Name", u"Midlark.exe");
    item.AddItem(u"Module Version", u"1.2.0.7");
    item.AddItem(u"Type", u"EAccessViolation");
    item.AddItem(u"Message", f.Message);
    item.AddItem(u"ID", f.BugID);
    item.AddItem(u"Count", f.Count);
    item.AddItem(u"Status", u"New");
    item.AddItem(u"Note", u"");
    item.AddItem(u"Sent", u"0");
    item.AddHeader(u"User");
    item.AddItem(u"ID", u"anna", false);
    item.AddHeader(u"Active Controls");
    item.AddItem(u"Form Class", u"TForm1", false);
    item.AddHeader(u"Computer");
    item.AddItem(u"Name", u"BUILD-PC");
    item.AddItem(u"Total Memory", u"8589934592 (8 GB)");
    item.AddHeader(u"Operating System");
    item.AddItem(u"Type", u"Microsoft Windows 10");
    item.AddItem(u"Build #", u"19045");
    item.AddItem(u"Update", u"");
    item.AddItem(u"Language", f.Language);
    item.AddItem(u"Charset", f.Charset);
    return u"EmberLog 7.0.6.0  \r\n\r\n" + item.Value();
}

inline std::u16string FixtureCallStack() {
    // The parentheses matter: with braces the string would be built from the two characters 72 and
    // '-', giving "H-" instead of 72 dashes.
    const std::u16string rule(72, u'-');
    return u"Call Stack Information:\r\n" + rule +
           u"\r\n|Address |Module      |Unit      |Class |Procedure   |Line     |\r\n" + rule +
           u"\r\n|*Exception Thread: ID=1234; Priority=0; Class=; [Main]             |\r\n"
           u"|----------------------------------------------------------------------|\r\n"
           u"|00401003|Midlark.exe |Unit1.pas |TForm1|Button1Click|31[1]    |\r\n"
           u"|00401100|Midlark.exe |Unit1.pas |      |@Helper     |44       |\r\n"
           u"|                                                                      |\r\n"
           u"|Running Thread: ID=99; Priority=2; Class=TWorker                     |\r\n"
           u"|----------------------------------------------------------------------|\r\n"
           u"|77001234|ntdll.dll   |          |      |KiUserApc   |         |\r\n" +
           rule + u"\r\n\r\n";
}

inline std::u16string FixtureModules() {
    const std::u16string rule(60, u'-');
    // Cells can be wider than their headings: 1900544 has 7 characters under a Size column of 6.
    // Rows have to be split at the bars, not at the heading's positions.
    return u"Modules Information:\r\n" + rule +
           u"\r\n|Handle  |Name       |Description|Version|Size  |Modified           |Path   |\r\n" + rule +
           u"\r\n|00400000|Midlark.exe|TCP to MIDI|1.2.0.7|204800|2026-12-12 09:00:00|C:\\Apps\\|\r\n"
           u"|77000000|ntdll.dll  |NT Layer   |10.0   |1900544|2026-01-01 00:00:00|C:\\Windows\\|\r\n" +
           rule + u"\r\n\r\n";
}

inline std::u16string FixtureProcesses() {
    const std::u16string rule(60, u'-');
    return u"Processes Information:\r\n" + rule +
           u"\r\n|ID  |Name       |Description|Version|Memory|Priority|Threads|Path|\r\n" + rule +
           u"\r\n|1200|Midlark.exe|TCP to MIDI|1.2.0.7|8192 |Normal  |4      |C:\\Apps\\|\r\n" + rule +
           u"\r\n\r\n";
}

inline std::u16string FixtureAssembler(int pointerSize) {
    std::vector<TAsmInstruction> listing;
    auto add = [&](std::uint64_t a, std::u16string text, int line, std::uint8_t first = 0x90) {
        TAsmInstruction i;
        i.Address = a;
        i.Text = std::move(text);
        i.FirstByte = first;
        i.HasProcedure = true;
        i.UnitName = u"Unit1.pas";
        i.ClassName = u"TForm1";
        i.ProcedureName = u"Button1Click";
        i.LineNumber = line;
        i.LineOffset = line - 30;
        listing.push_back(i);
    };
    add(0x401000, u"push ebp", 30);
    add(0x401001, u"mov ebp,esp", 30);
    add(0x401003, u"mov eax,[$00000000]", 31);
    // The text itself contains semicolons and quotes, so the first semicolon of a row need not
    // begin the exception marker.
    add(0x401008, u"mov ecx,$00402010  ; ANSI: 'ab'; UNICODE: ''", 31);
    add(0x40100D, u"pop ebp", 32);
    add(0x40100E, u"ret", 32, 0xC3);
    // 0x401003 has to be the address of a listed instruction for the marker to have a row, and is
    // repeated in the general, call stack and CPU sections.
    return AssemblerSectionText(u"Assembler Information", listing, 0x401003, u"<-- EXCEPTION",
                                ReportColumns(pointerSize));
}

inline std::u16string FixtureCpu(const TReportFixture& f) {
    TCpuSectionData d;
    if (f.Context) {
        std::vector<std::uint64_t> regs;
        // Eighteen distinct values, 1, 11, 21 up to 111 (hex), so a swapped register shows up.
        for (std::uint64_t i = 0; i < 18; ++i) regs.push_back(0x10 * i + 1);
        d.Registers = regs;
    }
    d.ExceptionAddress = 0x401003;
    d.StackPoint = 0x12FF80;
    d.DumpReadable = true;
    d.StackBase = 0x12FF80;
    for (int k = 0; k < 16; ++k) d.StackValues[k] = 0x00400000 + std::uint64_t(k);
    // Wraps at 256: index 37 gives 259, stored as 3. As 7 is odd, all 256 bytes differ.
    for (int b = 0; b < 256; ++b) d.CodeBytes[b] = std::uint8_t(b * 7);
    return CpuSectionText(d, ReportColumns(f.PointerSize));
}

// The report: the six sections joined as the report builder joins them.
inline std::u16string FixtureReport(const TReportFixture& f = {}) {
    // Six entries in fixed order, whatever is switched off; a section that is off keeps its place
    // as a header.
    return JoinReportSections({FixtureGeneral(f), FixtureCallStack(),
                               f.Modules ? FixtureModules() : SectionHeader(u"Modules Information"),
                               f.Processes ? FixtureProcesses() : SectionHeader(u"Processes Information"),
                               f.AsmAndCpu ? FixtureAssembler(f.PointerSize) : SectionHeader(u"Assembler Information"),
                               f.AsmAndCpu ? FixtureCpu(f) : SectionHeader(u"Registers")});
}

}  // namespace tolvane::errorreport::testing
