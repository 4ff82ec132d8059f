// Random clip rectangles (empty and degenerate ones too), coordinates and
// wrap modes against the clipped drawing and the wrapped reads: nothing is
// written outside the clip rectangle (the sanitizers watch the memory
// around the bitmap), nothing divides by zero, and the named faults of
// stippled lines, wrapped reads and long fixed-point lines stay mended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Raster.h"
#include "Raster_DrawingEx.h"
#include "Raster_Resamplers.h"
#include "Raster_SubPixel.h"

using namespace tolvane::raster;

namespace {

constexpr TColor32 kEdgeBack = 0xFF102030u;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

std::string RectText(const TRect& r) {
    return "(" + std::to_string(r.Left) + "," + std::to_string(r.Top) + "," + std::to_string(r.Right) + "," +
           std::to_string(r.Bottom) + ")";
}

bool Inside(const TRect& clip, std::int32_t x, std::int32_t y) {
    return x >= clip.Left && x < clip.Right && y >= clip.Top && y < clip.Bottom;
}

// Pixels outside the clip rectangle still hold the background.
::testing::AssertionResult UntouchedOutside(const TCustomBitmap32& b, const TRect& clip) {
    for (std::int32_t y = 0; y < b.Height(); ++y)
        for (std::int32_t x = 0; x < b.Width(); ++x)
            if (!Inside(clip, x, y) && b.Pixel(x, y) != kEdgeBack)
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " outside " << RectText(clip);
    return ::testing::AssertionSuccess();
}

// The faults as they were found: a zero-height clip rectangle on the bottom
// edge (or a zero-width one on the right) made the stippled lines draw one
// row (column) past the bitmap. Such clips come from the micro tiles for an
// area just below a buffer. Nothing is drawn; the pattern still moves on by
// the whole line.
TEST(SafeEdges, StippledLinesWithEmptyClipDrawNothing) {
    const TColor32 pattern[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
    struct Case {
        const char* name;
        TRect clip;
        int line;  // 0 vertical, 1 horizontal, 2 frame
        std::int32_t a, b, c, d;
        float advance;
    } cases[] = {
        {"vertical, clip on the bottom edge", {0, 10, 10, 10}, 0, 3, 0, 20, 0, 21},
        {"vertical, clip on the right edge", {10, 0, 10, 10}, 0, 3, 0, 20, 0, 21},
        {"vertical, reversed", {0, 10, 10, 10}, 0, 4, 20, -5, 0, 26},
        {"horizontal, clip on the right edge", {10, 0, 10, 10}, 1, 0, 5, 20, 0, 21},
        {"horizontal, clip on the bottom edge", {0, 10, 10, 10}, 1, 0, 5, 20, 0, 21},
        {"frame, clip below the bitmap", {0, 50, 10, 50}, 2, 0, 0, 10, 50, 0},
    };
    for (const Case& k : cases) {
        TCustomBitmap32 b;
        b.SetSize(10, k.line == 2 ? 50 : 10);
        b.Clear(kEdgeBack);
        b.SetClipRect(k.clip);
        b.SetStipple(std::span<const TColor32>(pattern));
        b.StippleCounter = 0.5f;
        if (k.line == 0) b.VertLineTSP(k.a, k.b, k.c);
        if (k.line == 1) b.HorzLineTSP(k.a, k.b, k.c);
        if (k.line == 2) b.FrameRectTSP(k.a, k.b, k.c, k.d);
        EXPECT_TRUE(UntouchedOutside(b, {0, 0, 0, 0})) << k.name;
        if (k.line != 2) {
            EXPECT_FLOAT_EQ(b.StippleCounter, std::fmod(0.5f + k.advance, 4.0f)) << k.name;
        }
    }
}

// With a clip rectangle set wholly outside the bitmap there is nothing to
// wrap or mirror into: every wrapped read is transparent black, in every
// wrap mode and through every resampler (it ended the process before).
TEST(SafeEdges, WrappedReadsOfAnEmptyClipAreTransparent) {
    for (TWrapMode mode : {wmClamp, wmRepeat, wmMirror}) {
        TCustomBitmap32 b;
        b.SetSize(8, 8);
        b.Clear(kEdgeBack);
        b.SetWrapMode(mode);
        b.SetClipRect({20, 20, 30, 30});
        ASSERT_TRUE(RectIsEmpty(b.ClipRect()));
        EXPECT_EQ(b.PixelWrapped(3, 3), 0u) << mode;
        EXPECT_EQ(b.PixelWrapped(-100, 100), 0u) << mode;
        EXPECT_EQ(PixelXWrapped(b, IntToFixed(2) + 0x8000, IntToFixed(5)), 0u) << mode;
        for (const char* name : {"TNearestResampler", "TLinearResampler", "TKernelResampler"}) {
            b.SetResamplerClassName(name);
            for (TPixelAccessMode access : {pamWrap, pamTransparentEdge}) {
                b.Resampler()->SetPixelAccessMode(access);
                b.Resampler()->PrepareSampling();
                EXPECT_EQ(b.Resampler()->GetSampleFloat(2.5f, 3.25f), 0u) << mode << " " << name << " " << access;
                EXPECT_EQ(b.Resampler()->GetSampleFixed(IntToFixed(-3), IntToFixed(40)), 0u) << name << " " << access;
                b.Resampler()->FinalizeSampling();
            }
        }
    }
    EXPECT_EQ(WrapRange(5, 0, -1), 0);
    EXPECT_EQ(MirrorRange(5, 0, -1), 0);
    EXPECT_EQ(WrapRange(kMax, kMin, kMax), kMax) << "the whole 32-bit range is one period";
    EXPECT_EQ(MirrorRange(kMin, kMin, kMax), kMin);
}

// Lines whose ends lie further apart than the 16.16 differences can hold
// (and coordinates that saturate when converted from floating point) are
// clipped to what lies in the bitmap: every changed pixel is near the ideal
// line, and the line crosses the whole bitmap.
TEST(SafeEdges, LongSubPixelLinesAreClippedCorrectly) {
    struct Case {
        const char* name;
        double x1, y1, x2, y2;
        bool fromFloat;
    } cases[] = {
        {"40,000 pixels", -20000, 10, 20000, 90, false},
        {"40,000 pixels, backwards", 20000, 90, -20000, 10, false},
        {"steep, 60,000 pixels", 20, -30000, 80, 30000, false},
        {"saturated floats", -1e10, 50, 1e10, 51, true},
        {"saturated floats, steep", 40, 1e12, 41, -1e12, true},
    };
    for (const Case& k : cases) {
        TCustomBitmap32 b;
        b.SetSize(100, 100);
        b.Clear(kEdgeBack);
        if (k.fromFloat)
            b.LineFS(float(k.x1), float(k.y1), float(k.x2), float(k.y2), 0xFFFFFFFFu, false);
        else
            b.LineXS(TFixed(k.x1 * 65536), TFixed(k.y1 * 65536), TFixed(k.x2 * 65536), TFixed(k.y2 * 65536), 0xFFFFFFFFu,
                     false);
        // The line as drawn: floats beyond the 16.16 range saturate.
        auto fixed = [&](double v) { return k.fromFloat ? std::clamp(v, -32768.0, 32767.99998) : v; };
        const double x1 = fixed(k.x1), y1 = fixed(k.y1), x2 = fixed(k.x2), y2 = fixed(k.y2);
        const double length = std::hypot(x2 - x1, y2 - y1);
        std::vector<bool> lanes(100);
        const bool steep = std::abs(y2 - y1) > std::abs(x2 - x1);
        int changed = 0;
        for (std::int32_t y = 0; y < 100; ++y)
            for (std::int32_t x = 0; x < 100; ++x) {
                if (b.Pixel(x, y) == kEdgeBack) continue;
                ++changed;
                const double distance = std::abs((x + 0.5 - x1) * (y2 - y1) - (y + 0.5 - y1) * (x2 - x1)) / length;
                ASSERT_LT(distance, 2.0) << k.name << " at " << x << "," << y;
                lanes[steep ? y : x] = true;
            }
        EXPECT_EQ(std::count(lanes.begin(), lanes.end(), true), 100) << k.name << ": " << changed << " pixels";
    }
}

// The segment clipping against an independent one: the parameter interval
// of the segment inside the rectangle, in long double. Where that interval
// is clearly non-empty the clipped ends lie on the rectangle's sides or
// inside it, close to the segment; where the segment clearly misses the
// rectangle nothing may be placed in it but by rounding onto its edge.
TEST(SafeEdges, SegmentClippingOfAnyLength) {
    std::mt19937 rng(2024);
    auto any = [&] {
        switch (rng() % 4) {
            case 0: return std::int32_t(rng());
            case 1: return std::int32_t(rng() % 4000) - 2000;
            case 2: return rng() % 2 ? kMax - std::int32_t(rng() % 100) : kMin + std::int32_t(rng() % 100);
            default: return std::int32_t(rng() % 2000001) - 1000000;
        }
    };
    int inside = 0, missing = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::int32_t x1 = any(), y1 = any(), x2 = any(), y2 = any();
        const std::int32_t minX = std::int32_t(rng() % 2001) - 1000, minY = std::int32_t(rng() % 2001) - 1000;
        const std::int32_t maxX = minX + std::int32_t(rng() % 1500), maxY = minY + std::int32_t(rng() % 1500);
        // Liang-Barsky: the part of [0, 1] whose points lie in the rectangle.
        long double t0 = 0, t1 = 1;
        const long double dx = (long double)x2 - x1, dy = (long double)y2 - y1;
        auto clipAxis = [&](long double p, long double q) {
            if (p == 0) return q >= 0;
            const long double r = q / p;
            if (p < 0) {
                if (r > t1) return false;
                if (r > t0) t0 = r;
            } else {
                if (r < t0) return false;
                if (r < t1) t1 = r;
            }
            return true;
        };
        const bool hits = clipAxis(-dx, (long double)x1 - minX) && clipAxis(dx, (long double)maxX - x1) &&
                          clipAxis(-dy, (long double)y1 - minY) && clipAxis(dy, (long double)maxY - y1);
        const long double span = (t1 - t0) * std::hypot(dx, dy);
        std::int32_t a = x1, b = y1, c = x2, d = y2;
        const bool answer = ClipSegmentToRect(a, b, c, d, minX, minY, maxX, maxY);
        if (answer) {
            // The ends lie in the rectangle and on the segment (within the
            // rounding of the moved coordinates).
            for (auto [px, py] : {std::pair{a, b}, std::pair{c, d}}) {
                ASSERT_TRUE(px >= minX && px <= maxX && py >= minY && py <= maxY) << i;
                const long double off =
                    std::abs((px - (long double)x1) * dy - (py - (long double)y1) * dx) / std::hypot(dx, dy);
                ASSERT_LT(off, 2.0L) << i;
            }
        }
        if (hits && span > 4) {
            ++inside;
            ASSERT_TRUE(answer) << i;
        } else if (!hits) {
            ++missing;
        }
    }
    EXPECT_GT(inside, 3000);
    EXPECT_GT(missing, 10000);
}

// Bounded random runs of every clipped line, frame and stipple primitive
// against random clip rectangles, empty and one-pixel ones included, with
// coordinates from small to the ends of the 32-bit range.
TEST(SafeEdges, RandomClippedDrawingStaysInsideTheClipRectangle) {
    std::mt19937 rng(31337);
    auto coordinate = [&](std::int32_t size) {
        switch (rng() % 6) {
            case 0: return std::int32_t(rng());
            case 1: return rng() % 2 ? kMax - std::int32_t(rng() % 3) : kMin + std::int32_t(rng() % 3);
            case 2: return std::int32_t(rng() % 100001) - 50000;
            default: return std::int32_t(rng() % std::uint32_t(size + 20)) - 10;
        }
    };
    auto fixedCoordinate = [&](std::int32_t size) {
        switch (rng() % 4) {
            case 0: return std::int32_t(rng());
            case 1: return (std::int32_t(rng() % 4001) - 2000) * 65536 + std::int32_t(rng() % 65536);
            default: return std::int32_t(rng() % std::uint32_t((size + 6) * 65536)) - 3 * 65536;
        }
    };
    const TColor32 pattern[] = {0x80FF0000u, 0xFF00FF00u, 0x400000FFu};
    for (int i = 0; i < 20000; ++i) {
        const std::int32_t w = 1 + std::int32_t(rng() % 24), h = 1 + std::int32_t(rng() % 24);
        TCustomBitmap32 b;
        b.SetSize(w, h);
        b.Clear(kEdgeBack);
        b.SetStipple(std::span<const TColor32>(pattern));
        b.SetCombineMode(rng() % 2 ? cmBlend : cmMerge);
        // Clips partly outside, empty (zero width or height, on any edge),
        // wholly outside (becoming (0, 0, 0, 0)) or a single pixel.
        const std::int32_t l = std::int32_t(rng() % std::uint32_t(w + 3)) - 1;
        const std::int32_t t = std::int32_t(rng() % std::uint32_t(h + 3)) - 1;
        TRect clip{l, t, l + std::int32_t(rng() % 4) * std::int32_t(rng() % 8), t + std::int32_t(rng() % 4) * std::int32_t(rng() % 8)};
        if (rng() % 5 == 0) clip = {w + 5, 0, w + 9, h};
        if (rng() % 7 == 0) clip = {w, h, w, h};
        b.SetClipRect(clip);
        const TRect c = b.ClipRect();
        const TColor32 colour = 0x80000000u | (rng() & 0x7FFFFFFF);
        const std::int32_t x1 = coordinate(w), y1 = coordinate(h), x2 = coordinate(w), y2 = coordinate(h);
        const bool l2 = rng() % 2;
        const int op = int(rng() % 17);
        // A measuring bitmap only reports the areas: nothing is drawn.
        const bool measuring = rng() % 8 == 0;
        if (measuring) b.BeginMeasuring([](TPersistent*, const TRect&, std::uint32_t) {});
        switch (op) {
            case 0: b.LineS(x1, y1, x2, y2, colour, l2); break;
            case 1: b.LineTS(x1, y1, x2, y2, colour, l2); break;
            case 2: b.LineAS(x1, y1, x2, y2, colour, l2); break;
            case 3: b.HorzLineS(x1, y1, x2, colour); break;
            case 4: b.VertLineTS(x1, y1, y2, colour); break;
            case 5: b.HorzLineTSP(x1, y1, x2); break;
            case 6: b.VertLineTSP(x1, y1, y2); break;
            case 7: b.FrameRectS(x1, y1, x2, y2, colour); break;
            case 8: b.FrameRectTS(x1, y1, x2, y2, colour); break;
            case 9: b.FrameRectTSP(x1, y1, x2, y2); break;
            case 10: b.RaiseRectTS(x1, y1, x2, y2, std::int32_t(rng() % 201) - 100); break;
            case 11:
                b.LineXS(fixedCoordinate(w), fixedCoordinate(h), fixedCoordinate(w), fixedCoordinate(h), colour, l2);
                break;
            case 12:
                b.LineXSP(fixedCoordinate(w), fixedCoordinate(h), fixedCoordinate(w), fixedCoordinate(h), l2);
                break;
            case 13: b.HorzLineXS(fixedCoordinate(w), fixedCoordinate(h), fixedCoordinate(w), colour); break;
            case 14: b.VertLineXS(fixedCoordinate(w), fixedCoordinate(h), fixedCoordinate(h), colour); break;
            case 15: {
                const float f[] = {float(x1), float(y1) * 1e-3f, 1e12f, -1e12f, 3.5f, -0.25f};
                b.LineFS(f[rng() % 6], f[rng() % 6], f[rng() % 6], f[rng() % 6], colour, l2);
                break;
            }
            default: b.FillRectTS(x1, y1, x2, y2, colour); break;
        }
        if (measuring) b.EndMeasuring();
        ASSERT_TRUE(UntouchedOutside(b, measuring ? TRect{} : c)) << "operation " << op << " run " << i << " clip " << RectText(c) << " ("
                                            << x1 << "," << y1 << ")-(" << x2 << "," << y2 << ")";
    }
}

// Random wrapped, mirrored and clamped reads with random clip rectangles,
// empty ones included, through the bitmap and every resampler.
TEST(SafeEdges, RandomWrappedReadsStayInTheClipRectangle) {
    std::mt19937 rng(4711);
    for (int i = 0; i < 3000; ++i) {
        const std::int32_t w = 1 + std::int32_t(rng() % 12), h = 1 + std::int32_t(rng() % 12);
        TCustomBitmap32 b;
        b.SetSize(w, h);
        for (std::int32_t k = 0; k < w * h; ++k) b.Bits()[k] = 0xFF000000u | std::uint32_t(k);
        b.SetWrapMode(TWrapMode(rng() % 3));
        const std::int32_t l = std::int32_t(rng() % std::uint32_t(w + 2)) - 1;
        const std::int32_t t = std::int32_t(rng() % std::uint32_t(h + 2)) - 1;
        b.SetClipRect({l, t, l + std::int32_t(rng() % 5), t + std::int32_t(rng() % 5)});
        const TRect c = b.ClipRect();
        const bool empty = RectIsEmpty(c);
        const std::int32_t x = std::int32_t(rng() % 2001) - 1000, y = std::int32_t(rng() % 2001) - 1000;
        const TColor32 p = b.PixelWrapped(x, y);
        if (empty) {
            ASSERT_EQ(p, 0u);
        } else {
            const std::int32_t k = std::int32_t(p & 0xFFFFFF);
            ASSERT_TRUE(p >> 24 == 255 && Inside(c, k % w, k / w)) << "read " << k % w << "," << k / w << " from "
                                                                   << RectText(c);
        }
        const char* names[] = {"TNearestResampler", "TLinearResampler", "TKernelResampler"};
        b.SetResamplerClassName(names[rng() % 3]);
        b.Resampler()->SetPixelAccessMode(rng() % 2 ? pamWrap : pamTransparentEdge);
        b.Resampler()->PrepareSampling();
        const TColor32 s = b.Resampler()->GetSampleFloat(float(x) / 7.0f, float(y) / 5.0f);
        b.Resampler()->FinalizeSampling();
        if (empty) {
            ASSERT_EQ(s, 0u);
        }
    }
}

}  // namespace
