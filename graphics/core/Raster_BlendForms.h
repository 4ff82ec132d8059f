// The individual forms of the blend bindings, for the registry and for code
// that must reach one form directly.
#pragma once

#include "Raster_Blend.h"
#include "Raster_LowLevel.h"  // RASTER_HAS_SSE2_FORMS, RASTER_HAS_MMX_FORMS

namespace tolvane::raster::blend_forms {

// S is pasted onto each name as its suffix and ATTR goes in front as the target attribute, so
// RASTER_BLEND_FORMS(MMX, RASTER_MMX) declares BlendPixel_MMX and its siblings. The parameter
// lists repeat the function types of Raster_Blend.h (BlendPixel_ is a TBlendReg, BlendRow_ a
// TBlendLine); a form whose signature drifts from its type can no longer be assigned to the
// binding variable.
#define RASTER_BLEND_FORMS(S, ATTR)                                                          \
    ATTR void ClearMmxState_##S();                                                          \
    ATTR TColor32 BlendPixel_##S(TColor32 f, TColor32 b);                                   \
    ATTR void BlendPixelInto_##S(TColor32 f, TColor32& b);                                  \
    ATTR void BlendRow_##S(const TColor32* src, TColor32* dst, std::int32_t count);         \
    ATTR TColor32 BlendPixelAlpha_##S(TColor32 f, TColor32 b, std::uint32_t m);             \
    ATTR void BlendPixelAlphaInto_##S(TColor32 f, TColor32& b, std::uint32_t m);            \
    ATTR TColor32 MixPixel_##S(TColor32 x, TColor32 y, std::uint32_t w);                    \
    ATTR void MixPixelInto_##S(TColor32 x, TColor32& y, std::uint32_t w);

// The empty second argument leaves these forms without a target attribute. Pas and X86 stand
// outside the feature guards and are declared in every build, while code that names an MMX or SSE2
// form needs the same guard as its declaration here. X86 is given to this list only, which is why
// the row-alpha, mix-row and colour operations have a list of their own.
RASTER_BLEND_FORMS(Pas, )
RASTER_BLEND_FORMS(X86, )
#if defined(RASTER_HAS_MMX_FORMS)
RASTER_BLEND_FORMS(MMX, RASTER_MMX)
#endif
#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_BLEND_FORMS(SSE2, RASTER_SSE2)
#endif
#undef RASTER_BLEND_FORMS

#define RASTER_VECTOR_FORMS(S, ATTR)                                                                     \
    ATTR void BlendRowAlpha_##S(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m); \
    ATTR void MixRow_##S(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t w);        \
    ATTR TColor32 AddColor_##S(TColor32 a, TColor32 b);                                                  \
    ATTR TColor32 SubtractColor_##S(TColor32 a, TColor32 b);                                             \
    ATTR TColor32 ModulateColor_##S(TColor32 a, TColor32 b);                                             \
    ATTR TColor32 DifferenceColor_##S(TColor32 a, TColor32 b);                                           \
    ATTR TColor32 ExclusionColor_##S(TColor32 a, TColor32 b);                                            \
    ATTR TColor32 ScaleColor_##S(TColor32 c, std::uint32_t w);                                           \
    ATTR TColor32 ShiftBrightness_##S(TColor32 c, std::int32_t amount);

RASTER_VECTOR_FORMS(Pas, )
#if defined(RASTER_HAS_MMX_FORMS)
RASTER_VECTOR_FORMS(MMX, RASTER_MMX)
#endif
#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_VECTOR_FORMS(SSE2, RASTER_SSE2)
#endif
#undef RASTER_VECTOR_FORMS

// Channel maximum and minimum: portable, extended MMX and SSE2.
TColor32 MaxColor_Pas(TColor32 a, TColor32 b);
TColor32 MinColor_Pas(TColor32 a, TColor32 b);
#if defined(RASTER_HAS_MMX_FORMS)
// Needs the extended set because the unsigned byte maximum and minimum on MMX registers are not
// part of plain MMX. The comparison covers all four bytes, alpha included: 0x80102030 and
// 0x40302010 give 0x80302030. Like the other MMX forms it leaves the register state for the caller
// to end with ClearMmxState.
RASTER_EMMX TColor32 MaxColor_EMMX(TColor32 a, TColor32 b);
RASTER_EMMX TColor32 MinColor_EMMX(TColor32 a, TColor32 b);
#endif
#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_SSE2 TColor32 MaxColor_SSE2(TColor32 a, TColor32 b);
RASTER_SSE2 TColor32 MinColor_SSE2(TColor32 a, TColor32 b);
#endif

// Merge: the portable and SSE2 forms are registered, the x86 table form is
// bound.
TColor32 MergePixel_Pas(TColor32 f, TColor32 b);
// Declared without a feature guard, unlike the SSE2 form after it.
TColor32 MergePixel_X86(TColor32 f, TColor32 b);
#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_SSE2 TColor32 MergePixel_SSE2(TColor32 f, TColor32 b);
#endif

// Portable only.
void MergePixelInto_Pas(TColor32 f, TColor32& b);
void MergeRow_Pas(const TColor32* src, TColor32* dst, std::int32_t count);
TColor32 MergePixelAlpha_Pas(TColor32 f, TColor32 b, std::uint32_t m);
void MergePixelAlphaInto_Pas(TColor32 f, TColor32& b, std::uint32_t m);
void MergeRowAlpha_Pas(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m);
TColor32 AverageColor_Pas(TColor32 a, TColor32 b);
TColor32 DivideColor_Pas(TColor32 a, TColor32 b);

}  // namespace tolvane::raster::blend_forms
