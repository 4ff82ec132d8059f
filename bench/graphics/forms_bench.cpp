// Megapixels per second of each MMX and extended-MMX form against the
// portable form of the same binding, and of loading 1024x1024 bitmap files
// (an 8-bit palette and an RLE8 one) against Pillow decoding the same files
// in the same run (Debian's python3-pil, run by the system's python3).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchTiming.h"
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

void Row(const char* what, const char* left, double a, const char* right, double b, double goal) {
    const double ratio = a / b;
    std::printf("%-30s %-9s %9.1f  %-9s %9.1f  ratio %6.2f  %s\n", what, left, a, right, b, ratio,
                ratio >= goal ? "ok" : "BELOW GOAL");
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

// Pillow's decoding of the file to RGBA pixels, in megapixels per second
// (best of its own repeated runs, measured inside Python).
double PillowDecode(const std::string& path, double pixels) {
    const std::string script =
        "import io, sys, time\n"
        "from PIL import Image\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "best = 1e9\n"
        "for r in range(3):\n"
        "    n = 0; t0 = time.perf_counter()\n"
        "    while True:\n"
        "        Image.open(io.BytesIO(data)).convert('RGBA'); n += 1\n"
        "        t = time.perf_counter() - t0\n"
        "        if t >= 0.04: break\n"
        "    best = min(best, t / n)\n"
        "print(best)\n";
    const std::string scriptPath = path + ".py";
    std::ofstream(scriptPath) << script;
    const std::string command = "/usr/bin/python3 " + scriptPath + " " + path;
    std::FILE* p = popen(command.c_str(), "r");
    double seconds = 0;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) {
        std::fprintf(stderr, "Pillow did not run\n");
        std::exit(1);
    }
    pclose(p);
    return pixels / seconds / 1e6;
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
    std::printf("%-30s %-9s %9s  %-9s %9s  (megapixels per second, 1024x1024 unless noted)\n", "binding", "form",
                "MP/s", "form", "MP/s");
    const int w = 1024, h = 1024;
    const double px = double(w) * h;
    const std::vector<std::uint32_t> src = Colours(std::size_t(w) * h, 1);
    std::vector<std::uint32_t> dst = Colours(std::size_t(w) * h, 2);
    auto rows = [&](auto fn) {
        return [&, fn] {
            for (int y = 0; y < h; ++y) fn(src.data() + std::size_t(y) * w, dst.data() + std::size_t(y) * w, w);
        };
    };
    auto pixels = [&](auto fn) {
        return [&, fn] {
            for (std::size_t i = 0; i < src.size(); ++i) fn(src[i], dst[i]);
        };
    };

    {
        auto* m = Form<TFillDwordsProc>("Raster_LowLevel bindings", 0, mmx);
        auto* p = Form<TFillDwordsProc>("Raster_LowLevel bindings", 0, none);
        Row("FillDwords", "MMX", Measure(px, [&] { m(dst.data(), w * h, 0x12345678u); }), "portable",
            Measure(px, [&] { p(dst.data(), w * h, 0x12345678u); }), 2.0);
    }
    {
        using namespace blend_forms;
        const std::uint32_t master = 128, weight = 100;
        double a = Measure(px, rows([](const TColor32* s, TColor32* d, int n) { BlendRow_MMX(s, d, n); }));
        double b;
        {
            PortablePixels portable({FID_BLENDPIXELINTO});
            b = Measure(px, rows([](const TColor32* s, TColor32* d, int n) { BlendRow_Pas(s, d, n); }));
        }
        Row("BlendRow (mixed alpha)", "MMX", a, "portable", b, 2.0);
        a = Measure(px, rows([](const TColor32* s, TColor32* d, int n) { BlendRowAlpha_MMX(s, d, n, master); }));
        {
            PortablePixels portable({FID_BLENDPIXELALPHAINTO});
            b = Measure(px, rows([](const TColor32* s, TColor32* d, int n) { BlendRowAlpha_Pas(s, d, n, master); }));
        }
        Row("BlendRowAlpha (M = 128)", "MMX", a, "portable", b, 2.0);
        a = Measure(px, rows([](const TColor32* s, TColor32* d, int n) { MixRow_MMX(s, d, n, weight); }));
        {
            PortablePixels portable({FID_MIXPIXELINTO});
            b = Measure(px, rows([](const TColor32* s, TColor32* d, int n) { MixRow_Pas(s, d, n, weight); }));
        }
        Row("MixRow (W = 100)", "MMX", a, "portable", b, 2.0);
        ClearMmxState_MMX();
        struct Pixel {
            const char* name;
            const char* form;
            TColorOp *fast, *portable;
        } ops[] = {
            {"AddColor", "MMX", AddColor_MMX, AddColor_Pas},
            {"SubtractColor", "MMX", SubtractColor_MMX, SubtractColor_Pas},
            {"ModulateColor", "MMX", ModulateColor_MMX, ModulateColor_Pas},
            {"DifferenceColor", "MMX", DifferenceColor_MMX, DifferenceColor_Pas},
            {"ExclusionColor", "MMX", ExclusionColor_MMX, ExclusionColor_Pas},
            {"MaxColor", "EMMX", MaxColor_EMMX, MaxColor_Pas},
            {"MinColor", "EMMX", MinColor_EMMX, MinColor_Pas},
        };
        for (const Pixel& op : ops) {
            auto* f = op.fast;
            auto* q = op.portable;
            a = Measure(px, pixels([f](TColor32 x, TColor32& d) { d = f(x, d); }));
            ClearMmxState_MMX();
            b = Measure(px, pixels([q](TColor32 x, TColor32& d) { d = q(x, d); }));
            Row(op.name, op.form, a, "portable", b, 2.0);
        }
        a = Measure(px, pixels([](TColor32 x, TColor32& d) { d = ScaleColor_MMX(d, x >> 24); }));
        ClearMmxState_MMX();
        b = Measure(px, pixels([](TColor32 x, TColor32& d) { d = ScaleColor_Pas(d, x >> 24); }));
        Row("ScaleColor", "MMX", a, "portable", b, 2.0);
        a = Measure(px, pixels([](TColor32 x, TColor32& d) { d = BlendPixel_MMX(x, d); }));
        ClearMmxState_MMX();
        b = Measure(px, pixels([](TColor32 x, TColor32& d) { d = BlendPixel_Pas(x, d); }));
        Row("BlendPixel (mixed alpha)", "MMX", a, "portable", b, 2.0);
    }
    {
        const std::uint32_t mask = 0x00F0F0F0u;
        for (auto [name, set] : {std::pair{"MMX", mmx}, std::pair{"EMMX", emmx}}) {
            auto* f = Form<TLogicalMaskLineToProc>("Raster_Filters bindings", 5, set);
            auto* p = Form<TLogicalMaskLineToProc>("Raster_Filters bindings", 5, none);
            Row("XorRowMaskTo", name, Measure(px, [&] { f(src.data(), dst.data(), w * h, mask); }), "portable",
                Measure(px, [&] { p(src.data(), dst.data(), w * h, mask); }), 2.0);
        }
    }
    {
        // Blocks of 4 x 4, as a reduction to a quarter's size averages them.
        auto* f = Form<TAverageBlockProc>("Raster_Resamplers bindings", FID_AVERAGEBLOCK, mmx);
        auto* p = Form<TAverageBlockProc>("Raster_Resamplers bindings", FID_AVERAGEBLOCK, none);
        auto blocks = [&](TAverageBlockProc* fn) {
            return [&, fn] {
                for (int y = 0; y + 4 <= h; y += 4)
                    for (int x = 0; x + 4 <= w; x += 4) dst[std::size_t(y / 4) * 256 + x / 4] = fn(4, 4, src.data() + std::size_t(y) * w + x, w * 4);
            };
        };
        Row("AverageBlock (4 x 4 blocks)", "MMX", Measure(px, blocks(f)), "portable", Measure(px, blocks(p)), 2.0);
        auto* fi = Form<TInterpolatePixelProc>("Raster_Resamplers bindings", FID_INTERPOLATEPIXEL,
                                               TCPUFeatures(mmx | sse));
        auto* pi = Form<TInterpolatePixelProc>("Raster_Resamplers bindings", FID_INTERPOLATEPIXEL, none);
        auto interpolate = [&](TInterpolatePixelProc* fn) {
            return [&, fn] {
                for (int y = 0; y + 1 < h; ++y)
                    for (int x = 0; x + 1 < w; ++x) {
                        const TColor32* top = src.data() + std::size_t(y) * w + x;
                        dst[std::size_t(y) * w + x] = fn(std::uint32_t(x & 255), std::uint32_t(y & 255), top, top + w);
                    }
                ClearMmxState();
            };
        };
        Row("InterpolatePixel", "MMX+SSE", Measure(px, interpolate(fi)), "portable", Measure(px, interpolate(pi)), 2.0);
    }
    {
        // Uniting a grid of 32 x 32 tiles (a 1024 x 1024 buffer) into another.
        std::mt19937 rng(3);
        std::vector<TMicroTile> a(33 * 33), b(33 * 33);
        for (auto& t : a) t = MakeMicroTile(rng() % 16, rng() % 16, 16 + rng() % 17, 16 + rng() % 17);
        for (auto& t : b) t = rng() % 4 ? MakeMicroTile(rng() % 16, rng() % 16, 16 + rng() % 17, 16 + rng() % 17) : 0;
        auto* f = Form<TUniteMicroTilesProc>("Raster_MicroTiles bindings", 1, emmx);
        auto* p = Form<TUniteMicroTilesProc>("Raster_MicroTiles bindings", 1, none);
        std::vector<TMicroTile> work;
        auto unite = [&](TUniteMicroTilesProc* fn) {
            return [&, fn] {
                work = a;
                fn(work.data(), b.data(), std::int32_t(b.size()));
            };
        };
        std::printf("(tiles per second below, in millions)\n");
        Row("UniteMicroTiles (33 x 33)", "EMMX", Measure(double(b.size()), unite(f)), "portable",
            Measure(double(b.size()), unite(p)), 2.0);
    }

    std::printf("\n%-30s %-9s %9s  %-9s %9s  (megapixels per second)\n", "bitmap file, 1024x1024", "ours", "MP/s",
                "Pillow", "MP/s");
    const std::vector<std::uint8_t> indices = Indices(w, h);
    for (bool rle : {false, true}) {
        const std::string file = BitmapFile(w, h, indices, rle);
        const std::string path = std::string("/tmp/tolvane_forms_bench_") + (rle ? "rle8" : "palette8") + ".bmp";
        std::ofstream(path, std::ios::binary) << file;
        TCustomBitmap32 b;
        const double ours = Measure(px, [&] {
            TMemoryStream s(file);
            LoadFromStream(b, s);
        });
        if (b.Width() != w || b.Height() != h) {
            std::fprintf(stderr, "the bitmap did not load\n");
            return 1;
        }
        char label[64];
        std::snprintf(label, sizeof label, "%s (%zu KB)", rle ? "RLE8" : "8-bit palette", file.size() / 1024);
        Row(label, "ours", ours, "Pillow", PillowDecode(path, px), 1.0);
        std::remove(path.c_str());
        std::remove((path + ".py").c_str());
    }
    return 0;
}
