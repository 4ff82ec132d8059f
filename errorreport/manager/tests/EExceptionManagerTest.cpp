// The exception manager's platform-free decisions: which debugger
// notifications are skipped, when two captures are one exception, and the
// memory-region answers with and without the per-thread cache, over a
// recorded address-space layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "EExceptionManager.h"

using namespace tolvane::errorreport;

namespace {

// These are the values Windows gives MEM_COMMIT, MEM_RESERVE and MEM_FREE and the PAGE_
// protections, written as numbers so that this file needs no windows.h.
constexpr std::uint32_t kCommit = 0x1000, kReserve = 0x2000, kFree = 0x10000;
// Each mask is a union of protection bits, and a region passes when its protection shares a bit
// with the mask. Read-write 0x04 is in 0xEE but not in 0xF0, execute-read 0x20 is in both, and
// no-access 0x01 is in neither.
constexpr std::uint32_t kReadable = 0xEE, kExecutable = 0xF0;
constexpr std::uint32_t kReadWrite = 0x04, kExecuteRead = 0x20, kNoAccess = 0x01, kReadOnly = 0x02;

// A layout of regions, answered the way VirtualQuery answers: the region
// that holds the address, or a failure where the layout has a hole.
class TLayout final : public TAddressSpace {
public:
    struct TRegion {
        std::uintptr_t Base, Size;
        std::uint32_t State, Protect;
    };
    explicit TLayout(std::vector<TRegion> regions) : Regions(std::move(regions)) {}
    // Counts a query before looking for its region, so failed queries count too. On failure info
    // stays as the caller passed it.
    bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const override {
        ++Queries;
        ++QueriesAt[address];
        // The order of the two tests matters: once the address is known to be at or above Base,
        // the subtraction cannot wrap, and no end address has to be computed that might overflow.
        for (const TRegion& r : Regions)
            if (address >= r.Base && address - r.Base < r.Size) {
                info.BaseAddress = r.Base;
                info.AllocationBase = r.Base;
                info.RegionSize = r.Size;
                info.State = r.State;
                info.Protect = r.Protect;
                return true;
            }
        return false;
    }
    // Public and not const, so that a test can swap the layout under a map that already refers to
    // it.
    std::vector<TRegion> Regions;
    mutable int Queries = 0;
    // Keyed by the exact address asked, not by region, which shows where the map placed its
    // queries. Reading a missing key gives 0.
    mutable std::map<std::uintptr_t, int> QueriesAt;
};

// 0x10000: 2 pages read-write, 0x12000: 1 page code, 0x13000: 1 page
// reserved, 0x14000: 1 page no access, 0x15000: 1 page read-only (then a
// hole up to 0x20000), 0x20000: 1 page free.
TLayout MakeLayout() {
    // The reserved region carries a read-write protection on purpose of the cases below: an answer
    // that looked at Protect and ignored State would wrongly call it readable.
    return TLayout({{0x10000, 0x2000, kCommit, kReadWrite},
                    {0x12000, 0x1000, kCommit, kExecuteRead},
                    {0x13000, 0x1000, kReserve, kReadWrite},
                    {0x14000, 0x1000, kCommit, kNoAccess},
                    {0x15000, 0x1000, kCommit, kReadOnly},
                    {0x20000, 0x1000, kFree, 0}});
}

struct TRangeCase {
    const char* Name;
    std::uintptr_t P;
    std::size_t Len;
    std::uint32_t Mask;
    // All or nothing in these cases: if part of the range fails the mask, the answer is 0. For
    // 0x200 bytes from 0x12F00 the second half is reserved, so the answer is 0.
    std::size_t Direct;  // AccessibleRangeSize
    // The length of the leading part that passes. For 0x200 bytes from 0x12F00 the code region
    // ends at 0x13000, so 0x100 bytes remain. It equals Direct when the whole range passes or its
    // first byte already fails.
    std::size_t Cached;  // TMemoryMap::GetValidAddr
};

TEST(ExceptionManagerMemory, RangesAnswerDirectlyAndFromTheCache) {
    // The range from 0x11FF0 of length 0x20 has 0x10 bytes in data and 0x10 in code. Both are
    // readable, so it passes whole; for the executable mask its first byte already fails, so even
    // the cached answer is 0.
    const TRangeCase cases[] = {
        {"inside one region", 0x10010, 0x100, kReadable, 0x100, 0x100},
        {"to the exact end of a region", 0x11000, 0x1000, kReadable, 0x1000, 0x1000},
        {"across data into code, readable", 0x11FF0, 0x20, kReadable, 0x20, 0x20},
        {"across data into code, executable", 0x11FF0, 0x20, kExecutable, 0, 0},
        {"code executable", 0x12000, 0x1000, kExecutable, 0x1000, 0x1000},
        {"code into reserved", 0x12F00, 0x200, kReadable, 0, 0x100},
        {"reserved", 0x13000, 4, kReadable, 0, 0},
        {"no access", 0x14000, 4, kReadable, 0, 0},
        {"read-only is readable", 0x15000, 8, kReadable, 8, 8},
        {"read-only is not executable", 0x15000, 8, kExecutable, 0, 0},
        {"read-only into the hole", 0x15F00, 0x200, kReadable, 0, 0x100},
        {"the hole", 0x16000, 1, kReadable, 0, 0},
        {"free region", 0x20000, 1, kReadable, 0, 0},
        {"length 0", 0x10000, 0, kReadable, 0, 0},
        {"the first page", 0x1000, 4, kReadable, 0, 0},
        {"below the first page", 0x10, 4, kReadable, 0, 0},
        {"never more than asked", 0x10000, 1, kReadable, 1, 1},
    };
    for (const TRangeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TLayout layout = MakeLayout();
        EXPECT_EQ(AccessibleRangeSize(layout, c.P, c.Len, c.Mask), c.Direct);
        // The map refers to the layout and does not copy it, so the layout must outlive the map. A
        // new pair for each case keeps one case's cache out of the next.
        TMemoryMap map(layout);
        EXPECT_EQ(map.GetValidAddr(c.P, c.Len, c.Mask), c.Cached);
        // A second ask comes from the cache alone.
        const int queries = layout.Queries;
        EXPECT_EQ(map.GetValidAddr(c.P, c.Len, c.Mask), c.Cached);
        EXPECT_EQ(layout.Queries, queries);
    }
}

TEST(ExceptionManagerMemory, EachRegionIsQueriedOnceAndTheCacheStaysSorted) {
    TLayout layout = MakeLayout();
    TMemoryMap map(layout);
    // Asked out of order, from high to low and overlapping.
    const std::uintptr_t asks[] = {0x15010, 0x12010, 0x10010, 0x11FF0, 0x12FF0, 0x15FF0, 0x10000, 0x14000};
    for (std::uintptr_t a : asks) map.GetValidAddr(a, 0x20, kReadable);
    std::vector<std::uintptr_t> bases;
    for (const TMemoryMap::TEntry& e : map.Cache()) bases.push_back(e.Base);
    // The read-write region, code, reserved, no access, read-only and the
    // one-byte entry of the failed query at the hole.
    EXPECT_EQ(bases, (std::vector<std::uintptr_t>{0x10000, 0x12000, 0x13000, 0x14000, 0x15000, 0x16000}));
    EXPECT_EQ(map.Cache().back().Size, 1u);
    // Protection 0 shares no bit with a mask, so a failed query is refused by the same test as an
    // unsuitable region.
    EXPECT_EQ(map.Cache().back().Protect, 0u);
    EXPECT_EQ(map.Cache()[2].Protect, 0u) << "a reserved region has no protection in the cache";
    EXPECT_EQ(layout.Queries, 6);
}

TEST(ExceptionManagerMemory, AFailedQueryIsCachedForItsOwnByteOnly) {
    TLayout layout = MakeLayout();
    TMemoryMap map(layout);
    EXPECT_EQ(map.GetValidAddr(0x18000, 4, kReadable), 0u);
    EXPECT_EQ(map.GetValidAddr(0x18000, 4, kReadable), 0u);
    EXPECT_EQ(layout.QueriesAt[0x18000], 1);
    // One byte further is outside the one-byte entry, so the system is asked again. A wider entry
    // would claim knowledge about addresses that were never queried.
    EXPECT_EQ(map.GetValidAddr(0x18001, 4, kReadable), 0u);
    EXPECT_EQ(layout.QueriesAt[0x18001], 1);
}

TEST(ExceptionManagerMemory, ARegionFoundBelowAFailedEntryKeepsTheOrder) {
    // The first query fails; the region is committed while the exception
    // is examined, and is then found starting below the failed entry.
    TLayout layout({});
    TMemoryMap map(layout);
    EXPECT_EQ(map.GetValidAddr(0x30800, 4, kReadable), 0u);
    layout.Regions = {{0x30000, 0x1000, kCommit, kReadWrite}, {0x31000, 0x1000, kCommit, kReadWrite}};
    // The range covers both regions and passes over 0x30800, where the failed entry still sits.
    // That entry must not cut the answer short at 0x800.
    EXPECT_EQ(map.GetValidAddr(0x30000, 0x2000, kReadable), 0x2000u);
    std::vector<std::uintptr_t> bases;
    for (const TMemoryMap::TEntry& e : map.Cache()) bases.push_back(e.Base);
    // The new region starts below the entry that led the list, so it has to be inserted in front
    // and not appended. A lookup that relies on sorted bases would otherwise miss it.
    EXPECT_EQ(bases, (std::vector<std::uintptr_t>{0x30000, 0x30800, 0x31000}));
}

struct TNotificationCase {
    std::uint32_t Code;
    std::uint32_t Parameters;
    bool Skipped;
};

TEST(ExceptionManagerSkip, DebuggerNotificationsByCodeAndParameterCount) {
    // The thread-name code counts with 4 parameters in both widths, and with 3 just where pointers
    // have 8 bytes. The two debug-string codes take exactly 2 and exactly 4, so swapping the
    // counts makes them ordinary exceptions. The last three codes are not skipped at all.
    const TNotificationCase cases[] = {
        {0x406D1388, 4, true},
        {0x406D1388, 3, sizeof(void*) == 8},
        {0x406D1388, 2, false},
        {0x406D1388, 0, false},
        {0x40010006, 2, true},
        {0x40010006, 4, false},
        {0x40010006, 0, false},
        {0x4001000A, 4, true},
        {0x4001000A, 2, false},
        {0xC0000005, 2, false},
        {0x0EEDFADE, 4, false},
        {0x40010005, 2, false},
    };
    for (const TNotificationCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Code << " with " << std::dec << c.Parameters);
        EXPECT_EQ(IsDebuggerNotification(c.Code, c.Parameters), c.Skipped);
    }
}

