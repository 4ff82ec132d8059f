// Text to bytes and back for the exception-reporting library (unit
// EEncoding, platform-free part): the text encodings with their byte-order
// marks and their recognition, Base64 and URL encoding, and the reading of
// byte strings that may be UTF-8 or ANSI. Used by the option files, the
// log-file and debug-information readers, the archive packer and the mail
// launcher. Code pages, locales and text files are in win/EEncodingWin.h.
// Byte strings (ANSI texts, byte arrays) are std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

// The ANSI code page's reading of bytes and writing of texts (the system's
// ANSI code page on Windows; natively ISO 8859-1, "?" for what it lacks).
std::u16string AnsiToText(std::string_view bytes);
std::string TextToAnsi(std::u16string_view text);
// The one byte that stands for Character in the ANSI code page and reads
// back as that very character; -1 when there is none (the character would
// become a look-alike of the code page's "best fit", its default character
// or two bytes).
int AnsiByteOf(char16_t character);

// One text encoding with its byte-order mark (preamble). The four shared
// instances are the runtime's; nil stands for "none given".
class TEncoding {
public:
    virtual ~TEncoding() = default;
    virtual std::string_view Preamble() const = 0;
    virtual std::string GetBytes(std::u16string_view text) const = 0;
    virtual std::u16string GetString(std::string_view bytes) const = 0;

    static const TEncoding& Unicode();           // UTF-16 little-endian, FF FE
    static const TEncoding& BigEndianUnicode();  // UTF-16 big-endian, FE FF
    static const TEncoding& UTF8();              // EF BB BF; bad bytes read as U+FFFD
    static const TEncoding& Default();           // the ANSI code page, no mark
};

// --- Base64 (RFC 4648 alphabet, "=" padding, no line breaks) ---

std::int64_t Base64EncodedSize(std::int64_t inSize);
// 0 when Len is 0 or not a multiple of 4; else Len / 4 * 3 less the padding.
std::int64_t Base64DecodedSize(std::string_view text, std::int64_t len);
std::string EncodeBase64(std::string_view data);
// The decoded bytes; empty for a length that is not a multiple of 4, a
// character outside the alphabet, or a "=" anywhere but at the end of the
// last group ("xx==" or "xxx=").
std::string DecodeBase64Ansi(std::string_view text);
std::string DecodeBase64(std::u16string_view text);

// --- URL encoding: "-", ".", "_", letters and digits stay, every other byte is "%XX" ---

std::string URLEncodeAnsi(std::string_view s);
std::string URLEncodeUTF8(std::u16string_view s);

// --- Bytes that may be UTF-8 ---

// Pure 7-bit text as it is; otherwise checked UTF-8 when it is valid, else ANSI.
std::u16string DecodeUTF8OrAnsi(std::string_view s);
// UTF-8 after a UTF-8 byte-order mark (bad bytes as U+FFFD), else ANSI.
std::u16string DecodeUTF8WithBOM(std::string_view s);

// --- Byte-order marks ---

bool BytesStartWith(std::string_view buffer, std::string_view prefix);
// With Encoding given: the length of its preamble when Buffer starts with
// it, else 0. Without: Encoding := the first of UTF-16 LE, UTF-16 BE and
// UTF-8 whose preamble starts Buffer (and its length), else Default and 0.
std::size_t DetectBufferEncodingDef(std::string_view buffer, const TEncoding*& encoding, const TEncoding* byDefault);
std::size_t DetectBufferEncoding(std::string_view buffer, const TEncoding*& encoding);
// The text of Bytes in Encoding (nil: detected), without its preamble.
std::u16string DecodeTextBuffer(std::string_view bytes, const TEncoding* encoding);
// The preamble of Encoding (nil: ANSI) followed by the encoded text.
std::string EncodeTextBuffer(std::u16string_view text, const TEncoding* encoding);

}  // namespace tolvane::errorreport
