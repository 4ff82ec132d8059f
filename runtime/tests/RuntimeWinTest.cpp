// The runtime's Windows side in a real process: global new and delete
// through the memory-manager table, the throw wrapper, the current
// exception and the TLS slots.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "MemoryManager.h"
#include "RaisedException.h"
#include "TlsSlot.h"

namespace {

using namespace tolvane;

// A counting manager in front of the one in force (what the leak filter does).
std::atomic<long> liveBlocks{0}, totalGets{0};
TMemoryManager previous;
bool refuse = false;
void* TOLVANE_MMCALL CountGet(NativeInt size) {
    if (refuse) return nullptr;
    void* p = previous.GetMem(size);
    if (p) ++liveBlocks, ++totalGets;
    return p;
}
int TOLVANE_MMCALL CountFree(void* p) {
    --liveBlocks;
    return previous.FreeMem(p);
}

class CountingManager : public testing::Test {
protected:
    void SetUp() override {
        GetMemoryManager(previous);
        TMemoryManager counting = previous;
        counting.GetMem = &CountGet;
        counting.FreeMem = &CountFree;
        liveBlocks = 0, totalGets = 0, refuse = false;
        SetMemoryManager(counting);
    }
    void TearDown() override { SetMemoryManager(previous); }
};

void Escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

struct alignas(64) TWide {
    char Bytes[64];
};

TEST_F(CountingManager, SeesTheCppLibrarysBlocksAndGetsThemAllBack) {
    long during = 0;
    bool aligned = false;
    {
        std::u16string text(200, u'x');
        std::vector<int> numbers(1000, 7);
        std::unique_ptr<int[]> array(new int[50]);
        std::unique_ptr<TWide> wide(new TWide);
        // Used, so that the compiler keeps every allocation.
        Escape(text.data());
        Escape(numbers.data());
        Escape(array.get());
        Escape(wide.get());
        aligned = reinterpret_cast<std::uintptr_t>(wide.get()) % 64 == 0;
        during = liveBlocks;
    }
    const long after = liveBlocks, gets = totalGets;
    EXPECT_EQ(during, 4);
    EXPECT_EQ(gets, 4);
    EXPECT_TRUE(aligned);
    EXPECT_EQ(after, 0);
}

TEST_F(CountingManager, NewOfZeroBytesGivesDistinctBlocksAndNilThrowsBadAlloc) {
    void* a = ::operator new(0);
    void* b = ::operator new(0);
    const bool distinct = a && b && a != b;
    ::operator delete(a);
    ::operator delete(b);
    EXPECT_TRUE(distinct);
    refuse = true;
    bool threw = false;
    try {
        // Kept in a volatile: the compiler may drop an allocation whose block is unused.
        void* volatile block = ::operator new(32);
        ::operator delete(block);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    void* quiet = ::operator new(32, std::nothrow);
    refuse = false;
    EXPECT_TRUE(threw);
    EXPECT_EQ(quiet, nullptr);
}

// The language record the throw hook saw last.
EXCEPTION_RECORD seen{};
void RecordHook(const EXCEPTION_RECORD& record) noexcept { seen = record; }

__attribute__((noinline)) void ThrowRoot() { throw EConvertError(u"bad"); }
__attribute__((noinline)) void ThrowStd() { (void)std::string().at(3); }

TEST(ThrowWrapper, EveryThrowFormsTheLanguageRecordAndTheRootGetsItsRaiseAddress) {
    ThrowHook = &RecordHook;
    try {
        ThrowRoot();
    } catch (const Exception& e) {
        const TRaisedException caught = CaughtException();
        EXPECT_EQ(seen.ExceptionCode, kLanguageExceptionCode);
        EXPECT_EQ(seen.NumberParameters, 3u);
        EXPECT_EQ(seen.ExceptionInformation[1], reinterpret_cast<ULONG_PTR>(caught.Object));
        EXPECT_EQ(seen.ExceptionInformation[2], reinterpret_cast<ULONG_PTR>(&typeid(EConvertError)));
        EXPECT_EQ(e.RaiseAddress(), seen.ExceptionAddress);
        EXPECT_EQ(caught.Root, &e);
        EXPECT_EQ(caught.Address, e.RaiseAddress());
        // The raise address follows the call into the C++ runtime (a 5-byte E8 call).
        const auto* code = static_cast<const unsigned char*>(e.RaiseAddress());
        EXPECT_EQ(code[-5], 0xE8);
        EXPECT_GT(e.RaiseAddress(), reinterpret_cast<const void*>(&ThrowRoot));
        EXPECT_EQ(e.Header().Class, &EConvertError::StaticClassInfo);
    }
    try {
        ThrowStd();  // thrown inside the C++ library, which is wrapped too
    } catch (const std::out_of_range&) {
        const TRaisedException caught = CaughtException();
        EXPECT_EQ(caught.Root, nullptr);
        EXPECT_EQ(*caught.Type, typeid(std::out_of_range));
        EXPECT_EQ(seen.ExceptionInformation[1], reinterpret_cast<ULONG_PTR>(caught.Object));
        EXPECT_EQ(caught.Address, seen.ExceptionAddress);
    }
    ThrowHook = nullptr;
    EXPECT_EQ(CaughtException().Object, nullptr);
}

TEST(RaisedException, ScopesNestPerThread) {
    EXPECT_EQ(CurrentRaisedException(), nullptr);
    TRaisedException outer, inner;
    {
        TRaisedExceptionScope a(outer);
        {
            TRaisedExceptionScope b(inner);
            EXPECT_EQ(CurrentRaisedException(), &inner);
            std::thread([] { EXPECT_EQ(CurrentRaisedException(), nullptr); }).join();
        }
        EXPECT_EQ(CurrentRaisedException(), &outer);
    }
    EXPECT_EQ(CurrentRaisedException(), nullptr);
}

TEST(TlsSlot, ValuesArePerThreadAndTheLastErrorIsKept) {
    static constinit TTlsSlot slot;
    SetLastError(1234);
    EXPECT_EQ(slot.Get(), nullptr);
    EXPECT_TRUE(slot.Set(reinterpret_cast<void*>(7)));
    EXPECT_EQ(slot.GetAs<std::uintptr_t>(), 7u);
    EXPECT_EQ(GetLastError(), 1234u);
    std::atomic<std::uintptr_t> other{99};
    std::thread([&] {
        other = slot.GetAs<std::uintptr_t>();
        slot.Set(reinterpret_cast<void*>(8));
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(slot.GetAs<std::uintptr_t>(), 7u);
    slot.Free();
}

TEST(TlsSlot, FastReadsAndWritesAgreeWithTlsGetValueBelowAndAboveSixtyFourSlots) {
    // Enough slots that some indexes lie beyond the thread block's own 64.
    static constinit std::array<TTlsSlot, 80> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].Set(reinterpret_cast<void*>(0x1000 + i));
    bool sawHighIndex = false;
    SetLastError(4321);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(i);
        // Written by TlsSetValue, read from the thread block.
        EXPECT_EQ(slots[i].GetFast(), reinterpret_cast<void*>(0x1000 + i));
    }
    EXPECT_EQ(GetLastError(), 4321u);
    // The system's own reading shows some of them beyond the first 64.
    for (DWORD index = 64; index < 1088 && !sawHighIndex; ++index) {
        const DWORD error = GetLastError();
        void* value = TlsGetValue(index);
        SetLastError(error);
        const auto v = reinterpret_cast<std::uintptr_t>(value);
        sawHighIndex = v >= 0x1000 && v < 0x1000 + slots.size();
    }
    EXPECT_TRUE(sawHighIndex) << "no slot of the test lies beyond the first 64";
    std::thread([&] {
        for (TTlsSlot& slot : slots) EXPECT_EQ(slot.GetFast(), nullptr);
    }).join();
    // Fast writes, into the thread block or through TlsSetValue, read back
    // by TlsGetValue, for this thread only, the last error untouched.
    SetLastError(1234);
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].SetFast(reinterpret_cast<void*>(0x2000 + i));
    EXPECT_EQ(GetLastError(), 1234u);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slots[i].Get(), reinterpret_cast<void*>(0x2000 + i));
    }
    std::thread([&] {
        for (TTlsSlot& slot : slots) EXPECT_EQ(slot.Get(), nullptr);
    }).join();
    for (TTlsSlot& slot : slots) slot.Free();
}

}  // namespace
