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
