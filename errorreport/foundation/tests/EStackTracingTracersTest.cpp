// The raw stack tracers on synthetic stacks in both slot widths: the
// entries each tracer reports for one stack with a frame chain, stale
// return addresses and plain data; chains that loop, leave the range or run
// into unreadable pages; the default collector; and the tracers' asserts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

#include "EStackTracingTracers.h"
#include "Exception.h"
#include "SyntheticMemory.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;
namespace t = tolvane::errorreport::testing;

namespace {

using TEntry = std::tuple<std::uintptr_t, std::uintptr_t, bool>;  // position, address, frame flag

struct TRecorder {
    std::vector<TEntry> Entries;
    std::size_t Limit = 1000;
    static bool Collect(std::uintptr_t position, std::uintptr_t address, void* data, bool frame) {
        auto& r = *static_cast<TRecorder*>(data);
        r.Entries.emplace_back(position, address, frame);
        return r.Entries.size() < r.Limit;
    }
};

constexpr std::uintptr_t kTracersCode = 0x401000;
constexpr std::uintptr_t kTarget = kTracersCode + 0x800;  // what every call calls
constexpr std::uintptr_t kStack = 0x120000;

// A synthetic thread: code with five call sites, a stack of 64 slots.
class TStackFixture {
public:
    explicit TStackFixture(int width) : M(width), W(std::uintptr_t(width)) {
        M.Add(kTracersCode, 0x1000, t::kExecuteRead);
        M.Add(kStack, 0x1000, t::kReadWrite);
        M.Put(kTarget, {0x55});
        for (int k = 1; k <= 9; ++k) {
            const std::uintptr_t call = kTracersCode + 0x40 * std::uintptr_t(k);
            M.Put(call, {0xE8});
            M.Put32(call + 1, std::uint32_t(kTarget - (call + 5)));
        }
    }
    // The return address after call site K.
    static std::uintptr_t R(int k) { return kTracersCode + 0x40 * std::uintptr_t(k) + 5; }
    std::uintptr_t Slot(int i) const { return kStack + W * std::uintptr_t(i); }
    void Set(int i, std::uintptr_t value) { M.PutSlot(Slot(i), value); }
    // A frame at slot I: the saved frame (a slot index, or an address) and its return address.
    void Frame(int i, std::uintptr_t savedFrame, std::uintptr_t returnAddress) {
        Set(i, savedFrame);
        Set(i + 1, returnAddress);
    }

    // The chain of the shared test stack: frames at 4, 10, 16, 22 with R1..R4,
    // a stale R9 between the first two and above the last, data at 7.
    void Chain() {
        Frame(4, Slot(10), R(1));
        Set(6, R(9));
        Set(7, 0x12345678);
        Frame(10, Slot(16), R(2));
        Frame(16, Slot(22), R(3));
        Frame(22, 0, R(4));
        Set(24, R(4));
        Set(26, R(9));
    }

    std::vector<TEntry> Run(void (*tracer)(const TTraceMemory&, TTraceCollector, void*, std::uintptr_t, std::uintptr_t),
                            std::uintptr_t start, std::uintptr_t end, std::size_t limit = 1000) {
        TRecorder r;
        r.Limit = limit;
        const TTraceMemory sources{M, &M, Cache(), 0};
        tracer(sources, &TRecorder::Collect, &r, start, end);
        return r.Entries;
    }
    TPageCache* Cache() {
        if (W == 4) {
            if (!cache32_) cache32_ = std::make_unique<TPageCache32>();
            return cache32_.get();
        }
        if (!cache64_) cache64_ = std::make_unique<TPageCache64>();
        return cache64_.get();
    }

