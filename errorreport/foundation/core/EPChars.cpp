/*
 * Measures, searches, compares, copies and quotes UTF-16 text, mostly through raw pointers. The
 * searches end in PCharPosN, which works by explicit lengths and so also serves string views
 * without a terminator. PCharAlloc, PCharNew and PCharFree share a hidden 4-byte prefix, so a
 * block from the first two must go back through the third.
 */
#include "EPChars.h"

#include <cstring>
#include <string>

#include "MemoryManager.h"

namespace tolvane::errorreport {

// The upper five bits of b pick the byte and the lower three the bit: 65 is bit 1 of byte 8.
bool IsByteInSet(std::uint8_t b, const TByteSet& set) noexcept { return (set.Bits[b >> 3] >> (b & 7)) & 1; }

bool IsCharInByteSet(char16_t c, const TByteSet& set) noexcept {
    // The range test must precede the narrowing, or 0x0141 would be looked up as 0x41.
    return c < 256 && IsByteInSet(static_cast<std::uint8_t>(c), set);
}

std::size_t AnsiPCharLength(const char* p) noexcept { return p ? std::strlen(p) : 0; }

std::size_t PCharLength(const char16_t* p) noexcept { return p ? std::char_traits<char16_t>::length(p) : 0; }

const char16_t* PCharEnd(const char16_t* p) noexcept { return p ? p + PCharLength(p) : nullptr; }

char16_t* PCharMove(char16_t* dest, const char16_t* source, std::size_t count) noexcept {
    // count is in characters and no terminator is added; memmove allows the two ranges to overlap.
    if (count && dest && source) std::memmove(dest, source, count * sizeof(char16_t));
    return dest;
}

int PCharCompareN(const char16_t* a, const char16_t* b, std::size_t maxLen) noexcept {
    // nil sorts before any text and equals nil: nil against a text gives 0 - 1 = -1.
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    for (std::size_t i = 0; i < maxLen; ++i) {
        if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
        if (a[i] == 0) break;
    }
    return 0;
}

const char16_t* PCharScan(const char16_t* p, char16_t c) noexcept {
    if (!p) return nullptr;
    for (;; ++p) {
        // Compared before the terminator test, so that a search for 0 finds the terminator.
        if (*p == c) return p;
        if (*p == 0) return nullptr;
    }
}

const char16_t* PCharPos(const char16_t* p, const char16_t* sub) noexcept {
    if (!p || !sub || !*p || !*sub) return nullptr;
    return PCharPosN(p, sub, PCharLength(p), PCharLength(sub));
}

const char16_t* PCharPosN(const char16_t* p, const char16_t* sub, std::size_t len, std::size_t subLen) noexcept {
    if (!p || !sub || len == 0 || subLen == 0 || subLen > len) return nullptr;
    for (std::size_t i = 0; i + subLen <= len; ++i) {
        if (p[i] == 0) continue;
        if (PCharCompareN(p + i, sub, subLen) == 0) return p + i;
    }
    return nullptr;
}

std::size_t PosOfString(std::u16string_view sub, std::u16string_view s) noexcept {
    const char16_t* at = PCharPosN(s.data(), sub.data(), s.size(), sub.size());
    // The pointer distance is 0-based, so 1 is added: "b" in "abc" gives 2, leaving 0 free for
    // absent.
    return at ? static_cast<std::size_t>(at - s.data()) + 1 : 0;
}

char16_t* PCharAlloc(std::size_t size) noexcept {
    // Five characters need 5 * 2 + 4 = 14 bytes, and 14 is what the prefix records.
    const std::size_t bytes = size * sizeof(char16_t) + 4;
    auto* block = static_cast<unsigned char*>(GetMem(static_cast<NativeInt>(bytes)));
    const std::uint32_t stored = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &stored, 4);
    return reinterpret_cast<char16_t*>(block + 4);
}

void PCharFree(char16_t* p) noexcept {
    if (p) FreeMem(reinterpret_cast<unsigned char*>(p) - 4);
}

char16_t* PCharNew(const char16_t* p) noexcept {
    if (!p) return nullptr;
    // The terminator is counted in, so the move copies it as well.
    const std::size_t n = PCharLength(p) + 1;
    return PCharMove(PCharAlloc(n), p, n);
}

UnicodeString QuoteString(std::u16string_view s, char16_t quote) {
    std::u16string out;
    out.reserve(s.size() + 2);
    out += quote;
    for (char16_t c : s) {
        out += c;
        // With the quote ', the text a'b becomes 'a''b'.
        if (c == quote) out += quote;
    }
    out += quote;
    return UnicodeString(out);
}

UnicodeString ExtractQuotedString(const char16_t*& cursor, char16_t quote) {
    // A quote of 0 is refused because it would match the terminator, and the scan would then start
    // behind the end of the text.
    if (!cursor || *cursor != quote || quote == 0) return UnicodeString();
    std::u16string out;
    const char16_t* p = cursor + 1;
    for (; *p; ++p) {
        if (*p == quote) {
            // p[1] may be read because *p is a quote and not the terminator; at worst p[1] is the
            // terminator, which closes the text.
            if (p[1] != quote) {
                ++p;  // past the closing quote
                cursor = p;
                return UnicodeString(out);
            }
            ++p;  // a doubled quote stands for one
        }
        out += *p;
    }
    cursor = p;  // no closing quote: on the terminator
    return UnicodeString(out);
}

int CompareStrOrdinal(std::u16string_view a, std::u16string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    // When one text is a prefix of the other, the shorter sorts first: "ab" against "abc" gives
    // -1.
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

}  // namespace tolvane::errorreport
