// The export-table source over a small PE image in memory: the nearest
// export at or below an address, the "(possible ...)" form after a function
// end with filler bytes, outside the function-table entry (64-bit) or the
// call-frame description (32-bit) of the export, the 10240-byte reach, and
// the function-end test on byte fixtures (each end instruction with each
// filler).
#include <gtest/gtest.h>

#include <cstring>

#include "EDebugExports.h"
#include "FrameDataFixture.h"
#include "PEImageFixture.h"

namespace tolvane::errorreport {
namespace {

// Memory of one buffer at its own address; Executable covers [From, To).
class TBufferMemory final : public TMemoryReader {
public:
    TBufferMemory(const std::vector<std::uint8_t>& bytes, std::uintptr_t from, std::uintptr_t to)
        : TMemoryReader(int(sizeof(void*))), FBytes(bytes), FFrom(from), FTo(to) {}
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        if (!IsReadable(address, size)) return false;
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        const auto base = reinterpret_cast<std::uintptr_t>(FBytes.data());
        return address >= base && size <= FBytes.size() && address - base <= FBytes.size() - size;
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        return address >= FFrom && size <= FTo - FFrom && address - FFrom <= FTo - FFrom - size;
    }

private:
    const std::vector<std::uint8_t>& FBytes;
    std::uintptr_t FFrom, FTo;
};

class TModuleHost final : public IPeImageHost {
public:
    const std::vector<std::uint8_t>* Module = nullptr;
    std::size_t ImageSize = 0;
    bool MapFile(std::u16string_view, TPeMappedFile&, std::uint32_t& lastError) override {
        lastError = 2;
        return false;
    }
    void UnmapFile(TPeMappedFile& file) override { file = {}; }
    bool ModuleView(std::uintptr_t base, bool imageLayout, TPeView& view) override {
        if (!Module || base != reinterpret_cast<std::uintptr_t>(Module->data())) return false;
        view = {Module->data(), ImageSize, imageLayout};
        return true;
    }
    std::u16string ModuleFileName(std::uintptr_t) override { return u"C:\\sys\\fixture.dll"; }
    bool FileExists(std::u16string_view) override { return false; }
    std::u16string FindOnSearchPath(std::u16string_view) override { return {}; }
    bool HasRCDataResource(std::uintptr_t, std::u16string_view) override { return false; }
};

class DebugExports : public ::testing::Test {
protected:
    void SetUp() override {
        pefixture::TPeFixture fixture;
        fixture.Wide = sizeof(void*) == 8;
        // f at 0x1000: 50 bytes of code, "ret" and three NOPs, then code
        // again; g at 0x1800 and ns::h() at 0x1C00, code to 0x2000.
        fixture.Exports = {{"f", 0x1000, ""}, {"g", 0x1800, ""}, {"_ZN2ns1hEv", 0x1C00, ""}};
        const std::vector<std::uint8_t> image = fixture.ImageBytes();
        Memory.assign(0x10000, 0x41);
        std::memcpy(Memory.data(), image.data(), 0x1000);
        std::memcpy(Memory.data() + 0x2000, image.data() + 0x2000, image.size() - 0x2000);
        Memory[0x1000 + 50] = 0xC3;
        std::memset(Memory.data() + 0x1000 + 51, 0x90, 3);
        Host.Module = &Memory;
        Host.ImageSize = image.size();
        SetPeImageHost(&Host);
        Base = reinterpret_cast<std::uintptr_t>(Memory.data());
        Code = std::make_unique<TBufferMemory>(Memory, Base + 0x1000, Base + 0x2000);
        Code2 = std::make_unique<TBufferMemory>(Memory, Base + 0x1000, Base + 0x10000);
        DebugExportsMemory = Code.get();
    }
    void TearDown() override {
        SetPeImageHost(nullptr);
        DebugExportsMemory = nullptr;
    }
    std::vector<std::uint8_t> Memory;
    TModuleHost Host;
    std::uintptr_t Base = 0;
    std::unique_ptr<TBufferMemory> Code, Code2;
};

TEST_F(DebugExports, AddressesAreNamedAfterTheNearestExportBelowThem) {
    TELDebugInfoExports source(Base);
    ASSERT_TRUE(source.InitializeSource());
    struct Case {
        std::uint32_t Rva;
        bool Wide;  // code readable up to 0x10000
        bool Found;
        const char16_t* Unit;
        const char16_t* Proc;
        std::int32_t Offset;
    };
    const Case cases[] = {
        {0x1000, false, true, u"", u"f", 0},
        {0x100A, false, true, u"", u"f", 10},                  // no function end between
        {0x1064, false, true, u"", u"(possible f+100)", 100},  // ret + NOPs between
        {0x1800, false, true, u"", u"g", 0},
        {0x0FFF, false, false, u"", u"", 0},                   // below the first export
        {0x1808, false, true, u"", u"g", 8},
        {0x1C08, false, true, u"", u"ns::h", 8},               // mangled names are unmangled
        {0x2000, false, true, u"", u"(possible ns::h+1024)", 0x400},  // not executable: only possible
        {0x6000, true, true, u"", u"ns::h", 0x4400},           // no end after h, all code
        {0x1000 + 20000, true, true, u"", u"ns::h", 0x1000 + 20000 - 0x1C00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rva);
        DebugExportsMemory = c.Wide ? Code2.get() : Code.get();
        TELLocationInfo info;
        info.ClassName = u"stale";
        ASSERT_EQ(source.GetLocationInfo(Base + c.Rva, info), c.Found);
        EXPECT_EQ(info.ClassName, u"");
        EXPECT_EQ(info.ProcOffsetLine, -1);
        EXPECT_EQ(info.BinaryFileName, u"");  // no module-name hook here
        if (!c.Found) continue;
        EXPECT_EQ(info.Address, Base + c.Rva);
        EXPECT_EQ(info.DebugInfo, &source);
        EXPECT_EQ(info.UnitName, c.Unit);
        EXPECT_EQ(info.ProcedureName, c.Proc);
        EXPECT_EQ(info.OffsetFromProcName, c.Offset);
    }
}

// A 64-bit image's function table tells where each function ends: a name
// is plain only inside the extent that holds its export, whatever bytes lie
// between (GCC pads between functions with multi-byte NOPs, or not at all).
TEST_F(DebugExports, TheFunctionTableDecidesWhetherANameIsOnlyTheNearestExport) {
    if (sizeof(void*) != 8) GTEST_SKIP() << "a 32-bit image has no function table";
    // The exception directory (data directory 3) at 0x2F00: f up to its
    // return, a function without export from 0x1040 (none for the NOPs
    // before it), g, and one right after ns::h, which has no entry of its
    // own (a leaf without unwind data). Not in address order.
    const std::uint32_t table[][3] = {
        {0x1800, 0x1900, 0}, {0x1000, 0x1033, 0}, {0x1040, 0x1200, 0}, {0x1C40, 0x1D00, 0}};
    std::memcpy(Memory.data() + 0x2F00, table, sizeof table);
    const std::uint32_t directory[2] = {0x2F00, sizeof table};
    std::memcpy(Memory.data() + 0x80 + 24 + 112 + 3 * 8, directory, sizeof directory);
    TELDebugInfoExports source(Base);
    ASSERT_TRUE(source.InitializeSource());
    struct Case {
        std::uint32_t Rva;
        bool Found;
        const char16_t* Proc;
        std::int32_t Offset;
    };
    const Case cases[] = {
        {0x1000, true, u"f", 0},
        {0x100A, true, u"f", 10},
        {0x1032, true, u"f", 0x32},                   // its return, the last byte of its extent
        {0x1034, true, u"(possible f+52)", 0x34},     // the NOPs after it belong to no function
        {0x1064, true, u"(possible f+100)", 100},     // in the function after it
        {0x1808, true, u"g", 8},
        {0x1900, true, u"(possible g+256)", 0x100},   // the first byte after g's extent
        {0x1C08, true, u"(possible ns::h+8)", 8},     // no entry proves h's extent
        {0x1C50, true, u"(possible ns::h+80)", 0x50}, // no filler between, but another function
        {0x1000 + 20000, false, u"", 0},              // too far from every export
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rva);
        DebugExportsMemory = Code2.get();
        TELLocationInfo info;
        ASSERT_EQ(source.GetLocationInfo(Base + c.Rva, info), c.Found);
        if (!c.Found) continue;
        EXPECT_EQ(info.ProcedureName, c.Proc);
        EXPECT_EQ(info.OffsetFromProcName, c.Offset);
    }
}

