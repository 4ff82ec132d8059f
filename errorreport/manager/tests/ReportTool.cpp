// Writes report texts, log files, XML reports and RTF sections for the
// independent checks of check_report.py, and reads log files that the
// checker wrote itself:
//   report_tool write <dir>
//   report_tool xml <log.el> <out.elx>
//   report_tool value <log.el> <entry> <item id>     (the value as UTF-8)
//   report_tool resave <log.el> <out.el>
#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "EDialogRTF.h"
#include "ELogManager.h"
#include "Real64ReportFixture.h"
#include "ReportFixture.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::testing;

namespace {

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
}

void WriteText(const std::string& name, const std::u16string& text) { WriteFile(name, Utf16ToUtf8(text)); }

int Write(const std::string& dir) {
    TRTFSettings rtf;
    rtf.DashWidth = 147;
    for (int width : {4, 8}) {
        const std::string w = std::to_string(width * 8);
        TReportFixture f;
        f.PointerSize = width;
        WriteText(dir + "/report" + w + ".txt", FixtureReport(f));
        WriteText(dir + "/general" + w + ".txt", FixtureGeneral(f));
        WriteText(dir + "/asm" + w + ".txt", FixtureAssembler(width));
        WriteText(dir + "/cpu" + w + ".txt", FixtureCpu(f));
        WriteFile(dir + "/general" + w + ".rtf", ReportTextToRTF(FixtureGeneral(f), rtf));
        WriteFile(dir + "/asm" + w + ".rtf", AssemblerTextToRTF(FixtureAssembler(width), rtf));
        WriteFile(dir + "/cpu" + w + ".rtf", CPUTextToRTF(FixtureCpu(f), rtf));
    }
    // Every section switched off in turn, and a report without context.
    for (int off = 0; off < 4; ++off) {
        TReportFixture f;
        f.Modules = off != 0;
        f.Processes = off != 1;
        f.AsmAndCpu = off != 2;
        f.Context = off != 3;
        f.BugID = u"0000000" + std::u16string(1, u'1' + off);
        TLogFile log;
        log.Append(FixtureReport(f), -1);
        log.Append(FixtureReport(f), -1);
        WriteText(dir + "/report-off" + std::to_string(off) + ".txt", FixtureReport(f));
        WriteFile(dir + "/log-off" + std::to_string(off) + ".el", log.SaveToBytes());
    }
    TLogFile log;
    TReportFixture first, second;
    second.PointerSize = 8;
    second.BugID = u"0BADF00D";
    second.Count = u"3";
    log.Append(FixtureReport(first), -1);
    log.Append(FixtureReport(second), -1);
    WriteText(dir + "/real64.txt", Real64Report());
    WriteFile(dir + "/log.el", log.SaveToBytes());
    WriteFile(dir + "/log.elx", log.XMLFileBytes());
    WriteFile(dir + "/special.rtf", ReportTextToRTF(u"\u00C8 and \u9C40", rtf));
    // Characters that the best fit of a Windows ANSI code page writes as
    // RTF syntax, a digit, a blank or another letter, between plain ones.
    WriteFile(dir + "/bestfit.rtf",
              ReportTextToRTF(u"a\uFF5Bb\uFF10c\u3000d\uFF3Ce\uFF5Df\uFF21g\u2212h\uFF1Di\u0100j", rtf));
    WriteFile(dir + "/lineends.rtf", ReportTextToRTF(u"one\ntwo\rthree\r\nfour\n\rsix\r", rtf));
    // A report whose message holds every kind of character XML 1.0 cannot
    // carry, among characters it can.
    TReportFixture hostile;
    hostile.Message = std::u16string(u"nul\x00" u"bel\x07" u"esc\x1B" u"fffe\xFFFE" u"ffff\xFFFF" u"hi", 24) +
                      char16_t(0xD800) + u"lo" + char16_t(0xDC00) + u"rev" + char16_t(0xDFFF) + char16_t(0xDBFF) +
                      u"end" + char16_t(0xD83D) + u" pair\U0001F600 fffd\xFFFD" u" e000\xE000 <&>\"'\t.";
    TLogFile hostileLog;
    hostileLog.Append(FixtureReport(hostile), -1);
    WriteFile(dir + "/hostile.elx", hostileLog.XMLFileBytes());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // values keep their CR LF
#endif
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 3) return Write(argv[2]);
    if (command == "xml" && argc == 4) {
        TLogFile log;
        log.LoadFromBytes(ReadFile(argv[2]));
        WriteFile(argv[3], log.XMLFileBytes());
        return 0;
    }
    if (command == "value" && argc == 5) {
        TLogFile log;
        log.LoadFromBytes(ReadFile(argv[2]));
        const std::string id = argv[4];
        std::cout << Utf16ToUtf8(log.GetItemValue(std::u16string(id.begin(), id.end()), std::stoi(argv[3])));
        return 0;
    }
    if (command == "resave" && argc == 4) {
        TLogFile log;
        log.LoadFromBytes(ReadFile(argv[2]));
        WriteFile(argv[3], log.SaveToBytes());
        return 0;
    }
    std::cerr << "usage: report_tool write <dir> | xml <el> <elx> | value <el> <n> <id> | resave <el> <el>\n";
    return 2;
}
