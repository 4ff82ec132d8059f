#include "Raster_Filters.h"

#include <cstdint>

#include "Raster_Bindings.h"
#include "Raster_LowLevel.h"
#include "Raster_MmxAccess.h"

namespace tolvane::raster {

TLogicalMaskLineProc* AndRowMask = nullptr;
TLogicalMaskLineProc* OrRowMask = nullptr;
TLogicalMaskLineProc* XorRowMask = nullptr;
TLogicalMaskLineToProc* AndRowMaskTo = nullptr;
TLogicalMaskLineToProc* OrRowMaskTo = nullptr;
TLogicalMaskLineToProc* XorRowMaskTo = nullptr;

namespace {
TFunctionRegistry* gRegistry = nullptr;

struct OpAnd { static std::uint32_t Do(std::uint32_t a, std::uint32_t m) { return a & m; } };
struct OpOr { static std::uint32_t Do(std::uint32_t a, std::uint32_t m) { return a | m; } };
struct OpXor { static std::uint32_t Do(std::uint32_t a, std::uint32_t m) { return a ^ m; } };

template <class Op>
void RowMask_Pas(std::uint32_t* dst, std::uint32_t mask, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) dst[i] = Op::Do(dst[i], mask);
}

// Blocks of 16 values, then the remainder.
template <class Op>
void RowMask_X86(std::uint32_t* dst, std::uint32_t mask, std::int32_t count) {
    if (count <= 0) return;
    for (std::int32_t n = count >> 4; n > 0; --n, dst += 16)
        for (int k = 0; k < 16; ++k) dst[k] = Op::Do(dst[k], mask);
    for (std::int32_t n = count & 15; n > 0; --n, ++dst) *dst = Op::Do(*dst, mask);
}

template <class Op>
void RowMaskTo_Pas(const std::uint32_t* src, std::uint32_t* dst, std::int32_t count, std::uint32_t mask) {
    for (std::int32_t i = 0; i < count; ++i) dst[i] = Op::Do(src[i], mask);
}

template <class Op>
void RowMaskTo_X86(const std::uint32_t* src, std::uint32_t* dst, std::int32_t count, std::uint32_t mask) {
    for (std::int32_t i = 0; i < count; ++i) *dst++ = Op::Do(*src++, mask);
}

#if defined(RASTER_HAS_MMX_FORMS)
struct MmxAnd { RASTER_MMX static __m64 Do(__m64 a, __m64 m) { return _mm_and_si64(a, m); } };
struct MmxOr { RASTER_MMX static __m64 Do(__m64 a, __m64 m) { return _mm_or_si64(a, m); } };
struct MmxXor { RASTER_MMX static __m64 Do(__m64 a, __m64 m) { return _mm_xor_si64(a, m); } };

// Pairs of values in one MMX register, four pairs per step, then the odd
// one; the MMX state is cleared at the end.
template <class Op, class Mmx>
RASTER_MMX void RowMaskTo_MMX(const std::uint32_t* src, std::uint32_t* dst, std::int32_t count, std::uint32_t mask) {
    if (count <= 0) return;
    const __m64 m = _mm_set1_pi32(static_cast<int>(mask));
    std::int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m64 a = mmx::LoadPair(src + i), b = mmx::LoadPair(src + i + 2);
        const __m64 c = mmx::LoadPair(src + i + 4), d = mmx::LoadPair(src + i + 6);
        mmx::StorePair(dst + i, Mmx::Do(a, m));
        mmx::StorePair(dst + i + 2, Mmx::Do(b, m));
        mmx::StorePair(dst + i + 4, Mmx::Do(c, m));
        mmx::StorePair(dst + i + 6, Mmx::Do(d, m));
    }
    for (; i + 1 < count; i += 2) mmx::StorePair(dst + i, Mmx::Do(mmx::LoadPair(src + i), m));
    if (i < count) dst[i] = Op::Do(src[i], mask);
    _mm_empty();
}

