#include "Raster_DrawingEx.h"

namespace tolvane::raster {

namespace {

// A * B / C with halves rounded away from zero, for the clipping below: C is
// never 0 and |A| <= |C|, so the magnitudes' product fits 64 unsigned bits
// (each is below 2^32) and the quotient lies within |B|.
std::int64_t ScaledDifference(std::int64_t a, std::int64_t b, std::int64_t c) {
    auto magnitude = [](std::int64_t v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); };
    const std::uint64_t p = magnitude(a) * magnitude(b), m = magnitude(c);
    std::uint64_t q = p / m;
    const std::uint64_t r = p % m;
    if (m - r <= r) ++q;
    const bool negative = ((a < 0) != (b < 0)) != (c < 0);
    return negative ? -static_cast<std::int64_t>(q) : static_cast<std::int64_t>(q);
}

}  // namespace

// The differences of two 32-bit coordinates need 33 bits: all arithmetic is
// done in 64 bits, so that segments of any length (16.16 ends more than
// 32,767 pixels apart, saturated float coordinates) clip correctly. Moved
// ends lie between the original ones and fit 32 bits again.
bool ClipSegmentToRect(std::int32_t& x1, std::int32_t& y1, std::int32_t& x2, std::int32_t& y2, std::int32_t minX,
                       std::int32_t minY, std::int32_t maxX, std::int32_t maxY) {
    if (minX > maxX || minY > maxY) return false;  // no point lies inside
    std::int64_t ax = x1, ay = y1, bx = x2, by = y2;
    auto xcode = [&](std::int64_t x) { return (x < minX ? 1 : 0) | (x > maxX ? 2 : 0); };
    auto code = [&](std::int64_t x, std::int64_t y) { return xcode(x) | (y < minY ? 4 : 0) | (y > maxY ? 8 : 0); };
    int c1 = code(ax, ay);
    int c2 = code(bx, by);
    if ((c1 & c2) != 0 || (c1 | c2) == 0) return (c1 | c2) == 0;

    if (c1 & 12) {
        const std::int64_t ny = ay > maxY ? maxY : minY;
        ax += ScaledDifference(ny - ay, bx - ax, by - ay);
        ay = ny;
        c1 = xcode(ax);
    }
    if (c2 & 12) {
        const std::int64_t ny = by > maxY ? maxY : minY;
        bx += ScaledDifference(ny - by, ax - bx, ay - by);
        by = ny;
        c2 = xcode(bx);
    }
    bool inside = (c1 | c2) == 0;
    if ((c1 & c2) == 0 && (c1 | c2) != 0) {
        if (c1 != 0) {
            const std::int64_t nx = c1 == 1 ? minX : maxX;
            ay += ScaledDifference(nx - ax, by - ay, bx - ax);
            ax = nx;
        }
        if (c2 != 0) {
            const std::int64_t nx = c2 == 1 ? minX : maxX;
            by += ScaledDifference(nx - bx, ay - by, ax - bx);
            bx = nx;
        }
        inside = true;
    }
    x1 = static_cast<std::int32_t>(ax);
    y1 = static_cast<std::int32_t>(ay);
    x2 = static_cast<std::int32_t>(bx);
    y2 = static_cast<std::int32_t>(by);
    return inside;
}

}  // namespace tolvane::raster
