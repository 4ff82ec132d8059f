// The PNG writer of screenshots (unit EPNG): a picture of 8-bit palette
// indices with its 256-entry colour table becomes an 8-bit palettised PNG
// (colour type 3), one unfiltered row after another, deflated at zlib's best
// level. The screenshot saver (EScreenShot) calls it and writes a BMP in its
// place when it raises; the bytes go to the stream's current position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Exception.h"
#include "Streams.h"

namespace tolvane::errorreport {

// A picture the writer cannot describe (no pixels, rows shorter than the
// width, fewer bytes than rows).
TOLVANE_EXCEPTION(EPNGError, Exception);

// One entry of a device-independent colour table, in its byte order.
struct TPaletteEntry {
    std::uint8_t Blue = 0;
    std::uint8_t Green = 0;
    std::uint8_t Red = 0;
    std::uint8_t Reserved = 0;
};
static_assert(sizeof(TPaletteEntry) == 4);
using TColourTable = std::array<TPaletteEntry, 256>;

// Bytes of one device-independent row of Width pixels at BitCount bits per
// pixel: rows are padded to whole 32-bit words. Width is at most 2^31 - 1.
constexpr std::size_t DIBStride(std::int32_t width, int bitCount) {
    return static_cast<std::size_t>((std::uint64_t(std::uint32_t(width)) * unsigned(bitCount) + 31) / 32 * 4);
}

// An 8-bit picture laid out as a bottom-up device-independent bitmap:
// Height rows of DIBStride(Width, 8) bytes, the bottom row first.
struct TIndexedPicture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    TColourTable Colours{};
    std::vector<std::uint8_t> Bits;

    std::size_t Stride() const { return DIBStride(Width, 8); }
};

// Bytes of each IDAT chunk but the last: the deflater's output buffer.
inline constexpr std::uint32_t kPNGDataChunkSize = 0x3FFFF;

// Writes signature, IHDR, PLTE (the table's red, green and blue), the rows
// from the top of the picture as IDAT chunks, and IEND. Bits holds Height
// rows of Stride bytes, bottom row first; only Width bytes of each are
// written. Stream failures, zlib failures and a picture it cannot describe
// raise (EWriteError, EZCompressionError, EPNGError).
void WriteIndexedPNG(TStream& stream, std::int32_t width, std::int32_t height, const TColourTable& colours,
                     const std::uint8_t* bits, std::size_t stride, std::size_t bitsSize);
void WriteIndexedPNG(TStream& stream, const TIndexedPicture& picture);

}  // namespace tolvane::errorreport
