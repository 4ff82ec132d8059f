// Time of WriteIndexedPNG for a 1920 by 1080 8-bit picture against zlib's
// compress2 at level 9 over the same raw rows (each behind its 0 filter
// byte), the two taking turns (bench/common/BenchTurns.h); the best of
// five passes counts. Two pictures: a screen-like one (flat areas, window
// edges and text-like specks) and noise. Ratio = our time / zlib's (goal: at most 1.05).
// Both sides' outputs must give the rows back: the PNG's IDAT data and
// compress2's output inflated, the PNG's chunk CRCs checked with zlib's.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BenchTurns.h"
#include "EPNG.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::bench;

namespace {

constexpr int kW = 1920, kH = 1080;

TIndexedPicture Picture(bool screenLike) {
    std::mt19937 rng(7);
    TIndexedPicture p;
    p.Width = kW;
    p.Height = kH;
    for (std::size_t i = 0; i < 256; ++i) p.Colours[i] = {std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(i * 7), 0};
    p.Bits.assign(p.Stride() * kH, 0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::uint8_t v;
            if (!screenLike) {
                v = std::uint8_t(rng());
            } else {
                v = std::uint8_t(((x / 320) + (y / 180) * 6) % 12);  // windows and panels
                if (y % 24 < 14 && x % 400 > 40 && rng() % 5 == 0) v = std::uint8_t(200 + rng() % 8);  // text
                if (x % 320 == 0 || y % 180 == 0) v = 250;  // edges
            }
            p.Bits[std::size_t(y) * p.Stride() + std::size_t(x)] = v;
        }
    return p;
}

// Counts what is written and keeps nothing: the writer's own time.
class TNullStream : public TStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t count) override {
        FSize += count;
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return FSize; }
    std::int64_t FSize = 0;
};

std::uint32_t BigEndian(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

// The zlib data of a PNG's IDAT chunks, joined; empty when a chunk is cut
// short or its CRC is wrong.
std::string IdatData(const std::string& png) {
    std::string data;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = BigEndian(png, at);
        if (at + 12 + length > png.size()) return {};
        const auto* typeAndData = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        if (crc32(0, typeAndData, uInt(4 + length)) != BigEndian(png, at + 8 + length)) return {};
        if (png.compare(at + 4, 4, "IDAT") == 0) data.append(png, at + 8, length);
        at += 12 + length;
    }
    return data;
}

// Zlib data inflated to Size bytes equals Raw.
bool InflatesTo(const Bytef* packed, std::size_t bytes, const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> rows(raw.size());
    uLongf n = uLongf(rows.size());
    return uncompress(rows.data(), &n, packed, uLong(bytes)) == Z_OK && n == raw.size() && rows == raw;
}

}  // namespace

int main() {
    int differ = 0;
    std::printf("%-12s %12s %12s %8s %10s %10s\n", "picture", "ours ms", "zlib ms", "ratio", "PNG bytes", "zlib bytes");
    for (bool screenLike : {true, false}) {
        const TIndexedPicture p = Picture(screenLike);
        std::vector<std::uint8_t> raw;
        raw.reserve(std::size_t(kW + 1) * kH);
        for (int y = kH - 1; y >= 0; --y) {
            raw.push_back(0);
            raw.insert(raw.end(), p.Bits.begin() + std::ptrdiff_t(std::size_t(y) * p.Stride()),
                       p.Bits.begin() + std::ptrdiff_t(std::size_t(y) * p.Stride() + kW));
        }
        std::vector<std::uint8_t> out(compressBound(uLong(raw.size())));
        std::size_t pngBytes = 0;
        uLongf zBytes = 0;
        bool compressed = true;
        const auto [ours, theirs] = BestInTurns(Once([&] {
                                                    TNullStream s;
                                                    WriteIndexedPNG(s, p);
                                                    pngBytes = std::size_t(s.FSize);
                                                }),
                                                Once([&] {
                                                    zBytes = uLongf(out.size());
                                                    compressed = compress2(out.data(), &zBytes, raw.data(),
                                                                           uLong(raw.size()), 9) == Z_OK &&
                                                                 compressed;
                                                }),
                                                5);
        std::printf("%-12s %12.1f %12.1f %8.3f %10zu %10lu\n", screenLike ? "screen-like" : "noise", ours * 1e3,
                    theirs * 1e3, ours / theirs, pngBytes, static_cast<unsigned long>(zBytes));

        if (!compressed) {
            std::printf("DIFFER: compress2 failed in a timed pass\n");
            ++differ;
        }
        TMemoryStream png;
        WriteIndexedPNG(png, p);
        if (png.Bytes().size() != pngBytes) {
            std::printf("DIFFER: the timed PNG had %zu bytes, the one kept %zu\n", pngBytes, png.Bytes().size());
            ++differ;
        }
        const std::string idat = IdatData(png.Bytes());
        if (!InflatesTo(reinterpret_cast<const Bytef*>(idat.data()), idat.size(), raw)) {
            std::printf("DIFFER: the PNG's image data does not give the rows back\n");
            ++differ;
        }
        if (!InflatesTo(out.data(), zBytes, raw)) {
            std::printf("DIFFER: compress2's output does not give the rows back\n");
            ++differ;
        }
    }
    if (differ != 0) return 1;
    std::printf("results: both sides' outputs give the rows back\n");
    return 0;
}
