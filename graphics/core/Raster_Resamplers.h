// Resamplers, their filter kernels and the pixel routines they share
// ("Raster_Resamplers bindings").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Raster.h"
#include "Raster_Blend.h"
#include "Raster_Containers.h"
#include "Raster_OrdinalMaps.h"

namespace tolvane::raster {

// A forward declaration is enough here, because ResamplersRegistry below only returns a pointer to
// this type.
class TFunctionRegistry;

// Average of a Width x Height block; RowStride is in bytes.
using TAverageBlockProc = TColor32(std::int32_t width, std::int32_t height, const TColor32* src,
                                   std::int32_t rowStride);
// Bilinear mix: WX is the weight of the left pixels, WY of the top pair.
using TInterpolatePixelProc = TColor32(std::uint32_t wx, std::uint32_t wy, const TColor32* top,
                                       const TColor32* bottom);
// Both bindings are function pointers with the signatures of the resampler_forms functions, so any
// form can be assigned without touching callers. GetPixel256T calls through InterpolatePixel
// without testing it, so it must be bound before the first subpixel read.
extern TAverageBlockProc* AverageBlock;
extern TInterpolatePixelProc* InterpolatePixel;

// The ids follow the order of the two bindings above: AverageBlock is 0 and InterpolatePixel is 1.
// Inserting an id in front would renumber the ones after it.
enum TResamplersFunctionID { FID_AVERAGEBLOCK = 0, FID_INTERPOLATEPIXEL };

// The vector block sum adds a row in 16-bit lanes: wider blocks are summed
// by the portable form.
constexpr std::int32_t kVectorBlockMaxWidth = 257;

namespace resampler_forms {
// The portable forms carry no target attribute, so they need no particular CPU feature.
// AverageBlock_Pas also serves blocks wider than kVectorBlockMaxWidth.
TColor32 AverageBlock_Pas(std::int32_t width, std::int32_t height, const TColor32* src, std::int32_t rowStride);
TColor32 InterpolatePixel_Pas(std::uint32_t wx, std::uint32_t wy, const TColor32* top, const TColor32* bottom);
#if defined(RASTER_HAS_MMX_FORMS)
// Ends with the MMX state cleared.
RASTER_MMX TColor32 AverageBlock_MMX(std::int32_t width, std::int32_t height, const TColor32* src,
                                     std::int32_t rowStride);
// Leaves the MMX state to the caller. Needs MMX and SSE.
RASTER_EMMX TColor32 InterpolatePixel_MMX(std::uint32_t wx, std::uint32_t wy, const TColor32* top,
                                          const TColor32* bottom);
#endif
#if defined(__i386__) || defined(__x86_64__)
// The width limit comes from the lane size: 257 channel values of 255 add up to 65535, the largest
// 16-bit number, while a 258th could wrap the lane. The target attribute lets this function use
// SSE2 even if the rest of the build does not, so it may only be called on a CPU that has SSE2.
__attribute__((target("sse2"))) TColor32 AverageBlock_SSE2(std::int32_t width, std::int32_t height,
                                                            const TColor32* src, std::int32_t rowStride);
// Takes the same weights as the portable form: wx belongs to the left pixels and wy to the top
// pair. The right and bottom shares are implied, so callers pass the inverted fraction, as
// GetPixel256T does. It needs SSE2 at run time.
__attribute__((target("sse2"))) TColor32 InterpolatePixel_SSE2(std::uint32_t wx, std::uint32_t wy,
                                                                const TColor32* top, const TColor32* bottom);
#endif
}  // namespace resampler_forms

// ---- kernels ----

class TCustomKernel : public TPersistent, public IPublishedProperties {
public:
    // Declared pure again, so every concrete kernel has to supply its own name, the key by which
    // kernel classes are looked up.
    std::string_view ClassName() const override = 0;
    // Box, linear and cosine kernels keep this default, and the other kernels here override it
    // with true. Negative weights can push a channel sum outside 0..255, so a new kernel that
    // produces them must override it as well.
    virtual bool NeedsClamping() const { return false; }
    virtual float Filter(float value) const = 0;
    virtual float GetWidth() const = 0;
    // Takes every published property of another kernel (same-named ones).
    void Assign(const TCustomKernel& source) { CopyPublishedProperties(source, *this); }
    // Assign copies through this list, so a kernel with settings must override it or those
    // settings are left behind. The empty default suits kernels without parameters.
    std::vector<TPublishedProperty> PublishedProperties() const override { return {}; }
    TNotifiablePersistent* Observer() const { return FObserver; }
    // The observer is a plain pointer that the kernel does not own. It must outlive the kernel or
    // be reset to nullptr first.
    void SetObserver(TNotifiablePersistent* observer) { FObserver = observer; }

protected:
    void Changed();
    TNotifiablePersistent* FObserver = nullptr;
};

class TBoxKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "TBoxKernel"; }
    float Filter(float value) const override;
    float GetWidth() const override { return 1; }
};

