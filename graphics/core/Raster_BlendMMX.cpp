// The MMX and extended-MMX forms of "Raster_Blend bindings": vector
// arithmetic on the four channels of a pixel as 16-bit lanes of one MMX
// register, (B * 256 + 128 + (F - B) * W) >> 8, with the weight words from
// AlphaRamp and the 128 from RampBias. They leave the MMX state to the
// caller, who ends each run of pixel work with ClearMmxState.
#include "Raster_BlendForms.h"
#include "Raster_MmxAccess.h"

#if defined(RASTER_HAS_MMX_FORMS)

namespace tolvane::raster::blend_forms {

namespace {

constexpr std::uint32_t Alpha(TColor32 c) { return c >> 24; }

RASTER_MMX inline __m64 Unpack(TColor32 c) { return _mm_unpacklo_pi8(mmx::LoadOne(c), _mm_setzero_si64()); }
RASTER_MMX inline TColor32 Pack(__m64 v) { return mmx::StoreOne(_mm_packs_pu16(v, _mm_setzero_si64())); }
// Four words of W (0..255) from the weight ramp.
RASTER_MMX inline __m64 Ramp(std::uint32_t w) { return mmx::LoadPair(AlphaRamp[w]); }
RASTER_MMX inline __m64 Bias() { return mmx::LoadPair(RampBias); }

RASTER_MMX inline __m64 Lanes(__m64 f, __m64 b, __m64 w) {
    __m64 r = _mm_add_pi16(_mm_slli_pi16(b, 8), Bias());
    r = _mm_add_pi16(r, _mm_mullo_pi16(_mm_sub_pi16(f, b), w));
    return _mm_srli_pi16(r, 8);
}

RASTER_MMX inline TColor32 Vec1(TColor32 f, TColor32 b, std::uint32_t w) {
    return Pack(Lanes(Unpack(f), Unpack(b), Ramp(w)));
}

// The alpha word of an unpacked pixel spread over its four words.
RASTER_MMX inline __m64 SpreadAlpha(__m64 unpacked) {
    const __m64 a = _mm_srli_si64(unpacked, 48);
    const __m64 aa = _mm_unpacklo_pi16(a, a);
    return _mm_unpacklo_pi32(aa, aa);
}

// A + ((A + 1) >> 8): 256 for an opaque pixel, which gives F exactly, and 0
// for a transparent one, which gives B exactly: the shortcuts of the pixel
// forms without a branch.
RASTER_MMX inline __m64 OpaqueExact(__m64 a, __m64 one) {
    return _mm_add_pi16(a, _mm_srli_pi16(_mm_add_pi16(a, one), 8));
}
// ((A + 1) * M) >> 8, the weight of the row form with master alpha M.
RASTER_MMX inline __m64 RowMaster(__m64 a, __m64 master) {
    return _mm_srli_pi16(_mm_mullo_pi16(_mm_add_pi16(a, _mm_set1_pi16(1)), master), 8);
}

// Two pixels at Src and Src + 1 blended into Dst, each with the weight that
// Weight makes of its spread alpha and Extra.
template <__m64 (*Weight)(__m64, __m64)>
RASTER_MMX inline void Blend2(const TColor32* src, TColor32* dst, __m64 extra) {
    const __m64 zero = _mm_setzero_si64();
    const __m64 f = mmx::LoadPair(src), b = mmx::LoadPair(dst);
    const __m64 fl = _mm_unpacklo_pi8(f, zero), fh = _mm_unpackhi_pi8(f, zero);
    const __m64 bl = _mm_unpacklo_pi8(b, zero), bh = _mm_unpackhi_pi8(b, zero);
    const __m64 lo = Lanes(fl, bl, Weight(SpreadAlpha(fl), extra));
    const __m64 hi = Lanes(fh, bh, Weight(SpreadAlpha(fh), extra));
    mmx::StorePair(dst, _mm_packs_pu16(lo, hi));
}

}  // namespace

RASTER_MMX void ClearMmxState_MMX() { _mm_empty(); }

RASTER_MMX TColor32 BlendPixel_MMX(TColor32 f, TColor32 b) { return Vec1(f, b, Alpha(f)); }

RASTER_MMX void BlendPixelInto_MMX(TColor32 f, TColor32& b) {
    const std::uint32_t a = Alpha(f);
    if (a == 0) return;
    if (a == 255) {
        b = f;
        return;
    }
    b = Vec1(f, b, a);
}

RASTER_MMX void BlendRow_MMX(const TColor32* src, TColor32* dst, std::int32_t count) {
    const __m64 one = _mm_set1_pi16(1);
    for (; count >= 2; count -= 2, src += 2, dst += 2) {
        const TColor32 both = src[0] & src[1], either = src[0] | src[1];
        if (Alpha(both) == 255) {
            dst[0] = src[0];
            dst[1] = src[1];
        } else if (Alpha(either) != 0) {
            Blend2<OpaqueExact>(src, dst, one);
        }
    }
    if (count > 0) BlendPixelInto_MMX(*src, *dst);
}

RASTER_MMX TColor32 BlendPixelAlpha_MMX(TColor32 f, TColor32 b, std::uint32_t m) {
    const std::uint32_t w = ((EffectiveMasterAlpha(m) + 1) * Alpha(f)) >> 8;
    if (w == 0) return b;
    return Vec1(f, b, w);
}

RASTER_MMX void BlendPixelAlphaInto_MMX(TColor32 f, TColor32& b, std::uint32_t m) {
    const std::uint32_t a = Alpha(f);
    const std::uint32_t w = ((EffectiveMasterAlpha(m) + 1) * a) >> 8;
    if (a == 0 || w == 0) return;
    b = Vec1(f, b, w);
}

// A pixel whose weight is 0 (alpha 0 among them) keeps B exactly, so the
// skipped pixels need no branch; pairs of transparent pixels are skipped.
RASTER_MMX void BlendRowAlpha_MMX(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m) {
    const std::uint32_t master = EffectiveMasterAlpha(m);
    if (master == 0) return;
    const __m64 mv = Ramp(master);
    for (; count >= 2; count -= 2, src += 2, dst += 2)
        if (Alpha(src[0] | src[1]) != 0) Blend2<RowMaster>(src, dst, mv);
    if (count > 0) {
        const std::uint32_t w = ((Alpha(*src) + 1) * master) >> 8;
        if (Alpha(*src) != 0 && w != 0) *dst = Vec1(*src, *dst, w);
    }
}

RASTER_MMX TColor32 MixPixel_MMX(TColor32 x, TColor32 y, std::uint32_t w) {
    return Vec1(x, y, EffectiveMasterAlpha(w));
}

RASTER_MMX void MixPixelInto_MMX(TColor32 x, TColor32& y, std::uint32_t w) {
    if (w == 0) return;
    if (w == 255) {
        y = x;
        return;
    }
    y = Vec1(x, y, EffectiveMasterAlpha(w));
}

RASTER_MMX void MixRow_MMX(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t w) {
    if (w == 0) return;
    if (w == 255) {
        CopyDwords(src, dst, count);
        return;
    }
    const __m64 weight = Ramp(EffectiveMasterAlpha(w)), zero = _mm_setzero_si64();
    for (; count >= 2; count -= 2, src += 2, dst += 2) {
        const __m64 f = mmx::LoadPair(src), b = mmx::LoadPair(dst);
        const __m64 lo = Lanes(_mm_unpacklo_pi8(f, zero), _mm_unpacklo_pi8(b, zero), weight);
        const __m64 hi = Lanes(_mm_unpackhi_pi8(f, zero), _mm_unpackhi_pi8(b, zero), weight);
        mmx::StorePair(dst, _mm_packs_pu16(lo, hi));
    }
    if (count > 0) *dst = Pack(Lanes(Unpack(*src), Unpack(*dst), weight));
}

RASTER_EMMX TColor32 MaxColor_EMMX(TColor32 a, TColor32 b) {
    return mmx::StoreOne(_mm_max_pu8(mmx::LoadOne(a), mmx::LoadOne(b)));
}
RASTER_EMMX TColor32 MinColor_EMMX(TColor32 a, TColor32 b) {
    return mmx::StoreOne(_mm_min_pu8(mmx::LoadOne(a), mmx::LoadOne(b)));
}
RASTER_MMX TColor32 AddColor_MMX(TColor32 a, TColor32 b) {
    return mmx::StoreOne(_mm_adds_pu8(mmx::LoadOne(a), mmx::LoadOne(b)));
}
RASTER_MMX TColor32 SubtractColor_MMX(TColor32 a, TColor32 b) {
    return mmx::StoreOne(_mm_subs_pu8(mmx::LoadOne(a), mmx::LoadOne(b)));
}
RASTER_MMX TColor32 ModulateColor_MMX(TColor32 a, TColor32 b) {
    return Pack(_mm_srli_pi16(_mm_mullo_pi16(Unpack(a), Unpack(b)), 8));
}
RASTER_MMX TColor32 DifferenceColor_MMX(TColor32 a, TColor32 b) {
    const __m64 x = mmx::LoadOne(a), y = mmx::LoadOne(b);
    return mmx::StoreOne(_mm_or_si64(_mm_subs_pu8(x, y), _mm_subs_pu8(y, x)));
}
RASTER_MMX TColor32 ExclusionColor_MMX(TColor32 a, TColor32 b) {
    const __m64 x = Unpack(a), y = Unpack(b);
    return Pack(_mm_sub_pi16(_mm_add_pi16(x, y), _mm_srli_pi16(_mm_mullo_pi16(x, y), 7)));
}
// The weight words come from AlphaRamp, which holds 0..255.
RASTER_MMX TColor32 ScaleColor_MMX(TColor32 c, std::uint32_t w) {
    return Pack(_mm_srli_pi16(_mm_mullo_pi16(Unpack(c), Ramp(EffectiveMasterAlpha(w))), 8));
}
// The amount spread over the three colour bytes, added or subtracted with
// saturation; alpha is kept.
RASTER_MMX TColor32 ShiftBrightness_MMX(TColor32 c, std::int32_t amount) {
    const std::uint32_t magnitude = amount < 0 ? (amount < -255 ? 255u : std::uint32_t(-amount))
                                               : (amount > 255 ? 255u : std::uint32_t(amount));
    const __m64 s = mmx::LoadOne(magnitude * 0x010101u);
    return mmx::StoreOne(amount >= 0 ? _mm_adds_pu8(mmx::LoadOne(c), s) : _mm_subs_pu8(mmx::LoadOne(c), s));
}

}  // namespace tolvane::raster::blend_forms

#endif  // RASTER_HAS_MMX_FORMS