    TSyntheticMemory M;
    std::uintptr_t W;

private:
    std::unique_ptr<TPageCache32> cache32_;
    std::unique_ptr<TPageCache64> cache64_;
};

class Tracers : public ::testing::TestWithParam<int> {
protected:
    TStackFixture f{GetParam()};
    std::uintptr_t End() const { return f.Slot(32); }
    TEntry E(std::uintptr_t position, std::uintptr_t address, bool frame) const { return {position, address, frame}; }
    std::uintptr_t S(int i) const { return f.Slot(i); }
    static std::uintptr_t R(int k) { return TStackFixture::R(k); }
};

TEST_P(Tracers, LeaksStackFramesReportsTheSavedFrameAndItsNeighbour) {
    f.Chain();
    const std::uintptr_t w = f.W;
    EXPECT_EQ(f.Run(&TraceLeaksStackFrames, S(4), End()),
              (std::vector<TEntry>{E(S(10) + w, R(1), false), E(S(16) + w, R(2), false), E(S(22) + w, R(3), false),
                                   E(0 + w, R(4), false)}));
}

TEST_P(Tracers, StackFramesV7ReportsEachFrameWithTheFrameFlag) {
    f.Chain();
    const std::uintptr_t w = f.W;
    EXPECT_EQ(f.Run(&TraceStackFramesV7, S(4), End()),
              (std::vector<TEntry>{E(S(4) + w, R(1), true), E(S(10) + w, R(2), true), E(S(16) + w, R(3), true),
                                   E(S(22) + w, R(4), true)}));
}

TEST_P(Tracers, RawV7TakesRisingFramesAndScansBetweenAndBeyondThem) {
    f.Chain();
    EXPECT_EQ(f.Run(&TraceRawV7, S(4), End()),
              (std::vector<TEntry>{E(S(5), R(1), true), E(S(6), R(9), false), E(S(11), R(2), true),
                                   E(S(17), R(3), true), E(S(23), R(4), false), E(S(24), R(4), false),
                                   E(S(26), R(9), false)}));
}

TEST_P(Tracers, RawV7WithoutFramePointersScansTheWholeRange) {
    f.Set(2, 0x12345678);  // StackStart holds no frame
    f.Set(3, R(1));
    f.Set(9, R(2));
    f.Set(31, R(3));
    EXPECT_EQ(f.Run(&TraceRawV7, S(2), End()),
              (std::vector<TEntry>{E(S(3), R(1), false), E(S(9), R(2), false), E(S(31), R(3), false)}));
}

TEST_P(Tracers, RawV6ReportsTheCallTargetBeforeEachReturnAddress) {
    f.Chain();
    std::vector<TEntry> expected;
    for (auto [slot, k] : {std::pair{5, 1}, {6, 9}, {11, 2}, {17, 3}, {23, 4}, {24, 4}, {26, 9}}) {
        expected.push_back(E(S(slot), kTarget, true));
        expected.push_back(E(S(slot), R(k), false));
    }
    EXPECT_EQ(f.Run(&TraceRawV6, S(4), End()), expected);
}

TEST_P(Tracers, JclRawDropsARepeatOfTheLastValue) {
    f.Chain();
    EXPECT_EQ(f.Run(&TraceJclRaw, S(4), End()),
              (std::vector<TEntry>{E(S(5), R(1), false), E(S(6), R(9), false), E(S(11), R(2), false),
                                   E(S(17), R(3), false), E(S(23), R(4), false), E(S(26), R(9), false)}));
}

TEST_P(Tracers, JclStackFramesTakesRisingFramesWithExecutableReturns) {
    f.Chain();
    f.Set(17, 0x12345678);  // the third frame's return address is data: skipped, the walk goes on
    f.Set(22, S(28));
    f.Frame(28, 0, R(5));  // ends the walk: its saved frame does not rise
    EXPECT_EQ(f.Run(&TraceJclStackFrames, S(4), End()),
              (std::vector<TEntry>{E(S(5), R(1), false), E(S(11), R(2), false), E(S(23), R(4), false)}));
}

TEST_P(Tracers, LeaksRawChecksCandidatesThroughThePageCache) {
    f.Chain();
    const std::uintptr_t w = f.W;
    // The frame's neighbour slot is skipped where the chain ends (scanning starts two slots on).
    EXPECT_EQ(f.Run(&TraceLeaksRaw, S(4), End()),
              (std::vector<TEntry>{E(S(10) + w, R(1), false), E(S(6), R(9), false), E(S(16) + w, R(2), false),
                                   E(S(22) + w, R(3), false), E(S(24), R(4), false), E(S(26), R(9), false)}));
    EXPECT_EQ(f.Cache()->State(kTracersCode), psExecutable);
    EXPECT_EQ(f.Cache()->State(kStack), psUnknown);  // stack values are never candidates' pages here
}

TEST_P(Tracers, ChainsThatLoopOrLeaveTheRangeEnd) {
    // A frame pointing back to an earlier one.
    f.Frame(4, S(10), R(1));
    f.Frame(10, S(4), R(2));
    EXPECT_EQ(f.Run(&TraceLeaksStackFrames, S(4), End()).size(), 2u);
    EXPECT_EQ(f.Run(&TraceStackFramesV7, S(4), End()).size(), 2u);
    EXPECT_EQ(f.Run(&TraceJclStackFrames, S(4), End()).size(), 1u);  // the backward frame is refused
    // A frame pointing at itself.
    f.Frame(4, S(4), R(1));
    f.Frame(10, 0, 0);
    EXPECT_EQ(f.Run(&TraceLeaksStackFrames, S(4), End()).size(), 1u);
    EXPECT_EQ(f.Run(&TraceStackFramesV7, S(4), End()).size(), 1u);
    EXPECT_EQ(f.Run(&TraceJclStackFrames, S(4), End()).size(), 1u);
    EXPECT_EQ(f.Run(&TraceRawV7, S(4), End()), (std::vector<TEntry>{E(S(5), R(1), false)}));  // no rising frame
    // A frame outside the range.
    f.Frame(4, 0x900000, R(1));
    EXPECT_EQ(f.Run(&TraceLeaksStackFrames, S(4), End()).size(), 1u);
    EXPECT_EQ(f.Run(&TraceStackFramesV7, S(4), End()).size(), 1u);
    EXPECT_EQ(f.Run(&TraceJclStackFrames, S(4), End()).size(), 0u);  // its next frame is out of bounds
    // A frame whose return slot would lie past the top: not read.
    f.Frame(4, S(31), R(1));
    f.Set(31, S(31) + 4096);
    EXPECT_EQ(f.Run(&TraceLeaksStackFrames, S(4), End()).size(), 1u);
    EXPECT_EQ(f.Run(&TraceStackFramesV7, S(4), End()).size(), 1u);
}

TEST_P(Tracers, UnreadablePagesEndFrameWalksAndAreSkippedByScans) {
    // A guard page after the first page of the stack, a readable third page;
    // the chain runs into the guard page.
    const std::uintptr_t page2 = kStack + 0x1000;
    f.M.Add(page2, 0x1000, t::kReadWrite | kPageGuard);
    f.M.Add(page2 + 0x1000, 0x1000, t::kReadWrite);
    const std::uintptr_t end = page2 + 0x2000;
    f.Frame(4, page2 + 0x10, R(1));
    f.M.PutSlot(page2 + 0x1000, R(2));
    for (auto tracer : {&TraceLeaksStackFrames, &TraceStackFramesV7, &TraceJclStackFrames})
        EXPECT_EQ(f.Run(tracer, S(4), end).size(), 1u);
    EXPECT_EQ(f.Run(&TraceRawV7, S(4), end),
              (std::vector<TEntry>{E(S(5), R(1), true), E(page2 + 0x1000, R(2), false)}));
    const auto v6 = f.Run(&TraceRawV6, S(4), end);
    ASSERT_EQ(v6.size(), 4u);
    EXPECT_EQ(v6[3], E(page2 + 0x1000, R(2), false));
    EXPECT_EQ(f.Run(&TraceJclRaw, S(4), end),
              (std::vector<TEntry>{E(S(5), R(1), false), E(page2 + 0x1000, R(2), false)}));
    // TraceLeaksRaw ends at the first slot it cannot read.
    const auto leaks = f.Run(&TraceLeaksRaw, S(4), end);
    for (const TEntry& e : leaks) EXPECT_LT(std::get<0>(e), page2 + 0x1000);
}

TEST_P(Tracers, TheCollectorEndsTheTrace) {
    f.Chain();
    EXPECT_EQ(f.Run(&TraceRawV6, S(4), End(), 3).size(), 3u);
    EXPECT_EQ(f.Run(&TraceJclRaw, S(4), End(), 1).size(), 1u);
    EXPECT_EQ(f.Run(&TraceLeaksStackFrames, S(4), End(), 2).size(), 2u);
}

TEST_P(Tracers, AssertACollectorDataAndBothBounds) {
    TRecorder r;
    const TTraceMemory sources{f.M, &f.M, f.Cache(), 0};
    for (auto tracer : {&TraceLeaksStackFrames, &TraceLeaksRaw, &TraceRawV6, &TraceRawV7, &TraceStackFramesV7,
                        &TraceJclRaw, &TraceJclStackFrames}) {
        EXPECT_THROW(tracer(sources, nullptr, &r, S(0), End()), tolvane::EAssertionFailed);
        EXPECT_THROW(tracer(sources, &TRecorder::Collect, nullptr, S(0), End()), tolvane::EAssertionFailed);
        EXPECT_THROW(tracer(sources, &TRecorder::Collect, &r, 0, End()), tolvane::EAssertionFailed);
        EXPECT_THROW(tracer(sources, &TRecorder::Collect, &r, S(0), 0), tolvane::EAssertionFailed);
    }
    try {
        TraceJclRaw(sources, nullptr, &r, S(0), End());
    } catch (const tolvane::EAssertionFailed& e) {
        EXPECT_NE(e.Message().find(u"EStackTracing"), std::u16string::npos);
    }
    EXPECT_TRUE(r.Entries.empty());
}

INSTANTIATE_TEST_SUITE_P(BothWidths, Tracers, ::testing::Values(4, 8));

// Reads and probes as the Windows binding runs a tracer: every question
// about a region goes through the trace's region cache.
class TCachedReader final : public TMemoryReader {
public:
    TCachedReader(const TSyntheticMemory& m, const TTraceRegionCache& regions)
        : TMemoryReader(m.SlotSize()), m_(m), regions_(regions) {}
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        return size == 0 || (Accessible(address, size, kInitialReadableMask) && m_.Read(address, out, size));
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        return size == 0 ? !IsBadAddressIn(address, m_.Limits()) : Accessible(address, size, kInitialReadableMask);
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        return size == 0 ? !IsBadAddressIn(address, m_.Limits()) : Accessible(address, size, kExecutableMask);
    }

private:
    bool Accessible(std::uintptr_t address, std::size_t size, std::uint32_t mask) const noexcept {
        return QueryAccessibleSizeIn(regions_, m_.Limits(), address, size, mask) >= size;
    }
    const TSyntheticMemory& m_;
    const TTraceRegionCache& regions_;
};

