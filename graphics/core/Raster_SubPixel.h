// Reading and writing a bitmap below pixel precision: dots at 24.8 points
// weighted through the gamma table, and bilinear reads at 24.8 and 16.16
// points.
#pragma once

#include <cstdint>

#include "Raster.h"

namespace tolvane::raster {

// Coverage weights: entry i = round(255 * (i / 255) ^ Gamma).
extern std::uint8_t GammaTable[256];
void BuildGammaTable(double gamma);

// 24.8 dots. The unclipped forms need every touched pixel, the right and
// lower neighbours included, inside the bitmap.
void SetPixel256T(TCustomBitmap32& bitmap, std::int32_t x, std::int32_t y, TColor32 value);
void SetPixel256TS(TCustomBitmap32& bitmap, std::int32_t x, std::int32_t y, TColor32 value);
TColor32 GetPixel256T(const TCustomBitmap32& bitmap, std::int32_t x, std::int32_t y);
TColor32 GetPixel256TS(const TCustomBitmap32& bitmap, std::int32_t x, std::int32_t y);

// 16.16 reads.
TColor32 PixelX(const TCustomBitmap32& bitmap, TFixed x, TFixed y);
TColor32 PixelXS(const TCustomBitmap32& bitmap, TFixed x, TFixed y);
TColor32 PixelXWrapped(const TCustomBitmap32& bitmap, TFixed x, TFixed y);

// Start step of the bitmap unit's part here: builds the gamma table (0.7).
void Raster_Gamma_Start();

}  // namespace tolvane::raster
