/*
 * Places a bitmap inside a control and paints it as a list of stages. GetBitmapSize and
 * GetBitmapRect turn scale mode, alignment and offsets into a rectangle; UpdateCache derives
 * shift, scale and reciprocal scale from it for the coordinate conversions and the stages.
 * PaintStagesOn paints into a buffer, once per invalid rectangle or once for the whole control,
 * while PaintTo replaces the cached geometry for one run onto another bitmap. Both hand their
 * stages to RunStage, which picks the Exec method or callback. FitBufferSize stands apart and
 * computes buffer dimensions.
 */
#include "Raster_ImageCore.h"

namespace tolvane::raster {

namespace {
// Grows with slack and shrinks late, so small changes of the view keep the buffer. With oversize
// 256, a buffer of 100 and a view of 300 give 556; after that, views from 300 to 556 keep 556, and
// 299 shrinks it to 299. The result is at least 1.
std::int32_t FitOne(std::int32_t buffer, std::int32_t view, std::int32_t oversize) {
    if (view < 0) view = 0;
    std::int32_t result;
    if (buffer < view)
        result = view + oversize;
    else if (view >= buffer - oversize)
        result = buffer;
    else
        result = view;
    return result <= 0 ? 1 : result;
}
}  // namespace

TSize32 FitBufferSize(TSize32 buffer, TSize32 viewport, std::int32_t oversize) {
    return {FitOne(buffer.cx, viewport.cx, oversize), FitOne(buffer.cy, viewport.cy, oversize)};
}

}  // namespace tolvane::raster

// ---- image ----

#include <algorithm>
#include <cmath>
#include <limits>

#include "Raster_Drawing.h"

