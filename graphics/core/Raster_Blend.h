// Per-pixel colour operations: blend, merge, mix and channel arithmetic,
// each reached through a binding of "Raster_Blend bindings".
#pragma once

#include <cstdint>
#include <vector>

namespace tolvane::raster {

class TFunctionRegistry;

using TColor32 = std::uint32_t;
using PColor32 = TColor32*;
using TColor32Array = TColor32[1];
using PColor32Array = TColor32*;
using TArrayOfColor32 = std::vector<TColor32>;

enum TCombineMode { cmBlend, cmMerge };

using TClearMmxStateProc = void();
using TBlendReg = TColor32(TColor32 f, TColor32 b);
using TBlendMem = void(TColor32 f, TColor32& b);
using TBlendLine = void(const TColor32* src, TColor32* dst, std::int32_t count);
using TBlendRegEx = TColor32(TColor32 f, TColor32 b, std::uint32_t m);
using TBlendMemEx = void(TColor32 f, TColor32& b, std::uint32_t m);
using TBlendLineEx = void(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t m);
using TCombineReg = TColor32(TColor32 x, TColor32 y, std::uint32_t w);
using TCombineMem = void(TColor32 x, TColor32& y, std::uint32_t w);
using TCombineLine = void(const TColor32* src, TColor32* dst, std::int32_t count, std::uint32_t w);
using TColorOp = TColor32(TColor32 c1, TColor32 c2);
using TScaleOp = TColor32(TColor32 c, std::uint32_t w);
using TShiftOp = TColor32(TColor32 c, std::int32_t amount);

// Binding numbers within "Raster_Blend bindings".
enum TBlendFunctionID {
    FID_CLEARMMXSTATE = 0, FID_MERGEPIXEL, FID_MERGEPIXELINTO, FID_MERGEROW, FID_MERGEPIXELALPHA,
    FID_MERGEPIXELALPHAINTO, FID_MERGEROWALPHA, FID_MIXPIXEL, FID_MIXPIXELINTO, FID_MIXROW, FID_BLENDPIXEL,
    FID_BLENDPIXELINTO, FID_BLENDROW, FID_BLENDPIXELALPHA, FID_BLENDPIXELALPHAINTO, FID_BLENDROWALPHA,
    FID_MAXCOLOR, FID_MINCOLOR, FID_AVERAGECOLOR, FID_ADDCOLOR, FID_SUBTRACTCOLOR, FID_DIVIDECOLOR,
    FID_MODULATECOLOR, FID_DIFFERENCECOLOR, FID_EXCLUSIONCOLOR, FID_SCALECOLOR, FID_SHIFTBRIGHTNESS,
    FID_BLEND_COUNT
};

extern TClearMmxStateProc* ClearMmxState;
extern TBlendReg* MergePixel;
extern TBlendMem* MergePixelInto;
extern TBlendLine* MergeRow;
extern TBlendRegEx* MergePixelAlpha;
extern TBlendMemEx* MergePixelAlphaInto;
extern TBlendLineEx* MergeRowAlpha;
extern TCombineReg* MixPixel;
extern TCombineMem* MixPixelInto;
extern TCombineLine* MixRow;
extern TBlendReg* BlendPixel;
extern TBlendMem* BlendPixelInto;
extern TBlendLine* BlendRow;
extern TBlendRegEx* BlendPixelAlpha;
extern TBlendMemEx* BlendPixelAlphaInto;
extern TBlendLineEx* BlendRowAlpha;
extern TColorOp* MaxColor;
extern TColorOp* MinColor;
extern TColorOp* AverageColor;
extern TColorOp* AddColor;
extern TColorOp* SubtractColor;
extern TColorOp* DivideColor;
extern TColorOp* ModulateColor;
extern TColorOp* DifferenceColor;
extern TColorOp* ExclusionColor;
extern TScaleOp* ScaleColor;
extern TShiftOp* ShiftBrightness;

// ProductTable[j][i] = round(i * j / 255); QuotientTable[j][i] = low byte of
// round(255 * i / j) (0 in row 0).
extern std::uint8_t ProductTable[256][256];
extern std::uint8_t QuotientTable[256][256];

// 256 entries of eight 16-bit words each equal to the entry's number,
// 16-byte aligned; nil until built. RampBias is entry 128.
extern std::uint16_t (*AlphaRamp)[8];
extern std::uint16_t* RampBias;
extern bool MmxInUse;

// The blend routines of each combine mode, as the addresses of their binding
// variables, so that a caller always reaches the routine bound now.
extern TBlendMem** const BlendIntoByMode[2];
extern TBlendMemEx** const BlendAlphaIntoByMode[2];
extern TBlendLine** const BlendRowByMode[2];
extern TBlendLineEx** const BlendRowAlphaByMode[2];

// The weight a master alpha stands for at a blend call: at most 255.
constexpr std::uint32_t EffectiveMasterAlpha(std::uint32_t masterAlpha) {
    return masterAlpha > 255 ? 255 : masterAlpha;
}

void BuildBlendDivTables();
void BuildAlphaRamp();
void FreeAlphaRamp();

TFunctionRegistry* BlendRegistry();
void Raster_Blend_Start();
void Raster_Blend_Stop();

}  // namespace tolvane::raster
