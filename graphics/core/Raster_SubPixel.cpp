/*
 * Draws dots and reads colours at positions between pixels. A 24.8 coordinate is split into a
 * pixel index and an 8-bit fraction, and GammaTable turns the fraction and its inverse into
 * weights for a 2 x 2 group of pixels. The 16.16 reads PixelX and PixelXS round to 24.8 and reuse
 * those reads, while PixelXWrapped mixes with the plain fractions. The table is shared and starts
 * as zeros, so it must be built before dots or 24.8 reads are used.
 */
#include "Raster_SubPixel.h"

#include <cmath>

#include "Raster_LowLevel.h"
#include "Raster_Resamplers.h"

namespace tolvane::raster {

std::uint8_t GammaTable[256];

// A positive gamma keeps the ends fixed at 0 and 255 and every entry within a byte. With 0.7,
// entry 128 is 255 * 0.617 = 157.4, stored as 157.
void BuildGammaTable(double gamma) {
    for (int i = 0; i < 256; ++i)
        GammaTable[i] = static_cast<std::uint8_t>(std::nearbyint(255.0 * std::pow(i / 255.0, gamma)));
}

void Raster_Gamma_Start() { BuildGammaTable(0.7); }

namespace {

// Rounds toward minus infinity, which matches the & 255 fraction: -1 gives pixel -1 with fraction
// 255.
std::int32_t Shr(std::int32_t v, int bits) { return v >> bits; }  // arithmetic
// Shifts in zeros, so -256 >> 8 becomes 16777215; callers must pass non-negative coordinates.
std::int32_t ShrU(std::int32_t v, int bits) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) >> bits);
}

void DotPixel(TCustomBitmap32& b, std::int32_t x, std::int32_t y, std::uint32_t wx, std::uint32_t wy,
              TColor32 value) {
    TColor32& p = *b.PixelPtr(x, y);
    // When blending, the colour's alpha is folded into the weight; three factors of 255 give
    // 16581375 >> 16 = 253 and fit in 32 bits. Otherwise the colour is merged with the old pixel
    // first, and coverage alone weights the result.
    if (b.CombineMode() == cmBlend)
        MixPixelInto(value, p, (wx * (value >> 24) * wy) >> 16);
    else
        MixPixelInto(MergePixel(value, p), p, (wx * wy) >> 8);
}

struct DotWeights {
    std::int32_t px, py;
    std::uint32_t wx0, wx1, wy0, wy1;
};

// For x = 384 the pixel is 1 and the fraction 128, so the weights are entries 127 and 128. At
// gamma 0.7 both are 157, so a pair need not add up to 255.
DotWeights WeightsOf(std::int32_t x, std::int32_t y) {
    const std::uint32_t fx = x & 255, fy = y & 255;
    return {Shr(x, 8), Shr(y, 8), GammaTable[fx ^ 255], GammaTable[fx], GammaTable[fy ^ 255], GammaTable[fy]};
}

}  // namespace

void SetPixel256T(TCustomBitmap32& b, std::int32_t x, std::int32_t y, TColor32 value) {
    const DotWeights w = WeightsOf(x, y);
    DotPixel(b, w.px, w.py, w.wx0, w.wy0, value);
    DotPixel(b, w.px + 1, w.py, w.wx1, w.wy0, value);
    DotPixel(b, w.px + 1, w.py + 1, w.wx1, w.wy1, value);
    DotPixel(b, w.px, w.py + 1, w.wx0, w.wy1, value);
}

void SetPixel256TS(TCustomBitmap32& b, std::int32_t x, std::int32_t y, TColor32 value) {
    const TRect& c = b.ClipRect();
    const std::int64_t x64 = x, y64 = y;
    // A dot starting less than one pixel left of or above the clip still reaches into it, hence
    // the extra 256. The products are 64-bit so that large bounds cannot overflow.
    if (x64 < 256 * std::int64_t(c.Left) - 256 || x64 >= 256 * std::int64_t(c.Right) ||
        y64 < 256 * std::int64_t(c.Top) - 256 || y64 >= 256 * std::int64_t(c.Bottom))
        return;
    const DotWeights w = WeightsOf(x, y);
    const bool left = w.px >= c.Left, top = w.py >= c.Top;
    const bool right = w.px < c.Right - 1, bottom = w.py < c.Bottom - 1;
    if (left && top && right && bottom) {
        SetPixel256T(b, x, y, value);
        return;
    }
    if (left && top) DotPixel(b, w.px, w.py, w.wx0, w.wy0, value);
    if (right && top) DotPixel(b, w.px + 1, w.py, w.wx1, w.wy0, value);
    if (right && bottom) DotPixel(b, w.px + 1, w.py + 1, w.wx1, w.wy1, value);
    if (left && bottom) DotPixel(b, w.px, w.py + 1, w.wx0, w.wy1, value);
}

