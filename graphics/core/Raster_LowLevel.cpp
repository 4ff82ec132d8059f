/*
 * Fills and copies runs of 32-bit values, and clamps, wraps or mirrors integers into a range. The
 * fill exists in several forms with the same result; Raster_LowLevel_Start registers them so that
 * one is bound to the FillDwords pointer, which is null before that, so start-up must come before
 * the first fill. The range functions share one signature, and WrapProcFor and OptimalWrapProcFor
 * return one of them as a pointer chosen by wrap mode. Apart from that pointer and the registry,
 * no state is kept between calls.
 */
#include "Raster_LowLevel.h"

#include <cstring>

#include "Raster_Bindings.h"
#include "Raster_MmxAccess.h"

#if defined(RASTER_HAS_SSE2_FORMS)
#include <emmintrin.h>
#include <mmintrin.h>
#endif

namespace tolvane::raster {

TFillDwordsProc* FillDwords = nullptr;

namespace {
TFunctionRegistry* gRegistry = nullptr;
}

namespace lowlevel_forms {

void FillDwords_Pas(std::uint32_t* dst, std::int32_t count, std::uint32_t value) {
    for (std::int32_t i = count - 1; i >= 0; --i) dst[i] = value;
}

void FillDwords_X86(std::uint32_t* dst, std::int32_t count, std::uint32_t value) {
    for (std::int32_t i = 0; i < count; ++i) *dst++ = value;
}

#if defined(RASTER_HAS_MMX_FORMS)
// One slot first when Count is odd, then pairs from one MMX register.
RASTER_MMX void FillDwords_MMX(std::uint32_t* dst, std::int32_t count, std::uint32_t value) {
    if (count <= 0) return;
    if (count & 1) *dst++ = value;
    const __m64 pair = _mm_set1_pi32(static_cast<int>(value));
    std::int32_t n = count >> 1;
    // With a count of 11, one value is already written and n is 5: this loop writes eight values
    // and the next one the last two.
    for (; n >= 4; n -= 4, dst += 8) {
        mmx::StorePair(dst, pair);
        mmx::StorePair(dst + 2, pair);
        mmx::StorePair(dst + 4, pair);
        mmx::StorePair(dst + 6, pair);
    }
    for (; n > 0; --n, dst += 2) mmx::StorePair(dst, pair);
    // MMX shares its registers with the x87 unit, so x87 floating-point code run later would fail
    // without this.
    _mm_empty();
}
#endif

#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_SSE2 void FillDwords_SSE2(std::uint32_t* dst, std::int32_t count, std::uint32_t value) {
    if (count <= 0) return;
    // The aligned stores below fault on an address that is not a multiple of 16, so single values
    // are written up to the first such address or until count runs out.
    while (count > 0 && (reinterpret_cast<std::uintptr_t>(dst) & 15) != 0) {
        *dst++ = value;
        --count;
    }
    const __m128i v = _mm_set1_epi32(static_cast<int>(value));
    for (; count >= 16; count -= 16, dst += 16) {
        _mm_store_si128(reinterpret_cast<__m128i*>(dst), v);
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 4), v);
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 8), v);
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 12), v);
    }
    for (; count >= 4; count -= 4, dst += 4) _mm_store_si128(reinterpret_cast<__m128i*>(dst), v);
    while (count-- > 0) *dst++ = value;
}

RASTER_MMX void EmptyMmxState() { _mm_empty(); }
#else
RASTER_MMX void EmptyMmxState() {}
#endif

}  // namespace lowlevel_forms

void CopyDwords(const void* src, void* dst, std::int32_t count) {
    if (count <= 0 || src == dst) return;
    // Widened before the multiplication, so that a large count does not overflow 32 bits.
    std::memmove(dst, src, static_cast<std::size_t>(count) * 4);
}

