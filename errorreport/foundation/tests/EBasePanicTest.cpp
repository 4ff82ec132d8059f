// Panic mode and its memory manager. Panic mode lasts until the process
// ends, so every test here needs a process of its own (each is named in
// cmake/TestsRunAlone.cmake but the first).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EBase.h"
#include "EBasePanic.h"
#include "ETypes.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// Atomic because the hooks may raise them on any racing thread; they are not reset between tests.
std::atomic<int> lines{0}, panicCalls{0};

class Panic : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp before the hooks are installed, and GoogleTest then
        // skips the test body, so no misleading counts follow.
        ASSERT_FALSE(IsPanicMode()) << "run each panic test in a process of its own";
        InternalErrorOutputHook = [](std::u16string_view line) {
            if (line == u"PanicModeOn: FATAL PROBLEM") ++lines;
        };
        PanicHook = [] { ++panicCalls; };
    }
};

DWORD HeapCount() { return GetProcessHeaps(0, nullptr); }

// Reads the 16 bytes in front of the data: the signature word, then three zero words. Those bytes
// must be readable, so p cannot be null.
bool IsPanicBlock(void* p) {
    std::uint32_t header[4];
    std::memcpy(header, static_cast<char*>(p) - 16, sizeof header);
    return header[0] == kPanicBlockSignature && header[1] == 0 && header[2] == 0 && header[3] == 0;
}

TEST_F(Panic, EightRacingThreadsMakeOneHeapAndOneLineAndASecondCallDoesNothing) {
    const DWORD heaps = HeapCount();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each thread counts itself and waits for the other seven, so that the PanicModeOn
            // calls start close together.
            ++ready;
            while (ready < 8) std::this_thread::yield();
            PanicModeOn();
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(HeapCount(), heaps + 1);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(panicCalls, 1);
    EXPECT_NE(PanicHeap(), nullptr);
    EXPECT_TRUE(IsPanicMode());
    EXPECT_TRUE(LibraryShuttingDown);
    // Starting the handling after the switch must not open the gate: panic mode outweighs the
    // started mark.
    MarkHandlingStarted();
    EXPECT_FALSE(IsHandlingActive());

    PanicModeOn();
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(panicCalls, 1);
    EXPECT_EQ(HeapCount(), heaps + 1);
}

TEST_F(Panic, AnOlderBlockIsNeverFreedAndReallocatingItCopiesItsBytes) {
    void* older = GetMem(64);
    std::memset(older, 0x5A, 64);
    PanicModeOn();
    FreeMem(older);  // nothing happens, and nothing fails
    for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<unsigned char*>(older)[i], 0x5A);
    void* moved = older;
    // Shrinking from 64 to 48 bytes could be done in place, but the older block does not belong to
    // the panic heap, so a new block must take over its first 48 bytes.
    ReallocMem(moved, 48);
    ASSERT_NE(moved, older);
    EXPECT_TRUE(IsPanicBlock(moved));
    for (int i = 0; i < 48; ++i) EXPECT_EQ(static_cast<unsigned char*>(moved)[i], 0x5A);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<unsigned char*>(older)[i], 0x5A);  // left alone
    FreeMem(moved);
    EXPECT_FALSE(RegisterExpectedMemoryLeak(older));
    EXPECT_FALSE(UnregisterExpectedMemoryLeak(older));
}

TEST_F(Panic, NewBlocksAreAlignedZeroedAndKeepTheirBytesThroughReallocation) {
    PanicModeOn();
    std::vector<void*> blocks;
    // Sizes run 1, 38, 75 and on up to 2998. The step is odd, so they pass through every remainder
    // modulo 16.
    for (int size = 1; size < 3000; size += 37) {
        void* p = GetMem(size);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_TRUE(IsPanicBlock(p));
        for (int i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], 0);
        std::memset(p, size & 0xFF, size);
        blocks.push_back(p);
    }
    // Grow and shrink every block in turn; its bytes come along.
    for (int round = 0; round < 4; ++round) {
        int size = 1;
        for (void*& p : blocks) {
            // Even rounds grow and odd rounds shrink back: 38 becomes 214, then 38 again. The
            // smaller size is the same in both directions, so that many bytes must survive; the
            // grown tail is not checked.
            const int newSize = round % 2 ? size : size * 3 + 100;
            const int kept = round % 2 ? size : size;
            ReallocMem(p, newSize);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
            ASSERT_TRUE(IsPanicBlock(p));
            for (int i = 0; i < kept; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], size & 0xFF) << size;
            size += 37;
        }
    }
    for (void* p : blocks) FreeMem(p);
    EXPECT_TRUE(HeapValidate(PanicHeap(), 0, nullptr));
}

TEST_F(Panic, AFailedAllocationGivesNilAndAFailedReallocationKeepsTheBlock) {
    PanicModeOn();
    TMemoryManager manager;
    GetMemoryManager(manager);
    // Only 8 below the maximum, so adding the 16-byte header would overflow NativeInt; the answer
    // must be null, not a small block from a wrapped size.
    const NativeInt huge = std::numeric_limits<NativeInt>::max() - 8;
    EXPECT_EQ(manager.GetMem(huge), nullptr);
    EXPECT_EQ(manager.AllocMem(huge), nullptr);
    void* p = GetMem(32);
    std::memset(p, 0x77, 32);
    // More than the address space can hold: the heap refuses at once.
    const NativeInt tooMuch = sizeof(void*) == 4 ? 0x7FFF0000 : NativeInt{1} << 60;
    EXPECT_EQ(manager.ReallocMem(p, tooMuch), nullptr);
    EXPECT_TRUE(IsPanicBlock(p));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0x77);
    FreeMem(p);
    EXPECT_TRUE(HeapValidate(PanicHeap(), 0, nullptr));
}

}  // namespace
