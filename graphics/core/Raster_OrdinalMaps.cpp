/*
 * Resizes and fills a grid of 32-bit integers held as one block.
 */
#include "Raster_OrdinalMaps.h"

namespace tolvane::raster {

void TIntegerMap::ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth,
                             std::int32_t newHeight) {
    // Old values keep their linear position, so a new width moves them to other cells; only added
    // elements become 0.
    FBits.resize(std::size_t(newWidth) * std::size_t(newHeight), 0);
    width = newWidth;
    height = newHeight;
}

void TIntegerMap::Clear(std::int32_t fillValue) {
    FillDwords(reinterpret_cast<std::uint32_t*>(FBits.data()), static_cast<std::int32_t>(FBits.size()),
               static_cast<std::uint32_t>(fillValue));
    Changed();
}

}  // namespace tolvane::raster
