// The registry in a real process under Wine: the export-table source over a
// fixture library laid out byte by byte and over kernel32, and a module
// that carries no debug data of any kind, probed once.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "EMemLeaks.h"
#include "FixtureRun.h"

#include <regex>

#include "EDebugInfoWin.h"

namespace tolvane::errorreport {
namespace {

int gRefusals = 0;

// Registered last: it serves nothing and counts how often it is asked.
class TRefusingSource final : public TELDebugInfoSource {
public:
    using TELDebugInfoSource::TELDebugInfoSource;
    bool InitializeSource() override {
        ++gRefusals;
        return false;
    }
    bool GetLocationInfo(std::uintptr_t, TELLocationInfo&) override { return false; }
};
const TELDebugInfoSourceClass kRefusingClass{"TRefusingSource", true,
                                             [](std::uintptr_t m) -> std::unique_ptr<TELDebugInfoSource> {
                                                 return std::make_unique<TRefusingSource>(m);
                                             }};

class DebugInfoWin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InstallDebugInfoBinding();
        EDebugExportsStart();
        EDebugJCLStart();
        RegisterDebugInfoSourceClass(&kRefusingClass);
    }
};

HMODULE LoadFixture(const char* name) {
    const HMODULE module = LoadLibraryA(name);
    EXPECT_NE(module, nullptr) << name << " " << GetLastError();
    return module;
}

std::uintptr_t ProcAddress(HMODULE module, const char* name) {
    return reinterpret_cast<std::uintptr_t>(GetProcAddress(module, name));
}

TEST_F(DebugInfoWin, AddressesInAnExportedFunctionAreNamedOrMarkedPossible) {
    const HMODULE module = LoadFixture(DEBUG_EXPORTS_DLL);
    ASSERT_NE(module, nullptr);
    const std::uintptr_t f = ProcAddress(module, "f");
    ASSERT_NE(f, 0u);
    struct Case {
        std::uintptr_t Delta;
        bool Found;
        const char16_t* Procedure;
    };
    const Case cases[] = {
        {0, true, u"f"},
        {10, true, u"f"},                      // no function end between
        {100, true, u"(possible f+100)"},      // the return and three NOPs at 50 lie between
        {20000, false, u""},                   // beyond the reach of a possible name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Delta);
        TELLocationInfo info;
        EXPECT_EQ(FindLocationInfo(f + c.Delta, info), c.Found);
        EXPECT_EQ(info.ProcedureName, c.Procedure);
        EXPECT_EQ(info.Module, reinterpret_cast<std::uintptr_t>(module));
        if (c.Found) {
            EXPECT_EQ(info.OffsetFromProcName, std::int32_t(c.Delta));
            EXPECT_EQ(info.UnitName, u"debug_exports_fixture");  // from the module's file name
            EXPECT_EQ(info.DebugDetail, ddProcedure);
        } else {
            EXPECT_EQ(info.DebugDetail, ddModule);
        }
    }
    const std::u16string text = GetLocationInfoStr(f + 10);
    EXPECT_NE(text.find(u"{debug_exports_fixture.dll}"), std::u16string::npos) << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(u"] debug_exports_fixture.f + $A"), std::u16string::npos) << std::string(text.begin(), text.end());
    // The unit as the source has it: an export names none.
    EXPECT_EQ(GetUnitInfo(f + 10), u"");
}

TEST_F(DebugInfoWin, Kernel32AddressesAreNamedAfterItsExports) {
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    const std::uintptr_t thunk = ProcAddress(kernel32, "BaseThreadInitThunk");
    ASSERT_NE(thunk, 0u);
    for (const std::uintptr_t delta : {0u, 2u}) {
        TELLocationInfo info;
        ASSERT_TRUE(FindLocationInfo(thunk + delta, info));
        EXPECT_EQ(info.ProcedureName, u"BaseThreadInitThunk");
        EXPECT_EQ(info.OffsetFromProcName, std::int32_t(delta));
        EXPECT_EQ(info.ModuleType, mtLibrary);
    }
}

