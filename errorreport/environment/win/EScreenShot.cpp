/*
 * Captures an area of the screen into a 24-bit bitmap and writes it to a stream or a new file.
 * GetScreenshotRect turns a mode into a rectangle, TakeScreenshot copies each monitor's part of it
 * and then draws the window frame and the cursor, and WriteScreenshot or SaveScreenshot encodes
 * the result until FreeScreenshot releases it. Screen access goes through the display interface,
 * whose installed instance is shared by the whole unit. Small owner classes release the GDI
 * objects, and the order of their declarations matters because GDI objects must be deselected
 * before they are deleted.
 */
#include "EScreenShot.h"

#include <algorithm>
#include <memory>

#include "ECompatibilityWin.h"
#include "ESysInfo.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// ---- the system's display

BOOL CALLBACK AddMonitorPart(HMONITOR, HDC, LPRECT part, LPARAM data) {
    // The enumeration passes no device context, so part is the monitor's intersection with the
    // clip in virtual-screen coordinates. Returning TRUE keeps the enumeration going.
    reinterpret_cast<std::vector<RECT>*>(data)->push_back(*part);
    return TRUE;
}

class TSystemDisplay : public IScreenshotDisplay {
public:
    RECT VirtualScreen() override {
        const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
        // The CX and CY metrics are sizes, not edges, so they are added to the origin. With a
        // 1920-pixel monitor to the left of an equal primary one, left is -1920, the width 3840
        // and right 1920.
        return {left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN), top + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }
    std::vector<RECT> MonitorParts(const RECT& clip) override {
        std::vector<RECT> parts;
        EnumDisplayMonitors(nullptr, &clip, AddMonitorPart, reinterpret_cast<LPARAM>(&parts));
        return parts;
    }
    HDC GetScreenDC() override { return GetDC(nullptr); }
    void ReleaseScreenDC(HDC dc) override { ReleaseDC(nullptr, dc); }
};

TSystemDisplay gSystemDisplay;
// Null selects gSystemDisplay. An installed display is not owned here and must outlive its
// installation.
IScreenshotDisplay* gDisplay = nullptr;

// ---- owners of GDI objects

struct TDCDeleter {
    // For contexts made by CreateCompatibleDC; those from GetDC go back through ReleaseDC instead,
    // which is TScreenDC's part.
    void operator()(HDC dc) const noexcept { DeleteDC(dc); }
};
using TMemoryDC = std::unique_ptr<std::remove_pointer_t<HDC>, TDCDeleter>;
struct TObjectDeleter {
    void operator()(void* object) const noexcept { DeleteObject(static_cast<HGDIOBJ>(object)); }
};
using TGdiObject = std::unique_ptr<void, TObjectDeleter>;

// Selects an object into a context for the owner's life.
class TSelection {
public:
    // Declare it after the object it selects: destruction runs in reverse, so the old object is
    // back in the context before the selected one is deleted.
    TSelection(HDC dc, HGDIOBJ object) : FDC(dc), FOld(SelectObject(dc, object)) {}
    ~TSelection() { SelectObject(FDC, FOld); }
    TSelection(const TSelection&) = delete;
    TSelection& operator=(const TSelection&) = delete;

private:
    HDC FDC;
    HGDIOBJ FOld;
};

class TScreenDC {
public:
    explicit TScreenDC(IScreenshotDisplay& display) : FDisplay(display), FDC(display.GetScreenDC()) {
        // A throw from the constructor means the destructor does not run, so a null context is not
        // passed to ReleaseScreenDC.
        if (!FDC) RaiseLastOSError(ERROR_DC_NOT_FOUND);
    }
    ~TScreenDC() { FDisplay.ReleaseScreenDC(FDC); }
    TScreenDC(const TScreenDC&) = delete;
    TScreenDC& operator=(const TScreenDC&) = delete;
    HDC Get() const { return FDC; }

private:
    IScreenshotDisplay& FDisplay;
    HDC FDC;
};

// The largest picture taken: its rows are counted in 32 bits by GDI.
constexpr std::int64_t kMaxPictureBytes = 0x7FFFFFFF;

