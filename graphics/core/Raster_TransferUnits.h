// Start and stop steps of the graphics units for sub-pixel access,
// resamplers, transfers and persistence; a deliverable lists them after
// RasterCoreUnits().
#pragma once

#include <span>

#include "UnitTable.h"

namespace tolvane::raster {

// "Raster" (gamma table), "Raster_Resamplers".
std::span<const TUnitEntry> RasterTransferUnits();

}  // namespace tolvane::raster
