/*
 * Checks copying and tiling between TBitmap32 and Windows device contexts, loading bitmaps from
 * module resources, and carrying a font through Assign. The drawing tests aim at a Surface, whose
 * DIB memory is read directly, so they call GdiFlush before they look at drawn pixels. The
 * resource tests search the running executable itself, which must therefore be linked with bitmaps
 * 101, STRIPE and 201 to 208 and raw data 301 to 308, while id 999 must stay unused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <windows.h>

#include "Raster_Backends_Generic.h"
#include "Raster_Backends_VCL.h"
#include "Raster_Bitmap32.h"
#include "Raster_DrawingDC.h"
#include "Raster_Persistence.h"
#include "Raster_Resources.h"

using namespace tolvane::raster;

namespace {

// A 32-bit top-down DIB section with its own memory device context.
struct Surface {
    Surface(int w, int h) : width(w) {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        // A negative height makes the rows run from the top down, which the plain y * width + x
        // index in At relies on.
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        dc = CreateCompatibleDC(nullptr);
        section = CreateDIBSection(dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
        old = SelectObject(dc, section);
    }
    ~Surface() {
        // GDI does not delete a bitmap that is still selected into a device context, so the former
        // object goes back in first.
        SelectObject(dc, old);
        DeleteObject(section);
        DeleteDC(dc);
    }
    // 32-bit rows need no padding, so width is also the row stride. The top byte is masked off
    // because GDI does not maintain it as alpha.
    std::uint32_t At(int x, int y) const { return bits[y * width + x] & 0xFFFFFFu; }
    int width;
    HDC dc;
    HBITMAP section;
    HGDIOBJ old;
    std::uint32_t* bits = nullptr;
};

TEST(DeviceContext, CopiesBothWays) {
    Surface screen(8, 6);
    TBitmap32 b;
    DrawTo(b, screen.dc, 0, 0);  // empty: nothing, no failure
    EXPECT_EQ(screen.At(0, 0), 0u);
    b.SetSize(2, 2);
    b.Clear(0xFF203040u);
    DrawTo(b, screen.dc, 3, 2);
    // GDI may batch its calls; the flush makes the pixels arrive before the memory is read behind
    // its back.
    GdiFlush();
    EXPECT_EQ(screen.At(3, 2), 0x203040u);
    EXPECT_EQ(screen.At(4, 3), 0x203040u);
    EXPECT_EQ(screen.At(5, 3), 0u);

    TBitmap32 back;
    back.SetSize(4, 4);
    back.Clear(0);
    int changes = 0;
    TRect reported;
    // Attached after SetSize and Clear, so that only the Draw below is counted.
    back.OnAreaChanged = [&](TPersistent*, const TRect& r, std::uint32_t) {
        ++changes;
        reported = r;
    };
    // The destination rectangle comes first and the source second; the report must give the
    // destination one.
    Draw(back, {0, 0, 2, 2}, {3, 2, 5, 4}, screen.dc);
    EXPECT_EQ(back.Pixel(1, 1) & 0xFFFFFFu, 0x203040u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(reported, (TRect{0, 0, 2, 2}));

    // A bitmap on plain memory has no device context.
    TBitmap32 memory;
    memory.SetBackend(new TMemoryBackend());
    memory.SetSize(1, 1);
    EXPECT_THROW(DrawTo(memory, screen.dc, 0, 0), EIntfCastError);
}

TEST(DeviceContext, TilesCoverTheWholeRectangle) {
    Surface screen(2500, 4);
    TBitmap32 b;
    b.SetSize(5, 1);
    // Source pixel x holds (x + 1) * 0x10 in its low byte, so 0x10 to 0x50 name the source column
    // a screen pixel came from.
    for (std::int32_t x = 0; x < 5; ++x) b.SetPixel(x, 0, 0xFF000000u | TColor32(x + 1) * 0x10);
    TileTo(b, screen.dc, {0, 0, 2500, 4}, b.BoundsRect());
    GdiFlush();
    // Scale 500: columns 0..499 show source 0, 1024 (second tile) source 2,
    // 2499 (third tile) source 4.
    EXPECT_EQ(screen.At(0, 0), 0x10u);
    EXPECT_EQ(screen.At(1024, 3), 0x30u);
    // Column 2048 opens the third tile: 2048 / 500 falls in source column 4, hence 0x50.
    EXPECT_EQ(screen.At(2048, 0), 0x50u);
    EXPECT_EQ(screen.At(2499, 2), 0x50u);
}

}  // namespace

namespace {

TEST(Resources, BitmapsByIdAndName) {
    const HINSTANCE self = GetModuleHandleW(nullptr);
    for (int byName = 0; byName < 2; ++byName) {
        TBitmap32 b;
        int changes = 0;
        b.OnChange = [&](TPersistent*) { ++changes; };
        if (byName)
            LoadFromResourceName(b, self, L"STRIPE");
        else
            LoadFromResourceID(b, self, 101);
        ASSERT_EQ(b.Width(), 3);
        ASSERT_EQ(b.Height(), 2);
        EXPECT_EQ(b.Pixel(0, 0), 0xFF102030u) << "24-bit pixels arrive opaque";
        EXPECT_EQ(b.Pixel(2, 1), 0xFF010203u);
        EXPECT_GT(changes, 0);
    }
    TBitmap32 missing;
    int changes = 0;
    missing.OnChange = [&](TPersistent*) { ++changes; };
    EXPECT_THROW(LoadFromResourceID(missing, self, 999), EResNotFound);
    EXPECT_EQ(changes, 1) << "reported also on failure";
}

// Every kind of bitmap loads from a bitmap resource (a packed bitmap, its
// pixels right after the palette) to the pixels its file gives.
TEST(Resources, EveryKindAsResourceAndAsFile) {
    const HINSTANCE self = GetModuleHandleW(nullptr);
    // Bitmap resource 201 + i and raw file 301 + i hold the same picture, so the two loading paths
    // can be compared.
    for (int i = 0; i < 8; ++i) {
        TBitmap32 fromResource, fromFile;
        LoadFromResourceID(fromResource, self, 201 + i);
        HRSRC info = FindResourceW(self, MAKEINTRESOURCEW(301 + i), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
        ASSERT_NE(info, nullptr);
        const char* bytes = static_cast<const char*>(LockResource(LoadResource(self, info)));
        // The length is passed explicitly because the file bytes may contain zeros.
        TMemoryStream file(std::string(bytes, SizeofResource(self, info)));
        LoadFromStream(fromFile, file);
        ASSERT_EQ(fromResource.Width(), 7) << 201 + i;
        ASSERT_EQ(fromResource.Height(), 6) << 201 + i;
        EXPECT_TRUE(std::equal(fromResource.Bits(), fromResource.Bits() + 42, fromFile.Bits())) << 201 + i;
    }
    // The RLE8 bitmap's bottom row is palette entry 3 (written by
    // bitmap_fixtures.py: red 204, green 66, blue 159), opaque.
    TBitmap32 rle;
    LoadFromResourceID(rle, self, 201);
    EXPECT_EQ(rle.Pixel(0, 5), 0xFFCC429Fu);
}

}  // namespace

namespace {

TEST(Assign, Bitmap32TakesTheFont) {
    TBitmap32 a, b;
    a.SetSize(2, 2);
    TFont font;
    font.Name = L"Courier New";
    font.Height = -20;
    font.Style = 1;
    a.SetFont(font);
    Assign(b, &a);
    EXPECT_EQ(b.Font()->Name, L"Courier New");
    EXPECT_EQ(b.Font()->Height, -20);
    EXPECT_EQ(b.Font()->Style, 1u);
    // A bitmap on plain memory has no font to give or take: nothing fails.
    TBitmap32 memory;
    memory.SetBackend(new TMemoryBackend());
    EXPECT_NO_THROW(Assign(memory, &a));
    EXPECT_EQ(memory.Width(), 2);
}

}  // namespace
