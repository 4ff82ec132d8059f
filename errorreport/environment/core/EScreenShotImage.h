// The platform-free half of the screenshot unit (EScreenShot): the captured
// 24-bit picture, its reduction to 256 colours, the BMP form, and the saving
// rule (PNG first; on any failure back to the start, BMP, and the stream cut
// where the BMP ends). The Win32 half takes the picture off the screen and
// hands it here; the report run packs the file with the report.
//
// Colour reduction (the same for PNG and BMP): a picture of at most 256
// distinct colours keeps them exactly, in the order of their first pixel in
// memory (bottom row first), unused entries black. A picture with more is cut
// by median cut: the colours go into a histogram of 5 bits per channel, the
// box with the longest side (in that histogram) is split at the pixel median
// of that side until there are 256 boxes or none can be split; each entry is
// the pixel-weighted mean of its box's true colours and every pixel takes its
// box's entry. No dithering: flat areas of a screen stay flat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "EPNG.h"
#include "Streams.h"

namespace tolvane::errorreport {

// A 24-bit picture as a bottom-up device-independent bitmap holds it:
// Height rows of DIBStride(Width, 24) bytes (blue, green, red per pixel),
// the bottom row first.
struct TRGBPicture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::vector<std::uint8_t> Bits;

    std::size_t Stride() const { return DIBStride(Width, 24); }
};

// The picture with at most 256 colours (the rule above). Raises EPNGError
// for a picture without pixels or with fewer bytes than its rows need.
TIndexedPicture ReduceTo256Colours(const TRGBPicture& picture);

// The BMP file of a picture: file header, 40-byte information header, the
// colour table (8-bit form only) and the rows as they are held. Raises
// EPNGError for a picture whose size the file header cannot hold.
void WriteBMP(TStream& stream, const TIndexedPicture& picture);
void WriteBMP(TStream& stream, const TRGBPicture& picture);

// Writes the picture at the stream's position: as PNG (reduced to 256
// colours); when that raises, the stream goes back to where it was, the BMP
// (8-bit when Reduce is set, else 24-bit) is written there and the stream is
// cut behind it. The PNG writer can be replaced (tests make it fail).
using TPNGWriterProc = void (*)(TStream& stream, const TIndexedPicture& picture);
void WriteScreenshotPicture(const TRGBPicture& picture, TStream& stream, bool reduce,
                            TPNGWriterProc pngWriter = &WriteIndexedPNG);

}  // namespace tolvane::errorreport