// Copies one part of the screen (virtual-screen coordinates) into the
// picture's context at (X, Y); raises when the screen cannot be read.
void CapturePart(IScreenshotDisplay& display, const RECT& part, HDC target, int x, int y) {
    TScreenDC screen(display);
    const int w = part.right - part.left, h = part.bottom - part.top;
    TMemoryDC memory(CreateCompatibleDC(screen.Get()));
    OSCheck(memory != nullptr);
    // Made from the screen's context, not from memory: a new memory context holds a monochrome
    // bitmap, and a bitmap compatible with it would lose the colours.
    TGdiObject bitmap(CreateCompatibleBitmap(screen.Get(), w, h));
    OSCheck(bitmap != nullptr);
    TSelection selectBitmap(memory.get(), static_cast<HGDIOBJ>(bitmap.get()));
    // A palette-based screen: the system palette, up to 256 entries.
    TGdiObject palette;
    HPALETTE oldPalette = nullptr;
    if (GetDeviceCaps(screen.Get(), RASTERCAPS) & RC_PALETTE) {
        // Mirrors LOGPALETTE, which declares room for a single entry, with space for 256.
        struct {
            WORD version, count;
            PALETTEENTRY entries[256];
        } logical{0x300, 0, {}};
        logical.count = WORD(std::min<UINT>(256, GetSystemPaletteEntries(screen.Get(), 0, 256, logical.entries)));
        if (logical.count != 0) {
            palette.reset(CreatePalette(reinterpret_cast<LOGPALETTE*>(&logical)));
            if (palette) {
                // The palette has to be selected and realized before the copy, so that the memory
                // context maps colour indexes as the screen does.
                oldPalette = SelectPalette(memory.get(), static_cast<HPALETTE>(palette.get()), FALSE);
                RealizePalette(memory.get());
            }
        }
    }
    const BOOL copied = BitBlt(memory.get(), 0, 0, w, h, screen.Get(), part.left, part.top, SRCCOPY);
    if (copied) BitBlt(target, x, y, w, h, memory.get(), 0, 0, SRCCOPY);
    // Restores the old palette before OSCheck can throw, because leaving the function deletes the
    // new one, which must not still be selected.
    if (oldPalette) SelectPalette(memory.get(), oldPalette, FALSE);
    OSCheck(copied != FALSE);
}

void DrawFrame(HDC dc, const TScreenshotRecord& shot) {
    RECT r;
    if (!shot.Window || !GetWindowRect(shot.Window, &r)) return;
    // GetWindowRect answers in screen coordinates and Shift turns them into picture coordinates.
    // With a captured area starting at (100, 50), a window at (120, 70) is framed from (20, 20).
    OffsetRect(&r, shot.ShiftX, shot.ShiftY);
    TGdiObject red(CreateSolidBrush(RGB(255, 0, 0)));
    if (!red) return;
    FrameRect(dc, &r, static_cast<HBRUSH>(red.get()));
    // FrameRect draws a border one pixel wide; the second one, a pixel further in, makes it two.
    InflateRect(&r, -1, -1);
    FrameRect(dc, &r, static_cast<HBRUSH>(red.get()));
}

void DrawCursor(HDC dc, const TScreenshotRecord& shot) {
    ICONINFO info{};
    if (!shot.Cursor || !GetIconInfo(shot.Cursor, &info)) return;
    // GetIconInfo creates new bitmaps that the caller must delete, so both get owners at once. A
    // null colour bitmap is fine, as unique_ptr skips its deleter.
    TGdiObject mask(info.hbmMask), colour(info.hbmColor);
    // Stays 32 by 32 for a monochrome cursor, which has no colour bitmap to measure.
    int w = 32, h = 32;
    BITMAP b;
    if (info.hbmColor && GetObjectW(info.hbmColor, sizeof b, &b) == sizeof b) w = b.bmWidth, h = b.bmHeight;
    // The hotspot is the pixel that points, so the image starts that far up and left. Position
    // 500, shift -100 and hotspot 5 give x = 395.
    const int x = shot.CursorPos.x + shot.ShiftX - int(info.xHotspot);
    const int y = shot.CursorPos.y + shot.ShiftY - int(info.yHotspot);
    DrawIconEx(dc, x, y, shot.Cursor, w, h, 0, nullptr, DI_NORMAL);
}

// The picture's bitmap: a 24-bit DIB section of W by H pixels, black.
HBITMAP CreatePicture(int w, int h) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A positive height makes the rows run bottom-up in memory.
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // With no file mapping given, the system allocates the pixel memory and DeleteObject on the
    // bitmap frees it, so the bits pointer need not be kept.
    return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
}

