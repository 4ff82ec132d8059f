// Code-page conversion through the system's code-page functions: the ANSI
// code page of the encodings and the code pages asked for by name. Built
// into the platform-free library's Windows form (the native form reads ANSI
// as ISO 8859-1, core/EEncodingAnsiStd.cpp).
#include <windows.h>

#include <climits>

#include "EEncodingWin.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

void CheckLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw ERangeError();
}

}  // namespace

std::u16string AnsiToText(std::string_view bytes) { return DecodeCodePage(bytes, CP_ACP); }

std::string TextToAnsi(std::u16string_view text) { return EncodeCodePage(text, CP_ACP); }

int AnsiByteOf(char16_t character) {
    // Without best fit the system gives its default character for what the
    // code page lacks (and refuses the flag for UTF-8); only a single byte
    // that reads back as the character counts.
    const auto wide = static_cast<WCHAR>(character);
    char bytes[4] = {};
    BOOL usedDefault = FALSE;
    const UINT codePage = GetACP();
    const bool utf8 = codePage == CP_UTF8;
    const int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, &wide, 1, bytes, sizeof bytes, nullptr,
                                      utf8 ? nullptr : &usedDefault);
    if (n != 1 || usedDefault) return -1;
    WCHAR back = 0;
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, 1, &back, 1) != 1 || back != wide) return -1;
    return static_cast<unsigned char>(bytes[0]);
}

std::u16string DecodeCodePage(std::string_view s, std::uint32_t codePage) {
    if (s.empty()) return {};
    CheckLength(s.size());
    const int size = static_cast<int>(s.size());
    const int length = MultiByteToWideChar(codePage, 0, s.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    const int got = MultiByteToWideChar(codePage, 0, s.data(), size, reinterpret_cast<LPWSTR>(text.data()), length);
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

std::string EncodeCodePage(std::u16string_view s, std::uint32_t codePage) {
    if (s.empty()) return {};
    CheckLength(s.size());
    const auto* wide = reinterpret_cast<LPCWSTR>(s.data());
    const int size = static_cast<int>(s.size());
    const int length = WideCharToMultiByte(codePage, 0, wide, size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string bytes(static_cast<std::size_t>(length), '\0');
    const int got = WideCharToMultiByte(codePage, 0, wide, size, bytes.data(), length, nullptr, nullptr);
    bytes.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return bytes;
}

}  // namespace tolvane::errorreport
