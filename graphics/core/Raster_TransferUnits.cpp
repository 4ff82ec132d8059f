/*
 * Supplies the constant table that pairs start and stop functions for the gamma and resampler
 * units; the gamma entry has no stop step.
 */
#include "Raster_TransferUnits.h"

#include "Raster_Resamplers.h"
#include "Raster_SubPixel.h"

namespace tolvane::raster {

namespace {
constexpr TUnitEntry kUnits[] = {
    {"Raster", Raster_Gamma_Start, nullptr},
    {"Raster_Resamplers", Raster_Resamplers_Start, Raster_Resamplers_Stop},
};
}  // namespace

std::span<const TUnitEntry> RasterTransferUnits() { return kUnits; }

}  // namespace tolvane::raster
