// Writes the screenshot writer's outputs for the independent checker
// check_png.py into a folder: for each picture NAME.png and NAME.idx (width,
// height, the palette as red, green, blue, then the indices from the top row
// down, no padding), for the reduced pictures also NAME.rgb (width, height,
// red, green, blue from the top row down) and the two BMP forms NAME-8.bmp
// and NAME-24.bmp, and one file written with a failing PNG writer,
// fallback.bmp. Also runs natively and under Wine (same bytes expected).
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "EPNG.h"
#include "EScreenShotImage.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

void PutLE32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}

void Save(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

std::string PNGOf(const TIndexedPicture& p) {
    TMemoryStream s;
    WriteIndexedPNG(s, p);
    return s.Bytes();
}

void SaveIndexed(const std::string& dir, const std::string& name, const TIndexedPicture& p) {
    Save(dir + "/" + name + ".png", PNGOf(p));
    std::string idx;
    PutLE32(idx, std::uint32_t(p.Width));
    PutLE32(idx, std::uint32_t(p.Height));
    for (const TPaletteEntry& e : p.Colours) idx += {char(e.Red), char(e.Green), char(e.Blue)};
    for (std::int32_t row = p.Height - 1; row >= 0; --row)
        idx.append(reinterpret_cast<const char*>(p.Bits.data()) + std::size_t(row) * p.Stride(), std::size_t(p.Width));
    Save(dir + "/" + name + ".idx", idx);
}

// Indices with the row padding filled with 0xEE (bytes the writer must skip).
TIndexedPicture Noise(std::int32_t w, std::int32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    TIndexedPicture p;
    p.Width = w;
    p.Height = h;
    for (TPaletteEntry& e : p.Colours) e = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), 0x77};
    p.Bits.assign(p.Stride() * std::size_t(h), 0xEE);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) p.Bits[std::size_t(y) * p.Stride() + std::size_t(x)] = std::uint8_t(rng());
    return p;
}

// A picture of a few colour blocks (exact palette) or a smooth field of
// thousands of colours (median cut), padding bytes 0xEE.
TRGBPicture Colours(std::int32_t w, std::int32_t h, bool smooth) {
    TRGBPicture p;
    p.Width = w;
    p.Height = h;
    p.Bits.assign(p.Stride() * std::size_t(h), 0xEE);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            std::uint8_t* q = p.Bits.data() + std::size_t(y) * p.Stride() + std::size_t(x) * 3;
            if (smooth) {
                q[0] = std::uint8_t(x * 255 / w);
                q[1] = std::uint8_t(y * 255 / h);
                q[2] = std::uint8_t((x + y) * 127 / (w + h));
            } else {
                const int block = (x / 8) % 4 + 4 * ((y / 8) % 3);
                q[0] = std::uint8_t(block * 20);
                q[1] = std::uint8_t(255 - block * 15);
                q[2] = std::uint8_t(block & 1 ? 255 : 0);
            }
        }
    return p;
}

void SaveReduced(const std::string& dir, const std::string& name, const TRGBPicture& p) {
    SaveIndexed(dir, name, ReduceTo256Colours(p));
    std::string rgb;
    PutLE32(rgb, std::uint32_t(p.Width));
    PutLE32(rgb, std::uint32_t(p.Height));
    for (std::int32_t row = p.Height - 1; row >= 0; --row)
        for (std::int32_t x = 0; x < p.Width; ++x) {
            const std::uint8_t* q = p.Bits.data() + std::size_t(row) * p.Stride() + std::size_t(x) * 3;
            rgb += {char(q[2]), char(q[1]), char(q[0])};
        }
    Save(dir + "/" + name + ".rgb", rgb);
    TMemoryStream b8, b24;
    WriteBMP(b8, ReduceTo256Colours(p));
    WriteBMP(b24, p);
    Save(dir + "/" + name + "-8.bmp", b8.Bytes());
    Save(dir + "/" + name + "-24.bmp", b24.Bytes());
}

// A PNG writer that gets far past the bitmap's size and then fails.
void FailingWriter(TStream& stream, const TIndexedPicture& picture) {
    const std::string junk(picture.Bits.size() * 3 + 5000, 'P');
    stream.WriteBuffer(junk.data(), std::int64_t(junk.size()));
    throw EPNGError(u"injected failure");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: png-samples FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    SaveIndexed(dir, "one", Noise(1, 1, 1));
    SaveIndexed(dir, "five-by-three", Noise(5, 3, 2));
    SaveIndexed(dir, "noise", Noise(2000, 2000, 3));
    SaveReduced(dir, "blocks", Colours(61, 37, false));
    SaveReduced(dir, "smooth", Colours(301, 203, true));
    {
        // The PNG writer's bytes reach far past the bitmap: the file must
        // hold the BMP and nothing after it.
        TFileStream file(dir + "/fallback.bmp", fmCreate);
        WriteScreenshotPicture(Colours(61, 37, false), file, true, &FailingWriter);
    }
    std::printf("written\n");
    return 0;
}
