/*
 * Builds the Windows unit table once, on first use, by appending the VCL backend unit to the core
 * units.
 */
#include "Raster_WinUnits.h"

#include <array>

#include "Raster_Backends_VCL.h"
#include "Raster_Units.h"

namespace tolvane::raster {

std::span<const TUnitEntry> RasterWinUnits() {
    static const auto units = [] {
        // The size must cover the core units plus one, as the loop does not check it.
        std::array<TUnitEntry, 7> all{};
        const auto core = RasterCoreUnits();
        std::size_t n = 0;
        for (const TUnitEntry& unit : core) all[n++] = unit;
        all[n++] = {"Raster_Backends_VCL", Raster_Backends_VCL_Start, Raster_Backends_VCL_Stop};
        return all;
    }();
    return units;
}

}  // namespace tolvane::raster
