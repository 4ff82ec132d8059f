// Starts the graphics units of the Windows build once for the whole test program.
#include "Raster_WinUnits.h"
#include "UnitsEnvironment.h"

namespace {
using namespace tolvane::raster;
[[maybe_unused]] ::testing::Environment* const gEnvironment = AddUnitsEnvironment({RasterWinUnits()});
}  // namespace
