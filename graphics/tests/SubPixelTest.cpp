/*
 * Checks drawing and reading at fractional pixel positions, along with the interpolation and block
 * averaging beneath them. Expected values come from simple per-channel models or from MixPixel
 * with weights worked out by hand. Positions are mostly 24.8 fixed point, where 256 is one pixel,
 * and the PixelX functions take 16.16. The dot and the bilinear read both pass their fractions
 * through GammaTable, while the wrapped read mixes linearly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Raster.h"
#include "Raster_Resamplers.h"
#include "Raster_SubPixel.h"

using namespace tolvane::raster;

namespace {

TColor32 Channel(TColor32 c, int n) { return (c >> (8 * n)) & 0xFF; }

// The 16-bit lane arithmetic of the vector interpolation, per channel.
TColor32 InterpolateModel(std::uint32_t wx, std::uint32_t wy, TColor32 p00, TColor32 p01, TColor32 p10, TColor32 p11) {
    TColor32 r = 0;
    for (int n = 0; n < 4; ++n) {
        const std::int32_t a = Channel(p00, n), b = Channel(p01, n), c = Channel(p10, n), d = Channel(p11, n);
        const std::int32_t top = (b * 256 + std::int32_t(wx) * (a - b)) >> 8;
        const std::int32_t bottom = (d * 256 + std::int32_t(wx) * (c - d)) >> 8;
        r |= TColor32((bottom * 256 + std::int32_t(wy) * (top - bottom)) >> 8) << (8 * n);
    }
    return r;
}

TEST(Gamma, TableEntries) {
    // The neighbours 127 and 128 both map to 157, so a dot halfway between two pixels weighs them
    // equally.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 5}, {64, 97}, {127, 157}, {128, 157}, {255, 255}};
    for (auto [i, v] : cases) EXPECT_EQ(GammaTable[i], v) << i;
    for (int i = 0; i < 256; ++i)
        EXPECT_NEAR(GammaTable[i], 255.0 * std::pow(i / 255.0, 0.7), 0.5 + 1e-9) << i;
}

TEST(SubPixel, DotWeightsUnderBlend) {
    const TColor32 bg = 0xFF000000u, c = 0xFF2080F0u;
    TCustomBitmap32 b;
    b.SetSize(8, 8);
    b.Clear(bg);
    // With no fraction the near weights are GammaTable[255] = 255 and the far ones GammaTable[0] =
    // 0. Combined with an alpha of 255 this gives 255 * 255 * 255 >> 16 = 253, so even a centred
    // dot falls just short of the full colour.
    SetPixel256T(b, 256 * 3, 256 * 4, c);
    EXPECT_EQ(b.Pixel(3, 4), MixPixel(c, bg, 253));
    EXPECT_EQ(b.Pixel(4, 4), bg);
    EXPECT_EQ(b.Pixel(4, 5), bg);
    EXPECT_EQ(b.Pixel(3, 5), bg);

    b.Clear(bg);
    // Half a pixel to the right, both columns weigh 157, and 157 * 255 * 255 >> 16 = 155.
    SetPixel256T(b, 256 * 3 + 128, 256 * 4, c);
    EXPECT_EQ(b.Pixel(3, 4), MixPixel(c, bg, 155));
    EXPECT_EQ(b.Pixel(4, 4), MixPixel(c, bg, 155));
    EXPECT_EQ(b.Pixel(3, 5), bg);

    // A half-transparent colour scales the weight by its alpha.
    b.Clear(bg);
    SetPixel256T(b, 256 * 2, 256 * 2, 0x80FFFFFFu);
    // The weight comes to 127, about half of the opaque case.
    EXPECT_EQ(b.Pixel(2, 2), MixPixel(0x80FFFFFFu, bg, (255u * 0x80u * 255u) >> 16));
}

TEST(SubPixel, DotUnderMerge) {
    TCustomBitmap32 b;
    b.SetSize(4, 4);
    b.Clear(0x80102030u);
    b.SetCombineMode(cmMerge);
    const TColor32 c = 0x80F0E0D0u;
    SetPixel256T(b, 256 + 64, 256, c);
    // The near column takes the inverted fraction, 64 ^ 255 = 191, and the far column takes 64. In
    // merge mode the colour's alpha goes into MergePixel and not into the weight, so only two
    // factors are multiplied and the shift is 8. For the far column that is 97 * 255 >> 8 = 96.
    const std::uint32_t wx0 = GammaTable[64 ^ 255], wx1 = GammaTable[64], wy0 = 255;
    EXPECT_EQ(b.Pixel(1, 1), MixPixel(MergePixel(c, 0x80102030u), 0x80102030u, (wx0 * wy0) >> 8));
    EXPECT_EQ(b.Pixel(2, 1), MixPixel(MergePixel(c, 0x80102030u), 0x80102030u, (wx1 * wy0) >> 8));
    EXPECT_EQ(b.Pixel(2, 2), 0x80102030u);
}

TEST(SubPixel, ClippedDotTouchesOnlyInsidePixels) {
    const TColor32 bg = 0xFF000000u, c = 0xFFFFFFFFu;
    TCustomBitmap32 b;
    b.SetSize(6, 6);
    b.Clear(bg);
    // Right and bottom are exclusive, so only columns and rows 1 to 4 may change.
    b.SetClipRect({1, 1, 5, 5});
    // Right of the clip: nothing at all.
    SetPixel256TS(b, 256 * 5, 256 * 2 + 100, c);
    // One pixel left of the clip: only the right column, which lies inside.
    SetPixel256TS(b, 256 * 0 + 128, 256 * 2 + 128, c);
    EXPECT_EQ(b.Pixel(0, 2), bg);
    EXPECT_EQ(b.Pixel(0, 3), bg);
    EXPECT_NE(b.Pixel(1, 2), bg);
    EXPECT_NE(b.Pixel(1, 3), bg);
    // On the last clip row: the lower neighbours lie outside.
    SetPixel256TS(b, 256 * 3 + 128, 256 * 4 + 128, c);
    EXPECT_NE(b.Pixel(3, 4), bg);
    EXPECT_NE(b.Pixel(4, 4), bg);
    EXPECT_EQ(b.Pixel(3, 5), bg);
    EXPECT_EQ(b.Pixel(4, 5), bg);
    // Above the clip by more than a pixel: nothing.
    SetPixel256TS(b, 256 * 2, -257, c);
    for (std::int32_t x = 0; x < 6; ++x) EXPECT_EQ(b.Pixel(x, 0), bg);
}

TEST(SubPixel, InterpolationForms) {
    // A fixed seed makes a failing case repeatable.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> any;
    for (int i = 0; i < 2000; ++i) {
        const TColor32 top[2] = {any(rng), any(rng)}, bottom[2] = {any(rng), any(rng)};
        // The remainder by 257 includes 256, the full weight, which a plain byte could not hold.
        const std::uint32_t wx = any(rng) % 257, wy = any(rng) % 257;
#if defined(__i386__) || defined(__x86_64__)
        ASSERT_EQ(resampler_forms::InterpolatePixel_SSE2(wx, wy, top, bottom),
                  InterpolateModel(wx, wy, top[0], top[1], bottom[0], bottom[1]));
#endif
        // The portable form mixes with weights of at most 255.
        const TColor32 pas = resampler_forms::InterpolatePixel_Pas(wx, wy, top, bottom);
        // A weight of 256 is capped at 255 here, so this form is compared with MixPixel and not
        // with the vector model.
        EXPECT_EQ(pas, MixPixel(MixPixel(top[0], top[1], std::min(wx, 255u)),
                                MixPixel(bottom[0], bottom[1], std::min(wx, 255u)), std::min(wy, 255u)));
    }
    const TColor32 top[2] = {0xFF0000FFu, 0xFFFF0000u}, bottom[2] = {0xFF00FF00u, 0xFFFFFFFFu};
    // Full weights select top[0], whose colour is pure blue; alpha is left out of the comparison.
    EXPECT_EQ(InterpolatePixel(256, 256, top, bottom) & 0xFFFFFFu, 0x0000FFu);
}

TEST(SubPixel, BlockAverageForms) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::uint32_t> any;
    std::vector<TColor32> pixels(400 * 6);
    for (auto& p : pixels) p = any(rng);
    // A white row of 257 pixels sums to 257 * 255 = 65535, the most a 16-bit lane can hold, so 256
    // and 257 probe the edge of that range.
    for (std::int32_t w : {1, 2, 3, 17, 256, 257}) {
        for (std::int32_t h : {1, 2, 5}) {
            // Independent model: each channel's mean, rounded down.
            TColor32 expect = 0;
            for (int n = 0; n < 4; ++n) {
                std::uint64_t sum = 0;
                for (std::int32_t y = 0; y < h; ++y)
                    for (std::int32_t x = 0; x < w; ++x) sum += Channel(pixels[y * 400 + x], n);
                expect |= TColor32(sum / std::uint64_t(w * h)) << (8 * n);
            }
            // The last argument is the row stride in bytes: 400 pixels of 4 bytes. Blocks narrower
            // than the buffer therefore show whether rows are stepped by stride or by width.
            EXPECT_EQ(resampler_forms::AverageBlock_Pas(w, h, pixels.data(), 1600), expect) << w << "x" << h;
            EXPECT_EQ(AverageBlock(w, h, pixels.data(), 1600), expect) << w << "x" << h;
        }
    }
    // Blocks wider than 16-bit lanes can sum: white stays white, not a
    // wrapped sum, whether the count is a power of two or not.
    std::vector<TColor32> white(1024 * 3, 0xFFFFFFFFu);
    // From 258 pixels on, a white row sums to at least 65790 and no longer fits 16 bits.
    for (std::int32_t w : {258, 300, 1024}) EXPECT_EQ(AverageBlock(w, 3, white.data(), 4096), 0xFFFFFFFFu) << w;
    EXPECT_EQ(AverageBlock(1024, 2, white.data(), 4096), 0xFFFFFFFFu);
}

TEST(SubPixel, BilinearReadsAndClipEdges) {
    TCustomBitmap32 b;
    b.SetSize(4, 3);
    for (std::int32_t y = 0; y < 3; ++y)
        for (std::int32_t x = 0; x < 4; ++x) b.SetPixel(x, y, 0xFF000000u | TColor32(x * 60) << 16 | TColor32(y * 90));
    b.OuterColor = 0x12345678u;
    const TColor32* p = b.PixelPtr(1, 1);
    const std::int32_t x = 256 + 77, y = 256 + 200;
    // The bitmap is 4 pixels wide, so p + 4 is the pixel directly below p.
    EXPECT_EQ(GetPixel256T(b, x, y), InterpolatePixel(GammaTable[77 ^ 255], GammaTable[200 ^ 255], p, p + 4));
    EXPECT_EQ(GetPixel256TS(b, x, y), GetPixel256T(b, x, y));
    // Exactly on the last column and row: the pixel itself.
    EXPECT_EQ(GetPixel256TS(b, 256 * 3, 256 + 10), b.Pixel(3, 1));
    EXPECT_EQ(GetPixel256TS(b, 256 * 2 + 10, 256 * 2), b.Pixel(2, 2));
    EXPECT_EQ(GetPixel256TS(b, 256 * 3 + 1, 256), b.OuterColor);
    EXPECT_EQ(GetPixel256TS(b, -1, 256), b.OuterColor);
    EXPECT_EQ(GetPixel256TS(b, 256, 256 * 2 + 1), b.OuterColor);

    // 16.16 reads round to 24.8 first.
    const TFixed fx = (1 << 16) + 0x4D00 + 0x40, fy = (1 << 16) + 0xC800;
    EXPECT_EQ(PixelX(b, fx, fy), GetPixel256T(b, (fx + 127) >> 8, (fy + 127) >> 8));
    EXPECT_EQ(PixelXS(b, fx, fy), PixelX(b, fx, fy));
    EXPECT_EQ(PixelXS(b, -0x20000, fy), b.OuterColor);
}

TEST(SubPixel, WrappedReadMixesLinearly) {
    TCustomBitmap32 b;
    b.SetSize(3, 2);
    for (std::int32_t y = 0; y < 2; ++y)
        for (std::int32_t x = 0; x < 3; ++x) b.SetPixel(x, y, 0xFF000000u | TColor32(x * 100 + y * 20));
    b.SetWrapMode(wmRepeat);
    // Past the right edge: column 2 mixes with column 0.
    const TFixed x = (2 << 16) + 0x8000, y = 0x4000;
    // MixPixel gives its weight to the first argument, so column 0 gets the x fraction 0x80 and
    // column 2 the rest. The y fraction 0x40 then weighs the bottom row, with no GammaTable
    // involved.
    const TColor32 top = MixPixel(b.Pixel(0, 0), b.Pixel(2, 0), 0x80);
    const TColor32 bottom = MixPixel(b.Pixel(0, 1), b.Pixel(2, 1), 0x80);
    EXPECT_EQ(PixelXWrapped(b, x, y), MixPixel(bottom, top, 0x40));
    b.SetWrapMode(wmClamp);
    // Clamping makes the right neighbour column 2 again, so mixing changes nothing.
    EXPECT_EQ(PixelXWrapped(b, (2 << 16) + 0x8000, 0), b.Pixel(2, 0));
}

}  // namespace
