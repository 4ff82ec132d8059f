// The paint box in a real window: what its owner draws reaches the screen,
// its buffer follows the viewport with the oversize margin, and the repaint
// modes route the buffer's changes.
#include <gtest/gtest.h>

#include "Raster_Image.h"
#include "ScreenTestUtil.h"

namespace tolvane::raster {
namespace {

using test::CaptureClient;
using test::PumpMessages;
using test::THostWindow;

// The handler is set before the box gets its parent, so the first paint already goes through it.
// The count of exactly one also catches a redundant repaint on creation.
TEST(PaintBox, OwnerPaintReachesTheScreen) {
    THostWindow host(200, 120);
    TPaintBox32 box;
    box.SetBounds(20, 10, 100, 60);
    int paints = 0;
    box.OnPaintBuffer = [&](TPersistent* sender) {
        EXPECT_EQ(sender, &box);
        ++paints;
        box.Buffer()->Clear(0xFF2060A0);
        box.Buffer()->FillRectS(10, 0, 30, box.Height(), 0xFFE0C020);
    };
    box.SetParentWindow(host.Handle());
    PumpMessages();
    EXPECT_EQ(paints, 1);

    const test::TCapture cap = CaptureClient(host.Handle());
    // Bar columns 10..29 of the box, background elsewhere, the host outside.
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 200; ++x) {
            std::uint32_t expected = 0x404040;
            // The box covers host pixels 20..119 by 10..69. Its bar starts at box column 10, hence
            // host column 20 + 10 = 30, and ends before 50. The captured values carry no alpha
            // byte.
            if (x >= 20 && x < 120 && y >= 10 && y < 70) expected = (x >= 30 && x < 50) ? 0xE0C020 : 0x2060A0;
            ASSERT_EQ(cap.At(x, y), expected) << "at " << x << "," << y;
        }
    }

    // Invalidating redraws the buffer once more through the owner.
    box.Invalidate();
    PumpMessages();
    EXPECT_EQ(paints, 2);
    EXPECT_TRUE(box.BufferValid());
}

// The first size shows a margin of 40: 192 + 40 = 232. A side that outgrows the buffer gets the
// margin added, one that falls more than the margin below it shrinks to the exact size, and
// anything between leaves the buffer alone.
TEST(PaintBox, BufferFollowsTheViewportWithItsOversize) {
    TPaintBox32 box;  // created at 192 x 192
    EXPECT_EQ(box.Buffer()->Width(), 232);
    EXPECT_EQ(box.Buffer()->Height(), 232);
    THostWindow host(300, 300);
    box.SetParentWindow(host.Handle());
    struct Step {
        int w, h, bw, bh;
    };
    // Each row depends on the buffer left by the row before, so the order matters. From 100 x 50,
    // a view of 120 x 60 outgrows both sides and gives 160 x 100, which then serves the next two
    // sizes. In the last row the width 200 exceeds 160 and becomes 240, while the height 10 is
    // below 100 - 40 = 60 and becomes 10.
    const Step steps[] = {{100, 50, 100, 50}, {120, 60, 160, 100}, {150, 90, 160, 100}, {155, 100, 160, 100},
                          {200, 10, 240, 10}};
    for (const Step& s : steps) {
        box.SetBounds(0, 0, s.w, s.h);
        PumpMessages(10);
        EXPECT_EQ(box.Width(), s.w);
        EXPECT_EQ(box.Buffer()->Width(), s.bw) << s.w << "x" << s.h;
        EXPECT_EQ(box.Buffer()->Height(), s.bh) << s.w << "x" << s.h;
    }
    // A negative margin is stored as 0, and the width drops from 240 to 200 without a further
    // resize.
    box.SetBufferOversize(-5);
    EXPECT_EQ(box.BufferOversize(), 0);
    // Without an oversize the buffer shrinks to the viewport at once.
    EXPECT_EQ(box.Buffer()->Width(), 200);
    EXPECT_EQ(box.Buffer()->Height(), 10);
}

