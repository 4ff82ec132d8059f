/*
 * Draws one bitmap onto another, and rolls, mirrors or turns the pixels of a bitmap. The drawing
 * calls only assemble arguments: unscaled copies end in TransferBlock and scaled ones in
 * TransferStretched, with the draw mode, combine callback and resampler taken from the source and
 * the clip rectangle from the destination. TileTo instead renders a scaled picture block by block
 * into a scratch bitmap and passes each block to a callback. The flips and turns work in place
 * when the destination is null or the bitmap itself; otherwise they resize the destination and
 * leave the source pixels as they were. Roll works in place only.
 */
#include "Raster_Drawing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Raster_LowLevel.h"
#include "Raster_Persistence.h"
#include "Raster_Transfers.h"

namespace tolvane::raster {

// ---- between bitmaps ----

void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst) {
    TransferBlock(&dst, 0, 0, dst.ClipRect(), &src, src.BoundsRect(), src.DrawMode(), src.OnPixelCombine);
}

void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY) {
    TransferBlock(&dst, dstX, dstY, dst.ClipRect(), &src, src.BoundsRect(), src.DrawMode(), src.OnPixelCombine);
}

void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY, const TRect& srcRect) {
    TransferBlock(&dst, dstX, dstY, dst.ClipRect(), &src, srcRect, src.DrawMode(), src.OnPixelCombine);
}

// A destination rectangle instead of a point selects the stretching path, which is where the
// source's resampler comes in.
void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, const TRect& dstRect) {
    TransferStretched(&dst, dstRect, dst.ClipRect(), &src, src.BoundsRect(), src.Resampler(), src.DrawMode(),
                      src.OnPixelCombine);
}

void DrawTo(TCustomBitmap32& src, TCustomBitmap32& dst, const TRect& dstRect, const TRect& srcRect) {
    TransferStretched(&dst, dstRect, dst.ClipRect(), &src, srcRect, src.Resampler(), src.DrawMode(),
                      src.OnPixelCombine);
}

// A null source draws nothing; the same holds for the two overloads below.
void Draw(TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY, TCustomBitmap32* src) {
    if (src) DrawTo(*src, dst, dstX, dstY);
}

void Draw(TCustomBitmap32& dst, std::int32_t dstX, std::int32_t dstY, const TRect& srcRect, TCustomBitmap32* src) {
    if (src) DrawTo(*src, dst, dstX, dstY, srcRect);
}

void Draw(TCustomBitmap32& dst, const TRect& dstRect, const TRect& srcRect, TCustomBitmap32* src) {
    if (src) DrawTo(*src, dst, dstRect, srcRect);
}

// The one scratch bitmap is resized and redrawn for each block, so copyTile has to use its pixels
// before it returns.
void TileTo(TCustomBitmap32& bitmap, const TRect& dstRect, const TRect& srcRect, TCustomBitmap32& tile,
            const TTileCopy& copyTile) {
    const std::int32_t w = dstRect.Right - dstRect.Left, h = dstRect.Bottom - dstRect.Top;
    // Rounds up so that a partial block at the right or bottom edge is counted. If kTileSize were
    // 100, a width of 250 would give 3 columns, 100, 100 and 50 wide. An empty rectangle gives no
    // blocks.
    const std::int32_t tilesX = (w + kTileSize - 1) / kTileSize, tilesY = (h + kTileSize - 1) / kTileSize;
    for (std::int32_t ty = 0; ty < tilesY; ++ty)
        for (std::int32_t tx = 0; tx < tilesX; ++tx) {
            const std::int32_t tw = std::min((tx + 1) * kTileSize, w) - tx * kTileSize;
            const std::int32_t th = std::min((ty + 1) * kTileSize, h) - ty * kTileSize;
            tile.SetSize(tw, th);
            // Passes the whole destination rectangle, moved into the block's coordinates, and lets
            // the clip rectangle cut out the block. The scale is therefore the same for every
            // block; stretching a piece of the source per block would round differently at the
            // seams.
            TransferStretched(&tile, ShiftRect(dstRect, -dstRect.Left - tx * kTileSize, -dstRect.Top - ty * kTileSize),
                              {0, 0, tw, th}, &bitmap, srcRect, bitmap.Resampler(), bitmap.DrawMode(),
                              bitmap.OnPixelCombine);
            const std::int32_t left = dstRect.Left + tx * kTileSize, top = dstRect.Top + ty * kTileSize;
            copyTile(tile, {left, top, left + tw, top + th});
        }
}

