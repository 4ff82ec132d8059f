/*
 * Wraps a Win32 window in a control object and turns its messages into virtual methods and events.
 * All controls share one window class, whose static procedure finds the object through the
 * window's user data, passes the message to WndProc and catches exceptions. FHandle is set and
 * cleared by that procedure as the window comes and goes, so position, size, visibility and the
 * other settings live in fields and also work without a window. TCustomControl adds a canvas that
 * uses the paint DC during painting and a borrowed window DC at other times, given back when the
 * outermost message ends.
 */
#include "Controls.h"
#include "ApplicationException.h"

#include <windowsx.h>

namespace tolvane::raster {

namespace {

constexpr wchar_t kClassName[] = L"TolvaneWinControl";
// Not zero while the class is registered; creation and unregistering both go by it.
ATOM gClassAtom = 0;

// Finds the module that contains this very function, so the class belongs to the DLL when the code
// is linked into one and not to the host program. The reference count is left unchanged, so there
// is nothing to free.
HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

// Registers the class on first use. If that fails, the atom stays 0, and the next window creation
// tries again.
void EnsureClass(WNDPROC proc) {
    if (gClassAtom) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    // Without this style Windows sends a second plain button-down message instead of a
    // double-click message.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = proc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kClassName;
    gClassAtom = RegisterClassExW(&wc);
}

// Mouse messages carry Shift, Ctrl and the buttons in wParam, but not Alt, which is read from the
// key state. A negative result means the key is down.
TShiftState ShiftFromKeys(WPARAM keys) {
    TShiftState s = 0;
    if (keys & MK_SHIFT) s |= ssShift;
    if (keys & MK_CONTROL) s |= ssCtrl;
    if (keys & MK_LBUTTON) s |= ssLeft;
    if (keys & MK_RBUTTON) s |= ssRight;
    if (keys & MK_MBUTTON) s |= ssMiddle;
    if (GetKeyState(VK_MENU) < 0) s |= ssAlt;
    return s;
}

// Key messages carry no modifier flags, so all three are read from the key state that belongs to
// the message being handled.
TShiftState KeyboardShift() {
    TShiftState s = 0;
    if (GetKeyState(VK_SHIFT) < 0) s |= ssShift;
    if (GetKeyState(VK_CONTROL) < 0) s |= ssCtrl;
    if (GetKeyState(VK_MENU) < 0) s |= ssAlt;
    return s;
}

}  // namespace

// Numbers without a case of their own show the arrow. These are shared system cursors, so they
// must not be destroyed.
void ShowCursorNumber(std::int32_t cursor) {
    LPCWSTR id = IDC_ARROW;
    switch (cursor) {
    case crCross: id = IDC_CROSS; break;
    case crIBeam: id = IDC_IBEAM; break;
    case crSizeNS: id = IDC_SIZENS; break;
    case crSizeWE: id = IDC_SIZEWE; break;
    case crHandPoint: id = IDC_HAND; break;
    default: break;
    }
    ::SetCursor(LoadCursorW(nullptr, id));
}

// Needed when a DLL unloads, as Windows does not remove its classes by itself. All windows of the
// class must be gone first, or the call fails.
void UnregisterControlClass() {
    if (!gClassAtom) return;
    UnregisterClassW(kClassName, ThisModule());
    gClassAtom = 0;
}

TWinControl::TWinControl() = default;

TWinControl::~TWinControl() { DestroyHandle(); }

// Adds to the styles passed in and clears none. The fields hold what was set before the window
// existed, so this is where earlier settings take effect.
void TWinControl::CreateParams(DWORD& style, DWORD& exStyle) {
    style |= WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    if (FVisible) style |= WS_VISIBLE;
    if (!FEnabled) style |= WS_DISABLED;
    if (FTabStop) style |= WS_TABSTOP;
    (void)exStyle;
}

// Does nothing if the window already exists under this parent, or if both parents are null; the
// second case also leaves a top-level window alone. The same parent without a window tries the
// creation again. A null parent otherwise just destroys the window.
void TWinControl::SetParentWindow(HWND parent) {
    if (parent == FParentWindow && (FHandle || !parent)) return;
    DestroyHandle();
    FParentWindow = parent;
    if (parent) CreateWindowHandle(parent, WS_CHILD, 0, L"");
}

void TWinControl::CreateTopLevel(DWORD style, DWORD exStyle, const wchar_t* caption) {
    DestroyHandle();
    FParentWindow = nullptr;
    CreateWindowHandle(nullptr, style, exStyle, caption);
}

// Creates the window from the stored bounds. The result of CreateWindowExW is not used:
// StaticWndProc stores the handle in FHandle during the call, when WM_NCCREATE arrives, so
// handlers that run before the call returns already have it.
void TWinControl::CreateWindowHandle(HWND parent, DWORD style, DWORD exStyle, const wchar_t* caption) {
    EnsureClass(&TWinControl::StaticWndProc);
    const bool visible = FVisible;
    // CreateParams would otherwise add WS_VISIBLE, and the window would appear before CreateWnd
    // has finished its setup.
    FVisible = false;  // shown after CreateWnd
    CreateParams(style, exStyle);
    FVisible = visible;
    RECT r{FLeft, FTop, FLeft + FWidth, FTop + FHeight};
    // For a top-level window the stored size means the client area, so the frame is added around
    // it.
    if (!parent) AdjustWindowRectEx(&r, style, FALSE, exStyle);
    CreateWindowExW(exStyle, kClassName, caption, style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                    nullptr, ThisModule(), this);
    // Still null if the window was refused or was destroyed again during its creation.
    if (!FHandle) throw Exception("Error creating window");
    CreateWnd();
    // Shows the window without activating it, so the focus stays where it is.
    if (FVisible) ShowWindow(FHandle, SW_SHOWNA);
}

// DestroyWindow sends the final messages before it returns, and StaticWndProc clears FHandle
// during them. Windows allows the call only on the thread that created the window. The tracking
// flag is reset so that a new window asks for leave messages again.
void TWinControl::DestroyHandle() {
    if (!FHandle) return;
    const HWND h = FHandle;
    DestroyWindow(h);
    FHandle = nullptr;
    FMouseTracked = false;
}

// Negative sizes become 0 and unchanged bounds do nothing. With a window, the size fields are left
// to WM_SIZE, which compares them with the new size; setting them here would make it see no change
// and skip Resize. Without a window there is no message, so the fields are set and Resize is
// called directly.
void TWinControl::SetBounds(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
    if (FHandle) {
        RECT r{left, top, left + width, top + height};
        if (!FParentWindow)
            AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(FHandle, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongPtrW(FHandle, GWL_EXSTYLE)));
        // WM_SIZE takes over the new size and calls Resize.
        FLeft = left;
        FTop = top;
        SetWindowPos(FHandle, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    const bool sized = width != FWidth || height != FHeight;
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    if (sized) Resize();
}

void TWinControl::SetVisible(bool value) {
    if (FVisible == value) return;
    FVisible = value;
    if (FHandle) ShowWindow(FHandle, value ? SW_SHOWNA : SW_HIDE);
}

void TWinControl::SetEnabled(bool value) {
    if (FEnabled == value) return;
    FEnabled = value;
    if (FHandle) EnableWindow(FHandle, value);
}

// The field is kept even without a window, and CreateParams applies it later.
void TWinControl::SetTabStop(bool value) {
    FTabStop = value;
    if (!FHandle) return;
    LONG_PTR style = GetWindowLongPtrW(FHandle, GWL_STYLE);
    style = value ? (style | WS_TABSTOP) : (style & ~static_cast<LONG_PTR>(WS_TABSTOP));
    SetWindowLongPtrW(FHandle, GWL_STYLE, style);
}

// IsWindowVisible also looks at the parents, so a control in a hidden parent cannot take the focus
// even though its own FVisible is true.
bool TWinControl::CanFocus() const {
    return FHandle && FVisible && FEnabled && IsWindowVisible(FHandle) && IsWindowEnabled(FHandle);
}

void TWinControl::SetFocus() {
    if (FHandle) ::SetFocus(FHandle);
}

bool TWinControl::Focused() const { return FHandle && GetFocus() == FHandle; }

void TWinControl::SetColor(std::int32_t value) {
    if (FColor == value) return;
    FColor = value;
    Invalidate();
}

bool TWinControl::MouseCapture() const { return FHandle && GetCapture() == FHandle; }

// Releases the capture only if this window holds it; otherwise it would take it away from another
// window.
void TWinControl::SetMouseCapture(bool value) {
    if (!FHandle) return;
    if (value) SetCapture(FHandle);
    else if (GetCapture() == FHandle) ReleaseCapture();
}

// An opaque control paints its whole area, so it asks for no background erase, which avoids
// flicker.
void TWinControl::Invalidate() {
    if (FHandle) InvalidateRect(FHandle, nullptr, !(ControlStyle & csOpaque));
}

void TWinControl::Update() {
    if (FHandle) UpdateWindow(FHandle);
}

// The order matters: UpdateWindow paints at once, but only if some area is already marked as
// invalid.
void TWinControl::Repaint() {
    Invalidate();
    Update();
}

void TWinControl::Resize() {
    if (OnResize) OnResize(this);
}

void TWinControl::MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    if (OnMouseDown) OnMouseDown(this, button, shift, x, y);
}

void TWinControl::MouseMove(TShiftState shift, std::int32_t x, std::int32_t y) {
    if (OnMouseMove) OnMouseMove(this, shift, x, y);
}

void TWinControl::MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    if (OnMouseUp) OnMouseUp(this, button, shift, x, y);
}

