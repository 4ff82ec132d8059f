#include "Raster_Filters.h"

#include <cstring>

#include "Raster_Bindings.h"
#include "Raster_LowLevel.h"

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

// Pairs of values in one 64-bit word, then the odd one.
template <class Op>
void RowMaskTo_MMX(const std::uint32_t* src, std::uint32_t* dst, std::int32_t count, std::uint32_t mask) {
    if (count <= 0) return;
    std::int32_t i = 0;
    for (; i + 1 < count; i += 2) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        v = Op::Do(static_cast<std::uint32_t>(v), mask) |
            (std::uint64_t(Op::Do(static_cast<std::uint32_t>(v >> 32), mask)) << 32);
        std::memcpy(dst + i, &v, 8);
    }
    if (i < count) dst[i] = Op::Do(src[i], mask);
    lowlevel_forms::EmptyMmxState();
}

template <class Op>
void RowMaskTo_EMMX(const std::uint32_t* src, std::uint32_t* dst, std::int32_t count, std::uint32_t mask) {
    RowMaskTo_MMX<Op>(src, dst, count, mask);
}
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
    gRegistry->Add(3, RowMaskTo_MMX<OpAnd>, CpuSet(ciMMX));
    gRegistry->Add(4, RowMaskTo_MMX<OpOr>, CpuSet(ciMMX));
    gRegistry->Add(5, RowMaskTo_MMX<OpXor>, CpuSet(ciMMX));
    gRegistry->Add(3, RowMaskTo_EMMX<OpAnd>, CpuSet(ciEMMX));
    gRegistry->Add(4, RowMaskTo_EMMX<OpOr>, CpuSet(ciEMMX));
    gRegistry->Add(5, RowMaskTo_EMMX<OpXor>, CpuSet(ciEMMX));
    gRegistry->RebindAll();
}

void Raster_Filters_Stop() { gRegistry = nullptr; }

}  // namespace tolvane::raster
