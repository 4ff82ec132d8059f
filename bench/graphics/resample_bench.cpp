// Megapixels per second (destination pixels) of the resamplers against
// pixman's nearest, bilinear and separable-convolution filters, scaling the
// same opaque source to the same sizes; the two sides of a row take turns
// (bench/common/BenchTurns.h). Each row then compares their pixels: where
// the two methods are the same they must agree up to the stated rounding
// (otherwise the program ends with status 1); where they differ by design
// the row says so and why, and shows the difference without judging it.
#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchTurns.h"
#include "PixelCompare.h"
#include "Raster.h"
#include "Raster_Drawing.h"
#include "Raster_Resamplers.h"
#include "Raster_TransferUnits.h"
#include "Raster_Units.h"

using namespace tolvane::raster;
using namespace tolvane::bench;

namespace {

struct Size {
    int w, h;
};

// pixman scaling src into dst with one filter; the transform maps
// destination pixel centres to source pixel centres, as ours do.
struct PixmanScale {
    PixmanScale(TCustomBitmap32& src, TCustomBitmap32& dst, pixman_filter_t filter, pixman_kernel_t kernel) : dst_(dst) {
        s_ = pixman_image_create_bits(PIXMAN_a8r8g8b8, src.Width(), src.Height(), src.Bits(), src.Width() * 4);
        d_ = pixman_image_create_bits(PIXMAN_a8r8g8b8, dst.Width(), dst.Height(), dst.Bits(), dst.Width() * 4);
        const double sx = double(src.Width()) / dst.Width(), sy = double(src.Height()) / dst.Height();
        pixman_transform_t t;
        pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
        pixman_image_set_transform(s_, &t);
        pixman_image_set_repeat(s_, PIXMAN_REPEAT_PAD);
        if (filter == PIXMAN_FILTER_SEPARABLE_CONVOLUTION) {
            // Enlarging: the kernel reconstructs; reducing: it samples.
            const bool up = sx < 1;
            int n = 0;
            pixman_fixed_t* params = pixman_filter_create_separable_convolution(
                &n, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), up ? kernel : PIXMAN_KERNEL_IMPULSE,
                up ? kernel : PIXMAN_KERNEL_IMPULSE, up ? PIXMAN_KERNEL_IMPULSE : kernel,
                up ? PIXMAN_KERNEL_IMPULSE : kernel, 4, 4);
            pixman_image_set_filter(s_, filter, params, n);
            free(params);
        } else {
            pixman_image_set_filter(s_, filter, nullptr, 0);
        }
    }
    ~PixmanScale() {
        pixman_image_unref(s_);
        pixman_image_unref(d_);
    }
    void operator()() {
        pixman_image_composite32(PIXMAN_OP_SRC, s_, nullptr, d_, 0, 0, 0, 0, 0, 0, dst_.Width(), dst_.Height());
    }
    TCustomBitmap32& dst_;
    pixman_image_t* s_;
    pixman_image_t* d_;
};

int gDiffer = 0;     // rows of the same method whose pixels differ beyond the rounding
int gCompared = 0;   // rows of the same method
int gByDesign = 0;   // rows whose methods differ by design
int gNotDrawn = 0;   // rows where a side left pixels it did not draw

// Whether every pixel was drawn: the destinations are cleared to 0 before
// the last call, and a pixel drawn from the opaque source is not
// transparent.
bool AllDrawn(const std::uint32_t* bits, std::size_t count) {
    return std::none_of(bits, bits + count, [](std::uint32_t p) { return (p >> 24) == 0; });
}

// Why is empty where the two methods are the same (up to the agreement's
// rounding), or says why they differ by design.
void Row(const std::string& what, Size from, Size to, std::pair<double, double> speeds, double goal,
         const TPixelAgreement& agreement, const std::string& why, bool drawn) {
    const auto [ours, pixman] = speeds;
    const double ratio = ours / pixman;
    std::string result = agreement.Text();
    if (!drawn) {
        ++gNotDrawn;
        result = "NOT DRAWN: a side left pixels as they were cleared";
    } else if (agreement.Allowed < 0) {
        ++gByDesign;
        result += " [" + why + "]";
    } else {
        ++gCompared;
        if (!agreement.Within()) ++gDiffer;
    }
    std::printf("%-30s %4dx%-4d -> %4dx%-4d  ours %8.1f  pixman %8.1f  ratio %5.2f  %-10s  %s\n", what.c_str(), from.w,
                from.h, to.w, to.h, ours, pixman, ratio, goal == 0 ? "-" : ratio >= goal ? "ok" : "BELOW GOAL",
                result.c_str());
}

}  // namespace

