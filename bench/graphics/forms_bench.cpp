// Megapixels per second of each MMX and extended-MMX form against the
// portable form of the same binding, and of loading 1024x1024 bitmap files
// (an 8-bit palette and an RLE8 one) against Pillow decoding the same files
// in the same run (Debian's python3-pil, run by the system's python3 as a
// peer process). The two sides of a row take turns (bench/common/BenchTurns.h)
// and each row compares their results.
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

void Row(const char* what, const char* left, double a, const char* right, double b, double goal,
         const TPixelAgreement& agreement) {
    const double ratio = a / b;
    gAllAgree = gAllAgree && agreement.Within();
    std::printf("%-30s %-9s %9.1f  %-9s %9.1f  ratio %6.2f  %-10s  %s\n", what, left, a, right, b, ratio,
                ratio >= goal ? "ok" : "BELOW GOAL", agreement.Text().c_str());
}

constexpr int kPasses = 7;

// A pass of an MMX form: the MMX state is cleared after it, before the
// other side's code.
TPass MmxPass(std::function<void()> call) {
    return [pass = Repeated(std::move(call))] {
        const double seconds = pass();
        blend_forms::ClearMmxState_MMX();
        return seconds;
    };
}

// Megapixels (or other units) per second of the two forms, in turns.
std::pair<double, double> Speeds(double units, std::function<void()> fast, std::function<void()> portable) {
    const auto [a, b] = BestInTurns(MmxPass(std::move(fast)), Repeated(std::move(portable)), kPasses);
    return {units / a / 1e6, units / b / 1e6};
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
    Put(file, 0, 8);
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
    std::printf("%-30s %-9s %9s  %-9s %9s  %-13s %-10s  %s\n", "binding", "form", "MP/s", "form", "MP/s", "", "goal",
                "results (largest channel difference)");
    std::printf("(megapixels per second, 1024x1024 unless noted)\n");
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
    auto pixels = [&](auto fn, std::vector<std::uint32_t>& into) {
        return [&, fn] {
            for (std::size_t i = 0; i < src.size(); ++i) fn(src[i], into[i]);
        };
    };
    // Timed in turns, then each form once more from the same destination
    // and the two results compared. Allowed: the largest channel difference
    // the rounding of the two forms' arithmetic explains (MMX: vector steps
    // that divide by 256; portable: tables that divide by 255, up to 2 apart
    // in a blend). ColoursOnly: the blend and mix forms' alpha channels
    // differ (the MMX forms weigh the alpha like a colour, the portable ones
    // give the merged alpha), so only the colours are compared.
    auto compare = [&](const char* name, const char* form, double units, const std::function<void()>& fast,
                       const std::function<void()>& portable, int allowed, bool coloursOnly = false) {
        const auto [a, b] = Speeds(units, fast, portable);
        dst = start;
        other = start;
        fast();
        blend_forms::ClearMmxState_MMX();
        portable();
        Row(name, form, a, "portable", b, 2.0, Agreement(dst, other, allowed, coloursOnly));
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
        for (const Pixel& op : ops) {
            auto* f = op.fast;
            auto* q = op.portable;
            compare(op.name, op.form, px, pixels([f](TColor32 x, TColor32& d) { d = f(x, d); }, dst),
                    pixels([q](TColor32 x, TColor32& d) { d = q(x, d); }, other), op.allowed);
        }
        compare("ScaleColor", "MMX", px, pixels([](TColor32 x, TColor32& d) { d = ScaleColor_MMX(d, x >> 24); }, dst),
                pixels([](TColor32 x, TColor32& d) { d = ScaleColor_Pas(d, x >> 24); }, other), 1);
        compare("BlendPixel (mixed alpha)", "MMX", px,
                pixels([](TColor32 x, TColor32& d) { d = BlendPixel_MMX(x, d); }, dst),
                pixels([](TColor32 x, TColor32& d) { d = BlendPixel_Pas(x, d); }, other), 2, true);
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
        auto interpolate = [&](TInterpolatePixelProc* fn, std::vector<std::uint32_t>& into) {
            return [&, fn] {
                for (int y = 0; y + 1 < h; ++y)
                    for (int x = 0; x + 1 < w; ++x) {
                        const TColor32* top = src.data() + std::size_t(y) * w + x;
                        into[std::size_t(y) * w + x] = fn(std::uint32_t(x & 255), std::uint32_t(y & 255), top, top + w);
                    }
                ClearMmxState();
            };
        };
        // Two roundings (across, then down) of up to 1 each.
        compare("InterpolatePixel", "MMX+SSE", px, interpolate(fi, dst), interpolate(pi, other), 2);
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
        const auto [x, y] = Speeds(double(b.size()), unite(f, fastWork), unite(p, portableWork));
        Row("UniteMicroTiles (33 x 33)", "EMMX", x, "portable", y, 2.0,
            Agreement(fastWork.data(), portableWork.data(), fastWork.size(), 0));
    }

    std::printf("\n%-30s %-9s %9s  %-9s %9s  (megapixels per second)\n", "bitmap file, 1024x1024", "ours", "MP/s",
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
        Row(label, "ours", px / ours / 1e6, "Pillow", px / theirs / 1e6, 1.0,
            Agreement(std::vector<std::uint32_t>(b.Bits(), b.Bits() + std::size_t(w) * h), RgbaPixels(decoded), 0));
    }
    std::printf("\n%s\n", gAllAgree ? "the results of every pair agree within the rounding of their arithmetic"
                                    : "RESULTS DIFFER in a row marked DIFFER");
    return gAllAgree ? 0 : 1;
}