constexpr std::uintptr_t kOtherCode = 0x501000;  // a second module's code
constexpr std::uintptr_t kHeap = 0x700000;
constexpr std::uintptr_t kLateCode = 0x800000;  // made executable between two traces

// A stack whose slots point into the code of two modules (return addresses
// and values that are not), the stack itself, the heap, a reserved and a
// free range, and a guard page.
class CachedTraces : public ::testing::TestWithParam<int> {
protected:
    CachedTraces() {
        f.Chain();
        f.M.Add(kOtherCode, 0x2000, t::kExecuteRead);
        f.M.Add(kOtherCode + 0x2000, 0x1000, t::kReadOnly);  // the module's data
        f.M.Add(kHeap, 0x4000, t::kReadWrite);
        f.M.Add(0x900000, 0x1000, t::kReadWrite, kMemReserve);
        f.M.Add(0xA00000, 0x1000, t::kReadWrite | kPageGuard);
        f.M.Add(kLateCode, 0x1000, t::kReadWrite);
        for (std::uintptr_t call : {kOtherCode + 0x100, kOtherCode + 0x1FF8, kLateCode + 0x100}) {
            f.M.Put(call, {0xFF, 0x15});  // CALL [slot], the slot in the heap
            f.M.Put32(call + 2, std::uint32_t(std::int32_t(kHeap + 0x10 - (call + 6))));
        }
        f.M.PutSlot(kHeap + 0x10, kTarget);
        f.M.Put(kOtherCode + 0x1FF0, {0xE8});  // E8 ending right at the data: not executable for 8 bytes
        const std::uintptr_t values[] = {kOtherCode + 0x106, kHeap + 0x20, f.Slot(3), kOtherCode + 0x1FFE,
                                         kOtherCode + 0x2008, 0x900010, 0xA00010, 0xB00000, kLateCode + 0x106,
                                         kOtherCode + 0x106, kOtherCode + 0x40, kHeap + 0x3FF8};
        for (std::size_t i = 0; i < std::size(values); ++i) f.Set(int(i) + 27, values[i]);
    }
    using TTracer = void (*)(const TTraceMemory&, TTraceCollector, void*, std::uintptr_t, std::uintptr_t);
    // The system of one trace: the bases of the allocated regions it was
    // asked for, one per question.
    struct TAskedSpace final : TAddressSpace {
        const TSyntheticMemory& M;
        std::vector<std::uintptr_t>* Asked;
        TAskedSpace(const TSyntheticMemory& m, std::vector<std::uintptr_t>* asked) : M(m), Asked(asked) {}
        bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const override {
            if (!M.QueryRegion(address, info)) return false;
            if (Asked && info.State != kMemFree) Asked->push_back(info.BaseAddress);
            return true;
        }
    };
    // One trace through a region cache of its own.
    std::vector<TEntry> Cached(TTracer tracer, std::vector<std::uintptr_t>* asked = nullptr) {
        const TAskedSpace space(f.M, asked);
        TTraceRegionCache regions(space);
        const TCachedReader reader(f.M, regions);
        TRecorder r;
        const TTraceMemory sources{reader, &f.M, f.Cache(), 0};
        tracer(sources, &TRecorder::Collect, &r, f.Slot(4), End());
        return r.Entries;
    }
    std::vector<TEntry> Direct(TTracer tracer) {
        TRecorder r;
        const TTraceMemory sources{f.M, &f.M, f.Cache(), 0};
        tracer(sources, &TRecorder::Collect, &r, f.Slot(4), End());
        return r.Entries;
    }
    std::uintptr_t End() const { return f.Slot(40); }
    TStackFixture f{GetParam()};
};