void TWinControl::Click() {
    if (OnClick) OnClick(this);
}

void TWinControl::DblClick() {
    if (OnDblClick) OnDblClick(this);
}

// The key is passed by reference: a handler that sets it to 0 consumes it, and WndProc then skips
// the default handling.
void TWinControl::KeyDown(std::uint16_t& key, TShiftState shift) {
    if (OnKeyDown) OnKeyDown(this, key, shift);
}

void TWinControl::KeyUp(std::uint16_t& key, TShiftState shift) {
    if (OnKeyUp) OnKeyUp(this, key, shift);
}

void TWinControl::PaintWindow(HDC) {}

LRESULT TWinControl::DefaultHandler(UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(FHandle, msg, wParam, lParam);
}

// Turns nine button messages into a button, a direction and a double-click flag, then raises the
// events. A double click gives the order MouseDown, Click, MouseUp, DblClick, MouseDown, MouseUp.
void TWinControl::MouseButtonMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The macros keep the sign: with the mouse captured, positions left of or above the window are
    // negative.
    const std::int32_t x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    TShiftState shift = ShiftFromKeys(wParam);
    TMouseButton button = mbLeft;
    bool down = true, dbl = false;
    switch (msg) {
    case WM_LBUTTONDOWN: break;
    case WM_LBUTTONDBLCLK: dbl = true; break;
    case WM_RBUTTONDOWN: button = mbRight; break;
    case WM_RBUTTONDBLCLK: button = mbRight; dbl = true; break;
    case WM_MBUTTONDOWN: button = mbMiddle; break;
    case WM_MBUTTONDBLCLK: button = mbMiddle; dbl = true; break;
    case WM_LBUTTONUP: down = false; break;
    case WM_RBUTTONUP: button = mbRight; down = false; break;
    case WM_MBUTTONUP: button = mbMiddle; down = false; break;
    default: return;
    }
    if (down) {
        if (dbl) shift |= ssDouble;
        // With the capture, the button-up message arrives even if the mouse has left the window by
        // then.
        if (button == mbLeft && (ControlStyle & csCaptureMouse)) SetMouseCapture(true);
        // The second press of a double click clears the flag, so its release raises no further
        // Click.
        if (button == mbLeft) FClickPending = !dbl;
        if (dbl && button == mbLeft && (ControlStyle & csDoubleClicks)) DblClick();
        MouseDown(button, shift, x, y);
    } else {
        // Read before the flag is cleared below. The capture is also released before Click runs,
        // so a handler can open a window or set a capture of its own.
        const bool click = button == mbLeft && FClickPending;
        if (button == mbLeft) {
            FClickPending = false;
            if (ControlStyle & csCaptureMouse) SetMouseCapture(false);
        }
        // A release outside the control cancels the click. At a width of 20, x = 19 still counts
        // and x = 20 does not.
        if (click && (ControlStyle & csClickEvents) && x >= 0 && y >= 0 && x < FWidth && y < FHeight) Click();
        MouseUp(button, shift, x, y);
    }
}

