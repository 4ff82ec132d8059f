#include "Raster_Image.h"

#include <cstring>

#include "Raster_MicroTiles.h"


namespace tolvane::raster {

namespace {
// Holds a bitmap's per-object lock for a scope.
class TBitmapLock {
public:
    explicit TBitmapLock(TThreadPersistent& object) : FObject(object) { FObject.Lock(); }
    ~TBitmapLock() { FObject.Unlock(); }
    TBitmapLock(const TBitmapLock&) = delete;
    TBitmapLock& operator=(const TBitmapLock&) = delete;

private:
    TThreadPersistent& FObject;
};
}  // namespace

// ---- TCustomPaintBox32 ----

TCustomPaintBox32::TCustomPaintBox32() {
    FBuffer = std::make_unique<TBitmap32>();
    FInvalidRects = std::make_unique<TRectList>();
    FRepaintOptimizer = std::make_unique<TMicroTilesRepaintOptimizer>(FBuffer.get(), FInvalidRects.get());
    ControlStyle |= csOpaque;
    SetBounds(0, 0, 192, 192);
}

TCustomPaintBox32::~TCustomPaintBox32() {
    DestroyHandle();
    FRepaintOptimizer.reset();
    FInvalidRects.reset();
    FBuffer.reset();
}

void TCustomPaintBox32::SetBufferOversize(std::int32_t value) {
    if (value < 0) value = 0;
    if (value == FBufferOversize) return;
    FBufferOversize = value;
    FitBufferToViewport();
    FBufferValid = false;
}

void TCustomPaintBox32::Invalidate() {
    FBufferValid = false;
    CMInvalidate();
}

void TCustomPaintBox32::CMInvalidate() {
    if (CustomRepaint() && HandleAllocated())
        PostMessageW(FHandle, WM_PAINT, 0, 0);
    else
        TCustomControl::Invalidate();
}

void TCustomPaintBox32::Loaded() { FBufferValid = false; }

void TCustomPaintBox32::ForceFullInvalidate() {
    if (FRepaintOptimizer && FRepaintOptimizer->Enabled()) FRepaintOptimizer->Reset();
    FForceFullRepaint = true;
    Invalidate();
}

TRect TCustomPaintBox32::GetViewportRect() { return {0, 0, FWidth, FHeight}; }

void TCustomPaintBox32::Resize() {
    FitBufferToViewport();
    FBufferValid = false;
    TCustomControl::Resize();
}

void TCustomPaintBox32::SetBounds(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
    TCustomControl::SetBounds(left, top, width, height);
    if (DesignTime()) FitBufferToViewport();
    FBufferValid = false;
}

void TCustomPaintBox32::FitBufferToViewport() {
    if (!FBuffer) return;
    const TRect view = GetViewportRect();
    const TSize32 old{FBuffer->Width(), FBuffer->Height()};
    const TSize32 fitted =
        FitBufferSize(old, {view.Right - view.Left, view.Bottom - view.Top}, FBufferOversize);
    if (fitted == old) return;
    {
        TBitmapLock lock(*FBuffer);
        FBuffer->SetSize(fitted.cx, fitted.cy);
    }
    DoBufferResized(old.cx, old.cy);
    ForceFullInvalidate();
}

void TCustomPaintBox32::DoBufferResized(std::int32_t, std::int32_t) {
    if (FRepaintOptimizer && FRepaintOptimizer->Enabled())
        FRepaintOptimizer->BufferResizedHandler(FBuffer->Width(), FBuffer->Height());
}

void TCustomPaintBox32::Flush() {
    if (!FBuffer->Handle() || !HandleAllocated()) return;
    TControlCanvas* canvas = Canvas();
    canvas->Lock();
    FBuffer->Lock();
    const TRect v = GetViewportRect();
    BitBlt(canvas->Handle(), v.Left, v.Top, v.Right - v.Left, v.Bottom - v.Top, FBuffer->Handle(), 0, 0, SRCCOPY);
    FBuffer->Unlock();
    canvas->Unlock();
}

void TCustomPaintBox32::Flush(const TRect& srcRect) {
    if (!FBuffer->Handle() || !HandleAllocated()) return;
    TControlCanvas* canvas = Canvas();
    canvas->Lock();
    FBuffer->Lock();
    const TRect v = GetViewportRect();
    BitBlt(canvas->Handle(), srcRect.Left + v.Left, srcRect.Top + v.Top, srcRect.Right - srcRect.Left,
           srcRect.Bottom - srcRect.Top, FBuffer->Handle(), srcRect.Left, srcRect.Top, SRCCOPY);
    FBuffer->Unlock();
    canvas->Unlock();
}

void TCustomPaintBox32::AssignTo(TCustomPaintBox32& dest) {
    if (&dest == this) return;
    {
        TBitmapLock lock(*dest.FBuffer);
        dest.FBuffer->SetSize(FBuffer->Width(), FBuffer->Height());
        if (!FBuffer->Empty() && !dest.FBuffer->Empty())
            std::memcpy(dest.FBuffer->Bits(), FBuffer->Bits(), PixelBufferBytes(FBuffer->Width(), FBuffer->Height()));
        dest.FBuffer->SetDrawMode(FBuffer->DrawMode());
        dest.FBuffer->SetCombineMode(FBuffer->CombineMode());
        dest.FBuffer->SetMasterAlpha(FBuffer->MasterAlpha());
        dest.FBuffer->OuterColor = FBuffer->OuterColor;
    }
    dest.FBufferOversize = FBufferOversize;
    dest.FBufferValid = FBufferValid;
    dest.FRepaintMode = FRepaintMode;
    dest.FForceFullRepaint = FForceFullRepaint;
    dest.Options = Options;
    dest.OnGDIOverlay = OnGDIOverlay;
    dest.OnMouseEnter = OnMouseEnter;
    dest.OnMouseLeave = OnMouseLeave;
}

void TCustomPaintBox32::DirectAreaUpdateHandler(TPersistent*, const TRect& area, std::uint32_t) {
    FInvalidRects->Add(area);
    if (!FInPaint) Repaint();
}

void TCustomPaintBox32::SetRepaintMode(TRepaintMode value) {
    switch (value) {
    case rmOptimizer:
        if (!ReportsBitmapChanges() && FRepaintOptimizer)
            FBuffer->OnAreaChanged = [this](TPersistent* s, const TRect& a, std::uint32_t i) {
                FRepaintOptimizer->AreaUpdateHandler(s, a, i);
            };
        else
            FBuffer->OnAreaChanged = nullptr;
        break;
    case rmDirect:
        FBuffer->OnAreaChanged = [this](TPersistent* s, const TRect& a, std::uint32_t i) {
            DirectAreaUpdateHandler(s, a, i);
        };
        break;
    case rmFull:
        FBuffer->OnAreaChanged = nullptr;
        break;
    }
    if (FRepaintOptimizer) FRepaintOptimizer->SetEnabled(value == rmOptimizer);
    FRepaintMode = value;
    Invalidate();
}

bool TCustomPaintBox32::CustomRepaint() {
    return FRepaintOptimizer && FRepaintOptimizer->Enabled() && !FForceFullRepaint &&
           FRepaintOptimizer->UpdatesAvailable();
}

bool TCustomPaintBox32::InvalidRectsAvailable() { return true; }

void TCustomPaintBox32::DoPrepareInvalidRects() {
    if (FRepaintOptimizer && FRepaintOptimizer->Enabled() && !FForceFullRepaint)
        FRepaintOptimizer->PerformOptimization();
}

void TCustomPaintBox32::DoPaintBuffer() {
    if (FForceFullRepaint) {
        FForceFullRepaint = false;
        FInvalidRects->Clear();
    } else {
        DoPrepareInvalidRects();
    }
    FBufferValid = true;
}

void TCustomPaintBox32::DoPaintGDIOverlay() {
    if (OnGDIOverlay) OnGDIOverlay(this);
}

void TCustomPaintBox32::MouseEnter() {
    FMouseInControl = true;
    if (OnMouseEnter) OnMouseEnter(this);
}

void TCustomPaintBox32::MouseLeave() {
    FMouseInControl = false;
    if (OnMouseLeave) OnMouseLeave(this);
}

void TCustomPaintBox32::MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    if ((Options & pboAutoFocus) && CanFocus()) SetFocus();
    TCustomControl::MouseDown(button, shift, x, y);
}

