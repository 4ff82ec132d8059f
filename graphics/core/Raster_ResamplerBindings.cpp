// The pixel routines of "Raster_Resamplers bindings": block average and
// bilinear interpolation, portable, MMX and SSE2 forms.
#include <cstring>

#include "Raster_Bindings.h"
#include "Raster_LowLevel.h"
#include "Raster_MmxAccess.h"
#include "Raster_Resamplers.h"

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tolvane::raster {

TAverageBlockProc* AverageBlock = nullptr;
TInterpolatePixelProc* InterpolatePixel = nullptr;

namespace {
TFunctionRegistry* gRegistry = nullptr;

// Each channel's mean, rounded down: the sum times the count's reciprocal
// in 32-bit fixed point, rounded up, so that a block of one value (an opaque
// block's alpha of 255) gives that value back (a reciprocal rounded down
// would fall short of every such mean by one whenever the count is not a
// power of two). The rounding up adds less than 255 * Count / 2^32 to a mean, which
// stays below 1 / Count (the least distance from a mean that is not whole to
// the next whole value) for counts up to 4,100; beyond, a mean just below a
// whole value may round up to it. Blocks of more than 2^24 pixels give 0,
// as the vector forms' 32-bit sums would not hold them (a sum stays below 255 * 2^24, and the product below 2^64).
TColor32 AverageFromSums(const std::uint64_t sums[4], std::int32_t width, std::int32_t height) {
    const std::uint64_t count = std::uint64_t(width) * std::uint64_t(height);
    if (count > (std::uint64_t(1) << 24)) return 0;
    const std::uint64_t factor = ((std::uint64_t(1) << 32) + count - 1) / count;
    TColor32 result = 0;
    for (int c = 0; c < 4; ++c) result |= static_cast<TColor32>(((sums[c] * factor) >> 32) & 0xFF) << (8 * c);
    return result;
}
}  // namespace

namespace resampler_forms {

TColor32 AverageBlock_Pas(std::int32_t width, std::int32_t height, const TColor32* src, std::int32_t rowStride) {
    if (width <= 0 || height <= 0) return 0;
    std::uint64_t sums[4] = {0, 0, 0, 0};
    const auto* row = reinterpret_cast<const std::uint8_t*>(src);
    for (std::int32_t y = 0; y < height; ++y, row += rowStride) {
        std::uint64_t rs[4] = {0, 0, 0, 0};
        const auto* p = reinterpret_cast<const TColor32*>(row);
        for (std::int32_t x = 0; x < width; ++x) {
            const TColor32 c = p[x];
            rs[0] += c & 0xFF;
            rs[1] += (c >> 8) & 0xFF;
            rs[2] += (c >> 16) & 0xFF;
            rs[3] += c >> 24;
        }
        for (int c = 0; c < 4; ++c) sums[c] += rs[c];
    }
    return AverageFromSums(sums, width, height);
}

TColor32 InterpolatePixel_Pas(std::uint32_t wx, std::uint32_t wy, const TColor32* top, const TColor32* bottom) {
    if (wx > 255) wx = 255;
    if (wy > 255) wy = 255;
    return MixPixel(MixPixel(top[0], top[1], wx), MixPixel(bottom[0], bottom[1], wx), wy);
}

#if defined(RASTER_HAS_MMX_FORMS)
// One row at a time in 16-bit lanes (at most 257 pixels' worth), then
// widened into the block's 32-bit channel sums.
RASTER_MMX TColor32 AverageBlock_MMX(std::int32_t width, std::int32_t height, const TColor32* src,
                                     std::int32_t rowStride) {
    if (width > kVectorBlockMaxWidth) return AverageBlock_Pas(width, height, src, rowStride);
    if (width <= 0 || height <= 0) return 0;
    const __m64 zero = _mm_setzero_si64();
    __m64 totalLow = zero, totalHigh = zero;  // blue, green / red, alpha sums
    const auto* row = reinterpret_cast<const std::uint8_t*>(src);
    for (std::int32_t y = 0; y < height; ++y, row += rowStride) {
        const auto* p = reinterpret_cast<const TColor32*>(row);
        __m64 a = zero, b = zero;  // the row's sums of even and odd pixels
        std::int32_t x = 0;
        for (; x + 2 <= width; x += 2) {
            const __m64 v = mmx::LoadPair(p + x);
            a = _mm_add_pi16(a, _mm_unpacklo_pi8(v, zero));
            b = _mm_add_pi16(b, _mm_unpackhi_pi8(v, zero));
        }
        if (x < width) a = _mm_add_pi16(a, _mm_unpacklo_pi8(mmx::LoadOne(p[x]), zero));
        totalLow = _mm_add_pi32(totalLow, _mm_add_pi32(_mm_unpacklo_pi16(a, zero), _mm_unpacklo_pi16(b, zero)));
        totalHigh = _mm_add_pi32(totalHigh, _mm_add_pi32(_mm_unpackhi_pi16(a, zero), _mm_unpackhi_pi16(b, zero)));
    }
    const std::uint64_t sums[4] = {mmx::StoreOne(totalLow), mmx::StoreOne(_mm_srli_si64(totalLow, 32)),
                                   mmx::StoreOne(totalHigh), mmx::StoreOne(_mm_srli_si64(totalHigh, 32))};
    _mm_empty();
    return AverageFromSums(sums, width, height);
}

namespace {
// (Second * 256 + W * (First - Second)) >> 8 in each 16-bit lane.
RASTER_EMMX inline __m64 TowardFirst(__m64 first, __m64 second, __m64 w) {
    return _mm_srli_pi16(_mm_add_pi16(_mm_slli_pi16(second, 8), _mm_mullo_pi16(w, _mm_sub_pi16(first, second))), 8);
}
}  // namespace

// top = (P01 * 256 + WX * (P00 - P01)) >> 8 and the same for the bottom pair,
// then (bottom * 256 + WY * (top - bottom)) >> 8: exact in 16-bit lanes for
// weights 0..256, as each result lies in 0..65280.
RASTER_EMMX TColor32 InterpolatePixel_MMX(std::uint32_t wx, std::uint32_t wy, const TColor32* top,
                                          const TColor32* bottom) {
    const __m64 zero = _mm_setzero_si64();
    const __m64 vx = _mm_shuffle_pi16(mmx::LoadOne(wx), 0), vy = _mm_shuffle_pi16(mmx::LoadOne(wy), 0);
    const __m64 t = TowardFirst(_mm_unpacklo_pi8(mmx::LoadPair(top), zero),
                                _mm_unpackhi_pi8(mmx::LoadPair(top), zero), vx);
    const __m64 b = TowardFirst(_mm_unpacklo_pi8(mmx::LoadPair(bottom), zero),
                                _mm_unpackhi_pi8(mmx::LoadPair(bottom), zero), vx);
    return mmx::StoreOne(_mm_packs_pu16(TowardFirst(t, b, vy), zero));
}
#endif

#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("sse2"))) TColor32 AverageBlock_SSE2(std::int32_t width, std::int32_t height,
                                                            const TColor32* src, std::int32_t rowStride) {
    if (width > kVectorBlockMaxWidth) return AverageBlock_Pas(width, height, src, rowStride);
    if (width <= 0 || height <= 0) return 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;  // four 32-bit channel sums
    const auto* row = reinterpret_cast<const std::uint8_t*>(src);
    for (std::int32_t y = 0; y < height; ++y, row += rowStride) {
        const auto* p = reinterpret_cast<const TColor32*>(row);
        __m128i acc = zero;  // two pixels' channels in 16-bit lanes
        std::int32_t x = 0;
        for (; x + 2 <= width; x += 2) {
            __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + x));
            acc = _mm_add_epi16(acc, _mm_unpacklo_epi8(v, zero));
        }
        if (x < width)
            acc = _mm_add_epi16(acc, _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(p[x])), zero));
        // A lane holds at most 129 pixels' worth; widen and fold. The 32-bit
        // totals stay below 255 * 2^24 for every block of at most 2^24 pixels.
        __m128i lo = _mm_unpacklo_epi16(acc, zero), hi = _mm_unpackhi_epi16(acc, zero);
        total = _mm_add_epi32(total, _mm_add_epi32(lo, hi));
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
    const std::uint64_t sums[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
    return AverageFromSums(sums, width, height);
}

