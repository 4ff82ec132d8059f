/*
 * Reduces a 24-bit picture to at most 256 palette colours and writes it through a PNG writer, or
 * as a BMP when that attempt raises. WriteScreenshotPicture drives the work: ReduceTo256Colours
 * checks the dimensions, tries the exact colours and hands over to MedianCut when there are too
 * many. Both ways keep the bottom-up row order, so one reduced picture serves either file form.
 * The remembered stream position ties the PNG attempt to its fallback.
 */
#include "EScreenShotImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace tolvane::errorreport {

namespace {

// The order of the checks matters: a positive width gives the callers' strides at least 4 bytes,
// so the division below never meets a zero. Dividing the size, rather than multiplying stride by
// height, avoids an overflow.
void CheckPicture(std::int32_t width, std::int32_t height, std::size_t stride, std::size_t size) {
    if (width <= 0 || height <= 0) throw EPNGError(u"The picture has no pixels");
    if (size / stride < std::size_t(height)) throw EPNGError(u"The picture has fewer bytes than rows");
}

// Packs a pixel as 0x00RRGGBB. The top byte is zero for every pixel, which lets 0xFFFFFFFF mark an
// empty slot in the hash tables.
std::uint32_t ColourAt(const std::uint8_t* p) { return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16; }

TPaletteEntry EntryOf(std::uint32_t colour) {
    return {std::uint8_t(colour), std::uint8_t(colour >> 8), std::uint8_t(colour >> 16), 0};
}

// The distinct colours of the picture in the order of their first pixel, or
// nothing when there are more than 256. Open addressing over 1024 slots.
std::optional<std::vector<std::uint32_t>> ExactColours(const TRGBPicture& picture) {
    constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
    std::array<std::uint32_t, 1024> slots;
    slots.fill(kEmpty);
    std::vector<std::uint32_t> colours;
    std::uint32_t last = kEmpty;
    for (std::int32_t y = 0; y < picture.Height; ++y) {
        const std::uint8_t* p = picture.Bits.data() + std::size_t(y) * picture.Stride();
        for (std::int32_t x = 0; x < picture.Width; ++x, p += 3) {
            const std::uint32_t c = ColourAt(p);
            if (c == last) continue;
            last = c;
            // The top 10 bits of the 32-bit product give a slot from 0 to 1023. Probing ends
            // because at most 256 of the 1024 slots are filled.
            std::uint32_t h = (c * 2654435761u) >> 22;
            while (slots[h] != kEmpty && slots[h] != c) h = (h + 1) & 1023;
            if (slots[h] == c) continue;
            // Reached only by a colour not yet stored, so a picture of exactly 256 colours still
            // passes and the 257th gives up.
            if (colours.size() == 256) return std::nullopt;
            slots[h] = c;
            colours.push_back(c);
        }
    }
    return colours;
}

// Median cut over a histogram of 5 bits per channel (index r << 10 | g << 5 | b).
constexpr int kBins = 32768;

// Drops the low 3 bits of each channel: red 255, green 128 and blue 7 become 31, 16 and 0, which
// is bin 31 * 1024 + 16 * 32 + 0 = 32256.
int BinOf(const std::uint8_t* p) { return (p[2] >> 3) << 10 | (p[1] >> 3) << 5 | (p[0] >> 3); }

struct TBox {
    int Lo[3];
    int Hi[3];  // inclusive; channel 0 red, 1 green, 2 blue
    std::uint64_t Pixels;
};

int BinChannel(int bin, int channel) { return (bin >> (10 - 5 * channel)) & 31; }

template <class F>
void ForEachBin(const TBox& box, F f) {
    for (int r = box.Lo[0]; r <= box.Hi[0]; ++r)
        for (int g = box.Lo[1]; g <= box.Hi[1]; ++g)
            for (int b = box.Lo[2]; b <= box.Hi[2]; ++b) f(r << 10 | g << 5 | b);
}

// The box shrunk to its occupied bins, with its pixel count.
TBox Shrink(const TBox& box, const std::vector<std::uint32_t>& counts) {
    // Starts inverted so that the first occupied bin sets both ends. A box without pixels would
    // stay inverted, and ForEachBin visits nothing in such a box.
    TBox out{{31, 31, 31}, {0, 0, 0}, 0};
    ForEachBin(box, [&](int bin) {
        if (counts[bin] == 0) return;
        out.Pixels += counts[bin];
        for (int c = 0; c < 3; ++c) {
            out.Lo[c] = std::min(out.Lo[c], BinChannel(bin, c));
            out.Hi[c] = std::max(out.Hi[c], BinChannel(bin, c));
        }
    });
    return out;
}

// One walk over the pixels fills the histogram, the splitting then works on bins alone, and a
// second walk maps pixels through entryOfBin. The sums take the full 8-bit values, so the averages
// keep the precision that the bins drop.
TIndexedPicture MedianCut(const TRGBPicture& picture) {
    std::vector<std::uint32_t> counts(kBins);
    std::vector<std::array<std::uint64_t, 3>> sums(kBins);
    for (std::int32_t y = 0; y < picture.Height; ++y) {
        const std::uint8_t* p = picture.Bits.data() + std::size_t(y) * picture.Stride();
        for (std::int32_t x = 0; x < picture.Width; ++x, p += 3) {
            const int bin = BinOf(p);
            ++counts[bin];
            sums[bin][0] += p[2];
            sums[bin][1] += p[1];
            sums[bin][2] += p[0];
        }
    }

    std::vector<TBox> boxes{Shrink(TBox{{0, 0, 0}, {31, 31, 31}, 0}, counts)};
    while (boxes.size() < 256) {
        // The box with the longest side that still spans more than one bin.
        int best = -1, bestSide = 0, bestAxis = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                const int side = boxes[i].Hi[c] - boxes[i].Lo[c];
                if (side > bestSide) best = int(i), bestSide = side, bestAxis = c;
            }
        // More than 256 colours can still end in fewer boxes: one bin covers 8 * 8 * 8 = 512
        // colours, and a box of a single bin has no side to split.
        if (best < 0) break;
        const TBox box = boxes[std::size_t(best)];
        std::array<std::uint64_t, 32> slice{};
        ForEachBin(box, [&](int bin) { slice[std::size_t(BinChannel(bin, bestAxis))] += counts[bin]; });
        // Lower half: up to the slice where half the pixels are reached, but
        // never the whole box.
        std::uint64_t seen = 0;
        // Example: slices 3, 4 and 5 hold 10, 50 and 40 of 100 pixels. At 3 only 10 are seen, and
        // the loop then stops at 4, so the lower box gets 3 to 4 and the upper one 5. Boxes are
        // kept shrunk, so both end slices hold pixels and neither half is empty.
        int cut = box.Lo[bestAxis];
        for (; cut < box.Hi[bestAxis] - 1; ++cut) {
            seen += slice[std::size_t(cut)];
            if (seen * 2 >= box.Pixels) break;
        }
        TBox lower = box, upper = box;
        lower.Hi[bestAxis] = cut;
        upper.Lo[bestAxis] = cut + 1;
        boxes[std::size_t(best)] = Shrink(lower, counts);
        boxes.push_back(Shrink(upper, counts));
    }

