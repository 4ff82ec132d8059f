// Every processor form of every registry: registered in the order and with
// the instruction sets the table of forms gives, and, bound in turn through
// the pick rule, computing what the portable form computes on the same
// random inputs (exactly where every form gives the same result, within the
// rounding of the vector arithmetic for blends and mixes).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Raster_Bindings.h"
#include "Raster_Blend.h"
#include "Raster_BlendForms.h"
#include "Raster_Filters.h"
#include "Raster_LowLevel.h"
#include "Raster_MicroTiles.h"
#include "Raster_Resamplers.h"
#include "Raster_Transforms.h"

#if defined(RASTER_HAS_MMX_FORMS)
namespace tolvane::raster {
namespace {

// Searches a snapshot of the registered registries by name and gives nullptr when none matches, so
// callers assert on the result before using it.
TFunctionRegistry* Registry(const std::string& name) {
    for (TFunctionRegistry* r : RegistryListSnapshot())
        if (r->Name() == name) return r;
    return nullptr;
}

constexpr TCPUFeatures kNone = 0, kMMX = CpuSet(ciMMX), kEMMX = CpuSet(ciEMMX), kSSE = CpuSet(ciSSE),
                       kSSE2 = CpuSet(ciSSE2);

// One expected registration: the binding it serves and the instruction sets it asks for.
struct Entry {
    int id;
    TCPUFeatures set;
};

// Compares position by position, since an id occurs several times in a registry. The order matters
// to the tests below too: they take the first runnable form of a binding as the portable one.
TEST(Forms, RegistriesHoldTheirFormsInTheSpecifiedOrder) {
    struct Table {
        const char* registry;
        std::vector<Entry> entries;
    };
    const Table tables[] = {
        {"Raster_LowLevel bindings", {{0, kNone}, {0, kNone}, {0, kMMX}, {0, kSSE2}}},
        {"Raster_Filters bindings",
         {{0, kNone}, {1, kNone}, {2, kNone}, {3, kNone}, {4, kNone}, {5, kNone}, {0, kNone}, {1, kNone}, {2, kNone},
          {3, kNone}, {4, kNone}, {5, kNone}, {3, kMMX}, {4, kMMX}, {5, kMMX}, {3, kEMMX}, {4, kEMMX}, {5, kEMMX}}},
        {"Raster_Transforms bindings", {{0, kNone}, {1, kNone}, {0, kNone}, {1, kNone}}},
        {"Raster_Resamplers bindings",
         {{0, kNone}, {1, kNone}, {0, kMMX}, {0, kSSE2}, {1, TCPUFeatures(kMMX | kSSE)}, {1, kSSE2}}},
        {"Raster_MicroTiles bindings", {{0, kNone}, {1, kNone}, {0, kEMMX}, {1, kEMMX}}},
    };
    for (const Table& t : tables) {
        TFunctionRegistry* r = Registry(t.registry);
        ASSERT_NE(r, nullptr) << t.registry;
        // Asserted rather than expected, because the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(r->Items().size(), t.entries.size()) << t.registry;
        for (std::size_t i = 0; i < t.entries.size(); ++i) {
            EXPECT_EQ(r->Items()[i]->FunctionID, t.entries[i].id) << t.registry << " entry " << i;
            EXPECT_EQ(r->Items()[i]->CPUFeatures, t.entries[i].set) << t.registry << " entry " << i;
        }
    }
}

// ---- binding one form at a time ----

TProc gWanted = nullptr;
// A pick rule that gives the wanted form priority 0 and rejects the others. It is a plain function
// and can capture nothing, so the wanted form reaches it through gWanted.
int OnlyWanted(PFunctionInfo info) { return info->Proc == gWanted ? 0 : INVALID_PRIORITY; }

// Binds one form for the duration of a scope; the processor's choice comes back.
class TForced {
public:
    TForced(TFunctionRegistry* r, const TFunctionInfo& form) : FRegistry(r), FID(form.FunctionID) {
        // Must be set before Rebind, which consults OnlyWanted to choose the form.
        gWanted = form.Proc;
        FRegistry->Rebind(FID, OnlyWanted);
    }
    // Rebinding without a rule of our own returns the binding to the default choice, also when a
    // failed assertion leaves the scope early.
    ~TForced() { FRegistry->Rebind(FID); }
    // A copy would restore the binding a second time, possibly while another form is meant to be
    // in force.
    TForced(const TForced&) = delete;
    TForced& operator=(const TForced&) = delete;

private:
    TFunctionRegistry* FRegistry;
    int FID;
};

// The forms of one binding that this processor can run, portable first.
std::vector<const TFunctionInfo*> Runnable(TFunctionRegistry* r, int id) {
    std::vector<const TFunctionInfo*> out;
    // Registration order is kept, so index 0 is the portable form. Forms this processor can't run
    // are left out, because calling them would raise an illegal instruction.
    for (const auto& item : r->Items())
        if (item->FunctionID == id && CpuSupportPriority(item.get()) == 0) out.push_back(item.get());
    return out;
}

// Runs Compute with each runnable form of binding ID bound (the MMX state is
// cleared after each run) and compares its results with the portable form's.
template <class Result, class Compute, class Same>
void EachFormAgrees(TFunctionRegistry* r, int id, Compute compute, Same same, const char* name) {
    const std::vector<const TFunctionInfo*> forms = Runnable(r, id);
    ASSERT_GE(forms.size(), 1u) << name;
    Result portable;
    {
        // The inner scope ends the portable binding before the loop binds the next form. Compute
        // must call through the binding, or every round would run the same code.
        TForced bound(r, *forms[0]);
        portable = compute();
        // MMX work leaves the x87 registers marked as in use in a 32-bit build, and floating-point
        // code run afterwards would go wrong.
        lowlevel_forms::EmptyMmxState();
    }
    for (std::size_t k = 1; k < forms.size(); ++k) {
        TForced bound(r, *forms[k]);
        const Result result = compute();
        lowlevel_forms::EmptyMmxState();
        // Guards the indexing below. A failed assertion leaves only this function, not the test
        // that called it.
        ASSERT_EQ(result.size(), portable.size());
        for (std::size_t i = 0; i < result.size(); ++i)
            ASSERT_TRUE(same(result[i], portable[i]))
                << name << " form " << k << " value " << i << ": " << std::hex << result[i] << " portable " << portable[i];
    }
    // With a single runnable form the loop above compares nothing, so the test demands a second
    // one instead of passing idly.
    ASSERT_EQ(forms.size() > 1, true) << name << " has a processor form here";
}

bool Equal(std::uint32_t a, std::uint32_t b) { return a == b; }

// Colour channels within Slack of each other.
auto Near(int slack) {
    // The slack is captured by value because the returned comparison outlives the call to Near.
    return [slack](std::uint32_t a, std::uint32_t b) {
        // The shifts 0, 8 and 16 cover the three colour channels; the loop stops before 24, so
        // alpha is ignored. With a slack of 2, channels 0x10 and 0x12 agree and 0x10 and 0x13 do
        // not.
        for (int shift = 0; shift < 24; shift += 8) {
            const int d = int((a >> shift) & 255) - int((b >> shift) & 255);
            if (d > slack || d < -slack) return false;
        }
        return true;
    };
}

std::vector<std::uint32_t> RandomColours(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint32_t> v(n);
    for (auto& c : v) {
        c = rng();
        // About a quarter of the colours become opaque and a quarter fully transparent; purely
        // random alpha would hit 255 or 0 only once in 256 draws each.
        switch (rng() % 4) {  // the alpha shortcuts occur often
            case 0: c |= 0xFF000000u; break;
            case 1: c &= 0x00FFFFFFu; break;
            default: break;
        }
    }
    return v;
}

TEST(Forms, FillDwordsWritesExactlyItsRun) {
    TFunctionRegistry* r = Registry("Raster_LowLevel bindings");
    ASSERT_NE(r, nullptr);
    // Fixed seeds make the generator repeat its sequence, so a failure can be reproduced.
    std::mt19937 rng(1);
    for (int count : {0, 1, 2, 3, 7, 8, 9, 16, 17, 33, 100}) {
        // Starting 0 to 3 pixels into the buffer varies the alignment that the vector forms have
        // to cope with.
        for (int offset = 0; offset < 4; ++offset) {
            const std::uint32_t value = rng();
            EachFormAgrees<std::vector<std::uint32_t>>(
                r, FID_FILLDWORDS,
                [&] {
                    // Eight spare pixels leave at least five after the run even at offset 3. The
                    // whole buffer is returned, so a form that writes beyond its run differs in
                    // the 0xDEADBEEF filler.
                    std::vector<std::uint32_t> buffer(std::size_t(count) + 8, 0xDEADBEEFu);
                    FillDwords(buffer.data() + offset, count, value);
                    return buffer;
                },
                Equal, "FillDwords");
        }
    }
}

TEST(Forms, BlendBindingsAgreeWithThePortableForms) {
    TFunctionRegistry* r = BlendRegistry();
    std::mt19937 rng(2);
    const std::vector<std::uint32_t> f = RandomColours(rng, 999), b = RandomColours(rng, 999);
    std::vector<std::uint32_t> weights(999);
    // Three quarters of the weights are spread over 0 to 255; the rest are exactly 0 or 255, where
    // forms may take shortcuts.
    for (auto& w : weights) w = rng() % 4 ? rng() % 256 : (rng() % 2) * 255;
    using V = std::vector<std::uint32_t>;
    auto perPixel = [&](auto op) {
        // The closure copies op, since the parameter ends with perPixel, but refers to the colour
        // and weight lists, which live as long as the test.
        return [&, op] {
            V out(f.size());
            for (std::size_t i = 0; i < f.size(); ++i) out[i] = op(f[i], b[i], weights[i]);
            return out;
        };
    };
    auto row = [&](auto op) {
        return [&, op] {
            // Each run starts from a fresh copy of the background, because the row operations
            // write over their destination.
            V out = b;
            for (std::size_t start = 0; start < f.size();) {  // rows of every length 0..40
                // The length follows from the start: starts 0, 1, 2, 4, 8, 16, 32 and 64 give rows
                // of 0, 1, 2, 4, 8, 16, 32 and 23 pixels. The second bound keeps the last row
                // inside the lists.
                const std::size_t n = std::min<std::size_t>(start % 41, f.size() - start);
                op(f.data() + start, out.data() + start, std::int32_t(n), weights[start]);
                // An empty row still calls op, then moves on by one pixel; adding zero would loop
                // for ever.
                start += n ? n : 1;
            }
            return out;
        };
    };
    // Every form gives the same result (within the stated ranges).
    struct Exact {
        int id;
        const char* name;
        // A std::function, because every lambda has a type of its own and the table needs a single
        // one.
        std::function<V()> compute;
    } exact[] = {
        {FID_ADDCOLOR, "AddColor", perPixel([](auto x, auto y, auto) { return AddColor(x, y); })},
        {FID_SUBTRACTCOLOR, "SubtractColor", perPixel([](auto x, auto y, auto) { return SubtractColor(x, y); })},
        {FID_MODULATECOLOR, "ModulateColor", perPixel([](auto x, auto y, auto) { return ModulateColor(x, y); })},
        {FID_MAXCOLOR, "MaxColor", perPixel([](auto x, auto y, auto) { return MaxColor(x, y); })},
        {FID_MINCOLOR, "MinColor", perPixel([](auto x, auto y, auto) { return MinColor(x, y); })},
        {FID_DIFFERENCECOLOR, "DifferenceColor", perPixel([](auto x, auto y, auto) { return DifferenceColor(x, y); })},
        {FID_EXCLUSIONCOLOR, "ExclusionColor", perPixel([](auto x, auto y, auto) { return ExclusionColor(x, y); })},
        {FID_SCALECOLOR, "ScaleColor", perPixel([](auto x, auto, auto w) { return ScaleColor(x, w); })},
        {FID_SHIFTBRIGHTNESS, "ShiftBrightness",
         perPixel([](auto x, auto, auto w) { return ShiftBrightness(x, std::int32_t(w) - (w & 1 ? 255 : 0)); })},
    };
    // ShiftBrightness needs shifts of both signs, so odd weights are lowered by 255: weight 100
    // brightens by 100, weight 101 darkens by 154.
    for (const Exact& e : exact) EachFormAgrees<V>(r, e.id, e.compute, Equal, e.name);

    // Blends and mixes: table, integer and vector arithmetic round apart by
    // at most two on the colour channels (alpha is treated differently by
    // the forms; each form's exact arithmetic is held in BlendTest).
    struct Rounded {
        int id;
        const char* name;
        std::function<V()> compute;
    } rounded[] = {
        {FID_BLENDPIXEL, "BlendPixel", perPixel([](auto x, auto y, auto) { return BlendPixel(x, y); })},
        {FID_BLENDPIXELINTO, "BlendPixelInto", perPixel([](auto x, auto y, auto) {
             // Here y is the lambda's own copy, so the background list stays intact for the next
             // form and the changed copy is the result.
             BlendPixelInto(x, y);
             return y;
         })},
        {FID_BLENDPIXELALPHA, "BlendPixelAlpha", perPixel([](auto x, auto y, auto w) { return BlendPixelAlpha(x, y, w); })},
        {FID_BLENDPIXELALPHAINTO, "BlendPixelAlphaInto", perPixel([](auto x, auto y, auto w) {
             BlendPixelAlphaInto(x, y, w);
             return y;
         })},
        {FID_MIXPIXEL, "MixPixel", perPixel([](auto x, auto y, auto w) { return MixPixel(x, y, w); })},
        {FID_MIXPIXELINTO, "MixPixelInto", perPixel([](auto x, auto y, auto w) {
             MixPixelInto(x, y, w);
             return y;
         })},
        {FID_BLENDROW, "BlendRow", row([](auto s, auto d, auto n, auto) { BlendRow(s, d, n); })},
        {FID_BLENDROWALPHA, "BlendRowAlpha", row([](auto s, auto d, auto n, auto w) { BlendRowAlpha(s, d, n, w); })},
        {FID_MIXROW, "MixRow", row([](auto s, auto d, auto n, auto w) { MixRow(s, d, n, w); })},
    };
    // Near(2) compares colour channels only, so differing alpha passes here.
    for (const Rounded& e : rounded) EachFormAgrees<V>(r, e.id, e.compute, Near(2), e.name);
}

// The vector row forms are their pixel forms applied pixel by pixel.
TEST(Forms, VectorRowsArePixelByPixel) {
    using namespace blend_forms;
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths 0 to 22 include empty rows and odd ones, which leave a pixel over when a form
        // works in pairs.
        const std::size_t n = rng() % 23;
        const std::vector<std::uint32_t> src = RandomColours(rng, n), dst = RandomColours(rng, n);
        const std::uint32_t m = rng() % 256;
        struct Row {
            const char* name;
            // Plain function pointers suffice because the lambdas in the table capture nothing.
            // BlendRow_MMX takes no weight, so its wrapper drops the last argument.
            void (*row)(const TColor32*, TColor32*, std::int32_t, std::uint32_t);
            TColor32 (*pixel)(TColor32, TColor32, std::uint32_t);
        } rows[] = {
            {"BlendRow MMX", [](const TColor32* s, TColor32* d, std::int32_t k, std::uint32_t) { BlendRow_MMX(s, d, k); },
             [](TColor32 f, TColor32 b, std::uint32_t) {
                 BlendPixelInto_MMX(f, b);
                 return b;
             }},
            {"BlendRowAlpha MMX", BlendRowAlpha_MMX,
             [](TColor32 f, TColor32 b, std::uint32_t w) {
                 // The row form scales its weight by the pixel's alpha first. Alpha 255 leaves w
                 // as it is; alpha 128 with w 255 gives 129 * 255 >> 8 = 128. A result of zero
                 // keeps the background.
                 const std::uint32_t weight = ((f >> 24) + 1) * w >> 8;
                 return (f >> 24) == 0 || weight == 0 ? b : MixPixel_MMX(f, b, weight);
             }},
            {"MixRow MMX", MixRow_MMX,
             [](TColor32 f, TColor32 b, std::uint32_t w) { return w == 0 ? b : (w == 255 ? f : MixPixel_MMX(f, b, w)); }},
        };
        for (const Row& k : rows) {
            std::vector<std::uint32_t> out = dst;
            k.row(src.data(), out.data(), std::int32_t(n), m);
            // Uses the untouched dst as background, since out already holds the row's result.
            // Equality is exact: rows may not round differently from their pixel form.
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], k.pixel(src[i], dst[i], m)) << k.name << " " << i;
            // Comes after the comparisons because the pixel forms use the MMX registers as well.
            lowlevel_forms::EmptyMmxState();
        }
    }
}

