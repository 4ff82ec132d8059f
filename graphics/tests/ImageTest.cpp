// The image control in a real window: each scale and alignment mode shows
// the bitmap in the expected rectangle, and a layer moved with the repaint
// optimiser leaves the same screen as a full repaint.
#include <gtest/gtest.h>

#include "Raster_Image.h"
#include "ScreenTestUtil.h"

namespace tolvane::raster {
namespace {

using test::CaptureClient;
using test::PumpMessages;
using test::THostWindow;

constexpr std::uint32_t kBack = 0x0000C0;       // the control's colour on screen (0x00RRGGBB)
constexpr std::int32_t kBackColor = 0xC00000;   // the same as framework colour (0x00BBGGRR)
// Opaque, and seen on screen as 0xE0E020. It differs from kBack in all three channels, so the two
// cannot be confused.
constexpr TColor32 kPicture = 0xFFE0E020;

TEST(Image, EachScaleAndAlignmentShowsTheExpectedRectangle) {
    // The host is larger than the control, which sits at (10, 10). Captured positions therefore
    // need 10 added on both axes.
    THostWindow host(220, 220);
    struct Case {
        TScaleMode mode;
        TBitmapAlign align;
        std::int32_t bw, bh;
        // The offsets matter for the custom alignment row, and the other rows leave them at zero.
        float scale, offX, offY;
        TRect expected;
    };
    const Case cases[] = {
        {smNormal, baTopLeft, 100, 50, 1, 0, 0, {0, 0, 100, 50}},
        {smNormal, baCenter, 100, 50, 1, 0, 0, {50, 75, 150, 125}},
        {smStretch, baTopLeft, 100, 50, 1, 0, 0, {0, 0, 200, 200}},
        {smResize, baCenter, 100, 50, 1, 0, 0, {0, 50, 200, 150}},
        {smScale, baTopLeft, 40, 30, 2, 0, 0, {0, 0, 80, 60}},
        {smOptimal, baCenter, 400, 100, 1, 0, 0, {0, 75, 200, 125}},
        {smOptimalScaled, baTopLeft, 50, 20, 3, 0, 0, {0, 0, 150, 60}},
        {smNormal, baCustom, 30, 30, 1, 60, 70, {60, 70, 90, 100}},
    };
    for (const Case& c : cases) {
        // A new control for each row keeps settings from leaking between cases. It is destroyed at
        // the end of the iteration, before its host window.
        TImage32 image;
        image.SetBounds(10, 10, 200, 200);
        image.SetColor(kBackColor);
        image.Bitmap()->SetSize(c.bw, c.bh);
        image.Bitmap()->Clear(kPicture);
        image.SetScaleMode(c.mode);
        image.SetBitmapAlign(c.align);
        image.SetScale(c.scale);
        image.SetOffsetHorz(c.offX);
        image.SetOffsetVert(c.offY);
        // The parent comes last, after bitmap, mode and offsets, so the first paint already uses
        // the complete settings.
        image.SetParentWindow(host.Handle());
        // The paint message has to be handled before the screen is captured.
        PumpMessages();
        const test::TCapture cap = CaptureClient(host.Handle());
        for (int y = 0; y < 200; y += 1)
            for (int x = 0; x < 200; x += 1) {
                const TRect& e = c.expected;
                // Right and bottom are exclusive, so a rectangle {0, 0, 100, 50} ends at pixel
                // (99, 49).
                const bool inside = x >= e.Left && x < e.Right && y >= e.Top && y < e.Bottom;
                ASSERT_EQ(cap.At(10 + x, 10 + y), inside ? 0xE0E020u : kBack)
                    << "mode " << c.mode << " align " << c.align << " at " << x << "," << y;
            }
    }
}

TEST(Image, TiledBitmapFillsTheControl) {
    THostWindow host(120, 80);
    TImage32 image;
    image.SetBounds(0, 0, 100, 70);
    image.Bitmap()->SetSize(30, 20);
    image.Bitmap()->Clear(0xFF000000);
    image.Bitmap()->FillRect(0, 0, 1, 1, 0xFFFFFFFF);  // a mark at each tile's corner
    image.SetBitmapAlign(baTile);
    image.SetParentWindow(host.Handle());
    PumpMessages();
    const test::TCapture cap = CaptureClient(host.Handle());
    // The steps equal the tile size, so the loops visit tile corners: x 0, 30, 60, 90 and y 0, 20,
    // 40, 60. The last column and row are cut off by the 100 by 70 control but still show their
    // marks. The black neighbour proves that the mark stays one pixel wide.
    for (int ty = 0; ty < 70; ty += 20)
        for (int tx = 0; tx < 100; tx += 30) {
            EXPECT_EQ(cap.At(tx, ty), 0xFFFFFFu) << tx << "," << ty;
            EXPECT_EQ(cap.At(tx + 1, ty), 0x000000u);
        }
}

// A layer that paints a box; moving it reports the change.
class TBoxLayer : public TCustomLayer {
public:
    using TCustomLayer::TCustomLayer;
    // The collection creates layers through this function, which is why the result of
    // Add(TBoxLayer::Class) can be cast to TBoxLayer.
    static TCustomLayer* Make(TLayerCollection* c) { return new TBoxLayer(c); }
    static const TLayerClass Class;
    // Painted as it stands, in buffer coordinates, without applying a viewport scale or shift.
    TRect Box{10, 10, 40, 30};
    TColor32 Colour = 0xFFFF8000;
    void MoveTo(std::int32_t x, std::int32_t y) {
        // Shifting by the difference keeps the size: {10, 10, 40, 30} moved to (37, 21) becomes
        // {37, 21, 67, 41}.
        Box = ShiftRect(Box, x - Box.Left, y - Box.Top);
        // Called after the box has its new place, so that the repaint it triggers draws the layer
        // there. Assigning Box directly reports nothing.
        Changed();
    }
    void Paint(TCustomBitmap32* buffer) override { buffer->FillRectS(Box, Colour); }
};
const TLayerClass TBoxLayer::Class = {"TBoxLayer", TBoxLayer::Make};

// Runs the optimiser through a series of moves, captures the screen, then forces a full repaint
// and compares the two captures pixel by pixel.
TEST(Image, MovingLayerWithTheOptimizerMatchesAFullRepaint) {
    THostWindow host(220, 160);
    TImage32 image;
    image.SetBounds(0, 0, 200, 150);
    image.Bitmap()->SetSize(200, 150);
    // Red is x and green is y, so no two pixels share a colour. Content left behind or copied to
    // the wrong place cannot match by chance.
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            image.Bitmap()->SetPixel(x, y, 0xFF000000u | static_cast<std::uint32_t>(x << 16 | y << 8 | (x ^ y)));
    image.SetRepaintMode(rmOptimizer);
    auto* layer = static_cast<TBoxLayer*>(image.Layers()->Add(TBoxLayer::Class));
    auto* still = static_cast<TBoxLayer*>(image.Layers()->Add(TBoxLayer::Class));
    // Set before the control has a window, so the first paint shows this box and no change report
    // is needed.
    still->Box = {150, 100, 170, 120};
    still->Colour = 0xFF0080FF;
    image.SetParentWindow(host.Handle());
    PumpMessages();
    layer->Changed();
    PumpMessages();

    int paints = 0, partial = 0;
    // Installed after the first paints, so that the initial full repaint is not counted. A clip
    // smaller than the control's 30000 pixels counts as partial.
    image.OnPaintStage = [&](TPersistent*, TCustomBitmap32* buffer, std::uint32_t) {
        ++paints;
        const TRect& c = buffer->ClipRect();
        if ((c.Right - c.Left) * (c.Bottom - c.Top) < 200 * 150) ++partial;
    };
    image.PaintStages().Add().Stage = PST_CUSTOM;
    // The path mixes far jumps with a move of one pixel, (90, 60) to (91, 61), where the old and
    // new boxes overlap almost entirely.
    const std::pair<int, int> path[] = {{37, 21}, {90, 60}, {91, 61}, {140, 95}, {5, 110}, {160, 2}};
    for (const auto& [x, y] : path) {
        layer->MoveTo(x, y);
        // Pumping after every move gives each one its own repaint instead of merging them into one
        // larger region.
        PumpMessages();
    }
    EXPECT_GT(paints, 0);
    EXPECT_GT(partial, 0);  // the optimiser repainted parts only
    // Has to be taken before ForceFullInvalidate, which would overwrite whatever the partial
    // repaints left on screen.
    const test::TCapture optimized = CaptureClient(host.Handle());
    image.ForceFullInvalidate();
    PumpMessages();
    const test::TCapture full = CaptureClient(host.Handle());
    int differing = 0;
    for (std::size_t i = 0; i < full.Pixels.size(); ++i) differing += optimized.Pixels[i] != full.Pixels[i];
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(full.At(165, 5), 0xFF8000u);   // the layer at its last place
    EXPECT_EQ(full.At(155, 105), 0x0080FFu); // the other layer
    EXPECT_EQ(full.At(50, 15), (50u << 16) | (15u << 8) | (50u ^ 15u));  // the bitmap where it was first
}

TEST(Image, BitmapChangesRepaintInEveryMode) {
    for (TRepaintMode mode : {rmFull, rmDirect, rmOptimizer}) {
        THostWindow host(120, 80);
        TImage32 image;
        image.SetBounds(0, 0, 100, 60);
        image.SetRepaintMode(mode);
        image.Bitmap()->SetSize(50, 30);
        image.Bitmap()->Clear(0xFF000000);
        image.SetScaleMode(smStretch);
        image.SetParentWindow(host.Handle());
        PumpMessages();
        // Drawn after the first paint and with no explicit invalidation, so the bitmap's own
        // change report must lead to the repaint. The 50 by 30 bitmap is stretched by 2.
        image.Bitmap()->FillRectS(10, 10, 20, 20, 0xFFFFFFFF);  // shown at (20..40, 20..40)
        PumpMessages();
        const test::TCapture cap = CaptureClient(host.Handle());
        EXPECT_EQ(cap.At(30, 30), 0xFFFFFFu) << "mode " << mode;
        EXPECT_EQ(cap.At(50, 50), 0x000000u) << "mode " << mode;
    }
}

TEST(Image, UpdatesPairAndScaleLimits) {
    TImage32 image;
    // A zero scale would make mapping back to the bitmap divide by zero, so the setter raises it
    // to 0.001 on both axes.
    image.SetScale(0);
    EXPECT_FLOAT_EQ(image.ScaleX(), 0.001f);
    EXPECT_FLOAT_EQ(image.ScaleY(), 0.001f);
    int changes = 0;
    image.OnChange = [&](TPersistent*) { ++changes; };
    image.BeginUpdate();
    image.Changed();
    EXPECT_EQ(changes, 0);
    // EndUpdate does not raise the held-back change by itself: the count reaches 1 through the
    // Changed call that follows.
    image.EndUpdate();
    image.Changed();
    EXPECT_EQ(changes, 1);
    EXPECT_THROW(image.EndUpdate(), EAssertionFailed);
    // Setting the handler stores it in the bitmap and counts as a change of the control.
    image.SetOnPixelCombine([](TColor32, TColor32&, TColor32) {});
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(image.Bitmap()->OnPixelCombine);
}

TEST(Image, LayersGetTheMouseAndAreDrawnOverTheBitmap) {
    THostWindow host(120, 80);
    TImage32 image;
    image.SetBounds(0, 0, 100, 60);
    image.SetParentWindow(host.Handle());
    auto* layer = static_cast<TBoxLayer*>(image.Layers()->Add(TBoxLayer::Class));
    // Without this option the layer is passed over when the control looks for a mouse target.
    layer->SetMouseEvents(true);
    TCustomLayer* pressed = nullptr;
    image.OnMouseDown = [&](TPersistent*, TMouseButton, TShiftState, std::int32_t, std::int32_t, TCustomLayer* l) {
        pressed = l;
    };
    // SendMessage returns after the window has handled the message, so the results can be checked
    // without pumping. The point is in client coordinates and lies inside the default box.
    SendMessageW(image.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 20));
    EXPECT_EQ(pressed, layer);
    EXPECT_EQ(image.Layers()->MouseListener(), layer);
    // Window capture brings the button release to the control even when the pointer has left it.
    // It must end together with the layer's listener role.
    EXPECT_EQ(GetCapture(), image.Handle());
    SendMessageW(image.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(20, 20));
    EXPECT_EQ(image.Layers()->MouseListener(), nullptr);
    EXPECT_NE(GetCapture(), image.Handle());
}

}  // namespace
}  // namespace tolvane::raster