// TLinearResampler embeds one of these by value, so the class must stay concrete and default
// constructible.
class TLinearKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "TLinearKernel"; }
    float Filter(float value) const override;
    float GetWidth() const override { return 1; }
};

class TCosineKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "TCosineKernel"; }
    float Filter(float value) const override;
    float GetWidth() const override { return 1; }
};

class TSplineKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "TSplineKernel"; }
    bool NeedsClamping() const override { return true; }
    float Filter(float value) const override;
    float GetWidth() const override { return 2; }
};

class TMitchellKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "TMitchellKernel"; }
    bool NeedsClamping() const override { return true; }
    float Filter(float value) const override;
    float GetWidth() const override { return 2; }
};

class TCubicKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "TCubicKernel"; }
    bool NeedsClamping() const override { return true; }
    float Filter(float value) const override;
    float GetWidth() const override { return 2; }
    float Coeff() const { return FCoeff; }
    void SetCoeff(float value);
    // Replaces the empty base list, since Assign carries over only what is published here.
    std::vector<TPublishedProperty> PublishedProperties() const override;

private:
    float FCoeff = -0.5f;
};

class THermiteKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "THermiteKernel"; }
    bool NeedsClamping() const override { return true; }
    float Filter(float value) const override;
    float GetWidth() const override { return 2; }
    float Bias() const { return FBias; }
    void SetBias(float value);
    float Tension() const { return FTension; }
    void SetTension(float value);
    std::vector<TPublishedProperty> PublishedProperties() const override;

private:
    float FBias = 0;
    float FTension = 0;
};

float SincValue(float x);

// Shared base of the sinc kernels. Filter is implemented once at this level, and a subclass
// supplies the window through WindowValue. ClassName stays pure, so this class cannot be created
// by itself.
class TWindowedSincKernel : public TCustomKernel {
public:
    bool NeedsClamping() const override { return true; }
    float Filter(float value) const override;
    float GetWidth() const override { return FWidth; }
    virtual float WindowValue(float x) const = 0;
    // At most 16; a width of 0 or below is ignored.
    void SetWidth(float value);
    std::vector<TPublishedProperty> PublishedProperties() const override;

protected:
    float FWidth = 3;
    // Must equal 1 / FWidth at all times; the defaults 3 and 1/3 agree. Both fields are protected,
    // so a subclass that changes one directly must change the other too.
    float FWidthReciprocal = 1.0f / 3.0f;
};

class TLanczosKernel : public TWindowedSincKernel {
public:
    std::string_view ClassName() const override { return "TLanczosKernel"; }
    float WindowValue(float x) const override;
};

class TBlackmanKernel : public TWindowedSincKernel {
public:
    std::string_view ClassName() const override { return "TBlackmanKernel"; }
    float WindowValue(float x) const override;
};

class THannKernel : public TWindowedSincKernel {
public:
    std::string_view ClassName() const override { return "THannKernel"; }
    float WindowValue(float x) const override;
};

class THammingKernel : public TWindowedSincKernel {
public:
    std::string_view ClassName() const override { return "THammingKernel"; }
    float WindowValue(float x) const override;
};

class TGaussianKernel : public TWindowedSincKernel {
public:
    // FSigmaReciprocalLn2 has no initializer of its own, so the constructor has to set it before
    // WindowValue can be used.
    TGaussianKernel();
    std::string_view ClassName() const override { return "TGaussianKernel"; }
    float WindowValue(float x) const override;
    float Sigma() const { return FSigma; }
    void SetSigma(float value);
    std::vector<TPublishedProperty> PublishedProperties() const override;

private:
    float FSigma = 1.33f;
    // Derived from FSigma and must be recomputed whenever FSigma changes, or the window would keep
    // the old shape.
    float FSigmaReciprocalLn2;
};

class TAlbrechtKernel : public TWindowedSincKernel {
public:
    TAlbrechtKernel();
    std::string_view ClassName() const override { return "TAlbrechtKernel"; }
    float WindowValue(float x) const override;
    std::int32_t Terms() const { return FTerms; }
    void SetTerms(std::int32_t value);
    std::vector<TPublishedProperty> PublishedProperties() const override;

private:
    std::int32_t FTerms = 7;
    // There is room for 11 coefficients, which caps the number of terms that can be stored. The
    // initializer only zeroes them, so real values must be loaded before the window is evaluated,
    // and again when FTerms changes.
    double FCoefPointer[11] = {};
};

// Derives directly from TCustomKernel and not from TWindowedSincKernel, so it keeps its own width
// and has no reciprocal to maintain. GetWidth and Width return the same field.
class TSinshKernel : public TCustomKernel {
public:
    std::string_view ClassName() const override { return "TSinshKernel"; }
    bool NeedsClamping() const override { return true; }
    float Filter(float value) const override;
    float GetWidth() const override { return FWidth; }
    float Width() const { return FWidth; }
    // A width of 0 or below is ignored.
    void SetWidth(float value);
    float Coeff() const { return FCoeff; }
    void SetCoeff(float value);
    std::vector<TPublishedProperty> PublishedProperties() const override;

private:
    float FWidth = 3;
    float FCoeff = 0.5f;
};

