// Anti-aliased drawing of the bitmap: horizontal and vertical lines at
// fixed-point positions, lines made of overlapping sub-pixel dots (plain,
// clipped, stipple-coloured) and Wu lines between integer points.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "Raster.h"
#include "Raster_DrawingEx.h"
#include "Raster_SubPixel.h"

namespace tolvane::raster {

namespace {

constexpr std::uint32_t kLineInfo = AREA_LINE + 2;

// 32-bit arithmetic that wraps instead of overflowing, as the fixed-point
// walk expects.
std::int32_t Add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t Sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t ShrU(std::int32_t v, int bits) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) >> bits); }

// Magnitude of the difference of two coordinates, in whole pixels.
std::uint32_t PixelDistance(TFixed a, TFixed b) {
    const std::int64_t d = std::int64_t(a) - b;
    return static_cast<std::uint32_t>((d < 0 ? -d : d) >> 16);
}

// A single-precision coordinate in 16.16, rounded to nearest; values beyond
// the 16.16 range saturate.
TFixed ToFixed(float v) {
    const double f = std::nearbyint(double(v) * 65536.0);
    if (!(f > double(std::numeric_limits<std::int32_t>::min()))) return std::numeric_limits<std::int32_t>::min();
    if (f > double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<TFixed>(f);
}

TRect AreaOf(TFixed x1, TFixed y1, TFixed x2, TFixed y2) {
    return FixedRectToRect(FixedRectFromCoords(x1, y1, x2, y2), 0);
}

// Mixes a pixel with a weight; a zero weight leaves it untouched (and
// unread, as it may lie just beyond the clip rectangle).
void Mix(TColor32 value, TColor32* p, std::uint32_t weight) {
    if (weight != 0) MixPixelInto(value, *p, weight);
}

// The dots of a sub-pixel line from (x1, y1) to (x2, y2), one pixel length
// apart, and a last dot weighted by the remaining fraction. Next gives the
// colour of each dot. The clipped walk uses the clipped dot and positions
// rounded toward zero. False when the line is shorter than 1/256 pixel and
// nothing was drawn.
template <class Next>
bool WalkDots(TCustomBitmap32& b, TFixed x1, TFixed y1, TFixed x2, TFixed y2, bool l, bool clipped, bool stippled,
              Next&& next) {
    std::int32_t dx = Sub(x2, x1);
    std::int32_t dy = Sub(y2, y1);
    x1 = Add(x1, 127);
    y1 = Add(y1, 127);
    x2 = Add(x2, 127);
    y2 = Add(y2, 127);
    std::int32_t n = HypotRounded(dx, dy);
    if (l) n = Add(n, 65536);
    if (n < 256) return false;
    auto dot = [&](std::int32_t x, std::int32_t y, TColor32 c, int shift) {
        if (clipped)
            SetPixel256TS(b, shift == 8 ? DivBy256(x) : DivBy512(x), shift == 8 ? DivBy256(y) : DivBy512(y), c);
        else
            SetPixel256T(b, ShrU(x, shift), ShrU(y, shift), c);
        if (stippled) ClearMmxState();
    };
    const std::int32_t k = n >> 16;
    std::int32_t x = x1, y = y1;
    if (k > 0) {
        if (stippled) {
            dx = static_cast<std::int32_t>(std::nearbyint(static_cast<long double>(dx) / n * 65536.0L));
            dy = static_cast<std::int32_t>(std::nearbyint(static_cast<long double>(dy) / n * 65536.0L));
        } else {
            const float t = 65536.0f / static_cast<float>(n);
            dx = static_cast<std::int32_t>(std::nearbyint(double(dx) * double(t)));
            dy = static_cast<std::int32_t>(std::nearbyint(double(dy) * double(t)));
        }
        for (std::int32_t i = 0; i < k; ++i) {
            dot(x, y, next(), 8);
            x = Add(x, dx);
            y = Add(y, dy);
        }
    }
    const TColor32 c = next();
    const std::uint32_t frac = static_cast<std::uint32_t>(n - 65536 * k);
    const TColor32 last = (c & 0x00FFFFFFu) | ((((c >> 24) * frac) >> 16) << 24);
    dot(Sub(Add(x2, x), dx), Sub(Add(y2, y), dy), last, 9);
    return true;
}

// The segment clipped for dots: a dot touches its pixel and the next one, so
// the box reaches one pixel beyond the clip rectangle's top-left corner.
bool ClipForDots(const TFixedRect& c, TFixed& x1, TFixed& y1, TFixed& x2, TFixed& y2) {
    return ClipSegmentToRect(x1, y1, x2, y2, Sub(c.Left, 65536), Sub(c.Top, 65536), c.Right, c.Bottom);
}

// True when every dot of the segment, with its neighbours, stays inside.
bool DotsInside(const TFixedRect& c, TFixed x1, TFixed y1, TFixed x2, TFixed y2) {
    const std::int64_t r = std::int64_t(c.Right) - 131072, bt = std::int64_t(c.Bottom) - 131072;
    auto inX = [&](TFixed v) { return v > c.Left && v < r; };
    auto inY = [&](TFixed v) { return v > c.Top && v < bt; };
    return inX(x1) && inX(x2) && inY(y1) && inY(y2);
}

}  // namespace

