// The leak report at the end check: hidden, limited, grouped and folded
// leaks, and the texts each report carries.
#include <gtest/gtest.h>

#include <stdexcept>

#include "EMemLeaksFixture.h"
#include "EReleaseProfile.h"
#include "ETypes.h"

namespace tolvane::errorreport {
namespace {

using testing::gFixture;

// What LeakFoundHook was handed in one call. Text is an owning copy because the hook gets a
// string_view; of the call stack just entry 0 is kept, which is enough to tell apart the origins
// used in these tests.
struct TReport {
    void* P;
    TBlockType Type;
    std::u16string Text;
    std::uint32_t Size;
    std::uint32_t TotalSize;
    std::uint16_t Count;
    std::uintptr_t First;
};

struct TReports {
    std::vector<TReport> Leaks;
    int Begins = 0;
    int Ends = 0;
    // Index of the report at which the hook throws, compared with the number of leaks stored so
    // far. That number is never negative, so -1 switches the failure off.
    int ThrowAt = -1;
};
// The hook lambdas capture nothing, so they reach the running test's reports_ through this
// pointer, which is set in SetUp and cleared in TearDown.
TReports* gReports = nullptr;

class MemLeaksCheck : public testing::MemLeaksFixture {
protected:
    void SetUp() override {
        MemLeaksFixture::SetUp();
        gReports = &reports_;
        LeaksBeginHook = [] { ++gReports->Begins; };
        LeaksEndHook = [] { ++gReports->Ends; };
        LeakFoundHook = [](void* p, TBlockType type, std::u16string_view text, std::uint32_t size,
                           std::uint32_t total, std::uint16_t count, const std::uintptr_t* stack) {
            // The test comes before the push: ThrowAt = 1 lets one leak be stored and fails the
            // second. ThrowAt has to be reset first, because the failed call stores nothing, the
            // size stays 1, and the next leak would throw as well.
            if (static_cast<int>(gReports->Leaks.size()) == gReports->ThrowAt) {
                gReports->ThrowAt = -1;
                throw std::runtime_error("hook failed");
            }
            gReports->Leaks.push_back({p, type, std::u16string(text), size, total, count, stack[0]});
        };
    }
    void TearDown() override {
        gReports = nullptr;
        MemLeaksFixture::TearDown();
    }
    // A leak of Size bytes allocated from the path Origin.
    static void* Leak(std::size_t size, std::uintptr_t origin, int depth = 8) {
        // The block records the stack at allocation, so the stack must be set before GetMem. A
        // depth of 0 produces a block without a call stack.
        SetStack(origin, depth);
        return GetMem(static_cast<NativeInt>(size));
    }
    TReports reports_;
};

TEST_F(MemLeaksCheck, TheLimitKeepsAtMostMaxCountLeaks) {
    struct Case {
        int origins;
        std::int32_t limit;
        std::size_t reported;
    };
    // A limit of 0 or below means no limit, so 150 origins give 150 reports. {100, 100, 100} is
    // the boundary: exactly as many leaks as allowed, none dropped.
    const Case cases[] = {{150, 100, 100}, {150, 0, 150}, {150, -1, 150}, {3, 1, 1}, {100, 100, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.origins << " origins, limit " << c.limit);
        reports_ = {};
        // Set afresh for each case, as the cases run a complete end check one after the other.
        SetOption(loCatchLeaks, true);
        MemLeaksMaxCount = c.limit;
        // Origins lie 0x1000 apart while a stack of eight entries 0x10 apart spans just 0x70, so
        // no two paths share an entry and no leaks are grouped. The number of reports then depends
        // on the limit alone.
        for (int i = 0; i < c.origins; ++i) Leak(16, 0x500000 + static_cast<std::uintptr_t>(i) * 0x1000);
        CheckMemoryLeaks();
        EXPECT_EQ(reports_.Leaks.size(), c.reported);
        EXPECT_EQ(reports_.Begins, 1);
        EXPECT_EQ(reports_.Ends, 1);
        EXPECT_TRUE(LeakOptions().Has(loCatchLeaks));
        EXPECT_TRUE(LibraryShuttingDown.load());
        // The check leaves the allocation list empty, so the next case starts without the leaks of
        // this one.
        EXPECT_EQ(FirstAllocatedBlock(), nullptr);
    }
    // The check sets this flag and does not take it back, so the test does.
    LibraryShuttingDown = false;
}

// A group is formed by size and call stack together: the block at 0x700000 and the 24-byte block
// each stay apart from the first two. Groups come out in the order of their first allocation,
// which the indexes below rely on.
TEST_F(MemLeaksCheck, IdenticalLeaksAreGroupedWithTheirCountAndTotalSize) {
    Leak(16, 0x600000);
    Leak(16, 0x600000);
    Leak(16, 0x700000);  // other path
    Leak(24, 0x600000);  // other size
    CheckMemoryLeaks();
    ASSERT_EQ(reports_.Leaks.size(), 3u);
    EXPECT_EQ(reports_.Leaks[0].Count, 2);
    // Size stays that of one block, 16, while TotalSize sums the group: 2 * 16 = 32.
    EXPECT_EQ(reports_.Leaks[0].TotalSize, 32u);
    EXPECT_EQ(reports_.Leaks[0].Size, 16u);
    EXPECT_EQ(reports_.Leaks[1].Count, 1);
    EXPECT_EQ(reports_.Leaks[2].Size, 24u);
    EXPECT_EQ(reports_.Leaks[0].First, 0x600000u);
}

TEST_F(MemLeaksCheck, ACountBeyondSixteenBitsSaturatesAndSizesKeepAdding) {
    // Five more than a 16-bit count can hold. A wrapping count would show 65540 - 65536 = 4; the
    // expected value stops at 65535, while the 32-bit total still reaches 65540 bytes.
    constexpr int kLeaks = 65540;
    for (int i = 0; i < kLeaks; ++i) Leak(1, 0x610000);
    MemLeaksMaxCount = 0;
    CheckMemoryLeaks();
    ASSERT_EQ(reports_.Leaks.size(), 1u);
    EXPECT_EQ(reports_.Leaks[0].Count, 65535);
    EXPECT_EQ(reports_.Leaks[0].TotalSize, static_cast<std::uint32_t>(kLeaks));
}

// Registering an expected leak also allocates the list's own object and array through the filter,
// so these blocks are live at the check too. Of everything allocated here, just the last block may
// be reported.
TEST_F(MemLeaksCheck, ExpectedLeaksTheListItselfAndStacklessBlocksAreNeverReported) {
    void* expected = Leak(8, 0x620000);
    ASSERT_TRUE(RegisterExpectedLeak(expected));
    Leak(8, 0, 0);  // no call stack
    void* reported = Leak(8, 0x630000);
    CheckMemoryLeaks();
    ASSERT_EQ(reports_.Leaks.size(), 1u);
    EXPECT_EQ(reports_.Leaks[0].P, reported);
    // Hidden blocks leave the statistics.
    EXPECT_EQ(LeaksStatistics().Blocks, 1);
}

// The begin and end hooks frame a report and are skipped when nothing is left to report, even
// though the stackless block is still live at the check.
TEST_F(MemLeaksCheck, WithoutLeaksNoHookIsCalled) {
    void* p = Leak(8, 0x640000);
    FreeMem(p);
    Leak(8, 0, 0);
    CheckMemoryLeaks();
    EXPECT_TRUE(reports_.Leaks.empty());
    EXPECT_EQ(reports_.Begins, 0);
    EXPECT_EQ(reports_.Ends, 0);
}

TEST_F(MemLeaksCheck, ChildAllocationsFoldIntoTheirOwnerObject) {
    SetOption(loGroupsSonLeaks, true);
    // Set around the owner's allocation alone, so the children that follow are plain blocks and
    // just the owner counts as an object.
    gFixture->NextIsObject = true;
    void* owner = Leak(32, 0x650000);  // stack 0x650000, 0x650010, ...
    gFixture->NextIsObject = false;
    // A child: the owner's first two entries further up its stack.
    SetStack(0x660000, 2);
    // Written after SetStack, which fills entries 0 and 1. The child's stack is now 0x660000,
    // 0x660010, 0x650000, 0x650010, so the start of the owner's stack appears at entry 2.
    gFixture->NextStack[2] = 0x650000;
    gFixture->NextStack[3] = 0x650010;
    GetMem(10);
    // A grandchild of the child.
    SetStack(0x670000, 1);
    // One level deeper: 0x670000, then the child's first two entries. Nothing of the owner's stack
    // is in it, so this block can be tied to the owner only by way of the child.
    gFixture->NextStack[1] = 0x660000;
    gFixture->NextStack[2] = 0x660010;
    GetMem(5);
    Leak(7, 0x680000);  // unrelated
    CheckMemoryLeaks();
    ASSERT_EQ(reports_.Leaks.size(), 2u);
    EXPECT_EQ(reports_.Leaks[0].P, owner);
    // 32 bytes of the owner plus 10 of the child. The grandchild gets no report of its own, but
    // its 5 bytes are not part of this total.
    EXPECT_EQ(reports_.Leaks[0].TotalSize, 42u);
    EXPECT_EQ(reports_.Leaks[1].Size, 7u);
}

TEST_F(MemLeaksCheck, DescriptionsOfDataStringsAndInfo) {
    // An info holding "%s" stays as written, and so does the description.
    void* data = Leak(8, 0x690000);
    SetBlockInfo(data, "a %s here");
    void* plain = Leak(9, 0x6A0000);
    // A UnicodeString record of "abc" with reference count 1.
    auto* text = static_cast<std::uint8_t*>(Leak(12 + 8, 0x6B0000));
    const std::uint16_t header[] = {1200, 2};
    const std::int32_t counts[] = {1, 3};
    std::memcpy(text, header, 4);
    std::memcpy(text + 4, counts, 8);
    // Eight bytes take the terminating zero along, without which the record would not be
    // recognised as a string.
    std::memcpy(text + 12, u"abc", 8);
    CheckMemoryLeaks();
    ASSERT_EQ(reports_.Leaks.size(), 3u);
    EXPECT_EQ(reports_.Leaks[0].Text, u"[a %s here] " + DataAtText(data));
    EXPECT_EQ(reports_.Leaks[0].Type, TBlockType::btData);
    EXPECT_EQ(reports_.Leaks[1].Text, DataAtText(plain));
    EXPECT_EQ(reports_.Leaks[2].Text, u"UnicodeString: Ref count - 1, Content: \"abc\"");
    EXPECT_EQ(reports_.Leaks[2].Type, TBlockType::btString);
}

TEST_F(MemLeaksCheck, ADynamicArrayGivesLengthAndReferenceCountInItsReleasesOrder) {
    struct Case {
        const TReleaseProfile* Profile;
        std::u16string_view Text;
    };
    const Case cases[] = {
        {&kConverterRelease, u"Array: Ref count - 2, Len - 5"},
        {&kTestHostRelease, u"Array: Len - 5, Ref count - 2"},
    };
    TMemLeaksCheckPlatform platform;
    // The block counts as a dynamic array because its stack starts at this address; its content is
    // then read as reference count followed by length.
    platform.DynArrayCallSite = 0x6F0000;
    SetMemLeaksCheckPlatform(platform);
    for (const Case& c : cases) {
        reports_.Leaks.clear();
        auto* array = static_cast<std::int32_t*>(Leak(16, 0x6F0000));
        array[0] = 2;  // reference count
        array[1] = 5;  // length
        SelectReleaseProfile(*c.Profile);
        CheckMemoryLeaks();
        // Put back before the assertion, because a failing ASSERT leaves the test at once and the
        // other profile would stay selected for later tests.
        SelectReleaseProfile(kConverterRelease);
        ASSERT_EQ(reports_.Leaks.size(), 1u) << c.Profile->Name;
        EXPECT_EQ(reports_.Leaks[0].Type, TBlockType::btDynArray);
        EXPECT_EQ(reports_.Leaks[0].Text, c.Text) << c.Profile->Name;
    }
    SetMemLeaksCheckPlatform({});
}

TEST_F(MemLeaksCheck, AFailingReportHookSkipsOnlyThatLeak) {
    Leak(8, 0x6C0000);
    Leak(8, 0x6D0000);
    Leak(8, 0x6E0000);
    // The first leak is stored, the second throws, the third is stored again: two reports. The end
    // hook must still be called after the failure.
    reports_.ThrowAt = 1;
    CheckMemoryLeaks();
    EXPECT_EQ(reports_.Leaks.size(), 2u);
    EXPECT_EQ(reports_.Ends, 1);
}

// The report run itself frees blocks of the checked chain: the first one,
// a duplicate the check hid, the one being reported, one not yet reported.
// None of them may stay in the chain, the walk goes on behind them, and the
// list of blocks allocated afterwards stays whole.
TEST_F(MemLeaksCheck, BlocksFreedWhileTheLeaksAreReportedLeaveTheChain) {
    // These are static so that the hook, which captures nothing, can use them.
    static void* first;
    static void* hidden;
    static void* last;
    first = Leak(8, 0x700000);
    Leak(16, 0x710000);
    hidden = Leak(16, 0x710000);  // hidden behind the one before
    Leak(24, 0x720000);
    last = Leak(32, 0x730000);
    static bool freedSeen;
    freedSeen = false;
    LeakFoundHook = [](void* p, TBlockType type, std::u16string_view text, std::uint32_t size, std::uint32_t total,
                       std::uint16_t count, const std::uintptr_t* stack) {
        gReports->Leaks.push_back({p, type, std::u16string(text), size, total, count, stack[0]});
        // The second report is the first block from 0x710000. By then the block from 0x700000 has
        // been reported, its own twin is hidden, and the one from 0x730000 is still waiting, so
        // the four calls free blocks at each stage of the walk.
        if (gReports->Leaks.size() == 2) {
            FreeMem(first);
            FreeMem(hidden);
            FreeMem(last);
            FreeMem(p);
            return;
        }
        // Reached again in the third report, with p in the middle of the chain. Walking back and
        // forward from it covers both directions of the links.
        for (TFullHeader* h = FullHeaderOf(p); h; h = h->Previous)
            if (h->State == TBlockState::Freed) freedSeen = true;
        for (TFullHeader* h = FullHeaderOf(p); h; h = h->Next)
            if (h->State == TBlockState::Freed) freedSeen = true;
    };
    CheckMemoryLeaks();
    EXPECT_FALSE(freedSeen);
    // Three, not four: the block from 0x730000 was freed before its turn came.
    ASSERT_EQ(reports_.Leaks.size(), 3u);
    EXPECT_EQ(reports_.Leaks[0].First, 0x700000u);
    EXPECT_EQ(reports_.Leaks[1].First, 0x710000u);
    EXPECT_EQ(reports_.Leaks[2].First, 0x720000u);
    EXPECT_TRUE(state_.Errors.empty());

    void* after = Leak(8, 0x740000);
    const std::vector<TFullHeader*> listed = ListedBlocks();
    // The checked chain is detached from the list, so a new block is the single entry.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], FullHeaderOf(after));
    FreeMem(after);
    EXPECT_TRUE(ListedBlocks().empty());
}

TEST(MemLeaksTexts, StringRecordsAreRecognisedOnlyWhenEveryFieldFits) {
    struct Case {
        const char* name;
        std::uint16_t codePage;
        std::uint16_t charSize;
        std::int32_t refCount;
        std::int32_t length;
        std::size_t blockSize;  // 0: exactly what the record needs
        bool terminated;
        const char16_t* text;  // nil: not a string record
    };
    // An exact unicode record takes 12 + 4 * 2 = 20 bytes, so 19 is one too few. For the huge
    // length, 12 + 2 * 0x7FFFFFFF + 2 would wrap to 12 in 32 bits and seem to fit into 64, yet it
    // must be refused.
    const Case cases[] = {
        {"unicode abc", 1200, 2, 1, 3, 0, true, u"UnicodeString: Ref count - 1, Content: \"abc\""},
        {"constant string", 1200, 2, -1, 3, 0, true, u"UnicodeString: Ref count - -1, Content: \"abc\""},
        {"ansi", 1252, 1, 2, 3, 0, true, u"AnsiString: Ref count - 2, Content: \"abc\""},
        {"ansi marked 1200", 1200, 1, 1, 3, 0, true, nullptr},
        {"unicode not 1200", 1252, 2, 1, 3, 0, true, nullptr},
        {"character size 4", 1200, 4, 1, 3, 0, true, nullptr},
        {"reference count 256", 1200, 2, 256, 3, 0, true, nullptr},
        {"length 0", 1200, 2, 1, 0, 0, true, nullptr},
        {"negative length", 1200, 2, 1, -5, 64, true, nullptr},
        {"block too small", 1200, 2, 1, 3, 19, true, nullptr},
        {"huge length", 1200, 2, 1, 0x7FFFFFFF, 64, true, nullptr},
        {"not terminated", 1200, 2, 1, 3, 0, false, nullptr},
        {"shorter than a header", 1200, 2, 1, 3, 11, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> block(64, 0);
        std::memcpy(block.data(), &c.codePage, 2);
        std::memcpy(block.data() + 2, &c.charSize, 2);
        std::memcpy(block.data() + 4, &c.refCount, 4);
        std::memcpy(block.data() + 8, &c.length, 4);
        for (int i = 0; i < 3; ++i) block[12 + static_cast<std::size_t>(i) * c.charSize] = static_cast<std::uint8_t>('a' + i);
        // The buffer is zeroed, so a terminator is present by default; this overwrites the low
        // byte of the character after "abc".
        if (!c.terminated) block[12 + 3u * c.charSize] = 'x';
        const std::size_t size = c.blockSize ? c.blockSize : 12 + c.charSize * 4u;
        std::u16string text;
        EXPECT_EQ(DescribeStringRecord(block.data(), size, text), c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(MemLeaksTexts, ContentTextEscapesCutsAndMasks) {
    // Line breaks become two-character escapes, while the tab is replaced by a question mark.
    EXPECT_EQ(LeakContentText(u"a\r\nb\tc"), u"a\\r\\nb?c");
    EXPECT_EQ(LeakContentText(std::u16string(255, u'x')), std::u16string(255, u'x'));
    EXPECT_EQ(LeakContentText(std::u16string(256, u'x')), std::u16string(255, u'x') + u"...");
    // The escapes count towards the cut.
    EXPECT_EQ(LeakContentText(std::u16string(200, u'\n')), [] {
        std::u16string s;
        // 200 line feeds become 400 characters. The cut falls after 255: 127 pairs make 254, and
        // the 255th is the backslash of the next pair, so an escape can be split.
        for (int i = 0; i < 127; ++i) s += u"\\n";
        return s + u"\\...";
    }());
}

// The address is padded with zeros to two digits per pointer byte: 16 digits with 8-byte pointers,
// 8 with 4-byte ones.
TEST(MemLeaksTexts, DataAddressHasThePointerWidthInHex) {
    const std::u16string text = DataAtText(reinterpret_cast<void*>(std::uintptr_t{0xABC}));
    EXPECT_EQ(text, sizeof(void*) == 8 ? u"Data at $0000000000000ABC" : u"Data at $00000ABC");
}

}  // namespace
}  // namespace tolvane::errorreport
