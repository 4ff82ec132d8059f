// Runs of 32-bit values, limits, swaps and wraps.
#pragma once

#include <cstdint>

namespace tolvane::raster {

class TFunctionRegistry;

enum TWrapMode { wmClamp, wmRepeat, wmMirror };
using TWrapProcEx = std::int32_t (*)(std::int32_t value, std::int32_t min, std::int32_t max);

// Binding of "Raster_LowLevel bindings"; a Count of 0 or less writes nothing.
using TFillDwordsProc = void(std::uint32_t* dst, std::int32_t count, std::uint32_t value);
extern TFillDwordsProc* FillDwords;
constexpr int FID_FILLDWORDS = 0;

// The processor forms exist on x86 only: MMX forms written with the MMX
// registers (the 64-bit compiler carries them out in the low halves of the
// SSE registers), extended-MMX forms that add the SSE integer instructions
// on MMX registers, and SSE2 forms.
#if defined(__i386__) || defined(__x86_64__)
#define RASTER_HAS_SSE2_FORMS 1
#define RASTER_HAS_MMX_FORMS 1
#define RASTER_SSE2 __attribute__((target("sse2")))
#define RASTER_MMX __attribute__((target("mmx")))
#define RASTER_EMMX __attribute__((target("mmx,sse")))
#else
#define RASTER_MMX
#endif

namespace lowlevel_forms {
void FillDwords_Pas(std::uint32_t* dst, std::int32_t count, std::uint32_t value);
void FillDwords_X86(std::uint32_t* dst, std::int32_t count, std::uint32_t value);
#if defined(RASTER_HAS_MMX_FORMS)
RASTER_MMX void FillDwords_MMX(std::uint32_t* dst, std::int32_t count, std::uint32_t value);
#endif
#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_SSE2 void FillDwords_SSE2(std::uint32_t* dst, std::int32_t count, std::uint32_t value);
#endif
// Leaves the MMX register state (does nothing where there is none).
RASTER_MMX void EmptyMmxState();
}  // namespace lowlevel_forms

// Copies Count values; overlapping ranges are handled as by a memory move.
void CopyDwords(const void* src, void* dst, std::int32_t count);

std::int32_t ClampByte(std::int32_t value);
void SwapValues(std::int32_t& a, std::int32_t& b);
bool ClipSpan(std::int32_t& a, std::int32_t& b, std::int32_t start, std::int32_t stop);
std::int32_t ClampMinFirst(std::int32_t value, std::int32_t min, std::int32_t max);
std::int32_t ClampOrdered(std::int32_t value, std::int32_t min, std::int32_t max);
std::int32_t ClampMaxFirst(std::int32_t value, std::int32_t min, std::int32_t max);
std::int32_t WrapRange(std::int32_t value, std::int32_t min, std::int32_t max);
std::int32_t MirrorRange(std::int32_t value, std::int32_t min, std::int32_t max);
std::int32_t WrapRangePow2(std::int32_t value, std::int32_t min, std::int32_t max);
std::int32_t MirrorRangePow2(std::int32_t value, std::int32_t min, std::int32_t max);
std::int32_t DivModInt(std::int32_t dividend, std::int32_t divisor, std::int32_t& remainder);
std::int32_t DivBy256(std::int32_t value);
std::int32_t DivBy512(std::int32_t value);
float WrapFloat(float value, float max);

TWrapProcEx WrapProcFor(TWrapMode mode);
TWrapProcEx OptimalWrapProcFor(TWrapMode mode, std::int32_t min, std::int32_t max);

TFunctionRegistry* LowLevelRegistry();
void Raster_LowLevel_Start();
void Raster_LowLevel_Stop();

}  // namespace tolvane::raster
