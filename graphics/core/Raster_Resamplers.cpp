// Filter kernels, the four resamplers and their class registries.
#include "Raster_Resamplers.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Raster_LowLevel.h"
#include "Raster_SubPixel.h"
#include "Raster_Transfers.h"

namespace tolvane::raster {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
std::int32_t RoundInt(double v) { return static_cast<std::int32_t>(std::nearbyint(v)); }

}  // namespace

// ---- kernels ----

void TCustomKernel::Changed() {
    if (FObserver) FObserver->Changed();
}

// Both ends count, so a sample half way between two pixels gives 1 to each; the sampler's
// correction of the centre weight brings the total back.
float TBoxKernel::Filter(float x) const { return (x >= -0.5f && x <= 0.5f) ? 1.0f : 0.0f; }

float TLinearKernel::Filter(float x) const {
    if (x >= 0 && x < 1) return 1 - x;
    if (x >= -1 && x < 0) return x + 1;
    return 0;
}

float TCosineKernel::Filter(float x) const {
    if (std::fabs(x) < 1) return (std::cos(kPi * x) + 1.0f) / 2.0f;
    return 0;
}

// Cubic B-spline. The two pieces meet at t = 1 with 1/6, and the value at 0 is 2/3, so even a
// sample exactly on a pixel mixes in its neighbours (1/6 + 2/3 + 1/6 = 1).
float TSplineKernel::Filter(float x) const {
    const float t = std::fabs(x);
    if (t < 1) {
        const float t2 = t * t;
        return t2 * t / 2.0f - t2 + 2.0f / 3.0f;
    }
    if (t < 2) {
        const float u = 2 - t;
        return u * u * u / 6.0f;
    }
    return 0;
}

// The pieces meet at t = 1 with 1/18. At 0 the value is 16/18, so a sample on a pixel is softened
// slightly, and the second piece goes below 0 before it ends at t = 2.
float TMitchellKernel::Filter(float x) const {
    const float t = std::fabs(x), t2 = t * t, t3 = t2 * t;
    if (t < 1) return (21 * t3 - 36 * t2 + 16) / 18.0f;
    if (t < 2) return (-7 * t3 + 36 * t2 - 60 * t + 32) / 18.0f;
    return 0;
}

// Whatever the coefficient, the value is 1 at 0 and 0 at 1 and 2, so sampling on a pixel gives
// that pixel back. A negative coefficient makes the outer piece negative: -0.5 gives -0.0625 at t
// = 1.5.
float TCubicKernel::Filter(float x) const {
    const float a = FCoeff, t = std::fabs(x), t2 = t * t, t3 = t2 * t;
    if (t < 1) return (a + 2) * t3 - (a + 3) * t2 + 1;
    if (t < 2) return a * (t3 - 5 * t2 + 8 * t - 4);
    return 0;
}

void TCubicKernel::SetCoeff(float value) {
    if (value == FCoeff) return;
    FCoeff = value;
    Changed();
}

// Picks one of four cubic pieces by the whole part of x, with t as the fraction above it: x =
// -0.25 gives n = -1 and t = 0.75. A tension of 1 makes both tangent factors 0, leaving just h00
// and h01. With a bias the curve is not symmetric, so the sign of x matters here.
float THermiteKernel::Filter(float x) const {
    const float T = (1 - FTension) / 2;
    const float tp = (1 + FBias) * T, tm = (1 - FBias) * T;
    const float n = std::floor(x);
    const float t = std::fabs(n - x), t2 = t * t, t3 = t2 * t;
    const float m0 = t3 - 2 * t2 + t, m1 = t3 - t2;
    const float h01 = -2 * t3 + 3 * t2, h00 = 1 - h01;
    switch (static_cast<int>(n)) {
        case -2: return m1 * tm;
        case -1: return m0 * tm + h01 + (tp - tm) * m1;
        case 0: return (tp - tm) * m0 + h00 - m1 * tp;
        case 1: return -m0 * tp;
        default: return 0;
    }
}

void THermiteKernel::SetBias(float value) {
    if (value == FBias) return;
    FBias = value;
    Changed();
}

void THermiteKernel::SetTension(float value) {
    if (value == FTension) return;
    FTension = value;
    Changed();
}

// The value at 0 is the limit; the division would give 0 / 0 there.
float SincValue(float x) {
    if (x == 0) return 1;
    const float px = kPi * x;
    return std::sin(px) / px;
}

// The cut at FWidth comes first, so the WindowValue overrides are asked only for distances from 0
// up to, but not including, the width.
float TWindowedSincKernel::Filter(float x) const {
    const float t = std::fabs(x);
    if (t >= FWidth) return 0;
    return SincValue(t) * WindowValue(t);
}

