#include "Raster_FrameworkGraphics.h"

#include <cstring>
#include <limits>

namespace tolvane::raster {

namespace {

std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The colour bytes of a system colour value in a 32-bit pixel (alpha 0, as
// the system's drawing leaves it).
TColor32 SurfaceColor(std::uint32_t color) {
    return (color & 0xFF) << 16 | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

// Visits the surface pixels of Rect (clipped) with their source position.
template <class F>
void Stretch(std::int32_t srcW, std::int32_t srcH, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect,
             F f) {
    const std::int32_t w = rect.Right - rect.Left, h = rect.Bottom - rect.Top;
    if (w <= 0 || h <= 0 || srcW <= 0 || srcH <= 0) return;
    for (std::int32_t y = std::max(rect.Top, 0); y < std::min(rect.Bottom, surfaceH); ++y)
        for (std::int32_t x = std::max(rect.Left, 0); x < std::min(rect.Right, surfaceW); ++x)
            f(x, y, static_cast<std::int32_t>(std::int64_t(x - rect.Left) * srcW / w),
              static_cast<std::int32_t>(std::int64_t(y - rect.Top) * srcH / h));
}

}  // namespace

void TFrameworkBitmap::SetFormat(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel) {
    const std::size_t bytes = PixelBufferBytes(width, height);
    FPixels.assign(bytes / 4, 0);
    FWidth = bytes ? width : 0;
    FHeight = bytes ? height : 0;
    FBitsPerPixel = bitsPerPixel;
}

void TFrameworkBitmap::LoadFromStream(TStream& stream) {
    std::uint8_t h[54];
    stream.ReadBuffer(h, sizeof h);
    const std::int32_t width = static_cast<std::int32_t>(U32(h + 18));
    const std::int32_t height = static_cast<std::int32_t>(U32(h + 22));
    const std::uint16_t bpp = U16(h + 28);
    const std::uint32_t offset = U32(h + 10), headerSize = U32(h + 14);
    if (h[0] != 'B' || h[1] != 'M' || headerSize < 40 || U16(h + 26) != 1 || U32(h + 30) != 0 ||
        (bpp != 24 && bpp != 32) || width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min() ||
        offset < 54)
        throw EInvalidGraphic("Bitmap image is not valid");
    const std::int32_t rows = height < 0 ? -height : height;
    const std::int64_t rowBytes = ((std::int64_t(width) * bpp + 31) / 32) * 4;
    const std::int64_t remaining = stream.Size() - stream.Position();
    if (std::int64_t(offset - 54) + rowBytes * rows > remaining) throw EReadError("Stream read error");
    SetFormat(width, rows, bpp);
    stream.Seek(offset - 54, soCurrent);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
    for (std::int32_t r = 0; r < rows; ++r) {
        stream.ReadBuffer(row.data(), rowBytes);
        TColor32* out = FPixels.data() + std::size_t(height < 0 ? r : rows - 1 - r) * width;
        for (std::int32_t x = 0; x < width; ++x)
            out[x] = bpp == 32 ? U32(&row[std::size_t(x) * 4])
                               : TColor32(row[x * 3]) | TColor32(row[x * 3 + 1]) << 8 | TColor32(row[x * 3 + 2]) << 16;
    }
}

void TFrameworkBitmap::Draw(TColor32* surface, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect) const {
    Stretch(FWidth, FHeight, surfaceW, surfaceH, rect, [&](std::int32_t x, std::int32_t y, std::int32_t sx,
                                                           std::int32_t sy) {
        surface[std::size_t(y) * surfaceW + x] = FPixels[std::size_t(sy) * FWidth + sx];
    });
}

void TIcon::Draw(TColor32* surface, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect) const {
    Stretch(FWidth, FHeight, surfaceW, surfaceH, rect, [&](std::int32_t x, std::int32_t y, std::int32_t sx,
                                                           std::int32_t sy) {
        const std::size_t i = std::size_t(sy) * FWidth + sx;
        if (!Mask[i]) surface[std::size_t(y) * surfaceW + x] = Image[i];
    });
}

void TMetafile::Draw(TColor32* surface, std::int32_t surfaceW, std::int32_t surfaceH, const TRect& rect) const {
    Stretch(FWidth, FHeight, surfaceW, surfaceH, rect, [&](std::int32_t x, std::int32_t y, std::int32_t sx,
                                                           std::int32_t sy) {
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
    file.Seek(0, soBeginning);
    auto bitmap = std::make_unique<TFrameworkBitmap>();
    bitmap->LoadFromStream(file);
    FGraphic = std::move(bitmap);
}

}  // namespace tolvane::raster
