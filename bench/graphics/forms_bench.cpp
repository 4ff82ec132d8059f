// Megapixels per second of each MMX and extended-MMX form against the
// portable form of the same binding, and of loading 1024x1024 bitmap files
// (an 8-bit palette and an RLE8 one) against Pillow decoding the same files
// in the same run (Debian's python3-pil, run by the system's python3 as a
// peer process). The two sides of a row take turns (bench/common/BenchTurns.h)
// and each row compares their results; the single-pixel forms take turns
// with an empty form of their signature too, and are compared net of the
// call (CallFloor.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "BenchPeer.h"
#include "BenchTempFolder.h"
#include "BenchTurns.h"
#include "CallFloor.h"
#include "PixelCompare.h"
#include "Raster.h"
#include "Raster_Bindings.h"
#include "Raster_BlendForms.h"
#include "Raster_ControlUnits.h"
#include "Raster_Filters.h"
#include "Raster_MicroTiles.h"
#include "Raster_Persistence.h"
#include "Raster_Resamplers.h"
#include "Raster_TransferUnits.h"
#include "Raster_Units.h"

using namespace tolvane::raster;
using namespace tolvane::bench;

namespace {

// The first form of a binding whose required sets are exactly Set.
template <class F>
F* Form(const char* registry, int id, TCPUFeatures set) {
    for (TFunctionRegistry* r : RegistryListSnapshot())
        if (r->Name() == registry)
            for (const auto& item : r->Items())
                if (item->FunctionID == id && item->CPUFeatures == set) return reinterpret_cast<F*>(item->Proc);
    std::fprintf(stderr, "no form %d of %s\n", id, registry);
    std::exit(1);
}

TProc gWanted;
int OnlyWanted(PFunctionInfo info) { return info->Proc == gWanted ? 0 : INVALID_PRIORITY; }

// Binds the portable pixel form under a portable row form, as a processor
// without extensions would.
struct PortablePixels {
    std::vector<int> ids;
    explicit PortablePixels(std::vector<int> list) : ids(std::move(list)) {
        for (int id : ids) {
            gWanted = BlendRegistry()->Items()[0]->Proc;
            for (const auto& item : BlendRegistry()->Items())
                if (item->FunctionID == id) {
                    gWanted = item->Proc;
                    break;
                }
            BlendRegistry()->Rebind(id, OnlyWanted);
        }
    }
    ~PortablePixels() {
        for (int id : ids) BlendRegistry()->Rebind(id);
    }
};

bool gAllAgree = true;

// A row: units per second (millions) of both sides and, for a single-pixel
// form, of the empty form; the ratios and the goal.
void Row(const char* what, const char* left, const char* right, double units, const TFormTimes& t,
         const TGoal& goal, const TPixelAgreement& agreement) {
    const TFormVerdict v = Judge(t, goal);
    gAllAgree = gAllAgree && agreement.Within();
    char call[16] = "-";
    if (t.Floor > 0) std::snprintf(call, sizeof call, "%.1f", units / t.Floor / 1e6);
    std::printf("%-28s %-8s %8.1f  %-8s %8.1f  %8s  %6.2f  %-18s  %-18s  %s\n", what, left, units / t.Fast / 1e6,
                right, units / t.Portable / 1e6, call, v.Whole, v.NetText.c_str(), v.GoalText.c_str(),
                agreement.Text().c_str());
}

// Empty forms of the single-pixel signatures: the call and the loop alone.
TColor32 EmptyColorOp(TColor32, TColor32 b) { return b; }
TColor32 EmptyScale(TColor32 c, std::uint32_t) { return c; }
TColor32 EmptyInterpolate(std::uint32_t, std::uint32_t, const TColor32*, const TColor32*) { return 0; }

// Fifteen passes: on the shared machine a side runs slow for a while now and
// then (a call through a pointer a fifth slower, a copy half as fast), and
// seven passes of 20 ms did not always give each side a quiet one.
constexpr int kPasses = 15;

// A pass of an MMX form: the MMX state is cleared after it, before the
// other side's code.
TPass MmxPass(std::function<void()> call) {
    return [pass = Repeated(std::move(call))] {
        const double seconds = pass();
        blend_forms::ClearMmxState_MMX();
        return seconds;
    };
}

// Seconds of the two forms (and the empty form, if given), in turns.
TFormTimes Times(std::function<void()> fast, std::function<void()> portable, std::function<void()> empty = {}) {
    const bool withFloor = bool(empty);
    std::vector<TPass> sides = {MmxPass(std::move(fast)), Repeated(std::move(portable))};
    if (withFloor) sides.push_back(Repeated(std::move(empty)));
    const std::vector<double> t = BestInTurns(sides, kPasses);
    return {t[0], t[1], withFloor ? t[2] : 0};
}

std::vector<std::uint32_t> Colours(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> v(n);
    for (auto& c : v) {
        const std::uint32_t pick = rng() % 3;
        const std::uint32_t alpha = pick == 0 ? 0 : pick == 1 ? 255 : 1 + rng() % 254;
        c = alpha << 24 | (rng() & 0xFFFFFFu);
    }
    return v;
}

// ---- bitmap files ----

// The low Bytes (at most 4) of V, least significant first.
void Put(std::string& s, std::uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) s += char(v >> (8 * k));
}

