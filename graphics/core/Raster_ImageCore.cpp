#include "Raster_ImageCore.h"

namespace tolvane::raster {

namespace {
std::int32_t FitOne(std::int32_t buffer, std::int32_t view, std::int32_t oversize) {
    if (view < 0) view = 0;
    std::int32_t result;
    if (buffer < view)
        result = view + oversize;
    else if (view >= buffer - oversize)
        result = buffer;
    else
        result = view;
    return result <= 0 ? 1 : result;
}
}  // namespace

TSize32 FitBufferSize(TSize32 buffer, TSize32 viewport, std::int32_t oversize) {
    return {FitOne(buffer.cx, viewport.cx, oversize), FitOne(buffer.cy, viewport.cy, oversize)};
}

}  // namespace tolvane::raster
