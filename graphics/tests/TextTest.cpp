// Text output on a section-backed bitmap. Glyph shapes differ between
// systems, so only geometry and colours are checked: where pixels change,
// what area is reported, and that changed pixels carry the font's colour.
#include <gtest/gtest.h>

#include <vector>

#include "Raster_Backends_Generic.h"
#include "Raster_Backends_VCL.h"
#include "Raster_Bitmap32.h"

namespace tolvane::raster {
namespace {

constexpr TColor32 kBackground = 0xFF000000;

struct TChanges {
    // Starts inside out, so the first changed pixel sets all four edges. If nothing changed it
    // stays that way, and Inside then accepts it for ordinary rectangles; tests check Count as
    // well for that reason.
    TRect Bounds{1 << 30, 1 << 30, -1, -1};  // of the changed pixels, exclusive
    int Count = 0;
    bool OnlyFontColour = true;  // red only, any strength
};

TChanges Diff(const TBitmap32& bmp) {
    TChanges c;
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) {
            // Alpha is masked off, so a pixel that differs only in alpha does not count as
            // changed.
            const TColor32 p = bmp.Pixel(x, y) & 0x00FFFFFFu;
            if (p == (kBackground & 0x00FFFFFFu)) continue;
            ++c.Count;
            // The low 16 bits are green and blue, which red text on black must leave at zero.
            if ((p & 0x0000FFFFu) != 0) c.OnlyFontColour = false;
            c.Bounds.Left = std::min(c.Bounds.Left, x);
            c.Bounds.Top = std::min(c.Bounds.Top, y);
            c.Bounds.Right = std::max(c.Bounds.Right, x + 1);
            c.Bounds.Bottom = std::max(c.Bounds.Bottom, y + 1);
        }
    return c;
}

bool Inside(const TRect& inner, const TRect& outer) {
    return inner.Left >= outer.Left && inner.Top >= outer.Top && inner.Right <= outer.Right &&
           inner.Bottom <= outer.Bottom;
}

// Gives each test a fresh black bitmap with a red font and collects the areas it reports.
class TextOutput : public ::testing::Test {
protected:
    void SetUp() override {
        bmp.SetSize(200, 80);
        bmp.Clear(kBackground);
        TFont font;
        font.Name = L"Tahoma";
        font.Height = -16;
        font.Color = 0x0000FF;  // red in the framework's 0x00BBGGRR
        bmp.SetFont(font);
        // Installed last, so the setup steps are not recorded. The check inside covers each report
        // that reaches this handler.
        bmp.OnAreaChanged = [this](TPersistent*, const TRect& r, std::uint32_t info) {
            reported.push_back(r);
            EXPECT_EQ(info, AREA_RECT);
        };
    }
    TBitmap32 bmp;
    std::vector<TRect> reported;
};

TEST_F(TextOutput, AtAPointChangesPixelsOnlyInsideTheReportedArea) {
    const SIZE sz = bmp.TextExtent("Gain 45");
    ASSERT_GT(sz.cx, 0);
    ASSERT_GT(sz.cy, 0);
    // Drops anything recorded so far, so the size check below counts the reports of this one call.
    reported.clear();
    bmp.Textout(30, 20, "Gain 45");
    ASSERT_EQ(reported.size(), 1u);
    // The reported box is the text extent plus one pixel at the right and bottom. An extent of 50
    // by 19 would give {30, 20, 81, 40}.
    EXPECT_EQ(reported[0], (TRect{30, 20, 30 + sz.cx + 1, 20 + sz.cy + 1}));
    const TChanges c = Diff(bmp);
    EXPECT_GT(c.Count, 10);
    EXPECT_TRUE(c.OnlyFontColour);
    EXPECT_TRUE(Inside(c.Bounds, reported[0]));
}

TEST_F(TextOutput, NarrowedClipRectangleLimitsTheDrawingNotTheReport) {
    const SIZE sz = bmp.TextExtent("WWWWWW");
    bmp.SetClipRect({0, 0, 40, 80});
    reported.clear();
    bmp.Textout(20, 10, "WWWWWW");
    ASSERT_EQ(reported.size(), 1u);
    // The report keeps the full text box although drawing stops at column 40, so listeners may be
    // told of more than was changed.
    EXPECT_EQ(reported[0], (TRect{20, 10, 20 + sz.cx + 1, 10 + sz.cy + 1}));
    const TChanges c = Diff(bmp);
    EXPECT_GT(c.Count, 0);
    EXPECT_TRUE(Inside(c.Bounds, {20, 10, 40, 80}));

    // An explicit clip rectangle wins over the bitmap's.
    bmp.Clear(kBackground);
    // This rectangle starts right of the bitmap's own clip, which ends at 40, so any changed pixel
    // proves that the bitmap's clip was not applied.
    bmp.Textout(20, 10, TRect{50, 0, 70, 80}, "WWWWWW");
    const TChanges d = Diff(bmp);
    EXPECT_GT(d.Count, 0);
    EXPECT_TRUE(Inside(d.Bounds, {50, 0, 70, 80}));
}

TEST_F(TextOutput, MeasuringDrawsNothingButReportsTheSameArea) {
    bmp.Textout(5, 5, "Label");
    const TRect drawn = reported.back();
    bmp.Clear(kBackground);
    std::vector<TRect> measured;
    // Until EndMeasuring, areas go to this handler and the pixels stay untouched. The bitmap was
    // cleared just before, so a single drawn pixel would show up in Diff.
    bmp.BeginMeasuring([&](TPersistent*, const TRect& r, std::uint32_t) { measured.push_back(r); });
    bmp.Textout(5, 5, "Label");
    TRect box{0, 0, 100, 30};
    bmp.Textout(box, DT_CENTER | DT_VCENTER | DT_SINGLELINE, "Label");
    bmp.EndMeasuring();
    ASSERT_EQ(measured.size(), 2u);
    EXPECT_EQ(measured[0], drawn);
    // With a rectangle and flags the report is the rectangle itself, not the smaller text box
    // within it.
    EXPECT_EQ(measured[1], box);
    EXPECT_EQ(Diff(bmp).Count, 0);
}

TEST_F(TextOutput, CentredInARectangle) {
    const TRect box{40, 10, 140, 50};
    reported.clear();
    // 37 is 1 + 4 + 32, the sum of DT_CENTER, DT_VCENTER and DT_SINGLELINE.
    bmp.Textout(box, 37, "18");  // one line, centred both ways
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], box);
    const TChanges c = Diff(bmp);
    ASSERT_GT(c.Count, 0);
    EXPECT_TRUE(c.OnlyFontColour);
    EXPECT_TRUE(Inside(c.Bounds, box));
    // Margins on both sides agree within the glyphs' side bearings.
    EXPECT_LE(std::abs((c.Bounds.Left - box.Left) - (box.Right - c.Bounds.Right)), 4);
    // The vertical tolerance is wider because the line is centred as a whole, including space
    // above and below the digits.
    EXPECT_LE(std::abs((c.Bounds.Top - box.Top) - (box.Bottom - c.Bounds.Bottom)), 6);
}

