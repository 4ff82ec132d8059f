#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Raster.h"
#include "Raster_SubPixel.h"

using namespace tolvane::raster;

namespace {

constexpr TColor32 kAABack = 0xFF203040u;

struct AAReport {
    TRect area;
    std::uint32_t info;
    friend bool operator==(const AAReport&, const AAReport&) = default;
};

struct AACanvas {
    TCustomBitmap32 b;
    std::vector<AAReport> reports;
    AACanvas(std::int32_t w, std::int32_t h, TColor32 back = kAABack) {
        b.SetSize(w, h);
        b.Clear(back);
        b.OnAreaChanged = [this](TPersistent*, const TRect& r, std::uint32_t info) { reports.push_back({r, info}); };
    }
    ~AACanvas() { b.OnAreaChanged = nullptr; }
    std::vector<TColor32> Pixels() const { return {b.Bits(), b.Bits() + b.Width() * b.Height()}; }
};

constexpr TFixed Px(double v) { return static_cast<TFixed>(v * 65536); }

std::string Segment(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, bool l, const TRect& c) {
    return "(" + std::to_string(x1) + "," + std::to_string(y1) + ")-(" + std::to_string(x2) + "," +
           std::to_string(y2) + ") l=" + std::to_string(l) + " clip " + std::to_string(c.Left) + "," +
           std::to_string(c.Top) + "," + std::to_string(c.Right) + "," + std::to_string(c.Bottom);
}

// The clipped Wu line changes exactly the pixels the unclipped one changes
// inside the clip rectangle, to the same values, and nothing outside it.
// Where the end point lies on an outer row or column of the clip rectangle,
// the clipping and not L decides whether the end pixel is drawn: the result
// is then the unclipped line with or without it.
TEST(WuLines, ClippedLineIsTheUnclippedOneRestrictedToTheClipRectangle) {
    std::mt19937 rng(917);
    auto uni = [&](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
    const TColor32 colours[] = {0xFFE08010u, 0xA0F0F0F0u, 0x40FF0000u};
    AACanvas whole(96, 80), withEnd(96, 80), clipped(96, 80);
    int drawnInside = 0, endDecidedByClipping = 0;
    for (int i = 0; i < 4000; ++i) {
        // End points keep every touched pixel of the unclipped line inside the bitmap.
        const std::int32_t x1 = uni(1, 94), y1 = uni(1, 78), x2 = uni(1, 94), y2 = uni(1, 78);
        // 45-degree lines are clipped whole-pixel lines; tested on their own below.
        if (std::abs(x2 - x1) == std::abs(y2 - y1) && x1 != x2) continue;
        const bool l = uni(0, 1) == 1;
        const TColor32 colour = colours[i % 3];
        const TCombineMode mode = i % 4 == 3 ? cmMerge : cmBlend;
        const std::int32_t cl = uni(0, 60), ct = uni(0, 50);
        const TRect clip{cl, ct, uni(cl + 1, 96), uni(ct + 1, 80)};
        for (AACanvas* c : {&whole, &withEnd, &clipped}) {
            c->b.ResetClipRect();
            c->b.Clear(kAABack);
            c->b.SetCombineMode(mode);
        }
        clipped.b.SetClipRect(clip);
        whole.b.LineA(x1, y1, x2, y2, colour, l);
        withEnd.b.LineA(x1, y1, x2, y2, colour, true);
        clipped.b.LineAS(x1, y1, x2, y2, colour, l);
        auto in = [&](std::int32_t x, std::int32_t y) {
            return x >= clip.Left && x < clip.Right && y >= clip.Top && y < clip.Bottom;
        };
        const bool endOnOuterEdge = !l && in(x2, y2) &&
                                    (x2 == clip.Left || x2 == clip.Right - 1 || y2 == clip.Top || y2 == clip.Bottom - 1);
        auto restrictedEquals = [&](const AACanvas& reference) {
            for (std::int32_t y = 0; y < 80; ++y)
                for (std::int32_t x = 0; x < 96; ++x)
                    if (clipped.b.Pixel(x, y) != (in(x, y) ? reference.b.Pixel(x, y) : kAABack)) return false;
            return true;
        };
        const bool asWhole = restrictedEquals(whole);
        if (endOnOuterEdge && !asWhole) {
            ++endDecidedByClipping;
            ASSERT_TRUE(restrictedEquals(withEnd)) << Segment(x1, y1, x2, y2, l, clip) << " mode " << mode;
            continue;
        }
        for (std::int32_t y = 0; y < 80; ++y)
            for (std::int32_t x = 0; x < 96; ++x) {
                const TColor32 want = in(x, y) ? whole.b.Pixel(x, y) : kAABack;
                if (in(x, y) && want != kAABack) ++drawnInside;
                if (clipped.b.Pixel(x, y) != want) {
                    ASSERT_EQ(clipped.b.Pixel(x, y), want)
                        << "at " << x << "," << y << " " << Segment(x1, y1, x2, y2, l, clip) << " mode " << mode;
                }
            }
    }
    EXPECT_GT(drawnInside, 20000) << "the random segments must mostly cross their clip rectangles";
    EXPECT_GT(endDecidedByClipping, 0) << "lines ending in their entry run must occur";
}

// A line that comes in through the clip rectangle's minor edge and ends on
// that edge row ends in its entry run: its end pixel is drawn whatever L
// says, as the line with L draws it. A run that reaches past the clip
// rectangle reports the whole bitmap.
TEST(WuLines, LineEndingInItsEntryRunDrawsItsEndPixel) {
    const TColor32 c = 0xC0F0E0D0u;
    struct Case {
        const char* name;
        TRect clip;
        std::int32_t x1, y1, x2, y2;
        bool endDrawn;
        bool wholeReport;
    } cases[] = {
        {"shallow, run past the clip", {5, 1, 11, 10}, 0, 0, 10, 1, true, true},
        {"shallow, run inside the clip", {5, 1, 12, 10}, 0, 0, 10, 1, true, false},
        {"steep, mirrored", {0, 5, 2, 11}, 2, 0, 1, 10, true, true},
        {"steep, start inside", {1, 5, 10, 11}, 2, 0, 1, 10, false, false},
        {"end below the entry row", {5, 1, 12, 10}, 0, 0, 10, 2, false, false},
        {"start inside", {0, 0, 12, 12}, 0, 0, 10, 1, false, false},
    };
    for (const Case& k : cases) {
        AACanvas clipped(12, 12), reference(12, 12);
        clipped.b.SetClipRect(k.clip);
        clipped.b.LineAS(k.x1, k.y1, k.x2, k.y2, c, false);
        reference.b.LineA(k.x1, k.y1, k.x2, k.y2, c, k.endDrawn);
        for (std::int32_t y = 0; y < 12; ++y)
            for (std::int32_t x = 0; x < 12; ++x) {
                const bool in = x >= k.clip.Left && x < k.clip.Right && y >= k.clip.Top && y < k.clip.Bottom;
                ASSERT_EQ(clipped.b.Pixel(x, y), in ? reference.b.Pixel(x, y) : kAABack) << k.name << " at " << x << "," << y;
            }
        EXPECT_EQ(clipped.b.Pixel(k.x2, k.y2) != kAABack, k.endDrawn) << k.name;
        const AAReport expected =
            k.wholeReport ? AAReport{{0, 0, 12, 12}, AREA_RECT} : AAReport{{k.x1, k.y1, k.x2, k.y2}, AREA_LINE + 2};
        EXPECT_EQ(clipped.reports, std::vector<AAReport>{expected}) << k.name;
    }
}

TEST(WuLines, WeightsOfASmallLine) {
    const TColor32 c = 0xFFF0E0D0u;
    AACanvas k(8, 6);
    k.b.LineA(0, 0, 4, 2, c, false);
    auto mixed = [&](std::uint8_t w) { return BlendPixelAlpha(c, kAABack, w); };
    // Coverage moves by half a row per column: pairs split 127/128 on odd
    // columns. Only the start pixel is blended without a master weight.
    EXPECT_EQ(k.b.Pixel(0, 0), c);
    EXPECT_EQ(k.b.Pixel(1, 0), mixed(GammaTable[127]));
    EXPECT_EQ(k.b.Pixel(1, 1), mixed(GammaTable[128]));
    EXPECT_EQ(k.b.Pixel(2, 1), mixed(GammaTable[255]));
    EXPECT_EQ(k.b.Pixel(2, 2), kAABack);
    EXPECT_EQ(k.b.Pixel(3, 1), mixed(GammaTable[127]));
    EXPECT_EQ(k.b.Pixel(3, 2), mixed(GammaTable[128]));
    EXPECT_EQ(k.b.Pixel(4, 2), kAABack) << "the end pixel only with L";
    EXPECT_EQ(k.reports, (std::vector<AAReport>{{{0, 0, 4, 2}, AREA_LINE + 2}}));

    // A steep line walks rows and pairs pixels side by side.
    AACanvas s(6, 8);
    s.b.LineA(1, 0, 3, 4, c, true);
    EXPECT_EQ(s.b.Pixel(1, 0), c);
    EXPECT_EQ(s.b.Pixel(1, 1), mixed(GammaTable[127]));
    EXPECT_EQ(s.b.Pixel(2, 1), mixed(GammaTable[128]));
    EXPECT_EQ(s.b.Pixel(2, 2), mixed(GammaTable[255]));
    EXPECT_EQ(s.b.Pixel(3, 4), mixed(GammaTable[255]));
}

TEST(WuLines, DiagonalAndAxisLinesFallBackToWholePixels) {
    const TColor32 c = 0x80F0E0D0u;
    AACanvas a(10, 10), t(10, 10);
    a.b.SetClipRect({2, 1, 9, 8});
    t.b.SetClipRect({2, 1, 9, 8});
    a.b.LineAS(0, 9, 9, 0, c, true);
    t.b.LineTS(0, 9, 9, 0, c, true);
    a.b.LineAS(4, 0, 4, 9, c, false);
    t.b.LineTS(4, 0, 4, 9, c, false);
    EXPECT_EQ(a.Pixels(), t.Pixels());

    // The unclipped Wu line of 45 degrees covers the whole-pixel line's
    // pixels (with the master-weighted blend beyond the start pixel).
    AACanvas u(10, 10), v(10, 10);
    u.b.LineA(1, 8, 8, 1, c, false);
    v.b.LineT(1, 8, 8, 1, c, false);
    std::vector<bool> changedU, changedV;
    for (TColor32 p : u.Pixels()) changedU.push_back(p != kAABack);
    for (TColor32 p : v.Pixels()) changedV.push_back(p != kAABack);
    EXPECT_EQ(changedU, changedV);
    EXPECT_EQ(u.b.Pixel(1, 8), v.b.Pixel(1, 8));
    EXPECT_EQ(u.b.Pixel(8, 1), kAABack);
}

TEST(WuLines, ClippedReportsAndRejections) {
    AACanvas c(10, 10);
    c.b.LineAS(-9, 2, -2, 5, 0xFFFFFFFFu, true);
    c.b.LineAS(12, -3, 30, -1, 0xFFFFFFFFu, true);
    EXPECT_TRUE(c.reports.empty());
    EXPECT_EQ(c.Pixels(), std::vector<TColor32>(100, kAABack));
    c.b.LineAS(-3, 1, 12, 6, 0xFFFFFFFFu, false);
    EXPECT_EQ(c.reports, (std::vector<AAReport>{{{-3, 1, 12, 6}, AREA_LINE + 2}}));

    AACanvas m(10, 10);
    m.b.BeginMeasuring([&m](TPersistent*, const TRect& r, std::uint32_t info) { m.reports.push_back({r, info}); });
    m.b.LineAS(1, 1, 7, 3, 0xFFFFFFFFu, false);
    m.b.LineXS(Px(1), Px(1), Px(7), Px(3), 0xFFFFFFFFu, false);
    m.b.EndMeasuring();
    EXPECT_EQ(m.Pixels(), std::vector<TColor32>(100, kAABack));
    EXPECT_EQ(m.reports, (std::vector<AAReport>{{{1, 1, 7, 3}, AREA_LINE + 2}, {{1, 1, 7, 3}, AREA_LINE + 2}}));
}

TEST(SubPixelLines, HorizontalLineWeightsFollowCoverage) {
    const TColor32 c = 0xFFFFFFFFu;
    AACanvas k(10, 8);
    k.b.HorzLineX(Px(6.75), Px(3.25), Px(2.5), c);  // given right to left
    auto mixed = [&](int i) { return MixPixel(c, kAABack, GammaTable[i]); };
    // Row 3 is covered three quarters, row 4 one quarter; the end columns by
    // half and three quarters. Weights are the coverage in 1/255, rounded down.
    const struct {
        int x, y, index;
    } expected[] = {{2, 3, 95}, {3, 3, 191}, {4, 3, 191}, {5, 3, 191}, {6, 3, 143},
                    {2, 4, 31}, {3, 4, 64},  {4, 4, 64},  {5, 4, 64},  {6, 4, 48}};
    std::vector<TColor32> want(80, kAABack);
    for (const auto& e : expected) want[e.y * 10 + e.x] = mixed(e.index);
    EXPECT_EQ(k.Pixels(), want);
    EXPECT_EQ(k.reports, (std::vector<AAReport>{{{2, 3, 7, 4}, AREA_LINE + 2}}));

    // The vertical line is the same picture transposed.
    AACanvas v(8, 10);
    v.b.VertLineX(Px(3.25), Px(2.5), Px(6.75), c);
    for (const auto& e : expected) EXPECT_EQ(v.b.Pixel(e.y, e.x), mixed(e.index)) << e.x << "," << e.y;
}

TEST(SubPixelLines, ClippedAxisLinesStayInsideTheClipRectangle) {
    const TColor32 c = 0xFFFFFFFFu;
    struct Case {
        bool vertical;
        double a, at, b;
    };
    const Case cases[] = {
        {false, -5, 3.5, 20}, {false, 20, 2.25, -5}, {false, 1.5, 7.5, 9.5}, {false, -3, 9.75, 30},
        {true, -5, 3.5, 20},  {true, 20, 2.25, -5},  {true, 1.5, 5.5, 9.5},  {true, -3, -0.5, 30},
        {false, 2.2, 3, 2.9}, {true, 4, 4.5, 4.5},
    };
    const TRect clip{1, 2, 6, 8};
    for (const Case& k : cases) {
        AACanvas cv(10, 10);
        cv.b.SetClipRect(clip);
        if (k.vertical)
            cv.b.VertLineXS(Px(k.at), Px(k.a), Px(k.b), c);
        else
            cv.b.HorzLineXS(Px(k.a), Px(k.at), Px(k.b), c);
        int inside = 0;
        for (std::int32_t y = 0; y < 10; ++y)
            for (std::int32_t x = 0; x < 10; ++x) {
                const bool in = x >= clip.Left && x < clip.Right && y >= clip.Top && y < clip.Bottom;
                if (!in)
                    EXPECT_EQ(cv.b.Pixel(x, y), kAABack) << k.vertical << " " << k.a << " at " << x << "," << y;
                else if (cv.b.Pixel(x, y) != kAABack)
                    ++inside;
            }
        const bool crosses = k.vertical ? (k.at > 0 && k.at < 6) : (k.at > 1 && k.at < 8);
        if (crosses) {
            EXPECT_GT(inside, 0) << k.vertical << " " << k.a;
        }
        ASSERT_FALSE(cv.reports.empty());
        EXPECT_EQ(cv.reports.back().info, AREA_LINE + 2);
    }
}

TEST(SubPixelLines, DotsOnWholePixels) {
    const TColor32 c = 0xFFFFFFFFu;
    AACanvas k(10, 8);
    k.b.LineX(Px(2), Px(3), Px(6), Px(3), c, false);
    // Four dots on whole pixels, each mixing only its own pixel; the
    // remaining fraction is zero, so the last dot is invisible.
    const TColor32 dot = MixPixel(c, kAABack, (255 * 255 * 255) >> 16);
    std::vector<TColor32> want(80, kAABack);
    for (int x = 2; x <= 5; ++x) want[3 * 10 + x] = dot;
    EXPECT_EQ(k.Pixels(), want);
    EXPECT_EQ(k.reports, (std::vector<AAReport>{{{2, 3, 6, 3}, AREA_LINE + 2}}));

    // Shorter than 1/256 pixel: nothing drawn, still reported.
    AACanvas s(10, 8);
    s.b.LineX(Px(4), Px(4), Px(4) + 100, Px(4) + 100, c, false);
    EXPECT_EQ(s.Pixels(), std::vector<TColor32>(80, kAABack));
    EXPECT_EQ(s.reports, (std::vector<AAReport>{{{4, 4, 4, 4}, AREA_LINE + 2}}));

    // The single-precision form converts to 16.16 and draws the same.
    AACanvas f(10, 8);
    f.b.LineF(2.0f, 3.0f, 6.0f, 3.0f, c, false);
    EXPECT_EQ(f.Pixels(), k.Pixels());
}

TEST(SubPixelLines, ClippedDotLinesMatchInsideAndNeverLeaveTheClipRectangle) {
    std::mt19937 rng(4242);
    auto px = [&](double lo, double hi) { return Px(std::uniform_real_distribution<double>(lo, hi)(rng)); };
    const TRect clip{3, 2, 21, 17};
    for (int i = 0; i < 1500; ++i) {
        const bool l = i % 2 == 0;
        const TColor32 c = i % 3 == 0 ? 0x90FFC080u : 0xFFFFFFFFu;
        AACanvas a(24, 20), b(24, 20);
        a.b.SetClipRect(clip);
        if (i % 2 == 0) {
            // Every dot well inside: the clipped form draws exactly the unclipped line.
            const TFixed x1 = px(3.1, 18.9), y1 = px(2.1, 14.9), x2 = px(3.1, 18.9), y2 = px(2.1, 14.9);
            a.b.LineXS(x1, y1, x2, y2, c, l);
            b.b.LineX(x1, y1, x2, y2, c, l);
            ASSERT_EQ(a.Pixels(), b.Pixels()) << i;
        } else {
            const TFixed x1 = px(-30, 50), y1 = px(-30, 50), x2 = px(-30, 50), y2 = px(-30, 50);
            a.b.LineXS(x1, y1, x2, y2, c, l);
            for (std::int32_t y = 0; y < 20; ++y)
                for (std::int32_t x = 0; x < 24; ++x)
                    if (x < clip.Left || x >= clip.Right || y < clip.Top || y >= clip.Bottom) {
                        ASSERT_EQ(a.b.Pixel(x, y), kAABack) << i << " at " << x << "," << y;
                    }
        }
    }
}

// Pattern entries that tell the pattern position apart.
std::vector<TColor32> Pattern7() {
    std::vector<TColor32> p;
    for (int i = 0; i < 7; ++i) p.push_back(0xFF000000u | TColor32(40 * i) << 16 | TColor32(255 - 30 * i));
    return p;
}

TEST(SubPixelLines, StippledLinesAdvanceThePatternByTheClippedLengths) {
    struct Case {
        double x1, y1, x2, y2;
        bool l;
        float counter;  // after the call, from 0
    };
    const Case cases[] = {
        // Wholly outside: the pattern moves by the line's length (10 pixels; 10 mod 7 = 3).
        {22, 2, 12, 2, false, 3.0f},
        {12, 2, 22, 2, false, 3.0f},
        // Below the bitmap, with L: the length less one, 9 mod 7.
        {2, 25, 2, 15, true, 2.0f},
        // Entering from the right: 5 pixels clipped away, then 8 dots (7 whole
        // pixels and the zero remainder); each dot takes the entry after the last.
        {15, 4, 3, 4, false, 6.0f},
        // Leaving on the right: 8 whole dots and one (L is set by the clip),
        // then the clipped 5 pixels with their one-row allowance, sqrt(26).
        {3, 4, 15, 4, false, 2.0f + 5.0990195f - 7.0f},
    };
    for (const Case& k : cases) {
        AACanvas c(10, 10);
        c.b.SetStipple(Pattern7());
        c.b.LineXSP(Px(k.x1), Px(k.y1), Px(k.x2), Px(k.y2), k.l);
        EXPECT_NEAR(c.b.StippleCounter, k.counter, 1e-4) << k.x1 << "," << k.y1 << " - " << k.x2 << "," << k.y2;
    }
}

TEST(SubPixelLines, StippledLineColoursItsDotsFromThePattern) {
    const auto pattern = Pattern7();
    AACanvas c(12, 8);
    c.b.SetStipple(pattern);
    c.b.LineXP(Px(2), Px(3), Px(6), Px(3), false);
    for (int x = 2; x <= 5; ++x)
        EXPECT_EQ(c.b.Pixel(x, 3), MixPixel(pattern[x - 2], kAABack, (255 * 255 * 255) >> 16)) << x;
    EXPECT_FLOAT_EQ(c.b.StippleCounter, 5.0f) << "four dots and the last, weightless one";

    // Inside the clip rectangle the clipped form delegates and draws the same.
    AACanvas d(12, 8);
    d.b.SetStipple(pattern);
    d.b.LineXSP(Px(2), Px(3), Px(6), Px(3), false);
    EXPECT_EQ(d.Pixels(), c.Pixels());
    EXPECT_EQ(d.reports, (std::vector<AAReport>{{{2, 3, 6, 3}, AREA_LINE + 2}}));
}

TEST(SubPixelLines, PenInFixedPointAndWholePixels) {
    AACanvas c(10, 10);
    c.b.PenColor = 0xFFFFFFFFu;
    c.b.MoveToF(1.5f, 2.25f);
    EXPECT_EQ(c.b.RasterXF, Px(1.5));
    EXPECT_EQ(c.b.RasterYF, Px(2.25));
    c.b.LineToFS(6.5f, 2.25f);
    EXPECT_EQ(c.b.RasterXF, Px(6.5));
    EXPECT_NE(c.Pixels(), std::vector<TColor32>(100, kAABack));
    c.b.SetStipple(Pattern7());
    c.b.LineToXSP(Px(6.5), Px(7));
    EXPECT_EQ(c.b.RasterYF, Px(7));
    EXPECT_GT(c.b.StippleCounter, 0.0f);

    AACanvas a(10, 10), w(10, 10);
    a.b.PenColor = 0xC0FFFFFFu;
    a.b.MoveTo(1, 1);
    a.b.LineToAS(8, 4);
    EXPECT_EQ(a.b.RasterX, 8);
    EXPECT_EQ(a.b.RasterY, 4);
    w.b.LineA(1, 1, 8, 4, 0xC0FFFFFFu, false);
    EXPECT_EQ(a.Pixels(), w.Pixels());
}

}  // namespace