// A record whose first field is its code.
struct TRecordHead {
    // Must stay the first field, because the comparison gets the record as an untyped pointer and
    // reads the code from its start.
    std::uint32_t Code;
    std::uint32_t Flags;
};

TEST(ExceptionManagerSame, MarkThenReaderAndObjectThenAddressThreadAndCode) {
    // Only the addresses of these objects matter. Separate static objects have separate addresses
    // although their values are all 0.
    static const int markA = 0, markB = 0, reader = 0, otherReader = 0, object = 0, otherObject = 0;
    // av and av2 share a code and differ in Flags, so a match between them shows that the code
    // alone is compared, not the record's address or its other fields.
    static const TRecordHead av{0xC0000005, 0}, av2{0xC0000005, 1}, div{0xC0000094, 0};
    struct TCase {
        const char* Name;
        TExceptionData A, B;
        bool Same;
    };
    auto data = [](const void* mark, const void* readerClass, const void* obj, std::uintptr_t address,
                   std::uint32_t thread, const void* record) {
        TExceptionData d;
        d.ExceptionMark = mark;
        d.ExceptionReaderClass = readerClass;
        d.ExceptionObject = obj;
        d.ExceptionAddress = address;
        d.ExceptionThreadID = thread;
        d.ExceptionRecord = record;
        return d;
    };
    // The tests run from strongest to weakest. An equal mark decides even when address, thread and
    // code all differ; next, reader and object must both agree; last, a nonzero address, the
    // thread and the code must all agree. Null marks, readers and addresses do not count as equal.
    const TCase cases[] = {
        {"same mark", data(&markA, nullptr, nullptr, 1, 1, &av), data(&markA, nullptr, nullptr, 2, 2, &div), true},
        {"different marks, nothing else", data(&markA, nullptr, nullptr, 0, 1, nullptr),
         data(&markB, nullptr, nullptr, 0, 1, nullptr), false},
        {"no mark on either", data(nullptr, nullptr, nullptr, 0, 1, nullptr),
         data(nullptr, nullptr, nullptr, 0, 1, nullptr), false},
        {"same reader and object", data(nullptr, &reader, &object, 1, 1, nullptr),
         data(nullptr, &reader, &object, 2, 2, nullptr), true},
        {"same object, other reader", data(nullptr, &reader, &object, 1, 1, nullptr),
         data(nullptr, &otherReader, &object, 2, 1, nullptr), false},
        {"same reader, other object", data(nullptr, &reader, &object, 1, 1, nullptr),
         data(nullptr, &reader, &otherObject, 2, 1, nullptr), false},
        {"no reader, same object", data(nullptr, nullptr, &object, 1, 1, nullptr),
         data(nullptr, nullptr, &object, 2, 1, nullptr), false},
        {"same address, thread and code", data(nullptr, nullptr, nullptr, 0x401000, 7, &av),
         data(nullptr, nullptr, nullptr, 0x401000, 7, &av2), true},
        {"same address and thread, other code", data(nullptr, nullptr, nullptr, 0x401000, 7, &av),
         data(nullptr, nullptr, nullptr, 0x401000, 7, &div), false},
        {"same address and code, other thread", data(nullptr, nullptr, nullptr, 0x401000, 7, &av),
         data(nullptr, nullptr, nullptr, 0x401000, 8, &av), false},
        {"nil address never matches", data(nullptr, nullptr, nullptr, 0, 7, &av),
         data(nullptr, nullptr, nullptr, 0, 7, &av), false},
        {"no records on either: code 0 on both", data(nullptr, nullptr, nullptr, 0x401000, 7, nullptr),
         data(nullptr, nullptr, nullptr, 0x401000, 7, nullptr), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(IsSameException(c.A, c.B), c.Same);
    }
}

}  // namespace
