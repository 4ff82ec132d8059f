// The individual forms of the blend bindings, for the registry and for code
// that must reach one form directly.
#pragma once

#include "Raster_Blend.h"
#include "Raster_LowLevel.h"  // RASTER_HAS_SSE2_FORMS

namespace tolvane::raster::blend_forms {

#define RASTER_BLEND_FORMS(S, ATTR)                                                                     \
    ATTR void ClearMmxState_##S();                                                            \
    ATTR TColor32 BlendPixel_##S(TColor32 f, TColor32 b);                                     \
    ATTR void BlendPixelInto_##S(TColor32 f, TColor32& b);                                    \
    ATTR void BlendRow_##S(const TColor32* src, TColor32* dst, std::int32_t count);           \
    ATTR TColor32 BlendPixelAlpha_##S(TColor32 f, TColor32 b, std::uint32_t m);               \
    ATTR void BlendPixelAlphaInto_##S(TColor32 f, TColor32& b, std::uint32_t m);              \
    ATTR TColor32 MixPixel_##S(TColor32 x, TColor32 y, std::uint32_t w);                      \
    ATTR void MixPixelInto_##S(TColor32 x, TColor32& y, std::uint32_t w);                     \
    ATTR TColor32 MergePixel_##S(TColor32 f, TColor32 b);

RASTER_BLEND_FORMS(Pas, )
RASTER_BLEND_FORMS(X86, )
RASTER_BLEND_FORMS(MMX, )
#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_BLEND_FORMS(SSE2, RASTER_SSE2)
#endif
#undef RASTER_BLEND_FORMS

#define RASTER_VECTOR_FORMS(S, ATTR)                                                                    \
    ATTR void BlendRowAlpha_##S(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m);\
    ATTR void MixRow_##S(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t w);\
    ATTR TColor32 MaxColor_##S(TColor32 a, TColor32 b);                                       \
    ATTR TColor32 MinColor_##S(TColor32 a, TColor32 b);                                       \
    ATTR TColor32 AddColor_##S(TColor32 a, TColor32 b);                                       \
    ATTR TColor32 SubtractColor_##S(TColor32 a, TColor32 b);                                  \
    ATTR TColor32 ModulateColor_##S(TColor32 a, TColor32 b);                                  \
    ATTR TColor32 DifferenceColor_##S(TColor32 a, TColor32 b);                                \
    ATTR TColor32 ExclusionColor_##S(TColor32 a, TColor32 b);                                 \
    ATTR TColor32 ScaleColor_##S(TColor32 c, std::uint32_t w);                                \
    ATTR TColor32 ShiftBrightness_##S(TColor32 c, std::int32_t amount);

RASTER_VECTOR_FORMS(Pas, )
RASTER_VECTOR_FORMS(MMX, )
#if defined(RASTER_HAS_SSE2_FORMS)
RASTER_VECTOR_FORMS(SSE2, RASTER_SSE2)
#endif
#undef RASTER_VECTOR_FORMS

// Portable only.
void MergePixelInto_Pas(TColor32 f, TColor32& b);
void MergeRow_Pas(const TColor32* src, TColor32* dst, std::int32_t count);
TColor32 MergePixelAlpha_Pas(TColor32 f, TColor32 b, std::uint32_t m);
void MergePixelAlphaInto_Pas(TColor32 f, TColor32& b, std::uint32_t m);
void MergeRowAlpha_Pas(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m);
TColor32 AverageColor_Pas(TColor32 a, TColor32 b);
TColor32 DivideColor_Pas(TColor32 a, TColor32 b);

}  // namespace tolvane::raster::blend_forms
