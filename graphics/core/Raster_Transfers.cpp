/*
 * Copies or scales pixels between bitmaps and combines them with the destination according to a
 * draw mode. TransferBlock and TransferStretched are the checked entry points: they clip, honour
 * measuring mode, call a row copy or a scaling routine, and then report the changed area. The
 * scaling routines work out which source pixels feed each destination column and row, compute a
 * colour, and pass it to TPixelWriter, which applies the mode. All geometry is half-open, and
 * clipping must come before the row routines because those take their rectangles on trust.
 */
#include "Raster_Transfers.h"

#include <algorithm>
#include <cmath>

#include "Raster_LowLevel.h"
#include "Raster_Resamplers.h"

namespace tolvane::raster {

namespace {

// Under the default rounding mode ties go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes
// 4.
std::int32_t RoundInt(double v) { return static_cast<std::int32_t>(std::nearbyint(v)); }

// A dmCustom transfer without a callback copies opaquely.
TDrawMode EffectiveMode(TDrawMode mode, const TPixelCombineEvent& callBack) {
    return (mode == dmCustom && !callBack) ? dmOpaque : mode;
}

// Writes computed pixels through one of the four draw modes, the way the
// source bitmap asks for.
class TPixelWriter {
public:
    // Takes the master alpha, outer colour and combine mode once, so later changes to the source
    // bitmap's settings do not affect a running transfer. The callback is held by reference and
    // must outlive the writer.
    TPixelWriter(const TCustomBitmap32& src, TDrawMode mode, const TPixelCombineEvent& callBack)
        : FMode(EffectiveMode(mode, callBack)),
          FCallBack(callBack),
          FMaster(src.MasterAlpha()),
          FOuter(src.OuterColor),
          FBlendAlpha(*BlendAlphaIntoByMode[src.CombineMode()]),
          FRow(*BlendRowByMode[src.CombineMode()]),
          FRowAlpha(*BlendRowAlphaByMode[src.CombineMode()]) {}

    TDrawMode Mode() const { return FMode; }

    void Pixel(TColor32 f, TColor32& b) const {
        switch (FMode) {
            case dmOpaque: b = f; break;
            case dmBlend: FBlendAlpha(f, b, FMaster); break;
            case dmCustom: FCallBack(f, b, FMaster); break;
            case dmTransparent:
                // Source pixels equal to the source bitmap's outer colour leave the destination
                // untouched.
                if (f != FOuter) b = f;
                break;
        }
    }

