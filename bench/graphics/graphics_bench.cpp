// Megapixels per second of the bound fill, copy and blend routines against
// pixman on the same machine, and of each SSE2 form against its portable form.
#include <pixman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "Raster_Bindings.h"
#include "Raster_Blend.h"
#include "Raster_BlendForms.h"
#include "Raster_LowLevel.h"
#include "Raster_System.h"

using namespace tolvane::raster;

namespace {

struct Size {
    int w, h;
};
enum Alpha { Opaque, Transparent, Mixed };
const char* AlphaName(Alpha a) { return a == Opaque ? "opaque" : a == Transparent ? "transparent" : "mixed"; }

std::vector<std::uint32_t> Source(Size s, Alpha a, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> v(std::size_t(s.w) * s.h);
    for (auto& p : v) {
        std::uint32_t alpha;
        if (a == Opaque) alpha = 255;
        else if (a == Transparent) alpha = 0;
        else {
            const std::uint32_t pick = rng() % 3;
            alpha = pick == 0 ? 0 : pick == 1 ? 255 : 1 + rng() % 254;
        }
        p = (alpha << 24) | (rng() & 0x00FFFFFFu);
    }
    return v;
}

TProc gWanted;
int OnlyWanted(PFunctionInfo info) { return info->Proc == gWanted ? 0 : INVALID_PRIORITY; }

// Binds one form of a blend binding for the duration of a scope.
struct ForceForm {
    int id;
    ForceForm(int functionId, TProc proc) : id(functionId) {
        gWanted = proc;
        BlendRegistry()->Rebind(id, OnlyWanted);
    }
    ~ForceForm() { BlendRegistry()->Rebind(id); }
};

void Row(const char* pair, const char* left, double a, const char* right, double b, double goal, Size s, Alpha al) {
    const double ratio = a / b;
    std::printf("%-34s %4dx%-4d %-11s %-8s %9.1f  %-8s %9.1f  ratio %5.2f  %s\n", pair, s.w, s.h, AlphaName(al), left, a,
                right, b, ratio, ratio >= goal ? "ok" : "BELOW GOAL");
}

}  // namespace

