// A window of known colour blocks, screenshotted the way the report run does
// it, for check_screenshot.py: shows the window (topmost, at a fixed place),
// writes FOLDER\ready.txt with its rectangle, waits for FOLDER\go (the
// checker's own screen grab is taken meanwhile), then saves the ssApplication
// and ssDesktop screenshots with an explicit cursor as app.png and
// desktop.png, tries ssNone as none.png, saves the desktop once more with a
// PNG writer that fails as fallback.bmp, and writes done.txt.
#include <windows.h>

#include <cstdio>
#include <string>

#include "EScreenShot.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// The index decides the place: its low bit picks the column and i / 2 the row, so the order here
// is top left, top right, bottom left, bottom right. Reordering the colours moves the blocks on
// the screen.
constexpr COLORREF kBlocks[4] = {RGB(0, 0, 255), RGB(0, 200, 0), RGB(255, 255, 0), RGB(0, 128, 128)};
bool gPainted = false;

LRESULT CALLBACK WindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT c;
        GetClientRect(w, &c);
        for (int i = 0; i < 4; ++i) {
            // The popup has no border, so its client area is the full 240 x 160. For i = 2 the
            // column is 0 and the row 1, which gives the rectangle 0, 80, 120, 160.
            RECT r{i % 2 ? c.right / 2 : 0, i / 2 ? c.bottom / 2 : 0, i % 2 ? c.right : c.right / 2,
                   i / 2 ? c.bottom : c.bottom / 2};
            HBRUSH b = CreateSolidBrush(kBlocks[i]);
            FillRect(dc, &r, b);
            DeleteObject(b);
        }
        EndPaint(w, &ps);
        gPainted = true;
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// Keeps the window answering messages while the program waits, for one round at least even when ms
// is 0. The signed difference still gives the right answer when the tick count wraps past 32 bits
// between the start and the end.
void Pump(DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    do {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(10);
    } while (int(end - GetTickCount()) > 0);
}

HCURSOR ColourCursor() {
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 16, 16, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    for (int i = 0; i < 16 * 16; ++i) {
        // A row takes 16 x 3 = 48 bytes, already a multiple of four, so the rows have no padding
        // and one flat index reaches the whole bitmap. A width such as 15 would need the stride.
        // The bytes run blue, green, red, so this is magenta, a colour no block has.
        auto* p = static_cast<std::uint8_t*>(bits) + i * 3;
        p[0] = 255, p[1] = 0, p[2] = 255;
    }
    // One bit a pixel: two bytes a row, 16 rows. Zero bits in the mask make the cursor opaque over
    // its whole square.
    const std::uint8_t zeros[32] = {};
    HBITMAP mask = CreateBitmap(16, 16, 1, 1, zeros);
    // FALSE makes it a cursor, which is what gives the hot spot 5, 7 its effect.
    ICONINFO ii{FALSE, 5, 7, mask, colour};
    return CreateIconIndirect(&ii);
}

// Writes more bytes than the picture holds before it throws, so the failure arrives when the
// stream already contains partial output, not at a clean start.
void FailingPNG(TStream& stream, const TIndexedPicture& picture) {
    const std::string junk(picture.Bits.size() + 100000, 'P');
    stream.WriteBuffer(junk.data(), std::int64_t(junk.size()));
    throw EPNGError(u"injected failure");
}

// The file is opened without sharing, so another process cannot read it until the handle is closed
// and the text is complete.
void WriteText(const std::wstring& name, const std::string& text) {
    HANDLE f = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr);
    CloseHandle(f);
}

std::u16string U16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const std::wstring dir = std::wstring(argv[1]) + L"\\";
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TolvaneScreenshotProbe";
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"probe", WS_POPUP | WS_VISIBLE, 100, 120, 240, 160,
                             nullptr, nullptr, wc.hInstance, nullptr);
    if (!w) return 3;
    SetForegroundWindow(w);
    // Waits about five seconds at the least for the first WM_PAINT, then goes on regardless. The
    // further 700 ms give the painted window time to reach the screen before ready.txt announces
    // it.
    for (int i = 0; i < 500 && !gPainted; ++i) Pump(10);
    Pump(700);
    RECT r;
    GetWindowRect(w, &r);
    char line[128];
    std::snprintf(line, sizeof line, "%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    WriteText(dir + L"ready.txt", line);
    // Gives up after 6000 rounds of some 10 ms, about a minute, and takes the screenshots even
    // without the go file.
    for (int i = 0; i < 6000 && GetFileAttributesW((dir + L"go").c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Pump(10);

    HCURSOR cursor = ColourCursor();
    // The middle of the window, 100 + 120 and 120 + 80, where the four blocks meet.
    const POINT at{220, 200};
    RECT area;
    GetScreenshotRect(ssApplication, area);
    TScreeenshotHandle app = TakeScreenshot(area, w, at, cursor);
    GetScreenshotRect(0x80 | ssDesktop, area);
    TScreeenshotHandle desktop = TakeScreenshot(area, w, at, cursor);
    GetScreenshotRect(ssNone, area);
    TScreeenshotHandle none = TakeScreenshot(area, w, at, cursor);
    int code = 0;
    // The first save that throws skips the ones after it, but the handles are still freed and
    // done.txt is still written; the exit code 4 tells the difference.
    try {
        SaveScreenshot(app, U16(dir + L"app.png"), true);
        SaveScreenshot(desktop, U16(dir + L"desktop.png"), true);
        SaveScreenshot(none, U16(dir + L"none.png"), true);
        SaveScreenshot(desktop, U16(dir + L"fallback.bmp"), true, &FailingPNG);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        code = 4;
    }
    // Formed while the handles are still held. done.txt itself comes after the saves, so its
    // presence means that no image is still being written.
    std::snprintf(line, sizeof line, "app %d none %d\n", app != nullptr, none != nullptr);
    FreeScreenshot(app);
    FreeScreenshot(desktop);
    FreeScreenshot(none);
    WriteText(dir + L"done.txt", line);
    DestroyWindow(w);
    return code;
}