// Extended MMX: eight values per step, the source fetched ahead of use into
// every cache level. A non-temporal hint would keep the fetched lines out of
// the outer caches: a row that is read again (a buffer that fits the cache)
// would then come from memory on every call, where the portable form finds
// it in the cache.
template <class Op, class Mmx>
RASTER_EMMX void RowMaskTo_EMMX(const std::uint32_t* src, std::uint32_t* dst, std::int32_t count, std::uint32_t mask) {
    if (count <= 0) return;
    const __m64 m = _mm_set1_pi32(static_cast<int>(mask));
    std::int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // A hint only: the address may lie past the row, which a fetch ahead allows.
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(src + i) + 128), _MM_HINT_T0);
        mmx::StorePair(dst + i, Mmx::Do(mmx::LoadPair(src + i), m));
        mmx::StorePair(dst + i + 2, Mmx::Do(mmx::LoadPair(src + i + 2), m));
        mmx::StorePair(dst + i + 4, Mmx::Do(mmx::LoadPair(src + i + 4), m));
        mmx::StorePair(dst + i + 6, Mmx::Do(mmx::LoadPair(src + i + 6), m));
    }
    for (; i + 1 < count; i += 2) mmx::StorePair(dst + i, Mmx::Do(mmx::LoadPair(src + i), m));
    if (i < count) dst[i] = Op::Do(src[i], mask);
    _mm_empty();
}
#endif
}  // namespace

TFunctionRegistry* FiltersRegistry() { return gRegistry; }

void Raster_Filters_Start() {
    gRegistry = CreateNamedRegistry("Raster_Filters bindings");
    gRegistry->RegisterBinding(0, &AndRowMask);
    gRegistry->RegisterBinding(1, &OrRowMask);
    gRegistry->RegisterBinding(2, &XorRowMask);
    gRegistry->RegisterBinding(3, &AndRowMaskTo);
    gRegistry->RegisterBinding(4, &OrRowMaskTo);
    gRegistry->RegisterBinding(5, &XorRowMaskTo);
    gRegistry->Add(0, RowMask_Pas<OpAnd>);
    gRegistry->Add(1, RowMask_Pas<OpOr>);
    gRegistry->Add(2, RowMask_Pas<OpXor>);
    gRegistry->Add(3, RowMaskTo_Pas<OpAnd>);
    gRegistry->Add(4, RowMaskTo_Pas<OpOr>);
    gRegistry->Add(5, RowMaskTo_Pas<OpXor>);
    gRegistry->Add(0, RowMask_X86<OpAnd>);
    gRegistry->Add(1, RowMask_X86<OpOr>);
    gRegistry->Add(2, RowMask_X86<OpXor>);
    gRegistry->Add(3, RowMaskTo_X86<OpAnd>);
    gRegistry->Add(4, RowMaskTo_X86<OpOr>);
    gRegistry->Add(5, RowMaskTo_X86<OpXor>);
#if defined(RASTER_HAS_MMX_FORMS)
    gRegistry->Add(3, RowMaskTo_MMX<OpAnd, MmxAnd>, CpuSet(ciMMX));
    gRegistry->Add(4, RowMaskTo_MMX<OpOr, MmxOr>, CpuSet(ciMMX));
    gRegistry->Add(5, RowMaskTo_MMX<OpXor, MmxXor>, CpuSet(ciMMX));
    gRegistry->Add(3, RowMaskTo_EMMX<OpAnd, MmxAnd>, CpuSet(ciEMMX));
    gRegistry->Add(4, RowMaskTo_EMMX<OpOr, MmxOr>, CpuSet(ciEMMX));
    gRegistry->Add(5, RowMaskTo_EMMX<OpXor, MmxXor>, CpuSet(ciEMMX));
#endif
    gRegistry->RebindAll();
}

void Raster_Filters_Stop() { gRegistry = nullptr; }

}  // namespace tolvane::raster