TColor32 GetPixel256T(const TCustomBitmap32& b, std::int32_t x, std::int32_t y) {
    const std::int32_t px = ShrU(x, 8), py = ShrU(y, 8);
    const TColor32* p = b.PixelPtr(px, py);
    // Inverted fractions weight the left and top pixels. Adding Width steps one row down.
    return InterpolatePixel(GammaTable[(x & 255) ^ 255], GammaTable[(y & 255) ^ 255], p, p + b.Width());
}

TColor32 GetPixel256TS(const TCustomBitmap32& b, std::int32_t x, std::int32_t y) {
    const TRect& c = b.ClipRect();
    const std::int64_t x64 = x, y64 = y;
    if (x64 < 256 * std::int64_t(c.Left) || y64 < 256 * std::int64_t(c.Top)) return b.OuterColor;
    const std::int64_t cx = 256 * (std::int64_t(c.Right) - 1), cy = 256 * (std::int64_t(c.Bottom) - 1);
    if (x64 < cx && y64 < cy) return GetPixel256T(b, x, y);
    // On the last column or row there is no neighbour to mix with, so the pixel is read directly.
    // With Right = 100 that is x = 25344; anything beyond gives OuterColor.
    if (x64 == cx && y64 <= cy) return b.Pixel(c.Right - 1, Shr(y, 8));
    if (x64 <= cx && y64 == cy) return b.Pixel(Shr(x, 8), c.Bottom - 1);
    return b.OuterColor;
}

TColor32 PixelX(const TCustomBitmap32& b, TFixed x, TFixed y) {
    // Adding 127 rounds to the nearest 1/256, with halves going down: 128 becomes 0 and 129
    // becomes 1. The unsigned sum wraps without undefined behaviour.
    const TColor32 result = GetPixel256T(b, ShrU(static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + 127), 8),
                                         ShrU(static_cast<std::int32_t>(static_cast<std::uint32_t>(y) + 127), 8));
    // InterpolatePixel may be the MMX form, which leaves its state to the caller, and later x87
    // code needs it cleared.
    ClearMmxState();
    return result;
}

TColor32 PixelXS(const TCustomBitmap32& b, TFixed x, TFixed y) {
    // The 64-bit sum cannot overflow and keeps the sign, so negative points still fail the clip
    // test.
    const TColor32 result = GetPixel256TS(b, static_cast<std::int32_t>((std::int64_t(x) + 127) >> 8),
                                          static_cast<std::int32_t>((std::int64_t(y) + 127) >> 8));
    if (MmxInUse) lowlevel_forms::EmptyMmxState();
    return result;
}

TColor32 PixelXWrapped(const TCustomBitmap32& b, TFixed x, TFixed y) {
    const TRect& c = b.ClipRect();
    if (RectIsEmpty(c)) return 0;  // nothing to wrap into: transparent black
    const std::int32_t ix = Shr(x, 16), iy = Shr(y, 16);
    const std::int32_t x0 = b.WrapProcHorz()(ix, c.Left, c.Right - 1);
    // The neighbour is wrapped separately, so it stays inside the clip even when ix lands on the
    // last column. The bounds are inclusive, hence Right - 1.
    const std::int32_t x1 = b.WrapProcHorz()(ix + 1, c.Left, c.Right - 1);
    const std::int32_t y0 = b.WrapProcVert()(iy, c.Top, c.Bottom - 1);
    const std::int32_t y1 = b.WrapProcVert()(iy + 1, c.Top, c.Bottom - 1);
    const std::uint32_t fx = Shr(x, 8) & 255, fy = Shr(y, 8) & 255;
    const TColor32 top = MixPixel(b.Pixel(x1, y0), b.Pixel(x0, y0), fx);
    const TColor32 bottom = MixPixel(b.Pixel(x1, y1), b.Pixel(x0, y1), fx);
    const TColor32 result = MixPixel(bottom, top, fy);
    ClearMmxState();
    return result;
}

}  // namespace tolvane::raster