TEST(Forms, RowMasksAgree) {
    TFunctionRegistry* r = FiltersRegistry();
    std::mt19937 rng(4);
    const std::vector<std::uint32_t> src = RandomColours(rng, 300), start = RandomColours(rng, 300);
    for (int id = 0; id < 6; ++id)
        for (int count : {0, 1, 2, 5, 8, 15, 16, 17, 31, 299}) {
            const std::uint32_t mask = rng();
            EachFormAgrees<std::vector<std::uint32_t>>(
                r, id,
                [&] {
                    std::vector<std::uint32_t> dst = start;
                    // Ids 0 to 2 change a row in place, while ids 3 to 5 write the masked source
                    // to another row. The two kinds take mask and count in opposite order.
                    if (id < 3) {
                        // Built inside the run, so it picks up the form that is bound at that
                        // moment.
                        TLogicalMaskLineProc* rows[] = {AndRowMask, OrRowMask, XorRowMask};
                        // Starting at pixel 1 shifts the alignment and leaves a pixel in front
                        // that must survive; the longest count, 299, just fills the 300 pixels.
                        rows[id](dst.data() + 1, mask, count);
                    } else {
                        TLogicalMaskLineToProc* rows[] = {AndRowMaskTo, OrRowMaskTo, XorRowMaskTo};
                        rows[id - 3](src.data(), dst.data() + 1, count, mask);
                    }
                    return dst;
                },
                Equal, "row mask");
        }
}

