#include "UnicodeString.h"

#include <cstring>
#include <new>

#include "MemoryManager.h"
#include "RunError.h"

namespace tolvane {

UnicodeString::UnicodeString(std::u16string_view text) {
    if (text.empty()) return;
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2 - 16)) RunError(reOutOfMemory);
    void* block = GetMem(static_cast<NativeInt>(sizeof(THeader) + (text.size() + 1) * sizeof(char16_t)));
    THeader* header = new (block) THeader{{1}, static_cast<std::int32_t>(text.size())};
    chars_ = reinterpret_cast<char16_t*>(header + 1);
    std::memcpy(chars_, text.data(), text.size() * sizeof(char16_t));
    chars_[text.size()] = 0;
}

UnicodeString::UnicodeString(const UnicodeString& other) noexcept : chars_(other.chars_) {
    if (chars_) HeaderOf(chars_)->Refs.fetch_add(1, std::memory_order_relaxed);
}

UnicodeString& UnicodeString::operator=(const UnicodeString& other) noexcept {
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
    if (header->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        header->~THeader();
        FreeMem(header);
    }
}

}  // namespace tolvane
