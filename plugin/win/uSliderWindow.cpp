#include "uSliderWindow.h"

#include <algorithm>
#include <cmath>

#include "ModalDialog.h"
#include "PixelBlit.h"
#include "uGainFormPictures.h"

namespace tolvane::plugin {

namespace {

constexpr wchar_t kSliderClass[] = L"TSlider";

}  // namespace

TSliderWindow::TSliderWindow(HINSTANCE module) : module_(module), knob_(KnobPicture()) {
    EnsureClass(module_, kSliderClass, &TSliderWindow::WndProc,
                LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_HAND)));
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kSliderClass, L"", WS_POPUP, 0, 0,
                            kSliderWidth, kSliderHeight, nullptr, nullptr, module_, this);
    RECT c{0, 0, kSliderWidth, kSliderHeight};
    if (hwnd_) GetClientRect(hwnd_, &c);
    scale_.clientHeight = c.bottom - c.top;
    // FormCreate: the track line, five pixels wide in the middle.
    lineRect = c;
    lineRect.left = static_cast<LONG>(std::nearbyint((c.right - c.left) * 0.5 - 2));
    lineRect.right = lineRect.left + 5;
    lineRect.top += 5;
    lineRect.bottom -= 5;
}

TSliderWindow::~TSliderWindow() {
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

void TSliderWindow::setPos(int step, bool moveMouse) {
    DrawPos = scale_.DrawPos(step);
    if (moveMouse && hwnd_) {
        POINT p{14, DrawPos + 10};
        ClientToScreen(hwnd_, &p);
        SetCursorPos(p.x, p.y);
    }
    if (hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
}

void TSliderWindow::ShowAt(int left, int top) {
    if (!hwnd_) return;
    SetWindowPos(hwnd_, HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    oldCursor = SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_HAND)));
}

void TSliderWindow::Hide() {
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_HIDE);
    SetCursor(oldCursor ? oldCursor : LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
}

void TSliderWindow::Paint(HDC dc) {
    // psPaintBuffer: grey background, the black track, the knob.
    const int w = kSliderWidth, h = scale_.clientHeight;
    std::vector<uint32_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), clSliderBack32);
    for (int y = std::max<LONG>(0, lineRect.top); y < std::min<LONG>(h, lineRect.bottom); ++y)
        for (int x = std::max<LONG>(0, lineRect.left); x < std::min<LONG>(w, lineRect.right); ++x)
            px[std::size_t(y) * std::size_t(w) + std::size_t(x)] = clBlack32;
    for (int y = 0; y < kKnobHeight; ++y) {
        const int ty = DrawPos + y;
        if (ty < 0 || ty >= h) continue;
        for (int x = 0; x < kKnobWidth && 2 + x < w; ++x)
            px[std::size_t(ty) * std::size_t(w) + std::size_t(2 + x)] = knob_[std::size_t(y) * kKnobWidth + std::size_t(x)];
    }
    BlitPixels(dc, 0, 0, w, h, px.data());
}

LRESULT CALLBACK TSliderWindow::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        if (msg == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        auto* self = reinterpret_cast<TSliderWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            if (self) self->Paint(dc);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND: return 1;
        case WM_CONTEXTMENU: return 0;  // no context menu on the slider
        case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
        default: break;
        }
    } catch (...) {
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace tolvane::plugin
