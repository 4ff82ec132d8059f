/*
 * Converts text to and from bytes in UTF-16, UTF-8 and the ANSI code page, and encodes bytes as
 * Base64 or percent escapes. The TEncoding objects are shared, stateless instances, each naming
 * its own byte-order mark. DetectBufferEncodingDef compares these marks with the start of a
 * buffer, DecodeTextBuffer skips the mark found and decodes the rest, and EncodeTextBuffer writes
 * the mark back in front.
 */
#include "EEncoding.h"

#include <algorithm>
#include <array>

#include "EConsts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Works on single 16-bit units, so surrogate pairs pass through unchecked. Bytes are placed by
// shifts and not by copying memory, which makes the result independent of the machine's byte
// order: U+20AC is AC 20 in little-endian and 20 AC in big-endian form.
class TUnicodeEncoding final : public TEncoding {
public:
    explicit TUnicodeEncoding(bool bigEndian) : bigEndian_(bigEndian) {}
    std::string_view Preamble() const override { return bigEndian_ ? BOM_UTF16_BE : BOM_UTF16_LE; }
    std::string GetBytes(std::u16string_view text) const override {
        std::string bytes(text.size() * 2, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto low = static_cast<char>(text[i] & 0xFF), high = static_cast<char>(text[i] >> 8);
            bytes[2 * i] = bigEndian_ ? high : low;
            bytes[2 * i + 1] = bigEndian_ ? low : high;
        }
        return bytes;
    }
    std::u16string GetString(std::string_view bytes) const override {
        std::u16string text(bytes.size() / 2, u'\0');  // an odd last byte is no character
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto first = static_cast<unsigned char>(bytes[2 * i]);
            const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
            text[i] = static_cast<char16_t>(bigEndian_ ? (first << 8) | second : (second << 8) | first);
        }
        return text;
    }

private:
    bool bigEndian_;
};

class TUTF8Encoding final : public TEncoding {
public:
    std::string_view Preamble() const override { return BOM_UTF8; }
    std::string GetBytes(std::u16string_view text) const override { return Utf16ToUtf8(text); }
    std::u16string GetString(std::string_view bytes) const override { return Utf8ToUtf16(bytes); }
};

class TAnsiEncoding final : public TEncoding {
public:
    // Without a mark this encoding cannot be recognised from a buffer; it is used as the default
    // or when the caller names it.
    std::string_view Preamble() const override { return {}; }
    std::string GetBytes(std::u16string_view text) const override { return TextToAnsi(text); }
    std::u16string GetString(std::string_view bytes) const override { return AnsiToText(bytes); }
};

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One entry per byte value: the alphabet's characters give 0..63, every
// other byte (the "=" and everything from 128 up included) gives 255.
constexpr std::array<std::uint8_t, 256> kBase64Decode = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(255);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return table;
}();

bool IsUrlSafe(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

const TEncoding& TEncoding::Unicode() {
    // Built on first use, which C++ makes thread-safe for local statics. The object stays at one
    // address, so callers may keep pointers to it.
    static const TUnicodeEncoding instance(false);
    return instance;
}
const TEncoding& TEncoding::BigEndianUnicode() {
    static const TUnicodeEncoding instance(true);
    return instance;
}
const TEncoding& TEncoding::UTF8() {
    static const TUTF8Encoding instance;
    return instance;
}
const TEncoding& TEncoding::Default() {
    static const TAnsiEncoding instance;
    return instance;
}

// Rounds up to whole groups of three bytes: 1 to 3 bytes need 4 characters, 4 bytes need 8.
std::int64_t Base64EncodedSize(std::int64_t inSize) { return (inSize + 2) / 3 * 4; }

std::int64_t Base64DecodedSize(std::string_view text, std::int64_t len) {
    if (len <= 0 || len % 4 != 0 || static_cast<std::uint64_t>(len) > text.size()) return 0;
    std::int64_t size = len / 4 * 3;
    // The last but one character is tested first, since "=" there means two padding characters.
    // For Len 8 ending in "==" the size is 6 - 2 = 4. The other characters are not checked here.
    if (text[static_cast<std::size_t>(len - 2)] == '=')
        size -= 2;
    else if (text[static_cast<std::size_t>(len - 1)] == '=')
        size -= 1;
    return size;
}

std::string EncodeBase64(std::string_view data) {
    std::string out;
    out.reserve(static_cast<std::size_t>(Base64EncodedSize(static_cast<std::int64_t>(data.size()))));
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes are regrouped into four 6-bit values. The bytes 77, 97, 110 give 19, 22, 5,
        // 46, which is "TWFu".
        const unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
        out += kBase64Alphabet[b0 >> 2];
        out += kBase64Alphabet[((b0 << 4) & 0x3F) | (b1 >> 4)];
        out += kBase64Alphabet[((b1 & 0xF) << 2) | (b2 >> 6)];
        out += kBase64Alphabet[b2 & 0x3F];
    }
    // The missing low bits of a short last group are zero: 77 alone gives "TQ==", 77 and 97 give
    // "TWE=".
    if (data.size() - i == 1) {
        const unsigned b0 = byte(i);
        out += kBase64Alphabet[b0 >> 2];
        out += kBase64Alphabet[(b0 << 4) & 0x3F];
        out += "==";
    } else if (data.size() - i == 2) {
        const unsigned b0 = byte(i), b1 = byte(i + 1);
        out += kBase64Alphabet[b0 >> 2];
        out += kBase64Alphabet[((b0 << 4) & 0x3F) | (b1 >> 4)];
        out += kBase64Alphabet[(b1 & 0xF) << 2];
        out += '=';
    }
    return out;
}

