// Resamplers, their filter kernels and the pixel routines they share
// ("Raster_Resamplers bindings").
#pragma once

#include <cstdint>

#include "Raster_Blend.h"

namespace tolvane::raster {

class TFunctionRegistry;

// Average of a Width x Height block; RowStride is in bytes.
using TAverageBlockProc = TColor32(std::int32_t width, std::int32_t height, const TColor32* src,
                                   std::int32_t rowStride);
// Bilinear mix: WX is the weight of the left pixels, WY of the top pair.
using TInterpolatePixelProc = TColor32(std::uint32_t wx, std::uint32_t wy, const TColor32* top,
                                       const TColor32* bottom);
extern TAverageBlockProc* AverageBlock;
extern TInterpolatePixelProc* InterpolatePixel;

enum TResamplersFunctionID { FID_AVERAGEBLOCK = 0, FID_INTERPOLATEPIXEL };

// The vector block sum adds a row in 16-bit lanes: wider blocks are summed
// by the portable form.
constexpr std::int32_t kVectorBlockMaxWidth = 257;

namespace resampler_forms {
TColor32 AverageBlock_Pas(std::int32_t width, std::int32_t height, const TColor32* src, std::int32_t rowStride);
TColor32 InterpolatePixel_Pas(std::uint32_t wx, std::uint32_t wy, const TColor32* top, const TColor32* bottom);
#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("sse2"))) TColor32 AverageBlock_SSE2(std::int32_t width, std::int32_t height,
                                                            const TColor32* src, std::int32_t rowStride);
__attribute__((target("sse2"))) TColor32 InterpolatePixel_SSE2(std::uint32_t wx, std::uint32_t wy,
                                                                const TColor32* top, const TColor32* bottom);
#endif
}  // namespace resampler_forms

TFunctionRegistry* ResamplersRegistry();
void Raster_Resamplers_Start();
void Raster_Resamplers_Stop();

}  // namespace tolvane::raster