std::int32_t ClampByte(std::int32_t value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

void SwapValues(std::int32_t& a, std::int32_t& b) {
    const std::int32_t t = a;
    a = b;
    b = t;
}

// Orders and clips a span whose ends are both inclusive, while stop is exclusive. For 5 and 2 with
// start 0 and stop 4 it leaves 2 and 3; false means that nothing is left.
bool ClipSpan(std::int32_t& a, std::int32_t& b, std::int32_t start, std::int32_t stop) {
    if (b < a) SwapValues(a, b);
    if (a < start) a = start;
    if (b >= stop) b = stop - 1;
    return b >= a;
}

// If min lies above max, a value below min gives min and the others give max; ClampMaxFirst
// differs in that case.
std::int32_t ClampMinFirst(std::int32_t value, std::int32_t min, std::int32_t max) {
    if (value < min) return min;
    return value < max ? value : max;
}

std::int32_t ClampOrdered(std::int32_t value, std::int32_t min, std::int32_t max) {
    if (max < min) SwapValues(min, max);
    return ClampMinFirst(value, min, max);
}

std::int32_t ClampMaxFirst(std::int32_t value, std::int32_t min, std::int32_t max) {
    if (value > max) return max;
    if (value < min) return min;
    return value;
}

// Both compute the range's length in 64 bits; an empty range (Max below
// Min, as an empty clip rectangle gives) has no value to wrap to and
// answers Min.
std::int32_t WrapRange(std::int32_t value, std::int32_t min, std::int32_t max) {
    const std::int64_t n = std::int64_t(max) - min + 1;
    if (n <= 0) return min;
    // The remainder is zero or negative here, so counting back from max stays in range: in 0..3,
    // -2 gives 3 + (-5 % 4) = 2.
    if (value < min) return static_cast<std::int32_t>(max + (std::int64_t(value) - max) % n);
    return static_cast<std::int32_t>(min + (std::int64_t(value) - min) % n);
}

std::int32_t MirrorRange(std::int32_t value, std::int32_t min, std::int32_t max) {
    const std::int64_t n = std::int64_t(max) - min + 1;
    if (n <= 0) return min;
    std::int64_t q, r;
    if (value < min) {
        q = (std::int64_t(value) - max) / n;
        r = (std::int64_t(value) - max) % n + max;
    } else {
        q = (std::int64_t(value) - min) / n;
        r = (std::int64_t(value) - min) % n + min;
    }
    // Odd periods run backwards. In 0..3, 4 has q 1 and r 0 and gives 3, while -1 has q -1 and r 3
    // and gives 0.
    return static_cast<std::int32_t>((q & 1) ? std::int64_t(min) + max - r : r);
}

std::int32_t WrapRangePow2(std::int32_t value, std::int32_t min, std::int32_t max) {
    // Valid only when max - min is a power of two less one, because it serves as the bit mask: in
    // 0..3, -1 & 3 gives 3.
    return min + ((value - min) & (max - min));
}

std::int32_t MirrorRangePow2(std::int32_t value, std::int32_t min, std::int32_t max) {
    const std::int32_t d = (value - min) & (max - min);
    // The bit just above the mask tells odd periods from even ones: in 0..3, 5 has bit 4 set and d
    // 1, so the result is 2.
    if (((value - min) & (max - min + 1)) != 0) return max - d;
    return min + d;
}

std::int32_t DivModInt(std::int32_t dividend, std::int32_t divisor, std::int32_t& remainder) {
    remainder = dividend % divisor;
    return dividend / divisor;
}

// Division rounds toward zero where a right shift would round down: -255 gives 0, not -1.
std::int32_t DivBy256(std::int32_t value) { return value / 256; }
std::int32_t DivBy512(std::int32_t value) { return value / 512; }

float WrapFloat(float value, float max) {
    while (value >= max) value -= max;
    while (value < 0) value += max;
    return value;
}

TWrapProcEx WrapProcFor(TWrapMode mode) {
    switch (mode) {
        case wmRepeat: return WrapRange;
        case wmMirror: return MirrorRange;
        default: return ClampMaxFirst;
    }
}

TWrapProcEx OptimalWrapProcFor(TWrapMode mode, std::int32_t min, std::int32_t max) {
    // A length is a power of two when max - min shares no bit with its successor, as with 255 and
    // 256. The function returned on that ground holds only for this range, so it must be chosen
    // again when min or max changes.
    const bool pow2 = min >= 0 && max >= min && ((max - min) & (max - min + 1)) == 0;
    if (pow2) {
        if (mode == wmRepeat) return WrapRangePow2;
        if (mode == wmMirror) return MirrorRangePow2;
    }
    return WrapProcFor(mode);
}

TFunctionRegistry* LowLevelRegistry() { return gRegistry; }

void Raster_LowLevel_Start() {
    using namespace lowlevel_forms;
    gRegistry = CreateNamedRegistry("Raster_LowLevel bindings");
    // The binding and its forms are set up first, since RebindAll can only choose among what has
    // been added. The first two forms ask for no processor feature.
    gRegistry->RegisterBinding(FID_FILLDWORDS, &FillDwords);
    gRegistry->Add(FID_FILLDWORDS, FillDwords_Pas);
    gRegistry->Add(FID_FILLDWORDS, FillDwords_X86);
#if defined(RASTER_HAS_MMX_FORMS)
    gRegistry->Add(FID_FILLDWORDS, FillDwords_MMX, CpuSet(ciMMX));
#endif
#if defined(RASTER_HAS_SSE2_FORMS)
    gRegistry->Add(FID_FILLDWORDS, FillDwords_SSE2, CpuSet(ciSSE2));
#endif
    gRegistry->RebindAll();
}

void Raster_LowLevel_Stop() { gRegistry = nullptr; }

}  // namespace tolvane::raster
