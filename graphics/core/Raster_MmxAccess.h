// Loads and stores of one MMX register at any address, for the MMX and
// extended-MMX forms of the pixel routines (x86 only).
#pragma once

#include "Raster_LowLevel.h"

#if defined(RASTER_HAS_MMX_FORMS)
#include <mmintrin.h>
#include <xmmintrin.h>

#include <cstring>

namespace tolvane::raster::mmx {

// Two 32-bit values.
RASTER_MMX inline __m64 LoadPair(const void* p) {
    __m64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
RASTER_MMX inline void StorePair(void* p, __m64 v) { std::memcpy(p, &v, sizeof v); }
// One 32-bit value in the low half.
RASTER_MMX inline __m64 LoadOne(std::uint32_t v) { return _mm_cvtsi32_si64(static_cast<int>(v)); }
RASTER_MMX inline std::uint32_t StoreOne(__m64 v) { return static_cast<std::uint32_t>(_mm_cvtsi64_si32(v)); }

}  // namespace tolvane::raster::mmx
#endif