TEST_F(TextOutput, FontChangeReleasesTheSelectedFont) {
    auto* backend = dynamic_cast<TGDIBackend*>(bmp.Backend());
    ASSERT_NE(backend, nullptr);
    // Drawing creates the font handle and selects it into the bitmap's device context.
    bmp.Textout(0, 0, "x");
    EXPECT_NE(backend->FontHandle(), nullptr);
    EXPECT_EQ(GetCurrentObject(bmp.Handle(), OBJ_FONT), backend->FontHandle());
    const int small = bmp.TextHeight("x");
    bmp.Font()->Height = -32;
    // Announces the new height, upon which the backend drops its handle. The context must hold the
    // stock font by then, because GDI cannot safely delete a font that is still selected.
    bmp.Font()->Changed();
    EXPECT_EQ(backend->FontHandle(), nullptr);
    EXPECT_EQ(GetCurrentObject(bmp.Handle(), OBJ_FONT), StockFont);
    // Measuring creates the font anew at the larger size, so the handle exists again on the next
    // line.
    EXPECT_GT(bmp.TextHeight("x"), small);
    EXPECT_NE(backend->FontHandle(), nullptr);
}

TEST_F(TextOutput, EmptyTextHasTheLineHeight) {
    // Must come before the direct GDI call below, since it selects the font that call measures
    // with.
    const SIZE empty = bmp.TextExtent("");
    EXPECT_EQ(empty.cx, 0);
    // Starts at -1, so a failed system call cannot pass for a real size.
    SIZE system{-1, -1};
    GetTextExtentPoint32W(bmp.Handle(), L"", 0, &system);  // the font is selected now
    EXPECT_EQ(empty.cy, system.cy);
    EXPECT_EQ(bmp.TextHeight(""), system.cy);
    // The narrow literal is split because a hex escape takes every hex digit that follows, and b
    // is one. Byte 0xC4 must measure the same as the character U+00C4.
    EXPECT_EQ(bmp.TextExtentW(L"\u00c4b").cx, bmp.TextWidth("\xc4" "b"));
}