    void Row(const TColor32* src, TColor32* dst, std::int32_t count) const {
        switch (FMode) {
            case dmOpaque: CopyDwords(src, dst, count); break;
            case dmBlend:
                // A master alpha of 255 scales nothing, so the row routine without an alpha
                // argument serves.
                if (FMaster < 255)
                    FRowAlpha(src, dst, count, FMaster);
                else
                    FRow(src, dst, count);
                break;
            default:
                // Custom and transparent modes have no row routine and are decided pixel by pixel.
                for (std::int32_t i = 0; i < count; ++i) Pixel(src[i], dst[i]);
        }
    }

private:
    TDrawMode FMode;
    const TPixelCombineEvent& FCallBack;
    std::uint32_t FMaster;
    TColor32 FOuter;
    TBlendMemEx* FBlendAlpha;
    TBlendLine* FRow;
    TBlendLineEx* FRowAlpha;
};

// Gathers a source row through a column map.
void Gather(const TColor32* in, const std::int32_t* columns, TColor32* out, std::int32_t count) {
    std::int32_t i = 0;
    // Handles blocks of four and leaves the remainder to the loop below: a count of 10 does 8
    // pixels here and 2 there.
    for (; i + 4 <= count; i += 4) {
        const TColor32 a = in[columns[i]], b = in[columns[i + 1]], c = in[columns[i + 2]], d = in[columns[i + 3]];
        out[i] = a;
        out[i + 1] = b;
        out[i + 2] = c;
        out[i + 3] = d;
    }
    for (; i < count; ++i) out[i] = in[columns[i]];
}

// Runs ClearMmxState when the pixel work ends, also on an exception.
struct TMmxGuard {
    // MMX registers share storage with the x87 stack, so leftover MMX state would upset later x87
    // floating-point code.
    ~TMmxGuard() { ClearMmxState(); }
};

std::int32_t W(const TRect& r) { return r.Right - r.Left; }
std::int32_t H(const TRect& r) { return r.Bottom - r.Top; }

}  // namespace

void TransferRows(TCustomBitmap32& dst, const TRect& dstRect, TCustomBitmap32& src, std::int32_t srcX,
                  std::int32_t srcY, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) {
    const std::int32_t w = W(dstRect), h = H(dstRect);
    // Returns before the writer is built; the width is not tested here and goes to the row routine
    // as it is.
    if (h <= 0) return;
    const TPixelWriter writer(src, combineOp, combineCallBack);
    for (std::int32_t y = 0; y < h; ++y)
        writer.Row(src.PixelPtr(srcX, srcY + y), dst.PixelPtr(dstRect.Left, dstRect.Top + y), w);
}

void TransferBlock(TCustomBitmap32* dst, std::int32_t dstX, std::int32_t dstY, const TRect& dstClip,
                   TCustomBitmap32* src, const TRect& srcRect, TDrawMode combineOp,
                   const TPixelCombineEvent& combineCallBack) {
    if (!dst) throw EBitmapException("Destination bitmap is nil");
    if (!src) throw EBitmapException("Source bitmap is nil");
    // Blending with a master alpha of 0 would change nothing, so it ends early and no change is
    // reported.
    if (dst->Empty() || src->Empty() || (combineOp == dmBlend && src->MasterAlpha() == 0)) return;

    TRect clip, source;
    IntersectRects(clip, dstClip, dst->BoundsRect());
    IntersectRects(source, srcRect, src->BoundsRect());
    // Offset from source to destination coordinates. With dstX 10 and srcRect.Left 4 it is 6, so a
    // source cut to start at column 5 lands at column 11.
    const std::int32_t dx = dstX - srcRect.Left, dy = dstY - srcRect.Top;
    TRect placed = ShiftRect(source, dx, dy);
    if (!IntersectRects(clip, placed, clip) || RectIsEmpty(clip)) return;
    // Moves the final clip back into source coordinates, giving both rectangles the same size and
    // keeping both inside their bitmaps, as TransferRows requires.
    source = ShiftRect(clip, -dx, -dy);

    if (!dst->MeasuringMode()) {
        TMmxGuard guard;
        TransferRows(*dst, clip, *src, source.Left, source.Top, EffectiveMode(combineOp, combineCallBack),
                     combineCallBack);
    }
    // Reported in measuring mode too, where the area is wanted but no pixel is written.
    dst->Changed(clip, AREA_RECT);
}

void TransferStretched(TCustomBitmap32* dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32* src,
                       const TRect& srcRect, TCustomResampler* resampler, TDrawMode combineOp,
                       const TPixelCombineEvent& combineCallBack) {
    if (!dst) throw EBitmapException("Destination bitmap is nil");
    if (!src) throw EBitmapException("Source bitmap is nil");

    // An empty source rectangle stays empty when limited: nothing to draw
    // (and no scale to compute).
    if (RectIsEmpty(srcRect)) return;
    TRect dr = dstRect, sr = srcRect;
    // Cuts off source parts outside the bitmap and shrinks the destination in proportion, so the
    // visible part keeps its place and scale. For example, source columns -2 to 8 drawn onto 20
    // columns have a scale of 2: the source now starts at 0 and the destination moves right by 4.
    if (sr.Left < 0 || sr.Top < 0 || sr.Right > src->Width() || sr.Bottom > src->Height()) {
        // The scales come from the untrimmed rectangles, so trimming one edge does not alter the
        // scale used for the next.
        const double xs = double(W(dstRect)) / W(srcRect), ys = double(H(dstRect)) / H(srcRect);
        if (sr.Left < 0) {
            dr.Left += static_cast<std::int32_t>(std::ceil(-sr.Left * xs));
            sr.Left = 0;
        }
        if (sr.Top < 0) {
            dr.Top += static_cast<std::int32_t>(std::ceil(-sr.Top * ys));
            sr.Top = 0;
        }
        if (sr.Right > src->Width()) {
            dr.Right -= static_cast<std::int32_t>(std::floor((sr.Right - src->Width()) * xs));
            sr.Right = src->Width();
        }
        if (sr.Bottom > src->Height()) {
            dr.Bottom -= static_cast<std::int32_t>(std::floor((sr.Bottom - src->Height()) * ys));
            sr.Bottom = src->Height();
        }
    }
    if (src->Empty() || dst->Empty() || (combineOp == dmBlend && src->MasterAlpha() == 0) || RectIsEmpty(sr))
        return;
    // Measuring mode reports the trimmed destination without applying dstClip, and returns before
    // any drawing.
    if (dst->MeasuringMode()) {
        dst->Changed(dr, AREA_RECT);
        return;
    }
    TRect clip;
    IntersectRects(clip, dstClip, dst->BoundsRect());
    IntersectRects(clip, clip, dr);
    if (RectIsEmpty(clip)) return;
    const TDrawMode mode = EffectiveMode(combineOp, combineCallBack);
    {
        TMmxGuard guard;
        // Equal sizes after trimming need no scaling, so the resampler is bypassed even when one
        // was given. The source start follows the clip: sr.Left 5, dr.Left 10 and clip.Left 12
        // begin at source column 7.
        if (W(dr) == W(sr) && H(dr) == H(sr))
            TransferRows(*dst, clip, *src, sr.Left + clip.Left - dr.Left, sr.Top + clip.Top - dr.Top, mode,
                         combineCallBack);
        else if (resampler)
            resampler->Resample(*dst, dr, clip, *src, sr, mode, combineCallBack);
        else
            ResampleNearest(*dst, dr, clip, *src, sr, mode, combineCallBack);
    }
    dst->Changed(dr, AREA_RECT);
}

// ---- nearest neighbour ----

void ResampleNearest(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                     const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) {
    TRect clip;
    IntersectRects(clip, dstClip, dst.BoundsRect());
    IntersectRects(clip, clip, dstRect);
    if (RectIsEmpty(clip)) return;
    // Checked after clipping, so an invisible transfer returns quietly even when its source
    // rectangle is invalid.
    if (srcRect.Left < 0 || srcRect.Top < 0 || srcRect.Right > src.Width() || srcRect.Bottom > src.Height())
        throw Exception("Invalid SrcRect");
    const std::int32_t srcW = W(srcRect), srcH = H(srcRect), dstW = W(dstRect), dstH = H(dstRect);
    if (srcW == dstW && srcH == dstH) {
        TransferRows(dst, clip, src, srcRect.Left + clip.Left - dstRect.Left, srcRect.Top + clip.Top - dstRect.Top,
                     combineOp, combineCallBack);
        return;
    }
    TMmxGuard guard;
    const std::int32_t clipW = W(clip);
    std::vector<std::int32_t> columns(clipW);
    for (std::int32_t i = 0; i < clipW; ++i) {
        const std::int32_t x = clip.Left + i - dstRect.Left;
        // A single destination column takes the middle source column. Otherwise the position is
        // scaled and truncated: 10 source columns onto 4 give columns 0, 2, 5 and 7.
        columns[i] = dstW < 2 ? (srcRect.Left + srcRect.Right - 1) / 2
                              : static_cast<std::int32_t>(std::trunc(double(x) * srcW / dstW + srcRect.Left));
    }
    // The map never decreases from left to right, so testing its two ends covers the entries
    // between them. The clip is not empty here, so both ends exist.
    if (columns.front() < srcRect.Left || columns.back() >= srcRect.Right)
        throw EAssertionFailed("Column map outside the source rectangle (Raster_Resamplers)");
    auto rowOf = [&](std::int32_t dy) {
        const std::int32_t y = dy - dstRect.Top;
        return dstH < 2 ? (srcRect.Top + srcRect.Bottom - 1) / 2
                        : static_cast<std::int32_t>(std::trunc(double(y) * srcH / dstH + srcRect.Top));
    };
    const TPixelWriter writer(src, combineOp, combineCallBack);
    // Opaque rows are gathered straight into the destination; the other modes need a buffer,
    // because blending must read the old destination pixels.
    std::vector<TColor32> line(writer.Mode() == dmOpaque ? 0 : clipW);
    // Cannot equal a real source row, since srcRect.Top was checked to be at least 0; the first
    // row is therefore gathered, not copied from above.
    std::int32_t previous = -1;
    for (std::int32_t dy = clip.Top; dy < clip.Bottom; ++dy) {
        const std::int32_t sy = rowOf(dy);
        TColor32* out = dst.PixelPtr(clip.Left, dy);
        if (writer.Mode() == dmOpaque) {
            if (sy == previous) {
                // The same source row was just written one destination row higher, so it is copied
                // from there. Two source rows stretched to four use rows 0, 0, 1, 1, and the
                // second and fourth are copies. This relies on rows lying Width pixels apart.
                CopyDwords(out - dst.Width(), out, clipW);
            } else {
                Gather(src.RowPtr(sy), columns.data(), out, clipW);
            }
        } else {
            // An enlarged row reuses the gathered line, but it is still combined again because
            // each destination row has its own background.
            if (sy != previous) Gather(src.RowPtr(sy), columns.data(), line.data(), clipW);
            writer.Row(line.data(), out, clipW);
        }
        previous = sy;
    }
}

// ---- bilinear ----

namespace {
// Gives each clipped position the first of two neighbouring source pixels and that pixel's weight
// out of 256; the second gets the rest. Two source pixels onto four yield {0,256}, {0,192}, {0,64}
// and, after the edge step below, {0,0}.
TCluster BilinearMap(std::int32_t clipLo, std::int32_t clipHi, std::int32_t dstLo, std::int32_t dstSize,
                     std::int32_t srcLo, std::int32_t srcHi, std::int32_t srcLimit) {
    TCluster map(clipHi - clipLo);
    const double scale = double(srcHi - srcLo) / dstSize;
    for (std::int32_t i = 0; i < clipHi - clipLo; ++i) {
        // The half-pixel terms align pixel centres rather than edges, so enlarging does not shift
        // the picture.
        double c = (clipLo + i - dstLo + 0.5) * scale + srcLo - 0.5;
        c = std::clamp(c, 0.0, double(srcLimit - 1));
        const double f = std::floor(c);
        map[i] = {static_cast<std::int32_t>(f), 256 - RoundInt(256 * (c - f))};
    }
    // Users of the map read Pos + 1 as well, which must stay below srcHi. Offending entries sit at
    // the end because positions never decrease; they become the last pair with the whole weight on
    // its second pixel.
    for (std::int32_t i = static_cast<std::int32_t>(map.size()) - 1; i >= 0 && map[i].Pos + 1 >= srcHi; --i) {
        map[i].Pos = srcHi - 2;
        map[i].Weight = 0;
    }
    return map;
}
}  // namespace

void ResampleBilinear(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                      const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) {
    // Each axis needs two source pixels, or the edge step in BilinearMap would place Pos before
    // the rectangle. The clip is used as given, so the caller must keep it inside both the bitmap
    // and dstRect.
    if (RectIsEmpty(dstClip) || W(srcRect) < 2 || H(srcRect) < 2) return;
    TMmxGuard guard;
    const TCluster cols = BilinearMap(dstClip.Left, dstClip.Right, dstRect.Left, W(dstRect), srcRect.Left,
                                      srcRect.Right, src.Width());
    const TCluster rows = BilinearMap(dstClip.Top, dstClip.Bottom, dstRect.Top, H(dstRect), srcRect.Top,
                                      srcRect.Bottom, src.Height());
    const TPixelWriter writer(src, combineOp, combineCallBack);
    const std::int32_t srcWidth = src.Width();
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const TColor32* top = src.RowPtr(rows[j].Pos);
        const std::uint32_t wy = rows[j].Weight;
        TColor32* out = dst.PixelPtr(dstClip.Left, dstClip.Top + static_cast<std::int32_t>(j));
        if (writer.Mode() == dmOpaque) {
            for (std::size_t i = 0; i < cols.size(); ++i) {
                const TColor32* p = top + cols[i].Pos;
                // The second pointer is the pixel directly below, which holds because source rows
                // are contiguous and the row map leaves room for Pos + 1.
                out[i] = InterpolatePixel(cols[i].Weight, wy, p, p + srcWidth);
            }
        } else {
            for (std::size_t i = 0; i < cols.size(); ++i) {
                const TColor32* p = top + cols[i].Pos;
                writer.Pixel(InterpolatePixel(cols[i].Weight, wy, p, p + srcWidth), out[i]);
            }
        }
    }
}

