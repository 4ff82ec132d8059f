/*
 * Blends, mixes, merges and combines 32-bit ARGB pixels, singly or by rows, in portable, x86 and
 * SSE2 forms. Callers go through procedure variables, which Raster_Blend_Start registers, binds to
 * the last usable form and backs with lookup tables; until it has run, the variables are null and
 * the tables are zero. Blend weighs the source by its alpha, the Alpha variants scale that by a
 * master value, Mix takes its weight from the caller, and Merge composites two translucent pixels.
 * Several portable forms call other operations through the variables, so a faster form may do the
 * work underneath.
 */
#include "Raster_Blend.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Raster_BlendForms.h"
#include "Raster_Bindings.h"
#include "Raster_LowLevel.h"

#if defined(RASTER_HAS_SSE2_FORMS)
#include <emmintrin.h>
#endif

namespace tolvane::raster {

// Each variable is bound on its own, so they can come from different families, such as a portable
// MixRow that calls an x86 MixPixelInto.
TClearMmxStateProc* ClearMmxState = nullptr;
TBlendReg* MergePixel = nullptr;
TBlendMem* MergePixelInto = nullptr;
TBlendLine* MergeRow = nullptr;
TBlendRegEx* MergePixelAlpha = nullptr;
TBlendMemEx* MergePixelAlphaInto = nullptr;
TBlendLineEx* MergeRowAlpha = nullptr;
TCombineReg* MixPixel = nullptr;
TCombineMem* MixPixelInto = nullptr;
TCombineLine* MixRow = nullptr;
TBlendReg* BlendPixel = nullptr;
TBlendMem* BlendPixelInto = nullptr;
TBlendLine* BlendRow = nullptr;
TBlendRegEx* BlendPixelAlpha = nullptr;
TBlendMemEx* BlendPixelAlphaInto = nullptr;
TBlendLineEx* BlendRowAlpha = nullptr;
TColorOp* MaxColor = nullptr;
TColorOp* MinColor = nullptr;
TColorOp* AverageColor = nullptr;
TColorOp* AddColor = nullptr;
TColorOp* SubtractColor = nullptr;
TColorOp* DivideColor = nullptr;
TColorOp* ModulateColor = nullptr;
TColorOp* DifferenceColor = nullptr;
TColorOp* ExclusionColor = nullptr;
TScaleOp* ScaleColor = nullptr;
TShiftOp* ShiftBrightness = nullptr;

// ProductTable[a][b] is a * b / 255 rounded. QuotientTable[a][b] is 255 * b / a rounded, so the
// divisor comes first.
std::uint8_t ProductTable[256][256];
std::uint8_t QuotientTable[256][256];
// Row n holds eight 16-bit words equal to n. Both pointers lead into gAlphaRampBlock and are null
// while no ramp exists.
std::uint16_t (*AlphaRamp)[8] = nullptr;
std::uint16_t* RampBias = nullptr;
bool MmxInUse = false;

// Index 0 selects blend and 1 merge. The entries are addresses of the variables, not of functions,
// so a later rebind takes effect here without an update.
TBlendMem** const BlendIntoByMode[2] = {&BlendPixelInto, &MergePixelInto};
TBlendMemEx** const BlendAlphaIntoByMode[2] = {&BlendPixelAlphaInto, &MergePixelAlphaInto};
TBlendLine** const BlendRowByMode[2] = {&BlendRow, &MergeRow};
TBlendLineEx** const BlendRowAlphaByMode[2] = {&BlendRowAlpha, &MergeRowAlpha};

namespace {

// Not owned: the process-wide registry list holds the object.
TFunctionRegistry* gRegistry = nullptr;
std::unique_ptr<std::uint8_t[]> gAlphaRampBlock;

constexpr std::uint32_t Alpha(TColor32 c) { return c >> 24; }
constexpr std::uint32_t Chan(TColor32 c, int shift) { return (c >> shift) & 0xFF; }

// Table arithmetic on red, green and blue; the alpha byte is given.
inline TColor32 TableRGB(TColor32 f, TColor32 b, std::uint32_t w, std::uint32_t alpha) {
    // The two weights add up to 255, so the two rounded products never exceed 255 together and no
    // channel carries into the next. For f = 200, b = 100 and w = 128 a channel becomes 100 + 50 =
    // 150.
    const std::uint8_t* fw = ProductTable[w];
    const std::uint8_t* bw = ProductTable[255 - w];
    const std::uint32_t r = fw[Chan(f, 16)] + bw[Chan(b, 16)];
    const std::uint32_t g = fw[Chan(f, 8)] + bw[Chan(b, 8)];
    const std::uint32_t bl = fw[Chan(f, 0)] + bw[Chan(b, 0)];
    return (alpha << 24) | (r << 16) | (g << 8) | bl;
}

// Integer arithmetic on all four channels as two pairs of 16-bit lanes.
inline TColor32 IntegerBlend(TColor32 f, TColor32 b, std::uint32_t w) {
    const std::uint32_t iw = 255 - w;
    // A product plus the rounding 128 is at most 255 * 255 + 128 = 65153, so it stays inside its
    // 16-bit lane and one multiplication serves two channels. The mask then drops the fraction
    // bits that the shift moved down from the upper lane.
    const std::uint32_t frb = (((f & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
    const std::uint32_t fag = ((((f >> 8) & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
    const std::uint32_t brb = (((b & 0x00FF00FFu) * iw + 0x00800080u) >> 8) & 0x00FF00FFu;
    const std::uint32_t bag = ((((b >> 8) & 0x00FF00FFu) * iw + 0x00800080u) >> 8) & 0x00FF00FFu;
    // Each sum is at most 255, so alpha and green can be shifted back up beside red and blue
    // without overlap.
    return ((fag + bag) << 8) | (frb + brb);
}

// Applies op to all four bytes, alpha included. Only the low byte of the result is kept, so an op
// that can leave the range 0 to 255 has to clamp by itself.
template <class Op>
inline TColor32 PerChannel(TColor32 a, TColor32 b, Op op) {
    TColor32 result = 0;
    for (int shift = 0; shift < 32; shift += 8)
        result |= (static_cast<std::uint32_t>(op(std::int32_t(Chan(a, shift)), std::int32_t(Chan(b, shift)))) & 0xFF)
                  << shift;
    return result;
}

// The bound merge: composites F over B when both carry alpha.
TColor32 MergeTable(TColor32 f, TColor32 b) {
    const std::uint32_t fa = Alpha(f);
    const std::uint32_t ba = Alpha(b);
    // A transparent F leaves B even where B is transparent too. This also guarantees that ra below
    // is not 0.
    if (fa == 0) return b;
    // An opaque background needs no division, so the bound blend does the work. The OR restores
    // full alpha, because the x86 and SSE2 forms blend the alpha byte as well: with the x86 form,
    // alpha 128 over 255 would leave 191.
    if (ba == 255) return BlendPixel(f, b) | 0xFF000000u;
    if (fa == 255 || ba == 0) return f;
    // The combined coverage is fa + ba - fa * ba / 255: two alphas of 128 give 128 + 128 - 64 =
    // 192.
    const std::uint32_t ra = fa + ba - ProductTable[ba][fa];
    TColor32 result = ra << 24;
    for (int shift = 16; shift >= 0; shift -= 8) {
        // B's channel is weighted by its own alpha, moved toward F by fa, and at last divided by
        // ra to undo the weighting. With both alphas 128, f = 200 and b = 100, bp is 50, t is 50 +
        // 75 = 125, and QuotientTable[192][125] gives 166.
        const std::int32_t bp = ProductTable[ba][Chan(b, shift)];
        const std::int32_t d = static_cast<std::int32_t>(Chan(f, shift)) - bp;
        // The table takes no negative index, so the sign of d chooses between adding and
        // subtracting. t never exceeds ra, which keeps the quotient within a byte.
        const std::int32_t t = d >= 0 ? bp + ProductTable[fa][d] : bp - ProductTable[fa][-d];
        result |= std::uint32_t(QuotientTable[ra][t]) << shift;
    }
    return result;
}

}  // namespace

namespace blend_forms {

// ---- portable forms: table arithmetic ----

void ClearMmxState_Pas() {}

// A partial blend keeps the alpha of b, while an opaque f is returned whole with its own alpha of
// 255.
TColor32 BlendPixel_Pas(TColor32 f, TColor32 b) {
    const std::uint32_t a = Alpha(f);
    if (a == 0) return b;
    if (a == 255) return f;
    return TableRGB(f, b, a, Alpha(b));
}

void BlendPixelInto_Pas(TColor32 f, TColor32& b) {
    const std::uint32_t a = Alpha(f);
    if (a == 0) return;
    if (a == 255) {
        b = f;
        return;
    }
    b = TableRGB(f, b, a, Alpha(b));
}

// Goes through the bound BlendPixelInto, not the portable one, so that variable must be set before
// this runs.
void BlendRow_Pas(const TColor32* src, TColor32* dst, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) BlendPixelInto(src[i], dst[i]);
}

// The master value scales the source alpha to give the weight. The product rounds to 255 only when
// both factors are 255, so returning f whole is exact there.
TColor32 BlendPixelAlpha_Pas(TColor32 f, TColor32 b, std::uint32_t m) {
    const std::uint32_t w = ProductTable[EffectiveMasterAlpha(m)][Alpha(f)];
    if (w == 0) return b;
    if (w == 255) return f;
    return TableRGB(f, b, w, Alpha(b));
}

void BlendPixelAlphaInto_Pas(TColor32 f, TColor32& b, std::uint32_t m) {
    const std::uint32_t w = ProductTable[EffectiveMasterAlpha(m)][Alpha(f)];
    if (w == 0) return;
    if (w == 255) {
        b = f;
        return;
    }
    b = TableRGB(f, b, w, Alpha(b));
}

void BlendRowAlpha_Pas(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m) {
    for (std::int32_t i = 0; i < count; ++i) BlendPixelAlphaInto(src[i], dst[i], m);
}

// w is the share of x, and a partial mix takes the alpha of x, where the portable blend keeps that
// of the background. Weights above 255 count as 255, which also keeps the table index in range.
TColor32 MixPixel_Pas(TColor32 x, TColor32 y, std::uint32_t w) {
    if (w == 0) return y;
    if (w >= 255) return x;
    return TableRGB(x, y, w, Alpha(x));
}

void MixPixelInto_Pas(TColor32 x, TColor32& y, std::uint32_t w) {
    if (w == 0) return;
    if (w >= 255) {
        y = x;
        return;
    }
    y = TableRGB(x, y, w, Alpha(x));
}

void MixRow_Pas(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t w) {
    for (std::int32_t i = 0; i < count; ++i) MixPixelInto(src[i], dst[i], w);
}

TColor32 MergePixel_Pas(TColor32 f, TColor32 b) { return MergeTable(f, b); }

// Uses the bound MergePixel, as the row form below does, so both follow a rebind.
void MergePixelInto_Pas(TColor32 f, TColor32& b) { b = MergePixel(f, b); }

void MergeRow_Pas(const TColor32* src, TColor32* dst, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) dst[i] = MergePixel(src[i], dst[i]);
}

// Folds the master value into the alpha of f and leaves the rest to the bound merge: a factor of
// 128 turns alpha 200 into 100. If the folded alpha is 0, the merge returns b unchanged.
TColor32 MergePixelAlpha_Pas(TColor32 f, TColor32 b, std::uint32_t m) {
    const TColor32 weighted = (f & 0x00FFFFFFu) | (std::uint32_t(ProductTable[EffectiveMasterAlpha(m)][Alpha(f)]) << 24);
    return MergePixel(weighted, b);
}

void MergePixelAlphaInto_Pas(TColor32 f, TColor32& b, std::uint32_t m) { b = MergePixelAlpha_Pas(f, b, m); }

void MergeRowAlpha_Pas(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m) {
    for (std::int32_t i = 0; i < count; ++i) dst[i] = MergePixelAlpha_Pas(src[i], dst[i], m);
}

TColor32 MaxColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) { return x > y ? x : y; });
}
TColor32 MinColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) { return x < y ? x : y; });
}
// Averages all four bytes at once, rounding down: the shared bits plus half of the differing ones,
// so no sum carries between bytes. The mask removes the bit that each byte would receive from its
// upper neighbour. For 5 and 8 it gives 0 + 6 = 6.
TColor32 AverageColor_Pas(TColor32 a, TColor32 b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7Fu); }
TColor32 AddColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) { return x + y > 255 ? 255 : x + y; });
}
TColor32 SubtractColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) { return x - y < 0 ? 0 : x - y; });
}
// Divides b by a, with 256 standing for one: a = 128 and b = 64 give 128. A zero divisor gives 255
// even for b = 0, and larger quotients are capped at 255.
TColor32 DivideColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) {
        if (x == 0) return 255;
        const std::int32_t q = (y * 256) / x;
        return q > 255 ? 255 : q;
    });
}
// The shift divides by 256 and rounds down, so 255 with 255 gives 254.
TColor32 ModulateColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) { return (x * y) >> 8; });
}
TColor32 DifferenceColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) { return x > y ? x - y : y - x; });
}
// The expression stays within 0 to 255 without a clamp: 255 with 0 gives 255, and 255 with 255
// gives 510 - 508 = 2.
TColor32 ExclusionColor_Pas(TColor32 a, TColor32 b) {
    return PerChannel(a, b, [](std::int32_t x, std::int32_t y) { return x + y - ((x * y) >> 7); });
}
// A weight of 256 leaves the colour as it is, alpha included. Larger products wrap within their
// byte and do not saturate: 200 at weight 512 gives 400, stored as 144.
TColor32 ScaleColor_Pas(TColor32 c, std::uint32_t w) {
    TColor32 result = 0;
    for (int shift = 0; shift < 32; shift += 8) result |= (((Chan(c, shift) * w) >> 8) & 0xFF) << shift;
    return result;
}
TColor32 ShiftBrightness_Pas(TColor32 c, std::int32_t amount) {
    TColor32 result = c & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8)
        result |= std::uint32_t(ClampByte(std::int32_t(Chan(c, shift)) + amount)) << shift;
    return result;
}

