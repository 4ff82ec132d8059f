// Starts the graphics units of the Windows build, then those of transfers
// and persistence, once for the whole test program.
#include "Raster_TransferUnits.h"
#include "Raster_TransferWinUnits.h"
#include "Raster_WinUnits.h"
#include "UnitsEnvironment.h"

namespace {
using namespace tolvane::raster;
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    AddUnitsEnvironment({RasterWinUnits(), RasterTransferUnits(), RasterTransferWinUnits()});
}  // namespace
