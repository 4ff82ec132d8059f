// Screenshots under Wine: the areas of the modes, the refusals, the capture
// over two monitors fed through the display seam (one left of the primary,
// so the virtual screen starts at a negative x), a monitor that fails, the
// red frame and the cursor placed relative to the captured area, and the
// files SaveScreenshot leaves. The picture against a real screen grab is
// check_screenshot.py's.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "EScreenShot.h"
#include "ESysInfo.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Neither colour matches the red frame, the magenta or white cursor or the black of an uncopied
// area, so a pixel tells what was drawn last.
constexpr COLORREF kLeftColour = RGB(0, 0, 200);
constexpr COLORREF kRightColour = RGB(0, 160, 0);

// Two monitors side by side: (-200, 0)-(0, 300) and the primary (0, 0)-(400, 300).
// The "screen" is a memory context whose logical coordinates are virtual-screen ones.
class TTwoMonitors : public IScreenshotDisplay {
public:
    TTwoMonitors() {
        BITMAPINFO info{};
        // One bitmap holds both monitors: 200 + 400 columns by 300 rows.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), 600, 300, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        FBitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        FDC = CreateCompatibleDC(nullptr);
        FOld = SelectObject(FDC, FBitmap);
        // Maps logical x -200 to bitmap column 0. It must come before the fills, which already use
        // virtual-screen coordinates; without it the left monitor would fall outside the bitmap.
        SetWindowOrgEx(FDC, -200, 0, nullptr);
        Fill(RECT{-200, 0, 0, 300}, kLeftColour);
        Fill(RECT{0, 0, 400, 300}, kRightColour);
    }
    ~TTwoMonitors() override {
        // GDI does not delete a bitmap that is still selected, so the old one goes back in before
        // the context and the bitmap are deleted.
        SelectObject(FDC, FOld);
        DeleteDC(FDC);
        DeleteObject(FBitmap);
    }
    RECT VirtualScreen() override { return {-200, 0, 400, 300}; }
    std::vector<RECT> MonitorParts(const RECT& clip) override {
        std::vector<RECT> parts;
        for (const RECT& m : {RECT{-200, 0, 0, 300}, RECT{0, 0, 400, 300}}) {
            RECT part;
            // IntersectRect returns FALSE for an empty overlap, so monitors outside the area give
            // no part. The area (-100, 10)-(100, 110) gives (-100, 10)-(0, 110) and (0, 10)-(100,
            // 110), left one first.
            if (IntersectRect(&part, &m, &clip)) parts.push_back(part);
        }
        return parts;
    }
    HDC GetScreenDC() override {
        // Calls count from 1, so FailingCall = 0 lets every request succeed and 1 makes the first
        // one fail.
        ++Asked;
        return Asked == FailingCall ? nullptr : FDC;
    }
    void ReleaseScreenDC(HDC dc) override {
        // Only counts; the context lives until the destructor. A null handle is not counted, so
        // Released shows how many contexts that were really handed out came back.
        if (dc == FDC) ++Released;
    }
    void Fill(const RECT& r, COLORREF colour) {
        HBRUSH b = CreateSolidBrush(colour);
        FillRect(FDC, &r, b);
        DeleteObject(b);
    }

    int Asked = 0, Released = 0, FailingCall = 0;

private:
    HBITMAP FBitmap;
    HDC FDC;
    HGDIOBJ FOld;
};

// Installs a display for one test and takes it out again even when an ASSERT leaves early. Declare
// it after the display, so that it is destroyed first and no pointer to a dead object stays
// installed.
class TDisplayScope {
public:
    explicit TDisplayScope(IScreenshotDisplay* d) { SetScreenshotDisplay(d); }
    ~TDisplayScope() { SetScreenshotDisplay(nullptr); }
};

struct TPixel {
    std::uint8_t r, g, b;
    bool operator==(const TPixel&) const = default;
};