// ---- geometric operations ----

void Roll(TCustomBitmap32& b, std::int32_t dx, std::int32_t dy, bool fillBack, TColor32 fillColor) {
    if (b.Empty() || (dx == 0 && dy == 0)) return;
    const std::int32_t w = b.Width(), h = b.Height();
    // No source pixel stays inside the bitmap after such a shift, so there is nothing to move.
    // Past this point the shift below cannot be 0 and its size is less than Width x Height.
    if (std::abs(dx) >= w || std::abs(dy) >= h) {
        if (fillBack) b.Clear(fillColor);
        return;
    }
    // The pixels are treated as one run, so a row step counts as w pixels. With w 10, h 5, dx 2
    // and dy 1 the shift is 12, and 50 - 12 = 38 pixels move.
    const std::int64_t shift = std::int64_t(dx) + std::int64_t(dy) * w;
    const std::int64_t count = std::int64_t(w) * h - (shift < 0 ? -shift : shift);
    TColor32* bits = b.Bits();
    // Source and target overlap, which memmove allows and memcpy does not. Pixels pushed over a
    // side edge land in the neighbouring row; only the fill below paints over them.
    if (shift > 0)
        std::memmove(bits + shift, bits, std::size_t(count) * sizeof(TColor32));
    else
        std::memmove(bits, bits - shift, std::size_t(count) * sizeof(TColor32));
    if (fillBack) {
        TRect r;
        // r is the part still covered by the moved picture. For the 10 x 5 example it is (2, 1,
        // 10, 5): row 0 is filled at full width, then columns 0 and 1 of rows 1 to 4.
        IntersectRects(r, {dx, dy, dx + w, dy + h}, b.BoundsRect());
        if (r.Top > 0)
            b.FillRect(0, 0, w, r.Top, fillColor);
        else if (r.Top == 0)
            b.FillRect(0, r.Bottom, w, h, fillColor);
        // The side strip spans only the rows of r, since the strip above or below has already been
        // filled across the whole width.
        if (r.Left > 0)
            b.FillRect(0, r.Top, r.Left, r.Bottom, fillColor);
        else if (r.Left == 0)
            b.FillRect(r.Right, r.Top, w, r.Bottom, fillColor);
    }
    b.Changed();
}

void FlipHorz(TCustomBitmap32& b, TCustomBitmap32* dst) {
    const std::int32_t w = b.Width(), h = b.Height();
    if (!dst || dst == &b) {
        for (std::int32_t y = 0; y < h; ++y) {
            TColor32* row = b.RowPtr(y);
            // Stops at the middle; going further would swap the pairs back. The centre pixel of an
            // odd width stays put.
            for (std::int32_t i = 0; i < w / 2; ++i) std::swap(row[i], row[w - 1 - i]);
        }
        b.Changed();
        return;
    }
    dst->BeginUpdate();
    dst->SetSize(w, h);
    for (std::int32_t y = 0; y < h; ++y) {
        const TColor32* in = b.RowPtr(y);
        TColor32* out = dst->RowPtr(y);
        for (std::int32_t x = 0; x < w; ++x) out[w - 1 - x] = in[x];
    }
    dst->EndUpdate();
    dst->Changed();
}