std::string DecodeBase64Ansi(std::string_view text) {
    const std::size_t len = text.size();
    if (len == 0 || len % 4 != 0) return {};
    // Only the last group may end in padding: "xx==" or "xxx=".
    std::size_t padding = 0;
    if (text[len - 1] == '=') padding = text[len - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(len / 4 * 3);
    for (std::size_t group = 0; group < len; group += 4) {
        // Only the last group has fewer digits. A "=" in a digit position is looked up like any
        // character, gives 255 and makes the whole result empty.
        const std::size_t digits = group + 4 == len ? 4 - padding : 4;
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t sextet = 0;
            if (k < digits) {
                sextet = kBase64Decode[static_cast<unsigned char>(text[group + k])];
                if (sextet == 255) return {};
            }
            // Padding adds zero bits, so the value is 24 bits wide in every group and the first
            // byte is always in bits 16 to 23. "TQ==" gives 77 there, and the two bytes without
            // digits are not written.
            value = (value << 6) | sextet;
        }
        out += static_cast<char>(value >> 16);
        if (digits > 2) out += static_cast<char>(value >> 8);
        if (digits > 3) out += static_cast<char>(value);
    }
    return out;
}

std::string DecodeBase64(std::u16string_view text) {
    std::string narrow(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Narrowing would cut U+0141 to 0x41, a valid "A", so such characters must be refused
        // before the cast.
        if (text[i] >= 0x80) return {};  // outside the alphabet in any code page
        narrow[i] = static_cast<char>(text[i]);
    }
    return DecodeBase64Ansi(narrow);
}

std::string URLEncodeAnsi(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        // Unsigned, because a negative char would give a wrong index into kHex. The byte E9
        // becomes "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (IsUrlSafe(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string URLEncodeUTF8(std::u16string_view s) { return URLEncodeAnsi(Utf16ToUtf8(s)); }

std::u16string DecodeUTF8OrAnsi(std::string_view s) {
    if (s.empty()) return {};
    // Pure ASCII is valid UTF-8 too, so this test has to come before the UTF-8 attempt to have any
    // effect.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return AnsiToText(s);
    std::u16string text;
    if (TryUtf8ToUtf16(s, text)) return text;
    return AnsiToText(s);
}

std::u16string DecodeUTF8WithBOM(std::string_view s) {
    // Only the mark selects UTF-8 here; UTF-8 text without it is read as ANSI, unlike in
    // DecodeUTF8OrAnsi.
    if (s.size() > 2 && s.starts_with(BOM_UTF8)) return Utf8ToUtf16(s.substr(BOM_UTF8.size()));
    return AnsiToText(s);
}

bool BytesStartWith(std::string_view buffer, std::string_view prefix) { return buffer.starts_with(prefix); }

std::size_t DetectBufferEncodingDef(std::string_view buffer, const TEncoding*& encoding,
                                    const TEncoding* byDefault) {
    // An encoding given by the caller is kept even if the buffer starts with another one's mark;
    // only its own mark is counted for skipping.
    if (encoding) {
        const std::string_view preamble = encoding->Preamble();
        return !preamble.empty() && BytesStartWith(buffer, preamble) ? preamble.size() : 0;
    }
    for (const TEncoding* candidate : {&TEncoding::Unicode(), &TEncoding::BigEndianUnicode(), &TEncoding::UTF8()}) {
        if (BytesStartWith(buffer, candidate->Preamble())) {
            encoding = candidate;
            return candidate->Preamble().size();
        }
    }
    // With a nil default the caller's pointer stays nil when no mark is found.
    encoding = byDefault;
    return 0;
}

std::size_t DetectBufferEncoding(std::string_view buffer, const TEncoding*& encoding) {
    return DetectBufferEncodingDef(buffer, encoding, &TEncoding::Default());
}

std::u16string DecodeTextBuffer(std::string_view bytes, const TEncoding* encoding) {
    // Encoding is this function's own copy of the pointer. Detection fills it when it is nil, with
    // the ANSI encoding as the last resort, so it can be used below.
    const std::size_t start = DetectBufferEncoding(bytes, encoding);
    return encoding->GetString(bytes.substr(start));
}

std::string EncodeTextBuffer(std::u16string_view text, const TEncoding* encoding) {
    if (!encoding) encoding = &TEncoding::Default();
    std::string bytes(encoding->Preamble());
    bytes += encoding->GetBytes(text);
    return bytes;
}

}  // namespace tolvane::errorreport
