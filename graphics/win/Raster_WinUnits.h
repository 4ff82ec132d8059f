// Start and stop steps of the graphics units of the Windows build, in the
// order in which a deliverable's unit table lists them.
#pragma once

#include <span>

#include "UnitTable.h"

namespace tolvane::raster {

// The platform-free units, then Raster_Backends_VCL.
std::span<const TUnitEntry> RasterWinUnits();

}  // namespace tolvane::raster
