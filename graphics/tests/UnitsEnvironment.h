// Starts unit tables once for the whole test program, in the order a
// deliverable's unit table lists them, and stops them in reverse at the end.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "UnitTable.h"

namespace tolvane::raster {

class TUnitsEnvironment : public ::testing::Environment {
public:
    explicit TUnitsEnvironment(std::initializer_list<std::span<const TUnitEntry>> tables) : tables_(tables) {}
    void SetUp() override {
        for (const auto& table : tables_) {
            runners_.push_back(std::make_unique<TUnitRunner>(table));
            runners_.back()->StartAll();
        }
    }
    void TearDown() override {
        while (!runners_.empty()) runners_.pop_back();
    }

private:
    std::vector<std::span<const TUnitEntry>> tables_;
    std::vector<std::unique_ptr<TUnitRunner>> runners_;
};

inline ::testing::Environment* AddUnitsEnvironment(std::initializer_list<std::span<const TUnitEntry>> tables) {
    return ::testing::AddGlobalTestEnvironment(new TUnitsEnvironment(tables));
}

}  // namespace tolvane::raster
