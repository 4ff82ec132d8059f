// Megapixels per second (destination pixels) of the resamplers against
// pixman's nearest, bilinear and separable-convolution filters, scaling the
// same opaque source to the same sizes.
#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "Raster.h"
#include "Raster_Drawing.h"
#include "Raster_Resamplers.h"
#include "Raster_TransferUnits.h"
#include "Raster_Units.h"

using namespace tolvane::raster;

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

void Row(const std::string& what, Size from, Size to, double ours, double pixman, double goal) {
    const double ratio = ours / pixman;
    std::printf("%-30s %4dx%-4d -> %4dx%-4d  ours %8.1f  pixman %8.1f  ratio %5.2f  %s\n", what.c_str(), from.w, from.h,
                to.w, to.h, ours, pixman, ratio, goal == 0 ? "-" : ratio >= goal ? "ok" : "BELOW GOAL");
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
        TCustomBitmap32 dst;
        dst.SetSize(to.w, to.h);
        const double pixels = double(to.w) * to.h;
        auto ours = [&](const char* resampler, const char* kernel) {
            src.SetResamplerClassName(resampler);
            if (kernel) static_cast<TKernelResampler*>(src.Resampler())->SetKernelClassName(kernel);
            return Measure(pixels, [&] { DrawTo(src, dst, dst.BoundsRect()); });
        };
        auto theirs = [&](pixman_filter_t f, pixman_kernel_t k) {
            PixmanScale scale(src, dst, f, k);
            return Measure(pixels, [&] { scale(); });
        };
        Row("nearest / NEAREST", source, to, ours("TNearestResampler", nullptr),
            theirs(PIXMAN_FILTER_NEAREST, PIXMAN_KERNEL_IMPULSE), 1.0);
        Row("linear / BILINEAR", source, to, ours("TLinearResampler", nullptr),
            theirs(PIXMAN_FILTER_BILINEAR, PIXMAN_KERNEL_IMPULSE), 0);
        for (const Kernel& k : kernels)
            Row(std::string("kernel ") + k.label + " / convolution", source, to, ours("TKernelResampler", k.ours),
                theirs(PIXMAN_FILTER_SEPARABLE_CONVOLUTION, k.pixman), 0.7);
        if (to.w < source.w)
            Row("draft / convolution box", source, to, ours("TDraftResampler", nullptr),
                theirs(PIXMAN_FILTER_SEPARABLE_CONVOLUTION, PIXMAN_KERNEL_BOX), 1.0);
    }
    return 0;
}
