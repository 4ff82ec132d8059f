/*
 * Lists the start and stop steps of the graphics units in one constant table and hands it out as a
 * span; the table has static storage duration, so the span stays valid after the call returns.
 */
#include "Raster_Units.h"

#include "Raster_Bindings.h"
#include "Raster_Blend.h"
#include "Raster_Filters.h"
#include "Raster_LowLevel.h"
#include "Raster_System.h"
#include "Raster_Transforms.h"

namespace tolvane::raster {

namespace {
constexpr TUnitEntry kUnits[] = {
    {"Raster_System", Raster_System_Start, Raster_System_Stop},
    {"Raster_Bindings", Raster_Bindings_Start, Raster_Bindings_Stop},
    {"Raster_LowLevel", Raster_LowLevel_Start, Raster_LowLevel_Stop},
    {"Raster_Blend", Raster_Blend_Start, Raster_Blend_Stop},
    {"Raster_Filters", Raster_Filters_Start, Raster_Filters_Stop},
    {"Raster_Transforms", Raster_Transforms_Start, Raster_Transforms_Stop},
};
}  // namespace

std::span<const TUnitEntry> RasterCoreUnits() { return kUnits; }

}  // namespace tolvane::raster
