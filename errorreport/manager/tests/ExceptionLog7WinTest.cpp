// The crash report's end seen from a Windows-side runner, which alone reads
// the full exit code: the probe's failing worker ends the process with
// 0x8007001F after the box was shown and closed.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "FixtureRun.h"

namespace {

TEST(ExceptionLog7Win, FailingWorkerEndsInTheCrashReportAndItsExitCode) {
    const auto run = tolvane::errorreport::fixtures::RunProgram(CRASH_REPORT_PROBE, L"");
    EXPECT_EQ(run.ExitCode, 0x8007001Fu) << std::hex << run.ExitCode << "\n" << run.Output;
    for (const char* text : {"FAULT\n", "BOX first=Error: 'Version       : 7.0.6.0", "BOX bug=1\n", "BOX placeholder=1\n"})
        EXPECT_NE(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
    for (const char* text : {"AFTER FAULT", "NOT ENDED", "BOX none"})
        EXPECT_EQ(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
}

}  // namespace