void TWindowedSincKernel::SetWidth(float value) {
    if (!(value > 0)) return;  // 0, negative or not a number: no window at all
    // Limits the sampler to offsets -16..16, 33 weights in each direction.
    if (value > 16) value = 16;
    // Compared after the limit: setting 20 when the width is already 16 reports no change.
    if (value == FWidth) return;
    FWidth = value;
    // Has to follow each change of FWidth, or the two would disagree.
    FWidthReciprocal = 1.0f / value;
    Changed();
}

// The window is the central lobe of a sinc stretched to the width, which falls to 0 at FWidth.
float TLanczosKernel::WindowValue(float x) const { return SincValue(x / FWidth); }

// The usual form 0.42 + 0.5 cos(a) + 0.08 cos(2a), with cos(2a) written as 2c * c - 1, so that one
// cosine is enough: 0.42 - 0.08 gives the 0.34.
float TBlackmanKernel::WindowValue(float x) const {
    const float c = std::cos(kPi * x / FWidth);
    return 0.34f + 0.5f * c + 0.16f * c * c;
}

float THannKernel::WindowValue(float x) const { return 0.5f + 0.5f * std::cos(kPi * x / FWidth); }

// Unlike the Hann window this one ends at 0.54 - 0.46 = 0.08, so the kernel's window drops to 0 in
// a small step at the width.
float THammingKernel::WindowValue(float x) const { return 0.54f + 0.46f * std::cos(kPi * x / FWidth); }

// The initialiser reads FSigma, which therefore must be declared before FSigmaReciprocalLn2 and
// have its default in the class.
TGaussianKernel::TGaussianKernel() : FSigmaReciprocalLn2(-std::numbers::ln2_v<float> / FSigma) {}

// Equals 2 to the power of -x * x / FSigma: with a sigma of 4 the window is down to one half at x
// = 2. The width sets only where Filter cuts it off.
float TGaussianKernel::WindowValue(float x) const { return std::exp(x * x * FSigmaReciprocalLn2); }

void TGaussianKernel::SetSigma(float value) {
    // Zero is refused because the reciprocal below divides by it.
    if (value == FSigma || value == 0) return;
    FSigma = value;
    FSigmaReciprocalLn2 = -std::numbers::ln2_v<float> / value;
    Changed();
}

namespace {
// Row n - 2 holds the n coefficients for n terms, lowest power of the cosine first; the rest of a
// row is zero. The window's value at 0 is the sum of its row, 1 for the first one.
constexpr double kAlbrecht[10][11] = {
    {0.5383553946707251, 0.4616446053292749},
    {0.346100822018625, 0.497340635096738, 0.156558542884637},
    {0.226982412792069, 0.457254070828427, 0.273199027957384, 0.0425644884221201},
    {0.14894260601583, 0.386001173639176, 0.340977403214053, 0.1139879604246, 0.0100908567063414},
    {0.0971676200107429, 0.308845222524055, 0.362623371437917, 0.188953325525116, 0.0402095714148751,
     0.0022008890872942},
    {0.0639644241143904, 0.239938645993528, 0.350159563238205, 0.247741118970808, 0.085438256055858,
     0.0123202033692932, 0.000437788257917735},
    {0.0421072107042137, 0.182076226633776, 0.317713781059942, 0.284438001373442, 0.136762237777383,
     0.0334038053504025, 0.00341677216705768, 8.19649337831348e-05},
    {0.0276143731612611, 0.135382228758844, 0.275287234472237, 0.298843335317801, 0.185319330279284,
     0.0648884482549063, 0.0117641910285655, 0.000885987580106899, 1.48711469943406e-05},
    {0.0179908225352538, 0.098795958606521, 0.229883817001211, 0.294113019095183, 0.224338977814325,
     0.103248806248099, 0.0275674109448523, 0.00383958622947123, 0.000218971708430106, 2.62981665347889e-06},
    {0.0118717127796602, 0.0719533651951142, 0.187887160922585, 0.275808174097291, 0.248904243244464,
     0.141729867200712, 0.0502002976228256, 0.0104589649084984, 0.0011361511274166, 4.96285981703436e-05,
     4.3430326268572e-07},
};
}  // namespace

// Copies just FTerms values, which is all that WindowValue reads. FTerms needs a default within
// 2..11 to select a row of the table.
TAlbrechtKernel::TAlbrechtKernel() { std::copy_n(kAlbrecht[FTerms - 2], FTerms, FCoefPointer); }