// The file of SaveScreenshot: made exclusively, cut at SetSize.
class TScreenshotFile : public TStream {
    TOLVANE_CLASS(TScreenshotFile, TStream)

public:
    // Takes over the handle and closes it on destruction.
    explicit TScreenshotFile(HANDLE handle) : FHandle(handle) {}
    ~TScreenshotFile() override { CloseHandle(FHandle); }
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        std::int64_t done = 0;
        while (done < count) {
            // WriteFile counts in 32 bits, so large buffers go out in pieces of at most 1 GiB: 2.5
            // GiB takes three calls.
            const DWORD piece = DWORD(std::min<std::int64_t>(count - done, 1 << 30));
            DWORD put = 0;
            // Stopping on a write of zero bytes prevents an endless loop. The caller sees the
            // failure as a count smaller than it asked for.
            if (!WriteFile(FHandle, static_cast<const char*>(buffer) + done, piece, &put, nullptr) || put == 0) break;
            done += put;
        }
        return done;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        LARGE_INTEGER distance, position;
        distance.QuadPart = offset;
        const DWORD method = origin == soBeginning ? FILE_BEGIN : origin == soCurrent ? FILE_CURRENT : FILE_END;
        if (!SetFilePointerEx(FHandle, distance, &position, method)) return -1;
        return position.QuadPart;
    }
    // SetEndOfFile cuts or extends at the file pointer, hence the seek first. Afterwards the old
    // position is restored, but not beyond the new end: from position 500, a size of 200 leaves
    // 200 and a size of 800 leaves 500.
    void SetSize(std::int64_t newSize) override {
        const std::int64_t position = Position();
        if (Seek(newSize, soBeginning) != newSize || !SetEndOfFile(FHandle)) throw EWriteError("Stream write error");
        Seek(std::min(position, newSize), soBeginning);
    }

private:
    HANDLE FHandle;
};

}  // namespace

IScreenshotDisplay& ScreenshotDisplay() { return gDisplay ? *gDisplay : gSystemDisplay; }

void SetScreenshotDisplay(IScreenshotDisplay* display) { gDisplay = display; }

void GetScreenshotRect(std::uint8_t mode, RECT& rect) {
    // Cleared first so that a missing window gives an empty area, for which TakeScreenshot returns
    // null.
    rect = RECT{0, 0, 0, 0};
    // Drops bit 7, so 0x83 selects the same area as 0x03.
    switch (mode & 0x7F) {
        case ssNone:
            break;
        case ssForegroundWindow:
            if (HWND w = GetForegroundWindow()) GetWindowRect(w, &rect);
            break;
        case ssActiveWindow:
            if (HWND w = GetActiveWindow()) GetWindowRect(w, &rect);
            break;
        case ssApplication:
            GetProcessWindowsRect(GetCurrentProcessId(), rect);
            break;
        case ssWorkarea:
            SystemParametersInfoW(SPI_GETWORKAREA, 0, &rect, 0);
            break;
        case ssPrimary:
            // The primary monitor's top left corner is the origin of the virtual screen, so its
            // size is enough.
            rect = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
            break;
        case ssDesktop:
            rect = ScreenshotDisplay().VirtualScreen();
            break;
        default:
            AssertionFailure(u"EScreenShot", __LINE__);
    }
}

TScreeenshotHandle TakeScreenshot(const RECT& rect, HWND window, const POINT& cursorPos, HCURSOR cursor) {
    // Computed in 64 bits, because the difference of two extreme 32-bit coordinates would overflow
    // a LONG.
    const std::int64_t w = std::int64_t(rect.right) - rect.left, h = std::int64_t(rect.bottom) - rect.top;
    if (w < 2 || h < 2) return nullptr;
    // A picture that cannot be made (a huge window of another process) is no
    // screenshot.
    if (std::int64_t(DIBStride(std::int32_t(std::min<std::int64_t>(w, 0x7FFFFFFF)), 24)) * h > kMaxPictureBytes)
        return nullptr;

    IScreenshotDisplay& display = ScreenshotDisplay();
    auto shot = std::make_unique<TScreenshotRecord>();
    shot->Rect = rect;
    shot->Window = window;
    shot->CursorPos = cursorPos;
    // The point (0, 0) stands for "not given", so a caller that really means that corner gets the
    // current position too.
    if (cursorPos.x == 0 && cursorPos.y == 0) GetCursorPos(&shot->CursorPos);
    shot->Cursor = cursor ? cursor : GetCursor();
    const RECT screen = display.VirtualScreen();
    // (Kept as wrapping 32-bit sums: only Shift places anything.)
    shot->OriginX = std::int32_t(std::uint32_t(screen.left) + std::uint32_t(rect.left));
    shot->OriginY = std::int32_t(std::uint32_t(screen.top) + std::uint32_t(rect.top));
    // The screen's origin cancels out, leaving minus rect.left. With screen.left -1920 and
    // rect.left -1800, OriginX is -3720 and ShiftX is 1800. Unsigned arithmetic keeps an overflow
    // defined.
    shot->ShiftX = std::int32_t(std::uint32_t(screen.left) - std::uint32_t(shot->OriginX));
    shot->ShiftY = std::int32_t(std::uint32_t(screen.top) - std::uint32_t(shot->OriginY));
    shot->Bitmap = CreatePicture(int(w), int(h));
    if (!shot->Bitmap) return nullptr;

    TMemoryDC dc(CreateCompatibleDC(nullptr));
    if (!dc) {
        // The record's owner frees only the struct, so the bitmap has to be deleted by hand on
        // this path.
        DeleteObject(shot->Bitmap);
        return nullptr;
    }
    {
        // The inner block ends the selection before the handle is returned: GetDIBits, used later
        // to read the picture, requires a bitmap that is not selected into a context.
        TSelection select(dc.get(), shot->Bitmap);
        // Black is what remains where no monitor covers the area or a capture fails.
        PatBlt(dc.get(), 0, 0, int(w), int(h), BLACKNESS);
        for (const RECT& part : display.MonitorParts(rect)) {
            try {
                CapturePart(display, part, dc.get(), part.left + shot->ShiftX, part.top + shot->ShiftY);
            } catch (const std::exception&) {
                // This monitor stays black; the others go on.
            }
        }
        // Drawn after the monitor parts, which would otherwise paint over it; the cursor comes
        // last and so lies on top of the frame.
        DrawFrame(dc.get(), *shot);
        DrawCursor(dc.get(), *shot);
    }
    return shot.release();
}