// ---- kernel map and separable kernel ----

TMappingTable BuildKernelMap(std::int32_t dstLo, std::int32_t dstHi, std::int32_t clipLo, std::int32_t clipHi,
                             std::int32_t srcLo, std::int32_t srcHi, const TCustomKernel& kernel) {
    const std::int32_t srcW = srcHi - srcLo, dstW = dstHi - dstLo, clipW = clipHi - clipLo;
    if (srcW == 0 || clipW <= 0) return {};
    TMappingTable table(clipW);
    // With one source pixel there is nothing to filter, so it receives the full weight everywhere.
    if (srcW == 1) {
        for (TCluster& c : table) c = {{srcLo, 256}};
        return table;
    }
    const double scale = double(dstW) / srcW;
    // Zero occurs when the destination range is empty; returning here avoids dividing by the scale
    // below.
    if (scale == 0) {
        for (TCluster& c : table) c = {{(srcLo + srcHi) / 2, 256}};
        return table;
    }
    const double r = kernel.GetWidth();
    for (std::int32_t k = 0; k < clipW; ++k) {
        TCluster& cluster = table[k];
        const double center = (k + clipLo - dstLo + 0.5) / scale + srcLo - 0.5;
        const bool enlarging = scale >= 1;
        // When shrinking, the kernel is widened to cover all source pixels that fall into one
        // destination pixel: at scale 0.5 a width of 1 reaches 2 pixels each way. The weights
        // below are multiplied by the scale to compensate.
        const double reach = enlarging ? r : r / scale;
        const std::int32_t lo = static_cast<std::int32_t>(std::floor(center - reach));
        const std::int32_t hi = static_cast<std::int32_t>(std::ceil(center + reach));
        std::int32_t sum = 0;
        for (std::int32_t j = lo; j <= hi; ++j) {
            const std::int32_t w =
                enlarging ? RoundInt(256 * kernel.Filter(static_cast<float>(center - j)))
                          : RoundInt(256 * scale * kernel.Filter(static_cast<float>((center - j) * scale)));
            if (w == 0) continue;
            // Positions beyond the source range are folded onto its edge pixel, so one cluster may
            // list the same position several times and their weights add up.
            cluster.push_back({std::clamp(j, srcLo, srcHi - 1), w});
            sum += w;
        }
        // If all weights rounded to zero, the nearest lower pixel takes the full weight. Clusters
        // are thus never empty, which ResampleWithKernel depends on when it reads the first entry.
        if (cluster.empty()) {
            cluster.push_back({std::clamp(static_cast<std::int32_t>(std::floor(center)), srcLo, srcHi - 1), 256});
            sum = 256;
        }
        // Puts the rounding error on the middle entry, so flat areas keep their exact colour:
        // weights 85, 85, 85 sum to 255 and become 85, 86, 85.
        if (sum != 256) cluster[(cluster.size() - 1) / 2].Weight += 256 - sum;
    }
    return table;
}

