/*
 * Draws lines, frames and stippled patterns on small bitmaps and compares the outcome with
 * expectations worked out separately. Canvas holds the bitmap and collects its area reports, and
 * its pixels are compared with the background afterwards, so most tests check both what was
 * painted and what was announced. For lines between arbitrary points the expected set comes from
 * ReferenceLine, a closed formula that does not walk the line; other tests list pixels by hand or
 * use a second, unclipped bitmap. Stipple tests also follow the pattern counter, which carries
 * over from one call to the next on the same bitmap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Raster.h"

using namespace tolvane::raster;

namespace {

using Pixel = std::pair<std::int32_t, std::int32_t>;
using PixelSet = std::set<Pixel>;

constexpr TColor32 kBack = 0xFF000000u;
// Opaque and different from kBack in red, green and blue, so the plain and the blending line forms
// can be checked against the same pixel set.
constexpr TColor32 kInk = 0xFF12A4E6u;

// Compared as whole vectors in the tests, so a missing, extra or reordered report fails just like
// a wrong rectangle.
struct Report {
    TRect area;
    std::uint32_t info;
    friend bool operator==(const Report&, const Report&) = default;
};

// A bitmap cleared to kBack that records its area reports.
struct Canvas {
    TCustomBitmap32 b;
    std::vector<Report> reports;
    Canvas(std::int32_t w, std::int32_t h) {
        b.SetSize(w, h);
        b.Clear(kBack);
        // Installed after SetSize and Clear, so nothing those two might report gets into the list.
        // The lambda keeps this, so a Canvas must stay where it was built: a copy or a moved
        // object would still append to the first one's vector.
        b.OnAreaChanged = [this](TPersistent*, const TRect& r, std::uint32_t info) { reports.push_back({r, info}); };
    }
    // reports is declared after b and therefore destroyed before it; unhooking here keeps the
    // bitmap from calling into a dead vector during its own destruction.
    ~Canvas() { b.OnAreaChanged = nullptr; }
    // Returns a set of positions only: drawing order, repeated writes and pixels painted in the
    // back colour do not show. Tests that care about values read Pixel as well.
    PixelSet Changed(TColor32 back = kBack) const {
        PixelSet s;
        for (std::int32_t y = 0; y < b.Height(); ++y)
            for (std::int32_t x = 0; x < b.Width(); ++x)
                if (b.Pixel(x, y) != back) s.insert({x, y});
        return s;
    }
};

// The pixels of the whole-pixel line from (x1, y1) to (x2, y2) that lie in
// clip, from the closed form of Bresenham's walk: along the longer axis
// step k has the minor offset floor((2 k dMinor + dMajor) / (2 dMajor)).
// Steps 0 .. dMajor - 1 belong to the line, step dMajor (the end point) only
// with l. Evaluated only for the clip rectangle's columns or rows, so it
// serves lines of any length.
PixelSet ReferenceLine(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, bool l, const TRect& clip) {
    PixelSet out;
    const std::int64_t dx = x2 - x1, dy = y2 - y1;
    const std::int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    const std::int64_t sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    auto inside = [&](std::int64_t x, std::int64_t y) {
        return x >= clip.Left && x < clip.Right && y >= clip.Top && y < clip.Bottom;
    };
    // Number of the last step that belongs to the line. A line from x = 0 to x = 4 has steps 0 to
    // 3 without l and 0 to 4 with it.
    const std::int64_t steps = l ? std::max(adx, ady) : std::max(adx, ady) - 1;
    // A single point has no major axis and would divide by zero below, so it is settled here: one
    // pixel with l, none without.
    if (adx == 0 && ady == 0) {
        if (l && inside(x1, y1)) out.insert({std::int32_t(x1), std::int32_t(y1)});
        return out;
    }
    const bool xMajor = adx >= ady;
    const std::int64_t dMajor = xMajor ? adx : ady, dMinor = xMajor ? ady : adx;
    const std::int64_t lo = xMajor ? clip.Left : clip.Top, hi = xMajor ? clip.Right : clip.Bottom;
    for (std::int64_t m = lo; m < hi; ++m) {
        // Distance from the start counted in the drawing direction, negative before the start. For
        // a line from x = 4 to x = 0, column 3 gives (3 - 4) * -1 = step 1.
        const std::int64_t k = ((xMajor ? m - x1 : m - y1)) * (xMajor ? sx : sy);
        if (k < 0 || k > steps) continue;
#if defined(__SIZEOF_INT128__)
        // Up to 2^65 for two points at the ends of the 32-bit range.
        using Wide = unsigned __int128;
#else
        using Wide = std::uint64_t;  // below 2^64 while the differences fit 31 bits
#endif
        // Works on magnitudes, so an exact half rounds away from the start in either direction.
        // For (0,0)-(4,2) steps 1, 2 and 3 give 8/8 = 1, 12/8 = 1 and 16/8 = 2. Drawn backwards
        // from (4,2), step 1 lands on (3,1) instead of (3,2), so swapping the end points is not
        // neutral.
        const std::int64_t off = static_cast<std::int64_t>((2 * Wide(k) * Wide(dMinor) + Wide(dMajor)) /
                                                           (2 * Wide(dMajor)));
        const std::int64_t x = xMajor ? m : x1 + sx * off;
        const std::int64_t y = xMajor ? y1 + sy * off : m;
        // The loop bounds only limit the major axis; the minor coordinate may still lie outside
        // the clip rectangle.
        if (inside(x, y)) out.insert({std::int32_t(x), std::int32_t(y)});
    }
    return out;
}

std::string Describe(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, bool l, const TRect& clip) {
    return "(" + std::to_string(x1) + "," + std::to_string(y1) + ")-(" + std::to_string(x2) + "," +
           std::to_string(y2) + ") l=" + std::to_string(l) + " clip " + std::to_string(clip.Left) + "," +
           std::to_string(clip.Top) + "," + std::to_string(clip.Right) + "," + std::to_string(clip.Bottom);
}

enum class Form { Line, LineT, LineS, LineTS };

void Draw(TCustomBitmap32& b, Form f, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, bool l) {
    switch (f) {
        case Form::Line: b.Line(x1, y1, x2, y2, kInk, l); break;
        case Form::LineT: b.LineT(x1, y1, x2, y2, kInk, l); break;
        case Form::LineS: b.LineS(x1, y1, x2, y2, kInk, l); break;
        case Form::LineTS: b.LineTS(x1, y1, x2, y2, kInk, l); break;
    }
}

// The seed is fixed, so a failing segment comes up again on the next run with the same library;
// the message prints the form, the end points and the clip rectangle.
TEST(Lines, RandomSegmentsDrawTheReferencePixels) {
    std::mt19937 rng(20261212);
    auto uni = [&](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
    Canvas c(37, 29);
    for (Form f : {Form::Line, Form::LineT, Form::LineS, Form::LineTS}) {
        const bool clipped = f == Form::LineS || f == Form::LineTS;
        for (int i = 0; i < 3000; ++i) {
            TRect clip = c.b.BoundsRect();
            std::int32_t x1, y1, x2, y2;
            if (clipped) {
                // Every third round keeps the whole bitmap as clip rectangle. The others pick a
                // random one that is at least one pixel wide and high, since the right and bottom
                // edges are exclusive and start at l + 1 and t + 1.
                if (i % 3 != 0) {
                    const std::int32_t l = uni(0, 36), t = uni(0, 28);
                    clip = {l, t, uni(l + 1, 37), uni(t + 1, 29)};
                }
                // Up to about 60 pixels beyond each edge, which mixes lines that cross, enter,
                // leave or miss the clip rectangle. The unclipped forms below get end points
                // inside the bitmap only.
                x1 = uni(-60, 96), y1 = uni(-60, 88), x2 = uni(-60, 96), y2 = uni(-60, 88);
            } else {
                x1 = uni(0, 36), y1 = uni(0, 28), x2 = uni(0, 36), y2 = uni(0, 28);
            }
            const bool l = uni(0, 1) == 1;
            // The bitmap is shared by all rounds, so the previous clip rectangle is dropped before
            // clearing; otherwise the clear would depend on it.
            c.b.ResetClipRect();
            c.b.Clear(kBack);
            c.b.SetClipRect(clip);
            Draw(c.b, f, x1, y1, x2, y2, l);
            ASSERT_EQ(c.Changed(), ReferenceLine(x1, y1, x2, y2, l, clip))
                << "form " << int(f) << " " << Describe(x1, y1, x2, y2, l, clip);
        }
    }
}

TEST(Lines, LongLinesStayInsideTheClipRectangle) {
    struct Case {
        std::int32_t x1, y1, x2, y2;
    };
    // The line to 900000001 is one row off 45 degrees. It falls one column behind halfway, so on
    // row 7, the first row of the clip rectangle, it must be at column 6. The line from -123456789
    // to 987654321 passes far from the rectangle and must draw nothing.
    const Case cases[] = {
        {-40000, -30000, 45000, 38000}, {-1000000000, 20, 1000000000, 30},   {25, -1000000000, 27, 1000000000},
        {-900000000, -900000000, 900000000, 900000001}, {1000000000, 999999, -1000000000, 5},
        {30, 1000000000, -70000, -1000000000}, {-123456789, 987654321, 987654321, -123456789},
        {-65536, 30000, 70000, -40000},
#if defined(__SIZEOF_INT128__)
        // Ends of the 32-bit range: the entry and exit products need more
        // than 64 bits.
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX - 7}, {INT32_MAX, 10, INT32_MIN, 20},
        {20, INT32_MIN, 30, INT32_MAX}, {INT32_MIN, 45, INT32_MAX, 1}, {INT32_MAX, INT32_MIN + 3, INT32_MIN, INT32_MAX},
#endif
    };
    // Leaves a margin inside the 64 x 48 bitmap on all four sides, so a pixel written just past
    // the clip rectangle is seen.
    const TRect clip{5, 7, 50, 40};
    for (Form f : {Form::LineS, Form::LineTS})
        for (const Case& k : cases)
            for (bool l : {false, true}) {
                Canvas c(64, 48);
                c.b.SetClipRect(clip);
                Draw(c.b, f, k.x1, k.y1, k.x2, k.y2, l);
                EXPECT_EQ(c.Changed(), ReferenceLine(k.x1, k.y1, k.x2, k.y2, l, clip))
                    << Describe(k.x1, k.y1, k.x2, k.y2, l, clip);
            }
}

TEST(Lines, SmallLineAndItsClippedForms) {
    Canvas c(10, 10);
    c.b.Line(0, 0, 4, 2, kInk, false);
    EXPECT_EQ(c.Changed(), (PixelSet{{0, 0}, {1, 1}, {2, 1}, {3, 2}}));
    // The report carries the end points as given, although (4,2) itself was not drawn.
    EXPECT_EQ(c.reports, (std::vector<Report>{{{0, 0, 4, 2}, AREA_LINE + 2}}));
    c.b.Line(0, 0, 4, 2, kInk, true);
    EXPECT_EQ(c.Changed(), (PixelSet{{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}));

    Canvas d(10, 10);
    // The end point lies outside the bitmap, so leaving it out makes no difference and the
    // diagonal reaches (9,9). The next line ends inside, at (6,6), and there the gap shows.
    d.b.LineS(-5, -5, 20, 20, kInk, false);
    PixelSet diagonal;
    for (int i = 0; i < 10; ++i) diagonal.insert({i, i});
    EXPECT_EQ(d.Changed(), diagonal);
    EXPECT_EQ(d.reports, (std::vector<Report>{{{-5, -5, 20, 20}, AREA_LINE + 2}}));

    Canvas e(10, 10);
    e.b.LineS(-5, -5, 6, 6, kInk, false);
    diagonal.clear();
    for (int i = 0; i < 6; ++i) diagonal.insert({i, i});
    EXPECT_EQ(e.Changed(), diagonal) << "the end pixel is left out";

    Canvas g(10, 10);
    g.b.LineS(-9, 1, -2, 8, kInk, true);
    g.b.LineTS(-9, 1, -2, 8, kInk, true);
    EXPECT_TRUE(g.Changed().empty());
    EXPECT_TRUE(g.reports.empty()) << "a line wholly left of the clip rectangle is not reported";

    Canvas m(10, 10);
    // The measuring callback and the one set by Canvas append to the same vector, so the single
    // entry expected below also shows that only one of them was called.
    m.b.BeginMeasuring([&m](TPersistent*, const TRect& r, std::uint32_t info) { m.reports.push_back({r, info}); });
    m.b.LineS(1, 1, 8, 3, kInk, true);
    m.b.EndMeasuring();
    EXPECT_TRUE(m.Changed().empty());
    EXPECT_EQ(m.reports, (std::vector<Report>{{{1, 1, 8, 3}, AREA_LINE + 2}}));
}

TEST(Lines, AxisAlignedLinesAndTheirReports) {
    Canvas c(10, 10);
    c.b.HorzLineS(20, 5, -3, kInk);
    PixelSet row;
    for (int x = 0; x < 10; ++x) row.insert({x, 5});
    EXPECT_EQ(c.Changed(), row);
    // Along the line the report ends at the last pixel, column 9, while across it the edge is
    // exclusive, row 5 to 6. The vertical line below has the same shape with the axes swapped.
    EXPECT_EQ(c.reports, (std::vector<Report>{{{0, 5, 9, 6}, AREA_RECT}}));

    c.reports.clear();
    c.b.VertLineS(3, -4, 30, kInk);
    c.b.HorzLineS(0, 10, 9, kInk);  // below the bitmap: nothing
    c.b.VertLineTS(-1, 0, 9, kInk);
    EXPECT_EQ(c.reports, (std::vector<Report>{{{3, 0, 4, 9}, AREA_RECT}}));

    // A vertical line through LineS leaves out its end pixel and reports the whole bitmap.
    Canvas d(10, 10);
    d.b.LineS(2, 8, 2, 3, kInk, false);
    EXPECT_EQ(d.Changed(), (PixelSet{{2, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}}));
    EXPECT_EQ(d.reports.back(), (Report{{0, 0, 10, 10}, AREA_RECT}));
}

// Every pixel of a frame is blended exactly once: a half-transparent colour
// blended twice gives another value than blended once.
TEST(Lines, FramesDrawEachBorderPixelOnce) {
    const TColor32 half = 0x80FF8040u;
    const TColor32 once = BlendPixel(half, kBack);
    struct Case {
        TRect r;
        TRect clip;
    };
    // Covers the shapes where sides coincide: one pixel, one column, one row and 2 x 2, which is
    // all border. The rest reach past the bitmap or the clip rectangle, and the last two have no
    // visible pixel at all, one being of zero width.
    const Case cases[] = {
        {{0, 0, 1, 1}, {0, 0, 12, 10}}, {{2, 3, 3, 8}, {0, 0, 12, 10}},  {{2, 3, 9, 4}, {0, 0, 12, 10}},
        {{2, 3, 4, 5}, {0, 0, 12, 10}}, {{1, 1, 11, 9}, {0, 0, 12, 10}}, {{-3, -2, 8, 6}, {0, 0, 12, 10}},
        {{1, 1, 11, 9}, {3, 2, 7, 12}}, {{4, 4, 4, 9}, {0, 0, 12, 10}},  {{-5, 0, 0, 4}, {0, 0, 12, 10}},
    };
    for (const Case& k : cases)
        for (bool blended : {false, true}) {
            Canvas c(12, 10);
            c.b.SetClipRect(k.clip);
            if (blended)
                c.b.FrameRectTS(k.r, half);
            else
                c.b.FrameRectS(k.r, half);
            PixelSet expected;
            for (std::int32_t y = k.r.Top; y < k.r.Bottom; ++y)
                for (std::int32_t x = k.r.Left; x < k.r.Right; ++x)
                    if ((x == k.r.Left || x == k.r.Right - 1 || y == k.r.Top || y == k.r.Bottom - 1) &&
                        x >= k.clip.Left && x < k.clip.Right && y >= k.clip.Top && y < k.clip.Bottom && x >= 0 &&
                        y >= 0 && x < 12 && y < 10)
                        expected.insert({x, y});
            EXPECT_EQ(c.Changed(), expected) << Describe(k.r.Left, k.r.Top, k.r.Right, k.r.Bottom, blended, k.clip);
            // The plain form stores the colour as it is, alpha included; the blending form must
            // give the value of exactly one blend.
            for (const Pixel& p : expected)
                EXPECT_EQ(c.b.Pixel(p.first, p.second), blended ? once : half) << p.first << "," << p.second;
        }
}

TEST(Lines, RaiseRectUsesContrastColours) {
    struct Case {
        std::int32_t contrast;
        TColor32 topLeft, bottomRight;
    };
    // The alphas fit contrast * 512 / 100 for white, limited to 255, and contrast * 255 / 100 for
    // black: 20 gives 102 and 51. A negative contrast swaps the two sides.
    const Case cases[] = {
        {60, 0xFFFFFFFFu, 0x99000000u},   // white alpha 307 clamped, black alpha 153
        {-60, 0x99000000u, 0xFFFFFFFFu},  // mirrored
        {20, 0x66FFFFFFu, 0x33000000u},   // 102 and 51
    };
    const TColor32 back = 0xFF808080u;
    for (const Case& k : cases) {
        Canvas c(8, 8);
        c.b.Clear(back);
        c.b.RaiseRectTS(TRect{1, 1, 7, 6}, k.contrast);
        const TColor32 tl = BlendPixel(k.topLeft, back), br = BlendPixel(k.bottomRight, back);
        EXPECT_EQ(c.b.Pixel(1, 1), tl);
        // The rectangle covers columns 1 to 6 and rows 1 to 5. The upper right corner belongs to
        // the top row, and the lower left corner, (1,5), to the bottom row.
        EXPECT_EQ(c.b.Pixel(6, 1), tl) << "the top row runs to the right edge";
        EXPECT_EQ(c.b.Pixel(1, 4), tl);
        EXPECT_EQ(c.b.Pixel(1, 5), br);
        EXPECT_EQ(c.b.Pixel(6, 3), br);
        EXPECT_EQ(c.b.Pixel(3, 3), back);
    }
    Canvas c(8, 8);
    c.b.RaiseRectTS(1, 1, 7, 6, 0);
    EXPECT_TRUE(c.Changed().empty());
    EXPECT_TRUE(c.reports.empty());
}

TEST(Stipple, SequenceWithHalfSteps) {
    TCustomBitmap32 b;
    const TColor32 a = 0xFF2040F0u, c = 0x80F0C010u;
    b.SetStipple(std::vector<TColor32>{a, c});
    b.StippleStep = 0.5f;
    // The counter runs 0, 0.5, 1, 1.5 and wraps at 2. Halfway positions mix two neighbours with
    // weight 127, and at 1.5 the neighbour of the last entry is the first one.
    const std::vector<TColor32> expected{a, MixPixel(a, c, 127), c, MixPixel(c, a, 127), a};
    std::vector<TColor32> got;
    for (std::size_t i = 0; i < expected.size(); ++i) got.push_back(b.GetStippleColor());
    EXPECT_EQ(got, expected);
    EXPECT_NE(expected[1], a);
    EXPECT_NE(expected[1], c);

    b.SetStipple(std::vector<TColor32>{});
    b.StippleCounter = 1.25f;
    EXPECT_EQ(b.GetStippleColor(), 0xFF000000u);
    EXPECT_EQ(b.StippleCounter, 1.25f) << "an empty pattern leaves the counter alone";

    const TColor32 three[] = {1u, 2u, 3u};
    b.SetStipple(three);
    b.StippleStep = 1;
    b.AdvanceStippleCounter(7.5f);
    // 7.5 mod 3 = 1.5, which also requires that SetStipple put the counter back to 0 from 1.25.
    // Going back by 2 then gives -0.5, which wraps to 2.5.
    EXPECT_FLOAT_EQ(b.StippleCounter, 1.5f);
    b.AdvanceStippleCounter(-2.0f);
    EXPECT_FLOAT_EQ(b.StippleCounter, 2.5f);
    b.StippleStep = 0;
    b.AdvanceStippleCounter(1.0f);
    EXPECT_FLOAT_EQ(b.StippleCounter, 2.5f);
}

// Colours of a pattern of distinct opaque entries, one per pixel.
std::vector<TColor32> Pattern(int n) {
    std::vector<TColor32> p;
    // The blue part, i + 1, keeps the entries apart and different from kBack. From i = 15 on the
    // green part carries into red, as 0x10 * 16 is 0x100, which does no harm here.
    for (int i = 0; i < n; ++i) p.push_back(0xFF000000u | TColor32(0x10 * (i + 1)) << 8 | TColor32(i + 1));
    return p;
}

TEST(Stipple, ClippedLinesKeepThePatternPhase) {
    struct Case {
        bool vertical;
        std::int32_t a, at, b;  // from a to b, at the row (or column) at
    };
    const Case cases[] = {
        {false, -4, 3, 12}, {false, 12, 3, -4}, {false, 2, 3, 7}, {false, -9, 3, -2}, {false, 3, 9, 5},
        {true, -4, 3, 12},  {true, 12, 3, -4},  {true, 6, 3, 1},  {true, 15, 3, 11}, {true, 2, -1, 5},
    };
    const auto pattern = Pattern(7);
    const TRect clip{2, 1, 8, 7};
    for (const Case& k : cases) {
        // The same line on a big unclipped bitmap, shifted by 20, gives the colours of every pixel.
        Canvas big(40, 40), small(10, 10);
        big.b.SetStipple(pattern);
        small.b.SetStipple(pattern);
        small.b.SetClipRect(clip);
        if (k.vertical) {
            big.b.VertLineTSP(k.at + 20, k.a + 20, k.b + 20);
            small.b.VertLineTSP(k.at, k.a, k.b);
        } else {
            big.b.HorzLineTSP(k.a + 20, k.at + 20, k.b + 20);
            small.b.HorzLineTSP(k.a, k.at, k.b);
        }
        for (std::int32_t y = 0; y < 10; ++y)
            for (std::int32_t x = 0; x < 10; ++x) {
                const bool in = x >= clip.Left && x < clip.Right && y >= clip.Top && y < clip.Bottom;
                EXPECT_EQ(small.b.Pixel(x, y), in ? big.b.Pixel(x + 20, y + 20) : kBack)
                    << k.vertical << " " << k.a << " " << k.b << " at " << x << "," << y;
            }
        // Holds for lines wholly outside the clip rectangle too: pixels that are not drawn still
        // use up their pattern entries.
        EXPECT_FLOAT_EQ(small.b.StippleCounter, big.b.StippleCounter) << k.vertical << " " << k.a << " " << k.b;
        // Both end pixels count. From -4 to 12 there are 17 entries, and 17 mod 7 = 3.
        EXPECT_FLOAT_EQ(big.b.StippleCounter, float((std::abs(k.b - k.a) + 1) % 7));
    }
}

TEST(Stipple, FrameWalksThePatternClockwise) {
    // More entries than the 16 border pixels, so the pattern does not wrap and each position has
    // its own colour.
    const auto pattern = Pattern(23);
    Canvas c(10, 10);
    c.b.SetStipple(pattern);
    c.b.FrameRectTSP(2, 3, 7, 8);  // 5 x 5: 16 border pixels
    std::vector<Pixel> walk;
    // Each side stops one pixel short of its far corner, which the next side draws first; four
    // sides of 4 pixels make 16.
    for (int x = 2; x <= 5; ++x) walk.push_back({x, 3});
    for (int y = 3; y <= 6; ++y) walk.push_back({6, y});
    for (int x = 6; x >= 3; --x) walk.push_back({x, 7});
    for (int y = 7; y >= 4; --y) walk.push_back({2, y});
    for (std::size_t i = 0; i < walk.size(); ++i)
        EXPECT_EQ(c.b.Pixel(walk[i].first, walk[i].second), pattern[i]) << i;
    EXPECT_EQ(c.Changed().size(), walk.size());
    EXPECT_FLOAT_EQ(c.b.StippleCounter, 16.0f);

    // A one-pixel frame outside the clip rectangle writes nothing but uses one entry.
    Canvas d(10, 10);
    d.b.SetStipple(pattern);
    d.b.SetClipRect({5, 5, 10, 10});
    d.b.FrameRectTSP(1, 1, 2, 2);
    EXPECT_TRUE(d.Changed().empty());
    EXPECT_FLOAT_EQ(d.b.StippleCounter, 1.0f);
    EXPECT_EQ(d.reports, (std::vector<Report>{{{1, 1, 2, 2}, AREA_RECT}}));
    d.b.FrameRectTSP(6, 6, 7, 7);
    // The second entry, because the hidden frame before it took the first.
    EXPECT_EQ(d.b.Pixel(6, 6), pattern[1]);

    // Outside the bitmap: nothing at all.
    d.reports.clear();
    d.b.FrameRectTSP(-4, 2, 0, 5);
    d.b.FrameRectTSP(3, 3, 3, 5);
    EXPECT_TRUE(d.reports.empty());
    // Still 2 after two frames: one wholly left of the bitmap and one of zero width use no entry,
    // unlike the frame that was merely clipped away.
    EXPECT_FLOAT_EQ(d.b.StippleCounter, 2.0f);
}

TEST(Lines, PenDrawsAPolylineWithoutEndPixels) {
    Canvas c(10, 10);
    c.b.PenColor = kInk;
    c.b.MoveTo(1, 1);
    c.b.LineToS(5, 1);
    c.b.LineToS(5, 5);
    EXPECT_EQ(c.b.RasterX, 5);
    EXPECT_EQ(c.b.RasterY, 5);
    // Each segment leaves out its end pixel and the next one starts there, so the corner (5,1) is
    // present and only the final point (5,5) is missing.
    EXPECT_EQ(c.Changed(), (PixelSet{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {5, 2}, {5, 3}, {5, 4}}));

    const TColor32 half = 0x80FFFFFFu;
    c.b.PenColor = half;
    c.b.LineToTS(8, 8);
    EXPECT_EQ(c.b.Pixel(6, 6), BlendPixel(half, kBack));
    // The pen stands on (5,5), which the previous segment left untouched, so the start pixel is
    // blended once over the plain background.
    EXPECT_EQ(c.b.Pixel(5, 5), BlendPixel(half, kBack));
    EXPECT_EQ(c.b.Pixel(8, 8), kBack);
}

}  // namespace