// Evaluates a polynomial in one cosine from the highest power down; three terms give (k2 * c + k1)
// * c + k0. The sum is a double so that the tiny last coefficients are not lost in rounding.
float TAlbrechtKernel::WindowValue(float x) const {
    const float c = std::cos(kPi * x / FWidth);
    double sum = FCoefPointer[FTerms - 1];
    for (std::int32_t i = FTerms - 2; i >= 0; --i) sum = sum * c + FCoefPointer[i];
    return static_cast<float>(sum);
}

void TAlbrechtKernel::SetTerms(std::int32_t value) {
    // The limits match the table's ten rows: 1 becomes 2 and 20 becomes 11, so the row index below
    // stays within 0..9.
    value = std::clamp(value, 2, 11);
    if (value == FTerms) return;
    FTerms = value;
    // Clears the tail first, so going from 11 terms to 4 leaves no old coefficients behind.
    std::fill(std::begin(FCoefPointer), std::end(FCoefPointer), 0.0);
    std::copy_n(kAlbrecht[value - 2], value, FCoefPointer);
    Changed();
}

// A sinc whose divisor is a hyperbolic sine, which makes it die away without a separate window. At
// 0 the quotient would be 0 / 0, so its limit is returned. FWidth does not cut the curve here; the
// caller's range of offsets does.
float TSinshKernel::Filter(float x) const {
    if (x == 0) return 1;
    const float px = kPi * x;
    return std::sin(px) * FCoeff / std::sinh(px * FCoeff);
}

void TSinshKernel::SetWidth(float value) {
    // Written as a negated test so that a NaN is refused along with 0 and negative widths.
    if (!(value > 0) || value == FWidth) return;
    FWidth = value;
    Changed();
}

void TSinshKernel::SetCoeff(float value) {
    // A coefficient of 0 would turn Filter into 0 / 0 for every x.
    if (value == FCoeff || value == 0) return;
    FCoeff = value;
    Changed();
}

// Published properties: name, read, write.
#define RASTER_FLOAT_PROP(Class, Name, Getter, Setter)                                                 \
    TPublishedProperty {                                                                               \
        Name, [](const IPublishedProperties* o) -> TPropertyValue { return static_cast<const Class*>(o)->Getter(); }, \
            [](IPublishedProperties* o, const TPropertyValue& v) {                                                     \
                if (auto* f = std::get_if<float>(&v)) static_cast<Class*>(o)->Setter(*f);              \
            }                                                                                          \
    }

// The setter built by the macro acts only on a float; a value of another type is ignored without
// an error.
std::vector<TPublishedProperty> TCubicKernel::PublishedProperties() const {
    return {RASTER_FLOAT_PROP(TCubicKernel, "Coeff", Coeff, SetCoeff)};
}

std::vector<TPublishedProperty> THermiteKernel::PublishedProperties() const {
    return {RASTER_FLOAT_PROP(THermiteKernel, "Bias", Bias, SetBias),
            RASTER_FLOAT_PROP(THermiteKernel, "Tension", Tension, SetTension)};
}

std::vector<TPublishedProperty> TWindowedSincKernel::PublishedProperties() const {
    return {RASTER_FLOAT_PROP(TWindowedSincKernel, "Width", GetWidth, SetWidth)};
}

std::vector<TPublishedProperty> TGaussianKernel::PublishedProperties() const {
    // Starts from the base class's list, so Width stays published beside Sigma.
    auto props = TWindowedSincKernel::PublishedProperties();
    props.push_back(RASTER_FLOAT_PROP(TGaussianKernel, "Sigma", Sigma, SetSigma));
    return props;
}

std::vector<TPublishedProperty> TAlbrechtKernel::PublishedProperties() const {
    auto props = TWindowedSincKernel::PublishedProperties();
    // Spelled out because the macro reads and writes floats, while Terms is a 32-bit integer; a
    // float passed here is ignored.
    props.push_back(TPublishedProperty{
        "Terms", [](const IPublishedProperties* o) -> TPropertyValue { return static_cast<const TAlbrechtKernel*>(o)->Terms(); },
        [](IPublishedProperties* o, const TPropertyValue& v) {
            if (auto* i = std::get_if<std::int32_t>(&v)) static_cast<TAlbrechtKernel*>(o)->SetTerms(*i);
        }});
    return props;
}

std::vector<TPublishedProperty> TSinshKernel::PublishedProperties() const {
    return {RASTER_FLOAT_PROP(TSinshKernel, "Width", Width, SetWidth),
            RASTER_FLOAT_PROP(TSinshKernel, "Coeff", Coeff, SetCoeff)};
}

#undef RASTER_FLOAT_PROP

