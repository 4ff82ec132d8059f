/*
 * Paints controls from an off-screen buffer, and builds on that an image control that shows a
 * bitmap with layers. A change clears FBufferValid or adds to FInvalidRects and asks for a
 * repaint; Paint then refills the buffer if it is invalid and copies it to the window. The image
 * control refills it by running the paint stages of FView, which needs the control's size and
 * colour copied in by SyncView first. The repaint mode decides which bitmap events are listened to
 * and whether the optimiser gathers rectangles.
 */
#include "Raster_Image.h"

#include <cmath>

#include "Raster_MicroTiles.h"
#include "Raster_Persistence.h"

namespace tolvane::raster {

namespace {
// Holds a bitmap's per-object lock for a scope.
class TBitmapLock {
public:
    explicit TBitmapLock(TThreadPersistent& object) : FObject(object) { FObject.Lock(); }
    ~TBitmapLock() { FObject.Unlock(); }
    // A copy would unlock the same object twice.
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
    // The optimiser receives raw pointers to the buffer and the rectangle list, so both are
    // created before it and freed after it.
    FRepaintOptimizer = std::make_unique<TMicroTilesRepaintOptimizer>(FBuffer.get(), FInvalidRects.get());
    ControlStyle |= csOpaque;
    SetBounds(0, 0, 192, 192);
}

TCustomPaintBox32::~TCustomPaintBox32() {
    // The window goes first, while the buffer and optimiser still exist for any message that
    // arrives during its destruction.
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

// Marks the buffer stale as well; CMInvalidate alone asks for a repaint and leaves the buffer's
// state untouched.
void TCustomPaintBox32::Invalidate() {
    FBufferValid = false;
    CMInvalidate();
}

void TCustomPaintBox32::CMInvalidate() {
    // With optimised updates pending, a WM_PAINT is posted without an update region, so WndProc
    // paints just the gathered rectangles. Otherwise the ordinary invalidation applies.
    if (CustomRepaint() && HandleAllocated())
        PostMessageW(FHandle, WM_PAINT, 0, 0);
    else
        TCustomControl::Invalidate();
}

void TCustomPaintBox32::Loaded() { FBufferValid = false; }

void TCustomPaintBox32::ForceFullInvalidate() {
    if (FRepaintOptimizer && FRepaintOptimizer->Enabled()) FRepaintOptimizer->Reset();
    // Set before Invalidate, because the flag makes CustomRepaint() false and so leads to the
    // ordinary invalidation of the control.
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
    // Outside design time the buffer is refitted in Resize instead.
    if (DesignTime()) FitBufferToViewport();
    FBufferValid = false;
}

// Resizes the buffer under its lock when the fitted size differs from the current one. The
// optimiser is then told the new size, and a full repaint is forced because the old content and
// rectangles no longer apply.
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

// Copies the buffer to the window at once, without refilling it first. The canvas is locked before
// the buffer and the locks are released in reverse; without a window nothing happens.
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
    // The rectangle is in buffer coordinates; on the window it is shifted by the viewport's
    // origin.
    BitBlt(canvas->Handle(), srcRect.Left + v.Left, srcRect.Top + v.Top, srcRect.Right - srcRect.Left,
           srcRect.Bottom - srcRect.Top, FBuffer->Handle(), srcRect.Left, srcRect.Top, SRCCOPY);
    FBuffer->Unlock();
    canvas->Unlock();
}

void TCustomPaintBox32::AssignTo(TCustomPaintBox32& dest) {
    if (&dest == this) return;
    {
        TBitmapLock lock(*dest.FBuffer);
        Assign(*dest.FBuffer, FBuffer.get());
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
    // A change made during Paint is only recorded, since repainting here would re-enter the
    // painting.
    if (!FInPaint) Repaint();
}

void TCustomPaintBox32::SetRepaintMode(TRepaintMode value) {
    switch (value) {
    case rmOptimizer:
        // A control that reports changes of its own bitmap feeds the optimiser itself, so its
        // buffer gets no handler in this mode.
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

// True only when the optimiser is enabled and has updates and no full repaint is forced; a forced
// one must not be narrowed to rectangles.
bool TCustomPaintBox32::CustomRepaint() {
    return FRepaintOptimizer && FRepaintOptimizer->Enabled() && !FForceFullRepaint &&
           FRepaintOptimizer->UpdatesAvailable();
}

// No check is made at this level; the image control overrides this to compute its rectangles and
// test for an empty list.
bool TCustomPaintBox32::InvalidRectsAvailable() { return true; }

void TCustomPaintBox32::DoPrepareInvalidRects() {
    if (FRepaintOptimizer && FRepaintOptimizer->Enabled() && !FForceFullRepaint)
        FRepaintOptimizer->PerformOptimization();
}

void TCustomPaintBox32::DoPaintBuffer() {
    if (FForceFullRepaint) {
        FForceFullRepaint = false;
        // An empty list makes the backend's DoPaint copy the whole viewport, which is how a forced
        // repaint covers everything.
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
    // Restores the earlier value rather than false, so a nested Paint does not clear the flag for
    // the outer one. The destructor also does this when painting throws.
    struct TInPaint {
        bool& flag;
        bool old;
        explicit TInPaint(bool& f) : flag(f), old(f) { flag = true; }
        ~TInPaint() { flag = old; }
    } inPaint(FInPaint);
    // Read once, so that EndPaint is matched with BeginPaint even if an event handler changes the
    // repaint mode in between.
    const bool optimizing = FRepaintOptimizer && FRepaintOptimizer->Enabled();
    if (optimizing) FRepaintOptimizer->BeginPaint();
    TInterfacePtr<IPaintSupport> support;
    if (FBuffer->Backend()->QueryInterface(IID_IPaintSupport, support.Out()) != QI_OK) throw EIntfCastError();
    // A valid buffer is copied as it is; only a stale one is painted again.
    if (!FBufferValid) {
        support->ImageNeeded();
        DoPaintBuffer();
        support->CheckPixmap();
    }
    {
        // The lock keeps other threads that honour it from changing the buffer during the copy.
        TBitmapLock lock(*FBuffer);
        support->DoPaint(FBuffer.get(), FInvalidRects.get(), Canvas(), this);
    }
    DoPaintGDIOverlay();
    if (optimizing) FRepaintOptimizer->EndPaint();
    // The rectangles have been painted by now and must not carry over into the next pass.
    ResetInvalidRects();
    FForceFullRepaint = false;
}

LRESULT TCustomPaintBox32::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_ERASEBKGND:
        // Reports the background as erased; the buffer covers the viewport, and erasing first
        // would cause flicker.
        return 1;
    case WM_GETDLGCODE:
        return (Options & pboWantArrowKeys) ? DLGC_WANTARROWS : 0;
    case WM_PAINT:
        if (CustomRepaint()) {
            if (InvalidRectsAvailable()) {
                // Paint the optimiser's rectangles now, outside the update region.
                Paint();
            } else {
                // No rectangle came out, so the whole client area is put into the update region
                // for the base handler called below.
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
    // The handler draws before the base step prepares the rectangles and marks the buffer valid,
    // so its changes are part of this pass.
    if (OnPaintBuffer) OnPaintBuffer(this);
    TCustomPaintBox32::DoPaintBuffer();
}

}  // namespace tolvane::raster

// ---- TCustomImage32 ----

namespace tolvane::raster {

// Wires bitmap and layer events to this control. The buffer, rectangle list and optimiser already
// exist from the base constructor, so the view and the layers can be connected to them here.
TCustomImage32::TCustomImage32()
    : FBitmap(std::make_unique<TBitmap32>()),
      FLayers(std::make_unique<TLayerCollection>(this)),
      FView(FBitmap.get(), FLayers.get()) {
    ControlStyle |= csAcceptsControls | csCaptureMouse | csClickEvents | csDoubleClicks | csOpaque | csReplicatable;
    FBitmap->OnResize = [this](TPersistent*) { BitmapResized(); };
    FLayers->OnChange = [this](TPersistent*) { Changed(); };
    FLayers->OnGDIUpdate = [this](TPersistent*) { Paint(); };
    FLayers->OnGetViewportScale = [this](TPersistent*, float& x, float& y) {
        // The layers may ask between paints, so the view is brought up to date before its cached
        // scale is read.
        SyncView();
        FView.UpdateCache();
        x = FView.CachedScaleX;
        y = FView.CachedScaleY;
    };
    FLayers->OnGetViewportShift = [this](TPersistent*, float& x, float& y) {
        SyncView();
        FView.UpdateCache();
        x = FView.CachedShiftX;
        y = FView.CachedShiftY;
    };
    FLayers->OnGetOwnerCursor = [this] { return Cursor(); };
    FView.InvalidRects = FInvalidRects.get();
    FView.OnPaintStage = [this](TCustomBitmap32& dest, std::int32_t stageNum) {
        if (OnPaintStage) OnPaintStage(this, &dest, static_cast<std::uint32_t>(stageNum));
    };
    FView.OnFocusFrame = [](TCustomBitmap32& dest, const TRect& r, bool) {
        auto* bmp = dynamic_cast<TBitmap32*>(&dest);
        // The focus frame is drawn through GDI, so a destination without a device context is
        // skipped.
        if (!bmp || !bmp->Handle()) return;
        RECT rc{r.Left, r.Top, r.Right, r.Bottom};
        DrawFocusRect(bmp->Handle(), &rc);
    };
    FRepaintOptimizer->RegisterLayerCollection(FLayers.get());
    // Installs the handlers on FBitmap, which did not exist yet while the base constructor ran.
    SetRepaintMode(rmFull);
    FView.ScaleX = FView.ScaleY = 1;
    FView.InitDefaultStages();
    SyncView();
}

TCustomImage32::~TCustomImage32() {
    // Left without an EndUpdate on purpose of the teardown: with the count above zero, Changed()
    // returns at once and no event or repaint starts from here on.
    BeginUpdate();
    FView.PaintStages.Clear();
    // The optimiser outlives the layers, as the base destructor frees it, so it has to let go of
    // them before they are deleted.
    FRepaintOptimizer->UnregisterLayerCollection(FLayers.get());
    FLayers.reset();
    // These handlers capture this control and are removed before the rest of it is torn down.
    FBitmap->OnResize = nullptr;
    FBitmap->OnChange = nullptr;
    FBitmap->OnAreaChanged = nullptr;
    DestroyHandle();
    FBitmap.reset();
}

// FView holds copies of size and colour, so this has to run before the view computes positions or
// paints.
void TCustomImage32::SyncView() {
    FView.Width = FWidth;
    FView.Height = FHeight;
    FView.Color = Color();
}

void TCustomImage32::InvalidateCache() {
    if (FRepaintOptimizer && FRepaintOptimizer->Enabled()) FRepaintOptimizer->Reset();
    FView.CacheValid = false;
}

// In full mode any bitmap change repaints everything through OnChange; in the other two modes
// OnAreaChanged passes on just the changed area. One of the two events is always cleared, so a
// change is not handled twice.
void TCustomImage32::SetRepaintMode(TRepaintMode value) {
    TCustomPaintBox32::SetRepaintMode(value);
    if (!FBitmap) return;
    switch (value) {
    case rmFull:
        FBitmap->OnChange = [this](TPersistent*) {
            if (FRepaintOptimizer && FRepaintOptimizer->Enabled()) FRepaintOptimizer->Reset();
            BitmapChanged(FBitmap->BoundsRect());
        };
        FBitmap->OnAreaChanged = nullptr;
        break;
    case rmDirect:
    case rmOptimizer: {
        const bool optimizer = value == rmOptimizer;
        FBitmap->OnChange = nullptr;
        FBitmap->OnAreaChanged = [this, optimizer](TPersistent*, const TRect& area, std::uint32_t) {
            BitmapAreaChanged(area, optimizer);
        };
        break;
    }
    }
}

void TCustomImage32::BitmapAreaChanged(const TRect& area, bool optimizer) {
    SyncView();
    // Changes arrive in bitmap coordinates; the view turns them into control rectangles, which may
    // be several for one area.
    const std::vector<TRect> rects = FView.BitmapAreaToControl(area, FBuffer->Width(), FBuffer->Height());
    if (optimizer) {
        for (const TRect& r : rects) FRepaintOptimizer->AreaUpdateHandler(this, r, AREA_RECT);
        // Goes through Changed(), whose invalidation finds the optimiser's pending updates and
        // posts the partial repaint.
        BitmapChanged(area);
    } else {
        for (const TRect& r : rects) FInvalidRects->Add(r);
        // During an update block the rectangles are still collected, but repaint and OnChange are
        // held back.
        if (FUpdateCount == 0) {
            if (!FInPaint) Repaint();
            if (OnChange) OnChange(this);
        }
    }
}

void TCustomImage32::BitmapChanged(const TRect&) { Changed(); }

void TCustomImage32::BitmapResized() {
    if (AutoSize) {
        std::int32_t w = FBitmap->Width(), h = FBitmap->Height();
        if (FView.ScaleMode == smScale) {
            w = static_cast<std::int32_t>(std::lrint(w * FView.ScaleX));
            h = static_cast<std::int32_t>(std::lrint(h * FView.ScaleX));
        }
        // An empty bitmap leaves the control's bounds as they are.
        if (w > 0 && h > 0) SetBounds(FLeft, FTop, w, h);
    }
    if (FUpdateCount == 0 && OnBitmapResize) OnBitmapResize(this);
    InvalidateCache();
    ForceFullInvalidate();
}

void TCustomImage32::DoInitStages() {
    if (OnInitStages) OnInitStages(this);
}

void TCustomImage32::DoScaleChange() {
    if (OnScaleChange) OnScaleChange(this);
}

bool TCustomImage32::InvalidRectsAvailable() {
    // The optimiser has to run first, since it is what turns gathered updates into rectangles;
    // with none left, WndProc invalidates the whole client area.
    DoPrepareInvalidRects();
    return FInvalidRects->Count() > 0;
}

void TCustomImage32::DoPaintBuffer() {
    // A forced full repaint paints everything, whatever rectangles gathered
    // meanwhile (for instance before the window existed).
    if (FForceFullRepaint) {
        FForceFullRepaint = false;
        FInvalidRects->Clear();
    }
    const bool optimizing = FRepaintOptimizer && FRepaintOptimizer->Enabled();
    // Tells the optimiser when the paint stages begin and end.
    if (optimizing) FRepaintOptimizer->BeginPaintBuffer();
    SyncView();
    FView.PaintStagesOn(*FBuffer, DesignTime());
    if (optimizing) FRepaintOptimizer->EndPaintBuffer();
    FBufferValid = true;
}

// Runs after the buffer has been copied, straight on the window's canvas, so overlays are never
// stored in the buffer.
void TCustomImage32::DoPaintGDIOverlay() {
    for (std::int32_t i = 0; i < FLayers->Count(); ++i) {
        TCustomLayer* layer = FLayers->Items(i);
        if (layer->LayerOptions() & LOB_GDI_OVERLAY) layer->PaintGDI(Canvas());
    }
    TCustomPaintBox32::DoPaintGDIOverlay();
}

void TCustomImage32::Invalidate() {
    FView.CacheValid = false;
    TCustomPaintBox32::Invalidate();
}

void TCustomImage32::Loaded() {
    InvalidateCache();
    TCustomPaintBox32::Loaded();
    DoInitStages();
}

void TCustomImage32::Resize() {
    // The new size has to reach the view before its cache is rebuilt and the buffer refitted.
    SyncView();
    InvalidateCache();
    TCustomPaintBox32::Resize();
}

void TCustomImage32::PaintTo(TCustomBitmap32* dest, const TRect& destRect) {
    if (!dest) return;
    const TRepaintMode old = FRepaintMode;
    // Full mode switches the optimiser off while the view paints to a foreign bitmap; the old mode
    // is put back on success and on an exception alike.
    SetRepaintMode(rmFull);
    SyncView();
    try {
        FView.PaintTo(*dest, destRect);
    } catch (...) {
        SetRepaintMode(old);
        throw;
    }
    SetRepaintMode(old);
}

void TCustomImage32::SetupBitmap(bool doClear, TColor32 clearColor) {
    // Groups the resize and the clear into one update of the bitmap; EndUpdate is called on both
    // paths so the count stays balanced.
    FBitmap->BeginUpdate();
    try {
        const TRect v = GetViewportRect();
        FBitmap->SetSize(v.Right - v.Left, v.Bottom - v.Top);
        if (doClear) FBitmap->Clear(clearColor);
    } catch (...) {
        FBitmap->EndUpdate();
        throw;
    }
    FBitmap->EndUpdate();
    InvalidateCache();
    Changed();
}

void TCustomImage32::SetBitmap(const TCustomBitmap32& value) {
    InvalidateCache();
    Assign(*FBitmap, &value);
}

void TCustomImage32::SetOnPixelCombine(TPixelCombineEvent value) {
    FBitmap->OnPixelCombine = std::move(value);
    Changed();
}

void TCustomImage32::SetBitmapAlign(TBitmapAlign value) {
    if (value == FView.BitmapAlign) return;
    InvalidateCache();
    FView.BitmapAlign = value;
    Changed();
}

void TCustomImage32::SetScaleMode(TScaleMode value) {
    if (value == FView.ScaleMode) return;
    InvalidateCache();
    FView.ScaleMode = value;
    Changed();
}

void TCustomImage32::SetOffsetHorz(float value) {
    if (value == FView.OffsetHorz) return;
    FView.OffsetHorz = value;
    InvalidateCache();
    Changed();
}

void TCustomImage32::SetOffsetVert(float value) {
    if (value == FView.OffsetVert) return;
    FView.OffsetVert = value;
    InvalidateCache();
    Changed();
}

void TCustomImage32::SetScaleX(float value) {
    // The lower limit keeps the reciprocal finite: at 0.001 it is about 1000. Zero and negative
    // values end up there too.
    if (value < 0.001f) value = 0.001f;
    if (value == FView.ScaleX) return;
    InvalidateCache();
    FView.ScaleX = value;
    // The cached scale and its reciprocal are set at once, so an OnScaleChange handler already
    // sees the new values before the cache is rebuilt.
    FView.CachedScaleX = value;
    FView.CachedRecScaleX = 1 / value;
    DoScaleChange();
    Changed();
}

void TCustomImage32::SetScaleY(float value) {
    if (value < 0.001f) value = 0.001f;
    if (value == FView.ScaleY) return;
    InvalidateCache();
    FView.ScaleY = value;
    FView.CachedScaleY = value;
    FView.CachedRecScaleY = 1 / value;
    DoScaleChange();
    Changed();
}

// Each axis that really changes fires OnScaleChange and Changed() on its own, so one call can
// raise them twice.
void TCustomImage32::SetScale(float value) {
    SetScaleX(value);
    SetScaleY(value);
}

void TCustomImage32::BeginUpdate() { ++FUpdateCount; }

// Only lowers the count and triggers no repaint, so callers follow it with Changed(). An unpaired
// call resets the count to 0 before throwing, so the control remains usable.
void TCustomImage32::EndUpdate() {
    --FUpdateCount;
    if (FUpdateCount < 0) {
        FUpdateCount = 0;
        throw EAssertionFailed("Unpaired EndUpdate call (Raster_Image)");
    }
}

void TCustomImage32::Changed() {
    // A change inside an update block is dropped, not queued.
    if (FUpdateCount != 0) return;
    Invalidate();
    if (OnChange) OnChange(this);
}

void TCustomImage32::Update(const TRect& rect) {
    // Has an effect only while the optimiser is enabled.
    if (FRepaintOptimizer && FRepaintOptimizer->Enabled()) FRepaintOptimizer->AreaUpdateHandler(this, rect, AREA_RECT);
}

void TCustomImage32::MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    if ((Options & pboAutoFocus) && CanFocus()) SetFocus();
    if (TabStop() && CanFocus()) SetFocus();
    TCustomLayer* layer = FLayers->MouseEvents() ? FLayers->MouseDown(button, shift, x, y) : nullptr;
    // Tested after the layers have handled the press, so a layer that has just become the listener
    // gets the capture for other buttons too.
    if (button == mbLeft || FLayers->MouseListener()) SetMouseCapture(true);
    MouseDown(button, shift, x, y, layer);
}

void TCustomImage32::MouseMove(TShiftState shift, std::int32_t x, std::int32_t y) {
    TCustomLayer* layer = FLayers->MouseEvents() ? FLayers->MouseMove(shift, x, y) : nullptr;
    MouseMove(shift, x, y, layer);
}

void TCustomImage32::MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    // Read before the layers handle the release, because that may clear the listener and the
    // capture would then not be given back.
    const bool listening = FLayers->MouseListener() != nullptr;
    TCustomLayer* layer = FLayers->MouseEvents() ? FLayers->MouseUp(button, shift, x, y) : nullptr;
    if (button == mbLeft || listening) SetMouseCapture(false);
    MouseUp(button, shift, x, y, layer);
}

void TCustomImage32::MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y,
                               TCustomLayer* layer) {
    if (OnMouseDown) OnMouseDown(this, button, shift, x, y, layer);
}

void TCustomImage32::MouseMove(TShiftState shift, std::int32_t x, std::int32_t y, TCustomLayer* layer) {
    if (OnMouseMove) OnMouseMove(this, shift, x, y, layer);
}

void TCustomImage32::MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y,
                             TCustomLayer* layer) {
    if (OnMouseUp) OnMouseUp(this, button, shift, x, y, layer);
}

void TCustomImage32::DblClick() {
    // Ends any layer's hold on the mouse, then reports a left release at 0, 0 without a layer, so
    // handlers see the press closed before the double click.
    FLayers->SetMouseListener(nullptr);
    MouseUp(mbLeft, 0, 0, 0, nullptr);
    TCustomPaintBox32::DblClick();
}

void TCustomImage32::MouseLeave() {
    // While a layer is listening, its drag may continue outside the control, so the cursor is left
    // alone.
    if (FLayers->MouseEvents() && !FLayers->MouseListener()) SetScreenCursor(crDefault);
    TCustomPaintBox32::MouseLeave();
}

}  // namespace tolvane::raster
