/*
 * Checks the order in which a unit runner starts and stops its units. The stub callbacks append to
 * one shared string, so each test clears it first.
 */
#include "UnitTable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {
std::string trace;
void StartA() { trace += "+A"; }
void StopA() { trace += "-A"; }
void StartB() { trace += "+B"; }
void StopC() { trace += "-C"; }
void StartFails() { throw std::runtime_error("unit failed"); }
}  // namespace

TEST(UnitTable, StartsInOrderAndStopsInReverse) {
    static const tolvane::TUnitEntry units[] = {
        {"A", StartA, StopA}, {"B", StartB, nullptr}, {"C", nullptr, StopC}};
    trace.clear();
    {
        tolvane::TUnitRunner runner(units);
        runner.StartAll();
        EXPECT_EQ(trace, "+A+B");
        EXPECT_EQ(runner.StartedCount(), 3u);
    }
    // Leaving the block destroys the runner, which stops the units; B has no stop callback and
    // adds nothing.
    EXPECT_EQ(trace, "+A+B-C-A");
}

TEST(UnitTable, AFailedStartStopsOnlyTheUnitsThatStarted) {
    static const tolvane::TUnitEntry units[] = {
        {"A", StartA, StopA}, {"Bad", StartFails, StopC}, {"B", StartB, nullptr}};
    trace.clear();
    tolvane::TUnitRunner runner(units);
    EXPECT_THROW(runner.StartAll(), std::runtime_error);
    runner.StopAll();
    // Bad threw while starting, so its StopC is not run, and B was never reached.
    EXPECT_EQ(trace, "+A-A");
    runner.StopAll();
    EXPECT_EQ(trace, "+A-A");
}
