// The facility's locks and its stop after module churn, each probe in a
// process of its own (ModuleChurnProbe) and in both releases: a thread that
// loads and frees libraries against module look-ups, call stacks, option
// look-ups and exception objects ends within its bound (a deadlock would
// keep it running) with no lock taken against the facility's order; a
// process that loaded a hundred copies of a library, reported a fault and
// freed them ends with exit code 0 after the units' stop.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "FixtureRun.h"

namespace {

using tolvane::errorreport::fixtures::RunProgramWithin;
using tolvane::errorreport::fixtures::TRun;
using tolvane::errorreport::fixtures::WindowsPath;

constexpr const wchar_t* kReleases[] = {L"Benchly", L"Midlark"};

// The probes' bound: many times what they take here (a few seconds), and
// more under an emulator (TestWaits.h).
constexpr std::chrono::seconds kBound{120};

std::wstring Quoted(const char* unixPath) { return L"\"" + WindowsPath(unixPath) + L"\""; }

// The probe's count of locks taken against the facility's order.
void ExpectNoLockOrderViolation(const TRun& run, const std::string& name) {
    const std::size_t at = run.Output.find("lock order violations: ");
    ASSERT_NE(at, std::string::npos) << name << "\n" << run.Output;
    unsigned count = 1;
    EXPECT_EQ(std::sscanf(run.Output.c_str() + at, "lock order violations: %u", &count), 1);
    EXPECT_EQ(count, 0u) << name << ": a lock taken against the order\n" << run.Output;
}

TEST(ModuleChurn, LoadingThreadAgainstLookupsStacksOptionsAndExceptionsEndsInEveryRelease) {
    const std::wstring libraries = Quoted(ELDATA_FIXTURE_DLL) + L" " + Quoted(ELDATA_APPENDED_DLL) + L" " +
                                   Quoted(MODULES_FIXTURE_DLL) + L" " + Quoted(LOADING_LIBRARY_DLL);
    for (const wchar_t* release : kReleases) {
        const std::string name(release, release + std::wcslen(release));
        const auto run = RunProgramWithin(MODULE_CHURN_PROBE, std::wstring(release) + L" locks " + libraries,
                                          tolvane::test::ScaledMillis(kBound), true);
        ASSERT_FALSE(run.TimedOut) << name << ": the threads still ran after the bound (a deadlock)\n" << run.Output;
        EXPECT_EQ(run.ExitCode, 0u) << name << "\n" << run.Output;
        ExpectNoLockOrderViolation(run, name);
        // Every thread did its work while the libraries came and went.
        int loads = 0, lookups = 0, stacks = 0, options = 0, exceptions = 0;
        // The final count (a line of its own), not the watcher's "still
        // running after ..." line that a slow run prints on the way.
        const std::string lines = "\n" + run.Output;
        const std::size_t at = lines.rfind("\nloads ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << run.Output;
        ASSERT_EQ(std::sscanf(lines.c_str() + at + 1, "loads %d, lookups %d, stacks %d, options %d, exceptions %d",
                              &loads, &lookups, &stacks, &options, &exceptions),
                  5)
            << run.Output;
        // Whole rounds of nine libraries, ten at least.
        EXPECT_GE(loads, 10 * 9) << name;
        EXPECT_EQ(loads % 9, 0) << name;
        EXPECT_GT(lookups, 0) << name;
        EXPECT_GT(stacks, 0) << name;
        EXPECT_GT(options, 0) << name;
        EXPECT_GT(exceptions, 0) << name;
    }
}

TEST(ModuleChurn, AHundredLibrariesLoadedReportedAndFreedEndWithExitCode0) {
    for (const wchar_t* release : kReleases) {
        const std::string name(release, release + std::wcslen(release));
        const auto run = RunProgramWithin(MODULE_CHURN_PROBE,
                                          std::wstring(release) + L" churn " + Quoted(MODULES_FIXTURE_DLL),
                                          tolvane::test::ScaledMillis(kBound), true);
        ASSERT_FALSE(run.TimedOut) << name << "\n" << run.Output;
        EXPECT_EQ(run.ExitCode, 0u) << name << "\n" << run.Output;
        EXPECT_NE(run.Output.find("copies loaded 100 of 100, named in the report 100,"), std::string::npos)
            << name << "\n" << run.Output;
        EXPECT_NE(run.Output.find("log written"), std::string::npos) << name << "\n" << run.Output;
        ExpectNoLockOrderViolation(run, name);
    }
}

}  // namespace
