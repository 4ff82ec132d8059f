// Window controls that show 32-bit bitmaps: the paint box, which owns a back
// buffer of its own size that its owner draws, and copies to the screen only
// what changed.
//
// How an owner uses a paint box (see Controls.h for the window side):
//   TPaintBox32 box;
//   box.SetBounds(8, 8, 50, 23);
//   box.OnPaintBuffer = [&box](TPersistent*) {        // draw the whole buffer
//       TBitmap32* b = box.Buffer();                  // at least the control's size
//       b->Clear(0xFFEFF3EF);
//       b->FillRectS(0, 0, 10, box.Height(), 0xFF0000DE);
//   };
//   box.SetParentWindow(parent);                      // the child window appears
//   box.Invalidate();                                 // after the owner's data changed
// The buffer is redrawn through OnPaintBuffer at most once per invalidation
// and copied to the window in WM_PAINT; OnGDIOverlay may then draw on
// Canvas(). RepaintMode rmOptimizer lets the repaint optimiser reduce the
// copy to the changed areas; rmDirect repaints each changed area at once.
#pragma once

#include <windows.h>

#include <memory>

#include "Controls.h"
#include "Raster_Bitmap32.h"
#include "Raster_Containers.h"
#include "Raster_ImageCore.h"
#include "Raster_RepaintOpt.h"

namespace tolvane::raster {

using TPaintBoxOptions = std::uint32_t;
constexpr TPaintBoxOptions pboWantArrowKeys = 1, pboAutoFocus = 2;

class TCustomPaintBox32 : public TCustomControl {
public:
    TCustomPaintBox32();
    ~TCustomPaintBox32() override;
    std::string_view ClassName() const override { return "TCustomPaintBox32"; }

    TBitmap32* Buffer() const { return FBuffer.get(); }
    std::int32_t BufferOversize() const { return FBufferOversize; }
    void SetBufferOversize(std::int32_t value);
    bool BufferValid() const { return FBufferValid; }
    TRepaintMode RepaintMode() const { return FRepaintMode; }
    virtual void SetRepaintMode(TRepaintMode value);
    TPaintBoxOptions Options = 0;
    bool MouseInControl() const { return FMouseInControl; }
    TRectList* InvalidRects() const { return FInvalidRects.get(); }
    TCustomRepaintOptimizer* RepaintOptimizer() const { return FRepaintOptimizer.get(); }
    bool ForceFullRepaintPending() const { return FForceFullRepaint; }

    void Invalidate() override;
    void Loaded();
    virtual void ForceFullInvalidate();
    virtual TRect GetViewportRect();
    void SetBounds(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) override;
    // Copies the buffer's viewport (or a part of it) to the window now.
    void Flush();
    void Flush(const TRect& srcRect);
    // Gives another paint box this one's buffer, settings and events; the
    // pending invalid rectangles stay here (the other starts with none).
    void AssignTo(TCustomPaintBox32& dest);

    TNotifyEvent OnGDIOverlay, OnMouseEnter, OnMouseLeave;

protected:
    // An image reports its own bitmap's changes to the optimiser.
    virtual bool ReportsBitmapChanges() const { return false; }
    virtual bool CustomRepaint();
    virtual bool InvalidRectsAvailable();
    virtual void DoPrepareInvalidRects();
    virtual void DoPaintBuffer();
    virtual void DoPaintGDIOverlay();
    virtual void DoBufferResized(std::int32_t oldWidth, std::int32_t oldHeight);
    virtual void MouseEnter();
    virtual void MouseLeave();
    void Paint() override;
    void Resize() override;
    void MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) override;
    void CMMouseEnter() override { MouseEnter(); }
    void CMMouseLeave() override { MouseLeave(); }
    LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The framework's invalidation (after the buffer-valid flag is cleared).
    void CMInvalidate();
    void FitBufferToViewport();
    void DirectAreaUpdateHandler(TPersistent* sender, const TRect& area, std::uint32_t info);
    void ResetInvalidRects() { FInvalidRects->Clear(); }

    std::unique_ptr<TBitmap32> FBuffer;
    std::int32_t FBufferOversize = 40;
    bool FBufferValid = false;
    TRepaintMode FRepaintMode = rmFull;
    std::unique_ptr<TRectList> FInvalidRects;
    bool FForceFullRepaint = true;
    std::unique_ptr<TCustomRepaintOptimizer> FRepaintOptimizer;
    bool FMouseInControl = false;
    bool FInPaint = false;
};

// A paint box whose owner draws the buffer in OnPaintBuffer.
class TPaintBox32 : public TCustomPaintBox32 {
public:
    std::string_view ClassName() const override { return "TPaintBox32"; }
    TNotifyEvent OnPaintBuffer;

protected:
    void DoPaintBuffer() override;
};

