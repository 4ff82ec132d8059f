/*
 * Hands out, as a span, a static one-entry table pairing a unit's name with its start and stop
 * functions.
 */
#include "Raster_ControlUnits.h"

#include "Raster_MicroTiles.h"

namespace tolvane::raster {

namespace {
constexpr TUnitEntry kUnits[] = {
    {"Raster_MicroTiles", Raster_MicroTiles_Start, Raster_MicroTiles_Stop},
};
}  // namespace

std::span<const TUnitEntry> RasterControlUnits() { return kUnits; }

}  // namespace tolvane::raster
