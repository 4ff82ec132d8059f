// The windowed-control base of the graphics controls and of the plug-in's
// windows: one Win32 window per object, messages dispatched to virtual
// handlers, mouse capture, focus, enter and leave tracking, and a canvas.
//
// How an owner uses a control:
//   auto box = std::make_unique<TPaintBox32>();   // object first, no window yet
//   box->SetBounds(8, 8, 50, 23);                 // client pixels of the parent
//   box->OnPaintBuffer = [&](TPersistent*) { box->Buffer()->Clear(0xFF102030); };
//   box->SetParentWindow(parentHwnd);             // creates the child window
//   ...
//   box->Invalidate();                            // redraw on the next WM_PAINT
// Destroying the object destroys its window. Every control runs on the thread
// that created its window; the owner's message loop delivers its messages.
// Handlers of the events run inside the window procedure: an exception that
// escapes one is caught there and dropped, never passed to the system.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "Raster.h"
#include "Raster_Backends_VCL.h"
#include "Raster_Layers.h"

namespace tolvane::raster {

using TMouseEvent =
    std::function<void(TPersistent* sender, TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y)>;
using TMouseMoveEvent = std::function<void(TPersistent* sender, TShiftState shift, std::int32_t x, std::int32_t y)>;
using TKeyEvent = std::function<void(TPersistent* sender, std::uint16_t& key, TShiftState shift)>;

// Shows the system cursor of a cursor number now.
void ShowCursorNumber(std::int32_t cursor);

// A canvas on a window's device context, with a lock of its own.
class TControlCanvas : public TCanvas {
public:
    void Lock() { FLock.lock(); }
    void Unlock() { FLock.unlock(); }

private:
    std::recursive_mutex FLock;
};

// Control style bits.
using TControlStyle = std::uint32_t;
constexpr TControlStyle csCaptureMouse = 1, csClickEvents = 2, csDoubleClicks = 4, csOpaque = 8,
                        csAcceptsControls = 16, csReplicatable = 32;

class TWinControl : public TPersistent {
public:
    TWinControl();
    ~TWinControl() override;
    TWinControl(const TWinControl&) = delete;
    TWinControl& operator=(const TWinControl&) = delete;
    std::string_view ClassName() const override { return "TWinControl"; }

    // Creates the window as a child of the given window (or destroys it for
    // nullptr). A control without a parent window has no window.
    void SetParentWindow(HWND parent);
    // Creates a top-level window instead (a popup with the given styles).
    void CreateTopLevel(DWORD style, DWORD exStyle, const wchar_t* caption);
    void DestroyHandle();
    HWND Handle() const { return FHandle; }
    bool HandleAllocated() const { return FHandle != nullptr; }
    HWND ParentWindow() const { return FParentWindow; }

    std::int32_t Left() const { return FLeft; }
    std::int32_t Top() const { return FTop; }
    std::int32_t Width() const { return FWidth; }
    std::int32_t Height() const { return FHeight; }
    void SetWidth(std::int32_t value) { SetBounds(FLeft, FTop, value, FHeight); }
    void SetHeight(std::int32_t value) { SetBounds(FLeft, FTop, FWidth, value); }
    virtual void SetBounds(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);
    TRect ClientRect() const { return {0, 0, FWidth, FHeight}; }

    bool Visible() const { return FVisible; }
    void SetVisible(bool value);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);
    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool value);
    bool CanFocus() const;
    void SetFocus();
    bool Focused() const;
    std::int32_t Cursor() const { return FCursor; }
    void SetCursor(std::int32_t value) { FCursor = value; }
    // Framework colour: 0x00BBGGRR, or a system colour (0xFF000000 | index).
    std::int32_t Color() const { return FColor; }
    void SetColor(std::int32_t value);
    bool MouseCapture() const;
    void SetMouseCapture(bool value);
    bool DesignTime() const { return FDesignTime; }
    TControlStyle ControlStyle = 0;
    std::int32_t Tag = 0;

    // Marks the whole window for repainting.
    virtual void Invalidate();
    // Paints pending invalid areas now.
    void Update();
    void Repaint();

    TMouseEvent OnMouseDown, OnMouseUp;
    TMouseMoveEvent OnMouseMove;
    TNotifyEvent OnClick, OnDblClick, OnResize;
    TKeyEvent OnKeyDown, OnKeyUp;

protected:
    virtual LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT DefaultHandler(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual void CreateParams(DWORD& style, DWORD& exStyle);
    virtual void Resize();
    virtual void MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y);
    virtual void MouseMove(TShiftState shift, std::int32_t x, std::int32_t y);
    virtual void MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y);
    virtual void Click();
    virtual void DblClick();
    virtual void KeyDown(std::uint16_t& key, TShiftState shift);
    virtual void KeyUp(std::uint16_t& key, TShiftState shift);
    // The mouse entered or left the window.
    virtual void CMMouseEnter() {}
    virtual void CMMouseLeave() {}
    virtual void PaintWindow(HDC dc);
    // Called once the window exists and before it is shown.
    virtual void CreateWnd() {}
    void SetDesignTime(bool value) { FDesignTime = value; }

    HWND FHandle = nullptr;
    HWND FParentWindow = nullptr;
    std::int32_t FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;

private:
    static LRESULT CALLBACK StaticWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void CreateWindowHandle(HWND parent, DWORD style, DWORD exStyle, const wchar_t* caption);
    void MouseButtonMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    bool FVisible = true;
    bool FEnabled = true;
    bool FTabStop = false;
    bool FDesignTime = false;
    bool FMouseTracked = false;
    bool FClickPending = false;
    std::int32_t FCursor = crDefault;
    std::int32_t FColor = static_cast<std::int32_t>(0xFF00000Fu);  // button face
};

// A windowed control that paints itself on a canvas.
class TCustomControl : public TWinControl {
public:
    TCustomControl() = default;
    ~TCustomControl() override;
    std::string_view ClassName() const override { return "TCustomControl"; }
    // The canvas: the paint context inside a paint, else a window context
    // taken on demand and given back when the current message is done.
    TControlCanvas* Canvas();

protected:
    virtual void Paint() {}
    void PaintWindow(HDC dc) override;
    LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void ReleaseCanvasDC();

private:
    TControlCanvas FCanvas;
    HDC FOwnDC = nullptr;
    std::int32_t FDispatchDepth = 0;
};

// Registers the window class of the controls (on first use) and removes it.
void UnregisterControlClass();

}  // namespace tolvane::raster
