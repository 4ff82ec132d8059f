// Drawing one bitmap onto another, tiled drawing, and the geometric
// operations (roll, flips, quarter and half turns).
#pragma once

#include <functional>

#include "Raster.h"

namespace tolvane::raster {

// The source decides how it is drawn (draw mode, combine callback, master
// alpha, combine mode, resampler); the destination's clip rectangle limits
// the writes.
void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst);
void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY);
void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY, const TRect& srcRect);
void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, const TRect& dstRect);
void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, const TRect& dstRect, const TRect& srcRect);
// On the destination; a nil source draws nothing.
void Draw(TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY, TCustomBitmap32* src);
void Draw(TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY, const TRect& srcRect, TCustomBitmap32* src);
void Draw(TCustomBitmap32& dst, const TRect& dstRect, const TRect& srcRect, TCustomBitmap32* src);

// Tiled drawing: SrcRect of the bitmap scaled to DstRect, in tiles of at
// most kTileSize x kTileSize pixels. Each tile is drawn into Tile (a
// temporary bitmap of the caller, resized for each tile) and handed to
// CopyTile with the tile's destination rectangle (the source rectangle is
// the whole tile).
constexpr std::int32_t kTileSize = 1024;
using TTileCopy = std::function<void(TCustomBitmap32& tile, const TRect& dstRect)>;
void TileTo(TCustomBitmap32& bitmap, const TRect& dstRect, const TRect& srcRect, TCustomBitmap32& tile,
            const TTileCopy& copyTile);

// Geometric operations. A nil destination, or the bitmap itself, works in
// place.
void Roll(TCustomBitmap32& bitmap, std::int32_t dx, std::int32_t dy, bool fillBack, TColor32 fillColor);
void FlipHorz(TCustomBitmap32& bitmap, TCustomBitmap32* dst = nullptr);
void FlipVert(TCustomBitmap32& bitmap, TCustomBitmap32* dst = nullptr);
void Rotate90(TCustomBitmap32& bitmap, TCustomBitmap32* dst = nullptr);
void Rotate180(TCustomBitmap32& bitmap, TCustomBitmap32* dst = nullptr);
void Rotate270(TCustomBitmap32& bitmap, TCustomBitmap32* dst = nullptr);

}  // namespace tolvane::raster
