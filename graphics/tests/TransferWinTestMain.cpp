// Starts the graphics units of the Windows build, then those of transfers
// and persistence, once for the whole test program.
#include <gtest/gtest.h>

#include <memory>

#include "Raster_TransferUnits.h"
#include "Raster_TransferWinUnits.h"
#include "Raster_WinUnits.h"

namespace {
class RasterUnits : public ::testing::Environment {
public:
    void SetUp() override {
        win_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterWinUnits());
        win_->StartAll();
        transfers_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterTransferUnits());
        transfers_->StartAll();
        transfersWin_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterTransferWinUnits());
        transfersWin_->StartAll();
    }
    void TearDown() override {
        transfersWin_.reset();
        transfers_.reset();
        win_.reset();
    }

private:
    std::unique_ptr<tolvane::TUnitRunner> win_, transfers_, transfersWin_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RasterUnits);
}  // namespace