// ---- anti-aliased horizontal and vertical lines ----

void TCustomBitmap32::HorzLineX(TFixed x1, TFixed y, TFixed x2, TColor32 value) {
    if (x2 < x1) std::swap(x1, x2);
    const TRect area = AreaOf(x1, y, x2, Add(y, 65536));
    std::uint32_t wy = 65535 - (static_cast<std::uint32_t>(y) & 0xFFFF);
    const std::uint32_t w1 = 65535 - (static_cast<std::uint32_t>(x1) & 0xFFFF);
    const std::uint32_t w2 = static_cast<std::uint32_t>(x2) & 0xFFFF;
    const std::int32_t n = (x2 >> 16) - (x1 >> 16) - 1;
    for (int row = 0; row < 2; ++row, wy ^= 65535) {
        if (wy == 0) continue;
        TColor32* p = PixelPtr(x1 >> 16, (y >> 16) + row);
        Mix(value, p, GammaTable[(wy * w1) >> 24]);
        const std::uint32_t whole = GammaTable[wy >> 8];
        for (std::int32_t i = 1; i <= n; ++i) Mix(value, p + i, whole);
        Mix(value, p + (n + 1), GammaTable[(wy * w2) >> 24]);
    }
    ClearMmxState();
    Changed(area, kLineInfo);
}

void TCustomBitmap32::VertLineX(TFixed x, TFixed y1, TFixed y2, TColor32 value) {
    if (y2 < y1) std::swap(y1, y2);
    const TRect area = AreaOf(x, y1, Add(x, 65536), y2);
    std::uint32_t wx = 65535 - (static_cast<std::uint32_t>(x) & 0xFFFF);
    const std::uint32_t w1 = 65535 - (static_cast<std::uint32_t>(y1) & 0xFFFF);
    const std::uint32_t w2 = static_cast<std::uint32_t>(y2) & 0xFFFF;
    const std::int32_t n = (y2 >> 16) - (y1 >> 16) - 1;
    for (int column = 0; column < 2; ++column, wx ^= 65535) {
        if (wx == 0) continue;
        TColor32* p = PixelPtr((x >> 16) + column, y1 >> 16);
        Mix(value, p, GammaTable[(wx * w1) >> 24]);
        const std::uint32_t whole = GammaTable[wx >> 8];
        for (std::int32_t i = 1; i <= n; ++i) Mix(value, p + std::ptrdiff_t(i) * FWidth, whole);
        Mix(value, p + std::ptrdiff_t(n + 1) * FWidth, GammaTable[(wx * w2) >> 24]);
    }
    ClearMmxState();
    Changed(area, kLineInfo);
}

void TCustomBitmap32::HorzLineXS(TFixed x1, TFixed y, TFixed x2, TColor32 value) {
    if (x2 < x1) std::swap(x1, x2);
    const TRect area = AreaOf(x1, y, x2, Add(y, 65536));
    if (!FMeasuringMode) {
        const TFixedRect& c = FFixedClipRect;
        x1 = std::clamp(x1, c.Left, c.Right);
        x2 = std::clamp(x2, c.Left, c.Right);
        if (std::int64_t(x2) - x1 > 65536 && y >= c.Top && std::int64_t(y) <= std::int64_t(c.Bottom) - 65536)
            HorzLineX(x1, y, x2, value);
        else
            LineXS(x1, y, x2, y, value, false);
    }
    Changed(area, kLineInfo);
}