// ---- kernel registry ----

namespace {
// Null until the first registration and again after UnregisterResamplersAndKernels.
std::unique_ptr<TClassList> gKernelClassList;

// Gives each kernel class a plain function of the same type, which is what lets the table below
// create kernels by name.
template <class K>
std::unique_ptr<TCustomKernel> MakeKernel() {
    return std::make_unique<K>();
}

// Static, because pointers to these entries are handed to the class list. A new kernel needs a
// line here, or its own RegisterKernelClass call, before SetKernelClassName can find it.
const TKernelClass kKernelClasses[] = {
    {{"TBoxKernel"}, MakeKernel<TBoxKernel>},         {{"TLinearKernel"}, MakeKernel<TLinearKernel>},
    {{"TCosineKernel"}, MakeKernel<TCosineKernel>},   {{"TSplineKernel"}, MakeKernel<TSplineKernel>},
    {{"TCubicKernel"}, MakeKernel<TCubicKernel>},     {{"TMitchellKernel"}, MakeKernel<TMitchellKernel>},
    {{"TAlbrechtKernel"}, MakeKernel<TAlbrechtKernel>}, {{"TLanczosKernel"}, MakeKernel<TLanczosKernel>},
    {{"TGaussianKernel"}, MakeKernel<TGaussianKernel>}, {{"TBlackmanKernel"}, MakeKernel<TBlackmanKernel>},
    {{"THannKernel"}, MakeKernel<THannKernel>},       {{"THammingKernel"}, MakeKernel<THammingKernel>},
    {{"TSinshKernel"}, MakeKernel<TSinshKernel>},     {{"THermiteKernel"}, MakeKernel<THermiteKernel>},
};

template <class R>
TCustomResampler* MakeResampler(TCustomBitmap32& bitmap) {
    return new R(&bitmap);  // the bitmap takes ownership as it installs it
}
}  // namespace

void RegisterKernelClass(const TKernelClass* cls) {
    // Created on demand, so a kernel class may be registered before the built-in ones.
    if (!gKernelClassList) gKernelClassList = std::make_unique<TClassList>();
    gKernelClassList->Add(cls);
}

TClassList* KernelClassList() { return gKernelClassList.get(); }

const TKernelClass* FindKernelClass(std::string_view name) {
    if (!gKernelClassList) return nullptr;
    // The cast relies on the list holding nothing but TKernelClass entries, the one type
    // RegisterKernelClass accepts.
    return static_cast<const TKernelClass*>(gKernelClassList->Find(name));
}

void RegisterResamplersAndKernels() {
    RegisterResampler({"TNearestResampler", MakeResampler<TNearestResampler>});
    RegisterResampler({"TLinearResampler", MakeResampler<TLinearResampler>});
    RegisterResampler({"TDraftResampler", MakeResampler<TDraftResampler>});
    RegisterResampler({"TKernelResampler", MakeResampler<TKernelResampler>});
    // The loop variable must be a reference: the address of a copy would dangle after its pass.
    for (const TKernelClass& k : kKernelClasses) RegisterKernelClass(&k);
}

// From here on FindKernelClass returns null, so SetKernelClassName leaves a resampler's kernel as
// it is.
void UnregisterResamplersAndKernels() {
    ClearResamplerClasses();
    gKernelClassList.reset();
}

// ---- TNearestResampler ----

void TNearestResampler::PrepareSampling() {
    TCustomResampler::PrepareSampling();
    // GetSampleInt switches on this copy, so sampling follows the access mode as it was at this
    // call.
    FSampleMode = FPixelAccessMode;
}

// Outside the clip rectangle the nearest edge pixel is returned with its alpha cleared but its
// colour kept: with Left = 0, x = -3 gives the colour of column 0. Mixing it with an edge pixel
// then fades the alpha without darkening the colour.
TColor32 TNearestResampler::EdgeSampleNearest(std::int32_t x, std::int32_t y) const {
    if (RectIsEmpty(FClipRect)) return 0;  // no edge pixel to repeat: transparent black
    const std::int32_t cx = std::clamp(x, FClipRect.Left, FClipRect.Right - 1);
    const std::int32_t cy = std::clamp(y, FClipRect.Top, FClipRect.Bottom - 1);
    const TColor32 c = FBitmap->Pixel(cx, cy);
    if (cx != x || cy != y) return c & 0x00FFFFFFu;
    return c;
}

