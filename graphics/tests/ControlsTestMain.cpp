// Starts the graphics units the control tests need once for the whole test
// program, in unit-table order.
#include "Raster_ControlUnits.h"
#include "Raster_TransferUnits.h"
#include "UnitsEnvironment.h"
#ifdef RASTER_WIN_UNITS
#include "Raster_ControlWinUnits.h"
#include "Raster_TransferWinUnits.h"
#include "Raster_WinUnits.h"
#else
#include "Raster_Units.h"
#endif

namespace {
using namespace tolvane::raster;
#ifdef RASTER_WIN_UNITS
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    AddUnitsEnvironment({RasterWinUnits(), RasterTransferUnits(), RasterTransferWinUnits(),
                                  RasterControlUnits(), RasterControlWinUnits()});
#else
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    AddUnitsEnvironment({RasterCoreUnits(), RasterTransferUnits(), RasterControlUnits()});
#endif
}  // namespace
