// Logical masks over rows of 32-bit values, bound at start-up.
#pragma once

#include <cstdint>

namespace tolvane::raster {

class TFunctionRegistry;

using TLogicalMaskLineProc = void(std::uint32_t* dst, std::uint32_t mask, std::int32_t count);
using TLogicalMaskLineToProc = void(const std::uint32_t* src, std::uint32_t* dst, std::int32_t count,
                                    std::uint32_t mask);
// These work in place, with the mask before the count; the To forms below read a separate source
// row and take the mask last.
extern TLogicalMaskLineProc* AndRowMask;
extern TLogicalMaskLineProc* OrRowMask;
extern TLogicalMaskLineProc* XorRowMask;
extern TLogicalMaskLineToProc* AndRowMaskTo;
extern TLogicalMaskLineToProc* OrRowMaskTo;
extern TLogicalMaskLineToProc* XorRowMaskTo;

TFunctionRegistry* FiltersRegistry();
// The six pointers above are null until this has run, so it comes before any call through them.
void Raster_Filters_Start();
void Raster_Filters_Stop();

}  // namespace tolvane::raster