// A 1024x1024 drawing of 256 colours: blocks, bands and some noise, so that
// runs are long but not everywhere.
std::vector<std::uint8_t> Indices(int w, int h) {
    std::vector<std::uint8_t> v(std::size_t(w) * h);
    std::mt19937 rng(9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t c = std::uint8_t((x / 48 + (y / 40) * 7) % 256);
            if ((x + y) % 97 < 3) c = std::uint8_t(rng());
            v[std::size_t(y) * w + x] = c;
        }
    return v;
}

std::string BitmapFile(int w, int h, const std::vector<std::uint8_t>& idx, bool rle) {
    std::string pixels;
    for (int y = h - 1; y >= 0; --y) {
        const std::uint8_t* row = idx.data() + std::size_t(y) * w;
        if (!rle) {
            pixels.append(reinterpret_cast<const char*>(row), std::size_t(w));
            pixels.append(std::size_t(-w & 3), '\0');
            continue;
        }
        int x = 0;
        while (x < w) {
            int run = 1;
            while (x + run < w && run < 255 && row[x + run] == row[x]) ++run;
            if (run >= 2) {
                pixels += char(run);
                pixels += char(row[x]);
                x += run;
                continue;
            }
            // Literal stretch up to the next run of two.
            int n = 1;
            while (x + n < w && n < 255 && !(x + n + 1 < w && row[x + n] == row[x + n + 1])) ++n;
            if (n < 3) {
                for (int k = 0; k < n; ++k) {
                    pixels += char(1);
                    pixels += char(row[x + k]);
                }
            } else {
                pixels += char(0);
                pixels += char(n);
                pixels.append(reinterpret_cast<const char*>(row + x), std::size_t(n));
                if (n & 1) pixels += char(0);
            }
            x += n;
        }
        pixels += std::string("\0\0", 2);
    }
    if (rle) pixels += std::string("\0\1", 2);
    std::string file = "BM";
    const std::uint32_t offset = 14 + 40 + 1024;
    Put(file, offset + std::uint32_t(pixels.size()), 4);
    Put(file, 0, 4);
    Put(file, offset, 4);
    Put(file, 40, 4);
    Put(file, std::uint32_t(w), 4);
    Put(file, std::uint32_t(h), 4);
    Put(file, 1, 2);
    Put(file, 8, 2);
    Put(file, rle ? 1 : 0, 4);
    Put(file, rle ? std::uint32_t(pixels.size()) : 0, 4);
    Put(file, 0, 4);  // pixels per metre, across
    Put(file, 0, 4);  // and down
    Put(file, 256, 4);
    Put(file, 0, 4);
    for (int i = 0; i < 256; ++i) Put(file, std::uint32_t(i * 0x010305u) & 0xFFFFFFu, 4);
    return file + pixels;
}