// ---- x86 forms: integer arithmetic ----

void ClearMmxState_X86() {}

// The opaque case has to return f directly, because the shift by 8 would turn a channel of 255 at
// weight 255 into 254. For partial weights the alpha byte is blended like a colour.
TColor32 BlendPixel_X86(TColor32 f, TColor32 b) {
    const std::uint32_t a = Alpha(f);
    if (a == 255) return f;
    if (a == 0) return b;
    return IntegerBlend(f, b, a);
}

void BlendPixelInto_X86(TColor32 f, TColor32& b) {
    const std::uint32_t a = Alpha(f);
    if (a == 255) {
        b = f;
        return;
    }
    if (a == 0) return;
    b = IntegerBlend(f, b, a);
}

// Calls the x86 pixel form directly, so rebinding BlendPixelInto does not change this row.
void BlendRow_X86(const TColor32* src, TColor32* dst, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) BlendPixelInto_X86(src[i], dst[i]);
}

TColor32 BlendPixelAlpha_X86(TColor32 f, TColor32 b, std::uint32_t m) {
    const std::uint32_t a = Alpha(f);
    // Adding 1 lets a master factor of 255 act as a full 256: alpha 200 then keeps the weight (256
    // * 200) >> 8 = 200.
    const std::uint32_t w = ((EffectiveMasterAlpha(m) + 1) * a) >> 8;
    if (a == 0 || w == 0) return b;
    return IntegerBlend(f, b, w) & 0x00FFFFFFu;
}