    TIndexedPicture out;
    out.Width = picture.Width;
    out.Height = picture.Height;
    std::vector<std::uint8_t> entryOfBin(kBins);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        std::array<std::uint64_t, 3> sum{};
        ForEachBin(boxes[i], [&](int bin) {
            entryOfBin[std::size_t(bin)] = std::uint8_t(i);
            for (int c = 0; c < 3; ++c) sum[std::size_t(c)] += sums[bin][std::size_t(c)];
        });
        // Adding half of n rounds the division: a channel sum of 5 over 2 pixels gives (5 + 1) / 2
        // = 3.
        const std::uint64_t n = std::max<std::uint64_t>(1, boxes[i].Pixels);
        // Rounded to the nearest value.
        out.Colours[i] = {std::uint8_t((sum[2] + n / 2) / n), std::uint8_t((sum[1] + n / 2) / n),
                          std::uint8_t((sum[0] + n / 2) / n), 0};
    }
    out.Bits.assign(out.Stride() * std::size_t(out.Height), 0);
    for (std::int32_t y = 0; y < picture.Height; ++y) {
        const std::uint8_t* p = picture.Bits.data() + std::size_t(y) * picture.Stride();
        std::uint8_t* q = out.Bits.data() + std::size_t(y) * out.Stride();
        for (std::int32_t x = 0; x < picture.Width; ++x, p += 3) q[x] = entryOfBin[std::size_t(BinOf(p))];
    }
    return out;
}

void PutLE16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void PutLE32(std::uint8_t* p, std::uint32_t v) {
    PutLE16(p, v);
    PutLE16(p + 2, v >> 16);
}

