// Time of WriteIndexedPNG for a 1920 by 1080 8-bit picture against zlib's
// compress2 at level 9 over the same raw rows (each behind its 0 filter
// byte), measured in turns in the same run; the best of several rounds
// counts. Two pictures: a screen-like one (flat areas, window edges and
// text-like specks) and noise. Ratio = our time / zlib's (goal: at most 1.05).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "EPNG.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using Clock = std::chrono::steady_clock;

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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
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
        double ours = 1e9, theirs = 1e9;
        std::size_t pngBytes = 0;
        uLongf zBytes = 0;
        for (int round = 0; round < 5; ++round) {
            auto t0 = Clock::now();
            TNullStream s;
            WriteIndexedPNG(s, p);
            ours = std::min(ours, Seconds(Clock::now() - t0));
            pngBytes = std::size_t(s.FSize);
            t0 = Clock::now();
            zBytes = uLongf(out.size());
            compress2(out.data(), &zBytes, raw.data(), uLong(raw.size()), 9);
            theirs = std::min(theirs, Seconds(Clock::now() - t0));
        }
        std::printf("%-12s %12.1f %12.1f %8.3f %10zu %10lu\n", screenLike ? "screen-like" : "noise", ours * 1e3,
                    theirs * 1e3, ours / theirs, pngBytes, static_cast<unsigned long>(zBytes));
    }
    return 0;
}