namespace tolvane::raster {

namespace {
// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
std::int32_t RoundHalfEven(float v) { return static_cast<std::int32_t>(std::lrint(v)); }

// Holds a bitmap's per-object lock for a scope.
struct TScopedLock {
    explicit TScopedLock(TThreadPersistent& o) : object(o) { object.Lock(); }
    ~TScopedLock() { object.Unlock(); }
    TScopedLock(const TScopedLock&) = delete;
    TScopedLock& operator=(const TScopedLock&) = delete;
    TThreadPersistent& object;
};

}  // namespace

TPaintStage& TPaintStages::Add() {
    FItems.push_back(TPaintStage{false, true, 0, 0});
    return FItems.back();
}

TPaintStage& TPaintStages::Insert(std::int32_t index) {
    // Out-of-range positions move to the nearest end, whereas Delete raises an error for them.
    index = std::clamp(index, 0, Count());
    return *FItems.insert(FItems.begin() + index, TPaintStage{false, true, 0, 0});
}

void TPaintStages::Delete(std::int32_t index) {
    if (index < 0 || index >= Count()) throw EListError("Invalid stage index");
    FItems.erase(FItems.begin() + index);
}

void TImageView::InitDefaultStages() {
    // List order is paint order: background first, layers last and so on top. The last stage's
    // parameter is the option mask that ExecDrawLayers tests.
    PaintStages.Add() = {true, true, PST_CLEAR_BACKGND, 0};
    PaintStages.Add() = {true, false, PST_CONTROL_FRAME, 0};
    PaintStages.Add() = {true, true, PST_DRAW_BITMAP, 0};
    PaintStages.Add() = {true, false, PST_BITMAP_FRAME, 0};
    PaintStages.Add() = {true, true, PST_DRAW_LAYERS, LOB_VISIBLE};
}

TSize32 TImageView::GetBitmapSize() const {
    if (!FBitmap || FBitmap->Empty() || Width <= 0 || Height <= 0) return {0, 0};
    const std::int32_t vw = Width, vh = Height, bw = FBitmap->Width(), bh = FBitmap->Height();
    TScaleMode mode = ScaleMode;
    if (mode == smOptimal) mode = (vw < bw || vh < bh) ? smResize : smNormal;
    if (mode == smOptimalScaled)
        mode = (vw < RoundHalfEven(bw * ScaleX) || vh < RoundHalfEven(bh * ScaleY)) ? smResize : smScale;
    TSize32 size;
    switch (mode) {
    case smStretch: size = {vw, vh}; break;
    case smResize: {
        const float rx = static_cast<float>(vw) / static_cast<float>(bw);
        const float ry = static_cast<float>(vh) / static_cast<float>(bh);
        // The smaller ratio decides, so the whole bitmap fits and keeps its proportions: a 100 x
        // 100 bitmap in a 200 x 100 view has ratios 2 and 1 and becomes 100 x 100.
        if (rx >= ry)
            size = {RoundHalfEven(ry * static_cast<float>(bw)), vh};
        else
            size = {vw, RoundHalfEven(rx * static_cast<float>(bh))};
        break;
    }
    case smScale: size = {RoundHalfEven(bw * ScaleX), RoundHalfEven(bh * ScaleY)}; break;
    default: size = {bw, bh}; break;
    }
    // Rounding can bring a side to 0: a 1000 x 1 bitmap resized into 100 x 100 gets height 0.1, so
    // 0. The side's scale is then 0 too, which UpdateCache handles.
    if (size.cx < 1) size.cx = 0;
    if (size.cy < 1) size.cy = 0;
    return size;
}

TRect TImageView::GetBitmapRect() const {
    if (!FBitmap || FBitmap->Empty()) return {0, 0, 0, 0};
    const TSize32 s = GetBitmapSize();
    TRect r{0, 0, s.cx, s.cy};
    // Other alignments stay at the origin, so for tiles Right and Bottom are also the tile's width
    // and height, as the tiling loops assume. Centring a bitmap larger than the control gives
    // negative offsets.
    if (BitmapAlign == baCenter) r = ShiftRect(r, (Width - s.cx) / 2, (Height - s.cy) / 2);
    else if (BitmapAlign == baCustom) r = ShiftRect(r, RoundHalfEven(OffsetHorz), RoundHalfEven(OffsetVert));
    return r;
}

void TImageView::UpdateCache() {
    // Changes to the bitmap, size, scale or alignment take effect here only once CacheValid has
    // been cleared.
    if (CacheValid) return;
    CachedBitmapRect = GetBitmapRect();
    if (!FBitmap || FBitmap->Empty()) {
        CachedShiftX = CachedShiftY = 0;
        CachedScaleX = CachedScaleY = 1;
    } else {
        CachedShiftX = static_cast<float>(CachedBitmapRect.Left);
        CachedShiftY = static_cast<float>(CachedBitmapRect.Top);
        CachedScaleX = static_cast<float>(CachedBitmapRect.Right - CachedBitmapRect.Left) /
                       static_cast<float>(FBitmap->Width());
        CachedScaleY = static_cast<float>(CachedBitmapRect.Bottom - CachedBitmapRect.Top) /
                       static_cast<float>(FBitmap->Height());
    }
    // A reciprocal of 0 marks a collapsed axis; ControlToBitmap tests for it and returns a huge
    // coordinate instead.
    CachedRecScaleX = CachedScaleX == 0 ? 0 : 1 / CachedScaleX;
    CachedRecScaleY = CachedScaleY == 0 ? 0 : 1 / CachedScaleY;
    CacheValid = true;
}

TPoint32 TImageView::BitmapToControl(TPoint32 p) {
    UpdateCache();
    return {RoundHalfEven(p.X * CachedScaleX + CachedShiftX), RoundHalfEven(p.Y * CachedScaleY + CachedShiftY)};
}

TFloatPoint TImageView::BitmapToControl(TFloatPoint p) {
    UpdateCache();
    return {p.X * CachedScaleX + CachedShiftX, p.Y * CachedScaleY + CachedShiftY};
}

TPoint32 TImageView::ControlToBitmap(TPoint32 p) {
    UpdateCache();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Rounding down maps all control pixels of a magnified bitmap pixel to that pixel, also left
    // of the bitmap: with scale 2 and shift 10, control x 13 gives 1 and x 9 gives -1, where
    // truncation would give 0.
    return {CachedRecScaleX != 0
                ? static_cast<std::int32_t>(std::floor(CachedRecScaleX * (static_cast<float>(p.X) - CachedShiftX)))
                : kMax,
            CachedRecScaleY != 0
                ? static_cast<std::int32_t>(std::floor(CachedRecScaleY * (static_cast<float>(p.Y) - CachedShiftY)))
                : kMax};
}

TFloatPoint TImageView::ControlToBitmap(TFloatPoint p) {
    UpdateCache();
    return {CachedRecScaleX != 0 ? CachedRecScaleX * (p.X - CachedShiftX) : 2147483648.0f,
            CachedRecScaleY != 0 ? CachedRecScaleY * (p.Y - CachedShiftY) : 2147483648.0f};
}

std::vector<TRect> TImageView::BitmapAreaToControl(const TRect& area, std::int32_t bufferWidth,
                                                   std::int32_t bufferHeight) {
    // A changed pixel also affects its neighbours within the resampler's width, so the area grows
    // by that much, plus one pixel.
    const std::int32_t margin =
        (FBitmap && FBitmap->Resampler() ? RoundHalfEven(FBitmap->Resampler()->Width()) : 0) + 1;
    const TRect wide = WidenArea(area, margin);
    const TPoint32 a = BitmapToControl(TPoint32{wide.Left, wide.Top});
    const TPoint32 b = BitmapToControl(TPoint32{wide.Right, wide.Bottom});
    const TRect mapped{a.X, a.Y, b.X, b.Y};
    std::vector<TRect> out;
    const std::int32_t tw = CachedBitmapRect.Right, th = CachedBitmapRect.Bottom;
    // Tiling needs a bitmap that shows something: an empty one has no tile size.
    if (BitmapAlign != baTile || tw <= 0 || th <= 0) {
        out.push_back(mapped);
        return out;
    }
    // The bounds are inclusive to cover a partly visible last tile: a buffer 250 wide with tiles
    // of 100 needs columns 0 to 2.
    for (std::int32_t col = 0; col <= bufferWidth / tw; ++col)
        for (std::int32_t row = 0; row <= bufferHeight / th; ++row) out.push_back(ShiftRect(mapped, col * tw, row * th));
    return out;
}

void TImageView::RunStage(std::uint32_t code, TCustomBitmap32& dest, std::int32_t stageNum) {
    switch (code) {
    case PST_CUSTOM: ExecCustom(dest, stageNum); break;
    case PST_CLEAR_BUFFER: ExecClearBuffer(dest, stageNum); break;
    case PST_CLEAR_BACKGND: ExecClearBackgnd(dest, stageNum); break;
    case PST_DRAW_BITMAP: ExecDrawBitmap(dest, stageNum); break;
    case PST_DRAW_LAYERS: ExecDrawLayers(dest, stageNum); break;
    case PST_CONTROL_FRAME:
        if (OnFocusFrame) OnFocusFrame(dest, {0, 0, Width, Height}, false);
        break;
    case PST_BITMAP_FRAME:
        if (OnFocusFrame) OnFocusFrame(dest, CachedBitmapRect, true);
        break;
    default: break;
    }
}

void TImageView::PaintStagesOn(TCustomBitmap32& buffer, bool designTime) {
    UpdateCache();
    // Keeps each stage's list position with its code, because ExecDrawLayers looks up its
    // parameter by position.
    std::vector<std::pair<std::uint32_t, std::int32_t>> selected;
    for (std::int32_t i = 0; i < PaintStages.Count(); ++i) {
        const TPaintStage& s = PaintStages[i];
        if ((designTime ? s.DsgnTime : s.RunTime) && s.Stage >= PST_CUSTOM && s.Stage <= PST_BITMAP_FRAME)
            selected.emplace_back(s.Stage, i);
    }
    const TRect viewport{0, 0, Width, Height};
    buffer.BeginUpdate();
    try {
        if (InvalidRects && InvalidRects->Count() > 0) {
            for (std::int32_t j = 0; j < InvalidRects->Count(); ++j) {
                buffer.SetClipRect((*InvalidRects)[j]);
                for (const auto& [code, index] : selected) RunStage(code, buffer, index);
            }
            buffer.SetClipRect(viewport);
        } else {
            buffer.SetClipRect(viewport);
            for (const auto& [code, index] : selected) RunStage(code, buffer, index);
        }
    } catch (...) {
        buffer.EndUpdate();
        throw;
    }
    buffer.EndUpdate();
}

void TImageView::PaintTo(TCustomBitmap32& dest, const TRect& destRect) {
    // Takes the place of UpdateCache for this run: with CacheValid set, conversions made by layers
    // or callbacks while painting use destRect. The flag is cleared on both ways out, so the next
    // use computes the control's own geometry again.
    CachedBitmapRect = destRect;
    const bool identity = destRect.Right - destRect.Left < 1 || destRect.Bottom - destRect.Top < 1 || !FBitmap ||
                          FBitmap->Empty();
    if (identity) {
        CachedShiftX = CachedShiftY = 0;
        CachedScaleX = CachedScaleY = 1;
    } else {
        CachedShiftX = static_cast<float>(destRect.Left);
        CachedShiftY = static_cast<float>(destRect.Top);
        CachedScaleX = static_cast<float>(destRect.Right - destRect.Left) / static_cast<float>(FBitmap->Width());
        CachedScaleY = static_cast<float>(destRect.Bottom - destRect.Top) / static_cast<float>(FBitmap->Height());
    }
    CachedRecScaleX = CachedScaleX == 0 ? 0 : 1 / CachedScaleX;
    CachedRecScaleY = CachedScaleY == 0 ? 0 : 1 / CachedScaleY;
    CacheValid = true;
    PaintToMode = true;
    try {
        for (std::int32_t i = 0; i < PaintStages.Count(); ++i)
            if (PaintStages[i].RunTime) RunStage(PaintStages[i].Stage, dest, i);
    } catch (...) {
        PaintToMode = false;
        CacheValid = false;
        throw;
    }
    PaintToMode = false;
    CacheValid = false;
}

void TImageView::ExecClearBackgnd(TCustomBitmap32& dest, std::int32_t) {
    const TColor32 c = ToColor32(Color);
    if (InvalidRects && InvalidRects->Count() > 0) {
        for (std::int32_t i = 0; i < InvalidRects->Count(); ++i) dest.FillRectS((*InvalidRects)[i], c);
        return;
    }
    // A bitmap that is not drawn opaque may let the background show through, so everything is
    // cleared; an opaque one needs only the margins around it.
    if (!FBitmap || FBitmap->Empty() || FBitmap->DrawMode() != dmOpaque) {
        dest.Clear(c);
        return;
    }
    const TRect& b = CachedBitmapRect;
    if (b.Left > 0 || b.Right < Width || b.Top > 0 || (b.Bottom < Height && BitmapAlign != baTile)) {
        // The margins, each limited to the control (and by FillRectS to the
        // destination's clip rectangle); an empty margin draws nothing.
        const TRect control{0, 0, Width, Height};
        // Top and bottom strips span the full width, and the side strips fill the height between
        // them. For a 200 x 100 control and a bitmap at 50, 25 to 150, 75, the left strip is 0, 25
        // to 50, 75.
        const TRect margins[] = {{0, 0, Width, b.Top},
                                 {0, b.Bottom, Width, Height},
                                 {0, b.Top, b.Left, b.Bottom},
                                 {b.Right, b.Top, Width, b.Bottom}};
        for (const TRect& m : margins) {
            TRect clipped;
            if (IntersectRects(clipped, m, control)) dest.FillRectS(clipped, c);
        }
    }
}

void TImageView::ExecClearBuffer(TCustomBitmap32& dest, std::int32_t) { dest.Clear(ToColor32(Color)); }

void TImageView::ExecDrawBitmap(TCustomBitmap32& dest, std::int32_t) {
    if (!FBitmap || FBitmap->Empty() || RectIsEmpty(CachedBitmapRect)) return;
    // Held until the method returns or throws, so one lock covers all tiles.
    TScopedLock lock(*FBitmap);
    const TRect src = FBitmap->BoundsRect();
    if (BitmapAlign == baTile) {
        const std::int32_t tw = CachedBitmapRect.Right, th = CachedBitmapRect.Bottom;
        if (tw <= 0 || th <= 0) return;
        for (std::int32_t col = 0; col <= dest.Width() / tw; ++col)
            for (std::int32_t row = 0; row <= dest.Height() / th; ++row)
                Draw(dest, ShiftRect(CachedBitmapRect, col * tw, row * th), src, FBitmap);
    } else {
        Draw(dest, CachedBitmapRect, src, FBitmap);
    }
}

void TImageView::ExecDrawLayers(TCustomBitmap32& dest, std::int32_t stageNum) {
    if (!FLayers) return;
    // One shared bit is enough for a layer to be painted, and a mask of 0 paints none. Layers go
    // in index order, so later ones cover earlier ones.
    const std::uint32_t mask = PaintStages[stageNum].Parameter;
    for (std::int32_t i = 0; i < FLayers->Count(); ++i) {
        TCustomLayer* layer = FLayers->Items(i);
        if (layer->LayerOptions() & mask) layer->PaintLayer(&dest);
    }
}

void TImageView::ExecCustom(TCustomBitmap32& dest, std::int32_t stageNum) {
    // The stage number lets one handler tell several custom stages apart.
    if (OnPaintStage) OnPaintStage(dest, stageNum);
}

}  // namespace tolvane::raster
