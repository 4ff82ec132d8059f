// Start and stop steps of the Windows part of transfers and persistence; a
// Windows deliverable lists them after RasterWinUnits() and
// RasterTransferUnits().
#pragma once

#include <span>

#include "Raster.h"
#include "UnitTable.h"

namespace tolvane::raster {

// A TBitmap32 copying its modes to another TBitmap32 also hands over its
// font's attributes when both backends offer a font.
void CopyBitmap32Font(const TCustomBitmap32& bitmap, TCustomBitmap32& dst);

std::span<const TUnitEntry> RasterTransferWinUnits();

}  // namespace tolvane::raster