// The picture's pixel at (X, Y) from its top-left corner.
TPixel PixelAt(const TRGBPicture& p, int x, int y) {
    // Rows are stored from the bottom up and pixels blue first: in a picture 300 high, y = 0 reads
    // row 299. Coordinates are not checked.
    const std::uint8_t* q = p.Bits.data() + std::size_t(p.Height - 1 - y) * p.Stride() + std::size_t(x) * 3;
    return {q[2], q[1], q[0]};
}

// Brings a COLORREF into the same form as PixelAt, so that the two compare channel by channel.
TPixel Of(COLORREF c) { return {GetRValue(c), GetGValue(c), GetBValue(c)}; }

constexpr TPixel kRed{255, 0, 0};
constexpr TPixel kBlack{0, 0, 0};
constexpr TPixel kWhite{255, 255, 255};
constexpr TPixel kMagenta{255, 0, 255};

// A 16 by 16 cursor of one colour (no transparent pixel) with its hot spot at (5, 7).
HCURSOR ColourCursor() {
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 16, 16, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // A row is 16 * 3 = 48 bytes, already a multiple of four, so there is no padding and the
    // pixels can be filled as one run.
    for (int i = 0; i < 16 * 16; ++i) {
        auto* p = static_cast<std::uint8_t*>(bits) + i * 3;
        p[0] = 255, p[1] = 0, p[2] = 255;
    }
    // A mask bit of 0 means opaque. 16 by 16 bits fill the 32 bytes.
    const std::uint8_t zeros[32] = {};
    HBITMAP mask = CreateBitmap(16, 16, 1, 1, zeros);
    // FALSE asks for a cursor; for an icon Windows would ignore the hot spot (5, 7) and use the
    // centre.
    ICONINFO ii{FALSE, 5, 7, mask, colour};
    HCURSOR cursor = CreateIconIndirect(&ii);
    // CreateIconIndirect makes its own copies, so both bitmaps can go at once.
    DeleteObject(mask);
    DeleteObject(colour);
    return cursor;
}

// A 16 by 16 monochrome cursor, all white (AND 0, XOR 1), hot spot (2, 3).
HCURSOR MonochromeCursor() {
    std::uint8_t andPlane[32], xorPlane[32];
    std::memset(andPlane, 0, sizeof andPlane);
    std::memset(xorPlane, 0xFF, sizeof xorPlane);
    return CreateCursor(GetModuleHandleW(nullptr), 2, 3, 16, 16, andPlane, xorPlane);
}

// Frees the screenshot at the end of the scope, also after a failed ASSERT. The handle may be
// null, as it is for refused areas.
struct TShot {
    TScreeenshotHandle handle;
    explicit TShot(TScreeenshotHandle h) : handle(h) {}
    ~TShot() { FreeScreenshot(handle); }
};

std::wstring TempName(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // GetTempPathW ends the directory with a backslash, so the name can follow directly.
    return std::wstring(dir) + name;
}