void TCustomPaintBox32::Paint() {
    if (!FParentWindow) return;
    struct TInPaint {
        bool& flag;
        bool old;
        explicit TInPaint(bool& f) : flag(f), old(f) { flag = true; }
        ~TInPaint() { flag = old; }
    } inPaint(FInPaint);
    const bool optimizing = FRepaintOptimizer && FRepaintOptimizer->Enabled();
    if (optimizing) FRepaintOptimizer->BeginPaint();
    TInterfacePtr<IPaintSupport> support;
    if (FBuffer->Backend()->QueryInterface(IID_IPaintSupport, support.Out()) != QI_OK) throw EIntfCastError();
    if (!FBufferValid) {
        support->ImageNeeded();
        DoPaintBuffer();
        support->CheckPixmap();
    }
    {
        TBitmapLock lock(*FBuffer);
        support->DoPaint(FBuffer.get(), FInvalidRects.get(), Canvas(), this);
    }
    DoPaintGDIOverlay();
    if (optimizing) FRepaintOptimizer->EndPaint();
    ResetInvalidRects();
    FForceFullRepaint = false;
}

LRESULT TCustomPaintBox32::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_GETDLGCODE:
        return (Options & pboWantArrowKeys) ? DLGC_WANTARROWS : 0;
    case WM_PAINT:
        if (CustomRepaint()) {
            if (InvalidRectsAvailable()) {
                // Paint the optimiser's rectangles now, outside the update region.
                Paint();
            } else {
                InvalidateRect(FHandle, nullptr, FALSE);
            }
        }
        break;
    default:
        break;
    }
    return TCustomControl::WndProc(msg, wParam, lParam);
}

// ---- TPaintBox32 ----

void TPaintBox32::DoPaintBuffer() {
    if (OnPaintBuffer) OnPaintBuffer(this);
    TCustomPaintBox32::DoPaintBuffer();
}

}  // namespace tolvane::raster