__attribute__((target("sse2"))) TColor32 InterpolatePixel_SSE2(std::uint32_t wx, std::uint32_t wy,
                                                                const TColor32* top, const TColor32* bottom) {
    const __m128i zero = _mm_setzero_si128();
    // Lanes 0..3: top pair, lanes 4..7: bottom pair.
    const __m128i left = _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(top[0])), _mm_cvtsi32_si128(static_cast<int>(bottom[0]))),
        zero);
    const __m128i right = _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(top[1])), _mm_cvtsi32_si128(static_cast<int>(bottom[1]))),
        zero);
    const __m128i vx = _mm_set1_epi16(static_cast<short>(wx));
    __m128i r = _mm_add_epi16(_mm_slli_epi16(right, 8), _mm_mullo_epi16(vx, _mm_sub_epi16(left, right)));
    r = _mm_srli_epi16(r, 8);
    const __m128i t = r, b = _mm_unpackhi_epi64(r, r);
    const __m128i vy = _mm_set1_epi16(static_cast<short>(wy));
    __m128i v = _mm_add_epi16(_mm_slli_epi16(b, 8), _mm_mullo_epi16(vy, _mm_sub_epi16(t, b)));
    v = _mm_srli_epi16(v, 8);
    return static_cast<TColor32>(_mm_cvtsi128_si32(_mm_packus_epi16(v, zero)));
}
#endif

}  // namespace resampler_forms

TFunctionRegistry* ResamplersRegistry() { return gRegistry; }

void RegisterResamplersAndKernels();
void UnregisterResamplersAndKernels();

void Raster_Resamplers_Start() {
    using namespace resampler_forms;
    gRegistry = CreateNamedRegistry("Raster_Resamplers bindings");
    gRegistry->RegisterBinding(FID_AVERAGEBLOCK, &AverageBlock);
    gRegistry->RegisterBinding(FID_INTERPOLATEPIXEL, &InterpolatePixel);
    gRegistry->Add(FID_AVERAGEBLOCK, AverageBlock_Pas);
    gRegistry->Add(FID_INTERPOLATEPIXEL, InterpolatePixel_Pas);
#if defined(RASTER_HAS_MMX_FORMS)
    gRegistry->Add(FID_AVERAGEBLOCK, AverageBlock_MMX, CpuSet(ciMMX));
    gRegistry->Add(FID_AVERAGEBLOCK, AverageBlock_SSE2, CpuSet(ciSSE2));
    gRegistry->Add(FID_INTERPOLATEPIXEL, InterpolatePixel_MMX, TCPUFeatures(CpuSet(ciMMX) | CpuSet(ciSSE)));
    gRegistry->Add(FID_INTERPOLATEPIXEL, InterpolatePixel_SSE2, CpuSet(ciSSE2));
#endif
    gRegistry->RebindAll();
    RegisterResamplersAndKernels();
}

void Raster_Resamplers_Stop() {
    UnregisterResamplersAndKernels();
    gRegistry = nullptr;
}

}  // namespace tolvane::raster
