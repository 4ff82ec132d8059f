// Platform-free logic of the controls: buffer sizing.
#include <gtest/gtest.h>

#include "Raster_ImageCore.h"

namespace tolvane::raster {
namespace {

// In these rows a side that the viewport exceeds becomes viewport plus oversize, 120 against 100
// giving 160. A side shrinks to the viewport when it is more than the oversize too large, 119
// against 160 giving 119. Anything between is kept, which spares a reallocation for small size
// changes, and the result is raised to at least 1.
TEST(ImageCore, BufferSizeFollowsTheViewportWithTheOversize) {
    struct Case {
        TSize32 buffer, view;
        std::int32_t oversize;
        TSize32 expected;
    };
    const Case cases[] = {
        {{0, 0}, {192, 192}, 40, {232, 232}},    // grows with the margin
        {{232, 232}, {100, 50}, 40, {100, 50}},  // more than the margin smaller: shrinks
        {{100, 50}, {120, 60}, 40, {160, 100}},
        {{160, 100}, {150, 90}, 40, {160, 100}},  // within the margin: kept
        {{160, 100}, {120, 60}, 40, {160, 100}},  // exactly the margin smaller: kept
        {{160, 100}, {119, 59}, 40, {119, 59}},
        {{10, 10}, {0, 0}, 0, {1, 1}},            // never below 1
        {{10, 10}, {-5, -5}, 0, {1, 1}},          // a negative viewport counts as 0
        {{0, 0}, {0, 0}, 40, {1, 1}},
    };
    for (const Case& c : cases) {
        const TSize32 got = FitBufferSize(c.buffer, c.view, c.oversize);
        EXPECT_EQ(got, c.expected) << c.buffer.cx << "x" << c.buffer.cy << " view " << c.view.cx << "x" << c.view.cy;
    }
}

}  // namespace
}  // namespace tolvane::raster

// ---- image geometry and stages on memory bitmaps ----

#include "Raster_Containers.h"
#include "Raster_Layers.h"