// A 32-bit image's call-frame data tells where each function ends, as the
// function table does in 64-bit images. GCC leaves no padding between
// functions at -O1, so the function-end test alone takes code right after
// an exported function for the export's.
TEST_F(DebugExports, TheCallFrameDataDecidesWhetherANameIsOnlyTheNearestExportIn32BitImages) {
    // Code at 0x1000, the call-frame data in a section with a long name at
    // 0x2000, the exports at 0x3000: f with its return at 0x1032 and a
    // function without export right after it; g hot-patchable at 0x1800,
    // its description after the prologue; ns::h at 0x1C00 with the same
    // prologue but no description (one starts at 0x1C40).
    pefixture::TPeFixture fixture;
    fixture.Wide = false;
    fixture.Sections = {{".text", 0x1000, 0x60000020}, {"/4", 0x200, 0x40000040}, {".rdata", 0x200, 0x40000040}};
    fixture.Exports = {{"f", 0x1000, ""}, {"g", 0x1800, ""}, {"_ZN2ns1hEv", 0x1C00, ""}};
    const std::vector<std::uint8_t> image = fixture.ImageBytes();
    std::memcpy(Memory.data(), image.data(), image.size());
    std::memset(Memory.data() + 0x1000, 0x41, 0x1000);
    Memory[0x1032] = 0xC3;
    const std::uint8_t prologue[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC};
    std::memcpy(Memory.data() + 0x1800, prologue, sizeof prologue);
    std::memcpy(Memory.data() + 0x1C00, prologue, sizeof prologue);
    framefixture::TFrameData frames(0x2000);
    const std::size_t common = frames.Common();
    frames.PcRelative(common, 0x1805, 0xFB);
    frames.PcRelative(common, 0x1000, 0x33);
    frames.PcRelative(common, 0x1033, 0x1CD);
    frames.PcRelative(common, 0x1C40, 0xC0);
    frames.Terminator();
    std::memcpy(Memory.data() + 0x2000, frames.Bytes.data(), frames.Bytes.size());
    Host.ImageSize = image.size();
    DebugExportsMemory = Code2.get();
    struct Case {
        std::uint32_t Rva;
        const char16_t* Proc;
    };
    const Case cases[] = {
        {0x1000, u"f"},
        {0x1032, u"f"},                        // its return, the last byte of its description
        {0x1033, u"(possible f+51)"},          // the function after it, no filler between
        {0x1064, u"(possible f+100)"},
        {0x1800, u"g"},                        // the prologue before its description
        {0x1804, u"g"},
        {0x1805, u"g"},
        {0x18FF, u"g"},
        {0x1900, u"(possible g+256)"},
        {0x1C08, u"(possible ns::h+8)"},       // a prologue, but no description starts after it
        {0x1C50, u"(possible ns::h+80)"},
    };
    TELDebugInfoExports source(Base);
    ASSERT_TRUE(source.InitializeSource());
    // Hot patching turns the prologue's first two bytes into a jump back.
    for (const std::uint8_t first : {std::uint8_t(0x8B), std::uint8_t(0xEB)}) {
        Memory[0x1800] = first;
        Memory[0x1801] = first == 0xEB ? 0xF9 : 0xFF;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.Rva << " " << int(first));
            TELLocationInfo info;
            ASSERT_TRUE(source.GetLocationInfo(Base + c.Rva, info));
            EXPECT_EQ(info.ProcedureName, c.Proc);
            EXPECT_EQ(info.OffsetFromProcName, std::int32_t(c.Rva - (c.Rva >= 0x1C00 ? 0x1C00 : c.Rva >= 0x1800 ? 0x1800 : 0x1000)));
        }
    }
    // Damaged call-frame data is none: the function-end test decides again,
    // and finds no end between f and the function after it.
    Memory[0x2000] = 0xFF;
    TELDebugInfoExports damaged(Base);
    ASSERT_TRUE(damaged.InitializeSource());
    for (const std::uint32_t rva : {0x1033u, 0x1064u}) {
        SCOPED_TRACE(rva);
        TELLocationInfo info;
        ASSERT_TRUE(damaged.GetLocationInfo(Base + rva, info));
        EXPECT_EQ(info.ProcedureName, u"f");
    }
}