void FlipVert(TCustomBitmap32& b, TCustomBitmap32* dst) {
    const std::int32_t w = b.Width(), h = b.Height();
    if (!dst || dst == &b) {
        // Holds the upper row of each pair while the lower one is copied over it. CopyDwords takes
        // its source first.
        std::unique_ptr<TColor32[]> buffer(new TColor32[std::max(w, 1)]);
        for (std::int32_t i = 0; i < h / 2; ++i) {
            CopyDwords(b.RowPtr(i), buffer.get(), w);
            CopyDwords(b.RowPtr(h - 1 - i), b.RowPtr(i), w);
            CopyDwords(buffer.get(), b.RowPtr(h - 1 - i), w);
        }
        b.Changed();
        return;
    }
    dst->SetSize(w, h);
    for (std::int32_t i = 0; i < h; ++i) CopyDwords(b.RowPtr(i), dst->RowPtr(h - 1 - i), w);
    dst->Changed();
}

namespace {

// A quarter turn into a target sized Height x Width; Place gives the target
// position of source pixel (x, y).
template <class Place>
void QuarterTurn(TCustomBitmap32& b, TCustomBitmap32* dst, Place place) {
    const std::int32_t w = b.Width(), h = b.Height();
    // The bitmap itself as destination would be resized while being read:
    // it goes through the temporary like nil.
    const bool inPlace = !dst || dst == &b;
    std::unique_ptr<TCustomBitmap32> temporary;
    TCustomBitmap32* target = dst;
    if (inPlace) {
        temporary = std::make_unique<TCustomBitmap32>();
        target = temporary.get();
    } else {
        target->BeginUpdate();
    }
    // Width and height trade places, so the target has to be sized before Place's positions are
    // valid in it.
    target->SetSize(h, w);
    for (std::int32_t y = 0; y < h; ++y) {
        const TColor32* row = b.RowPtr(y);
        for (std::int32_t x = 0; x < w; ++x) {
            const auto [tx, ty] = place(x, y, w, h);
            target->SetPixel(tx, ty, row[x]);
        }
    }
    if (inPlace) {
        // The source has been read completely by now, so it can take over the turned pixels.
        CopyPixelsTo(*temporary, b);
    } else {
        target->EndUpdate();
        target->Changed();
    }
}

}  // namespace

void Rotate90(TCustomBitmap32& b, TCustomBitmap32* dst) {
    // Clockwise: the top row becomes the right column. In a 3 x 2 bitmap, (0, 0) goes to (1, 0)
    // and (2, 1) to (0, 2) of the 2 x 3 target.
    QuarterTurn(b, dst, [](std::int32_t x, std::int32_t y, std::int32_t, std::int32_t h) {
        return std::pair{h - 1 - y, x};
    });
}

void Rotate270(TCustomBitmap32& b, TCustomBitmap32* dst) {
    // Counterclockwise by a quarter: the top row becomes the left column, read upwards. In a 3 x 2
    // bitmap, (0, 0) goes to (0, 2).
    QuarterTurn(b, dst, [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t) {
        return std::pair{y, w - 1 - x};
    });
}

// A half turn equals reversing the pixels as one run, because index i = y * w + x maps to n - 1 -
// i. In a 3 x 2 bitmap, index 0 at the top left trades with index 5 at the bottom right.
void Rotate180(TCustomBitmap32& b, TCustomBitmap32* dst) {
    const std::int64_t n = std::int64_t(b.Width()) * b.Height();
    if (!dst || dst == &b) {
        TColor32* bits = b.Bits();
        for (std::int64_t i = 0; i < n / 2; ++i) std::swap(bits[i], bits[n - 1 - i]);
        b.Changed();
        return;
    }
    dst->SetSize(b.Width(), b.Height());
    const TColor32* in = b.Bits();
    TColor32* out = dst->Bits();
    for (std::int64_t i = 0; i < n; ++i) out[n - 1 - i] = in[i];
    dst->Changed();
}

}  // namespace tolvane::raster
