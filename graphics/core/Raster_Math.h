// 16.16 fixed-point arithmetic and rounding helpers.
#pragma once

#include <cstdint>

namespace tolvane::raster {

using TFixed = std::int32_t;

std::int32_t FixedFloorToInt(TFixed a);
std::int32_t FixedCeilToInt(TFixed a);
std::int32_t FixedRoundToInt(TFixed a);
TFixed FixedMultiply(TFixed a, TFixed b);
TFixed FixedDivide(TFixed a, TFixed b);
float HypotSingle(float a, float b);
std::int32_t HypotRounded(std::int32_t x, std::int32_t y);
// A * B / C with halves rounded away from zero; -1 when the quotient does
// not fit or C is 0.
std::int32_t RoundedMulDiv(std::int32_t a, std::int32_t b, std::int32_t c);
// Quotient and remainder of A * B by D, exactly, although the product may
// need up to 128 bits (line walks across the whole 32-bit coordinate
// range); D must be above 0 and the quotient fit 64 bits.
void MulDivMod(std::uint64_t a, std::uint64_t b, std::uint64_t d, std::uint64_t& quotient, std::uint64_t& remainder);

}  // namespace tolvane::raster
