// The JCL source over a fake host: where it finds its block (the module's
// section, else a side file naming the same module), and what a lookup does
// with an address inside the module's first page. The scanner's answers are
// checked against an independent writer in check_debug_sources.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "EDebugJCL.h"
#include "Exception.h"

namespace tolvane::errorreport {
namespace {

// A block with one unit "Main" from offset 0x10; the module name is "Main".
std::vector<std::uint8_t> MainBlock() {
    std::vector<std::uint8_t> b = {'J', 'D', 'B', 'G', 1};
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    };
    put32(34);  // units
    put32(41);  // sources (empty)
    put32(41);  // symbols (empty)
    put32(41);  // lines (empty)
    put32(46);  // names
    put32(1);   // module name: "Main"
    put32(0);
    b.push_back(0);
    // units: (0x10, 1), end; then one list end shared by the three others
    for (const std::uint8_t v : {0x10, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x07})
        b.push_back(v);
    // "Main" in the 6-bit form
    for (const std::uint8_t v : {0x57, 0xD9, 0xCA, 0x00, 0x00, 0x00}) b.push_back(v);
    while (b.size() % 4) b.push_back(0);
    return b;
}

// Blocks cut short, each in a buffer of exactly its size (a read past its
// end is a sanitizer error): none is valid and none names a module, also
// those that end inside or right after the module-name field.
TEST(DebugJCLScanner, TruncatedBlocksNameNoModule) {
    const std::vector<std::uint8_t> whole = MainBlock();
    for (const std::size_t size : {0, 4, 12, 24, 25, 28, 29, 32, 34}) {
        SCOPED_TRACE(size);
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
        std::copy_n(whole.begin(), size, exact.get());
        const TELJediDebugScanner scanner({exact.get(), size}, true);
        EXPECT_FALSE(scanner.ValidFormat());
        EXPECT_FALSE(scanner.IsModuleNameValid(u"C:\\x\\Main.dll"));
        EXPECT_EQ(scanner.ModuleNameFromAddr(0x10), u"");
    }
    const TELJediDebugScanner scanner(whole, true);
    EXPECT_TRUE(scanner.IsModuleNameValid(u"C:\\x\\MAIN.dll"));
    EXPECT_FALSE(scanner.IsModuleNameValid(u"C:\\x\\Other.dll"));
}

class TFakeJediHost final : public IJediDebugHost {
public:
    std::map<std::uintptr_t, std::vector<std::uint8_t>> Sections;
    std::map<std::u16string, std::vector<std::uint8_t>> Files;
    std::vector<std::u16string> Asked;
    bool ModuleSection(std::uintptr_t module, std::u16string_view name, std::span<const std::uint8_t>& bytes) override {
        const auto it = Sections.find(module);
        if (name != u"JCLDEBUG" || it == Sections.end()) return false;
        bytes = it->second;
        return true;
    }
    bool ReadSideFile(std::u16string_view fileName, std::vector<std::uint8_t>& bytes) override {
        Asked.emplace_back(fileName);
        const auto it = Files.find(std::u16string(fileName));
        if (it == Files.end()) return false;
        bytes = it->second;
        return true;
    }
};

std::map<std::uintptr_t, std::u16string> gFileNames;
std::u16string FileNameOf(std::uintptr_t module) { return gFileNames[module]; }

class DebugJCLSource : public ::testing::Test {
protected:
    void SetUp() override {
        gFileNames = {{0x400000, u"C:\\x\\main.dll"}, {0x500000, u"C:\\x\\other.dll"}, {0x600000, u"C:\\x\\main.exe"}};
        DebugInfoModuleFileNameHook = &FileNameOf;
        SetJediDebugHost(&Host);
    }
    void TearDown() override {
        SetJediDebugHost(nullptr);
        DebugInfoModuleFileNameHook = nullptr;
    }
    TFakeJediHost Host;
};

TEST_F(DebugJCLSource, TheBlockComesFromTheSectionOrASideFileOfTheSameModule) {
    std::vector<std::uint8_t> badVersion = MainBlock();
    badVersion[4] = 2;
    Host.Sections[0x400000] = MainBlock();
    Host.Sections[0x700000] = badVersion;
    Host.Files[u"C:\\x\\other.jdbg"] = MainBlock();  // names the module "Main"
    Host.Files[u"C:\\x\\main.jdbg"] = MainBlock();
    struct Case {
        std::uintptr_t Module;
        bool Served;
    };
    const Case cases[] = {
        {0x400000, true},   // the section
        {0x500000, false},  // a side file of another module
        {0x600000, true},   // main.exe beside main.jdbg
        {0x700000, false},  // an invalid section (no file name, no side file)
        {0x800000, false},  // nothing at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Module);
        TELDebugInfoJedi source(c.Module);
        EXPECT_EQ(source.InitializeSource(), c.Served);
    }
    EXPECT_EQ(Host.Asked, (std::vector<std::u16string>{u"C:\\x\\other.jdbg", u"C:\\x\\main.jdbg"}));
}

TEST_F(DebugJCLSource, LookupsGiveTheUnitAndRefuseTheModulesFirstPage) {
    Host.Sections[0x400000] = MainBlock();
    TELDebugInfoJedi source(0x400000);
    ASSERT_TRUE(source.InitializeSource());
    TELLocationInfo info;
    ASSERT_TRUE(source.GetLocationInfo(0x400000 + 4096 + 0x20, info));
    EXPECT_EQ(info.UnitName, u"Main");
    EXPECT_EQ(info.Address, 0x401020u);
    EXPECT_EQ(info.DebugInfo, &source);
    EXPECT_EQ(info.BinaryFileName, u"C:\\x\\main.dll");
    EXPECT_EQ(source.GetUnitInfoByAddr(0x401020), u"Main");
    EXPECT_FALSE(source.GetLocationInfo(0x400000 + 4096 + 0x0F, info));  // before the unit
    EXPECT_EQ(info.UnitName, u"");
    EXPECT_THROW(source.GetLocationInfo(0x400000 + 100, info), ERangeError);
}

}  // namespace
}  // namespace tolvane::errorreport