TEST(Forms, DeterminantsAtFullAndArgumentPrecision) {
    const float a = 1.1f, b = 2.3f, c = 0.7f, d = 5.9f;
    // Widening one factor makes each product long double, so the expected value isn't rounded to
    // float on the way.
    const long double exact = (long double)a * d - (long double)b * c;
    EXPECT_EQ(transforms_forms::SingleDeterminant_X87(a, b, c, d), exact);
    EXPECT_NEAR(double(transforms_forms::SingleDeterminant_Pas(a, b, c, d)), double(exact), 1e-6);
    // A trip through float changes nothing only if the value already was a single-precision
    // number.
    EXPECT_EQ(float(transforms_forms::SingleDeterminant_Pas(a, b, c, d)), transforms_forms::SingleDeterminant_Pas(a, b, c, d))
        << "the portable form rounds to single precision";
    EXPECT_EQ(transforms_forms::DoubleDeterminant_X87(1.1, 2.3, 0.7, 5.9),
              (long double)1.1 * 5.9 - (long double)2.3 * 0.7);
}

TEST(Forms, BlockAverageAndInterpolation) {
    TFunctionRegistry* r = ResamplersRegistry();
    std::mt19937 rng(5);
    const std::vector<std::uint32_t> pixels = RandomColours(rng, 300 * 8);
    std::vector<std::array<std::int32_t, 3>> blocks;  // width, height, first pixel
    for (int i = 0; i < 400; ++i)
        blocks.push_back({1 + std::int32_t(rng() % 257), 1 + std::int32_t(rng() % 8), std::int32_t(rng() % 40)});
    // The largest block is added by hand, as the random ones may miss it: 257 * 8 = 2056 pixels go
    // into one average.
    blocks.push_back({257, 8, 0});
    EachFormAgrees<std::vector<std::uint32_t>>(
        r, FID_AVERAGEBLOCK,
        [&] {
            std::vector<std::uint32_t> out;
            // The stride is in bytes, 300 pixels of 4. The furthest block starts at 39 and is 257
            // wide, ending at 296, so blocks stay within their row.
            for (const auto& k : blocks) out.push_back(AverageBlock(k[0], k[1], pixels.data() + k[2], 300 * 4));
            return out;
        },
        Equal, "AverageBlock");

    // The vector forms agree exactly for weights 0..256; the portable form,
    // built on the bound MixPixel and limited to 255, rounds apart by a few.
    const std::vector<const TFunctionInfo*> forms = Runnable(r, FID_INTERPOLATEPIXEL);
    // The comparison below relies on this order: 0 is the portable form, 1 the MMX form and 2 the
    // SSE2 form. It needs a processor that runs all three.
    ASSERT_EQ(forms.size(), 3u);
    std::vector<std::array<std::uint32_t, 6>> cases;
    // The four colours form a square in a picture 300 pixels wide: two neighbours and the two
    // below them. The highest index, 1999 + 301 = 2300, is inside the 2400 pixels.
    for (std::size_t i = 0; i < 2000; ++i)
        cases.push_back({std::uint32_t(rng() % 257), std::uint32_t(rng() % 257), pixels[i], pixels[i + 1], pixels[i + 300], pixels[i + 301]});
    std::vector<std::uint32_t> results[3];
    for (int k = 0; k < 3; ++k) {
        // Bound by hand instead of through EachFormAgrees, because the vector forms must match
        // each other exactly but the portable form only roughly.
        TForced bound(r, *forms[std::size_t(k)]);
        for (const auto& c : cases) {
            const TColor32 top[2] = {c[2], c[3]}, bottom[2] = {c[4], c[5]};
            results[k].push_back(InterpolatePixel(c[0], c[1], top, bottom));
        }
        lowlevel_forms::EmptyMmxState();
    }
    EXPECT_EQ(results[1], results[2]) << "MMX and SSE2 forms";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A weight of 256 takes the first pixel entirely.
        if (cases[i][0] == 256 && cases[i][1] == 256) {
            EXPECT_EQ(results[1][i], cases[i][2]);
        }
        // Weight 256 is left out here because the portable form stops at 255.
        if (cases[i][0] < 256 && cases[i][1] < 256) {
            EXPECT_TRUE(Near(4)(results[0][i], results[1][i])) << i;
        }
    }
}