void BlendPixelAlphaInto_X86(TColor32 f, TColor32& b, std::uint32_t m) { b = BlendPixelAlpha_X86(f, b, m); }

TColor32 MixPixel_X86(TColor32 x, TColor32 y, std::uint32_t w) {
    if (w == 0) return y;
    if (w == 255) return x;
    return IntegerBlend(x, y, EffectiveMasterAlpha(w));
}

void MixPixelInto_X86(TColor32 x, TColor32& y, std::uint32_t w) {
    if (w == 0) return;
    if (w == 255) {
        y = x;
        return;
    }
    y = IntegerBlend(x, y, EffectiveMasterAlpha(w));
}

TColor32 MergePixel_X86(TColor32 f, TColor32 b) { return MergeTable(f, b); }

// ---- SSE2 forms: vector arithmetic in 16-bit lanes ----
#if defined(RASTER_HAS_SSE2_FORMS)

namespace {
// Widens the four bytes to 16-bit lanes to make room for products; Pack narrows them again with
// saturation.
RASTER_SSE2 inline __m128i Unpack(TColor32 c) {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(c)), _mm_setzero_si128());
}
RASTER_SSE2 inline TColor32 Pack(__m128i v) {
    return static_cast<TColor32>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
}
// (B * 256 + 128 + (F - B) * W) >> 8 on 16-bit lanes; the exact value fits
// 16 bits unsigned, so the wrapping lane arithmetic gives it exactly.
RASTER_SSE2 inline __m128i Lanes(__m128i f, __m128i b, __m128i w) {
    // For f = 0, b = 200 and w = 64 the sum is 51200 + 128 - 12800 = 38528, and the shift gives
    // 150. A weight of 256 returns f exactly.
    __m128i r = _mm_add_epi16(_mm_slli_epi16(b, 8), _mm_set1_epi16(128));
    r = _mm_add_epi16(r, _mm_mullo_epi16(_mm_sub_epi16(f, b), w));
    return _mm_srli_epi16(r, 8);
}
RASTER_SSE2 inline TColor32 Vec1(TColor32 f, TColor32 b, std::uint32_t w) {
    return Pack(Lanes(Unpack(f), Unpack(b), _mm_set1_epi16(static_cast<short>(w))));
}
// Four pixels without unpacking: red and blue in the even bytes, alpha and
// green in the odd ones, each channel in its own 16-bit lane. W holds each
// pixel's weight in both 16-bit halves of its 32 bits.
RASTER_SSE2 inline __m128i Split4(__m128i f, __m128i b, __m128i w) {
    const __m128i lowBytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i highBytes = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
    const __m128i bias = _mm_set1_epi16(128);
    // blue and red: B * 256 + 128 + (F - B) * W
    const __m128i brb = _mm_and_si128(b, lowBytes);
    // The shift drops the odd byte and leaves the even one times 256. Its low half is then zero,
    // so an OR is enough to add the bias.
    __m128i rb = _mm_or_si128(_mm_slli_epi16(b, 8), bias);
    rb = _mm_add_epi16(rb, _mm_mullo_epi16(_mm_sub_epi16(_mm_and_si128(f, lowBytes), brb), w));
    // green and alpha, the same
    __m128i ag = _mm_or_si128(_mm_and_si128(b, highBytes), bias);
    ag = _mm_add_epi16(ag, _mm_mullo_epi16(_mm_sub_epi16(_mm_srli_epi16(f, 8), _mm_srli_epi16(b, 8)), w));
    // Red and blue move down to the even bytes, while green and alpha already sit in the odd ones
    // and only lose their fraction.
    return _mm_or_si128(_mm_srli_epi16(rb, 8), _mm_and_si128(ag, highBytes));
}
// Each pixel's alpha in both 16-bit halves of its 32 bits.
RASTER_SSE2 inline __m128i AlphaWords(__m128i f) {
    const __m128i a = _mm_srli_epi32(f, 24);
    return _mm_or_si128(a, _mm_slli_epi32(a, 16));
}
}  // namespace

