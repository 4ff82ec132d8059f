// A program with the foundation's units that runs one data-tool request
// given on its command line and prints the answer, for check_data_tools_win.py
// (which reads the registry with "reg query", INI files with configparser,
// code pages with iconv and byte-order marks with od). Texts travel as UTF-8
// in hexadecimal, paths as they are.
//   write-config <section> <name> <value>      the store chosen at start-up
//   read-config <section> <name> <default>     -> value
//   ini-write <file> <section> <name> <value>  the INI back end
//   ini-read <file> <section> <name> <default> -> value
//   ini-multi <file> <section> <count name> <base name> <text>
//   decode-cp <code page> <bytes hex>          -> UTF-16LE hex
//   encode-cp <code page> <UTF-16LE hex>       -> bytes hex
//   save-text <file> <none|ansi|utf8|utf16|utf16be> <append 0|1> <text>
//   deltree <path>                             -> 1 or 0
//   zone                                       -> hhmm, then the mail date of now
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EConfigWin.h"
#include "EEncodingWin.h"
#include "EInfoFormatWin.h"
#include "EToolsWin.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

__attribute__((init_priority(101))) TProgramUnits gUnits(kFoundationUnits, &SafeExec);

std::string FromHex(std::u16string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.begin() + i, hex.begin() + i + 2), nullptr, 16));
    return bytes;
}

std::string ToHex(std::string_view bytes) {
    std::string hex;
    char two[3];
    for (const char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        hex += two;
    }
    return hex;
}

std::u16string Text(std::u16string_view hex) { return Utf8ToUtf16(FromHex(hex)); }

void Print(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

const TEncoding* EncodingNamed(std::u16string_view name) {
    if (name == u"ansi") return &TEncoding::Default();
    if (name == u"utf8") return &TEncoding::UTF8();
    if (name == u"utf16") return &TEncoding::Unicode();
    if (name == u"utf16be") return &TEncoding::BigEndianUnicode();
    return nullptr;
}

int Run(const std::vector<std::u16string>& a) {
    const std::u16string& command = a.at(0);
    if (command == u"write-config") {
        WriteConfigString(a.at(1), a.at(2), Text(a.at(3)));
    } else if (command == u"read-config") {
        Print(ToHex(Utf16ToUtf8(ReadConfigString(a.at(1), a.at(2), Text(a.at(3))))));
    } else if (command == u"ini-write") {
        SetConfigStorage(false, a.at(1));
        WriteConfigString(a.at(2), a.at(3), Text(a.at(4)));
    } else if (command == u"ini-read") {
        SetConfigStorage(false, a.at(1));
        Print(ToHex(Utf16ToUtf8(ReadConfigString(a.at(2), a.at(3), Text(a.at(4))))));
    } else if (command == u"ini-multi") {
        WriteIniMultiLineValue(a.at(1), a.at(2), a.at(3), Text(a.at(5)), a.at(4));
    } else if (command == u"decode-cp") {
        const std::u16string text = DecodeCodePage(FromHex(a.at(2)), std::stoul(Utf16ToUtf8(a.at(1))));
        Print(ToHex(TEncoding::Unicode().GetBytes(text)));
    } else if (command == u"encode-cp") {
        const std::u16string text = TEncoding::Unicode().GetString(FromHex(a.at(2)));
        Print(ToHex(EncodeCodePage(text, std::stoul(Utf16ToUtf8(a.at(1))))));
    } else if (command == u"save-text") {
        SaveTextFile(a.at(1), Text(a.at(4)), EncodingNamed(a.at(2)), a.at(3) == u"1");
    } else if (command == u"deltree") {
        Print(DelTree(a.at(1), false) ? "1" : "0");
    } else if (command == u"zone") {
        Print(std::to_string(TimeZoneBiasHHMM()));
        Print(Utf16ToUtf8(DateTimeToRFC822(NowDateTime())));
    } else {
        return 2;
    }
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) args.push_back(FromWide(argv[i]));
    LocalFree(argv);
    if (args.empty()) return 2;
    try {
        const int code = Run(args);
        std::fflush(stdout);
        return code;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", std::string(e.ClassName()).c_str(), e.what());
        return 1;
    }
}