LRESULT TWinControl::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_SIZE: {
        const std::int32_t w = LOWORD(lParam), h = HIWORD(lParam);
        // Resize runs only on a real change, so the size message sent during creation does not
        // raise it if the size is as stored.
        if (w != FWidth || h != FHeight) {
            FWidth = w;
            FHeight = h;
            Resize();
        }
        return 0;
    }
    case WM_MOVE:
        // Child positions are kept relative to the parent's client area, so the screen rectangle
        // is mapped back as two points. Top-level windows keep the position given to SetBounds.
        if (FParentWindow) {
            RECT r;
            GetWindowRect(FHandle, &r);
            MapWindowPoints(nullptr, FParentWindow, reinterpret_cast<POINT*>(&r), 2);
            FLeft = r.left;
            FTop = r.top;
        }
        return 0;
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: case WM_LBUTTONUP: case WM_RBUTTONUP: case WM_MBUTTONUP:
        MouseButtonMessage(msg, wParam, lParam);
        return 0;
    case WM_MOUSEMOVE:
        // Windows reports leaving once per request, so the first move after each leave asks again
        // and counts as entering.
        if (!FMouseTracked) {
            TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, FHandle, 0};
            FMouseTracked = TrackMouseEvent(&tme) != FALSE;
            CMMouseEnter();
        }
        MouseMove(ShiftFromKeys(wParam), GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        return 0;
    case WM_MOUSELEAVE:
        FMouseTracked = false;
        CMMouseLeave();
        return 0;
    case WM_SETCURSOR:
        // Child windows pass this message up to their parents, so wParam is checked as well. Frame
        // areas go to the default handler, which shows the sizing cursors.
        if (LOWORD(lParam) == HTCLIENT && reinterpret_cast<HWND>(wParam) == FHandle) {
            // A cursor set for the whole screen takes precedence over the control's own.
            ShowCursorNumber(ScreenCursor() != crDefault ? ScreenCursor() : FCursor);
            return TRUE;
        }
        break;
    case WM_KEYDOWN: {
        std::uint16_t key = static_cast<std::uint16_t>(wParam);
        KeyDown(key, KeyboardShift());
        if (key == 0) return 0;
        break;
    }
    case WM_KEYUP: {
        std::uint16_t key = static_cast<std::uint16_t>(wParam);
        KeyUp(key, KeyboardShift());
        if (key == 0) return 0;
        break;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint marks the area as valid; without it Windows would keep sending WM_PAINT. An
        // empty area skips the drawing but still needs EndPaint.
        const HDC dc = BeginPaint(FHandle, &ps);
        if (dc && ps.rcPaint.right > ps.rcPaint.left && ps.rcPaint.bottom > ps.rcPaint.top) PaintWindow(dc);
        EndPaint(FHandle, &ps);
        return 0;
    }
    default: break;
    }
    return DefaultHandler(msg, wParam, lParam);
}