// With pamUnsafe the coordinates are passed on as they come, so the caller has to keep them within
// the bitmap.
TColor32 TNearestResampler::GetSampleInt(std::int32_t x, std::int32_t y) {
    switch (FSampleMode) {
        case pamUnsafe: return FBitmap->Pixel(x, y);
        case pamWrap: return FBitmap->PixelWrapped(x, y);
        case pamTransparentEdge: return EdgeSampleNearest(x, y);
        default: return FBitmap->PixelS(x, y);
    }
}

TColor32 TNearestResampler::GetSampleFixed(TFixed x, TFixed y) {
    // Rounds to the nearest pixel with an exact half going down: 1.5 is 0x18000, and adding 0x7FFF
    // gives 0x1FFFF, pixel 1. The 64-bit sum cannot overflow near the top of the fixed-point
    // range.
    return GetSampleInt(static_cast<std::int32_t>((std::int64_t(x) + 0x7FFF) >> 16),
                        static_cast<std::int32_t>((std::int64_t(y) + 0x7FFF) >> 16));
}

TColor32 TNearestResampler::GetSampleFloat(float x, float y) {
    // Halves go to the even pixel here, so 1.5 reads pixel 2, where the fixed-point form reads
    // pixel 1.
    return GetSampleInt(RoundInt(x), RoundInt(y));
}

void TNearestResampler::Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip,
                                 TCustomBitmap32& src, const TRect& srcRect, TDrawMode combineOp,
                                 const TPixelCombineEvent& combineCallBack) {
    ResampleNearest(dst, dstRect, dstClip, src, srcRect, combineOp, combineCallBack);
}

// ---- TLinearResampler ----

void TLinearResampler::PrepareSampling() {
    TCustomResampler::PrepareSampling();
    FSampleMode = FPixelAccessMode;
}

TColor32 TLinearResampler::GetSampleFixed(TFixed x, TFixed y) {
    switch (FSampleMode) {
        case pamUnsafe: return PixelX(*FBitmap, x, y);
        case pamWrap: return PixelXWrapped(*FBitmap, x, y);
        case pamTransparentEdge: return EdgeSampleLinear(x, y);
        default: return PixelXS(*FBitmap, x, y);
    }
}

TColor32 TLinearResampler::GetSampleFloat(float x, float y) {
    // Scaled in double, so nothing is lost before the one rounding: 1.25 becomes 81920.
    // Coordinates must stay within the 16.16 range, below 32768 in size.
    return GetSampleFixed(RoundInt(double(x) * 65536), RoundInt(double(y) * 65536));
}

// Handles three zones: inside, where all four neighbours exist; more than a pixel outside, which
// is transparent; and the border between, where missing neighbours are replaced by edge pixels
// without alpha.
TColor32 TLinearResampler::EdgeSampleLinear(TFixed x, TFixed y) const {
    if (RectIsEmpty(FClipRect)) return 0;  // no edge pixel to fade: transparent black
    const std::int32_t ix = x >> 16, iy = y >> 16;
    const std::int32_t R = FClipRect.Right - 1, B = FClipRect.Bottom - 1;
    // Strictly below R and B, because the interpolation also reads the next column and row: in a
    // clip of 0..10, column 8 is the last to pass.
    if (ix >= FClipRect.Left && ix < R && iy >= FClipRect.Top && iy < B) {
        const TColor32 c = GetPixel256T(*FBitmap, x / 256, y / 256);
        // The mixing routines may be MMX forms that leave the processor in MMX state, which would
        // upset later x87 floating-point code.
        ClearMmxState();
        return c;
    }
    // The shift rounds down, so x = -0.25 has ix = -1 and still counts as border when Left is 0.
    if (ix < FClipRect.Left - 1 || iy < FClipRect.Top - 1 || ix > R || iy > B) return 0;
    auto sign = [](std::int32_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
    const std::int32_t x0 = ix > R ? R : x < 0 ? 0 : ix;
    const std::int32_t x1 = std::clamp(ix + sign(x), 0, R);
    const std::int32_t y0 = iy > B ? B : y < 0 ? 0 : iy;
    const std::int32_t y1 = std::clamp(iy + sign(y), 0, B);
    TColor32 p00 = FBitmap->Pixel(x0, y0), p10 = FBitmap->Pixel(x1, y0);
    TColor32 p01 = FBitmap->Pixel(x0, y1), p11 = FBitmap->Pixel(x1, y1);
    constexpr TColor32 kNoAlpha = 0x00FFFFFFu;
    // The pair on the outer side keeps its colour but loses its alpha, so the edge fades out in
    // its own colour. The vertical tests below do the same for rows, and a corner can lose alpha
    // through both.
    if (x <= IntToFixed(FClipRect.Left)) {
        p00 &= kNoAlpha;
        p01 &= kNoAlpha;
    } else if (ix == R) {
        p10 &= kNoAlpha;
        p11 &= kNoAlpha;
    }
    if (y <= IntToFixed(FClipRect.Top)) {
        p00 &= kNoAlpha;
        p10 &= kNoAlpha;
    } else if (iy == B) {
        p01 &= kNoAlpha;
        p11 &= kNoAlpha;
    }
    // MixPixel's weight belongs to its first argument, hence the reversed fraction: a fraction of
    // 0 looks up entry 255, one of 255 looks up entry 0.
    const std::uint32_t wx = GammaTable[255 - ((x >> 8) & 255)], wy = GammaTable[255 - ((y >> 8) & 255)];
    const TColor32 bottom = MixPixel(p01, p11, wx);
    const TColor32 top = MixPixel(p00, p10, wx);
    const TColor32 result = MixPixel(top, bottom, wy);
    ClearMmxState();
    return result;
}

void TLinearResampler::Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip,
                                TCustomBitmap32& src, const TRect& srcRect, TDrawMode combineOp,
                                const TPixelCombineEvent& combineCallBack) {
    const std::int32_t srcW = srcRect.Right - srcRect.Left, srcH = srcRect.Bottom - srcRect.Top;
    const std::int32_t dstW = dstRect.Right - dstRect.Left, dstH = dstRect.Bottom - dstRect.Top;
    // Bilinear only when both directions grow and the source has two pixels to mix in each. Going
    // from 100 x 100 to 200 x 50, or keeping the size, takes the kernel route.
    if (dstW > srcW && dstH > srcH && srcW > 1 && srcH > 1)
        ResampleBilinear(dst, dstRect, dstClip, src, srcRect, combineOp, combineCallBack);
    else
        ResampleWithKernel(dst, dstRect, dstClip, src, srcRect, FLinearKernel, combineOp, combineCallBack);
}

