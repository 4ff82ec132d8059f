/*
 * Makes, shares and frees the blocks behind the string: a header with count and length, then the
 * characters and a closing zero. OfLength creates each block with a count of 1, copying adds one,
 * and Release takes one off and frees the block with its last holder.
 */
#include "UnicodeString.h"

#include <cstring>
#include <new>

#include "MemoryManager.h"
#include "RunError.h"

namespace tolvane {

UnicodeString UnicodeString::OfLength(std::size_t length, char16_t*& chars) {
    UnicodeString s;
    if (length == 0) {
        chars = nullptr;
        return s;
    }
    // Keeps the length and the block's byte count below 2^31: the longest text, 1073741807
    // characters, needs 2147483624 bytes.
    if (length > static_cast<std::size_t>(INT32_MAX / 2 - 16)) RunError(reOutOfMemory);
    void* block = GetMem(static_cast<NativeInt>(sizeof(THeader) + (length + 1) * sizeof(char16_t)));
    THeader* header = new (block) THeader{{1}, static_cast<std::int32_t>(length)};
    s.chars_ = reinterpret_cast<char16_t*>(header + 1);
    s.chars_[length] = 0;
    chars = s.chars_;
    return s;
}

UnicodeString::UnicodeString(std::u16string_view text) {
    char16_t* chars;
    *this = OfLength(text.size(), chars);
    if (chars) std::memcpy(chars, text.data(), text.size() * sizeof(char16_t));
}

UnicodeString::UnicodeString(const UnicodeString& other) noexcept : chars_(other.chars_) {
    if (chars_) HeaderOf(chars_)->Refs.fetch_add(1, std::memory_order_relaxed);
}

UnicodeString& UnicodeString::operator=(const UnicodeString& other) noexcept {
    // Counting the new block before releasing the old one keeps the block alive when a string is
    // assigned to itself.
    if (other.chars_) HeaderOf(other.chars_)->Refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    chars_ = other.chars_;
    return *this;
}

UnicodeString& UnicodeString::operator=(UnicodeString&& other) noexcept {
    if (this != &other) {
        Release();
        chars_ = other.chars_;
        other.chars_ = nullptr;
    }
    return *this;
}

void UnicodeString::Release() noexcept {
    if (!chars_) return;
    THeader* header = HeaderOf(chars_);
    chars_ = nullptr;
    // fetch_sub gives the count before the decrement, so 1 means this was the last holder.
    if (header->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        header->~THeader();
        FreeMem(header);
    }
}

}  // namespace tolvane
