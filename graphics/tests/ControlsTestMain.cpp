// Starts the graphics units the control tests need once for the whole test
// program, in unit-table order, and stops them in reverse at the end.
#include <gtest/gtest.h>

#include <memory>

#include "Raster_ControlUnits.h"
#include "Raster_Units.h"
#ifdef RASTER_WIN_UNITS
#include "Raster_WinUnits.h"
#endif

namespace {
class RasterUnits : public ::testing::Environment {
public:
    void SetUp() override {
#ifdef RASTER_WIN_UNITS
        core_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterWinUnits());
#else
        core_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterCoreUnits());
#endif
        core_->StartAll();
        controls_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterControlUnits());
        controls_->StartAll();
    }
    void TearDown() override {
        controls_.reset();
        core_.reset();
    }

private:
    std::unique_ptr<tolvane::TUnitRunner> core_, controls_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RasterUnits);
}  // namespace
