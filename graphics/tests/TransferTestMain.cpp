// Starts the graphics units once for the whole test program, in the order a
// deliverable's unit table lists them, and stops them in reverse at the end.
#include <gtest/gtest.h>

#include <memory>

#include "Raster_TransferUnits.h"
#include "Raster_Units.h"

namespace {
class RasterUnits : public ::testing::Environment {
public:
    void SetUp() override {
        core_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterCoreUnits());
        core_->StartAll();
        transfers_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterTransferUnits());
        transfers_->StartAll();
    }
    void TearDown() override {
        transfers_.reset();
        core_.reset();
    }

private:
    std::unique_ptr<tolvane::TUnitRunner> core_, transfers_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RasterUnits);
}  // namespace
