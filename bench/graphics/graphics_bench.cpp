// Megapixels per second of the bound fill, copy and blend routines against
// pixman on the same machine, and of each SSE2 form against its portable
// form; the single-pixel forms also against the cost of their call
// (CallFloor.h). The sides of every row take turns (bench/common/
// BenchTurns.h), and each row says whether the two forms' pixels agree.
#include <pixman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchTurns.h"
#include "CallFloor.h"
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

// Fifteen passes: on the shared machine a side runs slow for a while now and
// then (a call through a pointer a fifth slower, a copy half as fast), and
// seven passes of 20 ms did not always give each side a quiet one.
constexpr int kPasses = 15;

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
    char goalText[32];
    std::snprintf(goalText, sizeof goalText, ">= %g %s", goal, ratio >= goal ? "ok" : "BELOW GOAL");
    std::printf("%-34s %4dx%-4d %-11s %-8s %9.1f  %-8s %9.1f  ratio %5.2f  %-16s  %s\n", pair, s.w, s.h,
                AlphaName(al), left, a, right, b, ratio, goalText, agreement.Text().c_str());
}

// A row of the second table: megapixels per second of the SSE2 form, the
// portable form and (for a single-pixel form) the empty form, the ratios
// and the goal.
void FormRow(const char* name, Size s, Alpha al, double px, const TFormTimes& t, const TGoal& goal,
             const TPixelAgreement& agreement) {
    const TFormVerdict v = Judge(t, goal);
    gAllAgree = gAllAgree && agreement.Within();
    char call[16] = "-";
    if (t.Floor > 0) std::snprintf(call, sizeof call, "%.1f", px / t.Floor / 1e6);
    std::printf("%-20s %4dx%-4d %-11s %8.1f  %8.1f  %8s  %6.2f  %-18s  %-26s  %s\n", name, s.w, s.h, AlphaName(al),
                px / t.Fast / 1e6, px / t.Portable / 1e6, call, v.Whole, v.NetText.c_str(), v.GoalText.c_str(),
                agreement.Text().c_str());
}