int main() {
    Raster_System_Start();
    Raster_Bindings_Start();
    Raster_LowLevel_Start();
    Raster_Blend_Start();
    if (!InSet(DetectedCpuSets(), ciSSE2)) {
        std::printf("this processor has no SSE2\n");
        return 1;
    }
    std::printf("%-34s %-9s %-11s %-8s %9s  %-8s %9s  (megapixels per second)\n", "pair", "size", "alpha", "ours",
                "MP/s", "other", "MP/s");

    const Size sizes[] = {{256, 256}, {1024, 1024}, {4096, 64}};
    const Alpha alphas[] = {Opaque, Transparent, Mixed};
    for (Size s : sizes) {
        const double px = double(s.w) * s.h;
        const int stride = s.w * 4;
        for (Alpha al : alphas) {
            std::vector<std::uint32_t> src = Source(s, al, 1), dst = Source(s, Opaque, 2);
            pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, s.w, s.h, src.data(), stride);
            pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8r8g8b8, s.w, s.h, dst.data(), stride);
            const pixman_color_t half = {0, 0, 0, 0x8080};
            pixman_image_t* mask = pixman_image_create_solid_fill(&half);
            const std::uint32_t value = src[0];

            // As the bitmap clears itself: one run over all rows.
            const double fillOurs = Measure(px, [&] { FillDwords(dst.data(), s.w * s.h, value); });
            const double fillPixman = Measure(px, [&] {
                pixman_fill(dst.data(), s.w, 32, 0, 0, s.w, s.h, value);
            });
            Row("fill: FillDwords / pixman_fill", "ours", fillOurs, "pixman", fillPixman, 1.0, s, al);

            // As a backend copies its pixels: one run over all rows.
            const double copyOurs = Measure(px, [&] { CopyDwords(src.data(), dst.data(), s.w * s.h); });
            const double copyPixman = Measure(px, [&] {
                pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, s.w, s.h);
            });
            Row("copy: CopyDwords / SRC", "ours", copyOurs, "pixman", copyPixman, 1.0, s, al);

            const double blendOurs = Measure(px, [&] {
                for (int y = 0; y < s.h; ++y)
                    BlendRow(src.data() + std::size_t(y) * s.w, dst.data() + std::size_t(y) * s.w, s.w);
            });
            const double blendPixman = Measure(px, [&] {
                pixman_image_composite32(PIXMAN_OP_OVER, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, s.w, s.h);
            });
            Row("BlendRow / OVER", "ours", blendOurs, "pixman", blendPixman, 0.8, s, al);

            const double alphaOurs = Measure(px, [&] {
                for (int y = 0; y < s.h; ++y)
                    BlendRowAlpha(src.data() + std::size_t(y) * s.w, dst.data() + std::size_t(y) * s.w, s.w, 128);
            });
            const double alphaPixman = Measure(px, [&] {
                pixman_image_composite32(PIXMAN_OP_OVER, ps, mask, pd, 0, 0, 0, 0, 0, 0, s.w, s.h);
            });
            Row("BlendRowAlpha / OVER solid mask", "ours", alphaOurs, "pixman", alphaPixman, 0.8, s, al);

            pixman_image_unref(mask);
            pixman_image_unref(pd);
            pixman_image_unref(ps);
        }
    }

    std::printf("\n%-34s %-9s %-11s %-8s %9s  %-8s %9s\n", "SSE2 form / portable form", "size", "alpha", "SSE2",
                "MP/s", "portable", "MP/s");
    using namespace blend_forms;
    for (Size s : sizes) {
        const double px = double(s.w) * s.h;
        for (Alpha al : alphas) {
            std::vector<std::uint32_t> src = Source(s, al, 3), dst = Source(s, Opaque, 4);
            auto rows = [&](auto fn) {
                return [&, fn] {
                    for (int y = 0; y < s.h; ++y) fn(src.data() + std::size_t(y) * s.w, dst.data() + std::size_t(y) * s.w, s.w);
                };
            };
            auto pixels = [&](auto fn) {
                return [&, fn] {
                    const std::size_t n = src.size();
                    for (std::size_t i = 0; i < n; ++i) fn(src[i], dst[i]);
                };
            };
            const std::uint32_t value = src[0];
            auto fill = [&](TFillDwordsProc* fn) { return [&, fn] { fn(dst.data(), s.w * s.h, value); }; };
            double a = Measure(px, fill(lowlevel_forms::FillDwords_SSE2));
            double b = Measure(px, fill(lowlevel_forms::FillDwords_Pas));
            Row("FillDwords", "SSE2", a, "portable", b, 2.0, s, al);

            a = Measure(px, rows([](const TColor32* x, TColor32* y, int n) { BlendRow_SSE2(x, y, n); }));
            {
                ForceForm pixel(FID_BLENDPIXELINTO, reinterpret_cast<TProc>(BlendPixelInto_Pas));
                b = Measure(px, rows([](const TColor32* x, TColor32* y, int n) { BlendRow_Pas(x, y, n); }));
            }
            Row("BlendRow", "SSE2", a, "portable", b, 2.0, s, al);

            a = Measure(px, rows([](const TColor32* x, TColor32* y, int n) { BlendRowAlpha_SSE2(x, y, n, 128); }));
            {
                ForceForm pixel(FID_BLENDPIXELALPHAINTO, reinterpret_cast<TProc>(BlendPixelAlphaInto_Pas));
                b = Measure(px, rows([](const TColor32* x, TColor32* y, int n) { BlendRowAlpha_Pas(x, y, n, 128); }));
            }
            Row("BlendRowAlpha", "SSE2", a, "portable", b, 2.0, s, al);

            a = Measure(px, rows([](const TColor32* x, TColor32* y, int n) { MixRow_SSE2(x, y, n, 100); }));
            {
                ForceForm pixel(FID_MIXPIXELINTO, reinterpret_cast<TProc>(MixPixelInto_Pas));
                b = Measure(px, rows([](const TColor32* x, TColor32* y, int n) { MixRow_Pas(x, y, n, 100); }));
            }
            Row("MixRow", "SSE2", a, "portable", b, 2.0, s, al);

            if (s.w != 1024) continue;  // the pixel forms once per alpha pattern
            a = Measure(px, pixels([](TColor32 f, TColor32& d) { BlendPixelInto_SSE2(f, d); }));
            b = Measure(px, pixels([](TColor32 f, TColor32& d) { BlendPixelInto_Pas(f, d); }));
            Row("BlendPixelInto", "SSE2", a, "portable", b, 2.0, s, al);
            a = Measure(px, pixels([](TColor32 f, TColor32& d) { BlendPixelAlphaInto_SSE2(f, d, 128); }));
            b = Measure(px, pixels([](TColor32 f, TColor32& d) { BlendPixelAlphaInto_Pas(f, d, 128); }));
            Row("BlendPixelAlphaInto", "SSE2", a, "portable", b, 2.0, s, al);
            a = Measure(px, pixels([](TColor32 f, TColor32& d) { MixPixelInto_SSE2(f, d, 100); }));
            b = Measure(px, pixels([](TColor32 f, TColor32& d) { MixPixelInto_Pas(f, d, 100); }));
            Row("MixPixelInto", "SSE2", a, "portable", b, 2.0, s, al);
            a = Measure(px, pixels([](TColor32 f, TColor32& d) { d = BlendPixel_SSE2(f, d); }));
            b = Measure(px, pixels([](TColor32 f, TColor32& d) { d = BlendPixel_Pas(f, d); }));
            Row("BlendPixel", "SSE2", a, "portable", b, 2.0, s, al);
            a = Measure(px, pixels([](TColor32 f, TColor32& d) { d = AddColor_SSE2(f, d); }));
            b = Measure(px, pixels([](TColor32 f, TColor32& d) { d = AddColor_Pas(f, d); }));
            Row("AddColor", "SSE2", a, "portable", b, 2.0, s, al);
            a = Measure(px, pixels([](TColor32 f, TColor32& d) { d = ModulateColor_SSE2(f, d); }));
            b = Measure(px, pixels([](TColor32 f, TColor32& d) { d = ModulateColor_Pas(f, d); }));
            Row("ModulateColor", "SSE2", a, "portable", b, 2.0, s, al);
            a = Measure(px, pixels([](TColor32 f, TColor32& d) { d = ScaleColor_SSE2(d, f >> 24); }));
            b = Measure(px, pixels([](TColor32 f, TColor32& d) { d = ScaleColor_Pas(d, f >> 24); }));
            Row("ScaleColor", "SSE2", a, "portable", b, 2.0, s, al);
        }
    }

    Raster_Blend_Stop();
    Raster_LowLevel_Stop();
    Raster_Bindings_Stop();
    Raster_System_Stop();
    return 0;
}