TEST_F(DebugExports, NothingIsNamedFarBeyondAFunctionEnd) {
    // Only f below the address, with its end 50 bytes in.
    pefixture::TPeFixture fixture;
    fixture.Wide = sizeof(void*) == 8;
    fixture.Exports = {{"f", 0x1000, ""}};
    const std::vector<std::uint8_t> image = fixture.ImageBytes();
    std::memcpy(Memory.data() + 0x2000, image.data() + 0x2000, image.size() - 0x2000);
    std::memcpy(Memory.data(), image.data(), 0x1000);
    Host.ImageSize = image.size();
    DebugExportsMemory = Code2.get();
    TELDebugInfoExports source(Base);
    ASSERT_TRUE(source.InitializeSource());
    TELLocationInfo info;
    EXPECT_FALSE(source.GetLocationInfo(Base + 0x1000 + 20000, info));
    EXPECT_EQ(info.DebugInfo, nullptr);
    EXPECT_TRUE(source.GetLocationInfo(Base + 0x1000 + 10240, info));
    EXPECT_EQ(info.ProcedureName, u"(possible f+10240)");
    EXPECT_FALSE(source.GetLocationInfo(Base + 0x1000 + 10241, info));
}

TEST_F(DebugExports, AModuleWithoutExportsIsNotServed) {
    pefixture::TPeFixture fixture;
    fixture.Wide = sizeof(void*) == 8;
    const std::vector<std::uint8_t> image = fixture.ImageBytes();
    std::memcpy(Memory.data(), image.data(), image.size());
    Host.ImageSize = image.size();
    TELDebugInfoExports source(Base);
    EXPECT_FALSE(source.InitializeSource());
    TELDebugInfoExports unreadable(Base + 0x100);
    EXPECT_FALSE(unreadable.InitializeSource());
}

