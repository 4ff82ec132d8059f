// Benchly's unit table in a process of its own, started and stopped as
// Benchly starts and stops it, with options of its own (reports without a
// dialog, kept beside the program) and "--el_debug" among the program's
// arguments: the report dialogs start after their registry and before the
// framework adapter and the bootstrap, and all four are registered; the
// started release registers the application type "VCL" with its
// replacement of the application's ShowException; the application's
// handler and that replacement write their lines into "el_debug.log"
// beside the program, read here as a file.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ApplicationException.h"
#include "BenchlyUnits.h"
#include "EAppTypeLists.h"
#include "EDialogChain.h"
#include "Exception.h"
#include "RaisedException.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

__attribute__((init_priority(101))) TProgramUnits gUnits(testhost::kBenchlyUnits, &SafeExec);

int UnitIndex(std::string_view name) {
    const auto& units = testhost::kBenchlyUnits;
    const auto at = std::find_if(units.begin(), units.end(), [&](const TUnitEntry& u) { return u.name == name; });
    return at == units.end() ? -1 : static_cast<int>(at - units.begin());
}

// The lines of el_debug.log beside the program, as 8-bit text (the log is
// UTF-16 little-endian after its byte-order mark and holds ASCII here).
std::vector<std::string> DebugLogLines() {
    wchar_t path[MAX_PATH] = L"";
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, n);
    name.erase(name.find_last_of(L'\\') + 1);
    std::ifstream in(std::filesystem::path(name + L"el_debug.log"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> lines;
    if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE") return lines;
    std::string line;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const unsigned unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (unit == u'\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
    }
    return lines;
}

std::string Traced(std::string_view text) { return "Dump(String): \"" + std::string(text) + "\""; }

// Whether Expected appear in Lines in this order (other lines between them).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const std::string& e : expected) {
        at = std::find(at, lines.end(), e);
        if (at == lines.end()) return ::testing::AssertionFailure() << "missing or out of order: " << e;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(BenchlyUnits, TheReportDialogsStartAfterTheirRegistryBeforeTheAdapterAndTheBootstrap) {
    const int registry = UnitIndex("EDialog");
    ASSERT_GE(registry, 0);
    // In the converter's order, right after their registry.
    const std::array<std::string_view, 4> dialogs = {"EDialogWinAPIMSClassic", "EDialogWinAPIStepsToReproduce",
                                                     "EDialogWinAPIEmberLog", "EDialogWinAPIEmberLogDetailed"};
    for (std::size_t i = 0; i < dialogs.size(); ++i)
        EXPECT_EQ(UnitIndex(dialogs[i]), registry + 1 + static_cast<int>(i)) << dialogs[i];
    EXPECT_GT(UnitIndex("EAppVCL"), registry + 4);
    EXPECT_EQ(UnitIndex("Release"), 0);
    EXPECT_EQ(UnitIndex("ExceptionLog7"), static_cast<int>(testhost::kBenchlyUnits.size()) - 1);
    // Started so, every dialog class is registered: the registry's own four
    // and one of each dialog unit.
    for (const char16_t* name : {u"TMSClassicDialog", u"TRequestDetailsDialog", u"TEmberLogDialog",
                                 u"TEmberLogDetailedDialog"})
        EXPECT_NE(FindDialogClass(name), nullptr) << std::string(name, name + std::char_traits<char16_t>::length(name));
    EXPECT_EQ(DialogClassCount(), 8);
}

TEST(BenchlyUnits, TheStartedReleaseRegistersTheVCLApplicationType) {
    EXPECT_STREQ(ReleaseProfile().Name, "Benchly");
    ASSERT_TRUE(IsBootstrapStarted());
    EXPECT_TRUE(HasApplicationType(u"VCL"));
    EXPECT_FALSE(HasApplicationType(u"CLX"));
    EXPECT_EQ(ShowExceptionHook.load(), &ApplicationShowExceptionHook);
}

TEST(BenchlyUnits, TheApplicationsHandlerAndItsShowExceptionWriteTheirLines) {
    ASSERT_TRUE(InternalDebugOn()) << "the program runs without --el_debug";
    const std::size_t before = DebugLogLines().size();
    try {
        throw EConvertError(u"Benchly units test: an exception the application handles");
    } catch (...) {
        HandleException();
    }
    try {
        throw EConvertError(u"Benchly units test: an exception the application shows");
    } catch (...) {
        ShowException(CaughtException());
    }
    const std::vector<std::string> all = DebugLogLines();
    ASSERT_GT(all.size(), before);
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Handled by the manager, without a show; then shown through the
    // adapter's replacement, whose handler hands it to the manager.
    EXPECT_TRUE(InOrder(lines, {Traced("Classes.ApplicationHandleException"),
                                Traced("Classes.ApplicationHandleException exits"),
                                Traced("ApplicationShowExceptionHook"), Traced("ApplicationShowExceptionHandler"),
                                Traced("ApplicationShowExceptionHandler exits"),
                                Traced("ApplicationShowExceptionHook exits")}));
    const auto handled = std::find(lines.begin(), lines.end(), Traced("Classes.ApplicationHandleException"));
    const auto handledExits = std::find(handled, lines.end(), Traced("Classes.ApplicationHandleException exits"));
    EXPECT_EQ(std::find(handled, handledExits, Traced("ApplicationShowExceptionHook")), handledExits)
        << "the handled exception was shown too";
}
