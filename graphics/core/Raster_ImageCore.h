// The platform-free logic of the paint-box and image controls: repaint
// modes, the sizing of the back buffer, and (for the image) its paint
// stages and the geometry of the shown bitmap.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Raster.h"
#include "Raster_Containers.h"
#include "Raster_Layers.h"

namespace tolvane::raster {

enum TRepaintMode { rmFull, rmDirect, rmOptimizer };

struct TSize32 {
    std::int32_t cx = 0, cy = 0;
    friend bool operator==(const TSize32&, const TSize32&) = default;
};

// The buffer size for a viewport: grows to the viewport plus the oversize,
// keeps its size while the viewport is at most the oversize smaller, and
// shrinks to the viewport otherwise; never below 1.
TSize32 FitBufferSize(TSize32 buffer, TSize32 viewport, std::int32_t oversize);

// ---- image ----

enum TScaleMode { smNormal, smStretch, smScale, smResize, smOptimal, smOptimalScaled };
enum TBitmapAlign { baTopLeft, baCenter, baTile, baCustom };

constexpr std::uint32_t PST_CUSTOM = 1, PST_CLEAR_BUFFER = 2, PST_CLEAR_BACKGND = 3, PST_DRAW_BITMAP = 4,
                        PST_DRAW_LAYERS = 5, PST_CONTROL_FRAME = 6, PST_BITMAP_FRAME = 7;

struct TPaintStage {
    bool DsgnTime = false;
    bool RunTime = true;
    std::uint32_t Stage = 0;
    std::uint32_t Parameter = 0;
};

class TPaintStages {
public:
    TPaintStage& Add();
    // The index is clamped into 0..Count.
    TPaintStage& Insert(std::int32_t index);
    // Raises EListError "Invalid stage index" outside 0..Count-1.
    void Delete(std::int32_t index);
    void Clear() { FItems.clear(); }
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    TPaintStage& operator[](std::int32_t i) { return FItems[static_cast<std::size_t>(i)]; }
    const TPaintStage& operator[](std::int32_t i) const { return FItems[static_cast<std::size_t>(i)]; }

private:
    std::vector<TPaintStage> FItems;
};

struct TPoint32 {
    std::int32_t X = 0, Y = 0;
    friend bool operator==(const TPoint32&, const TPoint32&) = default;
};

// The platform-free part of the image control: where the bitmap lies in
// the control, the mapping between bitmap and control, and the paint
// stages run on a buffer. The control keeps the fields below current.
class TImageView {
public:
    TImageView(TCustomBitmap32* bitmap, TLayerCollection* layers) : FBitmap(bitmap), FLayers(layers) {}

    // Control state.
    std::int32_t Width = 0, Height = 0;
    std::int32_t Color = 0;  // framework colour
    TRectList* InvalidRects = nullptr;
    TBitmapAlign BitmapAlign = baTopLeft;
    TScaleMode ScaleMode = smNormal;
    float ScaleX = 1, ScaleY = 1;
    float OffsetHorz = 0, OffsetVert = 0;
    TPaintStages PaintStages;

    // Cache of the bitmap-to-control transformation.
    TRect CachedBitmapRect;
    float CachedShiftX = 0, CachedShiftY = 0, CachedScaleX = 1, CachedScaleY = 1, CachedRecScaleX = 1,
          CachedRecScaleY = 1;
    bool CacheValid = false;
    bool PaintToMode = false;

    void InitDefaultStages();
    TSize32 GetBitmapSize() const;
    TRect GetBitmapRect() const;
    void UpdateCache();
    TPoint32 BitmapToControl(TPoint32 p);
    TFloatPoint BitmapToControl(TFloatPoint p);
    TPoint32 ControlToBitmap(TPoint32 p);
    TFloatPoint ControlToBitmap(TFloatPoint p);
    // The control areas that show a changed area of the bitmap (one per
    // tile with baTile, none repeated while the bitmap shows nothing).
    std::vector<TRect> BitmapAreaToControl(const TRect& area, std::int32_t bufferWidth, std::int32_t bufferHeight);

    // Runs the stages selected for run time (or design time) on the buffer,
    // once per invalid rectangle or once for the viewport.
    void PaintStagesOn(TCustomBitmap32& buffer, bool designTime);
    // Runs every run-time stage on Dest with the bitmap shown in DestRect.
    void PaintTo(TCustomBitmap32& dest, const TRect& destRect);

    void ExecClearBackgnd(TCustomBitmap32& dest, std::int32_t stageNum);
    void ExecClearBuffer(TCustomBitmap32& dest, std::int32_t stageNum);
    void ExecDrawBitmap(TCustomBitmap32& dest, std::int32_t stageNum);
    void ExecDrawLayers(TCustomBitmap32& dest, std::int32_t stageNum);
    void ExecCustom(TCustomBitmap32& dest, std::int32_t stageNum);

    // Stages that need the platform: the focus-rectangle frames.
    std::function<void(TCustomBitmap32& dest, const TRect& rect, bool throughCanvas)> OnFocusFrame;
    std::function<void(TCustomBitmap32& dest, std::int32_t stageNum)> OnPaintStage;

private:
    void RunStage(std::uint32_t code, TCustomBitmap32& dest, std::int32_t stageNum);
    TCustomBitmap32* FBitmap;
    TLayerCollection* FLayers;
};

}  // namespace tolvane::raster
