// Drives the senders for the Wine tests (check_mail_client.py).
//   mail_send_tool send NAME=HEX ...   options (property names; "_" names are
//                                      run-time values) with values as hex of
//                                      UTF-8 (NAME@=PATH: the UTF-8 text of a
//                                      file); sends through option
//                                      SenderClasses and prints
//                                      "result XXXXXXXX code" once the
//                                      programs it started have ended
//   mail_send_tool argv HEX ...        prints the arguments of each command line
//                                      by our reading and by
//                                      CommandLineToArgvW, one "ours"/"system"
//                                      line each, arguments as hex
// Variables of the templates and of the registered command come from the
// process environment.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ChildProcesses.h"
#include "EClassesBase.h"
#include "ESendMailShell.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

std::u16string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return Utf8ToUtf16(bytes);
}

std::string ToHex(std::u16string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : Utf16ToUtf8(text)) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::u16string Environment(std::u16string_view name) {
    const std::wstring wide = ToWide<wchar_t>(name);
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    return FromWide(std::wstring_view(value));
}

int Send(int argc, char** argv) {
    ESendMailShellStart();
    auto options = CreateObject<TEmberModuleOptions>();
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        const bool fromFile = eq > 0 && arg[eq - 1] == '@';
        const std::u16string name = Utf8ToUtf16(arg.substr(0, fromFile ? eq - 1 : eq));
        std::u16string value;
        if (fromFile) {
            std::ifstream file(arg.substr(eq + 1), std::ios::binary);
            value = Utf8ToUtf16(std::string(std::istreambuf_iterator<char>(file), {}));
        } else {
            value = FromHex(std::string_view(arg).substr(eq + 1));
        }
        if (name.starts_with(u"_"))
            options->SetNamedString(name, value);
        else if (name == u"SendShellEncode" || name == u"SendShellUTF8" || name == u"SendShellUseShellExecute")
            options->SetBool(name, value == u"1");
        else
            options->SetString(name, value);
    }
    TSendCallbacks callbacks;
    callbacks.GetEnvVariable = [](std::u16string_view name) { return Environment(name); };
    TResponse response;
    SendBugReportWithSenders(*options, nullptr, response, callbacks);
    fixtures::WaitForChildren();
    std::printf("result %08X %d\n", static_cast<unsigned>(response.SendResult), response.ErrorCode);
    return 0;
}

void Arguments(const char* hex) {
    const std::u16string line = FromHex(hex);
    std::string ours = "ours", system = "system";
    for (const std::u16string& arg : CommandLineArguments(line)) ours += " " + ToHex(arg) + ".";
    int count = 0;
    if (wchar_t** args = CommandLineToArgvW(ToWide<wchar_t>(line).c_str(), &count)) {
        for (int i = 0; i < count; ++i) system += " " + ToHex(FromWide(std::wstring_view(args[i]))) + ".";
        LocalFree(args);
    }
    std::printf("%s\n%s\n", ours.c_str(), system.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::string(argv[1]) == "send") return Send(argc, argv);
        if (argc >= 3 && std::string(argv[1]) == "argv") {
            for (int i = 2; i < argc; ++i) Arguments(argv[i]);
            return 0;
        }
    } catch (const Exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    std::printf("usage: mail_send_tool send NAME=HEX ... | argv HEX ...\n");
    return 2;
}