// Registered kernel classes, looked up by class name.
struct TKernelClass : TClassRef {
    // A plain function pointer, so a captureless lambda or a static function fits. The new kernel
    // is owned by the caller and can be handed straight to TKernelResampler::SetKernel.
    std::unique_ptr<TCustomKernel> (*Create)();
};
void RegisterKernelClass(const TKernelClass* cls);
// Nil until the first registration.
TClassList* KernelClassList();
// May be called before any registration, while KernelClassList is still nil, so callers must be
// ready for finding no class.
const TKernelClass* FindKernelClass(std::string_view name);

// ---- resamplers ----

class TNearestResampler : public TCustomResampler {
public:
    using TCustomResampler::TCustomResampler;
    std::string_view ClassName() const override { return "TNearestResampler"; }
    TColor32 GetSampleInt(std::int32_t x, std::int32_t y) override;
    TColor32 GetSampleFixed(TFixed x, TFixed y) override;
    TColor32 GetSampleFloat(float x, float y) override;
    // Sets FSampleMode, so it has to run before a series of sample calls and again when the
    // source's access needs change.
    void PrepareSampling() override;
    void Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                  const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) override;

protected:
    float GetWidth() const override { return 1; }
    TColor32 EdgeSampleNearest(std::int32_t x, std::int32_t y) const;
    TPixelAccessMode FSampleMode = pamSafe;  // the read chosen by PrepareSampling
};

class TLinearResampler : public TCustomResampler {
public:
    TLinearResampler() = default;
    // Declaring this constructor suppresses the implicit default one, hence the defaulted line
    // above. It is explicit so that a bitmap pointer does not silently turn into a resampler.
    explicit TLinearResampler(TCustomBitmap32* bitmap) : TCustomResampler(bitmap) {}
    std::string_view ClassName() const override { return "TLinearResampler"; }
    TColor32 GetSampleFixed(TFixed x, TFixed y) override;
    TColor32 GetSampleFloat(float x, float y) override;
    void PrepareSampling() override;
    void Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                  const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) override;

protected:
    float GetWidth() const override { return 1; }
    TColor32 EdgeSampleLinear(TFixed x, TFixed y) const;
    TLinearKernel FLinearKernel;
    // Starts as pamSafe, so a sample taken before PrepareSampling does not begin from an unchecked
    // mode.
    TPixelAccessMode FSampleMode = pamSafe;
};

// Overrides only the name and Resample. Single samples and their preparation come unchanged from
// TLinearResampler, so a change there affects this class too.
class TDraftResampler : public TLinearResampler {
public:
    using TLinearResampler::TLinearResampler;
    std::string_view ClassName() const override { return "TDraftResampler"; }
    void Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                  const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) override;
};

enum TKernelMode { kmDynamic, kmTableNearest, kmTableLinear };

// Resampler whose filter can be exchanged at run time. It owns its kernel and relies on having
// one: GetWidth dereferences FKernel without a test, and SetKernel ignores nil so that a kernel,
// once present, cannot be removed.
class TKernelResampler : public TCustomResampler {
public:
    // Must leave a kernel in FKernel, because GetWidth has no fallback for an empty pointer.
    TKernelResampler();
    explicit TKernelResampler(TCustomBitmap32* bitmap);
    std::string_view ClassName() const override { return "TKernelResampler"; }
    TColor32 GetSampleFloat(float x, float y) override;
    void PrepareSampling() override;
    void FinalizeSampling() override;
    void Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                  const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) override;
    // The unique_ptr members rule out the implicit copy, so settings reach another resampler
    // through this method.
    void AssignTo(TCustomResampler& dst) const override;

    // Lends the kernel without giving up ownership. The pointer becomes invalid once SetKernel
    // installs a different kernel.
    TCustomKernel* Kernel() const { return FKernel.get(); }
    // Takes ownership; nil or the current kernel changes nothing.
    void SetKernel(std::unique_ptr<TCustomKernel> kernel);
    std::string KernelClassName() const;
    void SetKernelClassName(std::string_view name);
    TKernelMode KernelMode() const { return FKernelMode; }
    void SetKernelMode(TKernelMode value);
    std::int32_t TableSize() const { return FTableSize; }
    void SetTableSize(std::int32_t value);

protected:
    float GetWidth() const override { return FKernel->GetWidth(); }

private:
    std::unique_ptr<TCustomKernel> FKernel;
    TKernelMode FKernelMode = kmDynamic;
    // Empty until a table is created, so code must not read it without checking or preparing it
    // first.
    std::unique_ptr<TIntegerMap> FWeightTable;
    std::int32_t FTableSize = 32;
    TColor32 FOuterColor = 0;
};

TFunctionRegistry* ResamplersRegistry();
void Raster_Resamplers_Start();
void Raster_Resamplers_Stop();

}  // namespace tolvane::raster
