// Answers the checks of check_data_tools.py: one request a line on standard
// input, one answer a line on standard output (texts in UTF-8, bytes in
// hexadecimal), so that python's base64, fnmatch, codecs and email modules
// can judge the foundation's data tools.
//   b64enc <hex>            -> Base64 text
//   b64dec <hex>            -> "ok <hex>" or "empty"
//   utf8 <hex>              -> "ok <UTF-16 units, 4 hex digits each>" or "bad"
//   wild <mask hex> <text hex> (UTF-8) -> 1 or 0
//   spans <n>               -> n + 1 lines: FormatTimeSpan of 0 .. n seconds
//   bytes <n>               -> FormatByteSize
//   rfc <y> <m> <d> <h> <n> <s> <zone hhmm> -> DateTimeToRFC822
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "EEncoding.h"
#include "EInfoFormat.h"
#include "ETools.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string ToHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, a, b;
        in >> command;
        if (command == "b64enc") {
            in >> a;
            std::cout << EncodeBase64(FromHex(a)) << '\n';
        } else if (command == "b64dec") {
            in >> a;
            const std::string data = DecodeBase64Ansi(FromHex(a));
            std::cout << (data.empty() ? std::string("empty") : "ok " + ToHex(data)) << '\n';
        } else if (command == "utf8") {
            in >> a;
            std::u16string text;
            if (!TryUTF8ToUnicode(FromHex(a), text)) {
                std::cout << "bad\n";
                continue;
            }
            std::cout << "ok ";
            char unit[8];
            for (const char16_t c : text) {
                std::snprintf(unit, sizeof unit, "%04x", unsigned(c));
                std::cout << unit;
            }
            std::cout << '\n';
        } else if (command == "wild") {
            in >> a >> b;
            std::cout << (WildcardMatch(Utf8ToUtf16(FromHex(a)), Utf8ToUtf16(FromHex(b))) ? 1 : 0) << '\n';
        } else if (command == "spans") {
            long n = 0;
            in >> n;
            for (long s = 0; s <= n; ++s) std::cout << Utf16ToUtf8(FormatTimeSpan(s / 86400.0)) << '\n';
        } else if (command == "bytes") {
            long long n = 0;
            in >> n;
            std::cout << Utf16ToUtf8(FormatByteSize(n)) << '\n';
        } else if (command == "rfc") {
            int y, m, d, h, n, s, zone;
            in >> y >> m >> d >> h >> n >> s >> zone;
            std::cout << Utf16ToUtf8(DateTimeToRFC822(EncodeDateTime(y, m, d, h, n, s), zone)) << '\n';
        } else {
            std::cout << "unknown\n";
        }
    }
    return 0;
}
