// Start and stop steps of the Windows units of the controls; a deliverable
// lists them after RasterWinUnits() and RasterControlUnits().
#pragma once

#include <span>

#include "UnitTable.h"

namespace tolvane::raster {

// "Raster_XPThemes", "Raster_Image".
std::span<const TUnitEntry> RasterControlWinUnits();

}  // namespace tolvane::raster
