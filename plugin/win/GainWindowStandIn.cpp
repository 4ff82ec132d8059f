/*
 * Builds a bare popup window with a two-panel status bar and hands it out through the gain window
 * interface. The constructor registers the class and creates the window; WindowProc finds the
 * object through the pointer kept in the window's user data and paints the background with the
 * brush that MidiOk and MidiError choose. The strip and value calls do nothing.
 * CreateGainWindowStandIn checks Created before it gives the object away, and Release later
 * deletes it.
 */
#include "GainWindowStandIn.h"

#include <commctrl.h>

#include <string>

namespace tolvane::plugin {

namespace {

constexpr wchar_t kWindowClass[] = L"TTolvaneDuvo";
constexpr wchar_t kCaptionLine[] = L"Fadrel";
constexpr int kClientWidth = 567;
constexpr int kClientHeight = 131;
// Right edges in client pixels, as SB_SETPARTS takes them: panel 0 spans 0 to 300 and panel 1
// spans 300 to 350.
constexpr int kStatusPanelEnds[] = {300, 350};

class TGainWindowStandIn final : public IGainWindow {
public:
    TGainWindowStandIn(HWND parent, HINSTANCE module) : module_(module) {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
        InitCommonControlsEx(&icc);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        if (!GetClassInfoExW(module_, kWindowClass, &wc)) {
            wc = WNDCLASSEXW{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &TGainWindowStandIn::WindowProc;
            wc.hInstance = module_;
            wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
            wc.lpszClassName = kWindowClass;
            RegisterClassExW(&wc);
        }
        const DWORD style = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;
        const DWORD exStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
        RECT r{0, 0, kClientWidth, kClientHeight};
        // Grows the client size to the outer size. Left and top turn negative by the frame's
        // thickness, so width and height are taken as differences below.
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
        const std::wstring caption = std::wstring(L"Tolvane REMOTE S-16  ") + kCaptionLine;
        // For a popup the parent argument names the owner; a handle that is no window gives an
        // unowned popup. Passing this lets WindowProc store it at WM_NCCREATE, while hwnd_ is
        // still null.
        hwnd_ = CreateWindowExW(exStyle, kWindowClass, caption.c_str(), style, 0, 0, r.right - r.left,
                                r.bottom - r.top, IsWindow(parent) ? parent : nullptr, nullptr, module_, this);
        if (!hwnd_) return;
        status_ = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, hwnd_, nullptr,
                                  module_, nullptr);
        if (status_) SendMessageW(status_, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(kStatusPanelEnds));
    }

    ~TGainWindowStandIn() override {
        if (hwnd_) {
            // The link is cut first: DestroyWindow sends messages before it returns, and
            // WindowProc must find no object then. The status bar goes with its parent.
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
            DestroyWindow(hwnd_);
        }
        if (brush_) DeleteObject(brush_);
        // Has no effect while another window of the class still exists.
        UnregisterClassW(kWindowClass, module_);
    }

    bool Created() const { return hwnd_ != nullptr; }

    void setValues(const std::array<uint8_t, 72>&, const std::array<bool, 72>&, bool) override {}
    void setValue(int, uint8_t, bool) override {}
    void showValue(int, bool) override {}
    void setLock(int, bool) override {}
    void setphantom(int) override {}
    void showLinks() override {}
    void refreshLabel(int) override {}
    void setLabels() override {}

    void MidiOk() override {
        SetWindowTextW(hwnd_, (std::wstring(L"Tolvane REMOTE ") + kCaptionLine).c_str());
        SetBackground(GetSysColor(COLOR_WINDOW));
    }
    void MidiError() override {
        SetWindowTextW(hwnd_, L"NO MIDI - NO MIDI");
        SetBackground(RGB(255, 0, 0));
    }
    void SetStatusText(int panel, const std::u16string& text) override {
        if (!status_ || (panel != 0 && panel != 1)) return;
        // Copied unit by unit, as both character types are 16 bits wide on Windows. SendMessageW
        // returns only after the bar has handled the text, so the local string lives long enough.
        const std::wstring w(text.begin(), text.end());
        SendMessageW(status_, SB_SETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(w.c_str()));
    }

    bool IsVisible() override { return IsWindowVisible(hwnd_) != FALSE; }
    bool GetScreenRect(TScreenRect& out) override {
        RECT r;
        if (!GetWindowRect(hwnd_, &r)) return false;
        out = {r.left, r.top, r.right, r.bottom};
        return true;
    }
    void ShowAt(int32_t left, int32_t top) override {
        SetWindowPos(hwnd_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
        BringWindowToTop(hwnd_);
    }
    void PlaceTopmost(int32_t left, int32_t top) override {
        // Carries no show flag, so a hidden window is moved but stays hidden.
        SetWindowPos(hwnd_, HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    }
    void SelectFont(void* font) override {
        if (status_ && font) SendMessageW(status_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    void Release() override { delete this; }

private:
    void SetBackground(COLORREF c) {
        if (brush_) DeleteObject(brush_);
        brush_ = CreateSolidBrush(c);
        // TRUE asks for an erase, which brings WM_ERASEBKGND and with it the new brush.
        InvalidateRect(hwnd_, nullptr, TRUE);
    }

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        auto* self = reinterpret_cast<TGainWindowStandIn*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && msg == WM_ERASEBKGND && self->brush_) {
            RECT r;
            GetClientRect(hwnd, &r);
            FillRect(reinterpret_cast<HDC>(wParam), &r, self->brush_);
            return 1;
        }
        // A status bar places itself along the bottom of its parent when it gets WM_SIZE, whatever
        // the arguments.
        if (self && msg == WM_SIZE && self->status_) SendMessageW(self->status_, WM_SIZE, 0, 0);
        if (msg == WM_CLOSE) return 0;  // the window is freed only through the plug-in
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    HINSTANCE module_;
    HWND hwnd_ = nullptr;
    HWND status_ = nullptr;
    HBRUSH brush_ = nullptr;
};

}  // namespace

TGainWindowPtr CreateGainWindowStandIn(HWND parent, HINSTANCE module) {
    auto w = std::make_unique<TGainWindowStandIn>(parent, module);
    if (!w->Created()) return nullptr;
    return TGainWindowPtr(w.release());
}

}  // namespace tolvane::plugin