// Windows passes the object given to CreateWindowExW with WM_NCCREATE. It is stored in the user
// data, and FHandle is set before WndProc sees the message, so the default handler has a valid
// window.
LRESULT CALLBACK TWinControl::StaticWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    TWinControl* self;
    if (msg == WM_NCCREATE) {
        self = static_cast<TWinControl*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->FHandle = hwnd;
    } else {
        self = reinterpret_cast<TWinControl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    // Messages that arrive before WM_NCCREATE or after WM_NCDESTROY find no object and get the
    // default handling.
    if (!self || self->FHandle != hwnd) return DefWindowProcW(hwnd, msg, wParam, lParam);
    // The last message of a window: the link is cut on both sides, so later use of the object sees
    // no window. WndProc does not receive it.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->FHandle = nullptr;
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    // An exception must not travel through the Windows code that called this procedure.
    try {
        return self->WndProc(msg, wParam, lParam);
    } catch (...) {
        // An event handler failed; the message counts as handled.
        tolvane::HandleException();
        return 0;
    }
}

// ---- TCustomControl ----

TCustomControl::~TCustomControl() {
    // Both steps must happen here and not be left to the base destructor: the DC is released while
    // the window exists, and WM_DESTROY still reaches this class's WndProc. The base then finds no
    // handle.
    ReleaseCanvasDC();
    DestroyHandle();
}

// During painting the canvas already has the paint DC and is returned as it is. Otherwise a window
// DC is borrowed on first use and kept for further drawing. Without a window the canvas comes back
// with no handle.
TControlCanvas* TCustomControl::Canvas() {
    if (!FCanvas.Handle() && FHandle) {
        FOwnDC = GetDC(FHandle);
        FCanvas.SetHandle(FOwnDC);
    }
    return &FCanvas;
}

// Takes the DC off the canvas before giving it back, so the canvas keeps no dead handle. If the
// canvas holds a paint DC at this moment, that one is left in place.
void TCustomControl::ReleaseCanvasDC() {
    if (!FOwnDC) return;
    if (FCanvas.Handle() == FOwnDC) FCanvas.SetHandle(nullptr);
    if (FHandle) ReleaseDC(FHandle, FOwnDC);
    FOwnDC = nullptr;
}

void TCustomControl::PaintWindow(HDC dc) {
    FCanvas.Lock();
    // A handler may already have borrowed a window DC when Repaint leads here. It is put back
    // afterwards, also when Paint throws, so the handler can go on drawing with it.
    const HDC previous = FCanvas.Handle();
    FCanvas.SetHandle(dc);
    try {
        Paint();
    } catch (...) {
        FCanvas.SetHandle(previous);
        FCanvas.Unlock();
        throw;
    }
    FCanvas.SetHandle(previous);
    FCanvas.Unlock();
}

LRESULT TCustomControl::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Counts nested messages. If a mouse handler at depth 1 calls Repaint, WM_PAINT runs at depth
    // 2 and must not release the DC the handler still uses; this happens on the return to 0. The
    // destructor does the counting down, so an exception cannot upset it.
    struct Depth {
        TCustomControl& c;
        explicit Depth(TCustomControl& control) : c(control) { ++c.FDispatchDepth; }
        ~Depth() {
            if (--c.FDispatchDepth == 0) c.ReleaseCanvasDC();
        }
    } depth(*this);
    // The window still exists here, so the DC can be given back properly, whatever the depth.
    if (msg == WM_DESTROY) ReleaseCanvasDC();
    return TWinControl::WndProc(msg, wParam, lParam);
}

}  // namespace tolvane::raster
