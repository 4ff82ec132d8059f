// Start and stop steps of the platform-free graphics units, in the order in
// which a deliverable's unit table lists them.
#pragma once

#include <span>

#include "UnitTable.h"

namespace tolvane::raster {

// Raster_System, Raster_Bindings, Raster_LowLevel, Raster_Blend,
// Raster_Filters, Raster_Transforms.
std::span<const TUnitEntry> RasterCoreUnits();

}  // namespace tolvane::raster
