// Bounded random runs of the PNG writer and the colour reduction under the
// sanitizers: random sizes, strides, palettes and contents. Every file is
// read back with zlib's own inflate and the facility's table CRC (not the
// writer's zlib crc32); streams that fail at random places must raise, and
// the bitmap fallback must hold the reduced picture.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "EHash.h"
#include "EPNG.h"
#include "EScreenShotImage.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Memory stream that can fail at a chosen byte: it stores writes up to FLimit and answers 0 to one
// that would go past it.
class TLimitedStream : public TMemoryStream {
public:
    explicit TLimitedStream(std::int64_t limit) : FLimit(limit) {}
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        // A write that crosses the limit is refused whole, not split. With limit 10 and position
        // 8, two bytes still pass, while three store nothing and return 0.
        if (Position() + count > FLimit) return 0;
        return TMemoryStream::Write(buffer, count);
    }

private:
    std::int64_t FLimit;
};

std::uint32_t BE32(const std::string& s, std::size_t at) {
    // The detour through uint8_t matters where char is signed: a byte of 0xFF would otherwise
    // widen to 0xFFFFFFFF and overwrite the other three. The caller must make sure that at + 3
    // lies inside the string.
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

// Walks the chunks, checks every CRC and returns the inflated image data and
// the palette; fails the test on any fault of form.
void ReadBack(const std::string& png, std::string& raw, std::string& palette, std::int32_t& w, std::int32_t& h) {
    ASSERT_GE(png.size(), 8u);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::size_t pos = 8;
    std::string stream;
    std::vector<std::string> types;
    std::vector<std::uint32_t> idats;
    while (pos < png.size()) {
        // Length, type and CRC take 4 bytes each, so 12 bytes must remain before the length may be
        // read. The second check then covers the data that length promises.
        ASSERT_LE(pos + 12, png.size());
        const std::uint32_t len = BE32(png, pos);
        ASSERT_LE(pos + 12 + len, png.size());
        // The CRC covers type and data but not the length. Because body begins with the type, data
        // offsets in it are 4 higher: the IHDR width is at 4, the height at 8.
        const std::string body = png.substr(pos + 4, 4 + len);
        ASSERT_EQ(BE32(png, pos + 8 + len), CalcCRC32(body.data(), std::int32_t(body.size())));
        const std::string type = body.substr(0, 4);
        types.push_back(type);
        if (type == "IHDR") {
            w = std::int32_t(BE32(body, 4));
            h = std::int32_t(BE32(body, 8));
        } else if (type == "PLTE") {
            palette = body.substr(4);
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of one zlib stream, cut without regard to its content, so
            // they can only be inflated after joining.
            stream += body.substr(4);
            idats.push_back(len);
        }
        pos += 12 + len;
    }
    ASSERT_GE(types.size(), 4u);
    ASSERT_EQ(types.front(), "IHDR");
    ASSERT_EQ(types[1], "PLTE");
    ASSERT_EQ(types.back(), "IEND");
    for (std::size_t i = 0; i + 1 < idats.size(); ++i) ASSERT_EQ(idats[i], kPNGDataChunkSize);
    // Each row is one filter byte and w indices; 90 by 3 pixels give 273 bytes.
    raw.assign(std::size_t(w + 1) * std::size_t(h), '\0');
    // In: the room in raw; out: the bytes inflated. Too much data makes uncompress fail, too
    // little shows in the comparison of sizes.
    uLongf rawSize = uLongf(raw.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                         reinterpret_cast<const Bytef*>(stream.data()), uLong(stream.size())),
              Z_OK);
    ASSERT_EQ(rawSize, raw.size());
}

}  // namespace

TEST(PNGFuzz, RandomPicturesReadBackExactly) {
    // The fixed seed repeats the same pictures in every run, so a failing round can be run again.
    std::mt19937 rng(20261213);
    for (int round = 0; round < 150; ++round) {
        const std::int32_t w = 1 + std::int32_t(rng() % (round % 10 == 0 ? 700 : 90));
        const std::int32_t h = 1 + std::int32_t(rng() % 90);
        // Adds 0 to 8 bytes of padding, so rows are not limited to multiples of four.
        const std::size_t stride = std::size_t(w) + rng() % 9;
        TColourTable colours;
        for (TPaletteEntry& e : colours) e = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
        std::vector<std::uint8_t> bits(stride * std::size_t(h));
        // One shade gives all zeros, which compress to almost nothing; 256 shades give noise that
        // hardly compresses.
        const unsigned shades = 1 + rng() % 256;
        for (std::uint8_t& b : bits) b = std::uint8_t(rng() % shades);
        TMemoryStream out;
        WriteIndexedPNG(out, w, h, colours, bits.data(), stride, bits.size());
        std::string raw, palette;
        std::int32_t gw = 0, gh = 0;
        ReadBack(out.Bytes(), raw, palette, gw, gh);
        // A failed ASSERT inside ReadBack only leaves ReadBack, so the test has to stop itself
        // here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(gw, w);
        ASSERT_EQ(gh, h);
        ASSERT_EQ(palette.size(), 768u);
        for (std::size_t i = 0; i < 256; ++i)
            ASSERT_EQ(palette.substr(i * 3, 3),
                      std::string({char(colours[i].Red), char(colours[i].Green), char(colours[i].Blue)}));
        for (std::int32_t y = 0; y < h; ++y) {
            const char* row = raw.data() + std::size_t(y) * std::size_t(w + 1);
            ASSERT_EQ(row[0], 0);
            // The bits are stored bottom row first and the PNG top row first, so row 0 is compared
            // with row h - 1. Padding is left out.
            ASSERT_EQ(std::memcmp(row + 1, bits.data() + std::size_t(h - 1 - y) * stride, std::size_t(w)), 0) << round;
        }
        // The same picture into a stream that fails somewhere.
        TLimitedStream limited(std::int64_t(rng() % out.Bytes().size()));
        // The limit is at most one byte less than the full size, so at least the last write cannot
        // fit.
        EXPECT_THROW(WriteIndexedPNG(limited, w, h, colours, bits.data(), stride, bits.size()), EWriteError);
    }
}

TEST(PNGFuzz, RandomColourPicturesReduceAndFallBack) {
    std::mt19937 rng(1213);
    for (int round = 0; round < 60; ++round) {
        TRGBPicture p;
        p.Width = 1 + std::int32_t(rng() % 120);
        p.Height = 1 + std::int32_t(rng() % 120);
        p.Bits.resize(p.Stride() * std::size_t(p.Height));
        // The masks leave 256, 4 or 2 values per channel. The last two allow at most 64 and 8
        // colours, so the reduction also meets pictures that already fit a palette.
        const unsigned mask = round % 3 == 0 ? 0xFF : round % 3 == 1 ? 0xC0 : 0x80;
        for (std::uint8_t& b : p.Bits) b = std::uint8_t(rng() & mask);
        const TIndexedPicture r = ReduceTo256Colours(p);
        ASSERT_EQ(r.Bits.size(), r.Stride() * std::size_t(p.Height));
        TMemoryStream bmp;
        // The injected writer throws at once, which forces the bitmap path. The bytes must equal a
        // direct WriteBMP of r, so reducing the same picture twice has to give the same result.
        WriteScreenshotPicture(p, bmp, true, [](TStream&, const TIndexedPicture&) { throw EPNGError(u"x"); });
        TMemoryStream want;
        WriteBMP(want, r);
        ASSERT_EQ(bmp.Bytes(), want.Bytes());
    }
}