TEST(PaintBox, ResizeRepaintsEverythingAndShowsTheNewSize) {
    THostWindow host(200, 120);
    TPaintBox32 box;
    box.SetBounds(0, 0, 40, 40);
    box.OnPaintBuffer = [&](TPersistent*) { box.Buffer()->Clear(0xFF00FF00); };
    box.SetParentWindow(host.Handle());
    PumpMessages();
    box.SetBounds(0, 0, 150, 100);
    PumpMessages();
    const test::TCapture cap = CaptureClient(host.Handle());
    // Pixel (149, 99) is the last one inside the enlarged box; its right and lower neighbours must
    // still show the host's background.
    EXPECT_EQ(cap.At(149, 99), 0x00FF00u);
    EXPECT_EQ(cap.At(150, 99), 0x404040u);
    EXPECT_EQ(cap.At(149, 100), 0x404040u);
}

TEST(PaintBox, DirectModeCopiesOnlyTheChangedArea) {
    THostWindow host(120, 80);
    TPaintBox32 box;
    box.SetBounds(0, 0, 100, 60);
    // The handler draws nothing on purpose, so a repaint cannot replace the pixels that the test
    // puts into the buffer itself.
    box.OnPaintBuffer = [&](TPersistent*) {};
    box.Buffer()->Clear(0xFF000080);
    box.SetParentWindow(host.Handle());
    PumpMessages();
    box.SetRepaintMode(rmDirect);
    // Any paint still waiting after the mode switch is handled here; left pending, it could later
    // copy the whole buffer and hide what the direct copy did.
    PumpMessages();
    // Pixels changed behind the control's back: only the reported area shows.
    box.Buffer()->BeginUpdate();
    box.Buffer()->FillRect(0, 0, 100, 60, 0xFF800000);
    // The update bracket keeps the fill from reporting its own area. Without it the whole box
    // would turn red and the checks outside the small square would fail.
    box.Buffer()->EndUpdate();
    box.Buffer()->Changed({10, 10, 20, 20}, AREA_RECT);
    // No messages are pumped after the report, so the copy must reach the screen within the
    // Changed call instead of waiting for a paint.
    const test::TCapture cap = CaptureClient(host.Handle());
    EXPECT_EQ(cap.At(15, 15), 0x800000u);
    EXPECT_EQ(cap.At(5, 5), 0x000080u);
    EXPECT_EQ(cap.At(25, 25), 0x000080u);
    EXPECT_EQ(box.InvalidRects()->Count(), 0);
}

TEST(PaintBox, ControlMessages) {
    THostWindow host(120, 80);
    TPaintBox32 box;
    box.SetParentWindow(host.Handle());
    // A nonzero answer tells Windows that the background is dealt with, so it is not erased before
    // the buffer is copied over it.
    EXPECT_EQ(SendMessageW(box.Handle(), WM_ERASEBKGND, 0, 0), 1);
    EXPECT_EQ(SendMessageW(box.Handle(), WM_GETDLGCODE, 0, 0) & DLGC_WANTARROWS, 0);
    // The options change while the window exists, and the next WM_GETDLGCODE has to reflect them
    // without the window being created anew.
    box.Options = pboWantArrowKeys | pboAutoFocus;
    EXPECT_NE(SendMessageW(box.Handle(), WM_GETDLGCODE, 0, 0) & DLGC_WANTARROWS, 0);

    int enters = 0, leaves = 0, downs = 0;
    box.OnMouseEnter = [&](TPersistent*) { ++enters; };
    box.OnMouseLeave = [&](TPersistent*) { ++leaves; };
    box.OnMouseDown = [&](TPersistent*, TMouseButton b, TShiftState s, std::int32_t x, std::int32_t y) {
        ++downs;
        EXPECT_EQ(b, mbLeft);
        EXPECT_TRUE(s & ssLeft);
        EXPECT_EQ(x, 5);
        EXPECT_EQ(y, 6);
    };
    // SendMessageW returns only after the window procedure has run, so the counters can be checked
    // straight away. The enter event has to be derived from the first move.
    SendMessageW(box.Handle(), WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
    EXPECT_TRUE(box.MouseInControl());
    EXPECT_EQ(enters, 1);
    SendMessageW(box.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 6));
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(GetFocus(), box.Handle());  // auto focus
    SendMessageW(box.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(5, 6));
    // The leave message is sent by hand, so the test need not move the real cursor.
    SendMessageW(box.Handle(), WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(box.MouseInControl());
    EXPECT_EQ(leaves, 1);
}

}  // namespace
}  // namespace tolvane::raster

