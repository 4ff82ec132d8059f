// Starts the graphics units, then those of transfers and persistence, once
// for the whole test program.
#include "Raster_TransferUnits.h"
#include "Raster_Units.h"
#include "UnitsEnvironment.h"

namespace {
using namespace tolvane::raster;
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    AddUnitsEnvironment({RasterCoreUnits(), RasterTransferUnits()});
}  // namespace