void TCustomBitmap32::VertLineXS(TFixed x, TFixed y1, TFixed y2, TColor32 value) {
    if (y2 < y1) std::swap(y1, y2);
    const TRect area = AreaOf(x, y1, Add(x, 65536), y2);
    if (!FMeasuringMode) {
        const TFixedRect& c = FFixedClipRect;
        const TFixed bottom = Sub(c.Bottom, 65536);
        y1 = std::clamp(y1, c.Top, std::max(c.Top, bottom));
        y2 = std::clamp(y2, c.Top, std::max(c.Top, bottom));
        if (std::int64_t(y2) - y1 > 65536 && x >= c.Left && std::int64_t(x) <= std::int64_t(c.Right) - 65536)
            VertLineX(x, y1, y2, value);
        else
            LineXS(x, y1, x, y2, value, false);
    }
    Changed(area, kLineInfo);
}

// ---- sub-pixel lines ----

void TCustomBitmap32::LineX(TFixed x1, TFixed y1, TFixed x2, TFixed y2, TColor32 value, bool l) {
    const TRect area = AreaOf(x1, y1, x2, y2);
    WalkDots(*this, x1, y1, x2, y2, l, false, false, [value] { return value; });
    ClearMmxState();
    Changed(area, kLineInfo);
}

void TCustomBitmap32::LineF(float x1, float y1, float x2, float y2, TColor32 value, bool l) {
    LineX(ToFixed(x1), ToFixed(y1), ToFixed(x2), ToFixed(y2), value, l);
}

void TCustomBitmap32::LineXS(TFixed x1, TFixed y1, TFixed x2, TFixed y2, TColor32 value, bool l) {
    const TRect area = AreaOf(x1, y1, x2, y2);
    if (!FMeasuringMode) {
        const TFixed ex = x2, ey = y2;
        if (!ClipForDots(FFixedClipRect, x1, y1, x2, y2)) return;
        if (x2 != ex || y2 != ey) l = true;
        if (DotsInside(FFixedClipRect, x1, y1, x2, y2)) {
            LineX(x1, y1, x2, y2, value, l);
            return;
        }
        const bool drawn = WalkDots(*this, x1, y1, x2, y2, l, true, false, [value] { return value; });
        ClearMmxState();
        if (!drawn) return;
    }
    Changed(area, kLineInfo);
}

void TCustomBitmap32::LineFS(float x1, float y1, float x2, float y2, TColor32 value, bool l) {
    LineXS(ToFixed(x1), ToFixed(y1), ToFixed(x2), ToFixed(y2), value, l);
}

void TCustomBitmap32::LineXP(TFixed x1, TFixed y1, TFixed x2, TFixed y2, bool l) {
    const TRect area = AreaOf(x1, y1, x2, y2);
    WalkDots(*this, x1, y1, x2, y2, l, false, true, [this] { return GetStippleColor(); });
    ClearMmxState();
    Changed(area, kLineInfo);
}

void TCustomBitmap32::LineFP(float x1, float y1, float x2, float y2, bool l) {
    LineXP(ToFixed(x1), ToFixed(y1), ToFixed(x2), ToFixed(y2), l);
}

void TCustomBitmap32::LineXSP(TFixed x1, TFixed y1, TFixed x2, TFixed y2, bool l) {
    const TRect area = AreaOf(x1, y1, x2, y2);
    if (!FMeasuringMode) {
        const TFixed sx = x1, sy = y1, ex = x2, ey = y2;
        if (!ClipForDots(FFixedClipRect, x1, y1, x2, y2)) {
            // The pattern moves on by the length of what was clipped away.
            AdvanceStippleCounter(HypotSingle(static_cast<float>(PixelDistance(x2, x1)),
                                              static_cast<float>(PixelDistance(y2, y1)) - (l ? 1.0f : 0.0f)));
            return;
        }
        const bool endMoved = x2 != ex || y2 != ey;
        if (endMoved) l = true;
        if (DotsInside(FFixedClipRect, x1, y1, x2, y2)) {
            LineXP(x1, y1, x2, y2, l);
            return;
        }
        if (x1 != sx || y1 != sy)
            AdvanceStippleCounter(static_cast<float>(HypotRounded(static_cast<std::int32_t>(PixelDistance(x1, sx)),
                                                                  static_cast<std::int32_t>(PixelDistance(y1, sy)))));
        const bool drawn = WalkDots(*this, x1, y1, x2, y2, l, true, true, [this] { return GetStippleColor(); });
        ClearMmxState();
        if (!drawn) return;
        if (endMoved)
            AdvanceStippleCounter(HypotSingle(static_cast<float>(PixelDistance(x2, ex)),
                                              static_cast<float>(PixelDistance(y2, ey)) - 1.0f));
    }
    Changed(area, AREA_LINE + 4);
}

