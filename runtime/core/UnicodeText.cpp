/*
 * Converts between UTF-8 and UTF-16 in three ways. The piecewise decoder reads one code point at a
 * time through DecodeOne and turns bad bytes into U+FFFD; Utf8ToUtf16 collects its pieces into one
 * string. TryUtf8ToUtf16 has its own, differently bounded loop that rejects bad input instead of
 * replacing it. Utf16ToUtf8 goes the other way, joining surrogate pairs first.
 */
#include "UnicodeText.h"

namespace tolvane {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// One code point from Bytes at Pos (advanced), or kReplacement for a bad byte.
char32_t DecodeOne(std::string_view bytes, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra;
    char32_t cp;
    // The smallest value that needs this sequence length; anything lower is an overlong form.
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i <= extra; ++i) {
        if (pos + static_cast<std::size_t>(i) >= bytes.size() || (byte(pos + i) & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is decoded
            // afresh: E2 41 gives U+FFFD and then 'A'.
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(pos + static_cast<std::size_t>(i)) & 0x3F);
    }
    // Here too a single byte is consumed: C0 80 decodes to 0, below 0x80, and ends as two U+FFFD,
    // one for each byte.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return cp;
}

}  // namespace

std::size_t TUtf8Decoder::Next(char16_t* out, std::size_t max) noexcept {
    std::size_t n = 0;
    while (pos_ < bytes_.size() && n < max) {
        std::size_t at = pos_;
        const char32_t cp = DecodeOne(bytes_, at);
        if (cp >= 0x10000) {
            // pos_ has not moved yet, so a pair that does not fit is decoded again by the next
            // call.
            if (n + 2 > max) break;
            // U+1F600 less 0x10000 is 0xF600: the upper ten bits 0x3D give D83D, the lower ten
            // 0x200 give DE00.
            out[n++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(cp);
        }
        pos_ = at;
    }
    return n;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    // One unit per byte is enough: a four-byte sequence becomes two units, and a bad byte becomes
    // one.
    out.reserve(bytes.size());
    TUtf8Decoder decoder(bytes);
    char16_t piece[64];
    for (std::size_t got; (got = decoder.Next(piece, std::size(piece))) > 0;) out.append(piece, got);
    return out;
}

bool TryUtf8ToUtf16(std::string_view bytes, std::u16string& text) {
    // Text is filled only by the final move, so every early return leaves it empty.
    text.clear();
    std::u16string out;
    out.reserve(bytes.size());
    const std::size_t size = bytes.size();
    for (std::size_t pos = 0; pos < size;) {
        const unsigned lead = static_cast<unsigned char>(bytes[pos]);
        std::size_t extra;
        char32_t value;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++pos;
            continue;
        }
        if (lead < 0xC0) return false;
        if (lead < 0xE0)
            extra = 1, value = lead & 0x1F;
        else if (lead < 0xF0)
            extra = 2, value = lead & 0x0F;
        else if (lead < 0xF8)
            extra = 3, value = lead & 0x07;
        else if (lead < 0xFC)
            extra = 4, value = lead & 0x03;
        else if (lead < 0xFE)
            extra = 5, value = lead & 0x01;
        else
            return false;
        // size - pos counts the lead byte as well, so E2 82 at the end (extra 2, two bytes left)
        // is refused.
        if (extra >= size - pos) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            const unsigned next = static_cast<unsigned char>(bytes[pos + i]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);  // at most 31 bits: no overflow
        }
        // Longer sequences can exceed the Unicode range: F8 88 80 80 80 spells 0x200000 and fails
        // here.
        if (value > 0x10FFFF) return false;
        if (value >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
        pos += extra + 1;
    }
    text = std::move(out);
    return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i below passes
            // over the second half, which would otherwise be read as a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace tolvane
