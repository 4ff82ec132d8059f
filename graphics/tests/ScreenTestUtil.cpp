/*
 * Puts a plain window on the screen, keeps its messages flowing and reads its pixels back. A test
 * creates the host, pumps messages so pending paints run, then captures the client area.
 */
#include "ScreenTestUtil.h"

namespace tolvane::raster::test {

THostWindow::THostWindow(std::int32_t width, std::int32_t height) {
    SetBounds(40, 40, width, height);
    CreateTopLevel(WS_POPUP, WS_EX_TOOLWINDOW, L"Controls test");
    // Shows the window without taking the focus, and UpdateWindow then paints it without waiting
    // for the message queue.
    ShowWindow(FHandle, SW_SHOWNOACTIVATE);
    UpdateWindow(FHandle);
}

void THostWindow::Paint() {
    const HBRUSH brush = CreateSolidBrush(Background);
    RECT r{0, 0, FWidth, FHeight};
    FillRect(Canvas()->Handle(), &r, brush);
    DeleteObject(brush);
}

LRESULT THostWindow::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Reports the background as erased, since Paint fills the whole client area itself.
    if (msg == WM_ERASEBKGND) return 1;
    return TCustomControl::WndProc(msg, wParam, lParam);
}

void PumpMessages(int idleMs) {
    DWORD idleSince = GetTickCount();
    const DWORD start = idleSince;
    for (;;) {
        MSG msg;
        bool any = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            any = true;
        }
        const DWORD now = GetTickCount();
        if (any) idleSince = now;
        // Unsigned subtraction keeps both intervals right when the tick count wraps. The second
        // limit ends the loop even if messages keep arriving, as with a repeating timer.
        if (now - idleSince >= static_cast<DWORD>(idleMs) || now - start > 5000) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

TCapture CaptureClient(HWND window) {
    RECT rc;
    GetClientRect(window, &rc);
    TCapture cap;
    cap.Width = rc.right;
    cap.Height = rc.bottom;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = cap.Width;
    // A negative height makes the rows run top-down, so the first pixel is the top left one.
    bi.bmiHeader.biHeight = -cap.Height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const HBITMAP dib = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HDC mem = CreateCompatibleDC(nullptr);
    const HGDIOBJ old = SelectObject(mem, dib);
    const HDC src = GetDC(window);
    BitBlt(mem, 0, 0, cap.Width, cap.Height, src, 0, 0, SRCCOPY);
    // GDI may batch the copy, so it is flushed before the bits are read directly.
    GdiFlush();
    ReleaseDC(window, src);
    const auto* p = static_cast<const std::uint32_t*>(bits);
    cap.Pixels.assign(p, p + static_cast<std::size_t>(cap.Width) * cap.Height);
    for (auto& px : cap.Pixels) px &= 0x00FFFFFFu;
    // A bitmap cannot be deleted while selected, so the old one goes back first.
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(dib);
    return cap;
}

}  // namespace tolvane::raster::test
