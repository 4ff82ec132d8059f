// The runtime's formatter: Format("%s at %p", text, address) with the
// original's format rules, type-checked per argument at run time. Used for
// every message, report line and debug line of the facility; FormatBuf works
// on a caller's buffer without allocating (debug output, panic paths).
//
// Directives: "%" [index ":"] ["-"] [width] ["." precision] type, and "%%".
//   d  signed decimal (precision = minimum digits, zero-filled: "%.2d" of 5 is "05")
//   u  unsigned decimal (a negative 32-bit value reads as its 32-bit pattern)
//   x  upper-case hexadecimal (precision = minimum digits)
//   p  upper-case hexadecimal of a pointer, always 8 digits in the 32-bit build
//      and 16 in the 64-bit build, no prefix
//   s  text (precision = maximum characters)
//   f  fixed-point number (precision = decimals, default 2)
// Width pads with blanks on the left, or on the right after "-". An index
// "n:" picks the argument and later directives go on from n + 1.
// A directive whose argument is missing or of another kind makes the format
// invalid: Format raises EConvertError "Format '<format>' invalid or
// incompatible with argument"; FormatBuf stops writing there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolvane {

// One argument of a format call; made implicitly from integers, pointers,
// floating-point numbers and texts (UTF-16, or UTF-8 for 8-bit texts).
class TFormatArg {
public:
    enum class TKind : std::uint8_t { Int, UInt, Pointer, Float, Text16, Text8 };

    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                 !std::is_same_v<T, char16_t> && !std::is_same_v<T, wchar_t>)
    TFormatArg(T v) noexcept : Kind(std::is_signed_v<T> ? TKind::Int : TKind::UInt), Bits(sizeof(T) * 8) {
        if constexpr (std::is_signed_v<T>)
            Int = v;
        else
            UInt = v;
    }
    template <class T>
        requires std::is_enum_v<T>
    TFormatArg(T v) noexcept : TFormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
    TFormatArg(bool) = delete;
    TFormatArg(double v) noexcept : Kind(TKind::Float), Float(v) {}
    TFormatArg(float v) noexcept : Kind(TKind::Float), Float(v) {}
    TFormatArg(const void* p) noexcept : Kind(TKind::Pointer), Pointer(p) {}
    TFormatArg(std::nullptr_t) noexcept : Kind(TKind::Pointer), Pointer(nullptr) {}
    TFormatArg(std::u16string_view s) noexcept : Kind(TKind::Text16), Text16(s) {}
    TFormatArg(const std::u16string& s) noexcept : Kind(TKind::Text16), Text16(s) {}
    TFormatArg(const char16_t* s) noexcept : Kind(TKind::Text16), Text16(s ? s : u"") {}
    TFormatArg(std::string_view s) noexcept : Kind(TKind::Text8), Text8(s) {}
    TFormatArg(const std::string& s) noexcept : Kind(TKind::Text8), Text8(s) {}
    TFormatArg(const char* s) noexcept : Kind(TKind::Text8), Text8(s ? s : "") {}

    TKind Kind;
    std::uint8_t Bits = 64;  // width of an integer argument
    union {
        std::int64_t Int;
        std::uint64_t UInt;
        const void* Pointer;
        double Float;
        std::u16string_view Text16;
        std::string_view Text8;
    };
};

// Receives the formatted text piece by piece.
class IFormatSink {
public:
    virtual void Put(const char16_t* text, std::size_t count) = 0;

protected:
    ~IFormatSink() = default;
};

// The engine: False when the format is invalid or an argument does not fit.
bool FormatTo(IFormatSink& sink, std::u16string_view format, std::span<const TFormatArg> args);

std::u16string FormatArgs(std::u16string_view format, std::span<const TFormatArg> args);
std::size_t FormatBufArgs(char16_t* buffer, std::size_t capacity, std::u16string_view format,
                          std::span<const TFormatArg> args) noexcept;

template <class... A>
std::u16string Format(std::u16string_view format, const A&... args) {
    const TFormatArg list[sizeof...(A) + 1] = {TFormatArg(args)..., TFormatArg(0)};
    return FormatArgs(format, std::span<const TFormatArg>(list, sizeof...(A)));
}

// Writes at most N - 1 characters and a terminating zero; returns the length.
template <std::size_t N, class... A>
std::size_t FormatBuf(char16_t (&buffer)[N], std::u16string_view format, const A&... args) noexcept {
    const TFormatArg list[sizeof...(A) + 1] = {TFormatArg(args)..., TFormatArg(0)};
    return FormatBufArgs(buffer, N, format, std::span<const TFormatArg>(list, sizeof...(A)));
}

}  // namespace tolvane
