// The memory-leak filter's blocks: headers of both kinds, the list, the
// memory errors and the public block operations, over a previous manager
// that keeps freed blocks readable.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "EMemLeaksFixture.h"

namespace tolvane::errorreport {
namespace {

using testing::gFixture;
using testing::gRefuseCountersWatch;
using testing::MemLeaksFixture;

using MemLeaksFilter = MemLeaksFixture;

// Follows one full block from allocation to release. Its header is found from the user pointer,
// and the same header is read again after FreeMem to see that state and both signatures changed.
TEST_F(MemLeaksFilter, FullBlockCarriesHeaderTrailerAndListEntryUntilFreed) {
    SetStack(0x402000, 3);
    void* p = GetMem(24);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    TFullHeader* h = FullHeaderOf(p);
    EXPECT_EQ(CheckBlockHeader(p), TBlockKind::Full);
    EXPECT_EQ(h->OwnerModule, testing::kOwnModule);
    EXPECT_EQ(h->Size, 24u);
    EXPECT_EQ(h->FirstSize, 24u);
    EXPECT_EQ(h->TotalSize, 24u);
    EXPECT_EQ(h->Count, 1);
    EXPECT_EQ(h->CallStack[0], 0x402000u);
    EXPECT_EQ(h->CallStack[2], 0x402020u);
    // Three entries were set; the rest of the recorded stack is zero, so a reader can stop at the
    // first zero.
    EXPECT_EQ(h->CallStack[3], 0u);
    std::uint32_t signature;
    // The header's signature occupies the four bytes directly before the user data, and the
    // trailer repeats the same value behind the data.
    std::memcpy(&signature, static_cast<std::uint8_t*>(p) - 4, 4);
    EXPECT_EQ(signature, kLiveSignature);
    EXPECT_EQ(TrailerOf(h), kLiveSignature);
    EXPECT_EQ(ListedBlocks(), std::vector<TFullHeader*>{h});
    EXPECT_EQ(LeaksStatistics().Blocks, 1);
    EXPECT_EQ(LeaksStatistics().Bytes, 24);

    FreeMem(p);
    EXPECT_TRUE(ListedBlocks().empty());
    EXPECT_EQ(h->State, TBlockState::Freed);
    EXPECT_EQ(h->Signature, kFreedSignature);
    EXPECT_EQ(TrailerOf(h), kFreedSignature);
    EXPECT_EQ(LeaksStatistics().Blocks, 0);
    EXPECT_EQ(LeaksStatistics().Bytes, 0);
    EXPECT_TRUE(state_.Errors.empty());
}

// With tracking off a block gets the smaller header and is not put in the list, so a leak check
// cannot find it.
TEST_F(MemLeaksFilter, LightBlockWithoutCatchingIsUnlistedAndFreedThroughItsStart) {
    DisableMemoryLeakTracking();
    void* p = GetMem(10);
    EXPECT_EQ(CheckBlockHeader(p), TBlockKind::Light);
    EXPECT_EQ(LightHeaderOf(p)->Size, 10u);
    EXPECT_TRUE(ListedBlocks().empty());
    // Headers keep their kind when the mode changes.
    EnableMemoryLeakTracking();
    // Tracking is on again, yet the block must be released by the header it carries. Live is keyed
    // by the address the previous manager gave out, which is the start of the light header, not p.
    FreeMem(p);
    EXPECT_EQ(state_.Live.count(LightHeaderOf(p)), 0u);
    EXPECT_EQ(state_.PreviousFrees, 1);
}

TEST_F(MemLeaksFilter, ForeignBlockPassesToThePreviousManagerUnchanged) {
    // Taken directly from the previous manager, so no header of the filter stands before it and
    // FreeMem has to hand on the very same address.
    void* foreign = testing::HeldGetMem(40);
    std::memset(foreign, 0xAB, 40);
    EXPECT_EQ(CheckBlockHeader(foreign), TBlockKind::Foreign);
    FreeMem(foreign);
    EXPECT_EQ(state_.PreviousFrees, 1);
    EXPECT_EQ(state_.Live.count(foreign), 0u);
    EXPECT_TRUE(state_.Errors.empty());
}

TEST_F(MemLeaksFilter, OverflowsAndDoubleFreesAreReportedOnlyWhereTheyCanBeSeen) {
    struct Case {
        const char* name;
        bool full;
        bool exceptions;
        bool overflow;
        bool doubleFree;
        std::vector<std::uint8_t> codes;
    };
    // Errors are reported just for full blocks with loCatchLeaksExceptions set. Without that
    // option a double free goes unreported, but is still kept away from the previous manager, as
    // the count of one release shows.
    const Case cases[] = {
        {"overflow of a full block", true, true, true, false, {leOverflow}},
        {"overflow without exceptions", true, false, true, false, {}},
        {"overflow of a light block", false, true, true, false, {}},
        {"double free", true, true, false, true, {leMultiFree}},
        {"double free without exceptions", true, false, false, true, {}},
        {"overflow then double free", true, true, true, true, {leOverflow, leMultiFree}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the results of the case before must be dropped first.
        state_.Errors.clear();
        state_.PreviousFrees = 0;
        SetOption(loCatchLeaksExceptions, c.exceptions);
        if (c.full) EnableMemoryLeakTracking();
        else DisableMemoryLeakTracking();
        auto* p = static_cast<std::uint8_t*>(GetMem(16));
        // Index 16 is the first byte behind the 16 requested. A full block notices the change when
        // it is freed, a light block does not.
        if (c.overflow) p[16] = 0x55;
        FreeMem(p);
        if (c.doubleFree) FreeMem(p);
        std::vector<std::uint8_t> codes;
        for (const auto& e : state_.Errors) codes.push_back(e.Code);
        EXPECT_EQ(codes, c.codes);
        // The previous manager sees each block once: a second free of a
        // freed block never reaches it.
        EXPECT_EQ(state_.PreviousFrees, 1);
        for (const auto& e : state_.Errors) EXPECT_EQ(e.Size, 16);
    }
    // The last case ends with a double free, so the final debug line names that error and not the
    // overflow before it.
    EXPECT_EQ(state_.DebugLines.back(), u"EMemLeaks: leMultiFree");
}

// The header of a freed block is the previous manager's memory again: the
// debug text written before the error hook may reuse it. The hook still
// gets the block's description and stack as they were.
TEST_F(MemLeaksFilter, ADoubleFreeHandsTheHookTheBlockDetailsEvenWhenTheHeaderIsReused) {
    static TFullHeader* reused;
    static std::string info;
    static std::uintptr_t first;
    reused = nullptr;
    info.clear();
    first = 0;
    TMemLeaksPlatform platform = MemLeaksPlatform();
    // Plays the next owner of the memory: once reused is set, writing the debug text destroys the
    // old header. Details read from the header after that would be 0xEE bytes.
    platform.DebugOutput = [](std::u16string_view) {
        if (reused) std::memset(reused, 0xEE, kFullHeaderSize);
    };
    SetMemLeaksPlatform(platform);
    MemLeaksErrorHook = [](void*, TBlockType, const char* text, std::int64_t, const std::uintptr_t* stack,
                           const void*, std::uint8_t) {
        // The length is bounded because an info that fills its field has no terminating zero.
        info.assign(text, strnlen(text, kInfoLength));
        first = stack[0];
    };
    SetStack(0x4A0000);
    void* p = GetMem(16);
    SetBlockInfo(p, "abc");
    // A different stack for the release, since freeing replaces the stack recorded at allocation,
    // and the hook should receive this one.
    SetStack(0x4B0000);
    FreeMem(p);
    // Set after the first free and before the second, so the header is overwritten just while the
    // double free is being reported.
    reused = FullHeaderOf(p);
    FreeMem(p);
    EXPECT_EQ(info, "abc");
    EXPECT_EQ(first, 0x4B0000u);  // the first free's stack
}

// Has virtual methods, so that an object starts with a class pointer, which the filter can
// exchange when the memory is freed.
struct Probe {
    virtual ~Probe() = default;
    virtual int Value() { return 7; }
};

// The call on a freed object is the fault under test, not one of the test.
__attribute__((no_sanitize("vptr"), noinline)) void CallStale(Probe* stale) { stale->Value(); }

TEST_F(MemLeaksFilter, FreedObjectGetsTheDeadClassAndAVirtualCallIsReportedWithTheClassBack) {
    gFixture->NextIsObject = true;
    void* memory = GetMem(sizeof(Probe));
    gFixture->NextIsObject = false;
    auto* object = new (memory) Probe;
    void* classPointer;
    // Copied out while the object is alive, to compare with what the filter puts back after the
    // report.
    std::memcpy(&classPointer, object, sizeof classPointer);
    SetBlockInfo(object, "probe");
    EXPECT_EQ(FullHeaderOf(object)->BlockType, TBlockType::btObject);

    SetStack(0x409000, 2);  // the free's call stack
    // Freeing an object block stores the dead class in its first pointer and the stack of the
    // release in its header, replacing the stack of the allocation.
    FreeMem(object);
    const void* dead;
    std::memcpy(&dead, object, sizeof dead);
    EXPECT_EQ(dead, DeadObjectClass());
    EXPECT_EQ(FullHeaderOf(object)->CallStack[0], 0x409000u);

    // The call goes through the dead class, whose method reports the use after free with the
    // block's type, info and size instead of running Probe's code.
    CallStale(object);
    ASSERT_EQ(state_.Errors.size(), 1u);
    EXPECT_EQ(state_.Errors[0].Code, leUseAfterFree);
    EXPECT_EQ(state_.Errors[0].Type, TBlockType::btObject);
    EXPECT_EQ(state_.Errors[0].Info, "probe");
    EXPECT_EQ(state_.Errors[0].Size, static_cast<std::int64_t>(sizeof(Probe)));
    std::memcpy(&dead, object, sizeof dead);
    // Reporting restores the original class pointer, so the dead class is in place for the first
    // call and gone after it.
    EXPECT_EQ(dead, classPointer);
    EXPECT_EQ(state_.DebugLines.back(), u"EMemLeaks: leUseAfterFree");
}

TEST_F(MemLeaksFilter, ZeroFreedMemoryClearsTheCallersData) {
    SetOption(loZeroFreedMemory, true);
    auto* p = static_cast<std::uint8_t*>(GetMem(12));
    // Filled with a value other than zero, so that zeros found afterwards can come just from the
    // release.
    std::memset(p, 0xEE, 12);
    FreeMem(p);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST_F(MemLeaksFilter, OutOfMemoryIsErrorSixAndReturnsNil) {
    // Makes the next request to the previous manager fail. The filter reports the size asked for,
    // 64, and then returns nil.
    gFixture->FailNext = true;
    EXPECT_EQ(LeaksGetMem(64), nullptr);
    ASSERT_EQ(state_.Errors.size(), 1u);
    EXPECT_EQ(state_.Errors[0].Code, leOutOfMemory);
    EXPECT_EQ(state_.Errors[0].Size, 64);
    EXPECT_EQ(state_.DebugLines.back(), u"EMemLeaks: leOutOfMemory");
}

TEST_F(MemLeaksFilter, WithoutAnErrorHookTheProcessEndsWithTheCodesRunTimeError) {
    // In this style the child process runs the test again from its start, so the hook is cleared
    // there too, and it does not depend on a fork made while other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemLeaksErrorHook = nullptr;
    EXPECT_EXIT(
        {
            gFixture->FailNext = true;
            LeaksGetMem(8);
        },
        ::testing::ExitedWithCode(203), "");
    EXPECT_EXIT(
        {
            void* p = GetMem(8);
            FreeMem(p);
            FreeMem(p);
        },
        ::testing::ExitedWithCode(204), "");
}

TEST_F(MemLeaksFilter, ReallocationKeepsFirstSizeInfoAndRegistrationOfAMovedBlock) {
    void* p = GetMem(8);
    std::memcpy(p, "abcdefgh", 8);
    SetBlockInfo(p, "moved");
    ASSERT_TRUE(RegisterExpectedLeak(p));
    void* q = p;
    // Growing from 8 to 100 moves the block, as the assertion below requires. Info, first size and
    // registration then have to be carried over from the old header.
    ReallocMem(q, 100);
    ASSERT_NE(q, p);
    TFullHeader* h = FullHeaderOf(q);
    EXPECT_EQ(std::memcmp(q, "abcdefgh", 8), 0);
    // FirstSize remembers the original request of 8, while Size follows the reallocation to 100.
    EXPECT_EQ(h->FirstSize, 8u);
    EXPECT_EQ(h->Size, 100u);
    EXPECT_EQ(std::string(h->Info), "moved");
    EXPECT_EQ(TrailerOf(h), kLiveSignature);
    // The registration goes along with the block: the old address loses it, the new one gains it,
    // and freeing the block ends it.
    EXPECT_FALSE(IsExpectedLeak(p));
    EXPECT_TRUE(IsExpectedLeak(q));
    EXPECT_EQ(ListedBlocks(), std::vector<TFullHeader*>{h});
    FreeMem(q);
    EXPECT_FALSE(IsExpectedLeak(q));
}

// The address of the block given back to the previous manager is taken by
// its next owner at once, who registers it (see AfterFree): that owner's
// registration stays, and the freeing block's follows it where it moves.
void* gReusedAddress = nullptr;

TEST_F(MemLeaksFilter, ARegistrationMadeForAFreedAddressAtOnceIsKept) {
    gFixture->AfterFree = [](void* block) {
        // The callback receives the start of the block, header included, whereas registrations are
        // kept by user pointer, hence the conversion.
        void* p = UserPointer(static_cast<TFullHeader*>(block));
        if (p == gReusedAddress) RegisterExpectedLeak(p);
    };
    void* freed = GetMem(8);
    ASSERT_TRUE(RegisterExpectedLeak(freed));
    gReusedAddress = freed;
    // The filter has to drop its own registration before it gives the block back. If it did so
    // afterwards, it would remove the entry the callback has just made for the same address.
    FreeMem(freed);
    EXPECT_TRUE(IsExpectedLeak(freed));
    void* moved = GetMem(8);
    ASSERT_TRUE(RegisterExpectedLeak(moved));
    void* old = moved;
    gReusedAddress = old;
    ReallocMem(moved, 100);
    ASSERT_NE(moved, old);
    // Two registrations must exist now: the one the callback made for the old address and the one
    // that followed the block to its new place.
    EXPECT_TRUE(IsExpectedLeak(old));
    EXPECT_TRUE(IsExpectedLeak(moved));
    // A failed reallocation keeps the block where it was, registered.
    gFixture->FailNext = true;
    EXPECT_EQ(LeaksReallocMem(moved, 1000), nullptr);
    EXPECT_TRUE(IsExpectedLeak(moved));
    gFixture->AfterFree = nullptr;
    gReusedAddress = nullptr;
    FreeMem(moved);
    EXPECT_FALSE(IsExpectedLeak(moved));
}

TEST_F(MemLeaksFilter, FailedReallocationLeavesTheOldBlockLiveAndListed) {
    void* p = GetMem(8);
    SetBlockInfo(p, "kept");
    // The reallocation fails in the previous manager. The block must then look untouched: live
    // state, live signature, still listed, so that the later FreeMem is an ordinary release.
    gFixture->FailNext = true;
    EXPECT_EQ(LeaksReallocMem(p, 1000), nullptr);
    ASSERT_EQ(state_.Errors.size(), 1u);
    EXPECT_EQ(state_.Errors[0].Code, leOutOfMemory);
    TFullHeader* h = FullHeaderOf(p);
    EXPECT_EQ(h->State, TBlockState::Live);
    EXPECT_EQ(h->Signature, kLiveSignature);
    EXPECT_EQ(ListedBlocks(), std::vector<TFullHeader*>{h});
    FreeMem(p);
    EXPECT_EQ(state_.Errors.size(), 1u);  // no double free, no overflow
    EXPECT_TRUE(ListedBlocks().empty());
}

TEST_F(MemLeaksFilter, ReallocatingAFreedBlockIsAMultiFreeAndNeverReachesThePreviousManager) {
    void* p = GetMem(8);
    FreeMem(p);
    // Refused on the strength of the freed header: the result is nil and the error is that of a
    // double free.
    EXPECT_EQ(LeaksReallocMem(p, 16), nullptr);
    ASSERT_EQ(state_.Errors.size(), 1u);
    EXPECT_EQ(state_.Errors[0].Code, leMultiFree);
}

TEST_F(MemLeaksFilter, PublicOperationsAcceptAnyPointer) {
    void* full = GetMem(16);
    DisableMemoryLeakTracking();
    void* light = GetMem(16);
    EnableMemoryLeakTracking();
    void* freed = GetMem(16);
    FreeMem(freed);
    void* foreign = testing::HeldAllocMem(64);
    int marker = 0;
    struct Case {
        const char* name;
        void* p;
        bool stores;
        bool infoKept;
    };
    // SetBlockData works on live full and light blocks, and the info is kept by full blocks alone.
    // The other pointers are refused without an error, including nil and an address in the lowest
    // 4096 bytes.
    const Case cases[] = {
        {"full", full, true, true},
        {"light", light, true, false},
        {"freed with exceptions", freed, false, false},
        {"foreign", static_cast<std::uint8_t*>(foreign) + 32, false, false},
        {"nil", nullptr, false, false},
        {"below 4096", reinterpret_cast<void*>(4000), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SetBlockData(c.p, &marker), c.stores);
        EXPECT_EQ(GetBlockData(c.p), c.stores ? &marker : nullptr);
        SetBlockInfo(c.p, "0123456789012345678901234567890123456789");
        if (c.infoKept) {
            // 40 characters are cut to 28, which fills the field without a terminating zero; the
            // string is therefore built with an explicit length.
            EXPECT_EQ(std::string(FullHeaderOf(c.p)->Info, kInfoLength), "0123456789012345678901234567");
        }
    }
    // A light header has no room for an info, so the SetBlockInfo call above must not have written
    // into it.
    EXPECT_EQ(LightHeaderOf(light)->Zero[0], 0);
    // Without exceptions a freed block still has its data.
    SetOption(loCatchLeaksExceptions, false);
    EXPECT_TRUE(SetBlockData(freed, &marker));
    EXPECT_EQ(GetBlockData(freed), &marker);
    FreeMem(full);
    FreeMem(light);
}

TEST_F(MemLeaksFilter, PublicOperationsProbeTheHeaderBeforeReadingIt) {
    TMemLeaksPlatform platform = MemLeaksPlatform();
    static std::uint8_t* unreadableBelow = nullptr;
    // Treats addresses below unreadableBelow as unreadable. The variable is static because the
    // lambda captures nothing; with nullptr everything is readable.
    platform.IsReadable = [](const void* p, std::size_t) { return static_cast<const std::uint8_t*>(p) >= unreadableBelow; };
    SetMemLeaksPlatform(platform);
    void* p = GetMem(16);
    unreadableBelow = static_cast<std::uint8_t*>(p);  // nothing before the data can be read
    EXPECT_FALSE(SetBlockData(p, p));
    EXPECT_EQ(GetBlockData(p), nullptr);
    // The same pointer is accepted as soon as its header can be read, so it was the probe that
    // caused the refusal.
    unreadableBelow = nullptr;
    EXPECT_TRUE(SetBlockData(p, p));
    FreeMem(p);
}

TEST_F(MemLeaksFilter, ExpectedLeakListAcceptsEachPointerOnceAndGrowsThroughTheFilter) {
    std::vector<std::unique_ptr<int>> owners;
    int values[200];
    // Addresses of local variables are accepted too: the list stores pointers and does not require
    // them to be blocks of the filter.
    for (int& v : values) ASSERT_TRUE(RegisterExpectedLeak(&v));
    // The first and the last entry are tried, so the search for duplicates must cover the whole
    // list after it has grown.
    EXPECT_FALSE(RegisterExpectedLeak(&values[0]));
    EXPECT_FALSE(RegisterExpectedLeak(&values[199]));
    EXPECT_EQ(ExpectedLeakCount(), 200);
    EXPECT_TRUE(UnregisterExpectedLeak(&values[50]));
    // Removing an entry twice fails the second time, and the neighbour checked next must have
    // survived the removal.
    EXPECT_FALSE(UnregisterExpectedLeak(&values[50]));
    EXPECT_TRUE(IsExpectedLeak(&values[51]));
    // The list's object and its array are full blocks of the filter, told apart from the program's
    // blocks by these infos.
    EXPECT_EQ(std::string(FullHeaderOf(ExpectedLeakListObject())->Info), "RegisteredLeaks");
    EXPECT_EQ(std::string(FullHeaderOf(ExpectedLeakListArray())->Info), "Data.RegisteredLeaks");
    EXPECT_TRUE(LeaksRegisterExpectedMemoryLeak(&owners));
    EXPECT_FALSE(LeaksRegisterExpectedMemoryLeak(&owners));
    EXPECT_TRUE(LeaksUnregisterExpectedMemoryLeak(&owners));
}

TEST_F(MemLeaksFilter, EightThreadsKeepTheListAndCountersConsistent) {
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> kept;
            for (int i = 0; i < kPerThread; ++i) {
                void* p = GetMem(8 + (i % 50));
                if (i % 3 == 0) kept.push_back(p);
                else FreeMem(p);
                // Mixes registrations, and the growth of the list they cause, into the concurrent
                // allocations. Some addresses are already freed: i = 97 is not a multiple of 3.
                if (i % 97 == 0) RegisterExpectedLeak(p);
            }
            for (std::size_t i = 0; i < kept.size(); i += 2) FreeMem(kept[i]);
            (void)t;
        });
    }
    for (auto& thread : threads) thread.join();
    std::int64_t bytes = 0;
    std::size_t count = 0;
    TFullHeader* previous = nullptr;
    std::int64_t listBytes = 0;
    // Walked after the joins, as the chain must not change meanwhile. Comparing Previous with the
    // block just visited proves that both directions of the links agree.
    for (TFullHeader* h = FirstAllocatedBlock(); h; h = h->Next) {
        EXPECT_EQ(h->Previous, previous);
        EXPECT_EQ(h->State, TBlockState::Live);
        EXPECT_EQ(TrailerOf(h), kLiveSignature);
        // The list's own two blocks are in the chain as well. They are counted apart, because the
        // threads' arithmetic below does not include them.
        const bool listOwn = UserPointer(h) == ExpectedLeakListObject() || UserPointer(h) == ExpectedLeakListArray();
        (listOwn ? listBytes : bytes) += static_cast<std::int64_t>(h->Size);
        count += !listOwn;
        previous = h;
    }
    // Each thread keeps every third block and frees every second of those.
    const std::size_t keptPerThread = (kPerThread + 2) / 3;
    // (2000 + 2) / 3 = 667 blocks are kept per thread. Freeing indexes 0, 2, ..., 666 removes 334
    // and leaves 333 = 667 / 2, so eight threads leave 2664.
    EXPECT_EQ(count, 8 * (keptPerThread / 2));
    EXPECT_EQ(LeaksStatistics().Blocks, static_cast<std::int64_t>(count) + 2);
    EXPECT_EQ(LeaksStatistics().Bytes, bytes + listBytes);
    EXPECT_TRUE(state_.Errors.empty());
}

// What one counting thread left live: its blocks and their bytes.
struct TCountingThreadTally {
    std::vector<void*> Kept;
    std::int64_t Bytes = 0;
};

// Blocks of 8 to 57 bytes: every third is kept, the others are freed.
TCountingThreadTally AllocateAndFreeSome(int count) {
    TCountingThreadTally tally;
    for (int i = 0; i < count; ++i) {
        const int size = 8 + (i % 50);
        void* p = GetMem(size);
        if (i % 3 == 0) {
            tally.Kept.push_back(p);
            tally.Bytes += size;
        } else {
            FreeMem(p);
        }
    }
    return tally;
}

// Adds up what the threads report as still live, as the expected value for the filter's own
// statistics.
TLeaksStatistics LiveOf(const std::vector<TCountingThreadTally>& tallies) {
    TLeaksStatistics live{0, 0};
    for (const TCountingThreadTally& tally : tallies) {
        live.Blocks += static_cast<std::int64_t>(tally.Kept.size());
        live.Bytes += tally.Bytes;
    }
    return live;
}

void ExpectStatistics(TLeaksStatistics expected, const char* when) {
    // Read once, so that blocks and bytes are compared from the same reading.
    const TLeaksStatistics now = LeaksStatistics();
    EXPECT_EQ(now.Blocks, expected.Blocks) << when;
    EXPECT_EQ(now.Bytes, expected.Bytes) << when;
}

TEST_F(MemLeaksFilter, StatisticsAreExactWhileSomeCountingThreadsLiveAndOthersHaveEnded) {
    constexpr int kThreads = 6;
    void* mainBlock = GetMem(40);
    // Tallies [0, kThreads) of the threads that stay, then of those that end.
    std::vector<TCountingThreadTally> tallies(2 * kThreads);
    std::latch counted(kThreads);
    std::latch release(1);
    std::vector<std::thread> staying;
    std::vector<std::thread> ending;
    for (int t = 0; t < kThreads; ++t) {
        staying.emplace_back([&, t] {
            tallies[t] = AllocateAndFreeSome(300 + t);
            counted.count_down();
            // Keeps the thread, and with it its counters, alive while the main thread compares the
            // statistics.
            release.wait();
            for (void* p : tallies[t].Kept) FreeMem(p);
        });
        ending.emplace_back([&, t] { tallies[kThreads + t] = AllocateAndFreeSome(200 + 7 * t); });
    }
    for (auto& thread : ending) thread.join();
    // The tallies may be read after this point: the ending threads are joined, and the staying
    // ones have counted down after writing theirs.
    counted.wait();
    TLeaksStatistics expected = LiveOf(tallies);
    // The 40-byte block of the main thread is in no tally.
    expected.Blocks += 1;
    expected.Bytes += 40;
    ExpectStatistics(expected, "six threads live, six ended");

    // Threads started now take over the ended threads' counters: each frees
    // what one ended thread kept and keeps one block grown from 10 to 300
    // bytes.
    std::vector<void*> grown(kThreads);
    std::vector<std::thread> later;
    for (int t = 0; t < kThreads; ++t)
        later.emplace_back([&, t] {
            // These blocks were counted by other threads. A thread may therefore free more than it
            // allocated, and just the sum over the counters has to be right.
            for (void* p : tallies[kThreads + t].Kept) FreeMem(p);
            void* p = GetMem(10);
            ReallocMem(p, 300);
            grown[t] = p;
        });
    for (auto& thread : later) thread.join();
    const TLeaksStatistics stayingLive = LiveOf({tallies.begin(), tallies.begin() + kThreads});
    // One main block and six grown ones join the staying threads' blocks: 40 + 300 * 6 = 1840
    // bytes. A grown block counts with 300, not 310.
    ExpectStatistics({stayingLive.Blocks + 1 + kThreads, stayingLive.Bytes + 40 + 300 * kThreads},
                     "blocks of ended threads freed by later ones");

    release.count_down();
    for (auto& thread : staying) thread.join();
    ExpectStatistics({1 + kThreads, 40 + 300 * kThreads}, "every counting thread ended");

    for (void* p : grown) FreeMem(p);
    FreeMem(mainBlock);
    ExpectStatistics({0, 0}, "all freed");
    EXPECT_TRUE(state_.Errors.empty());
}

TEST_F(MemLeaksFilter, ThreadsWithoutCountersOfTheirOwnShareExactCounters) {
    // More threads at once than there are sets of counters, and then a
    // thread whose end cannot be watched: they add to the shared set.
    constexpr int kThreads = kThreadCounterSets + 6;
    std::vector<TCountingThreadTally> tallies(kThreads);
    std::latch counted(kThreads);
    std::latch release(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Small, differing amounts: with 6 the thread keeps i = 0 and i = 3, which is two
            // blocks of 8 + 11 = 19 bytes.
            tallies[t] = AllocateAndFreeSome(6 + t % 5);
            counted.count_down();
            release.wait();
            for (void* p : tallies[t].Kept) FreeMem(p);
        });
    counted.wait();
    ExpectStatistics(LiveOf(tallies), "all threads live");
    release.count_down();
    for (auto& thread : threads) thread.join();
    ExpectStatistics({0, 0}, "all threads ended");