namespace tolvane::raster {
namespace {

TEST(PaintBox, OptimizerCopiesOnlyTheChangedAreas) {
    test::THostWindow host(220, 120);
    TPaintBox32 box;
    box.SetBounds(0, 0, 200, 100);
    int barX = 10, oldBarX = -1;
    // Only the first paint clears the buffer. Later ones erase the old bar and draw the new one,
    // so other pixels persist between paints, and a negative oldBarX means there is no bar to
    // erase.
    bool first = true;
    box.OnPaintBuffer = [&](TPersistent*) {
        TBitmap32* b = box.Buffer();
        if (first) {
            b->Clear(0xFF203040);
            first = false;
        } else if (oldBarX >= 0) {
            b->FillRectS(oldBarX, 20, oldBarX + 10, 40, 0xFF203040);
        }
        b->FillRectS(barX, 20, barX + 10, 40, 0xFFFFFF00);
    };
    box.SetRepaintMode(rmOptimizer);
    box.SetParentWindow(host.Handle());
    test::PumpMessages();
    EXPECT_EQ(test::CaptureClient(host.Handle()).At(15, 30), 0xFFFF00u);

    // The first optimised paint still carries the reset of the optimiser
    // (everything); later ones copy only what was reported.
    oldBarX = barX;
    barX = 50;
    box.Invalidate();
    test::PumpMessages();
    EXPECT_EQ(test::CaptureClient(host.Handle()).At(55, 30), 0xFFFF00u);

    // Pixels changed without a report are not copied; the moved bar is.
    box.Buffer()->SetPixel(150, 80, 0xFFFF00FF);
    oldBarX = barX;
    barX = 100;
    // This report covers only the new bar, columns 100 to 109. The check at (55, 30) therefore
    // also needs the area of the handler's erasing fill to reach the screen.
    box.Buffer()->Changed({100, 20, 110, 40}, AREA_RECT);
    box.Invalidate();
    test::PumpMessages();
    const test::TCapture cap = test::CaptureClient(host.Handle());
    EXPECT_EQ(cap.At(55, 30), 0x203040u);
    EXPECT_EQ(cap.At(105, 30), 0xFFFF00u);
    EXPECT_EQ(cap.At(150, 80), 0x203040u);
    // A full invalidation copies everything.
    box.ForceFullInvalidate();
    test::PumpMessages();
    // The stray pixel is still in the buffer because the handler no longer clears it and neither
    // bar touches (150, 80).
    EXPECT_EQ(test::CaptureClient(host.Handle()).At(150, 80), 0xFF00FFu);
}

}  // namespace
}  // namespace tolvane::raster

namespace tolvane::raster {
namespace {

TEST(PaintBox, AssignToHandsOverBufferAndSettings) {
    TPaintBox32 a, b;
    a.SetBounds(0, 0, 30, 20);
    a.Buffer()->Clear(0xFF336699);
    a.SetBufferOversize(7);
    a.Options = pboAutoFocus;
    // A waiting rectangle is added first so that the zero count in the target proves it was left
    // out of the assignment.
    a.InvalidRects()->Add({1, 2, 3, 4});
    int overlays = 0;
    a.OnGDIOverlay = [&](TPersistent*) { ++overlays; };
    a.AssignTo(b);
    EXPECT_EQ(b.Buffer()->Width(), a.Buffer()->Width());
    EXPECT_EQ(b.Buffer()->Pixel(5, 5), 0xFF336699u);
    EXPECT_EQ(b.BufferOversize(), 7);
    EXPECT_EQ(b.Options, pboAutoFocus);
    EXPECT_EQ(b.InvalidRects()->Count(), 0);  // pending rectangles stay with their control
    // Calling the target's handler raises the counter captured by the source's lambda, which shows
    // that the event itself was handed over.
    b.OnGDIOverlay(&b);
    EXPECT_EQ(overlays, 1);
}

}  // namespace
}  // namespace tolvane::raster
