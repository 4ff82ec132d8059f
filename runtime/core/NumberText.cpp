/*
 * Turns text into integers through one shared parser that builds an unsigned 64-bit pattern. The
 * public calls choose the width, 32 or 64 bits, and cast the pattern to the signed result only
 * when the parser has accepted the whole text.
 */
#include "NumberText.h"

namespace tolvane {

namespace {

// Reads Text into a magnitude of at most Bits bits: decimal magnitudes up to
// the signed limit (one more for a minus sign), hexadecimal ones up to the
// full unsigned pattern.
bool ParseInteger(std::u16string_view text, unsigned bits, std::uint64_t& pattern) noexcept {
    std::size_t i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    unsigned base = 10;
    if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Empty text, a lone sign and a bare "0x" fail here.
    if (i == text.size()) return false;
    const std::uint64_t signBit = std::uint64_t{1} << (bits - 1);
    // At 32 bits this is 4294967295 for hexadecimal, 2147483647 for decimal and 2147483648 after a
    // minus sign.
    const std::uint64_t limit = base == 16 ? signBit - 1 + signBit : signBit - (negative ? 0 : 1);
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        unsigned digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else
            return false;
        // Tested before multiplying, so value cannot wrap. At 32 bits the last digit of 2147483648
        // compares 214748364 with (2147483647 - 8) / 10 = 214748363 and fails; after a minus sign
        // the quotient is 214748364 and the digit fits.
        if (value > (limit - digit) / base) return false;
        value = value * base + digit;
    }
    pattern = negative ? std::uint64_t{0} - value : value;
    return true;
}

}  // namespace

bool TryStrToInt64(std::u16string_view text, std::int64_t& value) noexcept {
    std::uint64_t pattern;
    if (!ParseInteger(text, 64, pattern)) return false;
    value = static_cast<std::int64_t>(pattern);
    return true;
}

bool TryStrToInt(std::u16string_view text, std::int32_t& value) noexcept {
    std::uint64_t pattern;
    if (!ParseInteger(text, 32, pattern)) return false;
    // The low 32 bits carry the sign: "-1" gives 64 one bits, cut to $FFFFFFFF, which reads as -1.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern));
    return true;
}

std::int32_t StrToIntDef(std::u16string_view text, std::int32_t fallback) noexcept {
    std::int32_t value;
    return TryStrToInt(text, value) ? value : fallback;
}

}  // namespace tolvane
