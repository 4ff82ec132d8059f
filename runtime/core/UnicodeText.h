// The one place where texts change their form: UTF-8 bytes and UTF-16 texts
// (std::u16string in platform-free code), and Win32 wide strings, whose
// wchar_t is a UTF-16 unit on Windows. Invalid input never fails: each bad
// byte or lone surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

std::u16string Utf8ToUtf16(std::string_view bytes);
std::string Utf16ToUtf8(std::u16string_view text);

// Decodes UTF-8 in pieces without allocating (formatter, debug lines).
class TUtf8Decoder {
public:
    explicit TUtf8Decoder(std::string_view bytes) noexcept : bytes_(bytes) {}
    // Up to Max UTF-16 units into Out (a surrogate pair is never split);
    // 0 at the end of the input.
    std::size_t Next(char16_t* out, std::size_t max) noexcept;

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Checked decoding of UTF-8 from outside (file and debug-information names,
// option texts): every sequence must be complete, with a lead byte of one to
// six bytes and continuation bytes 80..BF, and decode to at most U+10FFFF.
// Overlong forms and encoded surrogates pass as the values they spell. False
// and an empty Text for any other input.
bool TryUtf8ToUtf16(std::string_view bytes, std::u16string& text);

// Win32 wide strings and UTF-16 texts are the same units on Windows.
template <class W = wchar_t>
    requires(sizeof(W) == sizeof(char16_t))
std::basic_string<W> ToWide(std::u16string_view text) {
    return std::basic_string<W>(text.begin(), text.end());
}
template <class W>
    requires(sizeof(W) == sizeof(char16_t))
std::u16string FromWide(std::basic_string_view<W> text) {
    return std::u16string(text.begin(), text.end());
}
template <class W>
    requires(sizeof(W) == sizeof(char16_t))
std::u16string FromWide(const W* text) {
    return text ? FromWide(std::basic_string_view<W>(text)) : std::u16string();
}

}  // namespace tolvane
