// Moving pixels from one bitmap into another: unscaled block transfers,
// scaled transfers through a resampler, and the four scaling algorithms.
#pragma once

#include <vector>

#include "Raster.h"

namespace tolvane::raster {

class TCustomKernel;

// One source pixel's share in a destination pixel. A TCluster collects these shares, and a
// TMappingTable holds one cluster per clipped destination column or row.
struct TPointRec {
    std::int32_t Pos;
    std::int32_t Weight;  // 8-bit fixed point; a cluster's weights sum to 256
};
using TCluster = std::vector<TPointRec>;
using TMappingTable = std::vector<TCluster>;

// Per-column sums of the vertical kernel pass, scaled by 256. They are signed because kernel
// weights may be negative.
struct TBufferEntry {
    std::int32_t B, G, R, A;
};

TOLVANE_EXCEPTION(EBitmapException, Exception);

// DstRect inside Dst and the same-sized rectangle at (SrcX, SrcY) inside
// Src; nothing is checked.
void TransferRows(TCustomBitmap32& dst, const TRect& dstRect, TCustomBitmap32& src, std::int32_t srcX,
                  std::int32_t srcY, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack);
// Throws EBitmapException when either bitmap is null. Otherwise clips against both bitmaps and
// dstClip, so rectangles may reach outside.
void TransferBlock(TCustomBitmap32* dst, std::int32_t dstX, std::int32_t dstY, const TRect& dstClip,
                   TCustomBitmap32* src, const TRect& srcRect, TDrawMode combineOp,
                   const TPixelCombineEvent& combineCallBack);
// Null bitmaps throw here too, but a null resampler is allowed and selects nearest neighbour.
void TransferStretched(TCustomBitmap32* dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32* src,
                       const TRect& srcRect, TCustomResampler* resampler, TDrawMode combineOp,
                       const TPixelCombineEvent& combineCallBack);

// Does its own clipping and throws on a source rectangle outside the bitmap.
void ResampleNearest(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                     const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack);
// Expects dstClip to lie inside the destination already; a source narrower or lower than two
// pixels draws nothing.
void ResampleBilinear(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                      const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack);
void ResampleWithKernel(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                        const TRect& srcRect, const TCustomKernel& kernel, TDrawMode combineOp,
                        const TPixelCombineEvent& combineCallBack);
void ResampleDraft(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                   const TRect& srcRect, const TCustomKernel& kernel, TDrawMode combineOp,
                   const TPixelCombineEvent& combineCallBack);

// Ranges exclude their upper end. The result is indexed from clipLo, not dstLo, and is empty when
// the source or the clip has no extent.
TMappingTable BuildKernelMap(std::int32_t dstLo, std::int32_t dstHi, std::int32_t clipLo, std::int32_t clipHi,
                             std::int32_t srcLo, std::int32_t srcHi, const TCustomKernel& kernel);

}  // namespace tolvane::raster
