// The runtime's string type: a reference-counted UTF-16 text held by one
// pointer (nil for the empty text), its block taken from the memory-manager
// table. Copies share the block. The facility's low-level lists keep their
// texts in it, so that an item is two pointers wide in both builds.
//   UnicodeString s(u"Key=1");
//   std::u16string_view v = s;       // no copy
//   const char16_t* z = s.c_str();   // always zero-terminated
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

class UnicodeString {
public:
    constexpr UnicodeString() noexcept = default;
    UnicodeString(std::u16string_view text);
    UnicodeString(const char16_t* text) : UnicodeString(text ? std::u16string_view(text) : std::u16string_view()) {}
    UnicodeString(const std::u16string& text) : UnicodeString(std::u16string_view(text)) {}
    // A new text of Length characters whose contents the caller writes
    // through Chars before sharing it (one allocation of the exact size).
    static UnicodeString OfLength(std::size_t length, char16_t*& chars);
    UnicodeString(const UnicodeString& other) noexcept;
    UnicodeString(UnicodeString&& other) noexcept : chars_(other.chars_) { other.chars_ = nullptr; }
    UnicodeString& operator=(const UnicodeString& other) noexcept;
    UnicodeString& operator=(UnicodeString&& other) noexcept;
    ~UnicodeString() { Release(); }

    std::size_t size() const noexcept { return chars_ ? static_cast<std::size_t>(HeaderOf(chars_)->Length) : 0; }
    bool empty() const noexcept { return chars_ == nullptr; }
    const char16_t* data() const noexcept { return chars_ ? chars_ : u""; }
    const char16_t* c_str() const noexcept { return data(); }
    std::u16string_view view() const noexcept { return {data(), size()}; }
    operator std::u16string_view() const noexcept { return view(); }
    std::u16string str() const { return std::u16string(view()); }
    char16_t operator[](std::size_t i) const noexcept { return chars_[i]; }

    // How many strings share this block (0 for the empty text).
    std::int32_t RefCount() const noexcept {
        return chars_ ? HeaderOf(chars_)->Refs.load(std::memory_order_relaxed) : 0;
    }

    friend bool operator==(const UnicodeString& a, const UnicodeString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const UnicodeString& a, std::u16string_view b) noexcept { return a.view() == b; }

private:
    struct THeader {
        std::atomic<std::int32_t> Refs;
        std::int32_t Length;
    };
    static THeader* HeaderOf(const char16_t* chars) noexcept {
        return reinterpret_cast<THeader*>(const_cast<char16_t*>(chars)) - 1;
    }
    void Release() noexcept;

    char16_t* chars_ = nullptr;
};

static_assert(sizeof(UnicodeString) == sizeof(void*));

}  // namespace tolvane
