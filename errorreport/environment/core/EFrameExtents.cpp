/*
 * Walks a call-frame section record by record and turns its frame descriptions into routine
 * extents relative to the image. A common entry leaves its offset and pointer encoding in a list;
 * a description finds its common entry there by a back distance, so the common entry has to come
 * first. Each record is read through a reader bounded to that record, and the next position comes
 * from the record's length alone.
 */
#include "EFrameExtents.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tolvane::errorreport {

namespace {

using namespace frame_records;

// A pointer encoding a description's start may have: a form that exists,
// absolute or relative to the field itself, never indirect.
bool UsableStartEncoding(std::uint8_t encoding) {
    const std::uint8_t form = encoding & kFormMask;
    const bool knownForm = form <= kUData8 || (form >= kSLeb128 && form <= kSData8);
    const std::uint8_t relative = encoding & kRelativeMask;
    // Bit $80 means the value is the address of the pointer, which section bytes alone cannot
    // resolve.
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
    // Data is a copy that walks the augmentation bytes while reader jumps past them, so reader's
    // position then marks the limit that data must not cross.
    TRecordReader data = reader;
    if (!reader.Skip(length)) return std::nullopt;
    for (const char c : augmentation.substr(1)) {
        switch (c) {
            case 'R': encoding = data.Byte(); break;
            case 'L': data.Byte(); break;
            case 'P': {
                const std::uint8_t personality = data.Byte();
                // The personality pointer is read only to step over it; $50 is the aligned form,
                // whose padding is not handled here.
                if ((personality & kRelativeMask) == 0x50 || !data.Encoded(personality, pointerSize)) return std::nullopt;
                break;
            }
            case 'S': case 'B': break;
            // An unknown letter has data of unknown size, so the letters after it could not be
            // located.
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
    // Offsets are appended in rising order, which the binary search below relies on.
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
        // Comparing with the bytes left avoids overflow in body + length; 4 bytes is the
        // identifier's size.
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
            // With a common entry at 0 and a description at $18, body is $1C and an identifier of
            // $1C leads back to 0.
            const std::size_t common = body - std::size_t(id);
            const auto it = std::lower_bound(commons.begin(), commons.end(), std::make_pair(common, std::uint8_t(0)));
            if (it == commons.end() || it->first != common) return {};
            const std::uint8_t encoding = it->second;
            // Taken before the start is read, because a relative start counts from its own field
            // and reading moves the reader.
            const std::uint64_t field = section.Rva + std::uint64_t(reader.Position());
            const std::optional<std::uint64_t> start = reader.Encoded(encoding, pointerSize);
            const std::optional<std::uint64_t> range = reader.Encoded(encoding & kFormMask, pointerSize);
            if (!start || !range) return {};
            // A field at $5020 holding -$4020 gives $1000; an absolute $401000 with base $400000
            // gives the same. The mask makes 32-bit sums wrap.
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