// Pillow decoding the file to RGBA pixels, as a peer process: "pass"
// decodes it again and again for at least 20 ms and answers the seconds of
// one decoding (measured inside Python); "pixels PATH" writes the decoded
// RGBA bytes to PATH.
constexpr const char* kPillowPeer =
    "import io, sys, time\n"
    "from PIL import Image\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "for line in sys.stdin:\n"
    "    command = line.split()\n"
    "    if command[0] == 'pass':\n"
    "        n = 0; t0 = time.perf_counter()\n"
    "        while True:\n"
    "            Image.open(io.BytesIO(data)).convert('RGBA'); n += 1\n"
    "            t = time.perf_counter() - t0\n"
    "            if t >= 0.02: break\n"
    "        print(t / n, flush=True)\n"
    "    elif command[0] == 'pixels':\n"
    "        open(command[1], 'wb').write(Image.open(io.BytesIO(data)).convert('RGBA').tobytes())\n"
    "        print('written', flush=True)\n";

// Pillow's RGBA bytes as our pixels (alpha, red, green, blue from the top).
std::vector<std::uint32_t> RgbaPixels(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> pixels(bytes.size() / 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const auto b = [&](std::size_t k) { return std::uint32_t(std::uint8_t(bytes[4 * i + k])); };
        pixels[i] = b(3) << 24 | b(0) << 16 | b(1) << 8 | b(2);
    }
    return pixels;
}

}  // namespace