TEST_P(CachedTraces, FindTheSameEntriesAsTracesThatAskTheSystemEachTime) {
    const struct {
        const char* Name;
        TTracer Tracer;
    } tracers[] = {{"RawV6", &TraceRawV6},
                   {"RawV7", &TraceRawV7},
                   {"JclRaw", &TraceJclRaw},
                   {"JclStackFrames", &TraceJclStackFrames},
                   {"StackFramesV7", &TraceStackFramesV7},
                   {"LeaksRaw", &TraceLeaksRaw}};
    for (const auto& t : tracers) {
        std::vector<std::uintptr_t> asked;
        EXPECT_EQ(Cached(t.Tracer, &asked), Direct(t.Tracer)) << t.Name;
        // Each allocated region once at most (free space is asked each time).
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << t.Name;
        EXPECT_FALSE(asked.empty()) << t.Name;
    }
    // The scans found the second module's call and the heap value was no return address.
    const std::vector<TEntry> raw = Cached(&TraceJclRaw);
    EXPECT_NE(std::find(raw.begin(), raw.end(), TEntry{f.Slot(27), kOtherCode + 0x106, false}), raw.end());
    for (const TEntry& e : raw) EXPECT_NE(std::get<1>(e), kHeap + 0x20);
}

TEST_P(CachedTraces, ARegionMadeExecutableAfterATraceIsFoundByTheNextOne) {
    const TEntry late{f.Slot(35), kLateCode + 0x106, false};
    const std::vector<TEntry> before = Cached(&TraceJclRaw);
    EXPECT_EQ(std::find(before.begin(), before.end(), late), before.end());
    f.M.SetProtect(kLateCode, t::kExecuteRead);
    const std::vector<TEntry> after = Cached(&TraceJclRaw);
    EXPECT_NE(std::find(after.begin(), after.end(), late), after.end());
    EXPECT_EQ(after, Direct(&TraceJclRaw));
}

