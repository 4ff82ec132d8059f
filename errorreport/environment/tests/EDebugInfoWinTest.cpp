// The registry in a real process under Wine: the export-table source over a
// fixture library laid out byte by byte and over Wine's own libraries, and
// a module that carries no debug data of any kind, probed once.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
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

// The extents the fixture's function table (objdump -p, 64-bit) and its
// call-frame descriptions (objdump --dwarf=frames, 32-bit) give alike: f's
// 51 bytes, three NOPs outside every function, then a function without
// export; g's 31 bytes, then right after them a function without export.
TEST_F(DebugInfoWin, AddressesInAnExportedFunctionAreNamedOrMarkedPossible) {
    const HMODULE module = LoadFixture(DEBUG_EXPORTS_DLL);
    ASSERT_NE(module, nullptr);
    struct Case {
        const char* Export;
        std::uintptr_t Delta;
        bool Found;
        const char16_t* Procedure;
    };
    const Case cases[] = {
        {"f", 0, true, u"f"},
        {"f", 10, true, u"f"},
        {"f", 50, true, u"f"},                      // its return
        {"f", 52, true, u"(possible f+52)"},        // a NOP after it
        {"f", 100, true, u"(possible f+100)"},      // in the function after it
        {"f", 20000, false, u""},                   // beyond the reach of a possible name
        {"g", 0, true, u"g"},
        {"g", 30, true, u"g"},                      // its return
        {"g", 31, true, u"(possible g+31)"},        // the next function's first byte, no filler between
        {"g", 60, true, u"(possible g+60)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Export << "+" << c.Delta);
        const std::uintptr_t start = ProcAddress(module, c.Export);
        ASSERT_NE(start, 0u);
        TELLocationInfo info;
        EXPECT_EQ(FindLocationInfo(start + c.Delta, info), c.Found);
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
    const std::uintptr_t f = ProcAddress(module, "f");
    const std::u16string text = GetLocationInfoStr(f + 10);
    EXPECT_NE(text.find(u"{debug_exports_fixture.dll}"), std::u16string::npos) << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(u"] debug_exports_fixture.f + $A"), std::u16string::npos) << std::string(text.begin(), text.end());
    // The unit as the source has it: an export names none.
    EXPECT_EQ(GetUnitInfo(f + 10), u"");
}

// Wine's libraries: a function made ready for hot patching (RaiseException,
// CreateWindowExW) has its 32-bit call-frame description start after the
// five bytes of its prologue, and is still named plainly there and in them.
TEST_F(DebugInfoWin, SystemAddressesAreNamedAfterTheirExports) {
    const struct {
        const char* Module;
        const char* Export;
        std::uintptr_t Delta;
    } cases[] = {
        {"kernel32.dll", "BaseThreadInitThunk", 0}, {"kernel32.dll", "BaseThreadInitThunk", 2},
        {"kernelbase.dll", "RaiseException", 0},    {"kernelbase.dll", "RaiseException", 8},
        {"user32.dll", "CreateWindowExW", 2},       {"user32.dll", "CreateWindowExW", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Export << "+" << c.Delta);
        const HMODULE module = LoadLibraryA(c.Module);
        ASSERT_NE(module, nullptr);
        const std::uintptr_t start = ProcAddress(module, c.Export);
        ASSERT_NE(start, 0u);
        TELLocationInfo info;
        ASSERT_TRUE(FindLocationInfo(start + c.Delta, info));
        EXPECT_EQ(info.ProcedureName, std::u16string(c.Export, c.Export + std::strlen(c.Export)));
        EXPECT_EQ(info.OffsetFromProcName, std::int32_t(c.Delta));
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
