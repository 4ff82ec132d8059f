// Megapixels per second of the bound fill, copy and blend routines against
// pixman on the same machine, and of each SSE2 form against its portable
// form. The two sides of every row take turns (bench/common/BenchTurns.h),
// and each row says whether the two sides' pixels agree.
#include <pixman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchTurns.h"
#include "PixelCompare.h"
#include "Raster_Bindings.h"
#include "Raster_Blend.h"
#include "Raster_BlendForms.h"
#include "Raster_LowLevel.h"
#include "Raster_System.h"

using namespace tolvane::raster;
using namespace tolvane::bench;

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

constexpr int kPasses = 7;

// Megapixels per second of both sides, in turns.
std::pair<double, double> Speeds(double pixels, std::function<void()> a, std::function<void()> b) {
    const auto [ta, tb] = BestInTurns(Repeated(std::move(a)), Repeated(std::move(b)), kPasses);
    return {pixels / ta / 1e6, pixels / tb / 1e6};
}

bool gAllAgree = true;

void Row(const char* pair, const char* left, double a, const char* right, double b, double goal, Size s, Alpha al,
         const TPixelAgreement& agreement) {
    const double ratio = a / b;
    gAllAgree = gAllAgree && agreement.Within();
    std::printf("%-34s %4dx%-4d %-11s %-8s %9.1f  %-8s %9.1f  ratio %5.2f  %-10s  %s\n", pair, s.w, s.h,
                AlphaName(al), left, a, right, b, ratio, ratio >= goal ? "ok" : "BELOW GOAL",
                agreement.Text().c_str());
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
    std::printf("%-34s %-9s %-11s %-8s %9s  %-8s %9s  %-11s %-10s  %s\n", "pair", "size", "alpha", "ours", "MP/s",
                "other", "MP/s", "", "goal", "pixels (largest channel difference)");

    const Size sizes[] = {{256, 256}, {1024, 1024}, {4096, 64}};
    const Alpha alphas[] = {Opaque, Transparent, Mixed};
    for (Size s : sizes) {
        const double px = double(s.w) * s.h;
        const int stride = s.w * 4;
        for (Alpha al : alphas) {
            const std::vector<std::uint32_t> src = Source(s, al, 1), start = Source(s, Opaque, 2);
            // pixman works on premultiplied colours: it is given the same
            // pixels premultiplied, and blends them as ours blends the plain
            // ones over an opaque destination.
            std::vector<std::uint32_t> premultiplied = Premultiplied(src);
            std::vector<std::uint32_t> dst = start, theirs = start;
            pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, s.w, s.h, premultiplied.data(), stride);
            pixman_image_t* psPlain =
                pixman_image_create_bits(PIXMAN_a8r8g8b8, s.w, s.h, const_cast<std::uint32_t*>(src.data()), stride);
            pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8r8g8b8, s.w, s.h, theirs.data(), stride);
            const pixman_color_t half = {0, 0, 0, 0x8080};
            pixman_image_t* mask = pixman_image_create_solid_fill(&half);
            const std::uint32_t value = src[0];

            // Each side's pixels after one call on the same destination.
            const auto agreement = [&](const std::function<void()>& ours, const std::function<void()>& other,
                                       int allowed, bool coloursOnly = false) {
                dst = start;
                theirs = start;
                ours();
                other();
                return Agreement(dst, theirs, allowed, coloursOnly);
            };

            // As the bitmap clears itself: one run over all rows.
            const auto fillOurs = [&] { FillDwords(dst.data(), s.w * s.h, value); };
            const auto fillPixman = [&] { pixman_fill(theirs.data(), s.w, 32, 0, 0, s.w, s.h, value); };
            auto [a, b] = Speeds(px, fillOurs, fillPixman);
            Row("fill: FillDwords / pixman_fill", "ours", a, "pixman", b, 1.0, s, al,
                agreement(fillOurs, fillPixman, 0));

            // As a backend copies its pixels: one run over all rows.
            const auto copyOurs = [&] { CopyDwords(src.data(), dst.data(), s.w * s.h); };
            const auto copyPixman = [&] {
                pixman_image_composite32(PIXMAN_OP_SRC, psPlain, nullptr, pd, 0, 0, 0, 0, 0, 0, s.w, s.h);
            };
            std::tie(a, b) = Speeds(px, copyOurs, copyPixman);
            Row("copy: CopyDwords / SRC", "ours", a, "pixman", b, 1.0, s, al, agreement(copyOurs, copyPixman, 0));

            const auto blendOurs = [&] {
                for (int y = 0; y < s.h; ++y)
                    BlendRow(src.data() + std::size_t(y) * s.w, dst.data() + std::size_t(y) * s.w, s.w);
            };
            const auto blendPixman = [&] {
                pixman_image_composite32(PIXMAN_OP_OVER, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, s.w, s.h);
            };
            std::tie(a, b) = Speeds(px, blendOurs, blendPixman);
            // Colours only: pixman's OVER gives an opaque destination alpha
            // 255, ours weighs the alpha like a colour; the premultiplied
            // source carries one rounding more.
            Row("BlendRow / OVER", "ours", a, "pixman", b, 0.8, s, al, agreement(blendOurs, blendPixman, 2, true));

            const auto alphaOurs = [&] {
                for (int y = 0; y < s.h; ++y)
                    BlendRowAlpha(src.data() + std::size_t(y) * s.w, dst.data() + std::size_t(y) * s.w, s.w, 128);
            };
            const auto alphaPixman = [&] {
                pixman_image_composite32(PIXMAN_OP_OVER, ps, mask, pd, 0, 0, 0, 0, 0, 0, s.w, s.h);
            };
            std::tie(a, b) = Speeds(px, alphaOurs, alphaPixman);
            // pixman rounds twice (source times its alpha, then times the
            // mask) where ours weighs the colour once.
            Row("BlendRowAlpha / OVER solid mask", "ours", a, "pixman", b, 0.8, s, al,
                agreement(alphaOurs, alphaPixman, 2, true));

            pixman_image_unref(mask);
            pixman_image_unref(pd);
            pixman_image_unref(psPlain);
            pixman_image_unref(ps);
        }
    }

    std::printf("\n%-34s %-9s %-11s %-8s %9s  %-8s %9s\n", "SSE2 form / portable form", "size", "alpha", "SSE2",
                "MP/s", "portable", "MP/s");
    using namespace blend_forms;
    for (Size s : sizes) {
        const double px = double(s.w) * s.h;
        for (Alpha al : alphas) {
            const std::vector<std::uint32_t> src = Source(s, al, 3), start = Source(s, Opaque, 4);
            std::vector<std::uint32_t> dst = start, other = start;
            // Both forms write into a destination of their own.
            auto rows = [&](auto fn, std::vector<std::uint32_t>& into) {
                return [&, fn] {
                    for (int y = 0; y < s.h; ++y)
                        fn(src.data() + std::size_t(y) * s.w, into.data() + std::size_t(y) * s.w, s.w);
                };
            };
            auto pixels = [&](auto fn, std::vector<std::uint32_t>& into) {
                return [&, fn] {
                    const std::size_t n = src.size();
                    for (std::size_t i = 0; i < n; ++i) fn(src[i], into[i]);
                };
            };
            // The SSE2 form and the portable form compute alike up to the
            // rounding of their arithmetic (SSE2: vector steps that divide
            // by 256; portable: tables that divide by 255, up to 2 apart in a
            // blend); Allowed is the largest channel difference that rounding
            // explains. ColoursOnly: the blend and mix forms' alpha channels
            // differ (the SSE2 forms weigh the alpha like a colour, the
            // portable ones give the merged alpha), so only the colours are
            // compared.
            auto compare = [&](const char* name, const std::function<void()>& fast,
                               const std::function<void()>& portable, int allowed, bool coloursOnly = false) {
                const auto [a, b] = Speeds(px, fast, portable);
                dst = start;
                other = start;
                fast();
                portable();
                Row(name, "SSE2", a, "portable", b, 2.0, s, al, Agreement(dst, other, allowed, coloursOnly));
            };
            const std::uint32_t value = src[0];
            compare("FillDwords", [&] { lowlevel_forms::FillDwords_SSE2(dst.data(), s.w * s.h, value); },
                    [&] { lowlevel_forms::FillDwords_Pas(other.data(), s.w * s.h, value); }, 0);

            {
                // The portable row forms run with the portable pixel forms bound.
                ForceForm pixel(FID_BLENDPIXELINTO, reinterpret_cast<TProc>(BlendPixelInto_Pas));
                compare("BlendRow", rows([](const TColor32* x, TColor32* y, int n) { BlendRow_SSE2(x, y, n); }, dst),
                        rows([](const TColor32* x, TColor32* y, int n) { BlendRow_Pas(x, y, n); }, other), 2, true);
            }
            {
                ForceForm pixel(FID_BLENDPIXELALPHAINTO, reinterpret_cast<TProc>(BlendPixelAlphaInto_Pas));
                compare("BlendRowAlpha",
                        rows([](const TColor32* x, TColor32* y, int n) { BlendRowAlpha_SSE2(x, y, n, 128); }, dst),
                        rows([](const TColor32* x, TColor32* y, int n) { BlendRowAlpha_Pas(x, y, n, 128); }, other),
                        2, true);
            }
            {
                ForceForm pixel(FID_MIXPIXELINTO, reinterpret_cast<TProc>(MixPixelInto_Pas));
                compare("MixRow", rows([](const TColor32* x, TColor32* y, int n) { MixRow_SSE2(x, y, n, 100); }, dst),
                        rows([](const TColor32* x, TColor32* y, int n) { MixRow_Pas(x, y, n, 100); }, other), 2, true);
            }

            if (s.w != 1024) continue;  // the pixel forms once per alpha pattern
            compare("BlendPixelInto", pixels([](TColor32 f, TColor32& d) { BlendPixelInto_SSE2(f, d); }, dst),
                    pixels([](TColor32 f, TColor32& d) { BlendPixelInto_Pas(f, d); }, other), 2, true);
            compare("BlendPixelAlphaInto",
                    pixels([](TColor32 f, TColor32& d) { BlendPixelAlphaInto_SSE2(f, d, 128); }, dst),
                    pixels([](TColor32 f, TColor32& d) { BlendPixelAlphaInto_Pas(f, d, 128); }, other), 2, true);
            compare("MixPixelInto", pixels([](TColor32 f, TColor32& d) { MixPixelInto_SSE2(f, d, 100); }, dst),
                    pixels([](TColor32 f, TColor32& d) { MixPixelInto_Pas(f, d, 100); }, other), 2, true);
            compare("BlendPixel", pixels([](TColor32 f, TColor32& d) { d = BlendPixel_SSE2(f, d); }, dst),
                    pixels([](TColor32 f, TColor32& d) { d = BlendPixel_Pas(f, d); }, other), 2, true);
            compare("AddColor", pixels([](TColor32 f, TColor32& d) { d = AddColor_SSE2(f, d); }, dst),
                    pixels([](TColor32 f, TColor32& d) { d = AddColor_Pas(f, d); }, other), 0);
            compare("ModulateColor", pixels([](TColor32 f, TColor32& d) { d = ModulateColor_SSE2(f, d); }, dst),
                    pixels([](TColor32 f, TColor32& d) { d = ModulateColor_Pas(f, d); }, other), 1);
            compare("ScaleColor", pixels([](TColor32 f, TColor32& d) { d = ScaleColor_SSE2(d, f >> 24); }, dst),
                    pixels([](TColor32 f, TColor32& d) { d = ScaleColor_Pas(d, f >> 24); }, other), 1);
        }
    }

    Raster_Blend_Stop();
    Raster_LowLevel_Stop();
    Raster_Bindings_Stop();
    Raster_System_Stop();
    std::printf("\n%s\n", gAllAgree ? "the pixels of every pair agree within the rounding of their arithmetic"
                                    : "PIXELS DIFFER in a row marked DIFFER");
    return gAllAgree ? 0 : 1;
}
