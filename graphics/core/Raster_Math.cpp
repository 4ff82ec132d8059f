/*
 * Does 16.16 fixed-point arithmetic and exact scaled division, widening intermediate results so
 * that they do not overflow before the final narrowing. The functions are independent of each
 * other and keep no state.
 */
#include "Raster_Math.h"

#include <cmath>

namespace tolvane::raster {

std::int32_t FixedFloorToInt(TFixed a) { return a >> 16; }
std::int32_t FixedCeilToInt(TFixed a) { return static_cast<std::int32_t>((std::int64_t(a) + 0xFFFF) >> 16); }
// Adding one less than a half sends exact halves down: 0x8000 gives 0 and 0x8001 gives 1.
std::int32_t FixedRoundToInt(TFixed a) { return static_cast<std::int32_t>((std::int64_t(a) + 0x7FFF) >> 16); }

TFixed FixedMultiply(TFixed a, TFixed b) {
    // The product is shifted while still 64 bits wide, which rounds down, and then only its low 32
    // bits are kept.
    return static_cast<TFixed>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::int64_t(a) * b >> 16)));
}

TFixed FixedDivide(TFixed a, TFixed b) {
    // Rounds toward zero, and b must not be 0: 1.0 / 3.0 is 65536 * 65536 / 196608 = 21845.
    return static_cast<TFixed>((std::int64_t(a) * 65536) / b);
}

float HypotSingle(float a, float b) { return std::sqrt(a * a + b * b); }

std::int32_t HypotRounded(std::int32_t x, std::int32_t y) {
    return static_cast<std::int32_t>(std::lrint(std::hypot(double(x), double(y))));
}

std::int32_t RoundedMulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
    // Negating as unsigned also gives the right magnitude for the lowest 32-bit value, which has
    // no positive counterpart.
    auto uabs = [](std::int32_t v) { return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v); };
    const std::uint64_t p = std::uint64_t(uabs(a)) * uabs(b);
    const std::uint64_t uc = uabs(c);
    // A c of 0 ends here too, as 0 >= 0 holds, before it can be divided by.
    if ((p >> 32) * 2 >= uc) return -1;
    std::uint64_t q = p / uc;
    const std::uint64_t r = p % uc;
    // Rounds up when the remainder is at least half the divisor: 7 * 1 / 2 has q 3 and r 1 and
    // becomes 4. The sign is applied afterwards, so -7 gives -4.
    if (uc - r <= r) ++q;
    const std::uint32_t q32 = static_cast<std::uint32_t>(q);
    const bool negative = (a ^ b ^ c) < 0;
    return static_cast<std::int32_t>(negative ? 0u - q32 : q32);
}

void MulDivMod(std::uint64_t a, std::uint64_t b, std::uint64_t d, std::uint64_t& quotient, std::uint64_t& remainder) {
    // The product in two 64-bit halves, from four 32 x 32-bit products.
    const std::uint64_t aL = a & 0xFFFFFFFFu, aH = a >> 32, bL = b & 0xFFFFFFFFu, bH = b >> 32;
    const std::uint64_t ll = aL * bL, lh = aL * bH, hl = aH * bL, hh = aH * bH;
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    const std::uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    const std::uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    if (hi == 0) {
        quotient = lo / d;
        remainder = lo % d;
        return;
    }
    // Long division, one bit at a time.
    std::uint64_t q = 0, r = 0;
    for (int bit = 127; bit >= 0; --bit) {
        // The shift can push a bit out of r. The true value is then above d, and the wrapping
        // subtraction still leaves the right remainder.
        const bool carry = (r >> 63) != 0;
        r = (r << 1) | (((bit >= 64 ? hi >> (bit - 64) : lo >> bit)) & 1u);
        if (carry || r >= d) {
            r -= d;
            if (bit < 64) q |= std::uint64_t(1) << bit;
        }
    }
    quotient = q;
    remainder = r;
}

}  // namespace tolvane::raster
