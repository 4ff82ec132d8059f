/*
 * Draws graphics onto a caller's buffer of 32-bit pixels and loads pictures from files. Scaled
 * drawing goes through Stretch, which clips the rectangle to the surface and passes each surface
 * position with its source position to a callback; the callback decides what is written: a plain
 * copy, a masked copy or recorded rectangles. A bitmap that matches rectangle and surface exactly
 * takes one block copy instead. TPicture checks the signature before a bitmap decodes the stream.
 */
#include "Raster_FrameworkGraphics.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tolvane::raster {

namespace {

// The colour bytes of a system colour value in a 32-bit pixel (alpha 0, as
// the system's drawing leaves it).
TColor32 SurfaceColor(std::uint32_t color) {
    // Swaps the lowest and third bytes and drops the top one: 0x00112233 becomes 0x00332211.
    return (color & 0xFF) << 16 | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

// Visits the surface pixels of Rect (clipped) with their source position;
// the source column of each surface column is worked out once.
template <class F>
void Stretch(std::int32_t srcW, std::int32_t srcH, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect,
             F f) {
    const std::int64_t w = std::int64_t(rect.Right) - rect.Left, h = std::int64_t(rect.Bottom) - rect.Top;
    if (w <= 0 || h <= 0 || srcW <= 0 || srcH <= 0) return;
    // Clipping comes before the loops, so f gets positions within the surface only and can write
    // without a check of its own.
    const std::int32_t x0 = std::max(rect.Left, 0), x1 = std::min(rect.Right, surfaceW);
    const std::int32_t y0 = std::max(rect.Top, 0), y1 = std::min(rect.Bottom, surfaceH);
    if (x0 >= x1 || y0 >= y1) return;
    std::vector<std::int32_t> columns(std::size_t(x1 - x0));
    for (std::int32_t x = x0; x < x1; ++x)
        columns[std::size_t(x - x0)] = static_cast<std::int32_t>((x - std::int64_t(rect.Left)) * srcW / w);
    for (std::int32_t y = y0; y < y1; ++y) {
        // Measured from the unclipped top, so a rectangle that starts above the surface keeps its
        // scale: with Top -2, height 8 and 4 source rows, y 0 reads row 2 * 4 / 8 = 1. The offset
        // stays below h, which keeps the row below srcH.
        const auto sy = static_cast<std::int32_t>((y - std::int64_t(rect.Top)) * srcH / h);
        for (std::int32_t x = x0; x < x1; ++x) f(x, y, columns[std::size_t(x - x0)], sy);
    }
}

}  // namespace

void TFrameworkBitmap::SetFormat(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel) {
    const std::size_t bytes = PixelBufferBytes(width, height);
    FPixels.assign(bytes / 4, 0);
    FWidth = bytes ? width : 0;
    FHeight = bytes ? height : 0;
    FBitsPerPixel = bitsPerPixel;
}

void TFrameworkBitmap::LoadFromStream(TStream& stream) { SetImage(ReadBitmapFile(stream)); }

void TFrameworkBitmap::SetImage(TDibImage image) {
    FWidth = image.Width;
    FHeight = image.Height;
    FBitsPerPixel = image.BitsPerPixel;
    FPixels = std::move(image.Pixels);
}

void TFrameworkBitmap::Draw(TColor32* surface, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect) const {
    // Unscaled onto the whole surface (as a bitmap takes a framework
    // bitmap over): row by row.
    if (rect == TRect{0, 0, FWidth, FHeight} && surfaceW == FWidth && surfaceH == FHeight) {
        if (!FPixels.empty()) CopyDwords(FPixels.data(), surface, static_cast<std::int32_t>(FPixels.size()));
        return;
    }
    Stretch(FWidth, FHeight, surfaceW, surfaceH, rect, [&](std::int32_t x, std::int32_t y, std::int32_t sx,
                                                           std::int32_t sy) {
        surface[std::size_t(y) * surfaceW + x] = FPixels[std::size_t(sy) * FWidth + sx];
    });
}

void TIcon::Draw(TColor32* surface, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect) const {
    Stretch(FWidth, FHeight, surfaceW, surfaceH, rect, [&](std::int32_t x, std::int32_t y, std::int32_t sx,
                                                           std::int32_t sy) {
        const std::size_t i = std::size_t(sy) * FWidth + sx;
        // Masked pixels leave the surface as it was; the others replace it whole, alpha included,
        // without blending.
        if (!Mask[i]) surface[std::size_t(y) * surfaceW + x] = Image[i];
    });
}

void TMetafile::Draw(TColor32* surface, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect) const {
    Stretch(FWidth, FHeight, surfaceW, surfaceH, rect, [&](std::int32_t x, std::int32_t y, std::int32_t sx,
                                                           std::int32_t sy) {
        // Records are tested in list order against the source position, so where rectangles
        // overlap the later one wins.
        for (const TRecord& r : Records)
            if (sx >= r.Rect.Left && sx < r.Rect.Right && sy >= r.Rect.Top && sy < r.Rect.Bottom)
                surface[std::size_t(y) * surfaceW + x] = SurfaceColor(r.Color);
    });
}

void TPicture::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead);
    char signature[2] = {0, 0};
    file.Read(signature, 2);
    if (signature[0] != 'B' || signature[1] != 'M') throw EInvalidGraphic("Unknown picture file extension");
    // Undoes the signature read, so that LoadFromStream gets the file from its first byte.
    file.Seek(0, soBeginning);
    // Loaded into a local first: if reading throws, the picture keeps the graphic it had.
    auto bitmap = std::make_unique<TFrameworkBitmap>();
    bitmap->LoadFromStream(file);
    FGraphic = std::move(bitmap);
}

}  // namespace tolvane::raster
