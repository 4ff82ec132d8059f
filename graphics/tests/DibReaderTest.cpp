// Bitmap files decoded from bytes written here from the format's
// description: what the RLE forms skip and move over, packed bitmaps as
// resources hold them, and hostile files refused with the library's errors.
// (compare_with_pillow.py compares every kind of file with Pillow.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Raster.h"
#include "Raster_DibReader.h"
#include "Raster_Persistence.h"
#include "BitmapBytes.h"

using namespace tolvane::raster;
using namespace bitmap_bytes;

namespace {

TMemoryStream Stream(const Bytes& b) { return TMemoryStream(std::string(b.begin(), b.end())); }

std::vector<TColor32> Load(const Bytes& file) {
    TCustomBitmap32 bitmap;
    TMemoryStream s = Stream(file);
    LoadFromStream(bitmap, s);
    return {bitmap.Bits(), bitmap.Bits() + bitmap.Width() * bitmap.Height()};
}

// Colours of the palette entries given row by row from the top; -1 is a
// pixel the bitmap skips (black, opaque after the conversion).
std::vector<TColor32> Entries(std::initializer_list<int> indices) {
    std::vector<TColor32> out;
    for (int i : indices) out.push_back(i < 0 ? 0xFF000000u : Entry(i));
    return out;
}

TEST(BitmapFiles, Rle8MovesAndEndsSkipPixels) {
    const Bytes rle = {
        3, 1, 0, 3, 2, 3, 4, 0,  // bottom row: 1 1 1, absolute 2 3 4 (padded)
        0, 2, 1, 1,              // move right 1 and up 1: row 1 at x 7
        0, 2, 0, 1,              // move up 1: row 2 at x 7
        1, 5, 0, 0,              // one 5 at x 7, line end
        2, 6, 0, 1,              // row 3: 6 6, then the end
    };
    Info info{.width = 8, .height = 5, .compression = 1, .imageSize = std::uint32_t(rle.size()), .coloursUsed = 16};
    EXPECT_EQ(Load(File(InfoHeader(info), Palette(16), rle)),
              Entries({-1, -1, -1, -1, -1, -1, -1, -1,   // row 4: never reached
                       6, 6, -1, -1, -1, -1, -1, -1,     // row 3
                       -1, -1, -1, -1, -1, -1, -1, 5,    // row 2
                       -1, -1, -1, -1, -1, -1, -1, -1,   // row 1: moved over
                       1, 1, 1, 2, 3, 4, -1, -1}));      // row 0
}

TEST(BitmapFiles, Rle4OddRunsAndMoves) {
    const Bytes rle = {
        5, 0x12, 0, 0,           // bottom row: 1 2 1 2 1, line end
        0, 3, 0x34, 0x50,        // absolute 3 4 5 (two bytes, already whole words)
        0, 2, 1, 0,              // move right 1
        1, 0x70, 0, 0,           // 7 at x 4
        0, 5, 0xAB, 0xCD, 0xE0, 0,  // absolute A B C D E (three bytes, padded)
        0, 1,
    };
    Info info{.width = 5, .height = 3, .bpp = 4, .compression = 2, .imageSize = std::uint32_t(rle.size())};
    EXPECT_EQ(Load(File(InfoHeader(info), Palette(16), rle)),
              Entries({10, 11, 12, 13, 14, 3, 4, 5, -1, 7, 1, 2, 1, 2, 1}));
}

TEST(BitmapFiles, IndicesBeyondThePaletteAreBlack) {
    Info info{.width = 3, .height = 1, .coloursUsed = 2};
    const Bytes pixels = {1, 0, 200, 0};
    EXPECT_EQ(Load(File(InfoHeader(info), Palette(2), pixels)), Entries({1, 0, -1}));
}

// A packed bitmap (a resource) has its pixels right after the palette; it
// decodes as the same bitmap stored as a file.
TEST(BitmapFiles, PackedBitmapsDecodeAsTheirFiles) {
    struct Case {
        const char* name;
        Bytes header, extra, pixels;
    };
    Bytes core = {12, 0, 0, 0, 3, 0, 2, 0, 1, 0, 8, 0};  // 3 x 2, 8 bits, 256 entries of three bytes
    Bytes corePalette;
    for (int i = 0; i < 256; ++i) corePalette.insert(corePalette.end(), {std::uint8_t(i), std::uint8_t(255 - i), 7});
    Bytes masks;
    for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put(masks, m, 4);
    const std::vector<Case> cases = {
        {"core header", core, corePalette, {9, 8, 7, 0, 200, 100, 50, 0}},
        {"masks after the header", InfoHeader({.width = 2, .height = -2, .bpp = 16, .compression = 3}), masks,
         {0x1F, 0xF8, 0xE0, 0x07, 0x00, 0x00, 0xFF, 0xFF}},
        {"colours used", InfoHeader({.width = 2, .height = 1, .bpp = 4, .coloursUsed = 3}), Palette(3), {0x12, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes packed = c.header;
        packed.insert(packed.end(), c.extra.begin(), c.extra.end());
        packed.insert(packed.end(), c.pixels.begin(), c.pixels.end());
        const TDibImage fromPacked = DecodePackedDib(packed.data(), packed.size());
        TMemoryStream s = Stream(File(c.header, c.extra, c.pixels));
        const TDibImage fromFile = ReadBitmapFile(s);
        EXPECT_EQ(fromPacked.Pixels, fromFile.Pixels) << c.name;
        EXPECT_EQ(fromPacked.Width, fromFile.Width) << c.name;
        EXPECT_FALSE(fromPacked.Pixels.empty()) << c.name;
    }
    // Spot values: the core palette's three-byte entries, 5-6-5 scaled.
    Bytes packed = core;
    packed.insert(packed.end(), corePalette.begin(), corePalette.end());
    packed.insert(packed.end(), {9, 8, 7, 0, 200, 100, 50, 0});
    EXPECT_EQ(DecodePackedDib(packed.data(), packed.size()).Pixels[0], 0x000737C8u) << "top row is stored second";
}

// RLE data of a bitmap Width wide: the bottom Rows rows painted in runs of
// at most 255 pixels of entry 1, each row closed by a line end, then the end
// of the bitmap.
Bytes RleRows(std::int32_t width, std::int32_t rows) {
    Bytes d;
    for (std::int32_t y = 0; y < rows; ++y) {
        for (std::int32_t x = 0; x < width; x += 255) d.insert(d.end(), {std::uint8_t(std::min(255, width - x)), 1});
        d.insert(d.end(), {0, 0});
    }
    d.insert(d.end(), {0, 1});
    return d;
}

// A compressed bitmap's pixels are allocated only when its data could
// describe them: 255 pixels a run, up to 15 of 16 pixels left out by line
// ends, moves and an early end, and any bitmap up to 256 x 256.
TEST(BitmapFiles, CompressedBitmapsAreBoundByWhatTheirDataDescribes) {
    struct Case {
        const char* name;
        std::int32_t width, height;
        Bytes rle;
        bool loads;
    } cases[] = {
        {"every row painted", 1000, 1000, RleRows(1000, 1000), true},
        {"bottom tenth painted, the rest left out", 1000, 1000, RleRows(1000, 100), true},
        {"bottom hundredth painted", 1000, 1000, RleRows(1000, 10), false},
        {"blank 256 x 256 from the end alone", 256, 256, {0, 1}, true},
        {"blank 257 x 256 from the end alone", 257, 256, {0, 1}, false},
        // 128 Mpixel, under the library's limit: only the data refuses it.
        {"moves up 255 rows at a time", 8, 16000000, [] {
             Bytes d;
             for (int i = 0; i < 1000; ++i) d.insert(d.end(), {0, 2, 0, 255});
             return d;
         }(), false},
    };
    for (const Case& c : cases) {
        for (const bool four : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (four ? " (RLE4)" : " (RLE8)"));
            Bytes rle = c.rle;
            if (four) {
                for (std::size_t i = 0; i + 1 < rle.size(); i += 2) {
                    if (rle[i] != 0) rle[i + 1] = 0x11;  // entry 1 twice in a byte
                }
            }
            const Info info{.width = c.width, .height = c.height, .bpp = std::uint16_t(four ? 4 : 8),
                            .compression = four ? 2u : 1u, .imageSize = std::uint32_t(rle.size()), .coloursUsed = 2};
            TMemoryStream s = Stream(File(InfoHeader(info), Palette(2), rle));
            if (c.loads) {
                const TDibImage image = ReadBitmapFile(s);
                ASSERT_EQ(image.Pixels.size(), std::size_t(c.width) * std::size_t(c.height));
                // The bottom row is painted wherever the data paints anything.
                if (c.rle.size() > 2) {
                    EXPECT_EQ(image.Pixels.back(), Entry(1) & 0xFFFFFFu);
                }
            } else {
                EXPECT_THROW(ReadBitmapFile(s), EBitmapSizeError);
            }
        }
    }
}

// The 51-byte resource that asked for 2.3 GB: an RLE8 bitmap 8 wide and
// 67,108,863 high, one palette entry, one run, a line end and the end.
TEST(BitmapFiles, ATinyPackedBitmapCannotAskForGigabytes) {
    Bytes packed = InfoHeader({.width = 8, .height = 67108863, .compression = 1, .coloursUsed = 1});
    const Bytes rest = {1, 2, 3, 0, 8, 0, 0, 0, 0, 1, 0};
    packed.insert(packed.end(), rest.begin(), rest.end());
    ASSERT_EQ(packed.size(), 51u);
    EXPECT_THROW(DecodePackedDib(packed.data(), packed.size()), EBitmapSizeError);
    // The same picture one row high is a bitmap like any other.
    packed[8] = 1;
    packed[9] = packed[10] = packed[11] = 0;
    const TDibImage image = DecodePackedDib(packed.data(), packed.size());
    EXPECT_EQ(image.Pixels, std::vector<TColor32>(8, 0x030201u));
}

enum Refusal { kInvalid, kTooLarge, kShort };

TEST(BitmapFiles, HostileFilesAreRefusedWithTheLibrarysErrors) {
    auto with = [](Info i, Bytes pixels, Bytes extra = {}, std::int64_t offset = -1) {
        return File(InfoHeader(i), extra, pixels, offset);
    };
    const Bytes rleRunPastRow = {5, 1, 0, 1};
    const Bytes rleAbsolutePastRow = {0, 5, 1, 2, 3, 4, 5, 0, 0, 1};
    const Bytes rlePastLastRow = {0, 2, 0, 2, 1, 1, 0, 1};
    const Bytes rleCutInsideRun = {0, 4, 1, 2};
    const Info rle{.width = 4, .height = 2, .compression = 1, .coloursUsed = 4};
    struct Case {
        const char* name;
        Bytes file;
        Refusal refusal;
    } cases[] = {
        {"24-bit, 0x7FFFFFFF square", with({.width = 0x7FFFFFFF, .height = 0x7FFFFFFF, .bpp = 24}, {}), kTooLarge},
        {"8-bit, 65536 square", with({.width = 65536, .height = -65536}, {}), kTooLarge},
        {"RLE8, 40000 square", with({.width = 40000, .height = 40000, .compression = 1}, {0, 1}), kTooLarge},
        {"8-bit, one row over 16384 square", with({.width = 16385, .height = 16384}, Bytes(8)), kTooLarge},
        {"RLE8, 8 x 67108863 from two bytes", with({.width = 8, .height = 67108863, .compression = 1}, {0, 1}),
         kTooLarge},
        {"RLE4, 8 x 67108863 from two bytes",
         with({.width = 8, .height = 67108863, .bpp = 4, .compression = 2}, {0, 1}), kTooLarge},
        {"pixels inside the header", with({}, Bytes(8), Palette(256), 30), kInvalid},
        {"pixels past the end", with({}, Bytes(8), Palette(256), 0x7FFFFFF0), kShort},
        {"pixels cut short", with({}, Bytes(7), Palette(256)), kShort},
        {"header cut short", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 4, 0}, kShort},
        {"RLE8 run past its row", with(rle, rleRunPastRow, Palette(4)), kInvalid},
        {"RLE8 absolute run past its row", with(rle, rleAbsolutePastRow, Palette(4)), kInvalid},
        {"RLE8 run past the last row", with(rle, rlePastLastRow, Palette(4)), kInvalid},
        {"RLE8 cut inside a run", with(rle, rleCutInsideRun, Palette(4)), kShort},
        {"RLE8 image size past the end", with({.compression = 1, .imageSize = 99, .coloursUsed = 4}, {0, 1}, Palette(4)),
         kShort},
        {"top-down RLE8", with({.height = -2, .compression = 1, .coloursUsed = 4}, {0, 1}, Palette(4)), kInvalid},
        {"RLE4 with 8 bits", with({.compression = 2, .coloursUsed = 4}, {0, 1}, Palette(4)), kInvalid},
        {"masks with 24 bits", with({.bpp = 24, .compression = 3}, Bytes(24), Bytes(12)), kInvalid},
        {"embedded JPEG", with({.bpp = 24, .compression = 4}, Bytes(24)), kInvalid},
        {"unknown header size", with({.size = 64}, Bytes(8), Palette(256)), kInvalid},
        {"two planes", with({.planes = 2}, Bytes(8), Palette(256)), kInvalid},
        {"no width", with({.width = 0}, Bytes(8), Palette(256)), kInvalid},
        {"negative width", with({.width = -4}, Bytes(8), Palette(256)), kInvalid},
        {"12 bits", with({.bpp = 12}, Bytes(16)), kInvalid},
    };
    for (const Case& c : cases) {
        TCustomBitmap32 b;
        b.SetSize(1, 1);
        b.SetPixel(0, 0, 0x12345678u);
        TMemoryStream s = Stream(c.file);
        try {
            LoadFromStream(b, s);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const EBitmapSizeError& e) {
            EXPECT_EQ(c.refusal, kTooLarge) << c.name;
            EXPECT_STREQ(e.what(), "Bitmap size too large");
        } catch (const EReadError& e) {
            EXPECT_EQ(c.refusal, kShort) << c.name;
            EXPECT_STREQ(e.what(), "Stream read error");
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(c.refusal, kInvalid) << c.name;
            EXPECT_STREQ(e.what(), "Bitmap image is not valid");
        }
        EXPECT_EQ(b.Width(), 1) << c.name << ": the bitmap is left as it was";
        EXPECT_EQ(b.Pixel(0, 0), 0x12345678u) << c.name;
    }
}

}  // namespace
