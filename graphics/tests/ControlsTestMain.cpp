// Starts the graphics units the control tests need once for the whole test
// program, in unit-table order, and stops them in reverse at the end.
#include <gtest/gtest.h>

#include <memory>

#include "Raster_ControlUnits.h"
#include "Raster_TransferUnits.h"
#include "Raster_Units.h"
#ifdef RASTER_WIN_UNITS
#include "Raster_ControlWinUnits.h"
#include "Raster_TransferWinUnits.h"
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
        transfers_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterTransferUnits());
        transfers_->StartAll();
#ifdef RASTER_WIN_UNITS
        transfersWin_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterTransferWinUnits());
        transfersWin_->StartAll();
#endif
        controls_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterControlUnits());
        controls_->StartAll();
#ifdef RASTER_WIN_UNITS
        controlsWin_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterControlWinUnits());
        controlsWin_->StartAll();
#endif
    }
    void TearDown() override {
        controlsWin_.reset();
        controls_.reset();
        transfersWin_.reset();
        transfers_.reset();
        core_.reset();
    }

private:
    std::unique_ptr<tolvane::TUnitRunner> core_, transfers_, transfersWin_, controls_, controlsWin_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RasterUnits);
}  // namespace