    gRefuseCountersWatch = true;
    TCountingThreadTally unwatched;
    // Joined at once, so the thread has ended before the statistics are read; its blocks are then
    // freed by the main thread.
    std::thread([&] { unwatched = AllocateAndFreeSome(40); }).join();
    ExpectStatistics(LiveOf({unwatched}), "a thread whose end is not watched");
    for (void* p : unwatched.Kept) FreeMem(p);
    ExpectStatistics({0, 0}, "its blocks freed");
}

TEST_F(MemLeaksFilter, AResetStartsTheStatisticsFromZeroWithBlocksStillLive) {
    void* kept = GetMem(24);
    std::thread([] {
        FreeMem(GetMem(8));
        void* leaked = GetMem(16);
        (void)leaked;
    }).join();
    // The main thread's 24 bytes and the 16 the ended thread left behind; its 8-byte block was
    // freed again. The reset must clear the counts of both threads.
    ExpectStatistics({2, 40}, "before the reset");
    ResetLeaksStatistics();
    ExpectStatistics({0, 0}, "after the reset");
    FreeMem(kept);
    // After a reset the figures are changes since then, not live blocks, so freeing an older block
    // takes them below zero.
    ExpectStatistics({-1, -24}, "a block from before the reset freed");
}

TEST(MemLeaksStackCollector, RecordedStackStartsAtTheCodeThatAskedForMemory) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> slots;  // (position, address)
        std::vector<std::uintptr_t> expected;
    };
    // Ranges: [0x1000, 0x2000) memory routines, [0x3000, 0x4000) filter.
    const Case cases[] = {
        {"filter and runtime frames before the user code",
         {{0x110, 0x3010}, {0x120, 0x1010}, {0x130, 0x9000}, {0x140, 0x9100}},
         {0x9000, 0x9100}},
        {"entries at or below the frame are skipped", {{0x90, 0x9999}, {0x100, 0x9998}, {0x110, 0x9000}}, {0x9000}},
        {"a range entry among the first three restarts",
         {{0x110, 0x9000}, {0x120, 0x9001}, {0x130, 0x1010}, {0x140, 0x9002}},
         {0x9002}},
        {"a later range entry is skipped",
         {{0x110, 0x9000}, {0x120, 0x9001}, {0x130, 0x9002}, {0x140, 0x3010}, {0x150, 0x9003}},
         {0x9000, 0x9001, 0x9002, 0x9003}},
        {"a nil address ends the walk", {{0x110, 0x9000}, {0x120, 0}, {0x130, 0x9001}}, {0x9000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uintptr_t stack[kCallStackDepth]{};
        TLeaksStackCollector collector{stack};
        collector.Frame = 0x100;
        collector.Ranges[0][0] = 0x1000;
        collector.Ranges[0][1] = 0x2000;
        collector.Ranges[1][0] = 0x3000;
        collector.Ranges[1][1] = 0x4000;
        for (const auto& [position, address] : c.slots)
            if (!collector.Add(position, address)) break;
        EXPECT_EQ(std::vector<std::uintptr_t>(stack, stack + collector.Count), c.expected);
        // Entries dropped by a restart must be zeroed as well, not just left behind Count.
        for (int i = collector.Count; i < kCallStackDepth; ++i) EXPECT_EQ(stack[i], 0u);
    }
    std::uintptr_t stack[kCallStackDepth]{};
    TLeaksStackCollector collector{stack};
    int accepted = 0;
    for (std::uintptr_t i = 1; i <= 50; ++i) accepted += collector.Add(i, 0x9000 + i);
    EXPECT_EQ(collector.Count, kCallStackDepth);
    // The call that fills the last entry stores it but already returns false, which is why one
    // fewer is accepted than recorded. The calls after that leave Count unchanged.
    EXPECT_EQ(accepted, kCallStackDepth - 1);
}

}  // namespace
}  // namespace tolvane::errorreport