RASTER_SSE2 void ClearMmxState_SSE2() {}

RASTER_SSE2 TColor32 BlendPixel_SSE2(TColor32 f, TColor32 b) { return Vec1(f, b, Alpha(f)); }

// Weight 0 leaves B and weight 256 gives F exactly: the two shortcuts
// without branches.
RASTER_SSE2 void BlendPixelInto_SSE2(TColor32 f, TColor32& b) {
    const std::uint32_t a = Alpha(f);
    // (a + 1) >> 8 is 1 only for a = 255, so 254 stays 254 and 255 becomes 256.
    b = Vec1(f, b, a + ((a + 1) >> 8));
}

namespace {
// Four pixels of F over B, each weighed by its alpha, 255 counting as 256:
// the weight 256 gives an opaque source exactly and 0 leaves B, so the row
// needs no per-pixel decisions for the two shortcuts. As Split4, but the
// weights come from the shifted source words the green and alpha lanes use
// anyway, and A = 255 is found by one compare.
RASTER_SSE2 inline __m128i BlendFour(__m128i f, __m128i b) {
    const __m128i lowBytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i highBytes = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i fag = _mm_srli_epi16(f, 8);  // green and alpha of F, one per lane
    // 0xF5 picks words 1, 1, 3 and 3 of each half, which copies each pixel's alpha over its green.
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(fag, 0xF5), 0xF5);
    // The compare yields -1 where alpha is 255, so subtracting it raises that weight to 256 and
    // leaves the others alone.
    const __m128i w = _mm_sub_epi16(a, _mm_cmpeq_epi16(a, _mm_set1_epi16(255)));
    __m128i rb = _mm_or_si128(_mm_slli_epi16(b, 8), bias);
    rb = _mm_add_epi16(rb, _mm_mullo_epi16(_mm_sub_epi16(_mm_and_si128(f, lowBytes), _mm_and_si128(b, lowBytes)), w));
    __m128i ag = _mm_or_si128(_mm_and_si128(b, highBytes), bias);
    ag = _mm_add_epi16(ag, _mm_mullo_epi16(_mm_sub_epi16(fag, _mm_srli_epi16(b, 8)), w));
    return _mm_or_si128(_mm_srli_epi16(rb, 8), _mm_and_si128(ag, highBytes));
}

