/*
 * Checks drawing, tiling, rolling, flipping and turning on TCustomBitmap32, without any device
 * context. Numbered gives a bitmap pixels that spell out their own position, the operation under
 * test moves them, and PixelsOf returns the result row by row for comparison with a list worked
 * out by hand. Many steps go on from the bitmap the previous step left, so their order matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Raster.h"
#include "Raster_Drawing.h"
#include "Raster_Persistence.h"

using namespace tolvane::raster;

namespace {

// Pixel value = 1000 * y + x + 1, easy to follow through moves.
void Numbered(TCustomBitmap32& b, std::int32_t w, std::int32_t h) {
    b.SetSize(w, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) b.SetPixel(x, y, TColor32(1000 * y + x + 1));
}

std::vector<TColor32> PixelsOf(const TCustomBitmap32& b) {
    return std::vector<TColor32>(b.Bits(), b.Bits() + b.Width() * b.Height());
}

TEST(Draw, NilSourceAndStretching) {
    TCustomBitmap32 dst, src;
    dst.SetSize(4, 4);
    dst.Clear(0);
    int changes = 0;
    dst.OnAreaChanged = [&](TPersistent*, const TRect&, std::uint32_t) { ++changes; };
    Draw(dst, 0, 0, nullptr);
    EXPECT_EQ(changes, 0);
    Numbered(src, 2, 2);
    Draw(dst, 1, 1, &src);
    EXPECT_EQ(dst.Pixel(1, 1), 1u);
    EXPECT_EQ(dst.Pixel(2, 2), 1002u);
    EXPECT_EQ(changes, 1);
    dst.SetClipRect({0, 0, 4, 2});
    // The 2 by 2 source is doubled: destination (3, 1) falls in source column 1, row 0, whose
    // value is 2.
    DrawTo(src, dst, TRect{0, 0, 4, 4});
    EXPECT_EQ(dst.Pixel(3, 1), 2u) << "nearest by default";
    EXPECT_EQ(dst.Pixel(2, 2), 1002u) << "below the clip rectangle nothing changes";
}

TEST(Draw, TilesOfAtMost1024) {
    TCustomBitmap32 src;
    Numbered(src, 25, 1);
    std::vector<TRect> tiles;
    std::vector<TColor32> firstPixels;
    TCustomBitmap32 temporary;
    TileTo(src, {10, 5, 2510, 105}, src.BoundsRect(), temporary, [&](TCustomBitmap32& tile, const TRect& r) {
        tiles.push_back(r);
        EXPECT_EQ(tile.Width(), r.Right - r.Left);
        EXPECT_LE(tile.Width(), 1024);
        firstPixels.push_back(tile.Pixel(0, 0));
    });
    ASSERT_EQ(tiles.size(), 3u);
    // Tiles are given in destination coordinates: the 2500 columns from 10 split into 1024, 1024
    // and 452, and the height of 100 needs no split.
    EXPECT_EQ(tiles[0], (TRect{10, 5, 1034, 105}));
    EXPECT_EQ(tiles[1], (TRect{1034, 5, 2058, 105}));
    EXPECT_EQ(tiles[2], (TRect{2058, 5, 2510, 105}));
    // Scale 100: destination column 1024 shows source column 10.
    EXPECT_EQ(firstPixels[0], 1u);
    EXPECT_EQ(firstPixels[1], 11u);
    EXPECT_EQ(firstPixels[2], 21u);
}

TEST(Geometry, Roll) {
    TCustomBitmap32 b;
    Numbered(b, 3, 3);
    Roll(b, 0, 1, true, 7);
    EXPECT_EQ(PixelsOf(b), (std::vector<TColor32>{7, 7, 7, 1, 2, 3, 1001, 1002, 1003}));
    Numbered(b, 3, 3);
    // Without filling, the run moves one place on, the last value 2003 drops out and the first
    // cell keeps its old 1.
    Roll(b, 1, 0, false, 7);
    EXPECT_EQ(PixelsOf(b), (std::vector<TColor32>{1, 1, 2, 3, 1001, 1002, 1003, 2001, 2002}))
        << "the run is linear: row ends carry over";
    Numbered(b, 3, 3);
    // A move of one left and one up is an offset of 4 in the run, so 1002 lands first. Filling
    // then covers the vacated right column and bottom row, including values that carried over.
    Roll(b, -1, -1, true, 7);
    EXPECT_EQ(PixelsOf(b), (std::vector<TColor32>{1002, 1003, 7, 2002, 2003, 7, 7, 7, 7}));
    // A shift by the full width leaves no old pixel, so the fill colour takes the whole bitmap.
    Roll(b, 3, 0, true, 9);
    EXPECT_EQ(PixelsOf(b), std::vector<TColor32>(9, 9));
}

TEST(Geometry, FlipsAndTurns) {
    TCustomBitmap32 b, d;
    Numbered(b, 3, 2);
    FlipHorz(b);
    EXPECT_EQ(PixelsOf(b), (std::vector<TColor32>{3, 2, 1, 1003, 1002, 1001})) << "middle column stays";
    FlipHorz(b, &d);
    EXPECT_EQ(PixelsOf(d), (std::vector<TColor32>{1, 2, 3, 1001, 1002, 1003}));
    FlipVert(d);
    EXPECT_EQ(PixelsOf(d), (std::vector<TColor32>{1001, 1002, 1003, 1, 2, 3}));
    FlipVert(d, &b);
    EXPECT_EQ(PixelsOf(b), (std::vector<TColor32>{1, 2, 3, 1001, 1002, 1003}));

    Numbered(b, 4, 2);
    Rotate90(b);
    // The sides must swap before the pixel order is worth comparing, because PixelsOf loses the
    // shape.
    ASSERT_EQ(b.Width(), 2);
    ASSERT_EQ(b.Height(), 4);
    EXPECT_EQ(b.Pixel(0, 0), 1001u) << "the former bottom-left at the top-left";
    EXPECT_EQ(PixelsOf(b), (std::vector<TColor32>{1001, 1, 1002, 2, 1003, 3, 1004, 4}));
    Rotate270(b, &d);
    EXPECT_EQ(d.Width(), 4);
    EXPECT_EQ(PixelsOf(d), (std::vector<TColor32>{1, 2, 3, 4, 1001, 1002, 1003, 1004}));
    Rotate180(d);
    EXPECT_EQ(PixelsOf(d), (std::vector<TColor32>{1004, 1003, 1002, 1001, 4, 3, 2, 1}));
}

TEST(Geometry, TurnsOntoThemselvesWorkInPlace) {
    TCustomBitmap32 a, b;
    Numbered(a, 5, 3);
    Numbered(b, 5, 3);
    // Naming the source as its own destination must match the one-argument call, even though width
    // and height change while the old pixels are still needed.
    Rotate90(a, &a);
    Rotate90(b);
    EXPECT_EQ(a.Width(), 3);
    EXPECT_EQ(PixelsOf(a), PixelsOf(b));
    Rotate270(a, &a);
    Rotate270(b);
    EXPECT_EQ(PixelsOf(a), PixelsOf(b));
    Rotate180(a, &a);
    Rotate180(b);
    EXPECT_EQ(PixelsOf(a), PixelsOf(b));
    // The quarter turn and its inverse cancel, leaving a half turn: the former last pixel (4, 2),
    // 2000 + 4 + 1, comes first.
    EXPECT_EQ(a.Pixel(0, 0), 2005u);
}

}  // namespace