int main() {
    tolvane::TUnitRunner core(RasterCoreUnits()), transfers(RasterTransferUnits()), controls(RasterControlUnits());
    core.StartAll();
    transfers.StartAll();
    controls.StartAll();
    const TCPUFeatures none = 0, mmx = CpuSet(ciMMX), emmx = CpuSet(ciEMMX), sse = CpuSet(ciSSE);
    if (!InSet(DetectedCpuSets(), ciMMX) || !InSet(DetectedCpuSets(), ciSSE)) {
        std::printf("this processor has no MMX and SSE\n");
        return 1;
    }
    std::printf("%-28s %-8s %8s  %-8s %8s  %8s  %6s  %-18s  %-18s  %s\n", "binding", "form", "MP/s", "form",
                "MP/s", "call", "whole", "net of the call", "goal", "results (largest channel difference)");
    std::printf("(megapixels per second: rows of 1024x1024, single pixels over 256x256 unless noted)\n");
    const int w = 1024, h = 1024;
    const double px = double(w) * h;
    const std::vector<std::uint32_t> src = Colours(std::size_t(w) * h, 1);
    // An opaque destination, as a bitmap on screen: the portable blend forms
    // merge into a translucent destination (its alpha weighs the colours),
    // where the MMX forms blend as over an opaque one, so over a translucent
    // destination their results differ by design.
    std::vector<std::uint32_t> start = Colours(std::size_t(w) * h, 2);
    for (std::uint32_t& c : start) c |= 0xFF000000u;
    // Each form writes into a destination of its own.
    std::vector<std::uint32_t> dst = start, other = start;
    auto rows = [&](auto fn, std::vector<std::uint32_t>& into) {
        return [&, fn] {
            for (int y = 0; y < h; ++y) fn(src.data() + std::size_t(y) * w, into.data() + std::size_t(y) * w, w);
        };
    };
    // The single-pixel forms run over the first 256 x 256 pixels, which stay
    // in the second-level cache (the call and the form are timed, not the
    // memory), once per pixel through a hidden pointer, as through the bound
    // variable. Call(fn, F, B) is the call as the library makes it.
    const std::size_t pixelCount = 256 * 256;
    auto pixels = [&](auto* form, auto call, std::vector<std::uint32_t>& into) {
        return std::function<void()>([&, form, call] {
            const auto fn = Hidden(form);
            const TColor32* f = src.data();
            TColor32* b = into.data();
            for (std::size_t i = 0; i < pixelCount; ++i) call(fn, f[i], b[i]);
        });
    };
    // Timed in turns, then each form once more from the same destination
    // and the two results compared. Allowed: the largest channel difference
    // the rounding of the two forms' arithmetic explains (MMX: vector steps
    // that divide by 256; portable: tables that divide by 255, up to 2 apart
    // in a blend). ColoursOnly: the blend and mix forms' alpha channels
    // differ (the MMX forms weigh the alpha like a colour, the portable ones
    // give the merged alpha), so only the colours are compared.
    // The results of the first Count pixels (0: all).
    auto agreement = [&](const std::function<void()>& fast, const std::function<void()>& portable, int allowed,
                         bool coloursOnly, std::size_t count = 0) {
        dst = start;
        other = start;
        fast();
        blend_forms::ClearMmxState_MMX();
        portable();
        return Agreement(dst.data(), other.data(), count ? count : dst.size(), allowed, coloursOnly);
    };
    // A form over a whole buffer: the goal on the whole time.
    auto compare = [&](const char* name, const char* form, double units, const std::function<void()>& fast,
                       const std::function<void()>& portable, int allowed, bool coloursOnly = false) {
        Row(name, form, "portable", units, Times(fast, portable), WholeGoal(2.0),
            agreement(fast, portable, allowed, coloursOnly));
    };
    // A single-pixel form: in turns with the empty form of its signature, in
    // the same loop; the goal on the time net of the call.
    std::vector<std::uint32_t> empty = start;
    auto comparePixels = [&](const char* name, const char* form, auto* fast, decltype(fast) portable,
                             decltype(fast) none, auto call, int allowed, bool coloursOnly = false) {
        const auto f = pixels(fast, call, dst), p = pixels(portable, call, other);
        Row(name, form, "portable", double(pixelCount), Times(f, p, pixels(none, call, empty)), NetGoal(2.0),
            agreement(f, p, allowed, coloursOnly, pixelCount));
    };

    {
        auto* m = Form<TFillDwordsProc>("Raster_LowLevel bindings", 0, mmx);
        auto* p = Form<TFillDwordsProc>("Raster_LowLevel bindings", 0, none);
        compare("FillDwords", "MMX", px, [&] { m(dst.data(), w * h, 0x12345678u); },
                [&] { p(other.data(), w * h, 0x12345678u); }, 0);
    }
    {
        using namespace blend_forms;
        const std::uint32_t master = 128, weight = 100;
        {
            PortablePixels portable({FID_BLENDPIXELINTO});
            compare("BlendRow (mixed alpha)", "MMX", px,
                    rows([](const TColor32* s, TColor32* d, int n) { BlendRow_MMX(s, d, n); }, dst),
                    rows([](const TColor32* s, TColor32* d, int n) { BlendRow_Pas(s, d, n); }, other), 2, true);
        }
        {
            PortablePixels portable({FID_BLENDPIXELALPHAINTO});
            compare("BlendRowAlpha (M = 128)", "MMX", px,
                    rows([](const TColor32* s, TColor32* d, int n) { BlendRowAlpha_MMX(s, d, n, master); }, dst),
                    rows([](const TColor32* s, TColor32* d, int n) { BlendRowAlpha_Pas(s, d, n, master); }, other),
                    2, true);
        }
        {
            PortablePixels portable({FID_MIXPIXELINTO});
            compare("MixRow (W = 100)", "MMX", px,
                    rows([](const TColor32* s, TColor32* d, int n) { MixRow_MMX(s, d, n, weight); }, dst),
                    rows([](const TColor32* s, TColor32* d, int n) { MixRow_Pas(s, d, n, weight); }, other), 1, true);
        }
        struct Pixel {
            const char* name;
            const char* form;
            TColorOp *fast, *portable;
            int allowed;
        } ops[] = {
            {"AddColor", "MMX", AddColor_MMX, AddColor_Pas, 0},
            {"SubtractColor", "MMX", SubtractColor_MMX, SubtractColor_Pas, 0},
            {"ModulateColor", "MMX", ModulateColor_MMX, ModulateColor_Pas, 1},
            {"DifferenceColor", "MMX", DifferenceColor_MMX, DifferenceColor_Pas, 0},
            {"ExclusionColor", "MMX", ExclusionColor_MMX, ExclusionColor_Pas, 1},
            {"MaxColor", "EMMX", MaxColor_EMMX, MaxColor_Pas, 0},
            {"MinColor", "EMMX", MinColor_EMMX, MinColor_Pas, 0},
        };
        const auto colorOp = [](TColorOp* fn, TColor32 x, TColor32& d) { d = fn(x, d); };
        for (const Pixel& op : ops)
            comparePixels(op.name, op.form, op.fast, op.portable, EmptyColorOp, colorOp, op.allowed);
        comparePixels("ScaleColor", "MMX", ScaleColor_MMX, ScaleColor_Pas, EmptyScale,
                      [](TScaleOp* fn, TColor32 x, TColor32& d) { d = fn(d, x >> 24); }, 1);
        // Mixed alpha, the general case: the portable form's shortcuts for
        // the opaque and transparent pixels are not predictable, and the
        // vector form has none.
        comparePixels("BlendPixel (mixed alpha)", "MMX", BlendPixel_MMX, BlendPixel_Pas, EmptyColorOp, colorOp, 2,
                      true);
    }
    {
        const std::uint32_t mask = 0x00F0F0F0u;
        for (auto [name, set] : {std::pair{"MMX", mmx}, std::pair{"EMMX", emmx}}) {
            auto* f = Form<TLogicalMaskLineToProc>("Raster_Filters bindings", 5, set);
            auto* p = Form<TLogicalMaskLineToProc>("Raster_Filters bindings", 5, none);
            compare("XorRowMaskTo", name, px, [&] { f(src.data(), dst.data(), w * h, mask); },
                    [&] { p(src.data(), other.data(), w * h, mask); }, 0);
        }
    }
    {
        // Blocks of 4 x 4, as a reduction to a quarter's size averages them.
        auto* f = Form<TAverageBlockProc>("Raster_Resamplers bindings", FID_AVERAGEBLOCK, mmx);
        auto* p = Form<TAverageBlockProc>("Raster_Resamplers bindings", FID_AVERAGEBLOCK, none);
        auto blocks = [&](TAverageBlockProc* fn, std::vector<std::uint32_t>& into) {
            return [&, fn] {
                for (int y = 0; y + 4 <= h; y += 4)
                    for (int x = 0; x + 4 <= w; x += 4)
                        into[std::size_t(y / 4) * 256 + x / 4] = fn(4, 4, src.data() + std::size_t(y) * w + x, w * 4);
            };
        };
        compare("AverageBlock (4 x 4 blocks)", "MMX", px, blocks(f, dst), blocks(p, other), 1);
        auto* fi = Form<TInterpolatePixelProc>("Raster_Resamplers bindings", FID_INTERPOLATEPIXEL,
                                               TCPUFeatures(mmx | sse));
        auto* pi = Form<TInterpolatePixelProc>("Raster_Resamplers bindings", FID_INTERPOLATEPIXEL, none);
        // The first 64 rows (in the second-level cache), one call per pixel
        // through a hidden pointer, as a resampler makes it.
        const int interpolatedRows = 64;
        auto interpolate = [&](TInterpolatePixelProc* form, std::vector<std::uint32_t>& into) {
            return std::function<void()>([&, form] {
                const auto fn = Hidden(form);
                for (int y = 0; y + 1 < interpolatedRows; ++y)
                    for (int x = 0; x + 1 < w; ++x) {
                        const TColor32* top = src.data() + std::size_t(y) * w + x;
                        into[std::size_t(y) * w + x] = fn(std::uint32_t(x & 255), std::uint32_t(y & 255), top, top + w);
                    }
                ClearMmxState();
            });
        };
        // Two roundings (across, then down) of up to 1 each.
        const auto fast = interpolate(fi, dst), portable = interpolate(pi, other);
        Row("InterpolatePixel", "MMX+SSE", "portable", double(interpolatedRows - 1) * (w - 1),
            Times(fast, portable, interpolate(EmptyInterpolate, empty)), NetGoal(2.0),
            agreement(fast, portable, 2, false, std::size_t(interpolatedRows) * w));
    }
    {
        // Uniting a grid of 32 x 32 tiles (a 1024 x 1024 buffer) into another.
        std::mt19937 rng(3);
        std::vector<TMicroTile> a(33 * 33), b(33 * 33);
        for (auto& t : a) t = MakeMicroTile(rng() % 16, rng() % 16, 16 + rng() % 17, 16 + rng() % 17);
        for (auto& t : b) t = rng() % 4 ? MakeMicroTile(rng() % 16, rng() % 16, 16 + rng() % 17, 16 + rng() % 17) : 0;
        auto* f = Form<TUniteMicroTilesProc>("Raster_MicroTiles bindings", 1, emmx);
        auto* p = Form<TUniteMicroTilesProc>("Raster_MicroTiles bindings", 1, none);
        std::vector<TMicroTile> fastWork, portableWork;
        auto unite = [&](TUniteMicroTilesProc* fn, std::vector<TMicroTile>& work) {
            return [&, fn] {
                work = a;
                fn(work.data(), b.data(), std::int32_t(b.size()));
            };
        };
        std::printf("(tiles per second below, in millions)\n");
        Row("UniteMicroTiles (33 x 33)", "EMMX", "portable", double(b.size()),
            Times(unite(f, fastWork), unite(p, portableWork)), WholeGoal(2.0),
            Agreement(fastWork.data(), portableWork.data(), fastWork.size(), 0));
    }

    std::printf("\n%-28s %-8s %8s  %-8s %8s  (megapixels per second)\n", "bitmap file, 1024x1024", "ours", "MP/s",
                "Pillow", "MP/s");
    const TTempFolder folder("tolvane-forms-bench");
    const std::vector<std::uint8_t> indices = Indices(w, h);
    for (bool rle : {false, true}) {
        const std::string file = BitmapFile(w, h, indices, rle);
        const std::string path = folder.File(rle ? "rle8.bmp" : "palette8.bmp");
        std::ofstream(path, std::ios::binary) << file;
        TPeerProcess pillow("/usr/bin/python3", {"-c", kPillowPeer, path});
        TCustomBitmap32 b;
        const auto [ours, theirs] = BestInTurns(Repeated([&] {
                                                    TMemoryStream s(file);
                                                    LoadFromStream(b, s);
                                                }),
                                                [&] { return pillow.AskNumber("pass"); }, kPasses);
        if (b.Width() != w || b.Height() != h) {
            std::fprintf(stderr, "the bitmap did not load\n");
            return 1;
        }
        const std::string decoded = path + ".rgba";
        pillow.Ask("pixels " + decoded);
        char label[64];
        std::snprintf(label, sizeof label, "%s (%zu KB)", rle ? "RLE8" : "8-bit palette", file.size() / 1024);
        Row(label, "ours", "Pillow", px, {ours, theirs}, WholeGoal(1.0),
            Agreement(std::vector<std::uint32_t>(b.Bits(), b.Bits() + std::size_t(w) * h), RgbaPixels(decoded), 0));
    }
    std::printf("\n%s\n", gAllAgree ? "the results of every pair agree within the rounding of their arithmetic"
                                    : "RESULTS DIFFER in a row marked DIFFER");
    return gAllAgree ? 0 : 1;
}