int main() {
    tolvane::TUnitRunner core(RasterCoreUnits()), transfers(RasterTransferUnits());
    core.StartAll();
    transfers.StartAll();

    const Size source{1024, 768};
    TCustomBitmap32 src;
    src.SetSize(source.w, source.h);
    std::mt19937 rng(1);
    for (std::int32_t i = 0; i < source.w * source.h; ++i) src.Bits()[i] = 0xFF000000u | (rng() & 0xFFFFFFu);

    std::printf("%-30s %-24s  %-13s  %-15s  (destination megapixels per second)\n", "resampler / pixman filter",
                "size", "", "");
    const Size targets[] = {{1600, 1200}, {512, 384}, {300, 225}};
    struct Kernel {
        const char* ours;
        pixman_kernel_t pixman;
        const char* label;
    };
    const Kernel kernels[] = {{"TBoxKernel", PIXMAN_KERNEL_BOX, "box"},
                              {"TCubicKernel", PIXMAN_KERNEL_CUBIC, "cubic"},
                              {"TLanczosKernel", PIXMAN_KERNEL_LANCZOS3, "Lanczos 3"}};
    for (Size to : targets) {
        TCustomBitmap32 dst, theirs;
        dst.SetSize(to.w, to.h);
        theirs.SetSize(to.w, to.h);
        const double pixels = double(to.w) * to.h;
        const std::size_t count = std::size_t(to.w) * std::size_t(to.h);
        // Both sides in turns; then both destinations cleared and each side
        // called once more. Allowed: the largest channel difference the
        // rounding explains where the two methods are the same; -1 where
        // they differ by design, for the reason Why (the difference is
        // shown, not judged).
        auto compare = [&](const char* what, const char* resampler, const char* kernel, pixman_filter_t f,
                           pixman_kernel_t k, double goal, int allowed, const char* why) {
            src.SetResamplerClassName(resampler);
            if (kernel) static_cast<TKernelResampler*>(src.Resampler())->SetKernelClassName(kernel);
            PixmanScale scale(src, theirs, f, k);
            const auto ours = [&] { DrawTo(src, dst, dst.BoundsRect()); };
            const auto [a, b] = BestInTurns(Repeated(ours), Repeated([&] { scale(); }), 7);
            std::fill(dst.Bits(), dst.Bits() + count, 0u);
            std::fill(theirs.Bits(), theirs.Bits() + count, 0u);
            ours();
            scale();
            Row(what, source, to, {pixels / a / 1e6, pixels / b / 1e6}, goal,
                Agreement(dst.Bits(), theirs.Bits(), count, allowed), why,
                AllDrawn(dst.Bits(), count) && AllDrawn(theirs.Bits(), count));
        };
        const bool whole = source.w % to.w == 0 && source.h % to.h == 0;
        const bool enlarging = to.w > source.w;
        // Nearest takes the source pixel under the destination pixel's
        // corner, pixman the one under its centre: the same pixel where the
        // reduction is by a whole number, one pixel over elsewhere.
        compare("nearest / NEAREST", "TNearestResampler", nullptr, PIXMAN_FILTER_NEAREST, PIXMAN_KERNEL_IMPULSE, 1.0,
                whole ? 0 : -1, "corner, not centre");
        // Enlarging, both interpolate the four pixels around the same point;
        // pixman rounds the point to 1/128 of a pixel on each axis, up to 2
        // apart per axis on neighbours 255 apart. Reducing, ours weighs the
        // whole footprint, pixman four pixels.
        compare("linear / BILINEAR", "TLinearResampler", nullptr, PIXMAN_FILTER_BILINEAR, PIXMAN_KERNEL_IMPULSE, 0,
                enlarging ? 4 : -1, "footprint, not four pixels");
        // A box reduction by a whole number averages the same blocks on both
        // sides (the mean rounded, 1 apart); otherwise the kernels' reach
        // and pixman's 16 subpixel phases differ.
        for (const Kernel& k : kernels)
            compare((std::string("kernel ") + k.label + " / convolution").c_str(), "TKernelResampler", k.ours,
                    PIXMAN_FILTER_SEPARABLE_CONVOLUTION, k.pixman, 0.7,
                    whole && k.pixman == PIXMAN_KERNEL_BOX ? 1 : -1, "other kernel reach and phases");
        if (to.w < source.w)
            compare("draft / convolution box", "TDraftResampler", nullptr, PIXMAN_FILTER_SEPARABLE_CONVOLUTION,
                    PIXMAN_KERNEL_BOX, 1.0, whole ? 1 : -1, "other block edges");
    }
    std::printf("\n%d rows of the same method compared, %d of them beyond the rounding; %d rows differ by design "
                "(shown, not judged)\n",
                gCompared, gDiffer, gByDesign);
    if (gNotDrawn != 0) std::printf("NOT DRAWN in %d rows\n", gNotDrawn);
    if (gDiffer != 0) std::printf("PIXELS DIFFER in a row marked DIFFER\n");
    return gDiffer == 0 && gNotDrawn == 0 && gCompared > 0 ? 0 : 1;
}
