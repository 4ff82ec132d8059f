// Bounded fuzzing of the readers of outside input (BMP streams and the
// stored "Data" property): mutated and random byte streams must load or
// raise one of the library's errors, never crash or misread memory (the
// native build runs this under the address and undefined-behaviour
// sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Raster.h"
#include "Raster_Persistence.h"

using namespace tolvane::raster;

namespace {

constexpr int kRunsPerSeed = 4000;

std::vector<std::string> Seeds() {
    std::vector<std::string> seeds;
    TCustomBitmap32 b;
    b.SetSize(3, 2);
    for (std::int32_t i = 0; i < 6; ++i) b.Bits()[i] = 0x11223344u * (i + 1);
    for (bool topDown : {true, false}) {
        TMemoryStream s;
        SaveToStream(b, s, topDown);
        seeds.push_back(s.Bytes());
    }
    // A 24-bit variant of the first: other formats go to the framework bitmap.
    std::string bmp24 = seeds[0];
    bmp24[28] = 24;
    seeds.push_back(bmp24);
    TMemoryStream data;
    WritePixelData(b, data);
    seeds.push_back(data.Bytes());
    return seeds;
}

std::string Mutate(const std::string& seed, std::mt19937& rng) {
    std::string s = seed;
    static const std::uint32_t kInteresting[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x10000u, 0x4000u, 40, 54};
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] = char(rng());
                break;
            case 1:
                if (s.size() >= 4) {
                    const std::size_t at = (rng() % (s.size() / 4)) * 4 + (rng() % 2) * 2;
                    const std::uint32_t v = kInteresting[rng() % std::size(kInteresting)];
                    for (int k = 0; k < 4 && at + k < s.size(); ++k) s[at + k] = char(v >> (8 * k));
                }
                break;
            case 2: s.resize(rng() % (s.size() + 1)); break;
            case 3: s.append(std::size_t(rng() % 64), char(rng())); break;
            default: {
                std::string noise(std::size_t(rng() % 96), '\0');
                for (char& c : noise) c = char(rng());
                s = noise;
            }
        }
    }
    return s;
}

template <class Reader>
void Fuzz(unsigned seed, Reader read) {
    std::mt19937 rng(seed);
    for (const std::string& start : Seeds())
        for (int run = 0; run < kRunsPerSeed; ++run) {
            const std::string input = Mutate(start, rng);
            TCustomBitmap32 b;
            TMemoryStream s(input);
            try {
                read(b, s);
            } catch (const Exception&) {
                continue;  // a clear error of the library
            }
            // Whatever loaded came from the input's bytes.
            ASSERT_LE(std::int64_t(b.Width()) * b.Height() * 4, std::int64_t(input.size()));
        }
}

TEST(ReaderFuzz, BitmapStreams) { Fuzz(1, [](TCustomBitmap32& b, TStream& s) { LoadFromStream(b, s); }); }

TEST(ReaderFuzz, StoredData) { Fuzz(2, [](TCustomBitmap32& b, TStream& s) { ReadPixelData(b, s); }); }

}  // namespace