void TCustomBitmap32::LineFSP(float x1, float y1, float x2, float y2, bool l) {
    LineXSP(ToFixed(x1), ToFixed(y1), ToFixed(x2), ToFixed(y2), l);
}

// ---- Wu lines between integer points ----

void TCustomBitmap32::LineA(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value,
                            bool l) {
    if (x1 == x2 || y1 == y2) {
        LineT(x1, y1, x2, y2, value, l);
        return;
    }
    const std::int32_t sx = x2 > x1 ? 1 : -1;
    const std::int32_t sy = y2 > y1 ? 1 : -1;
    const std::int64_t dx = std::abs(std::int64_t(x2) - x1);
    const std::int64_t dy = std::abs(std::int64_t(y2) - y1);
    TBlendMemEx* blendAlpha = *BlendAlphaIntoByMode[FCombineMode];
    (*BlendIntoByMode[FCombineMode])(value, *PixelPtr(x1, y1));
    std::int32_t x = x1, y = y1;
    std::uint32_t e = 0;
    if (dy > dx) {
        const std::uint32_t delta = static_cast<std::uint32_t>((dx << 16) / dy) & 0xFFFF;
        for (std::int64_t count = l ? dy : dy - 1; count > 0; --count) {
            const std::uint32_t old = e;
            e = (e + delta) & 0xFFFF;
            if (e <= old) x += sx;
            y += sy;
            const std::uint32_t w = e >> 8;
            blendAlpha(value, *PixelPtr(x, y), GammaTable[w ^ 255]);
            blendAlpha(value, *PixelPtr(x + sx, y), GammaTable[w]);
        }
    } else {
        const std::uint32_t delta = static_cast<std::uint32_t>((dy << 16) / dx) & 0xFFFF;
        for (std::int64_t count = l ? dx : dx - 1; count > 0; --count) {
            const std::uint32_t old = e;
            e = (e + delta) & 0xFFFF;
            if (e <= old) y += sy;
            x += sx;
            const std::uint32_t w = e >> 8;
            blendAlpha(value, *PixelPtr(x, y), GammaTable[w ^ 255]);
            blendAlpha(value, *PixelPtr(x, y + sy), GammaTable[w]);
        }
    }
    ClearMmxState();
    Changed(RectFromCoords(x1, y1, x2, y2), kLineInfo);
}