void ResampleWithKernel(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                        const TRect& srcRect, const TCustomKernel& kernel, TDrawMode combineOp,
                        const TPixelCombineEvent& combineCallBack) {
    combineOp = EffectiveMode(combineOp, combineCallBack);
    if (combineOp == dmBlend && src.MasterAlpha() == 0) return;
    TMmxGuard guard;
    const TMappingTable hmap =
        BuildKernelMap(dstRect.Left, dstRect.Right, dstClip.Left, dstClip.Right, srcRect.Left, srcRect.Right, kernel);
    const TMappingTable vmap =
        BuildKernelMap(dstRect.Top, dstRect.Bottom, dstClip.Top, dstClip.Bottom, srcRect.Top, srcRect.Bottom, kernel);
    if (hmap.empty() || vmap.empty()) return;

    // Finds the range of source columns in use, so the vertical pass does not accumulate columns
    // that the horizontal pass never reads.
    std::int32_t first = hmap.front().front().Pos, last = first;
    for (const TCluster& c : hmap)
        for (const TPointRec& p : c) {
            first = std::min(first, p.Pos);
            last = std::max(last, p.Pos);
        }
    std::vector<TBufferEntry> buffer(last - first + 1);
    const bool clamp = kernel.NeedsClamping();
    auto channel = [clamp](std::int32_t sum) -> TColor32 {
        // Kernels with negative weights can push a sum below zero or above 255; without clamping,
        // the mask below would wrap it into a wrong colour.
        if (clamp) sum = std::clamp(sum, 0, 255 * 65536);
        // Both passes multiply by weights totalling 256, so the sum carries 16 fraction bits: a
        // flat 200 becomes 51200, then 13107200, and shifts back to 200.
        return static_cast<TColor32>((sum >> 16) & 0xFF);
    };
    const TPixelWriter writer(src, combineOp, combineCallBack);
    const std::int32_t count = last - first + 1;
    for (std::size_t y = 0; y < vmap.size(); ++y) {
        std::fill(buffer.begin(), buffer.end(), TBufferEntry{0, 0, 0, 0});
        // Vertical pass: adds the weighted source rows for this output row, column by column,
        // without rounding until the horizontal pass is done.
        for (const TPointRec& v : vmap[y]) {
            const TColor32* row = src.PixelPtr(first, v.Pos);
            const std::int32_t w = v.Weight;
            for (std::int32_t x = 0; x < count; ++x) {
                const TColor32 c = row[x];
                TBufferEntry& e = buffer[x];
                e.B += w * std::int32_t(c & 0xFF);
                e.G += w * std::int32_t((c >> 8) & 0xFF);
                e.R += w * std::int32_t((c >> 16) & 0xFF);
                e.A += w * std::int32_t(c >> 24);
            }
        }
        TColor32* out = dst.PixelPtr(dstClip.Left, dstClip.Top + static_cast<std::int32_t>(y));
        for (std::size_t x = 0; x < hmap.size(); ++x) {
            std::int32_t b = 0, g = 0, r = 0, a = 0;
            for (const TPointRec& h : hmap[x]) {
                const TBufferEntry& e = buffer[h.Pos - first];
                b += h.Weight * e.B;
                g += h.Weight * e.G;
                r += h.Weight * e.R;
                a += h.Weight * e.A;
            }
            writer.Pixel(channel(a) << 24 | channel(r) << 16 | channel(g) << 8 | channel(b), out[x]);
        }
    }
}