// Whether every alpha byte of V is 0xFF (Value -1) or 0 (Value 0).
RASTER_SSE2 inline bool AllAlphas(__m128i v, __m128i value) {
    // 0x8888 selects bytes 3, 7, 11 and 15, the alpha bytes of the four pixels; the colour bytes
    // may hold anything.
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(v, value)) & 0x8888) == 0x8888;
}
}  // namespace

// Eight pixels at a time: the shortcuts are decided once for all eight, by a
// byte compare of the sources' alphas combined (AND for opaque, OR for
// transparent); over mixed alpha the blend runs on all eight.
RASTER_SSE2 void BlendRow_SSE2(const TColor32* src, TColor32* dst, std::int32_t count) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi32(-1);
    for (; count >= 8; count -= 8, src += 8, dst += 8) {
        const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4));
        // An AND is 0xFF only if both bytes are, and the OR below is 0 only if both are, so one
        // test covers eight pixels. Opaque ones are copied without reading dst.
        if (AllAlphas(_mm_and_si128(f0, f1), ones)) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), f0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), f1);
            continue;
        }
        if (AllAlphas(_mm_or_si128(f0, f1), zero)) continue;
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), BlendFour(f0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), BlendFour(f1, b1));
    }
    // At most seven pixels are left: one block of four, then up to three single ones. The single
    // form also weighs opaque alpha as 256, so a pixel's result does not depend on its place in
    // the row.
    if (count >= 4) {
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        if (AllAlphas(f, ones)) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), f);
        } else if (!AllAlphas(f, zero)) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), BlendFour(f, b));
        }
        count -= 4, src += 4, dst += 4;
    }
    for (; count > 0; --count) BlendPixelInto_SSE2(*src++, *dst++);
}

RASTER_SSE2 TColor32 BlendPixelAlpha_SSE2(TColor32 f, TColor32 b, std::uint32_t m) {
    const std::uint32_t w = ((EffectiveMasterAlpha(m) + 1) * Alpha(f)) >> 8;
    if (w == 0) return b;
    return Vec1(f, b, w);
}

// A zero weight (also for A = 0) leaves B exactly, so no branch is needed.
RASTER_SSE2 void BlendPixelAlphaInto_SSE2(TColor32 f, TColor32& b, std::uint32_t m) {
    b = Vec1(f, b, ((EffectiveMasterAlpha(m) + 1) * Alpha(f)) >> 8);
}

RASTER_SSE2 void BlendRowAlpha_SSE2(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m) {
    const std::uint32_t master = EffectiveMasterAlpha(m);
    const __m128i mv = _mm_set1_epi16(static_cast<short>(master));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    // A skipped pixel (alpha 0 or weight 0) is exactly what the arithmetic
    // gives with weight 0, so whole blocks need no per-pixel decisions.
    for (; count >= 4; count -= 4, src += 4, dst += 4) {
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        // Skips the block only if all four alphas are 0. A transparent pixel among visible ones is
        // written back unchanged.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(f, 24), zero)) == 0xFFFF) continue;
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
        // For a master up to 255 the product is at most 256 * 255 = 65280, which fits an unsigned
        // lane, and the logical shift reads it as unsigned.
        const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(_mm_add_epi16(AlphaWords(f), one), mv), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Split4(f, b, w));
    }
    for (; count > 0; --count, ++src, ++dst) {
        const std::uint32_t a = Alpha(*src);
        if (a == 0) continue;
        // Must stay the same formula as in the block above, or the last pixels of a row would get
        // other weights. Alpha 128 with master 64 gives (129 * 64) >> 8 = 32.
        const std::uint32_t w = ((a + 1) * master) >> 8;
        if (w == 0) continue;
        *dst = Vec1(*src, *dst, w);
    }
}

RASTER_SSE2 TColor32 MixPixel_SSE2(TColor32 x, TColor32 y, std::uint32_t w) {
    return Vec1(x, y, EffectiveMasterAlpha(w));
}

RASTER_SSE2 void MixPixelInto_SSE2(TColor32 x, TColor32& y, std::uint32_t w) {
    if (w == 0) return;
    if (w == 255) {
        y = x;
        return;
    }
    y = Vec1(x, y, EffectiveMasterAlpha(w));
}

RASTER_SSE2 void MixRow_SSE2(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t w) {
    // One weight serves the whole row, so both ends are decided once: nothing to do, or a plain
    // copy that includes alpha.
    if (w == 0) return;
    if (w == 255) {
        CopyDwords(src, dst, count);
        return;
    }
    // Filling all lanes with the weight gives Split4 the copy it expects in both halves of each
    // pixel.
    const __m128i wv = _mm_set1_epi16(static_cast<short>(EffectiveMasterAlpha(w)));
    for (; count >= 4; count -= 4, src += 4, dst += 4) {
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Split4(f, b, wv));
    }
    for (; count > 0; --count) {
        *dst = Vec1(*src++, *dst, EffectiveMasterAlpha(w));
        ++dst;
    }
}

RASTER_SSE2 TColor32 MergePixel_SSE2(TColor32 f, TColor32 b) { return MergeTable(f, b); }

namespace {
// The pixel stays in packed bytes here, because the byte-wise operations below need no wider
// lanes.
RASTER_SSE2 inline __m128i Load1(TColor32 c) { return _mm_cvtsi32_si128(static_cast<int>(c)); }
RASTER_SSE2 inline TColor32 Store1(__m128i v) { return static_cast<TColor32>(_mm_cvtsi128_si32(v)); }
}  // namespace