void TDraftResampler::Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip,
                               TCustomBitmap32& src, const TRect& srcRect, TDrawMode combineOp,
                               const TPixelCombineEvent& combineCallBack) {
    ResampleDraft(dst, dstRect, dstClip, src, srcRect, FLinearKernel, combineOp, combineCallBack);
}

// ---- TKernelResampler ----

TKernelResampler::TKernelResampler() : FKernel(std::make_unique<TBoxKernel>()) {}

// Installing hands ownership to the bitmap, so a resampler built with a bitmap must come from new
// and must not be deleted by the caller.
TKernelResampler::TKernelResampler(TCustomBitmap32* bitmap) : FKernel(std::make_unique<TBoxKernel>()) {
    FBitmap = bitmap;
    if (bitmap) bitmap->SetResampler(this);
}

// Null is ignored because KernelClassName and the samplers use FKernel without a test.
void TKernelResampler::SetKernel(std::unique_ptr<TCustomKernel> kernel) {
    if (!kernel || kernel.get() == FKernel.get()) {
        (void)kernel.release();  // the current kernel stays owned once
        return;
    }
    FKernel = std::move(kernel);
    Changed();
}

std::string TKernelResampler::KernelClassName() const { return std::string(FKernel->ClassName()); }

// An unknown name leaves the present kernel in place, and the present name keeps the kernel with
// its settings. A newly created kernel starts with its defaults.
void TKernelResampler::SetKernelClassName(std::string_view name) {
    if (name.empty() || name == FKernel->ClassName()) return;
    if (const TKernelClass* cls = FindKernelClass(name)) {
        FKernel = cls->Create();
        Changed();
    }
}

void TKernelResampler::SetKernelMode(TKernelMode value) {
    if (value == FKernelMode) return;
    FKernelMode = value;
    Changed();
}

void TKernelResampler::SetTableSize(std::int32_t value) {
    // PrepareSampling divides by the size less one, so 1 would be a division by zero.
    if (value < 2) value = 2;
    if (value == FTableSize) return;
    FTableSize = value;
    Changed();
}

void TKernelResampler::AssignTo(TCustomResampler& dst) const {
    TCustomResampler::AssignTo(dst);
    if (auto* k = dynamic_cast<TKernelResampler*>(&dst)) {
        // The class is matched first, so that Assign then copies the settings between kernels of
        // the same class. Resamplers of other classes receive only what the base copies.
        k->SetKernelClassName(KernelClassName());
        k->FKernel->Assign(*FKernel);
        k->SetKernelMode(FKernelMode);
        k->SetTableSize(FTableSize);
    }
}