TEST(DebugExportsFunctionEnd, EveryEndWithEveryFillerStopsTheFunction) {
    struct Case {
        std::vector<std::uint8_t> End;  // placed at offset 20
        std::size_t FillerAt;           // fillers this far after the end's first byte
        bool Ends;
    };
    const Case cases[] = {
        {{0xC3}, 1, true},
        {{0xC2, 0x08, 0x00}, 3, true},
        {{0xE9, 0x10, 0x20, 0x30, 0x40}, 5, true},
        {{0xEB, 0x10}, 2, true},
        {{0xC3}, 2, false},  // a byte between the end and the fillers
        {{0xE8, 0x10, 0x20, 0x30, 0x40}, 5, false},  // a call is no end
    };
    for (const std::uint8_t filler : {std::uint8_t(0x90), std::uint8_t(0xCC)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(int(c.End[0]) * 1000 + int(c.FillerAt) * 10 + (filler == 0x90));
            std::vector<std::uint8_t> code(200, 0x41);
            std::memcpy(code.data() + 20, c.End.data(), c.End.size());
            std::memset(code.data() + 20 + c.FillerAt, filler, 3);
            const auto start = reinterpret_cast<std::uintptr_t>(code.data());
            TBufferMemory memory(code, start, start + code.size());
            EXPECT_EQ(AddressMayBeInFunction(memory, start, start + 100), !c.Ends);
            // An end that only starts within the last six bytes is not seen.
            EXPECT_TRUE(AddressMayBeInFunction(memory, start, start + 25));
        }
    }
    // Long functions are read a part at a time: an end far back still counts.
    std::vector<std::uint8_t> longCode(0x30000, 0x41);
    const auto longStart = reinterpret_cast<std::uintptr_t>(longCode.data());
    const TBufferMemory longMemory(longCode, longStart, longStart + longCode.size());
    EXPECT_TRUE(AddressMayBeInFunction(longMemory, longStart, longStart + 0x2FFF0));
    for (const std::size_t endAt : {std::size_t(1), std::size_t(100), std::size_t(0x10000 - 7), std::size_t(0x1FFE9)}) {
        SCOPED_TRACE(endAt);
        longCode[endAt] = 0xEB;
        longCode[endAt + 2] = longCode[endAt + 3] = longCode[endAt + 4] = 0xCC;
        EXPECT_FALSE(AddressMayBeInFunction(longMemory, longStart, longStart + 0x2FFF0));
        longCode[endAt] = longCode[endAt + 2] = longCode[endAt + 3] = longCode[endAt + 4] = 0x41;
    }

    std::vector<std::uint8_t> mixed(200, 0x41);
    mixed[20] = 0xC3;
    mixed[21] = 0x90;
    mixed[22] = 0xCC;
    mixed[23] = 0x90;
    const auto start = reinterpret_cast<std::uintptr_t>(mixed.data());
    TBufferMemory memory(mixed, start, start + 150);
    EXPECT_TRUE(AddressMayBeInFunction(memory, start, start + 100));  // mixed fillers are no filler
    EXPECT_FALSE(AddressMayBeInFunction(memory, start, start + 160));  // not executable up to there
}

}  // namespace
}  // namespace tolvane::errorreport
