// Clipping of a line segment to a rectangle.
#pragma once

#include <cstdint>

namespace tolvane::raster {

// The rectangle includes MaxX and MaxY. True when something of the segment
// lies inside; the end points are moved onto the rectangle's edges.
bool ClipSegmentToRect(std::int32_t& x1, std::int32_t& y1, std::int32_t& x2, std::int32_t& y2, std::int32_t minX,
                       std::int32_t minY, std::int32_t maxX, std::int32_t maxY);

}  // namespace tolvane::raster