TRGBPicture ReadBitmapPicture(HBITMAP bitmap) {
    BITMAP b{};
    if (!bitmap || GetObjectW(bitmap, sizeof b, &b) == 0) RaiseLastOSError(ERROR_INVALID_HANDLE);
    TRGBPicture picture;
    picture.Width = b.bmWidth;
    // The size is taken as a magnitude, and the positive biHeight below asks GetDIBits for
    // bottom-up rows.
    picture.Height = std::abs(b.bmHeight);
    picture.Bits.resize(picture.Stride() * std::size_t(picture.Height));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = picture.Width;
    info.bmiHeader.biHeight = picture.Height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = DWORD(picture.Bits.size());
    TMemoryDC dc(CreateCompatibleDC(nullptr));
    OSCheck(dc != nullptr);
    // GetDIBits converts from the bitmap's own depth to 24 bits and returns the number of rows
    // copied; fewer than requested counts as failure, so no partly filled picture is returned.
    if (GetDIBits(dc.get(), bitmap, 0, UINT(picture.Height), picture.Bits.data(), &info, DIB_RGB_COLORS) !=
        picture.Height)
        RaiseLastOSError(ERROR_INVALID_DATA);
    return picture;
}

void SaveBitmapAsPNG(HBITMAP bitmap, TStream& stream) {
    WriteIndexedPNG(stream, ReduceTo256Colours(ReadBitmapPicture(bitmap)));
}

void WriteScreenshot(TScreeenshotHandle handle, TStream& stream, bool reduce, TPNGWriterProc pngWriter) {
    if (!handle) return;
    WriteScreenshotPicture(ReadBitmapPicture(handle->Bitmap), stream, reduce, pngWriter);
}

void SaveScreenshot(TScreeenshotHandle handle, const std::u16string& fileName, bool reduce,
                    TPNGWriterProc pngWriter) {
    if (!handle) return;
    const std::wstring name = ToWide(fileName);
    // A new file only (CREATE_NEW), never an existing one truncated: the name
    // may come from a custom file-name handler, and an empty result is deleted
    // below, so truncating would destroy a file this call did not make (or the
    // target of a link planted at the name) instead of failing.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Raised before the try block, so a file that already existed under this name is not touched
    // by the clean-up below.
    if (file == INVALID_HANDLE_VALUE) RaiseFileStreamError(true, fileName, GetLastError());
    std::int64_t size = 0;
    try {
        // The stream owns the handle and closes it at the end of this block or during unwinding.
        // Both deletions depend on that, since the file is opened without sharing and cannot be
        // deleted while open.
        TScreenshotFile stream(file);
        WriteScreenshot(handle, stream, reduce, pngWriter);
        size = stream.Size();
    } catch (...) {
        // The size is asked of the file system because the local size is still 0 after a throw. A
        // file that already holds some bytes is kept, and the error goes on to the caller.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow == 0 &&
            data.nFileSizeHigh == 0)
            DeleteFileW(name.c_str());
        throw;
    }
    if (size == 0) DeleteFileW(name.c_str());
}

void FreeScreenshot(TScreeenshotHandle handle) {
    if (!handle) return;
    // The record has no destructor for its bitmap, so it must be deleted before the record that
    // holds its handle.
    if (handle->Bitmap) DeleteObject(handle->Bitmap);
    delete handle;
}

}  // namespace tolvane::errorreport