// For the table modes, works out the weights in advance: one row for each step of the fraction,
// one column for each offset -W..W. GetSampleFloat derives W from the kernel again, so kernel,
// mode and table size must not change until FinalizeSampling.
void TKernelResampler::PrepareSampling() {
    TCustomResampler::PrepareSampling();
    FOuterColor = FBitmap->OuterColor;
    if (FKernelMode == kmDynamic) return;
    const std::int32_t W = static_cast<std::int32_t>(std::ceil(FKernel->GetWidth()));
    // Row d stands for the fraction d / (FTableSize - 1), so row FTableSize - 1 is already 1. The
    // extra row is there for kmTableLinear, which reads row r + 1 even when the fraction rounds up
    // to 1.
    FWeightTable = std::make_unique<TIntegerMap>(2 * W + 1, FTableSize + 1);
    for (std::int32_t d = 0; d <= FTableSize; ++d) {
        std::int32_t sum = 0;
        for (std::int32_t i = -W; i <= W; ++i) {
            const std::int32_t w =
                RoundInt(256.0f * FKernel->Filter(static_cast<float>(i + double(d) / (FTableSize - 1))));
            FWeightTable->Value(i + W, d) = w;
            sum += w;
        }
        // Moves the rounding error to the centre weight so that each row totals 256. The spline at
        // fraction 0 gives 43 + 171 + 43 = 257, and its centre becomes 170.
        FWeightTable->Value(W, d) -= sum - 256;
    }
}

// In the table modes PrepareSampling has to run again before the next sample, as the weights are
// gone.
void TKernelResampler::FinalizeSampling() {
    FWeightTable.reset();
    TCustomResampler::FinalizeSampling();
}

