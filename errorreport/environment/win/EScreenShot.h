// Screenshots of a report (units EScreenShot and, for its Win32 step, EPNG):
// the area the option sndScreenshot chooses, captured monitor by monitor into
// one 24-bit picture, the window that had the focus framed in red and the
// mouse cursor drawn where it was; saved as PNG, or as BMP when the PNG
// writer fails. The report run takes it when a report is prepared and packs
// the file with the report. The picture's bytes and their reduction to 256
// colours are core/EScreenShotImage.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EPNG.h"
#include "EScreenShotImage.h"
#include "ETypes.h"
#include "Streams.h"

namespace tolvane::errorreport {

// One screenshot, owned by whoever TakeScreenshot gave it to; FreeScreenshot
// frees it. Rect is the captured area in virtual-screen coordinates; Origin
// is the virtual screen's left and top plus Rect's; Shift is minus Rect's
// left and top (a monitor's coordinates plus Shift place its picture, and so
// are the frame and the cursor placed). Bitmap is a 24-bit DIB section of
// Rect's size, owned.
struct TScreenshotRecord {
    RECT Rect{};
    HWND Window = nullptr;
    POINT CursorPos{};
    HCURSOR Cursor = nullptr;
    std::int32_t OriginX = 0;
    std::int32_t OriginY = 0;
    std::int32_t ShiftX = 0;
    std::int32_t ShiftY = 0;
    HBITMAP Bitmap = nullptr;
};
using TScreeenshotHandle = TScreenshotRecord*;

// What the capture asks of the display: the virtual screen, the parts of the
// monitors inside a rectangle (EnumDisplayMonitors with that clip) and the
// screen's device context. Tests install their own monitors.
class IScreenshotDisplay {
public:
    virtual ~IScreenshotDisplay() = default;
    // Left, top, right and bottom of the virtual screen.
    virtual RECT VirtualScreen() = 0;
    virtual std::vector<RECT> MonitorParts(const RECT& clip) = 0;
    // Nil when there is none; every context given is released.
    virtual HDC GetScreenDC() = 0;
    virtual void ReleaseScreenDC(HDC dc) = 0;
};
// The system's display, or the one installed; nil puts the system's back.
IScreenshotDisplay& ScreenshotDisplay();
void SetScreenshotDisplay(IScreenshotDisplay* display);

// The area of a mode (bit 7 ignored): ssNone (0, 0, 0, 0), the foreground
// window, the thread's active window, this process's visible windows, the
// work area, the primary monitor, the virtual screen. Modes above ssDesktop
// raise EAssertionFailed "Assertion failure".
void GetScreenshotRect(std::uint8_t mode, RECT& rect);

// Captures Rect; nil for an area narrower or lower than 2 pixels or whose
// picture cannot be made. A zero CursorPos is the cursor's position now, a
// zero Cursor the thread's current cursor. Monitors that fail stay black.
TScreeenshotHandle TakeScreenshot(const RECT& rect, HWND window, const POINT& cursorPos, HCURSOR cursor);

// Writes the picture at the stream's position: PNG, or on failure BMP (8-bit
// when Reduce is set) with the stream cut behind it. Nothing for nil.
void WriteScreenshot(TScreeenshotHandle handle, TStream& stream, bool reduce,
                     TPNGWriterProc pngWriter = &WriteIndexedPNG);
// Creates FileName (it must not exist; nobody else may open it while it is
// written), writes the picture and deletes the file again when it stayed
// empty. Nothing for nil. Failures raise after that.
void SaveScreenshot(TScreeenshotHandle handle, const std::u16string& fileName, bool reduce,
                    TPNGWriterProc pngWriter = &WriteIndexedPNG);
void FreeScreenshot(TScreeenshotHandle handle);

// The device-independent form of a bitmap at 24 bits per pixel (GetDIBits);
// raises the system error when it cannot be read.
TRGBPicture ReadBitmapPicture(HBITMAP bitmap);
// The bitmap as PNG at the stream's position, reduced to 256 colours first.
void SaveBitmapAsPNG(HBITMAP bitmap, TStream& stream);

}  // namespace tolvane::errorreport