INSTANTIATE_TEST_SUITE_P(BothWidths, CachedTraces, ::testing::Values(4, 8));

TEST(CollectTraceEntry, GrowsStorageByDoublingAndFillsAFixedBufferToItsCapacity) {
    TTraceEntryArrayStorage storage(1);
    TTraceCollectorData growing{storage.data(), &storage, -1, 0};
    for (std::uintptr_t i = 1; i <= 5; ++i) EXPECT_TRUE(CollectTraceEntry(0x1000 + i, 0x401000 + i, &growing, false));
    EXPECT_EQ(storage.size(), 8u);
    EXPECT_EQ(growing.Count, 5);
    EXPECT_EQ(growing.Items, storage.data());
    EXPECT_EQ(storage[4].StackPointer, 0x1005u);
    EXPECT_EQ(storage[4].ReturnAddress, 0x401005u);
    EXPECT_FALSE(CollectTraceEntry(0x2000, 0, &growing, false));  // nil ends the trace, nothing stored
    EXPECT_EQ(growing.Count, 5);

    TTraceEntryArrayStorage empty;  // a caller that gives no entry still gets a growing array
    TTraceCollectorData fromNothing{nullptr, &empty, 0, 0};
    EXPECT_TRUE(CollectTraceEntry(1, 0x401000, &fromNothing, false));
    EXPECT_EQ(fromNothing.Count, 1);

    TTraceEntry fixed[4] = {};
    TTraceCollectorData buffer{fixed, nullptr, 3, 0};
    EXPECT_TRUE(CollectTraceEntry(1, 0x401001, &buffer, false));
    EXPECT_TRUE(CollectTraceEntry(2, 0x401002, &buffer, false));
    EXPECT_FALSE(CollectTraceEntry(3, 0x401003, &buffer, false));  // the third fills it: the trace ends
    EXPECT_FALSE(CollectTraceEntry(4, 0x401004, &buffer, false));  // no room: not written
    EXPECT_EQ(buffer.Count, 3);
    EXPECT_EQ(fixed[3].ReturnAddress, 0u);

    TTraceCollectorData none{fixed, nullptr, 0, 0};
    EXPECT_FALSE(CollectTraceEntry(1, 0x401001, &none, false));
    EXPECT_EQ(none.Count, 0);
}

