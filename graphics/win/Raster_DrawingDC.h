// Copying a TBitmap32 to and from Windows device contexts, and tiled
// drawing onto a device context. Each call raises EIntfCastError when the
// bitmap's backend offers no device context.
#pragma once

#include <windows.h>

#include "Raster_Bitmap32.h"

namespace tolvane::raster {

// Stretches SrcRect of hSrc onto DstRect of the bitmap; DstRect is reported
// as changed once.
void Draw(TBitmap32& bitmap, const TRect& dstRect, const TRect& srcRect, HDC hSrc);
// Nothing when the bitmap is empty.
void DrawTo(TBitmap32& bitmap, HDC hDst, std::int32_t dstX, std::int32_t dstY);
void DrawTo(TBitmap32& bitmap, HDC hDst, const TRect& dstRect, const TRect& srcRect);
// SrcRect scaled to DstRect through the bitmap's resampler, in tiles of at
// most 1024 x 1024 pixels.
void TileTo(TBitmap32& bitmap, HDC hDst, const TRect& dstRect, const TRect& srcRect);

}  // namespace tolvane::raster
