// Routines on zero-terminated UTF-16 and ANSI texts and string comparisons
// (unit EPChars), for the facility's lowest units, which run before the
// runtime's string units. "nil" is a null pointer; every routine accepts it.
// Texts that a routine reads up to a terminator must have one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "UnicodeString.h"

namespace tolvane::errorreport {

// A set of byte values: bit B is bit B mod 8 of byte B div 8.
struct TByteSet {
    std::uint8_t Bits[32] = {};
    constexpr TByteSet() = default;
    constexpr TByteSet(std::initializer_list<std::uint8_t> members) {
        for (std::uint8_t m : members) Include(m);
    }
    constexpr void Include(std::uint8_t b) { Bits[b >> 3] = static_cast<std::uint8_t>(Bits[b >> 3] | (1u << (b & 7))); }
};

bool IsByteInSet(std::uint8_t b, const TByteSet& set) noexcept;
bool IsCharInByteSet(char16_t c, const TByteSet& set) noexcept;

std::size_t AnsiPCharLength(const char* p) noexcept;
std::size_t PCharLength(const char16_t* p) noexcept;
// The terminator's address (nil for nil).
const char16_t* PCharEnd(const char16_t* p) noexcept;
char16_t* PCharMove(char16_t* dest, const char16_t* source, std::size_t count) noexcept;
// Ordinal comparison of at most MaxLen characters: the difference of the
// first unequal characters; 0 when equal up to MaxLen or a common terminator.
int PCharCompareN(const char16_t* a, const char16_t* b, std::size_t maxLen) noexcept;
// The first C in P; searching for 0 gives the terminator; nil when absent.
const char16_t* PCharScan(const char16_t* p, char16_t c) noexcept;
inline const char16_t* FindCharInPChar(const char16_t* p, char16_t c) noexcept { return PCharScan(p, c); }
// The first occurrence of Sub in P; nil for nil or empty arguments or a Sub longer than P.
const char16_t* PCharPos(const char16_t* p, const char16_t* sub) noexcept;
inline const char16_t* FindSubstringInPChar(const char16_t* p, const char16_t* sub) noexcept {
    return PCharPos(p, sub);
}
// The first position within the first Len characters of P where SubLen
// characters equal Sub, skipping positions that hold 0; nil when none, when
// Len or SubLen is 0 or when SubLen exceeds Len.
const char16_t* PCharPosN(const char16_t* p, const char16_t* sub, std::size_t len, std::size_t subLen) noexcept;
// The 1-based position of Sub in S, 0 when absent.
std::size_t PosOfString(std::u16string_view sub, std::u16string_view s) noexcept;

// A block of Size characters from the memory manager behind a 4-byte prefix
// that holds the block's size in bytes (prefix included); the address after
// the prefix. PCharFree gives such a block back (nil: nothing).
char16_t* PCharAlloc(std::size_t size) noexcept;
void PCharFree(char16_t* p) noexcept;
// A copy of P with its terminator in a PCharAlloc block; nil for nil.
char16_t* PCharNew(const char16_t* p) noexcept;

// S enclosed in Quote with every Quote inside doubled.
UnicodeString QuoteString(std::u16string_view s, char16_t quote);
// When Cursor points at Quote: the text up to the closing Quote with doubled
// quotes undoubled, Cursor moved past the closing Quote (or onto the
// terminator when it is missing). Otherwise the empty text and Cursor stays.
UnicodeString ExtractQuotedString(const char16_t*& cursor, char16_t quote);

// The operating system's comparison for the user's default locale, with or
// without case: -1, 0 or 1. (Natively: ordinal, ASCII letters folded.)
int CompareStrLocale(std::u16string_view a, std::u16string_view b) noexcept;
int CompareTextLocale(std::u16string_view a, std::u16string_view b) noexcept;
// Ordinal UTF-16 comparison: the difference of the first unequal characters,
// else the difference of the lengths.
int CompareStrOrdinal(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace tolvane::errorreport
