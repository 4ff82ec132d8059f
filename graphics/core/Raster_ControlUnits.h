// Start and stop steps of the platform-free units of the controls; a
// deliverable lists them after RasterCoreUnits().
#pragma once

#include <span>

#include "UnitTable.h"

namespace tolvane::raster {

// "Raster_MicroTiles".
std::span<const TUnitEntry> RasterControlUnits();

}  // namespace tolvane::raster