// Empty forms of the single-pixel signatures: the call and the loop alone.
void EmptyInto(TColor32, TColor32&) {}
void EmptyIntoWith(TColor32, TColor32&, std::uint32_t) {}
TColor32 EmptyColorOp(TColor32, TColor32 b) { return b; }
TColor32 EmptyScale(TColor32 c, std::uint32_t) { return c; }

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
    std::printf("%-34s %-9s %-11s %-8s %9s  %-8s %9s  %-11s %-16s  %s\n", "pair", "size", "alpha", "ours", "MP/s",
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
            Row("fill: FillDwords / pixman_fill", "ours", a, "pixman", b, 0.95, s, al,
                agreement(fillOurs, fillPixman, 0));

            // As a backend copies its pixels: one run over all rows.
            const auto copyOurs = [&] { CopyDwords(src.data(), dst.data(), s.w * s.h); };
            const auto copyPixman = [&] {
                pixman_image_composite32(PIXMAN_OP_SRC, psPlain, nullptr, pd, 0, 0, 0, 0, 0, 0, s.w, s.h);
            };
            std::tie(a, b) = Speeds(px, copyOurs, copyPixman);
            Row("copy: CopyDwords / SRC", "ours", a, "pixman", b, 0.95, s, al, agreement(copyOurs, copyPixman, 0));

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

    std::printf("\n%-20s %-9s %-11s %8s  %8s  %8s  %6s  %-18s  %-26s  %s\n", "SSE2 / portable", "size", "alpha",
                "SSE2", "portable", "call", "whole", "net of the call", "goal",
                "pixels (largest channel difference)");
    std::printf("%-20s %-9s %-11s %8s  %8s  %8s\n", "", "", "", "MP/s", "MP/s", "MP/s");
    using namespace blend_forms;
    for (Size s : sizes) {
        const double px = double(s.w) * s.h;
        for (Alpha al : alphas) {
            const std::vector<std::uint32_t> src = Source(s, al, 3), start = Source(s, Opaque, 4);
            // Each form writes into a destination of its own.
            std::vector<std::uint32_t> dst = start, other = start, empty = start;
            auto rows = [&](auto fn, std::vector<std::uint32_t>& into) {
                return [&, fn] {
                    for (int y = 0; y < s.h; ++y)
                        fn(src.data() + std::size_t(y) * s.w, into.data() + std::size_t(y) * s.w, s.w);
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
            auto agreement = [&](const std::function<void()>& fast, const std::function<void()>& portable,
                                 int allowed, bool coloursOnly) {
                dst = start;
                other = start;
                fast();
                portable();
                return Agreement(dst, other, allowed, coloursOnly);
            };
            // A row form: both forms over all rows, the goal on the whole time.
            auto compareRows = [&](const char* name, const std::function<void()>& fast,
                                   const std::function<void()>& portable, int allowed, bool coloursOnly = false) {
                const auto [a, b] = BestInTurns(Repeated(fast), Repeated(portable), kPasses);
                FormRow(name, s, al, px, {a, b}, WholeGoal(2.0), agreement(fast, portable, allowed, coloursOnly));
            };
            // A single-pixel form: once per pixel through a hidden pointer,
            // as through the bound variable, in turns with the empty form of
            // the same signature in the same loop. Call(fn, F, B) is the
            // call as the library makes it.
            auto comparePixels = [&](const char* name, auto* fast, auto* portable, decltype(fast) none, auto call,
                                     TGoal goal, int allowed, bool coloursOnly = false) {
                auto loop = [&, call](decltype(fast) form, std::vector<std::uint32_t>& into) {
                    return std::function<void()>([&, call, form] {
                        const auto fn = Hidden(form);
                        const TColor32* f = src.data();
                        TColor32* b = into.data();
                        const std::size_t n = src.size();
                        for (std::size_t i = 0; i < n; ++i) call(fn, f[i], b[i]);
                    });
                };
                const std::vector<double> t = BestInTurns(
                    {Repeated(loop(fast, dst)), Repeated(loop(portable, other)), Repeated(loop(none, empty))}, kPasses);
                FormRow(name, s, al, px, {t[0], t[1], t[2]}, goal,
                        agreement(loop(fast, dst), loop(portable, other), allowed, coloursOnly));
            };
            const std::uint32_t value = src[0];
            compareRows("FillDwords", [&] { lowlevel_forms::FillDwords_SSE2(dst.data(), s.w * s.h, value); },
                        [&] { lowlevel_forms::FillDwords_Pas(other.data(), s.w * s.h, value); }, 0);

            {
                // The portable row forms run with the portable pixel forms bound.
                ForceForm pixel(FID_BLENDPIXELINTO, reinterpret_cast<TProc>(BlendPixelInto_Pas));
                compareRows("BlendRow",
                            rows([](const TColor32* x, TColor32* y, int n) { BlendRow_SSE2(x, y, n); }, dst),
                            rows([](const TColor32* x, TColor32* y, int n) { BlendRow_Pas(x, y, n); }, other), 2,
                            true);
            }
            {
                ForceForm pixel(FID_BLENDPIXELALPHAINTO, reinterpret_cast<TProc>(BlendPixelAlphaInto_Pas));
                compareRows("BlendRowAlpha",
                            rows([](const TColor32* x, TColor32* y, int n) { BlendRowAlpha_SSE2(x, y, n, 128); }, dst),
                            rows([](const TColor32* x, TColor32* y, int n) { BlendRowAlpha_Pas(x, y, n, 128); },
                                 other),
                            2, true);
            }
            {
                ForceForm pixel(FID_MIXPIXELINTO, reinterpret_cast<TProc>(MixPixelInto_Pas));
                compareRows("MixRow",
                            rows([](const TColor32* x, TColor32* y, int n) { MixRow_SSE2(x, y, n, 100); }, dst),
                            rows([](const TColor32* x, TColor32* y, int n) { MixRow_Pas(x, y, n, 100); }, other), 2,
                            true);
            }

            // The pixel forms once per alpha pattern, on buffers that stay
            // in the second-level cache: the call and the form are timed,
            // not the memory.
            if (s.w != 256) continue;
            const auto into = [](TBlendMem* fn, TColor32 f, TColor32& b) { fn(f, b); };
            const auto alphaInto = [](TBlendMemEx* fn, TColor32 f, TColor32& b) { fn(f, b, 128); };
            const auto mixInto = [](TCombineMem* fn, TColor32 x, TColor32& y) { fn(x, y, 100); };
            const auto colorOp = [](TColorOp* fn, TColor32 f, TColor32& b) { b = fn(f, b); };
            const auto scale = [](TScaleOp* fn, TColor32 f, TColor32& b) { b = fn(b, f >> 24); };
            // Over an opaque or a transparent source both blend forms give
            // the shortcut's result on every pixel, the portable one by a
            // branch, the SSE2 one by the weight 256 or 0 without one (the
            // same work, to within the caller's cost); the master alpha 128
            // leaves no shortcut for an opaque source, and the mix weight
            // 100 none for any.
            const TGoal sameWork = WholeGoal(0.95), ownWork = NetGoal(2.0);
            comparePixels("BlendPixelInto", BlendPixelInto_SSE2, BlendPixelInto_Pas, EmptyInto, into,
                          al == Mixed ? ownWork : sameWork, 2, true);
            comparePixels("BlendPixelAlphaInto", BlendPixelAlphaInto_SSE2, BlendPixelAlphaInto_Pas, EmptyIntoWith,
                          alphaInto, al == Transparent ? sameWork : ownWork, 2, true);
            comparePixels("MixPixelInto", MixPixelInto_SSE2, MixPixelInto_Pas, EmptyIntoWith, mixInto, ownWork, 2,
                          true);
            // The vector BlendPixel has no shortcut: over a uniform source it
            // computes what the portable form's shortcut returns.
            comparePixels("BlendPixel", BlendPixel_SSE2, BlendPixel_Pas, EmptyColorOp, colorOp,
                          al == Mixed ? ownWork : NoGoal(), 2, true);
            comparePixels("AddColor", AddColor_SSE2, AddColor_Pas, EmptyColorOp, colorOp, ownWork, 0);
            comparePixels("ModulateColor", ModulateColor_SSE2, ModulateColor_Pas, EmptyColorOp, colorOp, ownWork, 1);
            comparePixels("ScaleColor", ScaleColor_SSE2, ScaleColor_Pas, EmptyScale, scale, ownWork, 1);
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