// ---- draft ----

void ResampleDraft(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                   const TRect& srcRect, const TCustomKernel& kernel, TDrawMode combineOp,
                   const TPixelCombineEvent& combineCallBack) {
    const std::int32_t srcW = W(srcRect), srcH = H(srcRect), dstW = W(dstRect), dstH = H(dstRect);
    // Averaging suits shrinking, so growth on either axis goes elsewhere. Bilinear draws nothing
    // from a source under two pixels on an axis, hence the kernel path for that case.
    if (srcW < dstW || srcH < dstH) {
        if (srcW < 2 || srcH < 2)
            ResampleWithKernel(dst, dstRect, dstClip, src, srcRect, kernel, combineOp, combineCallBack);
        else
            ResampleBilinear(dst, dstRect, dstClip, src, srcRect, combineOp, combineCallBack);
        return;
    }
    // Must precede the divisions by the destination size below.
    if (RectIsEmpty(dstClip) || dstW <= 0 || dstH <= 0) return;
    TMmxGuard guard;
    const float xs = float(srcW) / float(dstW), ys = float(srcH) / float(dstH);
    const std::int64_t stepX = static_cast<std::int64_t>(xs * 65536.0f), stepY = static_cast<std::int64_t>(ys * 65536.0f);
    const std::int32_t x0 = srcRect.Left + static_cast<std::int32_t>((dstClip.Left - dstRect.Left) * xs);
    const std::int32_t y0 = srcRect.Top + static_cast<std::int32_t>((dstClip.Top - dstRect.Top) * ys);
    // Block bounds of clip position k relative to the first column or row;
    // the products are 64-bit, and a block never leaves the source rectangle.
    auto bounds = [](std::int64_t k, std::int64_t step, float scale, std::int32_t start, std::int32_t end,
                     std::int32_t& lo, std::int32_t& hi) {
        // Consecutive blocks share their bounds, so they tile without gaps. Ten columns onto four
        // give a step of 163840 and the blocks 0-2, 2-5, 5-7 and 7-10.
        lo = k == 0 ? 0 : static_cast<std::int32_t>((k * step) >> 16);
        hi = k == 0 ? static_cast<std::int32_t>(scale) : static_cast<std::int32_t>(((k + 1) * step) >> 16);
        lo = std::min(start + lo, end - 1);
        // Keeps a block at least one pixel wide, so the average always has something to divide by.
        hi = std::max(std::min(start + hi, end), lo + 1);
    };
    const std::int32_t clipW = W(dstClip);
    // Column blocks are the same for each output row and are computed once; row bounds are
    // computed inside the loop.
    std::vector<std::int32_t> colLo(clipW), colW(clipW);
    for (std::int32_t k = 0; k < clipW; ++k) {
        std::int32_t lo = 0, hi = 0;
        bounds(k, stepX, xs, x0, srcRect.Right, lo, hi);
        colLo[k] = lo;
        colW[k] = hi - lo;
    }
    const TPixelWriter writer(src, combineOp, combineCallBack);
    // The stride passed to AverageBlock is in bytes, at four per pixel.
    const std::int32_t stride = src.Width() * 4;
    for (std::int32_t j = 0; j < H(dstClip); ++j) {
        std::int32_t top = 0, bottom = 0;
        bounds(j, stepY, ys, y0, srcRect.Bottom, top, bottom);
        TColor32* out = dst.PixelPtr(dstClip.Left, dstClip.Top + j);
        for (std::int32_t k = 0; k < clipW; ++k)
            writer.Pixel(AverageBlock(colW[k], bottom - top, src.PixelPtr(colLo[k], top), stride), out[k]);
    }
}

}  // namespace tolvane::raster
