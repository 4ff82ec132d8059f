// The ANSI code page of the native builds: ISO 8859-1, whose bytes are the
// first 256 code points. The Windows builds use the system's ANSI code page
// (win/EEncodingWin.cpp).
#include "EEncoding.h"

namespace tolvane::errorreport {

std::u16string AnsiToText(std::string_view bytes) {
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
    return text;
}

std::string TextToAnsi(std::u16string_view text) {
    std::string bytes(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = text[i] < 0x100 ? static_cast<char>(text[i]) : '?';
    return bytes;
}

int AnsiByteOf(char16_t character) { return character < 0x100 ? int(character) : -1; }

}  // namespace tolvane::errorreport