// The suite has its own name because GoogleTest does not allow TEST and TEST_F to share one.
TEST(TextOutputBackend, MemoryBackendHasNoTextService) {
    TBitmap32 bmp;
    bmp.SetSize(10, 10);
    new TMemoryBackend(&bmp);  // attaches itself; the bitmap holds it
    // A backend without text support makes these calls throw, so callers notice instead of
    // silently getting no text.
    EXPECT_THROW(bmp.Textout(0, 0, "x"), EIntfCastError);
    EXPECT_THROW(bmp.TextExtent("x"), EIntfCastError);
    EXPECT_THROW(bmp.UpdateFont(), EIntfCastError);
}

}  // namespace
}  // namespace tolvane::raster

namespace tolvane::raster {
namespace {

TEST_F(TextOutput, RenderedTextBlendsTheColourInsideTheTextBox) {
    for (int level : {-1, 0, 2}) {
        bmp.Clear(kBackground);
        // The trailing space widens the box the result is checked against.
        const SIZE sz = bmp.TextExtent("Mix ");
        bmp.RenderText(20, 10, "Mix", level, 0xFFFF0000);
        const TChanges c = Diff(bmp);
        EXPECT_GT(c.Count, 5) << "level " << level;
        EXPECT_TRUE(c.OnlyFontColour) << "level " << level;
        // Supersampled text is a little larger than the plain extent.
        const int slack = level > 0 ? (1 << level) : 0;
        EXPECT_TRUE(Inside(c.Bounds, {20, 10, 20 + sz.cx + slack + 2, 10 + sz.cy + slack + 2})) << "level " << level;
        // The font's quality is back to the default afterwards.
        EXPECT_EQ(bmp.Font()->Quality, DEFAULT_QUALITY);
    }
}

TEST_F(TextOutput, RenderTextClampsTheLevelAndHonoursAlpha) {
    auto render = [&](int level, TColor32 colour) {
        bmp.Clear(kBackground);
        bmp.RenderText(5, 5, "Ab", level, colour);
        // Returns a copy, because the next call clears and redraws the same bitmap.
        return std::vector<TColor32>(bmp.Bits(), bmp.Bits() + bmp.Width() * bmp.Height());
    };
    // Levels are limited to the range -1 to 4, so 9 must render exactly like 4 and -2 like -1.
    EXPECT_EQ(render(9, 0xFFFF0000), render(4, 0xFFFF0000));
    EXPECT_EQ(render(-2, 0xFFFF0000), render(-1, 0xFFFF0000));
    // Half alpha: no pixel reaches the full colour.
    const auto half = render(0, 0x80FF0000);
    bool any = false;
    for (TColor32 p : half) {
        const std::uint32_t red = (p >> 16) & 0xFF;
        // Alpha 0x80 on black gives at most about 0x80 of red; the limit leaves one step for
        // rounding.
        EXPECT_LE(red, 0x81u);
        any |= red > 0;
    }
    EXPECT_TRUE(any);
    TBitmap32 empty;
    // A bitmap without pixels must be left as it is, without an error.
    empty.RenderText(0, 0, "x", 0, 0xFFFFFFFF);  // nothing to draw on
    EXPECT_TRUE(empty.Empty());
}

}  // namespace
}  // namespace tolvane::raster