bool FileExists(const std::wstring& name) { return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST(ScreenshotArea, ModesSelectTheirAreas) {
    RECT r;
    // r is not initialised, so the call has to set all four sides even when there is nothing to
    // take.
    GetScreenshotRect(ssNone, r);
    EXPECT_TRUE(r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0);
    // The test display of the test command is one 1280 by 1024 screen.
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    // With a single screen the primary and the desktop are the same area, and setting the 0x80 bit
    // must not change it.
    for (std::uint8_t mode : {std::uint8_t(ssPrimary), std::uint8_t(ssDesktop), std::uint8_t(0x80 | ssDesktop)}) {
        GetScreenshotRect(mode, r);
        EXPECT_TRUE(r.left == 0 && r.top == 0 && r.right == cx && r.bottom == cy) << int(mode);
    }
    // A popup without a border, so the window's rectangle is exactly what is asked for: 37 + 120 =
    // 157 and 41 + 90 = 131.
    HWND w = CreateWindowExW(0, L"STATIC", L"area", WS_POPUP | WS_VISIBLE, 37, 41, 120, 90, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_TRUE(w);
    for (std::uint8_t mode : {std::uint8_t(ssApplication), std::uint8_t(0x80 | ssApplication)}) {
        GetScreenshotRect(mode, r);
        EXPECT_TRUE(r.left == 37 && r.top == 41 && r.right == 157 && r.bottom == 131) << int(mode);
    }
    DestroyWindow(w);
    // With its window gone the application has no area left, and the result must be empty rather
    // than the last rectangle.
    GetScreenshotRect(ssApplication, r);
    EXPECT_TRUE(r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0);
    GetScreenshotRect(0x80, r);
    EXPECT_TRUE(r.right == 0 && r.bottom == 0);
    // 0x87 is 7 with the 0x80 bit set: the bit must not let an unknown mode through.
    for (std::uint8_t mode : {std::uint8_t(7), std::uint8_t(0x7F), std::uint8_t(0x87)}) {
        try {
            GetScreenshotRect(mode, r);
            ADD_FAILURE() << int(mode);
        } catch (const EAssertionFailed& e) {
            EXPECT_EQ(std::u16string(e.Message()).substr(0, 17), u"Assertion failure") << int(mode);
        }
    }
}

TEST(ScreenshotArea, AreasTooSmallOrTooLargeGiveNoScreenshot) {
    struct Case {
        const char* name;
        RECT rect;
        bool taken;
    } cases[] = {
        {"empty", {0, 0, 0, 0}, false},
        {"one pixel wide", {10, 10, 11, 200}, false},
        {"one pixel high", {10, 10, 200, 11}, false},
        {"inverted", {50, 50, 10, 10}, false},
        {"the whole 32-bit plane", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false},
        {"a huge window of another process", {-20000, -20000, 40000, 40000}, false},
        {"two by two", {5, 5, 7, 7}, true},
        {"partly off every monitor", {-50, -50, 60, 40}, true},
    };
    // Two pixels each way is the least that is taken. The large cases test the arithmetic: INT_MAX
    // - INT_MIN does not fit in 32 bits, and 60000 by 60000 pixels at three bytes each come to
    // 10.8 thousand million bytes.
    for (const Case& c : cases) {
        TShot shot(TakeScreenshot(c.rect, nullptr, POINT{1, 1}, nullptr));
        EXPECT_EQ(shot.handle != nullptr, c.taken) << c.name;
    }
}

TEST(ScreenshotCapture, TwoMonitorsWithANegativeOriginFrameAndCursorInPlace) {
    TTwoMonitors monitors;
    TDisplayScope scope(&monitors);
    // The window is never shown; only its rectangle counts, since the pixels come from the test
    // display.
    HWND w = CreateWindowExW(0, L"STATIC", L"framed", WS_POPUP, 50, 60, 100, 80, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(w);
    HCURSOR cursor = ColourCursor();
    ASSERT_TRUE(cursor);
    RECT area;
    // Goes through the installed display, so the scope has to exist by now. The assertion shows
    // that the test monitors are used and not the real screen.
    GetScreenshotRect(ssDesktop, area);
    ASSERT_EQ(area.left, -200);
    TShot shot(TakeScreenshot(area, w, POINT{100, 100}, cursor));
    ASSERT_TRUE(shot.handle);
    // One context per monitor part, and each given back.
    EXPECT_EQ(monitors.Asked, 2);
    EXPECT_EQ(monitors.Released, 2);
    const TRGBPicture p = ReadBitmapPicture(shot.handle->Bitmap);
    ASSERT_EQ(p.Width, 600);
    ASSERT_EQ(p.Height, 300);
    // Both monitor pictures, next to each other.
    EXPECT_EQ(PixelAt(p, 0, 0), Of(kLeftColour));
    EXPECT_EQ(PixelAt(p, 199, 299), Of(kLeftColour));
    EXPECT_EQ(PixelAt(p, 200, 0), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 599, 299), Of(kRightColour));
    // The window (50, 60)-(150, 140) lies at (250, 60) in the picture: two
    // red rings, nothing red inside them or where the virtual screen's left
    // counted twice would put them (x 450).
    for (int y = 60; y < 140; ++y) {
        EXPECT_EQ(PixelAt(p, 250, y), kRed) << y;
        EXPECT_EQ(PixelAt(p, 349, y), kRed) << y;
    }
    for (int x = 250; x < 350; ++x) {
        EXPECT_EQ(PixelAt(p, x, 60), kRed) << x;
        EXPECT_EQ(PixelAt(p, x, 139), kRed) << x;
    }
    // The second ring is at x 251. Pixel 252 is already inside and 249 still outside, which fixes
    // the frame at two pixels, drawn inwards.
    EXPECT_EQ(PixelAt(p, 251, 100), kRed);
    EXPECT_EQ(PixelAt(p, 252, 80), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 249, 100), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 450, 100), Of(kRightColour));
    // The cursor (16 by 16, hot spot (5, 7)) at (100, 100): from (295, 93) to (310, 108).
    EXPECT_EQ(PixelAt(p, 295, 93), kMagenta);
    EXPECT_EQ(PixelAt(p, 310, 108), kMagenta);
    // The left edge is 100 + 200 - 5 = 295 and the top 100 - 7 = 93. These four points lie one
    // pixel beyond each side, so the cursor is neither shifted nor scaled.
    EXPECT_EQ(PixelAt(p, 294, 100), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 300, 92), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 311, 100), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 300, 109), Of(kRightColour));
    DestroyCursor(cursor);
    DestroyWindow(w);
}

