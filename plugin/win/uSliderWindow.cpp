/*
 * Shows a small topmost slider that takes no activation and draws it through a paint box laid over
 * the client area. The constructor prepares the knob picture, the window, the scale's height and
 * the track; setPos turns a step into a pixel position and invalidates the paint box, whose
 * handler psPaintBuffer then draws from that state. ShowAt and Hide belong together, because the
 * first saves the cursor that the second puts back.
 */
#include "uSliderWindow.h"

#include <cmath>
#include <cstring>

#include "Controls.h"
#include "ModalDialog.h"
#include "Raster_Bitmap32.h"
#include "Raster_Drawing.h"
#include "Raster_Image.h"
#include "uGainFormPictures.h"
#include "PluginGuard.h"

namespace tolvane::plugin {

namespace {

constexpr wchar_t kSliderClass[] = L"TSlider";

}  // namespace

TSliderWindow::TSliderWindow(HINSTANCE module) : module_(module) {
    knopf = std::make_unique<raster::TBitmap32>();
    knopf->SetSize(kKnobWidth, kKnobHeight);
    const std::vector<uint32_t> knob = KnobPicture();
    // The picture must hold exactly kKnobWidth times kKnobHeight pixels, as the copy takes its
    // length from the picture and not from the bitmap.
    std::memcpy(knopf->Bits(), knob.data(), knob.size() * sizeof(uint32_t));
    knopf->Changed();
    EnsureClass(module_, kSliderClass, &TSliderWindow::WndProc,
                LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_HAND)));
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kSliderClass, L"", WS_POPUP, 0, 0,
                            kSliderWidth, kSliderHeight, nullptr, nullptr, module_, this);
    RECT c{0, 0, kSliderWidth, kSliderHeight};
    if (hwnd_) GetClientRect(hwnd_, &c);
    scale_.clientHeight = c.bottom - c.top;
    // FormCreate: the track line, five pixels wide in the middle.
    lineRect = c;
    // A half is rounded to the even number under the default rounding mode: a client width of 29
    // gives 12.5, so the track runs from 12 to 17.
    lineRect.left = static_cast<LONG>(std::nearbyint((c.right - c.left) * 0.5 - 2));
    lineRect.right = lineRect.left + 5;
    lineRect.top += 5;
    lineRect.bottom -= 5;
    // Without a window ps stays null; setPos still records the position, while ShowAt and Hide do
    // nothing.
    if (!hwnd_) return;
    ps = std::make_unique<raster::TPaintBox32>();
    ps->SetBounds(0, 0, c.right - c.left, c.bottom - c.top);
    ps->OnPaintBuffer = [this](raster::TPersistent*) { psPaintBuffer(); };
    ps->SetParentWindow(hwnd_);
}

TSliderWindow::~TSliderWindow() {
    // The paint box goes first, while its parent window still exists.
    ps.reset();
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

void TSliderWindow::setPos(int step, bool moveMouse) {
    DrawPos = scale_.DrawPos(step);
    if (moveMouse && hwnd_) {
        // The knob is drawn at 2, DrawPos, so this point lies 12 pixels right of and 10 below its
        // corner.
        POINT p{14, DrawPos + 10};
        ClientToScreen(hwnd_, &p);
        SetCursorPos(p.x, p.y);
    }
    if (ps) ps->Invalidate();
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

// The grey face, the black track and the knob.
void TSliderWindow::psPaintBuffer() {
    raster::TBitmap32* buf = ps->Buffer();
    buf->BeginUpdate();
    buf->Clear(clSliderBack32);
    buf->FillRectS(lineRect.left, lineRect.top, lineRect.right, lineRect.bottom, clBlack32);
    // Drawn last so that the knob covers the track.
    raster::Draw(*buf, 2, DrawPos, knopf.get());
    buf->EndUpdate();
}

LRESULT CALLBACK TSliderWindow::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const auto answer = [&]() -> LRESULT {
        if (msg == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        switch (msg) {
        // Reported as erased, since the paint box fills the whole area; erasing first would only
        // flicker.
        case WM_ERASEBKGND: return 1;
        case WM_CONTEXTMENU: return 0;  // no context menu on the slider
        // Lets a click through without activating the window, so the focus stays where it was.
        case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
        default: break;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    };
    LRESULT result = 0;
    if (tolvane::plugin::GuardedProcedure([&] { result = answer(); })) return result;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace tolvane::plugin