// The rows start at byte 54 without a colour table and at 54 + 1024 = 1078 with one. Both checks
// come before the first write, so a refused picture leaves the stream untouched.
void WriteBMPFile(TStream& stream, std::int32_t width, std::int32_t height, int bitCount, const TColourTable* colours,
                  const std::vector<std::uint8_t>& bits, std::size_t stride) {
    CheckPicture(width, height, stride, bits.size());
    const std::uint64_t image = std::uint64_t(stride) * std::uint64_t(height);
    const std::uint32_t tableSize = colours ? 1024 : 0;
    const std::uint32_t offset = 14 + 40 + tableSize;
    if (image + offset > 0xFFFFFFFFu) throw EPNGError(u"The picture is too large for a bitmap file");
    std::uint8_t head[54] = {'B', 'M'};
    PutLE32(head + 2, std::uint32_t(image + offset));
    PutLE32(head + 10, offset);
    PutLE32(head + 14, 40);
    PutLE32(head + 18, std::uint32_t(width));
    // A positive height declares the rows bottom-up, which is how bits holds them.
    PutLE32(head + 22, std::uint32_t(height));
    PutLE16(head + 26, 1);
    PutLE16(head + 28, std::uint32_t(bitCount));
    PutLE32(head + 30, 0);  // BI_RGB
    PutLE32(head + 34, std::uint32_t(image));
    if (colours) PutLE32(head + 46, 256);
    stream.WriteBuffer(head, sizeof head);
    // TPaletteEntry has the byte order of the file's table, so the entries go out as raw memory.
    if (colours) stream.WriteBuffer(colours->data(), tableSize);
    stream.WriteBuffer(bits.data(), std::int64_t(image));
}

}  // namespace

TIndexedPicture ReduceTo256Colours(const TRGBPicture& picture) {
    CheckPicture(picture.Width, picture.Height, picture.Stride(), picture.Bits.size());
    std::optional<std::vector<std::uint32_t>> exact = ExactColours(picture);
    if (!exact) return MedianCut(picture);

    TIndexedPicture out;
    out.Width = picture.Width;
    out.Height = picture.Height;
    for (std::size_t i = 0; i < exact->size(); ++i) out.Colours[i] = EntryOf((*exact)[i]);
    out.Bits.assign(out.Stride() * std::size_t(out.Height), 0);
    // The same table as above, now from colour to index.
    constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
    std::array<std::uint32_t, 1024> slots;
    std::array<std::uint8_t, 1024> indexOf{};
    slots.fill(kEmpty);
    for (std::size_t i = 0; i < exact->size(); ++i) {
        std::uint32_t h = ((*exact)[i] * 2654435761u) >> 22;
        while (slots[h] != kEmpty) h = (h + 1) & 1023;
        slots[h] = (*exact)[i];
        indexOf[h] = std::uint8_t(i);
    }
    for (std::int32_t y = 0; y < picture.Height; ++y) {
        const std::uint8_t* p = picture.Bits.data() + std::size_t(y) * picture.Stride();
        std::uint8_t* q = out.Bits.data() + std::size_t(y) * out.Stride();
        for (std::int32_t x = 0; x < picture.Width; ++x, p += 3) {
            const std::uint32_t c = ColourAt(p);
            // The probe needs no test for an empty slot: the table was filled from this same
            // picture, so every pixel's colour is in it.
            std::uint32_t h = (c * 2654435761u) >> 22;
            while (slots[h] != c) h = (h + 1) & 1023;
            q[x] = indexOf[h];
        }
    }
    return out;
}

void WriteBMP(TStream& stream, const TIndexedPicture& picture) {
    WriteBMPFile(stream, picture.Width, picture.Height, 8, &picture.Colours, picture.Bits, picture.Stride());
}

void WriteBMP(TStream& stream, const TRGBPicture& picture) {
    WriteBMPFile(stream, picture.Width, picture.Height, 24, nullptr, picture.Bits, picture.Stride());
}

void WriteScreenshotPicture(const TRGBPicture& picture, TStream& stream, bool reduce, TPNGWriterProc pngWriter) {
    const std::int64_t start = stream.Position();
    // Stays empty when the reduction itself raises and is filled when only the writer does. The
    // fallback can thus reuse a finished reduction; after a failed one it tries again, and an
    // exception there reaches the caller.
    std::optional<TIndexedPicture> reduced;
    try {
        reduced = ReduceTo256Colours(picture);
        pngWriter(stream, *reduced);
        return;
    } catch (const std::exception&) {
        // Falls back to the bitmap file below.
    }
    stream.Seek(start, soBeginning);
    if (reduce) {
        if (!reduced) reduced = ReduceTo256Colours(picture);
        WriteBMP(stream, *reduced);
    } else {
        WriteBMP(stream, picture);
    }
    // A failed PNG attempt may have written more bytes than the BMP needs; cutting here removes
    // that tail.
    stream.SetSize(stream.Position());
}

}  // namespace tolvane::errorreport
