// The memory rules of the low-level services on synthetic processes in both
// pointer widths: refused addresses, accessible ranges over several
// regions, regions learned once to be readable, class references as vtable
// pointers, the instance-size registry.
#include <gtest/gtest.h>

#include <tuple>

#include "ELowLevelMemory.h"
#include "SyntheticMemory.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;
namespace t = tolvane::errorreport::testing;

namespace {

TEST(IsBadAddress, RefusesTheFirst64KTheHighBandIn32BitAndEverythingOutsideTheApplicationRange) {
    const TAddressLimits limits32{0x10000, 0x7FFEFFFF, true};
    const TAddressLimits limits64{0x10000, std::uintptr_t(0x7FFFFFFEFFFFull), false};
    struct TCase {
        std::uint64_t Address;
        bool Bad32;
        bool Bad64;
    } cases[] = {
        {0, true, true},
        {0xFFFF, true, true},
        {0x10000, false, false},
        {0x401000, false, false},
        {0x7FFEFFFF, false, false},
        {0x7FFF0000, true, false},  // the band below 2 GB, 32-bit only
        {0x7FFFFFFF, true, false},
        {0x80000000, true, false},  // beyond the 32-bit application range
        {0x7FFFFFFEFFFF, true, false},
        {0x7FFFFFFF0000, true, true},
    };
    for (const TCase& c : cases) {
        if (c.Address <= 0xFFFFFFFFu) {
            EXPECT_EQ(IsBadAddressIn(std::uintptr_t(c.Address), limits32), c.Bad32) << std::hex << c.Address;
        }
        if (sizeof(std::uintptr_t) == 8) {  // a 32-bit build holds no 64-bit addresses
            EXPECT_EQ(IsBadAddressIn(std::uintptr_t(c.Address), limits64), c.Bad64) << std::hex << c.Address;
        }
    }
}

class AccessibleSize : public ::testing::TestWithParam<int> {};

TEST_P(AccessibleSize, IsTheWholeLengthOrNothing) {
    TSyntheticMemory m(GetParam());
    m.Add(0x100000, 0x1000, t::kReadWrite);
    m.Add(0x101000, 0x2000, t::kExecuteRead);               // adjoining, executable
    m.Add(0x103000, 0x1000, t::kReadWrite, kMemReserve);    // reserved tail
    m.Add(0x200000, 0x1000, t::kReadWrite | kPageGuard);    // another thread's stack guard
    m.Add(0x201000, 0x1000, t::kReadWrite);
    m.Add(0x300000, 0x1000, kPageNoAccess);
    m.Add(0x400000, 0x1000, kPageExecute);                  // execute-only
    const auto size = [&](std::uintptr_t p, std::size_t len, std::uint32_t mask) {
        return QueryAccessibleSizeIn(m, m.Limits(), p, len, mask);
    };
    EXPECT_EQ(size(0x100000, 0x1000, 0), 0x1000u);
    EXPECT_EQ(size(0x100FF0, 0x20, 0), 0x20u);                  // spans two committed regions
    EXPECT_EQ(size(0x100000, 0x3000, 0), 0x3000u);              // exactly both
    EXPECT_EQ(size(0x102FF0, 0x20, 0), 0u);                     // the second part reserved only
    EXPECT_EQ(size(0x100FF0, 0x20, kExecutableMask), 0u);       // first part not executable
    EXPECT_EQ(size(0x101000, 0x2000, kExecutableMask), 0x2000u);
    EXPECT_EQ(size(0x100000, 0, 0), 0u);                        // Len 0
    EXPECT_EQ(size(0x200010, 4, 0), 0u);                        // guard page
    EXPECT_EQ(size(0x200FF0, 0x20, 0), 0u);                     // range starting in it
    EXPECT_EQ(size(0x200FF0, 0x20, kPageGuard | t::kReadWrite), 0u);  // whatever the mask
    EXPECT_EQ(size(0x300000, 4, 0), 0u);
    EXPECT_EQ(size(0x300000, 4, kPageNoAccess), 0u);
    EXPECT_EQ(size(0x400000, 4, 0), 0u);                        // not in the readable mask
    EXPECT_EQ(size(0x400000, 4, kInitialReadableMask | kPageExecute), 4u);  // after the probe
    EXPECT_EQ(size(0x500000, 4, 0), 0u);                        // free
    EXPECT_EQ(size(0x1000, 4, 0), 0u);                          // bad address, never asked
    m.FailQueries(true);
    EXPECT_EQ(size(0x100000, 4, 0), 0u);                        // no complete record
}

TEST(AccessibleSize32, ARangeIntoTheRefusedBandIsRefused) {
    TSyntheticMemory m(4);
    m.Add(0x7FFEF000, 0x1000, t::kReadWrite);
    m.Add(0x7FFF0000, 0x1000, t::kReadWrite);
    EXPECT_EQ(QueryAccessibleSizeIn(m, m.Limits(), 0x7FFEFFF0, 0x10, 0), 0x10u);
    EXPECT_EQ(QueryAccessibleSizeIn(m, m.Limits(), 0x7FFEFFF0, 0x20, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothWidths, AccessibleSize, ::testing::Values(4, 8));

// The regions learned once: which ranges are taken, and how often the
// system is asked for them.
TEST(KnownReadableRegions, AskTheSystemOncePerRegionAndNeverLearnWhatIsNotReadable) {
    TSyntheticMemory m(8);
    m.Add(0x100000, 0x4000, t::kReadWrite);
    m.Add(0x104000, 0x1000, t::kReadWrite);                 // adjoining region of its own
    m.Add(0x200000, 0x1000, t::kReadWrite | kPageGuard);    // another thread's stack guard
    m.Add(0x300000, 0x1000, kPageNoAccess);
    m.Add(0x400000, 0x1000, t::kReadWrite, kMemReserve);
    m.Add(0x500000, 0x1000, kPageExecute);                  // execute-only: not in the readable mask
    TKnownReadableRegions known;
    struct TCase {
        const char* What;
        std::uintptr_t Address;
        std::size_t Len;
        bool Readable;
        int Queries;  // asked of the system for this case
    } cases[] = {
        {"first read of a region", 0x100010, 8, true, 1},
        {"again", 0x100010, 8, true, 0},
        {"elsewhere in the region", 0x103FF8, 8, true, 0},
        {"across its end into the next region", 0x103FFC, 8, false, 1},
        {"the next region", 0x104000, 8, true, 1},
        {"a guard page", 0x200010, 8, false, 1},
        {"the guard page again: never learned", 0x200010, 8, false, 1},
        {"no access", 0x300000, 8, false, 1},
        {"reserved", 0x400000, 8, false, 1},
        {"execute-only", 0x500000, 8, false, 1},
        {"free", 0x600000, 8, false, 1},
        {"a bad address", 0x1000, 8, false, 0},
        {"length 0", 0x100010, 0, false, 0},
        {"a range that wraps", ~std::uintptr_t(3), 8, false, 0},
    };
    for (const TCase& c : cases) {
        const int before = m.Queries();
        EXPECT_EQ(known.IsReadable(m, m.Limits(), c.Address, c.Len, 0), c.Readable) << c.What;
        EXPECT_EQ(m.Queries() - before, c.Queries) << c.What;
    }
    // A region that went away: known until a read in it fails, asked for
    // again afterwards.
    known.Forget(0x100800);
    const int before = m.Queries();
    EXPECT_TRUE(known.IsReadable(m, m.Limits(), 0x100010, 8, 0));
    EXPECT_EQ(m.Queries() - before, 1);
    m.SetProtect(0x104000, t::kReadWrite | kPageGuard);
    known.Forget(0x104000);
    EXPECT_FALSE(known.IsReadable(m, m.Limits(), 0x104000, 8, 0));
}

TEST(KnownReadableRegions, KeepTheLastRegionsInTurns) {
    TSyntheticMemory m(4);
    constexpr std::size_t kCount = TKnownReadableRegions::kRegions + 4;
    for (std::size_t i = 0; i < kCount; ++i) m.Add(0x100000 + 0x10000 * i, 0x1000, t::kReadOnly);
    TKnownReadableRegions known;
    const auto queriesFor = [&](std::size_t i) {
        const int before = m.Queries();
        EXPECT_TRUE(known.IsReadable(m, m.Limits(), 0x100000 + 0x10000 * i, 4, 0)) << i;
        return m.Queries() - before;
    };
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(queriesFor(i), 1) << i;
    // The table holds the last kRegions: the first four made room.
    for (std::size_t i = kCount - TKnownReadableRegions::kRegions; i < kCount; ++i) EXPECT_EQ(queriesFor(i), 0) << i;
    EXPECT_EQ(queriesFor(0), 1);
}

// One trace's region cache: the system's own answers, each allocated
// region asked for once; free space and failed queries never kept.
TEST(TraceRegionCache, AnswersAsTheSystemAndAsksOncePerAllocatedRegion) {
    TSyntheticMemory m(8);
    m.Add(0x100000, 0x4000, t::kExecuteRead);
    m.Add(0x104000, 0x1000, t::kReadWrite);
    m.Add(0x200000, 0x1000, t::kReadWrite, kMemReserve);
    m.Add(0x300000, 0x1000, t::kReadWrite | kPageGuard);
    TTraceRegionCache cache(m);
    struct TCase {
        const char* What;
        std::uintptr_t Address;
        int Queries;
    } cases[] = {
        {"code", 0x100010, 1},          {"the same region", 0x103FFF, 0},  {"the next region", 0x104000, 1},
        {"the code again", 0x100000, 0}, {"reserved", 0x200800, 1},         {"reserved again", 0x200000, 0},
        {"a guard page", 0x300010, 1},  {"free", 0x500000, 1},             {"free again", 0x500000, 1},
        {"free elsewhere", 0x501234, 1},
    };
    for (const TCase& c : cases) {
        TRegionInfo direct, cached;
        ASSERT_TRUE(m.QueryRegion(c.Address, direct)) << c.What;
        const int before = m.Queries();
        ASSERT_TRUE(cache.QueryRegion(c.Address, cached)) << c.What;
        EXPECT_EQ(m.Queries() - before, c.Queries) << c.What;
        EXPECT_EQ(std::tie(cached.BaseAddress, cached.AllocationBase, cached.RegionSize, cached.State, cached.Protect),
                  std::tie(direct.BaseAddress, direct.AllocationBase, direct.RegionSize, direct.State, direct.Protect))
            << c.What;
    }
    // A failed query is not kept; a forgotten region is asked again.
    m.FailQueries(true);
    TRegionInfo info;
    EXPECT_FALSE(cache.QueryRegion(0x600000, info));
    m.FailQueries(false);
    EXPECT_TRUE(cache.QueryRegion(0x600000, info));
    EXPECT_EQ(info.State, kMemFree);
    cache.Forget(0x104800);
    int before = m.Queries();
    EXPECT_TRUE(cache.QueryRegion(0x104000, info));
    EXPECT_EQ(m.Queries() - before, 1);
    // Full: the oldest record makes room.
    for (std::size_t i = 0; i < TTraceRegionCache::kRegions; ++i)
        m.Add(0x1000000 + 0x10000 * i, 0x1000, t::kReadOnly);
    for (std::size_t i = 0; i < TTraceRegionCache::kRegions; ++i)
        EXPECT_TRUE(cache.QueryRegion(0x1000000 + 0x10000 * i, info));
    before = m.Queries();
    EXPECT_TRUE(cache.QueryRegion(0x1000000 + 0x10000 * (TTraceRegionCache::kRegions - 1), info));
    EXPECT_TRUE(cache.QueryRegion(0x100000, info));
    EXPECT_EQ(m.Queries() - before, 1);
    EXPECT_EQ(info.BaseAddress, 0x100000u);
}

// The process's memory map between reports: which answers outlast a report,
// and what makes them be asked again.
TEST(LastingRegionMap, KeepsLoadedModulesAcrossReportsAndOtherRegionsForOneReport) {
    TSyntheticMemory m(8);
    m.Add(0x400000, 0x1000, t::kReadOnly, kMemCommit, kMemImage);         // a module's headers
    m.Add(0x401000, 0x3000, t::kExecuteRead, kMemCommit, kMemImage);      // its code
    m.Add(0x500000, 0x2000, t::kExecuteRead, kMemCommit, kMemImage);      // an image the loader did not load
    m.Add(0x600000, 0x4000, t::kReadWrite);                               // heap
    m.Add(0x700000, 0x1000, t::kExecuteReadWrite);                        // code made at run time
    TLastingRegionMap map;
    map.ModuleLoaded(0x400000, 0x4000);
    const std::uintptr_t report1 = map.NewScope(), report2 = map.NewScope();
    ASSERT_NE(report1, report2);
    struct TCase {
        const char* What;
        std::uintptr_t Address;
        std::uintptr_t Scope;
        int Queries;
    } cases[] = {
        {"a module's code", 0x401010, report1, 1},
        {"again in the report", 0x403FF0, report1, 0},
        {"in the next report", 0x401010, report2, 0},
        {"outside any report", 0x401010, 0, 0},
        {"its headers", 0x400010, 0, 1},
        {"its headers again", 0x400010, report2, 0},
        {"an image outside the loader", 0x500010, report1, 1},
        {"  again in the report", 0x500010, report1, 0},
        {"  in another report", 0x500010, report2, 1},
        {"heap", 0x600100, report1, 1},
        {"  again in the report", 0x603F00, report1, 0},
        {"  in another report", 0x600100, report2, 1},
        {"  outside any report", 0x600100, 0, 1},
        {"  outside any report again", 0x600100, 0, 1},
        {"free space", 0x800000, report1, 1},
        {"  again in the report", 0x800000, report1, 0},
        {"  in another report", 0x800000, report2, 1},
    };
    for (const TCase& c : cases) {
        TRegionInfo direct, kept;
        ASSERT_TRUE(m.QueryRegion(c.Address, direct)) << c.What;
        const int before = m.Queries();
        ASSERT_TRUE(map.QueryRegion(m, c.Address, c.Scope, kept)) << c.What;
        EXPECT_EQ(m.Queries() - before, c.Queries) << c.What;
        EXPECT_EQ(std::tie(kept.BaseAddress, kept.AllocationBase, kept.RegionSize, kept.State, kept.Protect, kept.Type),
                  std::tie(direct.BaseAddress, direct.AllocationBase, direct.RegionSize, direct.State, direct.Protect,
                           direct.Type))
            << c.What;
    }
    const auto queriesFor = [&](std::uintptr_t address, std::uintptr_t scope) {
        TRegionInfo info;
        const int before = m.Queries();
        EXPECT_TRUE(map.QueryRegion(m, address, scope, info)) << std::hex << address;
        return m.Queries() - before;
    };
    // Re-protected within a report: the report keeps what it learnt, the
    // next one sees the change.
    m.SetProtect(0x700000, t::kReadWrite);
    EXPECT_EQ(queriesFor(0x700000, report1), 1);
    m.SetProtect(0x700000, t::kExecuteRead);
    EXPECT_EQ(queriesFor(0x700000, report1), 0);
    TRegionInfo info;
    ASSERT_TRUE(map.QueryRegion(m, 0x700000, report2, info));
    EXPECT_EQ(info.Protect, t::kExecuteRead);
    // A read that faulted: its region is asked again.
    map.Forget(0x401800);
    EXPECT_EQ(queriesFor(0x401010, report2), 1);
    EXPECT_EQ(queriesFor(0x401010, report2), 0);
    // Code written, another module loaded: everything is asked again.
    map.Invalidate();
    EXPECT_EQ(queriesFor(0x401010, report2), 1);
    EXPECT_EQ(queriesFor(0x600100, report2), 1);
    map.ModuleLoaded(0x900000, 0x1000);
    EXPECT_EQ(queriesFor(0x401010, report2), 1);
    EXPECT_EQ(queriesFor(0x401010, report2), 0);
    // The module unloads: its regions last no longer, and what is mapped
    // there afterwards is seen.
    map.ModuleUnloading(0x400000);
    m.SetProtect(0x401000, t::kReadWrite);
    ASSERT_TRUE(map.QueryRegion(m, 0x401010, report2, info));
    EXPECT_EQ(info.Protect, t::kReadWrite);
    EXPECT_EQ(queriesFor(0x401010, 0), 1);
    EXPECT_EQ(queriesFor(0x401010, 0), 1);
    // The loader's notices stopped: no module outlasts a report.
    map.ModuleLoaded(0x400000, 0x4000);
    EXPECT_EQ(queriesFor(0x401010, 0), 1);
    EXPECT_EQ(queriesFor(0x401010, 0), 0);
    map.ForgetModules();
    EXPECT_EQ(queriesFor(0x401010, 0), 1);
    EXPECT_EQ(queriesFor(0x401010, 0), 1);
    // A failed query is not kept.
    m.FailQueries(true);
    EXPECT_FALSE(map.QueryRegion(m, 0x600100, report1, info));
    m.FailQueries(false);
}

// A region answered while a module was loaded is not kept for after the
// load: the system is asked again.
TEST(LastingRegionMap, AnAnswerOlderThanALoaderNoticeIsNotKept) {
    TSyntheticMemory m(4);
    m.Add(0x400000, 0x1000, t::kExecuteRead, kMemCommit, kMemImage);
    TLastingRegionMap map;
    map.ModuleLoaded(0x400000, 0x1000);
    // A space whose answer comes while another thread's notice arrives.
    struct TNoticeDuringQuery final : TAddressSpace {
        const TSyntheticMemory& Memory;
        TLastingRegionMap& Map;
        TNoticeDuringQuery(const TSyntheticMemory& memory, TLastingRegionMap& map) : Memory(memory), Map(map) {}
        bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const override {
            Map.ModuleLoaded(0x900000, 0x1000);
            return Memory.QueryRegion(address, info);
        }
    } racing(m, map);
    TRegionInfo info;
    ASSERT_TRUE(map.QueryRegion(racing, 0x400010, 0, info));
    const int before = m.Queries();
    ASSERT_TRUE(map.QueryRegion(m, 0x400010, 0, info));
    EXPECT_EQ(m.Queries() - before, 1);
}

// A synthetic class: vtable at ClassRef with offset-to-top and type
// information before it, the type information's own vtable and name.
struct TClassFixture {
    static constexpr std::uintptr_t kData = 0x500000;
    static constexpr std::uintptr_t kKindTables = 0x600000;
    TSyntheticMemory M;
    TClassTypeVTables Kinds;
    int W;

    explicit TClassFixture(int slot) : M(slot), W(slot) {
        M.Add(kData, 0x3000, t::kReadOnly);
        M.Add(kKindTables, 0x1000, t::kReadOnly);
        for (int i = 0; i < 3; ++i) Kinds.Table[i] = kKindTables + 0x100 * std::uintptr_t(i) + 2 * std::uintptr_t(slot);
    }
    // Writes a class at Ref with type information at TypeInfo, of kind Kind.
    void Class(std::uintptr_t ref, std::uintptr_t typeInfo, int kind, const char* name, std::uint64_t offsetToTop = 0) {
        M.PutSlot(ref - 2 * std::uintptr_t(W), offsetToTop);
        M.PutSlot(ref - std::uintptr_t(W), typeInfo);
        M.PutSlot(ref, 0x401000);  // first virtual function
        M.PutSlot(typeInfo, kind >= 0 ? Kinds.Table[kind] : 0x6000F0);
        const std::uintptr_t nameAt = typeInfo + 0x80;
        M.PutSlot(typeInfo + std::uintptr_t(W), nameAt);
        M.PutText(nameAt, name);
    }
    bool Readable(std::uintptr_t ref) const { return IsReadableClassIn(M, ref, Kinds); }
};

class ReadableClass : public ::testing::TestWithParam<int> {};

TEST_P(ReadableClass, TakesOnlyVTablesWithPlausibleTypeInformation) {
    TClassFixture f(GetParam());
    const std::uintptr_t base = TClassFixture::kData;
    f.Class(base + 0x40, base + 0x800, 0, "10TNoBases");
    f.Class(base + 0x140, base + 0x900, 1, "7EDerive");
    f.Class(base + 0x240, base + 0xA00, 2, "9Exception");
    f.Class(base + 0x340, base + 0xB00, 0, "Bad\x01Name");
    f.Class(base + 0x440, base + 0xC00, -1, "7Unknown");           // a type_info of no known kind
    f.Class(base + 0x540, base + 0xD00, 0, "8Adjusted", 0xFFFFFFF8);  // a secondary vtable
    f.Class(base + 0x640, base + 0xE00, 0, "");
    EXPECT_TRUE(f.Readable(base + 0x40));
    EXPECT_TRUE(f.Readable(base + 0x140));
    EXPECT_TRUE(f.Readable(base + 0x240));
    EXPECT_FALSE(f.Readable(base + 0x340));
    EXPECT_FALSE(f.Readable(base + 0x440));
    EXPECT_FALSE(f.Readable(base + 0x540));
    EXPECT_FALSE(f.Readable(base + 0x640));
    EXPECT_FALSE(f.Readable(0));
    EXPECT_FALSE(f.Readable(base + 0x41));       // not slot-aligned
    EXPECT_FALSE(f.Readable(base));              // the slots before it lie outside readable memory
    EXPECT_FALSE(f.Readable(0x900000));          // nothing there

    // A pointer into the middle of a string.
    f.M.PutText(base + 0x1000, "Just some text that is not a class at all, nothing more.");
    for (std::uintptr_t p = base + 0x1000; p < base + 0x1038; p += std::uintptr_t(f.W)) EXPECT_FALSE(f.Readable(p));
}

TEST_P(ReadableClass, ReadsANameUpToItsEndButNoFurther) {
    TClassFixture f(GetParam());
    const std::uintptr_t base = TClassFixture::kData;
    // A name that ends exactly at the end of readable memory.
    f.Class(base + 0x40, base + 0x2F00 - 0x80, 0, "");
    const std::uintptr_t nameAt = base + 0x2F00;
    std::string name(0xFF, 'N');
    f.M.PutText(nameAt, name.c_str());  // ends with its zero at base + 0x2FFF
    EXPECT_TRUE(f.Readable(base + 0x40));
    f.M.Put(base + 0x2FFF, {'X'});  // no terminator before the memory ends
    EXPECT_FALSE(f.Readable(base + 0x40));

    // 1023 characters pass, 1024 do not.
    f.Class(base + 0x140, base + 0x1800 - 0x80, 0, std::string(1023, 'A').c_str());
    EXPECT_TRUE(f.Readable(base + 0x140));
    f.Class(base + 0x140, base + 0x1800 - 0x80, 0, std::string(1024, 'A').c_str());
    EXPECT_FALSE(f.Readable(base + 0x140));
}

INSTANTIATE_TEST_SUITE_P(BothWidths, ReadableClass, ::testing::Values(4, 8));

TEST(InstanceSizeRegistry, KnowsRegisteredClassesOnly) {
    EXPECT_EQ(InstanceSizeOfClass(0), 0);
    EXPECT_EQ(InstanceSizeOfClass(0x7654320), 0);
    EXPECT_TRUE(RegisterInstanceSize(0x7654320, 48));
    EXPECT_TRUE(RegisterInstanceSize(0x7654340, 2048));
    EXPECT_EQ(InstanceSizeOfClass(0x7654320), 48);
    EXPECT_EQ(InstanceSizeOfClass(0x7654340), 2048);
    EXPECT_TRUE(RegisterInstanceSize(0x7654320, 56));  // registered again: the new size
    EXPECT_EQ(InstanceSizeOfClass(0x7654320), 56);
    EXPECT_FALSE(RegisterInstanceSize(0, 8));

    struct TSample {
        virtual ~TSample() = default;
        char Payload[100];
    } sample;
    EXPECT_TRUE(RegisterObjectClass(sample));
    EXPECT_EQ(InstanceSizeOfClass(ClassReferenceOf(&sample)), std::int32_t(sizeof(TSample)));
}

}  // namespace
