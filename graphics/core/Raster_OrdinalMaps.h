// Two-dimensional maps of ordinal values.
#pragma once

#include "Raster.h"

namespace tolvane::raster {

// Integer grid in one row-major vector, sized through the base class's SetSize. Pointers from
// GetMapBits and Row go stale once a size change reallocates it.
class TIntegerMap : public TCustomMap {
public:
    TIntegerMap() = default;
    TIntegerMap(std::int32_t width, std::int32_t height) { SetSize(width, height); }
    std::string_view ClassName() const override { return "TIntegerMap"; }
    bool Empty() const override { return FBits.empty(); }
    void Clear(std::int32_t fillValue);
    std::int32_t* GetMapBits() { return FBits.data(); }
    // In a map 10 wide, (3, 2) is element 2 * 10 + 3 = 23; x and y are not range-checked.
    std::int32_t& Value(std::int32_t x, std::int32_t y) { return FBits[std::size_t(y) * FWidth + x]; }
    const std::int32_t* Row(std::int32_t y) const { return FBits.data() + std::size_t(y) * FWidth; }

protected:
    void ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth, std::int32_t newHeight) override;

private:
    TArrayOfInteger FBits;
};

}  // namespace tolvane::raster