using TImgMouseEvent = std::function<void(TPersistent* sender, TMouseButton button, TShiftState shift, std::int32_t x,
                                          std::int32_t y, TCustomLayer* layer)>;
using TImgMouseMoveEvent =
    std::function<void(TPersistent* sender, TShiftState shift, std::int32_t x, std::int32_t y, TCustomLayer* layer)>;
using TPaintStageEvent = std::function<void(TPersistent* sender, TCustomBitmap32* buffer, std::uint32_t stageNum)>;

// A paint box that shows a bitmap of its own, scaled and aligned, with
// layers on top, painted in a configurable list of stages. The owner fills
// Bitmap(); changes of the bitmap repaint the control by themselves.
class TCustomImage32 : public TCustomPaintBox32 {
public:
    TCustomImage32();
    ~TCustomImage32() override;
    std::string_view ClassName() const override { return "TCustomImage32"; }

    TBitmap32* Bitmap() const { return FBitmap.get(); }
    void SetBitmap(const TCustomBitmap32& value);
    TLayerCollection* Layers() const { return FLayers.get(); }
    // Replaces the layers by copies of another collection's.
    void SetLayers(const TLayerCollection& value) { FLayers->Assign(value); }
    // The shown bitmap's custom pixel-merge event.
    const TPixelCombineEvent& OnPixelCombine() const { return FBitmap->OnPixelCombine; }
    void SetOnPixelCombine(TPixelCombineEvent value);
    TPaintStages& PaintStages() { return FView.PaintStages; }
    TImageView& View() { return FView; }
    TBitmapAlign BitmapAlign() const { return FView.BitmapAlign; }
    void SetBitmapAlign(TBitmapAlign value);
    TScaleMode ScaleMode() const { return FView.ScaleMode; }
    void SetScaleMode(TScaleMode value);
    float OffsetHorz() const { return FView.OffsetHorz; }
    float OffsetVert() const { return FView.OffsetVert; }
    void SetOffsetHorz(float value);
    void SetOffsetVert(float value);
    float ScaleX() const { return FView.ScaleX; }
    float ScaleY() const { return FView.ScaleY; }
    void SetScale(float value);
    void SetScaleX(float value);
    void SetScaleY(float value);
    bool AutoSize = false;

    void SetRepaintMode(TRepaintMode value) override;
    void Invalidate() override;
    void Loaded();
    TPoint32 BitmapToControl(TPoint32 p) { return FView.BitmapToControl(p); }
    TFloatPoint BitmapToControl(TFloatPoint p) { return FView.BitmapToControl(p); }
    TPoint32 ControlToBitmap(TPoint32 p) { return FView.ControlToBitmap(p); }
    TFloatPoint ControlToBitmap(TFloatPoint p) { return FView.ControlToBitmap(p); }
    TRect GetBitmapRect() const { return FView.GetBitmapRect(); }
    TSize32 GetBitmapSize() const { return FView.GetBitmapSize(); }
    const TRect& CachedBitmapRect() const { return FView.CachedBitmapRect; }
    void PaintTo(TCustomBitmap32* dest, const TRect& destRect);
    void SetupBitmap(bool doClear = false, TColor32 clearColor = 0xFF000000);
    using TWinControl::Update;
    virtual void BeginUpdate();
    virtual void Changed();
    virtual void Update(const TRect& rect);
    virtual void EndUpdate();
    std::int32_t UpdateCount() const { return FUpdateCount; }

    TNotifyEvent OnBitmapResize, OnChange, OnInitStages, OnScaleChange;
    TImgMouseEvent OnMouseDown, OnMouseUp;
    TImgMouseMoveEvent OnMouseMove;
    TPaintStageEvent OnPaintStage;

protected:
    virtual void BitmapResized();
    virtual void BitmapChanged(const TRect& area);
    virtual void DoInitStages();
    virtual void DoScaleChange();
    virtual void MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y, TCustomLayer* layer);
    virtual void MouseMove(TShiftState shift, std::int32_t x, std::int32_t y, TCustomLayer* layer);
    virtual void MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y, TCustomLayer* layer);
    void InvalidateCache();
    bool ReportsBitmapChanges() const override { return true; }
    bool InvalidRectsAvailable() override;
    void DoPaintBuffer() override;
    void DoPaintGDIOverlay() override;
    void Resize() override;
    void MouseLeave() override;
    void MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) override;
    void MouseMove(TShiftState shift, std::int32_t x, std::int32_t y) override;
    void MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) override;
    void DblClick() override;
    void BitmapAreaChanged(const TRect& area, bool optimizer);
    void SyncView();

    std::unique_ptr<TBitmap32> FBitmap;
    std::unique_ptr<TLayerCollection> FLayers;
    TImageView FView;
    std::int32_t FUpdateCount = 0;
};

class TImage32 : public TCustomImage32 {
public:
    std::string_view ClassName() const override { return "TImage32"; }
};

}  // namespace tolvane::raster
