/*
 * Checks the memory-manager table from both sides. A fixture swaps in six recording routines,
 * calls the wrappers and compares the text left in the shared buffer with the expected order of
 * calls; failNext turns the allocating and freeing routines into refusing ones for the exit-code
 * tests. The last test runs without the fixture, so it meets the manager in force by default and
 * measures its heap status as differences.
 */
#include "MemoryManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

using namespace tolvane;

// A manager that writes down every call it gets and hands out malloc blocks.
// It allocates nothing itself (on Windows every operator new would come back
// to it).
char calls[256];
bool failNext = false;
// Appends one entry and a blank, with the size only when one is given: GetMem(16) leaves "G16 ", a
// free leaves "F ". snprintf gets just the room that is left, so a long run is cut off at the end
// of the buffer.
void Note(const char* what, NativeInt size = -1) {
    const std::size_t used = std::strlen(calls);
    if (size >= 0)
        std::snprintf(calls + used, sizeof calls - used, "%s%d ", what, static_cast<int>(size));
    else
        std::snprintf(calls + used, sizeof calls - used, "%s ", what);
}
void* TOLVANE_MMCALL RecGet(NativeInt size) {
    Note("G", size);
    return failNext ? nullptr : std::malloc(static_cast<std::size_t>(size));
}
int TOLVANE_MMCALL RecFree(void* p) {
    Note("F");
    std::free(p);
    // A nonzero answer is how the table reports a refused free, which the wrapper turns into error
    // 204.
    return failNext ? 1 : 0;
}
void* TOLVANE_MMCALL RecRealloc(void* p, NativeInt size) {
    Note("R", size);
    return failNext ? nullptr : std::realloc(p, static_cast<std::size_t>(size));
}
void* TOLVANE_MMCALL RecAlloc(NativeInt size) {
    Note("A", size);
    return failNext ? nullptr : std::calloc(1, static_cast<std::size_t>(size));
}
bool TOLVANE_MMCALL RecRegister(void*) {
    Note("+");
    return true;
}
bool TOLVANE_MMCALL RecUnregister(void*) {
    Note("-");
    return true;
}

class Recording : public testing::Test {
protected:
    void SetUp() override {
        // The table in force is saved before it is replaced, since TearDown puts it back for the
        // tests that follow.
        GetMemoryManager(saved_);
        SetMemoryManager({&RecGet, &RecFree, &RecRealloc, &RecAlloc, &RecRegister, &RecUnregister});
        calls[0] = 0;
        failNext = false;
    }
    void TearDown() override { SetMemoryManager(saved_); }

private:
    TMemoryManager saved_;
};

TEST_F(Recording, TheWrapperRulesDecideWhatReachesTheManager) {
    EXPECT_EQ(GetMem(0), nullptr);
    EXPECT_EQ(AllocMem(0), nullptr);
    FreeMem(nullptr);
    EXPECT_STREQ(calls, "");

    void* p = nullptr;
    ReallocMem(p, 16);  // nil: a new block
    ASSERT_NE(p, nullptr);
    ReallocMem(p, 40);
    ReallocMem(p, 0);  // 0: freed
    EXPECT_EQ(p, nullptr);
    void* z = AllocMem(8);
    EXPECT_EQ(std::memcmp(z, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_TRUE(RegisterExpectedMemoryLeak(z));
    EXPECT_TRUE(UnregisterExpectedMemoryLeak(z));
    FreeMem(z);
    // The ReallocMem from nil shows as G16 and the one to 0 as F, so the wrapper picks the routine
    // before the manager is called.
    EXPECT_STREQ(calls, "G16 R40 F A8 + - F ");
}

TEST_F(Recording, GetMemoryManagerGivesTheRoutinesInForce) {
    TMemoryManager m;
    GetMemoryManager(m);
    EXPECT_EQ(m.GetMem, &RecGet);
    EXPECT_EQ(m.FreeMem, &RecFree);
    EXPECT_EQ(m.ReallocMem, &RecRealloc);
    EXPECT_EQ(m.AllocMem, &RecAlloc);
    EXPECT_EQ(m.RegisterExpectedMemoryLeak, &RecRegister);
    EXPECT_EQ(m.UnregisterExpectedMemoryLeak, &RecUnregister);
}

using RecordingDeathTest = Recording;

TEST_F(RecordingDeathTest, NilFromTheManagerIs203AndARefusedFreeIs204) {
    // The statement runs in a child process, so failNext stays false in the parent and the next
    // check can allocate again.
    EXPECT_EXIT((failNext = true, GetMem(10)), testing::ExitedWithCode(203), "");
    EXPECT_EXIT((failNext = true, AllocMem(10)), testing::ExitedWithCode(203), "");
    EXPECT_EXIT(
        {
            void* p = GetMem(4);
            failNext = true;
            ReallocMem(p, 8);
        },
        testing::ExitedWithCode(203), "");
    EXPECT_EXIT(
        {
            void* p = GetMem(4);
            failNext = true;
            FreeMem(p);
        },
        testing::ExitedWithCode(204), "");
}

TEST(DefaultMemoryManager, CountsLiveBlocksAndTheirBytes) {
    const THeapStatus before = GetHeapStatus();
    void* a = GetMem(100);
    void* b = AllocMem(1000);
    const THeapStatus during = GetHeapStatus();
    EXPECT_EQ(during.AllocatedBlocks - before.AllocatedBlocks, 2);
    EXPECT_GE(during.TotalAllocated - before.TotalAllocated, 1100);
    ReallocMem(a, 5000);
    // The two blocks now hold at least 5000 + 1000 = 6000 bytes; the comparison leaves room for a
    // manager that rounds sizes up.
    EXPECT_GE(GetHeapStatus().TotalAllocated - before.TotalAllocated, 6000);
    FreeMem(a);
    FreeMem(b);
    const THeapStatus after = GetHeapStatus();
    EXPECT_EQ(after.AllocatedBlocks, before.AllocatedBlocks);
    EXPECT_EQ(after.TotalAllocated, before.TotalAllocated);
}

#if defined(__i386__)
// The 32-bit build's routines take their arguments in registers.
static_assert(std::is_same_v<TGetMemProc, void* __attribute__((regparm(3))) (*)(NativeInt)>);
#endif

}  // namespace
