// Starts the graphics units of the Windows build once for the whole test
// program and stops them in reverse at the end.
#include <gtest/gtest.h>

#include <memory>

#include "Raster_WinUnits.h"

namespace {
class RasterUnits : public ::testing::Environment {
public:
    void SetUp() override {
        runner_ = std::make_unique<tolvane::TUnitRunner>(tolvane::raster::RasterWinUnits());
        runner_->StartAll();
    }
    void TearDown() override { runner_.reset(); }

private:
    std::unique_ptr<tolvane::TUnitRunner> runner_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RasterUnits);
}  // namespace
