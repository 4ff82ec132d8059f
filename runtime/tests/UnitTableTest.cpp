/*
 * Checks how a table of units is started from first to last and stopped from last to first, also
 * when a step throws. The steps append marks to one shared trace, so a single comparison shows
 * which ran and in what order; a test that reads it clears it first. TUnitRunner stops its started
 * units when it is destroyed, which is why several tests read the trace after a closing brace.
 */
#include "UnitTable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "UnicodeText.h"

namespace {

std::string trace;
void StartA() { trace += "+A"; }
void StopA() { trace += "-A"; }
void StartB() { trace += "+B"; }
void StopB() { trace += "-B"; }
void StopC() { trace += "-C"; }
void StartFails() { throw std::runtime_error("unit failed"); }
void StopFails() {
    trace += "-X";
    throw std::runtime_error("stop failed");
}
void InstallHandler() { trace += "<h"; }
void RestoreHandler() { trace += "h>"; }

// A step runner that records each step text around the step, as SafeExec does.
void RecordingRunner(tolvane::TUnitProc step, std::u16string_view text) {
    trace += "[" + tolvane::Utf16ToUtf8(text) + "]";
    // The runner is also called for a unit that has a text but no step, so a null step has to be
    // accepted here.
    if (step) step();
}

}  // namespace

TEST(UnitTable, StartsInOrderAndStopsInReverse) {
    static const tolvane::TUnitEntry units[] = {
        {"A", StartA, StopA}, {"B", StartB, nullptr}, {"C", nullptr, StopC}};
    trace.clear();
    {
        tolvane::TUnitRunner runner(units);
        runner.StartAll();
        EXPECT_EQ(trace, "+A+B");
        // C has no start step but still counts as started, which is why its stop mark appears
        // below.
        EXPECT_EQ(runner.StartedCount(), 3u);
    }
    EXPECT_EQ(trace, "+A+B-C-A");
}

TEST(UnitTable, AFailedStartStopsOnlyTheUnitsThatStarted) {
    static const tolvane::TUnitEntry units[] = {
        {"A", StartA, StopA}, {"Bad", StartFails, StopC}, {"B", StartB, nullptr}};
    trace.clear();
    tolvane::TUnitRunner runner(units);
    EXPECT_THROW(runner.StartAll(), std::runtime_error);
    // Bad threw in its start step, so its own stop step does not run and only A is stopped. The
    // second call adds nothing, since a unit is stopped once.
    runner.StopAll();
    EXPECT_EQ(trace, "+A-A");
    runner.StopAll();
    EXPECT_EQ(trace, "+A-A");
}

TEST(UnitTable, StepsWithATextGoThroughTheStepRunnerEvenWithoutAStep) {
    static const tolvane::TUnitEntry units[] = {
        {"ETypes", StartA, StopA},
        {"ELowLevel", StartB, StopB, u"ELowLevel.Init", u"ELowLevel.Done", InstallHandler, RestoreHandler},
        {"EStackTracing", nullptr, nullptr, u"EStackTracing.Init"},
    };
    trace.clear();
    {
        tolvane::TUnitRunner runner(units, &RecordingRunner);
        runner.StartAll();
        EXPECT_EQ(trace, "+A<h[ELowLevel.Init]+B[EStackTracing.Init]");
        trace.clear();
    }
    // The handler goes back before the stop step runs. EStackTracing is first in reverse order but
    // has neither a stop step nor a stop text, so it leaves no mark.
    EXPECT_EQ(trace, "h>[ELowLevel.Done]-B-A");
}

TEST(UnitTable, TryStartAllStopsTheStartedUnitsAndPutsTheFailedUnitsHandlerBack) {
    static const tolvane::TUnitEntry units[] = {
        {"A", StartA, StopA},
        {"Bad", StartFails, StopC, u"Bad.Init", u"Bad.Done", InstallHandler, RestoreHandler},
        {"B", StartB, StopB}};
    trace.clear();
    tolvane::TUnitRunner runner(units, &RecordingRunner);
    EXPECT_FALSE(runner.TryStartAll());
    EXPECT_EQ(runner.StartedCount(), 0u);
    // The handler is put back right after the failed step, then A stops; Bad's stop step and its
    // Bad.Done text are absent.
    EXPECT_EQ(trace, "+A<h[Bad.Init]h>-A");
}

TEST(UnitTable, AFailingStopStepDoesNotKeepTheOthersFromStopping) {
    static const tolvane::TUnitEntry units[] = {
        {"A", StartA, StopA}, {"X", nullptr, StopFails, {}, u"X.Done"}, {"B", StartB, StopB}};
    trace.clear();
    {
        tolvane::TUnitRunner runner(units, &RecordingRunner);
        ASSERT_TRUE(runner.TryStartAll());
        trace.clear();
    }
    // The -X is written before StopFails throws, and the -A after it shows that the runner went
    // on.
    EXPECT_EQ(trace, "-B[X.Done]-X-A");
}

TEST(UnitTableDeathTest, AProgramWhoseStartFailsStopsItsUnitsAndEndsWithExitCode1) {
    // The units run in a child process, whose trace the parent cannot see, so this stop step
    // writes to standard error, which the death test matches.
    static const tolvane::TUnitEntry units[] = {{"A", nullptr, [] { std::fputs("stopped A\n", stderr); }},
                                                {"Bad", StartFails, nullptr}};
    EXPECT_EXIT({ tolvane::TProgramUnits program(units, nullptr); }, testing::ExitedWithCode(1), "stopped A");
}

TEST(UnitTable, ALibraryWhoseStartFailsAnswersFalseAndHasStoppedItsUnits) {
    static const tolvane::TUnitEntry units[] = {{"A", StartA, StopA}, {"Bad", StartFails, StopC}};
    trace.clear();
    tolvane::TLibraryUnits library(units, nullptr);
    EXPECT_FALSE(library.Attach());
    EXPECT_EQ(trace, "+A-A");
    static const tolvane::TUnitEntry good[] = {{"A", StartA, StopA}, {"B", StartB, StopB}};
    tolvane::TLibraryUnits loaded(good, nullptr);
    trace.clear();
    EXPECT_TRUE(loaded.Attach());
    loaded.Detach();
    EXPECT_EQ(trace, "+A+B-B-A");
}
