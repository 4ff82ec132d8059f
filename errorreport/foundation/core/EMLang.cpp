/*
 * Byte-wise trimming and 1-based searching of ANSI text, without regard to multi-byte characters.
 */
#include "EMLang.h"

namespace tolvane::errorreport {

std::string TrimAnsiString(std::string_view s) {
    // The cast keeps bytes from 128 up out of the trim: as a signed char they would be negative
    // and pass as blanks.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::size_t AnsiPosFrom(std::string_view subStr, std::string_view s, std::int64_t offset) {
    if (subStr.empty() || s.empty() || offset < 1 || offset > static_cast<std::int64_t>(s.size())) return 0;
    const std::size_t at = s.find(subStr, static_cast<std::size_t>(offset - 1));
    return at == std::string_view::npos ? 0 : at + 1;
}

}  // namespace tolvane::errorreport