TEST(Forms, MicroTileUnions) {
    TFunctionRegistry* r = Registry("Raster_MicroTiles bindings");
    ASSERT_NE(r, nullptr);
    std::mt19937 rng(6);
    auto tile = [&]() -> TMicroTile {
        // Half the tiles cover some area; the others are zero, full or empty in equal shares, the
        // cases where a union may not simply take the outer edges.
        switch (rng() % 6) {
            case 0: return 0;
            case 1: return FullMicroTile;
            case 2: {  // covers nothing: Left equals Right or Top equals Bottom
                // Edges run from 0 to 32, hence the remainder by 33; either the two side edges or
                // the top and bottom ones then share a value.
                const std::uint32_t l = rng() % 33, t = rng() % 33;
                return rng() % 2 ? MakeMicroTile(l, t, l, rng() % 33) : MakeMicroTile(l, t, rng() % 33, t);
            }
            default: {
                const std::uint32_t l = rng() % 32, t = rng() % 32;
                // The far edges lie at least one beyond the near ones and at most at 32: for l =
                // 31 the remainder by 1 is 0 and the right edge is 32.
                return MakeMicroTile(l, t, l + 1 + rng() % (32 - l), t + 1 + rng() % (32 - t));
            }
        }
    };
    // An odd number of tiles, so a form that works on several at once has one left over.
    std::vector<TMicroTile> d(501), s(501);
    for (auto& v : d) v = tile();
    for (auto& v : s) v = tile();
    EachFormAgrees<std::vector<std::uint32_t>>(
        r, 0,
        [&] {
            std::vector<TMicroTile> out = d;
            for (std::size_t i = 0; i < out.size(); ++i) UniteMicroTile(out[i], s[i]);
            return out;
        },
        Equal, "UniteMicroTile");
    for (int count : {0, 1, 2, 3, 500, 501})
        EachFormAgrees<std::vector<std::uint32_t>>(
            r, 1,
            [&] {
                std::vector<TMicroTile> out = d;
                // The full list is compared even for small counts, so tiles past count must stay
                // as they were.
                UniteMicroTiles(out.data(), s.data(), count);
                return out;
            },
            Equal, "UniteMicroTiles");
}