RASTER_SSE2 TColor32 MaxColor_SSE2(TColor32 a, TColor32 b) { return Store1(_mm_max_epu8(Load1(a), Load1(b))); }
RASTER_SSE2 TColor32 MinColor_SSE2(TColor32 a, TColor32 b) { return Store1(_mm_min_epu8(Load1(a), Load1(b))); }
// Saturation takes the place of the portable clamp: 200 + 100 stops at 255.
RASTER_SSE2 TColor32 AddColor_SSE2(TColor32 a, TColor32 b) { return Store1(_mm_adds_epu8(Load1(a), Load1(b))); }
RASTER_SSE2 TColor32 SubtractColor_SSE2(TColor32 a, TColor32 b) {
    return Store1(_mm_subs_epu8(Load1(a), Load1(b)));
}
RASTER_SSE2 TColor32 ModulateColor_SSE2(TColor32 a, TColor32 b) {
    return Pack(_mm_srli_epi16(_mm_mullo_epi16(Unpack(a), Unpack(b)), 8));
}
RASTER_SSE2 TColor32 DifferenceColor_SSE2(TColor32 a, TColor32 b) {
    const __m128i x = Load1(a), y = Load1(b);
    // Unsigned subtraction stops at 0, so at least one of the two differences is 0 and the OR
    // yields the absolute one: 10 and 200 give 0 | 190 = 190.
    return Store1(_mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)));
}
RASTER_SSE2 TColor32 ExclusionColor_SSE2(TColor32 a, TColor32 b) {
    const __m128i x = Unpack(a), y = Unpack(b);
    // The product reaches 65025, which fits an unsigned lane, so the logical shift gives the same
    // value as the portable form.
    return Pack(_mm_sub_epi16(_mm_add_epi16(x, y), _mm_srli_epi16(_mm_mullo_epi16(x, y), 7)));
}
RASTER_SSE2 TColor32 ScaleColor_SSE2(TColor32 c, std::uint32_t w) {
    return Pack(_mm_srli_epi16(_mm_mullo_epi16(Unpack(c), _mm_set1_epi16(static_cast<short>(w))), 8));
}
RASTER_SSE2 TColor32 ShiftBrightness_SSE2(TColor32 c, std::int32_t amount) {
    if (amount >= 0) {
        const std::uint32_t s = static_cast<std::uint32_t>(amount) & 0xFF;
        // The multiplication copies the low byte of the amount into blue, green and red and leaves
        // the top byte 0, so the alpha of c does not change.
        return Store1(_mm_adds_epu8(Load1(c), Load1(s * 0x010101u)));
    }
    // Unsigned bytes cannot hold a negative amount, so its magnitude is subtracted instead,
    // stopping at 0.
    const std::uint32_t s = static_cast<std::uint32_t>(-amount) & 0xFF;
    return Store1(_mm_subs_epu8(Load1(c), Load1(s * 0x010101u)));
}

#endif  // RASTER_HAS_SSE2_FORMS

}  // namespace blend_forms

// The table-based forms read both tables, so this has to run before the first pixel is processed.
void BuildBlendDivTables() {
    const double inv255 = 1.0 / 255.0;
    for (int i = 0; i < 256; ++i) {
        for (int j = 0; j < 256; ++j) {
            // For 128 and 100 the exact value is 50.2, stored as 50. The table is symmetric, so
            // either factor may come first.
            ProductTable[j][i] = static_cast<std::uint8_t>(std::lrint(i * j * inv255));
            // Divisor 0 has no quotient, so its row holds zeros. Where i exceeds j the value can
            // pass 255 and only its low byte is kept; MergeTable stays at i <= j.
            if (j == 0)
                QuotientTable[j][i] = 0;
            else
                QuotientTable[j][i] =
                    static_cast<std::uint8_t>(static_cast<std::uint32_t>(std::lrint(255.0 * i / j)) & 0xFF);
        }
    }
}

// Returns at once if a ramp exists, so repeated calls leave the pointers valid.
void BuildAlphaRamp() {
    if (AlphaRamp) return;
    // The 256 rows of 16 bytes take 4096 bytes and the alignment up to 15 more, which this size
    // covers.
    gAlphaRampBlock = std::make_unique<std::uint8_t[]>(8224);
    std::uint8_t* base = gAlphaRampBlock.get();
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(base);
    // Rounds the address up to a multiple of 16: one ending in 8 moves by 8, and the outer mask
    // turns the 16 of an aligned address into 0.
    std::uint8_t* aligned = base + ((16 - (address & 15)) & 15);
    AlphaRamp = reinterpret_cast<std::uint16_t(*)[8]>(aligned);
    for (int n = 0; n < 256; ++n)
        for (int k = 0; k < 8; ++k) AlphaRamp[n][k] = static_cast<std::uint16_t>(n);
    // Row 128 is eight words of 128, the same rounding term that the SSE2 forms add before their
    // shift by 8.
    RampBias = AlphaRamp[128];
}

// Clears the pointers along with the block, so neither is left dangling and BuildAlphaRamp can
// build a new ramp.
void FreeAlphaRamp() {
    AlphaRamp = nullptr;
    RampBias = nullptr;
    gAlphaRampBlock.reset();
}

// Null before Raster_Blend_Start and after Raster_Blend_Stop.
TFunctionRegistry* BlendRegistry() { return gRegistry; }

