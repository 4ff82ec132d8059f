// Bitmap files built byte by byte from the format's description, for the
// reader's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <vector>

namespace bitmap_bytes {

using Bytes = std::vector<std::uint8_t>;

inline void Put(Bytes& b, std::uint64_t v, int size) {
    for (int k = 0; k < size; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
}

struct Info {
    std::int32_t width = 4, height = 2;
    std::uint16_t planes = 1, bpp = 8;
    std::uint32_t compression = 0, imageSize = 0, coloursUsed = 0;
    std::uint32_t size = 40;
};

inline Bytes InfoHeader(const Info& i) {
    Bytes b;
    Put(b, i.size, 4);
    Put(b, std::uint32_t(i.width), 4);
    Put(b, std::uint32_t(i.height), 4);
    Put(b, i.planes, 2);
    Put(b, i.bpp, 2);
    Put(b, i.compression, 4);
    Put(b, i.imageSize, 4);
    Put(b, 0, 8);
    Put(b, i.coloursUsed, 4);
    Put(b, 0, 4);
    b.resize(i.size, 0);
    return b;
}

// Palette entry n is (n * 16, n * 8, n) as red, green, blue; entry 0 black.
// Entry gives it as the opaque colour a loaded bitmap holds.
inline Bytes Palette(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) {
        b.push_back(std::uint8_t(i));
        b.push_back(std::uint8_t(i * 8));
        b.push_back(std::uint8_t(i * 16));
        b.push_back(0);
    }
    return b;
}
constexpr std::uint32_t Entry(int i) {
    return 0xFF000000u | std::uint32_t(i * 16 & 255) << 16 | std::uint32_t(i * 8 & 255) << 8 | std::uint32_t(i);
}

// File header, bitmap header, extra (masks, palette), pixels at the offset.
inline Bytes File(const Bytes& header, const Bytes& extra, const Bytes& pixels, std::int64_t offset = -1) {
    Bytes b{'B', 'M'};
    const std::uint32_t at = offset < 0 ? std::uint32_t(14 + header.size() + extra.size()) : std::uint32_t(offset);
    Put(b, std::uint32_t(14 + header.size() + extra.size() + pixels.size()), 4);
    Put(b, 0, 4);
    Put(b, at, 4);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), extra.begin(), extra.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

}  // namespace bitmap_bytes