// After MMX work, the MMX form of ClearMmxState leaves the floating-point
// unit usable (in the 32-bit build the MMX registers are the x87 registers).
TEST(Forms, ClearMmxStateRestoresFloatingPoint) {
    TFunctionRegistry* r = BlendRegistry();
    const std::vector<const TFunctionInfo*> forms = Runnable(r, FID_CLEARMMXSTATE);
    // Looks for exactly the MMX set; a form that asks for further instruction sets is not the one
    // meant here.
    const auto mmxForm = std::find_if(forms.begin(), forms.end(), [](auto* f) { return f->CPUFeatures == kMMX; });
    ASSERT_NE(mmxForm, forms.end());
    // Stays in force to the end of the test, so both ClearMmxState calls below run the MMX form.
    TForced clear(r, **mmxForm);
    std::vector<TColor32> src(9, 0x80FF0000u), dst(9, 0xFF0000FFu);
    blend_forms::BlendRow_MMX(src.data(), dst.data(), 9);
    ClearMmxState();
    // volatile keeps the compiler from working out 1.5 * 3 in advance; the multiplication must
    // really run after the clearing.
    volatile long double x = 1.5L;
    x = x * 3;
    EXPECT_EQ(x, 4.5L);
    // Pixel 8 is the odd one at the end of the row and must match the pixel form.
    EXPECT_EQ(dst[8], blend_forms::BlendPixel_MMX(0x80FF0000u, 0xFF0000FFu));
    // BlendPixel_MMX in the check above used the MMX registers again, so they are cleared once
    // more before other tests run.
    ClearMmxState();
}

}  // namespace
}  // namespace tolvane::raster
#endif
