// The platform-free logic of the paint-box and image controls: repaint
// modes, the sizing of the back buffer, and (for the image) its paint
// stages and the geometry of the shown bitmap.
#pragma once

#include <cstdint>

#include "Raster.h"

namespace tolvane::raster {

enum TRepaintMode { rmFull, rmDirect, rmOptimizer };

struct TSize32 {
    std::int32_t cx = 0, cy = 0;
    friend bool operator==(const TSize32&, const TSize32&) = default;
};

// The buffer size for a viewport: grows to the viewport plus the oversize,
// keeps its size while the viewport is at most the oversize smaller, and
// shrinks to the viewport otherwise; never below 1.
TSize32 FitBufferSize(TSize32 buffer, TSize32 viewport, std::int32_t oversize);

}  // namespace tolvane::raster
