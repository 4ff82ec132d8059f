#include "EFrameExtents.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace tolvane::errorreport {

namespace {

// Pointer encodings: the value's form in the low four bits, what it is
// relative to in the next three.
constexpr std::uint8_t kFormMask = 0x0F, kRelativeMask = 0x70;
constexpr std::uint8_t kAbsPtr = 0x00, kULeb128 = 0x01, kUData2 = 0x02, kUData4 = 0x03, kUData8 = 0x04,
                       kSLeb128 = 0x09, kSData2 = 0x0A, kSData4 = 0x0B, kSData8 = 0x0C;
constexpr std::uint8_t kPcRelative = 0x10;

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

// A pointer encoding a description's start may have: a form that exists,
// absolute or relative to the field itself, never indirect.
bool UsableStartEncoding(std::uint8_t encoding) {
    const std::uint8_t form = encoding & kFormMask;
    const bool knownForm = form <= kUData8 || (form >= kSLeb128 && form <= kSData8);
    const std::uint8_t relative = encoding & kRelativeMask;
    return knownForm && !(encoding & 0x80) && (relative == 0 || relative == kPcRelative);
}

// The pointer encoding of the descriptions that name the common entry
// whose body Reader stands at (after its identifier); nothing when it
// cannot be read.
std::optional<std::uint8_t> CommonEntryEncoding(TRecordReader& reader, std::uint32_t pointerSize) {
    const std::uint8_t version = reader.Byte();
    if (version != 1 && version != 3) return std::nullopt;
    const std::string_view augmentation = reader.Text();
    reader.ULeb128();  // code alignment
    reader.SLeb128();  // data alignment
    if (version == 1) reader.Byte();
    else reader.ULeb128();  // return address register
    if (!reader.Ok()) return std::nullopt;
    std::uint8_t encoding = kAbsPtr;
    if (augmentation.empty()) return encoding;
    if (augmentation[0] != 'z') return std::nullopt;
    const std::uint64_t length = reader.ULeb128();
    if (!reader.Ok()) return std::nullopt;
    TRecordReader data = reader;
    if (!reader.Skip(length)) return std::nullopt;
    for (const char c : augmentation.substr(1)) {
        switch (c) {
            case 'R': encoding = data.Byte(); break;
            case 'L': data.Byte(); break;
            case 'P': {
                const std::uint8_t personality = data.Byte();
                if ((personality & kRelativeMask) == 0x50 || !data.Encoded(personality, pointerSize)) return std::nullopt;
                break;
            }
            case 'S': case 'B': break;
            default: return std::nullopt;
        }
        if (!data.Ok() || data.Position() > reader.Position()) return std::nullopt;
    }
    if (!UsableStartEncoding(encoding)) return std::nullopt;
    return encoding;
}

}  // namespace

std::vector<TRoutineExtent> ReadFrameExtents(const TFrameSection& section) {
    const std::span<const std::uint8_t> bytes = section.Bytes;
    const std::uint32_t pointerSize = section.PointerSize == 8 ? 8 : 4;
    const std::uint64_t pointerMask = pointerSize == 8 ? ~std::uint64_t(0) : 0xFFFFFFFFu;
    std::vector<std::pair<std::size_t, std::uint8_t>> commons;  // offset, encoding; in section order
    std::vector<TRoutineExtent> extents;
    std::size_t position = 0;
    while (position < bytes.size()) {
        TRecordReader header(bytes, position, bytes.size());
        std::uint64_t length = header.Fixed(4);
        if (!header.Ok()) return {};
        if (length == 0) break;  // the terminator
        if (length == 0xFFFFFFFFu) length = header.Fixed(8);
        else if (length >= 0xFFFFFFF0u) return {};
        const std::size_t body = header.Position();
        if (!header.Ok() || length < 4 || length > bytes.size() - body) return {};
        const std::size_t end = body + std::size_t(length);
        TRecordReader reader(bytes, body, end);
        const std::uint64_t id = reader.Fixed(4);
        if (id == 0) {
            const std::optional<std::uint8_t> encoding = CommonEntryEncoding(reader, pointerSize);
            if (!encoding) return {};
            commons.emplace_back(position, *encoding);
        } else {
            // The identifier is the distance back from itself to the common entry.
            if (id > body) return {};
            const std::size_t common = body - std::size_t(id);
            const auto it = std::lower_bound(commons.begin(), commons.end(), std::make_pair(common, std::uint8_t(0)));
            if (it == commons.end() || it->first != common) return {};
            const std::uint8_t encoding = it->second;
            const std::uint64_t field = section.Rva + std::uint64_t(reader.Position());
            const std::optional<std::uint64_t> start = reader.Encoded(encoding, pointerSize);
            const std::optional<std::uint64_t> range = reader.Encoded(encoding & kFormMask, pointerSize);
            if (!start || !range) return {};
            const std::uint64_t rva =
                ((encoding & kRelativeMask) == kPcRelative ? field + *start : *start - section.LoadedBase) & pointerMask;
            const std::uint64_t size = *range & pointerMask;
            if (size != 0 && rva < section.ImageSize && size <= section.ImageSize - rva)
                extents.push_back({std::uint32_t(rva), std::uint32_t(rva + size)});
        }
        position = end;
    }
    std::sort(extents.begin(), extents.end(), [](const TRoutineExtent& a, const TRoutineExtent& b) {
        return a.Begin != b.Begin ? a.Begin < b.Begin : a.End < b.End;
    });
    return extents;
}

}  // namespace tolvane::errorreport
