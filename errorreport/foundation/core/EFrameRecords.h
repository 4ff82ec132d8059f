// The records of a module's call-frame section (.eh_frame): the section
// as loaded, and a reader of its fields (fixed, LEB128, encoded pointers,
// text) bounded by one record, whose failed reads leave it failed. The
// readers of routine extents and of call-frame rules share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolvane::errorreport {

// The call-frame section as loaded.
struct TFrameSection {
    std::span<const std::uint8_t> Bytes;
    std::uint32_t Rva = 0;           // of the section's first byte
    std::uint64_t LoadedBase = 0;    // where the image lies: absolute pointers were relocated to it
    std::uint32_t ImageSize = 0;     // extents beyond it are left out
    std::uint32_t PointerSize = 4;   // 4 or 8
};

namespace frame_records {

// Pointer encodings: the value's form in the low four bits, what it is
// relative to in the next three.
inline constexpr std::uint8_t kFormMask = 0x0F, kRelativeMask = 0x70;
inline constexpr std::uint8_t kAbsPtr = 0x00, kULeb128 = 0x01, kUData2 = 0x02, kUData4 = 0x03, kUData8 = 0x04,
                       kSLeb128 = 0x09, kSData2 = 0x0A, kSData4 = 0x0B, kSData8 = 0x0C;
inline constexpr std::uint8_t kPcRelative = 0x10;

// Reads within [position, end) of the section; any read past the end
// leaves it failed.
class TRecordReader {
public:
    TRecordReader(std::span<const std::uint8_t> bytes, std::size_t position, std::size_t end)
        : bytes_(bytes), position_(position), end_(end) {}

    bool Ok() const noexcept { return ok_; }
    std::size_t Position() const noexcept { return position_; }

    bool Skip(std::size_t count) noexcept {
        if (!ok_ || count > end_ - position_) return ok_ = false;
        position_ += count;
        return true;
    }
    std::uint64_t Fixed(std::size_t size) noexcept {  // little-endian, Size <= 8
        const std::size_t at = position_;
        if (!Skip(size)) return 0;
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes_[at + i];
        return value;
    }
    std::uint8_t Byte() noexcept { return std::uint8_t(Fixed(1)); }
    std::uint64_t ULeb128() noexcept {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t b = Byte();
            if (!ok_) return 0;
            if (shift >= 64 || (shift == 63 && (b & 0x7E) != 0)) return ok_ = false, 0;
            value |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return value;
        }
    }
    std::int64_t SLeb128() noexcept {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t b = Byte();
            if (!ok_) return 0;
            if (shift >= 64) return ok_ = false, 0;
            value |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                if (shift + 7 < 64 && (b & 0x40)) value |= ~std::uint64_t(0) << (shift + 7);
                return std::int64_t(value);
            }
        }
    }
    // Text up to its zero byte, which is passed.
    std::string_view Text() noexcept {
        const auto* start = bytes_.data() + position_;
        const auto* zero = std::find(start, bytes_.data() + end_, std::uint8_t(0));
        if (zero == bytes_.data() + end_) {
            ok_ = false;
            return {};
        }
        position_ += std::size_t(zero - start) + 1;
        return {reinterpret_cast<const char*>(start), std::size_t(zero - start)};
    }
    // A value in the form of Encoding (signed forms sign-extended); nothing
    // for a form that does not exist.
    std::optional<std::uint64_t> Encoded(std::uint8_t encoding, std::uint32_t pointerSize) noexcept {
        const auto signExtend = [](std::uint64_t v, unsigned bits) {
            const std::uint64_t sign = std::uint64_t(1) << (bits - 1);
            return (v ^ sign) - sign;
        };
        std::uint64_t value = 0;
        switch (encoding & kFormMask) {
            case kAbsPtr: value = Fixed(pointerSize); break;
            case kULeb128: value = ULeb128(); break;
            case kUData2: value = Fixed(2); break;
            case kUData4: value = Fixed(4); break;
            case kUData8: value = Fixed(8); break;
            case kSLeb128: value = std::uint64_t(SLeb128()); break;
            case kSData2: value = signExtend(Fixed(2), 16); break;
            case kSData4: value = signExtend(Fixed(4), 32); break;
            case kSData8: value = Fixed(8); break;
            default: return std::nullopt;
        }
        if (!ok_) return std::nullopt;
        return value;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_, end_;
    bool ok_ = true;
};

}  // namespace frame_records
}  // namespace tolvane::errorreport
