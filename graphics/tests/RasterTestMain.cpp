// Starts the graphics units once for the whole test program.
#include "Raster_Units.h"
#include "UnitsEnvironment.h"

namespace {
using namespace tolvane::raster;
[[maybe_unused]] ::testing::Environment* const gEnvironment = AddUnitsEnvironment({RasterCoreUnits()});
}  // namespace
