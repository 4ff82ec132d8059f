// Bounded fuzzing of the decoders of outside zlib data (debug blocks, side
// files, ZIP entries): mutated, truncated and extended streams through
// ZDecompressBuffer and TZDecompressionStream. Either both give the same
// bytes or both fail with a decompression error (a truncated stream too);
// nothing else is allowed,
// and the sanitizers watch every access.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "EZLib.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

constexpr int kRuns = 4000;

std::string Compress(const std::string& data, int level) {
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              uLong(data.size()), level);
    out.resize(size);
    return out;
}

std::vector<std::string> Seeds() {
    std::mt19937 random(7);
    std::vector<std::string> seeds;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(random() % 100) + "\r\n";
    std::string noise(5000, '\0');
    for (char& c : noise) c = char(random());
    for (int level : {0, 1, 6, 9}) {
        seeds.push_back(Compress(text, level));
        seeds.push_back(Compress(noise, level));
        seeds.push_back(Compress(std::string(200000, 'x'), level));
    }
    seeds.push_back(Compress("", 6));
    return seeds;
}

std::string Mutate(std::string s, std::mt19937& random) {
    for (int n = 1 + random() % 4; n > 0; --n) {
        switch (random() % 5) {
            case 0:
                if (!s.empty()) s[random() % s.size()] ^= char(1 << (random() % 8));
                break;
            case 1:
                if (!s.empty()) s[random() % s.size()] = char(random());
                break;
            case 2: s.resize(random() % (s.size() + 1)); break;
            case 3: s += std::string(1 + random() % 50, char(random())); break;
            default:
                if (s.size() > 4) s.erase(random() % s.size(), 1 + random() % 4);
                break;
        }
    }
    return s;
}

TEST(EZLibFuzz, BufferAndStreamAgreeOrFailCleanly) {
    const std::vector<std::string> seeds = Seeds();
    std::mt19937 random(2027);
    for (int run = 0; run < kRuns; ++run) {
        const std::string input = Mutate(seeds[random() % seeds.size()], random);
        // The input in a block of its own size, so that a read past it shows.
        std::unique_ptr<char[]> exact(new char[input.size() + 1]);
        std::copy(input.begin(), input.end(), exact.get());

        std::string fromBuffer;
        bool bufferFailed = false;
        try {
            void* out = nullptr;
            std::int32_t size = 0;
            ZDecompressBuffer(exact.get(), std::int32_t(input.size()), out, std::int32_t(random() % 3000), size);
            std::unique_ptr<void, TFreeMemDeleter> owner(out);
            fromBuffer.assign(static_cast<const char*>(out), std::size_t(size));
        } catch (const EZDecompressionError&) {
            bufferFailed = true;
        }

        std::string fromStream;
        bool streamFailed = false;
        try {
            TMemoryStream source(input);
            TZDecompressionStream z(source);
            std::vector<char> piece(1 + random() % 70000);
            for (std::int64_t n; (n = z.Read(piece.data(), std::int64_t(piece.size()))) > 0;)
                fromStream.append(piece.data(), n);
        } catch (const EZDecompressionError&) {
            streamFailed = true;
        }
        // Both accept only complete data: the same bytes, or both fail.
        ASSERT_EQ(streamFailed, bufferFailed) << "run " << run;
        if (!bufferFailed) {
            ASSERT_EQ(fromStream, fromBuffer) << "run " << run;
        }
    }
}

}  // namespace