TEST(ScreenshotCapture, AFailingMonitorStaysBlackAndTheOtherIsTaken) {
    TTwoMonitors monitors;
    // The left part is asked for first, so this makes the left monitor fail.
    monitors.FailingCall = 1;
    TDisplayScope scope(&monitors);
    TShot shot(TakeScreenshot(RECT{-100, 10, 100, 110}, nullptr, POINT{1, 1}, nullptr));
    ASSERT_TRUE(shot.handle);
    const TRGBPicture p = ReadBitmapPicture(shot.handle->Bitmap);
    ASSERT_EQ(p.Width, 200);
    // Columns 0 to 99 belong to the failed monitor. They must be black, not leftover memory, and
    // the right part must keep its place from column 100 on.
    EXPECT_EQ(PixelAt(p, 0, 0), kBlack);
    EXPECT_EQ(PixelAt(p, 99, 99), kBlack);
    EXPECT_EQ(PixelAt(p, 100, 0), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 199, 99), Of(kRightColour));
    EXPECT_EQ(monitors.Asked, 2);
    // The request that failed gave no context, so there is only one to give back.
    EXPECT_EQ(monitors.Released, 1);
}

TEST(ScreenshotCapture, AMonochromeCursorIsDrawn32By32AtItsHotSpot) {
    TTwoMonitors monitors;
    TDisplayScope scope(&monitors);
    HCURSOR cursor = MonochromeCursor();
    ASSERT_TRUE(cursor);
    // Area (0, 0)-(200, 100), cursor at (50, 40): square from (48, 37) to (79, 68).
    TShot shot(TakeScreenshot(RECT{0, 0, 200, 100}, nullptr, POINT{50, 40}, cursor));
    ASSERT_TRUE(shot.handle);
    const TRGBPicture p = ReadBitmapPicture(shot.handle->Bitmap);
    // The hot spot is subtracted unscaled although the cursor is drawn at twice its size: 50 - 2 =
    // 48 and 40 - 3 = 37, and the far corner is 31 further, at (79, 68).
    EXPECT_EQ(PixelAt(p, 48, 37), kWhite);
    EXPECT_EQ(PixelAt(p, 79, 68), kWhite);
    EXPECT_EQ(PixelAt(p, 47, 50), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 80, 50), Of(kRightColour));
    EXPECT_EQ(PixelAt(p, 60, 69), Of(kRightColour));
    DestroyCursor(cursor);
}

