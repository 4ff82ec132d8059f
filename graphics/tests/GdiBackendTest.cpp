/*
 * Checks the bitmap backend that keeps its pixels in a GDI section, from first allocation through
 * resizing, failure and replacement. The tests reach it through the bitmap's own methods, through
 * casts of its Backend() and through queried interfaces, so the lifetimes of handles, canvas and
 * backend object all come into play. Pixels are written from one side and read from the other, CPU
 * access against GDI drawing, with GdiFlush between the two. Where a backend is swapped, the tests
 * also follow its reference count and check that the pixels come across.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <new>
#include <vector>

#include "Raster_Backends_Generic.h"
#include "Raster_Backends_VCL.h"
#include "Raster_Bitmap32.h"

using namespace tolvane::raster;

namespace {

// A new bitmap already has a GDI backend but no section or device context. Both exist from the
// first non-empty SetSize until a side becomes zero.
TEST(GdiBackend, BitmapHasSectionAndContextWhileNonEmpty) {
    TBitmap32 b;
    ASSERT_NE(dynamic_cast<TGDIBackend*>(b.Backend()), nullptr);
    EXPECT_EQ(b.Handle(), nullptr);
    EXPECT_EQ(b.BitmapHandle(), nullptr);
    EXPECT_TRUE(b.Empty());

    int handleChanges = 0;
    b.OnHandleChanged = [&](TPersistent*) { ++handleChanges; };
    b.SetSize(10, 7);
    EXPECT_NE(b.Handle(), nullptr);
    EXPECT_NE(b.BitmapHandle(), nullptr);
    EXPECT_NE(b.Bits(), nullptr);
    EXPECT_FALSE(b.Empty());
    EXPECT_GE(handleChanges, 1);
    const BITMAPINFO info = b.BitmapInfo();
    EXPECT_EQ(info.bmiHeader.biSize, 40u);
    // Positive width, negative height: a negative biHeight makes row 0 the first row in memory,
    // matching the bitmap's own indexing. The image size is 10 * 7 pixels * 4 bytes = 280, with no
    // row padding at 32 bits.
    EXPECT_EQ(info.bmiHeader.biWidth, 10);
    EXPECT_EQ(info.bmiHeader.biHeight, -7) << "top-down section";
    EXPECT_EQ(info.bmiHeader.biBitCount, 32);
    EXPECT_EQ(info.bmiHeader.biSizeImage, 280u);
    // The section has to be selected into the context, otherwise drawing through Handle() would
    // not reach these pixels.
    EXPECT_EQ(GetCurrentObject(b.Handle(), OBJ_BITMAP), b.BitmapHandle());

    // The section is the pixel memory: GDI sees what the bitmap writes.
    b.Clear(0xFF102030);
    b.SetPixel(3, 2, 0xFFAABBCC);
    GdiFlush();
    // COLORREF stores red in the low byte while TColor32 has it in bits 16 to 23, so the expected
    // value is rebuilt with RGB() from the separate channels: 0xFFAABBCC gives AA, BB, CC.
    EXPECT_EQ(GetPixel(b.Handle(), 3, 2), RGB(0xAA, 0xBB, 0xCC));
    EXPECT_EQ(GetPixel(b.Handle(), 0, 0), RGB(0x10, 0x20, 0x30));

    // One zero side is enough to free the section, yet the other side keeps the requested value,
    // so Empty() cannot be replaced by a test of Height().
    b.SetSize(0, 5);
    EXPECT_EQ(b.Handle(), nullptr);
    EXPECT_EQ(b.BitmapHandle(), nullptr);
    EXPECT_EQ(b.Bits(), nullptr);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Height(), 5);
}

TEST(GdiBackend, OversizedSectionIsRefused) {
    TBitmap32 b;
    b.SetSize(4, 4);
    // 65536 * 65536 is 2^32 pixels, a count that wraps to 0 in 32 bits, and 2^34 bytes. The
    // request has to fail as an allocation error and leave the bitmap at 0 by 0, not at its former
    // 4 by 4.
    EXPECT_THROW(b.SetSize(65536, 65536), std::bad_alloc);
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.Handle(), nullptr);
    EXPECT_EQ(b.Bits(), nullptr);
    // A refused size leaves the object usable: the next reasonable SetSize allocates again.
    b.SetSize(2, 2);
    EXPECT_NE(b.Handle(), nullptr);
}

TEST(GdiBackend, CanvasFollowsTheDeviceContext) {
    TBitmap32 b;
    b.SetSize(8, 8);
    // The canvas is created by the first call of Canvas(), so asking CanvasAllocated() must come
    // before it.
    EXPECT_FALSE(b.CanvasAllocated());
    TCanvas* canvas = b.Canvas();
    EXPECT_TRUE(b.CanvasAllocated());
    EXPECT_EQ(canvas->Handle(), b.Handle());
    EXPECT_EQ(b.Canvas(), canvas) << "the same canvas on later calls";

    int changes = 0;
    b.OnChange = [&](TPersistent*) { ++changes; };
    canvas->Changed();
    EXPECT_EQ(changes, 1) << "a canvas change is a change of the bitmap";

    // Resizing replaces the context the canvas was bound to. The pointer held in canvas is stale
    // from here on, and the next Canvas() call makes one for the new handle.
    b.SetSize(16, 16);
    EXPECT_FALSE(b.CanvasAllocated()) << "freed by the bitmap on resize";
    EXPECT_EQ(b.Canvas()->Handle(), b.Handle());
    b.DeleteCanvas();
    EXPECT_FALSE(b.CanvasAllocated());
    // The handler captures a local counter that is destroyed before b, so it is detached while
    // both still exist.
    b.OnChange = nullptr;
}

TEST(GdiBackend, FontChangesAreAnnounced) {
    TBitmap32 b;
    TFont font;
    font.Name = L"Courier New";
    font.Height = -20;
    b.SetFont(font);
    EXPECT_EQ(b.Font()->Name, L"Courier New");
    EXPECT_EQ(b.Font()->Height, -20);

    auto* backend = dynamic_cast<TGDIBackend*>(b.Backend());
    int fontChanges = 0;
    backend->SetOnFontChange([&](TPersistent*) { ++fontChanges; });
    // The bitmap's font reports its own changes, which the backend passes on to the font handler.
    b.Font()->Changed();
    EXPECT_EQ(fontChanges, 1);
    backend->SetOnFontChange(nullptr);
}

TEST(GdiBackend, SwitchingKeepsPixels) {
    TCustomBitmap32 b;
    b.SetSize(10, 10);
    // The unsigned product wraps and the remainder stays below 0xFFFFFF, so adding it to
    // 0xFF000000 cannot carry into alpha. The scattered colours make a misplaced pixel show up.
    for (int i = 0; i < 100; ++i) b.Bits()[i] = 0xFF000000u + TColor32(i * 2654435761u % 0xFFFFFF);
    const std::vector<TColor32> before(b.Bits(), b.Bits() + 100);
    // Constructing a backend with a bitmap attaches it at once and copies the pixels over. The
    // bitmap then holds the one reference, so there is no delete here.
    auto* gdi = new TGDIBackend(&b);
    EXPECT_EQ(b.Backend(), gdi);
    EXPECT_EQ(std::vector<TColor32>(b.Bits(), b.Bits() + 100), before);
    EXPECT_EQ(gdi->RefCount(), 1);

    // Any interface of the backend can be had from the bitmap, and a held
    // interface keeps the backend alive past its detachment.
    TInterfacePtr<IBackendDeviceContext> dc;
    ASSERT_EQ(b.QueryInterface(IID_IBackendDeviceContext, dc.Out()), QI_OK);
    EXPECT_EQ(gdi->RefCount(), 2);
    // Attaching another backend drops the bitmap's reference, 2 to 1, and clears the owner. The
    // last reference is dc, so gdi must not be used after the Reset below.
    new TMemoryBackend(&b);
    EXPECT_EQ(std::vector<TColor32>(b.Bits(), b.Bits() + 100), before);
    EXPECT_EQ(gdi->RefCount(), 1);
    EXPECT_EQ(gdi->Owner(), nullptr);
    dc.Reset();

    // A bitmap whose backend lacks the services raises the cast error.
    TBitmap32 m;
    new TMemoryBackend(&m);
    EXPECT_THROW(m.Canvas(), EIntfCastError);
    EXPECT_THROW(m.Handle(), EIntfCastError);
    EXPECT_NO_THROW(m.DeleteCanvas());
}

TEST(GdiBackend, EnsureBackendSupportSwitchesAndRestores) {
    TBitmap32 g;
    g.SetSize(3, 3);
    // A non-null dummy value, never dereferenced, proves that the call itself writes null when no
    // switch was needed.
    TCustomBackend* released = reinterpret_cast<TCustomBackend*>(1);
    TCustomBackend* const original = g.Backend();
    EnsureBackendSupport(g, {IID_IPaintSupport, IID_IBackendDeviceContext}, 1, false, released);
    EXPECT_EQ(released, nullptr);
    EXPECT_EQ(g.Backend(), original);

    TCustomBitmap32 b;
    b.SetSize(4, 4);
    b.Clear(0xFF123456);
    TCustomBackend* const memory = b.Backend();
    // The memory backend lacks these interfaces, so it is replaced and handed back in released.
    // The caller keeps it for RestoreSwappedBackend.
    EnsureBackendSupport(b, {IID_IBackendDeviceContext, IID_IBackendCanvas}, 0, false, released);
    ASSERT_EQ(released, memory);
    ASSERT_NE(dynamic_cast<TGDIBackend*>(b.Backend()), nullptr);
    EXPECT_EQ(b.Pixel(3, 3), 0xFF123456u);
    // Work through the device context, then put the memory backend back.
    TInterfacePtr<IBackendDeviceContext> dc;
    ASSERT_EQ(b.QueryInterface(IID_IBackendDeviceContext, dc.Out()), QI_OK);
    HBRUSH brush = CreateSolidBrush(RGB(0, 255, 0));
    RECT r{0, 0, 2, 2};
    FillRect(dc->GetHandle(), &r, brush);
    DeleteObject(brush);
    GdiFlush();
    // The interface holds a reference to the GDI backend and is given up before that backend is
    // swapped out.
    dc.Reset();
    RestoreSwappedBackend(b, released);
    EXPECT_EQ(b.Backend(), memory);
    EXPECT_EQ(memory->RefCount(), 1);
    // FillRect covers 0..1 on both axes. Alpha is masked off because GDI does not maintain that
    // byte.
    EXPECT_EQ(b.Pixel(0, 0) & 0x00FFFFFFu, 0x0000FF00u);
    EXPECT_EQ(b.Pixel(3, 3), 0xFF123456u);

    // A destructive switch drops the pixels; an empty list counts as unsupported.
    EnsureBackendSupport(b, {}, 0, true, released);
    EXPECT_EQ(released, memory);
    EXPECT_EQ(b.Width(), 0);
    RestoreSwappedBackend(b, released);
    EXPECT_EQ(b.Backend(), memory);
}

TEST(GdiBackend, DrawingBetweenContexts) {
    TBitmap32 src, dst;
    src.SetSize(4, 4);
    dst.SetSize(8, 8);
    src.Clear(0xFF0000FF);
    src.SetPixel(0, 0, 0xFFFF0000);
    dst.Clear(0xFF000000);

    auto* dstBackend = dynamic_cast<TGDIBackend*>(dst.Backend());
    std::vector<TRect> areas;
    dst.OnAreaChanged = [&](TPersistent*, const TRect& a, std::uint32_t) { areas.push_back(a); };
    // Destination rectangle first, then source: the red source pixel (0, 0) lands on (2, 2), the
    // blue (3, 3) on (5, 5), and (1, 1) stays black.
    dstBackend->Draw({2, 2, 6, 6}, {0, 0, 4, 4}, src.Handle());
    GdiFlush();
    EXPECT_EQ(dst.Pixel(2, 2) & 0x00FFFFFFu, 0x00FF0000u);
    EXPECT_EQ(dst.Pixel(5, 5) & 0x00FFFFFFu, 0x000000FFu);
    EXPECT_EQ(dst.Pixel(1, 1), 0xFF000000u);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0], (TRect{2, 2, 6, 6}));

    // Measuring reports the area without drawing.
    dst.BeginMeasuring([&](TPersistent*, const TRect& a, std::uint32_t) { areas.push_back(a); });
    dstBackend->Draw({0, 0, 1, 1}, {0, 0, 1, 1}, src.Handle());
    dst.EndMeasuring();
    EXPECT_EQ(dst.Pixel(0, 0), 0xFF000000u);
    EXPECT_EQ(areas.back(), (TRect{0, 0, 1, 1}));

    auto* srcBackend = dynamic_cast<TGDIBackend*>(src.Backend());
    dst.Clear(0xFF000000);
    // The whole 4 by 4 source placed at (4, 4) fills 4..7. The rectangle overload further down
    // stretches one red pixel over 8 by 8, so even (7, 0) turns red.
    srcBackend->DrawTo(dst.Handle(), 4, 4);
    GdiFlush();
    EXPECT_EQ(dst.Pixel(4, 4) & 0x00FFFFFFu, 0x00FF0000u);
    EXPECT_EQ(dst.Pixel(7, 7) & 0x00FFFFFFu, 0x000000FFu);
    EXPECT_EQ(dst.Pixel(3, 3) & 0x00FFFFFFu, 0u);
    srcBackend->DrawTo(dst.Handle(), TRect{0, 0, 8, 8}, TRect{0, 0, 1, 1});
    GdiFlush();
    EXPECT_EQ(dst.Pixel(7, 0) & 0x00FFFFFFu, 0x00FF0000u);
    dst.OnAreaChanged = nullptr;
}

TEST(GdiBackend, SystemColoursResolve) {
    // The high bit marks a system colour whose index is in the low bits. It has to resolve to the
    // same value as the colour GetSysColor returns for that index.
    EXPECT_EQ(ToColor32(static_cast<std::int32_t>(0x80000000u | COLOR_WINDOW)),
              ToColor32(static_cast<std::int32_t>(GetSysColor(COLOR_WINDOW))));
}

}  // namespace