void Raster_Blend_Start() {
    using namespace blend_forms;
    // The order of registration below decides the binding: the search takes the last registered
    // form that the processor supports, so portable forms come first and more specialised ones
    // later.
    TFunctionRegistry& r = *CreateNamedRegistry("Raster_Blend bindings");
    gRegistry = &r;
    // A binding records only the variable's address and how to store into it; nothing is written
    // before RebindAll.
    r.RegisterBinding(FID_CLEARMMXSTATE, &ClearMmxState);
    r.RegisterBinding(FID_MERGEPIXEL, &MergePixel);
    r.RegisterBinding(FID_MERGEPIXELINTO, &MergePixelInto);
    r.RegisterBinding(FID_MERGEROW, &MergeRow);
    r.RegisterBinding(FID_MERGEPIXELALPHA, &MergePixelAlpha);
    r.RegisterBinding(FID_MERGEPIXELALPHAINTO, &MergePixelAlphaInto);
    r.RegisterBinding(FID_MERGEROWALPHA, &MergeRowAlpha);
    r.RegisterBinding(FID_MIXPIXEL, &MixPixel);
    r.RegisterBinding(FID_MIXPIXELINTO, &MixPixelInto);
    r.RegisterBinding(FID_MIXROW, &MixRow);
    r.RegisterBinding(FID_BLENDPIXEL, &BlendPixel);
    r.RegisterBinding(FID_BLENDPIXELINTO, &BlendPixelInto);
    r.RegisterBinding(FID_BLENDROW, &BlendRow);
    r.RegisterBinding(FID_BLENDPIXELALPHA, &BlendPixelAlpha);
    r.RegisterBinding(FID_BLENDPIXELALPHAINTO, &BlendPixelAlphaInto);
    r.RegisterBinding(FID_BLENDROWALPHA, &BlendRowAlpha);
    r.RegisterBinding(FID_MAXCOLOR, &MaxColor);
    r.RegisterBinding(FID_MINCOLOR, &MinColor);
    r.RegisterBinding(FID_AVERAGECOLOR, &AverageColor);
    r.RegisterBinding(FID_ADDCOLOR, &AddColor);
    r.RegisterBinding(FID_SUBTRACTCOLOR, &SubtractColor);
    r.RegisterBinding(FID_DIVIDECOLOR, &DivideColor);
    r.RegisterBinding(FID_MODULATECOLOR, &ModulateColor);
    r.RegisterBinding(FID_DIFFERENCECOLOR, &DifferenceColor);
    r.RegisterBinding(FID_EXCLUSIONCOLOR, &ExclusionColor);
    r.RegisterBinding(FID_SCALECOLOR, &ScaleColor);
    r.RegisterBinding(FID_SHIFTBRIGHTNESS, &ShiftBrightness);

    // Portable forms.
    r.Add(FID_CLEARMMXSTATE, ClearMmxState_Pas);
    // The portable forms require no processor feature and cover every binding above, so no
    // variable stays null after the rebind.
    r.Add(FID_MERGEPIXEL, MergePixel_Pas);
    r.Add(FID_MERGEPIXELINTO, MergePixelInto_Pas);
    r.Add(FID_MERGEPIXELALPHAINTO, MergePixelAlphaInto_Pas);
    r.Add(FID_MERGEPIXELALPHA, MergePixelAlpha_Pas);
    r.Add(FID_MERGEROW, MergeRow_Pas);
    r.Add(FID_MERGEROWALPHA, MergeRowAlpha_Pas);
    r.Add(FID_DIVIDECOLOR, DivideColor_Pas);
    r.Add(FID_AVERAGECOLOR, AverageColor_Pas);
    r.Add(FID_MIXPIXEL, MixPixel_Pas);
    r.Add(FID_MIXPIXELINTO, MixPixelInto_Pas);
    r.Add(FID_MIXROW, MixRow_Pas);
    r.Add(FID_BLENDPIXEL, BlendPixel_Pas);
    r.Add(FID_BLENDPIXELINTO, BlendPixelInto_Pas);
    r.Add(FID_BLENDROW, BlendRow_Pas);
    r.Add(FID_BLENDPIXELALPHA, BlendPixelAlpha_Pas);
    r.Add(FID_BLENDPIXELALPHAINTO, BlendPixelAlphaInto_Pas);
    r.Add(FID_BLENDROWALPHA, BlendRowAlpha_Pas);
    r.Add(FID_MAXCOLOR, MaxColor_Pas);
    r.Add(FID_MINCOLOR, MinColor_Pas);
    r.Add(FID_ADDCOLOR, AddColor_Pas);
    r.Add(FID_SUBTRACTCOLOR, SubtractColor_Pas);
    r.Add(FID_MODULATECOLOR, ModulateColor_Pas);
    r.Add(FID_DIFFERENCECOLOR, DifferenceColor_Pas);
    r.Add(FID_EXCLUSIONCOLOR, ExclusionColor_Pas);
    r.Add(FID_SCALECOLOR, ScaleColor_Pas);
    r.Add(FID_SHIFTBRIGHTNESS, ShiftBrightness_Pas);

    // x86 forms.
    r.Add(FID_CLEARMMXSTATE, ClearMmxState_X86);
    // These require no feature either and win over the portable forms only by coming later.
    // Operations without an entry here, such as MixRow, stay portable unless a later group
    // supplies one.
    r.Add(FID_MIXPIXEL, MixPixel_X86);
    r.Add(FID_MIXPIXELINTO, MixPixelInto_X86);
    r.Add(FID_BLENDPIXEL, BlendPixel_X86);
    r.Add(FID_BLENDPIXELINTO, BlendPixelInto_X86);
    r.Add(FID_BLENDPIXELALPHA, BlendPixelAlpha_X86);
    r.Add(FID_BLENDPIXELALPHAINTO, BlendPixelAlphaInto_X86);
    r.Add(FID_BLENDROW, BlendRow_X86);
    r.Add(FID_SHIFTBRIGHTNESS, ShiftBrightness_Pas);

#if defined(RASTER_HAS_MMX_FORMS)
    // MMX and extended-MMX forms.
    const TCPUFeatures mmx = CpuSet(ciMMX), emmx = CpuSet(ciEMMX);
    // On a processor with MMX these take precedence over the forms above. MaxColor and MinColor
    // ask for ciEMMX instead and otherwise stay portable.
    r.Add(FID_CLEARMMXSTATE, ClearMmxState_MMX, mmx);
    r.Add(FID_MIXPIXEL, MixPixel_MMX, mmx);
    r.Add(FID_MIXPIXELINTO, MixPixelInto_MMX, mmx);
    r.Add(FID_MIXROW, MixRow_MMX, mmx);
    r.Add(FID_BLENDPIXEL, BlendPixel_MMX, mmx);
    r.Add(FID_BLENDPIXELINTO, BlendPixelInto_MMX, mmx);
    r.Add(FID_BLENDPIXELALPHA, BlendPixelAlpha_MMX, mmx);
    r.Add(FID_BLENDPIXELALPHAINTO, BlendPixelAlphaInto_MMX, mmx);
    r.Add(FID_BLENDROW, BlendRow_MMX, mmx);
    r.Add(FID_BLENDROWALPHA, BlendRowAlpha_MMX, mmx);
    r.Add(FID_MAXCOLOR, MaxColor_EMMX, emmx);
    r.Add(FID_MINCOLOR, MinColor_EMMX, emmx);
    r.Add(FID_ADDCOLOR, AddColor_MMX, mmx);
    r.Add(FID_SUBTRACTCOLOR, SubtractColor_MMX, mmx);
    r.Add(FID_MODULATECOLOR, ModulateColor_MMX, mmx);
    r.Add(FID_DIFFERENCECOLOR, DifferenceColor_MMX, mmx);
    r.Add(FID_EXCLUSIONCOLOR, ExclusionColor_MMX, mmx);
    r.Add(FID_SCALECOLOR, ScaleColor_MMX, mmx);
    r.Add(FID_SHIFTBRIGHTNESS, ShiftBrightness_MMX, mmx);
#endif

#if defined(RASTER_HAS_SSE2_FORMS)
    const TCPUFeatures sse2 = CpuSet(ciSSE2);
    // Registered after the MMX group, so they win where both are usable. DivideColor, AverageColor
    // and the merge rows have no SSE2 form and stay portable.
    r.Add(FID_CLEARMMXSTATE, ClearMmxState_SSE2, sse2);
    r.Add(FID_MERGEPIXEL, MergePixel_SSE2, sse2);
    r.Add(FID_MIXPIXEL, MixPixel_SSE2, sse2);
    r.Add(FID_MIXPIXELINTO, MixPixelInto_SSE2, sse2);
    r.Add(FID_MIXROW, MixRow_SSE2, sse2);
    r.Add(FID_BLENDPIXEL, BlendPixel_SSE2, sse2);
    r.Add(FID_BLENDPIXELINTO, BlendPixelInto_SSE2, sse2);
    r.Add(FID_BLENDPIXELALPHAINTO, BlendPixelAlphaInto_SSE2, sse2);
    r.Add(FID_BLENDROW, BlendRow_SSE2, sse2);
    r.Add(FID_BLENDROWALPHA, BlendRowAlpha_SSE2, sse2);
    r.Add(FID_BLENDPIXELALPHA, BlendPixelAlpha_SSE2, sse2);
    r.Add(FID_MAXCOLOR, MaxColor_SSE2, sse2);
    r.Add(FID_MINCOLOR, MinColor_SSE2, sse2);
    r.Add(FID_ADDCOLOR, AddColor_SSE2, sse2);
    r.Add(FID_SUBTRACTCOLOR, SubtractColor_SSE2, sse2);
    r.Add(FID_MODULATECOLOR, ModulateColor_SSE2, sse2);
    r.Add(FID_DIFFERENCECOLOR, DifferenceColor_SSE2, sse2);
    r.Add(FID_EXCLUSIONCOLOR, ExclusionColor_SSE2, sse2);
    r.Add(FID_SCALECOLOR, ScaleColor_SSE2, sse2);
    r.Add(FID_SHIFTBRIGHTNESS, ShiftBrightness_SSE2, sse2);
#endif

    // Coming last and without a requirement, this form is met first by the search, so MergePixel
    // binds to it on every processor. All three MergePixel forms shown run MergeTable, so the
    // pixels come out the same.
    r.Add(FID_MERGEPIXEL, MergePixel_X86);
    // Binding only stores addresses, so the tables can follow, but no pixel routine may be called
    // until both steps are done.
    r.RebindAll();

    BuildBlendDivTables();
    MmxInUse = InSet(DetectedCpuSets(), ciMMX);
    // On other processors AlphaRamp and RampBias stay null.
    if (InSet(DetectedCpuSets(), ciMMX) || InSet(DetectedCpuSets(), ciSSE2)) BuildAlphaRamp();
}

void Raster_Blend_Stop() {
    if (InSet(DetectedCpuSets(), ciMMX)) FreeAlphaRamp();
    // Only this pointer is dropped. The registry stays in the process-wide list until
    // FreeRegistries, and the procedure variables keep their bindings.
    gRegistry = nullptr;
}

}  // namespace tolvane::raster