TEST(ScreenshotCapture, ZeroCursorAndPositionAreTheCurrentOnes) {
    TTwoMonitors monitors;
    TDisplayScope scope(&monitors);
    HCURSOR cursor = ColourCursor();
    // Makes this the thread's current cursor, so the null cursor passed below has a known one to
    // stand for.
    SetCursor(cursor);
    POINT now;
    ASSERT_TRUE(GetCursorPos(&now));
    TShot shot(TakeScreenshot(RECT{0, 0, 50, 50}, nullptr, POINT{0, 0}, nullptr));
    ASSERT_TRUE(shot.handle);
    EXPECT_EQ(shot.handle->Cursor, GetCursor());
    EXPECT_EQ(shot.handle->CursorPos.x, now.x);
    EXPECT_EQ(shot.handle->CursorPos.y, now.y);
    // Given ones stay.
    TShot given(TakeScreenshot(RECT{0, 0, 50, 50}, nullptr, POINT{0, 9}, cursor));
    // Only a point with both coordinates zero means the current position; (0, 9) has a zero x and
    // is still taken as given.
    EXPECT_EQ(given.handle->CursorPos.y, 9);
    EXPECT_EQ(given.handle->Cursor, cursor);
    // The cursor must no longer be in use when it is destroyed.
    SetCursor(nullptr);
    DestroyCursor(cursor);
}

TEST(ScreenshotFiles, NoneWritesNoFileAndAnExistingFileIsNotOverwritten) {
    const std::wstring name = TempName(L"tolvane-screenshot-none.png");
    // A file left by an earlier run would make the checks below fail.
    DeleteFileW(name.c_str());
    RECT r;
    GetScreenshotRect(ssNone, r);
    TShot none(TakeScreenshot(r, nullptr, POINT{0, 0}, nullptr));
    EXPECT_EQ(none.handle, nullptr);
    // Saving a null handle must do nothing: no exception and no empty file.
    SaveScreenshot(none.handle, std::u16string(name.begin(), name.end()), true);
    EXPECT_FALSE(FileExists(name));

    TTwoMonitors monitors;
    TDisplayScope scope(&monitors);
    TShot shot(TakeScreenshot(RECT{0, 0, 20, 20}, nullptr, POINT{1, 1}, nullptr));
    SaveScreenshot(shot.handle, std::u16string(name.begin(), name.end()), true);
    EXPECT_TRUE(FileExists(name));
    // The name is taken by the first save, so the second has to raise instead of replacing the
    // picture.
    EXPECT_THROW(SaveScreenshot(shot.handle, std::u16string(name.begin(), name.end()), true), EFCreateError);
    DeleteFileW(name.c_str());
}

namespace {
void FailingPNG(TStream&, const TIndexedPicture&) { throw EPNGError(u"injected"); }
}  // namespace

TEST(ScreenshotFiles, AnEmptyResultFileIsDeleted) {
    const std::wstring name = TempName(L"tolvane-screenshot-empty.png");
    DeleteFileW(name.c_str());
    TTwoMonitors monitors;
    TDisplayScope scope(&monitors);
    TShot shot(TakeScreenshot(RECT{0, 0, 20, 20}, nullptr, POINT{1, 1}, nullptr));
    ASSERT_TRUE(shot.handle);
    // A picture that cannot be read: neither PNG nor BMP writes a byte.
    DeleteObject(shot.handle->Bitmap);
    // Cleared so that freeing the shot does not meet the handle of a bitmap already deleted.
    shot.handle->Bitmap = nullptr;
    // The injected writer rules out the PNG and the missing bitmap rules out the fallback. The
    // error has to reach the caller, and the file created for the picture must be gone by then.
    EXPECT_ANY_THROW(SaveScreenshot(shot.handle, std::u16string(name.begin(), name.end()), true, &FailingPNG));
    EXPECT_FALSE(FileExists(name));
}
