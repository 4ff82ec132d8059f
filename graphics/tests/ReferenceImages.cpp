// Writes the library's results for comparison with independent references
// (Pillow and numpy, see compare_with_pillow.py), and loads BMP files that
// other programs wrote.
//
//   ReferenceImages write <dir>
//   ReferenceImages load <bmp> <raw>    raw: width, height (int32), pixels
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>

#include "Raster.h"
#include "Raster_Drawing.h"
#include "Raster_Persistence.h"
#include "Raster_Resamplers.h"
#include "Raster_TransferUnits.h"
#include "Raster_Units.h"

using namespace tolvane::raster;

namespace {

// Smooth colour fields with some texture: opaque.
void OpaqueSource(TCustomBitmap32& b, std::int32_t w, std::int32_t h) {
    b.SetSize(w, h);
    // A fixed start value makes the picture the same on every run, which comparison with stored
    // references needs.
    std::uint32_t noise = 12345;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            // A linear congruential step that relies on unsigned wrap-around. The texture below
            // takes bits from 16 up because the low bits of such a generator repeat after short
            // periods.
            noise = noise * 1103515245u + 12345u;
            const double fx = double(x) / w, fy = double(y) / h;
            // The wave spans 7 to 247 and the noise adds -4 to 4, so red stays within 3 to 251.
            const int r = int(127.5 + 120 * std::sin(6.0 * fx + 2.0 * fy)) + int((noise >> 16) % 9) - 4;
            const int g = int(127.5 + 120 * std::cos(5.0 * fy - 3.0 * fx));
            // A checkerboard of 8-pixel squares, whose hard edges contrast with the smooth red and
            // green waves: x = 8, y = 0 gives 200, the origin 60.
            const int bl = ((x / 8 + y / 8) % 2) ? 200 : 60;
            auto c = [](int v) { return TColor32(v < 0 ? 0 : v > 255 ? 255 : v); };
            b.SetPixel(x, y, 0xFF000000u | c(r) << 16 | c(g) << 8 | c(bl));
        }
}

// Replaces the alpha of the opaque picture with a pattern that wraps at 256: pixel (0, 0) gets 0
// and (6, 4) gets 266 & 255 = 10. Colours are kept even where alpha is 0.
void WithAlpha(TCustomBitmap32& b, std::int32_t w, std::int32_t h) {
    OpaqueSource(b, w, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            b.SetPixel(x, y, (b.Pixel(x, y) & 0xFFFFFFu) | TColor32((x * 37 + y * 11) & 0xFF) << 24);
}

// Writes two 32-bit sizes and then the pixels as they lie in memory, in the machine's own byte
// order. A file that cannot be opened raises an exception, which main turns into exit code 1.
void WriteRaw(const TCustomBitmap32& b, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw Exception("cannot write " + path);
    const std::int32_t size[2] = {b.Width(), b.Height()};
    std::fwrite(size, sizeof size, 1, f);
    std::fwrite(b.Bits(), 4, std::size_t(b.Width()) * b.Height(), f);
    std::fclose(f);
}

// Stretches src to w x h and saves the result. The chosen resampler stays set on src afterwards,
// so every call names its own.
void Scaled(TCustomBitmap32& src, const std::string& resampler, const std::string& kernel, std::int32_t w,
            std::int32_t h, const std::string& path) {
    src.SetResamplerClassName(resampler);
    // The cast is unchecked: a kernel name may be passed only together with "TKernelResampler",
    // and only after that class has been set.
    if (!kernel.empty()) static_cast<TKernelResampler*>(src.Resampler())->SetKernelClassName(kernel);
    TCustomBitmap32 dst;
    dst.SetSize(w, h);
    DrawTo(src, dst, dst.BoundsRect());
    SaveToFile(dst, path);
}

void WriteAll(const std::string& dir) {
    TCustomBitmap32 src, src64, rgba;
    OpaqueSource(src, 61, 47);
    // 64 x 48 divides evenly by 2, 4 and 8, the reductions used for the draft resampler below.
    OpaqueSource(src64, 64, 48);
    WithAlpha(rgba, 7, 5);
    SaveToFile(src, dir + "/src.bmp");
    SaveToFile(src64, dir + "/src64.bmp");
    // The same pixels are saved in both row orders and raw, so the three files can be checked
    // against each other.
    SaveToFile(rgba, dir + "/rgba.bmp", true);
    SaveToFile(rgba, dir + "/rgba_topdown.bmp", false);
    WriteRaw(rgba, dir + "/rgba.raw");

    // From 61 x 47 these enlarge both sides, reduce both, triple the width alone, and shrink the
    // width while stretching the height.
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{150, 113}, {23, 17}, {183, 47}, {40, 90}};
    for (auto [w, h] : sizes) {
        const std::string tag = std::to_string(w) + "x" + std::to_string(h);
        Scaled(src, "TNearestResampler", "", w, h, dir + "/nearest_" + tag + ".bmp");
        for (const char* k : {"TBoxKernel", "TLinearKernel", "TCubicKernel", "TLanczosKernel"})
            Scaled(src, "TKernelResampler", k, w, h, dir + "/kernel_" + std::string(k) + "_" + tag + ".bmp");
    }
    Scaled(src, "TLinearResampler", "", 150, 113, dir + "/linear_150x113.bmp");
    Scaled(src, "TLinearResampler", "", 23, 17, dir + "/linear_23x17.bmp");
    for (auto [w, h] : {std::pair{32, 24}, std::pair{16, 12}, std::pair{8, 6}})
        Scaled(src64, "TDraftResampler", "", w, h,
               dir + "/draft_" + std::to_string(w) + "x" + std::to_string(h) + ".bmp");

    // Each operation gets a freshly built 7 x 5 bitmap, so no result depends on an earlier one.
    // The unequal sides make a quarter turn visible in the size too.
    auto geometry = [&](const char* name, auto op) {
        TCustomBitmap32 b;
        WithAlpha(b, 7, 5);
        op(b);
        SaveToFile(b, dir + "/" + name + ".bmp");
    };
    geometry("rot90", [](TCustomBitmap32& b) { Rotate90(b); });
    geometry("rot180", [](TCustomBitmap32& b) { Rotate180(b); });
    geometry("rot270", [](TCustomBitmap32& b) { Rotate270(b); });
    geometry("fliph", [](TCustomBitmap32& b) { FlipHorz(b); });
    geometry("flipv", [](TCustomBitmap32& b) { FlipVert(b); });
    geometry("roll_2_1", [](TCustomBitmap32& b) { Roll(b, 2, 1, false, 0); });
    // Negative offsets test the opposite direction to the roll above.
    geometry("roll_-3_-2", [](TCustomBitmap32& b) { Roll(b, -3, -2, false, 0); });
}

}  // namespace

// Starts the core units and then the transfer units before any bitmap is made. Returns 0 on
// success, 1 when the work raises an exception, and 2 with the usage text when the arguments match
// neither command, such as "write" without a directory.
int main(int argc, char** argv) {
    tolvane::TUnitRunner core(RasterCoreUnits()), transfers(RasterTransferUnits());
    core.StartAll();
    transfers.StartAll();
    try {
        if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
            WriteAll(argv[2]);
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "load") == 0) {
            TCustomBitmap32 b;
            LoadFromFile(b, argv[2]);
            WriteRaw(b, argv[3]);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: ReferenceImages write <dir> | load <bmp> <raw>\n");
    return 2;
}