TEST_F(DebugInfoWin, AModuleWithoutDebugDataIsProbedOnce) {
    const HMODULE module = LoadFixture(DEBUG_NODATA_DLL);
    ASSERT_NE(module, nullptr);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(module);
    const int before = gRefusals;
    for (int round = 0; round < 3; ++round) {
        TELLocationInfo info;
        EXPECT_FALSE(FindLocationInfo(base + 0x1010, info));
        EXPECT_EQ(info.DebugDetail, ddModule);
        EXPECT_EQ(info.UnitName, u"");
    }
    EXPECT_EQ(gRefusals - before, 1);
    TELDebugInfoList* list = DebugInfoList();
    ASSERT_NE(list, nullptr);
    int sources = 0;
    for (std::size_t i = 0; i < list->Count(); ++i)
        if (list->Items(i)->Module() == base) {
            ++sources;
            EXPECT_NE(dynamic_cast<TEmptyDebugInfoSource*>(list->Items(i)), nullptr);
        }
    EXPECT_EQ(sources, 1);
}

TEST(DebugInfoHandler, AFailingStepIsReportedWithItsLocation) {
    const fixtures::TRun run = fixtures::RunProgram(DEBUG_HANDLER_FIXTURE_EXE, L"");
    EXPECT_EQ(run.ExitCode, 31u);
    const std::string hex = "[0-9A-F]{" + std::to_string(2 * sizeof(void*)) + "}";
    // The program exports nothing: its module is all the location says.
    const std::regex expected("base (" + hex + ")\nbox 203010 EmberLog 7\\.0\\.6\\.0 crash report\n"
                              "the unit failed\r\n\r\n"
                              "FixtureUnit\\.Done \\(Location: \\((" + hex + ")\\)\\{debug_info_handler_fixture\\.exe\\} "
                              "\\[(" + hex + ")\\]  \\+ \\$0\\)\r\n\r\n"
                              "\\(report generated by EDebugInfo\\.DebugInfoInitDoneErrorHandler\\)\r\n"
                              "Press Ctrl \\+ C to copy report to clipboard\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.Output, match, expected)) << run.Output;
    const std::uintptr_t base = std::stoull(match[1], nullptr, 16);
    const std::uintptr_t address = std::stoull(match[3], nullptr, 16);
    ASSERT_GT(address, base + 4096);
    EXPECT_EQ(std::stoull(match[2], nullptr, 16), address - base - 4096);
}

std::vector<std::string> gChain;
void EarlierBegin() { gChain.push_back("earlier begin"); }
void EarlierEnd() { gChain.push_back("earlier end"); }

// Last: the end of the check frees the registry.
TEST_F(DebugInfoWin, TheFinalLeakCheckKeepsTheClassListAndThenFreesBothLists) {
    TELLocationInfo info;
    FindLocationInfo(reinterpret_cast<std::uintptr_t>(&EarlierBegin), info);
    ASSERT_NE(DebugInfoList(), nullptr);
    TDebugInfoSourceClasses* classes = DebugInfoSourceClasses();
    ASSERT_NE(classes, nullptr);
    MemLeaksBeginCheckHook = &EarlierBegin;
    MemLeaksEndCheckHook = &EarlierEnd;
    EDebugInfoStart();
    MemLeaksBeginCheckHook.load()();
    EXPECT_EQ(gChain, (std::vector<std::string>{"earlier begin"}));
    EXPECT_TRUE(IsExpectedLeak(classes));
    EXPECT_TRUE(IsExpectedLeak(classes->data()));
    EXPECT_NE(DebugInfoSourceClasses(), nullptr);
    MemLeaksEndCheckHook.load()();
    EXPECT_EQ(gChain, (std::vector<std::string>{"earlier begin", "earlier end"}));
    EXPECT_EQ(DebugInfoSourceClasses(), nullptr);
    EXPECT_EQ(DebugInfoList(), nullptr);
    MemLeaksBeginCheckHook = nullptr;
    MemLeaksEndCheckHook = nullptr;
}

}  // namespace
}  // namespace tolvane::errorreport
