// Decodes device-independent bitmaps of every kind the Windows bitmap format
// has (1, 4 and 8 bits with a palette, 16 and 32 bits with or without colour
// masks, 24 bits, RLE4 and RLE8; core, info and V4/V5 headers; top-down and
// bottom-up) into 32-bit pixels. The framework bitmap loads BMP streams and
// files through it, the resource loaders packed bitmaps. Input from outside:
// every refusal is the library's error, and nothing is allocated for pixels
// before the header's size has been checked against the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Raster.h"
#include "Streams.h"

namespace tolvane::raster {

struct TDibImage {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t BitsPerPixel = 0;
    // Top row first. Alpha: 32-bit pixels without colour masks keep their
    // fourth byte; 16-bit pixels and 32-bit pixels with masks are opaque
    // unless an alpha mask gives their alpha; palette and 24-bit pixels carry
    // none (0). Pixels an RLE bitmap skips are 0.
    std::vector<TColor32> Pixels;
};

// Reads a BMP file (file header, bitmap header, masks, palette, pixels at
// the file header's offset) from the stream's position. Refusals: a header
// that is not a bitmap's EInvalidGraphic "Bitmap image is not valid", a size
// beyond the library's bitmaps (256 Mpixel) or, for RLE, far beyond what the
// data can describe EBitmapSizeError "Bitmap size too large", data that ends
// early EReadError "Stream read error".
TDibImage ReadBitmapFile(TStream& stream);

// Decodes a packed bitmap as a bitmap resource holds it: bitmap header,
// masks, palette, then the pixels directly after them. Same refusals.
TDibImage DecodePackedDib(const std::uint8_t* data, std::size_t size);

}  // namespace tolvane::raster