void TCustomBitmap32::LineAS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value,
                             bool l) {
    const TRect area = RectFromCoords(x1, y1, x2, y2);
    if (FMeasuringMode) {
        Changed(area, kLineInfo);
        return;
    }
    if (RectIsEmpty(FClipRect)) return;
    const std::int64_t adx = std::abs(std::int64_t(x2) - x1);
    const std::int64_t ady = std::abs(std::int64_t(y2) - y1);
    if (adx == ady) {
        LineTS(x1, y1, x2, y2, value, l);
        return;
    }
    if (x1 == x2 || y1 == y2) {
        if (x1 == x2) {
            if (y2 > y1)
                VertLineTS(x1, y1, y2 - 1, value);
            else
                VertLineTS(x1, y2 + 1, y1, value);
        } else if (x2 > x1) {
            HorzLineTS(x1, y1, x2 - 1, value);
        } else {
            HorzLineTS(x2 + 1, y1, x1, value);
        }
        if (l) SetPixelTS(x2, y2, value);
        return;
    }

    // Mirror so that both coordinates grow, then exchange the axes so that
    // x is the major one. (u, v) below are major and minor coordinates.
    std::int64_t cx1 = FClipRect.Left, cx2 = std::int64_t(FClipRect.Right) - 1;
    std::int64_t cy1 = FClipRect.Top, cy2 = std::int64_t(FClipRect.Bottom) - 1;
    std::int64_t u1 = x1, v1 = y1, u2 = x2, v2 = y2;
    const std::int64_t xd = u2 > u1 ? 1 : -1, yd = v2 > v1 ? 1 : -1;
    if (xd > 0) {
        if (u1 > cx2 || u2 < cx1) return;
    } else {
        if (u2 > cx2 || u1 < cx1) return;
        u1 = -u1;
        u2 = -u2;
        std::swap(cx1, cx2);
        cx1 = -cx1;
        cx2 = -cx2;
    }
    if (yd > 0) {
        if (v1 > cy2 || v2 < cy1) return;
    } else {
        if (v2 > cy2 || v1 < cy1) return;
        v1 = -v1;
        v2 = -v2;
        std::swap(cy1, cy2);
        cy1 = -cy1;
        cy2 = -cy2;
    }
    const bool exchanged = adx < ady;
    if (exchanged) {
        std::swap(u1, v1);
        std::swap(u2, v2);
        std::swap(cx1, cy1);
        std::swap(cx2, cy2);
    }
    const std::int64_t du = u2 - u1, dv = v2 - v1;  // du > dv > 0
    const std::int64_t delta = ((dv << 16) / du) & 0xFFFF;

    // Step j of the walk lies at major u1 + j with minor v1 + MinorOf(j) and
    // coverage fraction FractionOf(j); a zero delta wraps at every step.
    auto minorOf = [delta](std::int64_t j) { return delta == 0 ? j : (j * delta) >> 16; };
    auto fractionOf = [delta](std::int64_t j) { return (j * delta) & 0xFFFF; };

    // A line that comes in through the minor edge first draws an entry run:
    // the steps before the first one whose upper pixel lies on the edge row
    // give only their lower pixels. When that run reaches the line's end,
    // the end pixel belongs to it and is drawn whatever L says; when it
    // reaches past the clip rectangle, nothing else of the line lies inside
    // and the whole bitmap is reported as changed.
    bool endsInEntry = false, entryPastClip = false;
    if (v1 < cy1) {
        const std::int64_t k = delta == 0 ? cy1 - v1 : ((cy1 - v1) * 65536 + delta - 1) / delta;
        endsInEntry = k > du;
        entryPastClip = u1 + std::min(k, du + 1) > cx2;
    }

    // The steps that reach into the clip rectangle: their major coordinate
    // inside it, and their pixel pair (v, v + 1) touching its rows.
    std::int64_t first = std::max<std::int64_t>(0, cx1 - u1);
    std::int64_t last = std::min<std::int64_t>(l || endsInEntry ? du : du - 1, cx2 - u1);
    const std::int64_t above = cy1 - 1 - v1;  // minor offset of the row just above the clip rectangle
    const std::int64_t below = cy2 - v1;      // minor offset of the clip rectangle's last row
    if (above > 0) first = std::max(first, delta == 0 ? above : (above * 65536 + delta - 1) / delta);
    last = std::min(last, delta == 0 ? below : ((below + 1) * 65536 - 1) / delta);
    if (first > last) return;

    TBlendMem* blend = *BlendIntoByMode[FCombineMode];
    TBlendMemEx* blendAlpha = *BlendAlphaIntoByMode[FCombineMode];
    auto pixel = [&](std::int64_t u, std::int64_t v) -> TColor32* {
        if (u < cx1 || u > cx2 || v < cy1 || v > cy2) return nullptr;
        const std::int64_t x = xd * (exchanged ? v : u), y = yd * (exchanged ? u : v);
        return PixelPtr(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    };
    for (std::int64_t j = first; j <= last; ++j) {
        const std::int64_t u = u1 + j, v = v1 + minorOf(j);
        if (j == 0) {
            if (TColor32* p = pixel(u, v)) blend(value, *p);
            continue;
        }
        const std::uint32_t w = static_cast<std::uint32_t>(fractionOf(j) >> 8);
        if (TColor32* p = pixel(u, v)) blendAlpha(value, *p, GammaTable[w ^ 255]);
        if (TColor32* p = pixel(u, v + 1)) blendAlpha(value, *p, GammaTable[w]);
    }
    ClearMmxState();
    if (entryPastClip)
        Changed();
    else
        Changed(area, kLineInfo);
}

// ---- pen in fixed point ----

void TCustomBitmap32::MoveToX(TFixed x, TFixed y) {
    RasterXF = x;
    RasterYF = y;
}

void TCustomBitmap32::MoveToF(float x, float y) { MoveToX(ToFixed(x), ToFixed(y)); }

void TCustomBitmap32::LineToXS(TFixed x, TFixed y) {
    LineXS(RasterXF, RasterYF, x, y, PenColor, false);
    MoveToX(x, y);
}

void TCustomBitmap32::LineToFS(float x, float y) { LineToXS(ToFixed(x), ToFixed(y)); }

void TCustomBitmap32::LineToXSP(TFixed x, TFixed y) {
    LineXSP(RasterXF, RasterYF, x, y, false);
    MoveToX(x, y);
}

void TCustomBitmap32::LineToFSP(float x, float y) { LineToXSP(ToFixed(x), ToFixed(y)); }

void TCustomBitmap32::LineToAS(std::int32_t x, std::int32_t y) {
    LineAS(RasterX, RasterY, x, y, PenColor, false);
    RasterX = x;
    RasterY = y;
}

}  // namespace tolvane::raster
