#include "Raster_DrawingEx.h"

#include "Raster_Math.h"

namespace tolvane::raster {

bool ClipSegmentToRect(std::int32_t& x1, std::int32_t& y1, std::int32_t& x2, std::int32_t& y2, std::int32_t minX,
                       std::int32_t minY, std::int32_t maxX, std::int32_t maxY) {
    auto xcode = [&](std::int32_t x) { return (x < minX ? 1 : 0) | (x > maxX ? 2 : 0); };
    auto code = [&](std::int32_t x, std::int32_t y) { return xcode(x) | (y < minY ? 4 : 0) | (y > maxY ? 8 : 0); };
    int c1 = code(x1, y1);
    int c2 = code(x2, y2);
    if ((c1 & c2) != 0 || (c1 | c2) == 0) return (c1 | c2) == 0;

    if (c1 & 12) {
        const std::int32_t ny = y1 > maxY ? maxY : minY;
        x1 += RoundedMulDiv(ny - y1, x2 - x1, y2 - y1);
        y1 = ny;
        c1 = xcode(x1);
    }
    if (c2 & 12) {
        const std::int32_t ny = y2 > maxY ? maxY : minY;
        x2 += RoundedMulDiv(ny - y2, x1 - x2, y1 - y2);
        y2 = ny;
        c2 = xcode(x2);
    }
    if ((c1 & c2) == 0 && (c1 | c2) != 0) {
        if (c1 != 0) {
            const std::int32_t nx = c1 == 1 ? minX : maxX;
            y1 += RoundedMulDiv(nx - x1, y2 - y1, x2 - x1);
            x1 = nx;
        }
        if (c2 == 0) return true;
        const std::int32_t nx = c2 == 1 ? minX : maxX;
        y2 += RoundedMulDiv(nx - x2, y1 - y2, x1 - x2);
        x2 = nx;
        return true;
    }
    return (c1 | c2) == 0;
}

}  // namespace tolvane::raster
