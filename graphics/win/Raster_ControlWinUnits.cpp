/*
 * Supplies the start and stop steps for themes and for the image unit, whose stop step clears the
 * cursor callback before it unregisters the control class.
 */
#include "Raster_ControlWinUnits.h"

#include "Controls.h"
#include "Raster_XPThemes.h"

namespace tolvane::raster {

namespace {
void ImageStart() { ScreenCursorChanged = ShowCursorNumber; }
void ImageStop() {
    ScreenCursorChanged = nullptr;
    UnregisterControlClass();
}

constexpr TUnitEntry kUnits[] = {
    {"Raster_XPThemes", Raster_XPThemes_Start, Raster_XPThemes_Stop},
    {"Raster_Image", ImageStart, ImageStop},
};
}  // namespace

std::span<const TUnitEntry> RasterControlWinUnits() { return kUnits; }

}  // namespace tolvane::raster