namespace tolvane::raster {
namespace {

// Insert pulls an index out of range to the nearest end, while Delete throws for one. The list
// goes from 1, 2 to 0, 1, 2 and then 0, 1, 2, 9, so Delete(4) fails and Delete(0) leaves 1, 2, 9.
TEST(PaintStages, InsertClampsDeleteChecks) {
    TPaintStages stages;
    stages.Add().Stage = 1;
    stages.Add().Stage = 2;
    EXPECT_EQ(stages.Insert(-3).Stage, 0u);
    EXPECT_EQ(stages[0].Stage, 0u);
    // A fresh stage runs at run time and not at design time unless the caller changes the flags.
    EXPECT_FALSE(stages[0].DsgnTime);
    EXPECT_TRUE(stages[0].RunTime);
    stages.Insert(stages.Count() + 5).Stage = 9;
    EXPECT_EQ(stages[stages.Count() - 1].Stage, 9u);
    try {
        stages.Delete(stages.Count());
        // Reached if Delete returns normally. Without it, a missing exception would let the test
        // pass unnoticed.
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Invalid stage index");
    }
    stages.Delete(0);
    EXPECT_EQ(stages[0].Stage, 1u);
    EXPECT_EQ(stages.Count(), 3);
}

class ImageView : public ::testing::Test {
protected:
    // A square 200 by 200 viewport makes the expected rectangles easy to derive. With the
    // rectangle list attached but empty, painting covers the whole control.
    void SetUp() override {
        view.Width = 200;
        view.Height = 200;
        view.InvalidRects = &rects;
        view.InitDefaultStages();
    }
    TCustomBitmap32 bitmap;
    TPersistent owner;
    TLayerCollection layers{&owner};
    TRectList rects;
    // The view is given pointers to the bitmap and the layers, so it is declared after them and
    // destroyed first.
    TImageView view{&bitmap, &layers};
};

// The mode fixes the size and the alignment then places it. Resize uses the smaller ratio: 100 by
// 50 gets min(2, 4) = 2, hence 200 by 100, and centring puts the top at (200 - 100) / 2 = 50.
// Optimal-scaled at factor 3 would need 300 by 150, which does not fit, so the fitted 200 by 100
// applies; at 1.5 the 150 by 75 fits and is kept.
TEST_F(ImageView, BitmapRectInEachScaleAndAlignment) {
    struct Case {
        TScaleMode mode;
        TBitmapAlign align;
        std::int32_t bw, bh;
        float scale;
        TRect expected;
    };
    const Case cases[] = {
        {smNormal, baTopLeft, 100, 50, 1, {0, 0, 100, 50}},
        {smNormal, baCenter, 100, 50, 1, {50, 75, 150, 125}},
        {smStretch, baTopLeft, 100, 50, 1, {0, 0, 200, 200}},
        {smResize, baTopLeft, 100, 50, 1, {0, 0, 200, 100}},
        {smResize, baCenter, 100, 50, 1, {0, 50, 200, 150}},
        {smResize, baCenter, 50, 100, 1, {50, 0, 150, 200}},
        {smScale, baTopLeft, 100, 50, 1.5f, {0, 0, 150, 75}},
        {smScale, baCenter, 100, 50, 0.5f, {75, 87, 125, 112}},  // 87.5 truncated
        {smOptimal, baTopLeft, 100, 50, 1, {0, 0, 100, 50}},   // smaller: 1:1
        {smOptimal, baTopLeft, 400, 100, 1, {0, 0, 200, 50}},  // larger: fitted
        {smOptimalScaled, baTopLeft, 100, 50, 3, {0, 0, 200, 100}},
        {smOptimalScaled, baTopLeft, 100, 50, 1.5f, {0, 0, 150, 75}},
        {smNormal, baCenter, 201, 50, 1, {0, 75, 201, 125}},  // (200 - 201) div 2 is 0
        {smNormal, baTile, 30, 20, 1, {0, 0, 30, 20}},
    };
    for (const Case& c : cases) {
        bitmap.SetSize(c.bw, c.bh);
        view.ScaleMode = c.mode;
        view.BitmapAlign = c.align;
        view.ScaleX = view.ScaleY = c.scale;
        // The settings are assigned directly to the view, so the test marks the cached mapping
        // stale itself.
        view.CacheValid = false;
        EXPECT_EQ(view.GetBitmapRect(), c.expected) << "mode " << c.mode << " align " << c.align;
    }
    view.BitmapAlign = baCustom;
    view.ScaleMode = smNormal;
    view.OffsetHorz = 10.5f;  // rounds half to even
    view.OffsetVert = -3.5f;
    bitmap.SetSize(10, 10);
    // Half to even sends 10.5 to 10 and -3.5 to -4, and the bitmap's 10 by 10 size is added to
    // those corners.
    EXPECT_EQ(view.GetBitmapRect(), (TRect{10, -4, 20, 6}));
    bitmap.SetSize(0, 0);
    // An empty bitmap yields the zero rectangle, whatever the custom offsets are.
    EXPECT_EQ(view.GetBitmapRect(), (TRect{0, 0, 0, 0}));
}

TEST_F(ImageView, MappingBetweenBitmapAndControl) {
    bitmap.SetSize(100, 50);
    view.ScaleMode = smResize;
    view.BitmapAlign = baCenter;
    // Here the scale is 2 and the shift is (0, 50), so (10, 10) becomes (20, 20 + 50). The way
    // back turns (21, 71) into 10.5 and drops the fraction. Points outside the picture are mapped
    // too, not clamped: y 0 gives (0 - 50) / 2 = -25.
    EXPECT_EQ(view.BitmapToControl(TPoint32{10, 10}), (TPoint32{20, 70}));
    EXPECT_EQ(view.ControlToBitmap(TPoint32{21, 71}), (TPoint32{10, 10}));
    EXPECT_EQ(view.ControlToBitmap(TPoint32{0, 0}), (TPoint32{0, -25}));
    // A bitmap shown with no width: the largest integer for that coordinate.
    view.ScaleMode = smScale;
    view.ScaleX = 0;
    view.CacheValid = false;
    EXPECT_EQ(view.ControlToBitmap(TPoint32{5, 5}).X, 2147483647);
    // 2147483647 has no exact float, so the floating-point overload is compared with the nearest
    // one, 2147483648.
    EXPECT_FLOAT_EQ(view.ControlToBitmap(TFloatPoint{5, 5}).X, 2147483648.0f);
}

TEST_F(ImageView, StagesPaintBackgroundBitmapAndLayers) {
    bitmap.SetSize(4, 4);
    bitmap.Clear(0xFFFF0000);
    view.Width = 20;
    view.Height = 10;
    view.Color = 0x00FF00;  // green in the framework's 0x00BBGGRR
    TCustomBitmap32 buffer;
    // The buffer is larger than the 20 by 10 control on both axes, and its fill colour reveals any
    // write past the control's edges.
    buffer.SetSize(30, 12);
    buffer.Clear(0xFF123456);
    TCustomLayer* shown = layers.Add<TCustomLayer>();
    TCustomLayer* hidden = layers.Add<TCustomLayer>();
    shown->OnPaint = [](TPersistent*, TCustomBitmap32* b) { b->FillRectS(10, 2, 12, 4, 0xFF0000FF); };
    // The hidden layer would paint white at (14, 2), so finding the green background there shows
    // that its handler was not called.
    hidden->OnPaint = [](TPersistent*, TCustomBitmap32* b) { b->FillRectS(14, 2, 16, 4, 0xFFFFFFFF); };
    hidden->SetVisible(false);
    view.PaintStagesOn(buffer, false);
    EXPECT_EQ(buffer.Pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(buffer.Pixel(3, 3), 0xFFFF0000u);
    EXPECT_EQ(buffer.Pixel(4, 3), 0xFF00FF00u);
    EXPECT_EQ(buffer.Pixel(19, 9), 0xFF00FF00u);
    EXPECT_EQ(buffer.Pixel(10, 2), 0xFF0000FFu);
    EXPECT_EQ(buffer.Pixel(14, 2), 0xFF00FF00u);
    EXPECT_EQ(buffer.Pixel(25, 5), 0xFF123456u);  // beyond the control: untouched
    EXPECT_EQ(buffer.Pixel(5, 11), 0xFF123456u);

    // With invalid rectangles only those are painted.
    buffer.Clear(0xFF123456);
    // The rectangle lies inside the bitmap and stops before (3, 3), which therefore keeps the fill
    // colour although the bitmap covers it.
    rects.Add({0, 0, 2, 2});
    view.PaintStagesOn(buffer, false);
    EXPECT_EQ(buffer.Pixel(1, 1), 0xFFFF0000u);
    EXPECT_EQ(buffer.Pixel(3, 3), 0xFF123456u);
    // Painting by rectangles narrows the clip. It has to end as the control's area, or later
    // drawing would stay confined to the last small rectangle.
    EXPECT_EQ(buffer.ClipRect(), (TRect{0, 0, 20, 10}));
}

TEST_F(ImageView, BackgroundMarginsStayInsideTheControl) {
    // The bitmap lies partly beyond the control's right edge: the left
    // margin would reach past the control and the right one has a negative
    // width.
    bitmap.SetSize(10, 10);
    bitmap.Clear(0xFFFF0000);
    view.Width = 100;
    view.Height = 100;
    view.BitmapAlign = baCustom;
    // The bitmap would occupy x 120..129, to the right of the 100 wide control, so the control
    // shows nothing but background.
    view.OffsetHorz = 120;
    view.OffsetVert = 20;
    // Red in the 0x00BBGGRR order, which appears as 0xFFFF0000 in the buffer.
    view.Color = 0x0000FF;
    TCustomBitmap32 buffer;
    buffer.SetSize(150, 150);
    buffer.Clear(0xFF123456);
    // The stage is called directly and not through the painting methods, so the mapping is
    // refreshed by hand first.
    view.UpdateCache();
    view.ExecClearBackgnd(buffer, 0);
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 150; ++x) {
            const bool inControl = x < 100 && y < 100;
            ASSERT_EQ(buffer.Pixel(x, y), inControl ? 0xFFFF0000u : 0xFF123456u) << x << "," << y;
        }
    // A destination smaller than the control is not written beyond its size.
    TCustomBitmap32 small;
    small.SetSize(30, 30);
    view.OffsetHorz = 5;
    view.CacheValid = false;
    view.UpdateCache();
    view.ExecClearBackgnd(small, 0);
    EXPECT_EQ(small.Pixel(0, 0), 0xFFFF0000u);
}

TEST_F(ImageView, TilingAnEmptyImageMapsTheAreaOnce) {
    view.BitmapAlign = baTile;
    view.Width = 0;
    view.Height = 0;
    // With an empty bitmap the tile step is zero and could not advance across the area, so one
    // rectangle is returned.
    const auto none = view.BitmapAreaToControl({0, 0, 5, 5}, 40, 40);
    EXPECT_EQ(none.size(), 1u);
    bitmap.SetSize(20, 20);
    view.Width = view.Height = 100;
    view.CacheValid = false;
    // Tiles of 20 start at 0, 20 and 40 within width 50 and at 0 and 20 within height 30, which
    // makes 3 * 2 = 6. Widening {2, 2, 4, 4} by 2 gives {0, 0, 6, 6}, and the last tile adds (40,
    // 20).
    const auto tiles = view.BitmapAreaToControl({2, 2, 4, 4}, 50, 30);
    // Columns 0..2, rows 0..1, each widened by the resampler width (1) + 1.
    ASSERT_EQ(tiles.size(), 6u);
    EXPECT_EQ(tiles[0], (TRect{0, 0, 6, 6}));
    EXPECT_EQ(tiles[5], (TRect{40, 20, 46, 26}));
}

TEST_F(ImageView, PaintToAZeroWidthRectangleUsesTheIdentity) {
    bitmap.SetSize(10, 10);
    // The extra custom stage makes the view call OnPaintStage in mid-paint, while the mapping for
    // the target rectangle is in force. Afterwards that mapping could no longer be observed.
    view.PaintStages.Add().Stage = PST_CUSTOM;
    float scale = -1, shift = -1;
    bool designOnlyRan = false;
    view.OnPaintStage = [&](TCustomBitmap32&, std::int32_t) {
        scale = view.CachedScaleX;
        shift = view.CachedShiftX;
    };
    view.OnFocusFrame = [&](TCustomBitmap32&, const TRect&, bool) { designOnlyRan = true; };
    TCustomBitmap32 dest;
    dest.SetSize(10, 10);
    view.PaintTo(dest, {5, 5, 5, 20});
    EXPECT_FLOAT_EQ(scale, 1);
    EXPECT_FLOAT_EQ(shift, 0);
    EXPECT_FALSE(designOnlyRan);  // the frames run at design time only
    // PaintTo leaves the cache marked stale so that its temporary mapping is not taken for the
    // control's own on the next paint.
    EXPECT_FALSE(view.CacheValid);
    // The 20 wide target for a 10 wide bitmap gives scale 2, and its left edge gives shift 4.
    view.PaintTo(dest, {4, 0, 24, 10});
    EXPECT_FLOAT_EQ(scale, 2);
    EXPECT_FLOAT_EQ(shift, 4);
}

}  // namespace
}  // namespace tolvane::raster