// Sums the pixels around the point, weighted by a horizontal and a vertical weight of 8 fraction
// bits each, with colours multiplied by alpha, and divides the alpha out at the end. Offset i
// means column cx + i, at distance i + cx - x: for x = 2.25, cx is 3 and offset -1 is column 2 at
// -0.25.
TColor32 TKernelResampler::GetSampleFloat(float x, float y) {
    const std::int32_t W = static_cast<std::int32_t>(std::ceil(FKernel->GetWidth()));
    const std::int32_t cx = static_cast<std::int32_t>(std::ceil(x)), cy = static_cast<std::int32_t>(std::ceil(y));
    std::int32_t loX = -W, hiX = W, loY = -W, hiY = W;
    bool limited = false;
    if (FPixelAccessMode == pamSafe || FPixelAccessMode == pamTransparentEdge) {
        // Right and Bottom themselves are let through: the point is then at most one pixel past
        // the last column or row, and its neighbours may still count.
        if (cx < FClipRect.Left || cx > FClipRect.Right || cy < FClipRect.Top || cy > FClipRect.Bottom)
            return FPixelAccessMode == pamSafe ? FOuterColor : 0;
        auto limit = [&](std::int32_t& lo, std::int32_t& hi, std::int32_t c, std::int32_t min, std::int32_t max) {
            // Trims the offsets to the clip rectangle: with cx = 1, W = 2 and Left = 0, the low
            // end goes from -2 to -1. The flag records that some weights no longer have a pixel.
            if (c + lo < min) {
                lo = min - c;
                limited = true;
            }
            if (c + hi > max) {
                hi = max - c;
                limited = true;
            }
        };
        limit(loX, hiX, cx, FClipRect.Left, FClipRect.Right - 1);
        limit(loY, hiY, cy, FClipRect.Top, FClipRect.Bottom - 1);
    }

    // Weights, index i + W for offset i.
    std::vector<std::int32_t> hw(2 * W + 1), vw(2 * W + 1);
    // Fills the 2 * W + 1 weights for one direction, totalling 256 in each mode.
    auto weights = [&](std::vector<std::int32_t>& w, float frac) {
        switch (FKernelMode) {
            case kmDynamic: {
                std::int32_t sum = 0;
                for (std::int32_t i = -W; i <= W; ++i) sum += w[i + W] = RoundInt(256.0f * FKernel->Filter(i + frac));
                w[W] -= sum - 256;
                break;
            }
            case kmTableNearest: {
                // Needs no correction of the centre, since PrepareSampling has already made each
                // row total 256.
                const std::int32_t row = RoundInt(frac * float(FTableSize - 1));
                for (std::int32_t i = 0; i <= 2 * W; ++i) w[i] = FWeightTable->Value(i, row);
                break;
            }
            case kmTableLinear: {
                // The table position in 16.16: the whole part picks the row, the rest blends it
                // with the next.
                const std::int32_t p = RoundInt(frac * float(FTableSize - 1) * 65536.0f);
                const std::int32_t r = p >> 16, f = p & 0xFFFF;
                std::int32_t sum = 0;
                for (std::int32_t i = 0; i <= 2 * W; ++i) {
                    const std::int32_t a = FWeightTable->Value(i, r), b = FWeightTable->Value(i, r + 1);
                    sum += w[i] = a + static_cast<std::int32_t>((std::int64_t(b - a) * f + 0x7FFF) / 65536);
                }
                // Blending rounds each weight on its own, so the total is put right once more.
                w[W] -= sum - 256;
                break;
            }
        }
    };
    weights(hw, float(cx) - x);
    weights(vw, float(cy) - y);

    const bool wrap = FPixelAccessMode == pamWrap;
    if (wrap && RectIsEmpty(FClipRect)) return 0;  // nothing to wrap into: transparent black
    const TWrapProcEx wrapProc = WrapProcFor(FBitmap->WrapMode());
    std::int32_t tA = 0, tR = 0, tG = 0, tB = 0;
    for (std::int32_t j = loY; j <= hiY; ++j) {
        const std::int32_t v = vw[j + W];
        // Such a row would add nothing, whatever its pixels.
        if (v == 0) continue;
        std::int32_t rA = 0, rR = 0, rG = 0, rB = 0;
        const std::int32_t py = wrap ? wrapProc(cy + j, FClipRect.Top, FClipRect.Bottom - 1) : cy + j;
        for (std::int32_t i = loX; i <= hiX; ++i) {
            const std::int32_t px = wrap ? wrapProc(cx + i, FClipRect.Left, FClipRect.Right - 1) : cx + i;
            const TColor32 c = FBitmap->Pixel(px, py);
            const std::int32_t a = c >> 24;
            // Colours count in proportion to alpha, so the hidden colour of a transparent pixel
            // must not reach the sums.
            if (a == 0) continue;
            const std::int32_t h = hw[i + W];
            rA += a * h;
            const std::int32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
            if (a == 255) {
                rR += h * r;
                rG += h * g;
                rB += h * b;
            } else {
                // Multiplies the colour by its alpha: 200 at alpha 128 counts as 25600 / 255 =
                // 100.
                rR += h * (r * a / 255);
                rG += h * (g * a / 255);
                rB += h * (b * a / 255);
            }
        }
        tA += rA * v;
        tR += rR * v;
        tG += rG * v;
        tB += rB * v;
    }
    // In pamSafe the trimmed offsets count as pixels of the outer colour. In pamTransparentEdge
    // they are left out, so the total alpha drops and the edge fades.
    if (FPixelAccessMode == pamSafe && limited && (FOuterColor >> 24) > 0) {
        const std::int32_t a = FOuterColor >> 24;
        // Multiplied by alpha like the bitmap's own pixels, so that both can go into the same
        // sums.
        const std::int32_t r = ((FOuterColor >> 16) & 0xFF) * a / 255, g = ((FOuterColor >> 8) & 0xFF) * a / 255,
                           b = (FOuterColor & 0xFF) * a / 255;
        for (std::int32_t j = -W; j <= W; ++j)
            for (std::int32_t i = -W; i <= W; ++i) {
                if (i >= loX && i <= hiX && j >= loY && j <= hiY) continue;
                const std::int32_t w = hw[i + W] * vw[j + W];
                tA += a * w;
                tR += r * w;
                tG += g * w;
                tB += b * w;
            }
    }

    const bool clamp = FKernel->NeedsClamping();
    // Two weights of 8 fraction bits make 16 to shift out. An opaque area totals 255 * 65536 and
    // comes back as 255.
    std::int32_t A = (tA + 0x7FFF) >> 16;
    if (clamp) A = std::clamp(A, 0, 255);
    auto channel = [&](std::int32_t total) {
        std::int32_t c = (total + 0x7FFF) >> 16;
        // Takes the alpha out again: 100 at alpha 128 gives 25500 / 128 = 199.
        if (A != 255) c = c * 255 / A;
        if (clamp) c = std::clamp(c, 0, 255);
        return static_cast<TColor32>(c & 0xFF);
    };
    // Must come before the calls of channel, which divide by A.
    if (A == 0) return 0;
    return static_cast<TColor32>(A & 0xFF) << 24 | channel(tR) << 16 | channel(tG) << 8 | channel(tB);
}

void TKernelResampler::Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip,
                                TCustomBitmap32& src, const TRect& srcRect, TDrawMode combineOp,
                                const TPixelCombineEvent& combineCallBack) {
    // Passes the kernel itself, so the kernel mode and the weight table affect single samples but
    // not this path.
    ResampleWithKernel(dst, dstRect, dstClip, src, srcRect, *FKernel, combineOp, combineCallBack);
}

}  // namespace tolvane::raster