TEST(PageCache, The32BitCacheMarksWholeRegions) {
    TSyntheticMemory m(4);
    m.Add(0x400000, 0x3000, t::kExecuteRead);
    m.Add(0x500000, 0x1000, t::kExecuteRead | kPageGuard);
    m.Add(0x600000, 0x1000, t::kReadWrite);
    auto cache = std::make_unique<TPageCache32>();
    EXPECT_EQ(cache->Lookup(m, 0x401234), psExecutable);
    const int queries = m.Queries();
    EXPECT_EQ(cache->Lookup(m, 0x400000), psExecutable);  // the same region, not asked again
    EXPECT_EQ(cache->Lookup(m, 0x402FFF), psExecutable);
    EXPECT_EQ(m.Queries(), queries);
    EXPECT_EQ(cache->Lookup(m, 0x403000), psUnusable);  // free space after it
    EXPECT_EQ(cache->Lookup(m, 0x500000), psUnusable);  // guard
    EXPECT_EQ(cache->Lookup(m, 0x600000), psUnusable);  // not executable
    m.FailQueries(true);
    EXPECT_EQ(cache->Lookup(m, 0x700000), psUnusable);
    cache->Forget(0x401000);
    EXPECT_EQ(cache->State(0x401000), psUnknown);
    EXPECT_EQ(cache->State(0x402000), psExecutable);
}

TEST(PageCache, The64BitCacheIsDirectMapped) {
    TSyntheticMemory m(8);
    m.Add(0x400000, 0x1000, t::kExecuteRead);
    m.Add(0x400000 + (std::uintptr_t(1) << 28), 0x1000, t::kReadWrite);  // the same cache entry
    auto cache = std::make_unique<TPageCache64>();
    EXPECT_EQ(cache->Lookup(m, 0x400010), psExecutable);
    EXPECT_EQ(cache->Lookup(m, 0x400000 + (std::uintptr_t(1) << 28)), psUnusable);
    EXPECT_EQ(cache->State(0x400000), psUnknown);  // displaced, asked again when needed
    EXPECT_EQ(cache->Lookup(m, 0x400000), psExecutable);
}

TEST(PageCache, AReturnAddressNeedsBothPagesAndACallBeforeIt) {
    TSyntheticMemory m(4);
    m.Add(0x400000, 0x1000, t::kExecuteRead);
    m.Add(0x401000, 0x1000, t::kExecuteRead);
    m.Put(0x400100, {0xE8, 0, 0, 0, 0});
    m.Put(0x400FFD, {0xE8, 0, 0, 0, 0});  // a call across the page boundary
    auto cache = std::make_unique<TPageCache32>();
    EXPECT_TRUE(IsValidReturnAddressCached(*cache, m, m, 0x400105));
    EXPECT_TRUE(IsValidReturnAddressCached(*cache, m, m, 0x401002));
    EXPECT_FALSE(IsValidReturnAddressCached(*cache, m, m, 0x400106));
    EXPECT_FALSE(IsValidReturnAddressCached(*cache, m, m, 0xFFFF));
    EXPECT_FALSE(IsValidReturnAddressCached(*cache, m, m, 0x402005));  // beyond the code
}

}  // namespace
