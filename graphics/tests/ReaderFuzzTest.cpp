// Bounded fuzzing of the readers of outside input (BMP streams of every
// kind, packed bitmaps as resources hold them, and the stored "Data"
// property): mutated and random byte streams must load or raise one of the
// library's errors, never crash or misread memory (the native build runs
// this under the address and undefined-behaviour sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BitmapBytes.h"
#include "Raster.h"
#include "Raster_DibReader.h"
#include "Raster_Persistence.h"

using namespace tolvane::raster;
using namespace bitmap_bytes;

namespace {

constexpr int kRunsPerSeed = 1500;

std::vector<std::string> Seeds() {
    std::vector<std::string> seeds;
    TCustomBitmap32 b;
    b.SetSize(3, 2);
    for (std::int32_t i = 0; i < 6; ++i) b.Bits()[i] = 0x11223344u * (i + 1);
    for (bool topDown : {true, false}) {
        TMemoryStream s;
        SaveToStream(b, s, topDown);
        seeds.push_back(s.Bytes());
    }
    // A 24-bit variant of the first.
    std::string bmp24 = seeds[0];
    bmp24[28] = 24;
    seeds.push_back(bmp24);
    // The other kinds, small enough that mutations reach every field.
    auto add = [&](const Info& info, const Bytes& extra, const Bytes& pixels) {
        const Bytes file = File(InfoHeader(info), extra, pixels);
        seeds.emplace_back(file.begin(), file.end());
    };
    Bytes masks;
    for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put(masks, m, 4);
    add({.width = 3, .height = 2, .bpp = 1, .coloursUsed = 2}, Palette(2), Bytes(8, 0xA5));
    add({.width = 3, .height = 2, .bpp = 4, .coloursUsed = 5}, Palette(5), {0x12, 0x34, 0, 0, 0x40, 0x21, 0, 0});
    add({.width = 3, .height = -2, .coloursUsed = 7}, Palette(7), {1, 2, 3, 0, 4, 5, 6, 0});
    add({.width = 3, .height = 2, .bpp = 16, .compression = 3}, masks, Bytes(16, 0x5C));
    add({.width = 2, .height = 2, .bpp = 32, .compression = 6, .size = 56}, {}, Bytes(16, 0xC3));
    add({.width = 6, .height = 3, .compression = 1, .imageSize = 22, .coloursUsed = 4}, Palette(4),
        {3, 1, 0, 3, 2, 3, 1, 0, 0, 0, 0, 2, 1, 1, 2, 3, 0, 0, 4, 2, 0, 1});
    add({.width = 6, .height = 3, .bpp = 4, .compression = 2, .imageSize = 16, .coloursUsed = 4}, Palette(4),
        {5, 0x12, 0, 0, 0, 3, 0x23, 0x10, 0, 2, 1, 0, 2, 0x33, 0, 1});
    const Bytes core = {12, 0, 0, 0, 3, 0, 2, 0, 1, 0, 4, 0};
    Bytes corePalette(48, 0x77);
    const Bytes coreFile = File(core, corePalette, {0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0});
    seeds.emplace_back(coreFile.begin(), coreFile.end());
    TMemoryStream data;
    WritePixelData(b, data);
    seeds.push_back(data.Bytes());
    return seeds;
}

std::string Mutate(const std::string& seed, std::mt19937& rng) {
    std::string s = seed;
    static const std::uint32_t kInteresting[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x10000u, 0x4000u, 40, 54};
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] = char(rng());
                break;
            case 1:
                if (s.size() >= 4) {
                    const std::size_t at = (rng() % (s.size() / 4)) * 4 + (rng() % 2) * 2;
                    const std::uint32_t v = kInteresting[rng() % std::size(kInteresting)];
                    for (int k = 0; k < 4 && at + k < s.size(); ++k) s[at + k] = char(v >> (8 * k));
                }
                break;
            case 2: s.resize(rng() % (s.size() + 1)); break;
            case 3: s.append(std::size_t(rng() % 64), char(rng())); break;
            default: {
                std::string noise(std::size_t(rng() % 96), '\0');
                for (char& c : noise) c = char(rng());
                s = noise;
            }
        }
    }
    return s;
}

std::uint32_t U32At(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 && at + k < s.size(); ++k) v |= std::uint32_t(std::uint8_t(s[at + k])) << (8 * k);
    return v;
}

// Whatever loaded is backed by the input's bytes: at least a bit per pixel,
// or for compressed input at most 16 times the 255 pixels that two bytes
// of runs paint, or a bitmap of at most 256 x 256. So no input makes the
// readers allocate far beyond its size, and every input is fuzzed.
template <class Reader>
void Fuzz(unsigned seed, Reader read) {
    std::mt19937 rng(seed);
    for (const std::string& start : Seeds())
        for (int run = 0; run < kRunsPerSeed; ++run) {
            const std::string input = Mutate(start, rng);
            TCustomBitmap32 b;
            TMemoryStream s(input);
            try {
                read(b, s);
            } catch (const Exception&) {
                continue;  // a clear error of the library
            }
            const std::int64_t pixels = std::int64_t(b.Width()) * b.Height();
            const std::uint32_t compression = U32At(input, 30);
            if (compression != 1 && compression != 2) {
                ASSERT_LE(pixels, std::int64_t(input.size()) * 8);
            } else if (pixels > 256 * 256) {
                ASSERT_LE(pixels, std::int64_t(input.size() / 2) * 255 * 16);
            }
        }
}

TEST(ReaderFuzz, BitmapStreams) { Fuzz(1, [](TCustomBitmap32& b, TStream& s) { LoadFromStream(b, s); }); }

// Packed bitmaps: the file seeds without their file header.
TEST(ReaderFuzz, PackedBitmaps) {
    Fuzz(3, [](TCustomBitmap32& b, TStream& s) {
        std::string bytes(std::size_t(s.Size()), '\0');
        s.Read(bytes.data(), std::int64_t(bytes.size()));
        if (bytes.size() < 14) return;
        const TDibImage image = DecodePackedDib(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 14, bytes.size() - 14);
        b.SetSize(image.Width, image.Height);
        ASSERT_EQ(image.Pixels.size(), std::size_t(image.Width) * std::size_t(image.Height));
    });
}

TEST(ReaderFuzz, StoredData) { Fuzz(2, [](TCustomBitmap32& b, TStream& s) { ReadPixelData(b, s); }); }

}  // namespace
