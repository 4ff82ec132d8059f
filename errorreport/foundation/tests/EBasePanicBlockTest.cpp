// The panic memory manager's block layout in both forms: a heap that aligns
// to 16 bytes (64-bit) and one that aligns to 8 (32-bit), with heap blocks
// placed at both 8-byte phases and moved by a reallocation between them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EBasePanicBlock.h"

namespace {

using namespace tolvane::errorreport;
using Byte = unsigned char;

// Heap memory: blocks at a chosen offset from a 16-byte boundary.
struct TFakeHeap {
    alignas(16) Byte Memory[4096];
    Byte* At(std::size_t offset) { return Memory + offset; }
};

template <class Layout>
void CheckStampedBlock(Byte* block) {
    Byte* data = Layout::Stamp(block);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 16, 0u);
    EXPECT_LE(static_cast<std::size_t>(data - block), Layout::kOverhead);
    Byte* header = data - kPanicBlockHeaderSize;
    Byte bytes[kPanicBlockHeaderSize];
    std::memcpy(bytes, header, sizeof bytes);
    EXPECT_TRUE(Layout::IsHeader(bytes));
    EXPECT_EQ(bytes[0], 0x50);  // $48454C50, little-endian
    EXPECT_EQ(bytes[3], 0x48);
    Byte* stored = nullptr;
    if (Layout::kSlack) std::memcpy(&stored, header - sizeof(void*), sizeof stored);
    EXPECT_EQ(Layout::BlockOf(header, stored), block);
}

TEST(PanicBlockLayout, HeadersSitBeforeSixteenByteAlignedDataInBothForms) {
    static_assert(TPanicBlockLayout<16>::kOverhead == 16 && TPanicBlockLayout<8>::kOverhead == 32);
    TFakeHeap heap;
    CheckStampedBlock<TPanicBlockLayout<16>>(heap.At(0));
    CheckStampedBlock<TPanicBlockLayout<8>>(heap.At(0));
    CheckStampedBlock<TPanicBlockLayout<8>>(heap.At(1024 + 8));
}

TEST(PanicBlockLayout, ForeignHeadersAndImpossibleStartsAreRefused) {
    Byte bytes[kPanicBlockHeaderSize] = {0x50, 0x4C, 0x45, 0x48};
    EXPECT_TRUE(TPanicBlockLayout<8>::IsHeader(bytes));
    bytes[9] = 1;  // the 12 bytes after the signature are zero in every panic block
    EXPECT_FALSE(TPanicBlockLayout<8>::IsHeader(bytes));
    bytes[9] = 0;
    bytes[0] = 0x51;
    EXPECT_FALSE(TPanicBlockLayout<8>::IsHeader(bytes));

    TFakeHeap heap;
    Byte* header = heap.At(64);
    EXPECT_EQ(TPanicBlockLayout<8>::BlockOf(header, header - 8), header - 8);
    EXPECT_EQ(TPanicBlockLayout<8>::BlockOf(header, header - 16), header - 16);
    EXPECT_EQ(TPanicBlockLayout<8>::BlockOf(header, header - 24), nullptr);
    EXPECT_EQ(TPanicBlockLayout<8>::BlockOf(header, header), nullptr);
    EXPECT_EQ(TPanicBlockLayout<8>::BlockOf(header, nullptr), nullptr);
}

// A reallocation as the heap does it: the old block's bytes copied to the
// new place (or kept in place), up to the smaller size.
template <class Layout>
void Reallocate(std::size_t from, std::size_t to, std::size_t oldSize, std::size_t newSize) {
    TFakeHeap heap;
    std::memset(heap.Memory, 0xEE, sizeof heap.Memory);
    const std::size_t oldTotal = oldSize + Layout::kOverhead, newTotal = newSize + Layout::kOverhead;
    Byte* block = heap.At(from);
    Byte* data = Layout::Stamp(block);
    for (std::size_t i = 0; i < oldSize; ++i) data[i] = static_cast<Byte>(i * 7 + 1);
    const std::size_t oldOffset = data - block;

    Byte* moved = heap.At(to);
    std::memmove(moved, block, oldTotal < newTotal ? oldTotal : newTotal);
    Byte* newData = Layout::AfterMove(moved, oldOffset, oldTotal, newTotal);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(newData) % 16, 0u);
    EXPECT_LE(static_cast<std::size_t>(newData - moved) + newSize, newTotal);
    const std::size_t kept = oldSize < newSize ? oldSize : newSize;
    for (std::size_t i = 0; i < kept; ++i)
        ASSERT_EQ(newData[i], static_cast<Byte>(i * 7 + 1)) << from << "->" << to << " at " << i;
    Byte* stored = nullptr;
    if (Layout::kSlack) std::memcpy(&stored, newData - kPanicBlockHeaderSize - sizeof(void*), sizeof stored);
    EXPECT_EQ(Layout::BlockOf(newData - kPanicBlockHeaderSize, stored), moved);
}

TEST(PanicBlockLayout, AReallocationKeepsTheDataWhereverTheHeapPutsTheBlock) {
    // Every pair of 8-byte phases, in place and moved, growing and shrinking.
    for (std::size_t from : {8u, 16u, 520u, 1032u})
        for (std::size_t to : {8u, 16u, 520u, 2056u, 2064u})
            for (auto [oldSize, newSize] : {std::pair<std::size_t, std::size_t>{100, 300}, {300, 100}, {5, 5}}) {
                Reallocate<TPanicBlockLayout<8>>(from, to, oldSize, newSize);
                if (from % 16 == 0 && to % 16 == 0) Reallocate<TPanicBlockLayout<16>>(from, to, oldSize, newSize);
            }
}

}  // namespace
