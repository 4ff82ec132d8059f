// The block layout of the panic memory manager (unit EBase): a 16-byte
// header before the user data, the signature in its first 4 bytes and 12
// zero bytes after it, user data on a 16-byte boundary. Where the heap
// aligns its blocks to less than 16 bytes (the 32-bit build), a block gets
// room to move its header up to the next 16-byte boundary, and the heap
// block's start is kept in the pointer just before the header. Platform-free,
// so that both forms are tested in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvane::errorreport {

inline constexpr std::uint32_t kPanicBlockSignature = 0x48454C50;
inline constexpr std::size_t kPanicBlockHeaderSize = 16;

template <std::size_t HeapAlignment>
struct TPanicBlockLayout {
    using Byte = unsigned char;
    static constexpr std::size_t kAlign = 16;
    static constexpr std::size_t kSlack = HeapAlignment >= kAlign ? 0 : kAlign;
    // What a block needs beyond the user's bytes.
    static constexpr std::size_t kOverhead = kPanicBlockHeaderSize + kSlack;

    // Where the header of the heap block Block goes.
    static Byte* HeaderIn(Byte* block) {
        if constexpr (kSlack == 0) {
            return block;
        } else {
            const auto at = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
            return reinterpret_cast<Byte*>((at + kAlign - 1) & ~std::uintptr_t{kAlign - 1});
        }
    }

    // Writes the header (and the block's start) into a fresh heap block;
    // gives the user data.
    static Byte* Stamp(Byte* block) {
        Byte* header = HeaderIn(block);
        std::memset(header, 0, kPanicBlockHeaderSize);
        const std::uint32_t signature = kPanicBlockSignature;
        std::memcpy(header, &signature, sizeof signature);
        if constexpr (kSlack != 0) std::memcpy(header - sizeof(void*), &block, sizeof block);
        return header + kPanicBlockHeaderSize;
    }

    // Whether Bytes (the 16 bytes at Header) are a panic block's header.
    static bool IsHeader(const Byte (&bytes)[kPanicBlockHeaderSize]) {
        std::uint32_t signature;
        std::memcpy(&signature, bytes, sizeof signature);
        if (signature != kPanicBlockSignature) return false;
        for (std::size_t i = 4; i < kPanicBlockHeaderSize; ++i)
            if (bytes[i] != 0) return false;
        return true;
    }

    // The heap block of a recognised header, given the pointer stored before
    // it (used only with slack); nil when that pointer cannot be the start.
    static Byte* BlockOf(Byte* header, Byte* storedStart) {
        if constexpr (kSlack == 0) {
            return header;
        } else {
            // The header lies 8 to 16 bytes into its block.
            if (storedStart > header - sizeof(void*) || static_cast<std::size_t>(header - storedStart) > kAlign)
                return nullptr;
            return storedStart;
        }
    }

    // After the heap moved or resized a block (its user data was OldOffset
    // bytes into the old block of OldTotal bytes, the new block has NewTotal
    // bytes): the data moves to where the new block's header wants it, and
    // the header is written; gives the user data.
    static Byte* AfterMove(Byte* moved, std::size_t oldOffset, std::size_t oldTotal, std::size_t newTotal) {
        const std::size_t newOffset = static_cast<std::size_t>(HeaderIn(moved) - moved) + kPanicBlockHeaderSize;
        if (newOffset != oldOffset) {
            const std::size_t had = oldTotal - oldOffset, room = newTotal - newOffset;
            std::memmove(moved + newOffset, moved + oldOffset, had < room ? had : room);
        }
        return Stamp(moved);
    }
};

}  // namespace tolvane::errorreport
