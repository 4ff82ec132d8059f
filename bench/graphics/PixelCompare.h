// Pixels of two sides of a graphics benchmark compared: the largest
// difference of any channel, and whether it stays within what the two
// sides' rounding explains.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolvane::bench {

struct TPixelAgreement {
    int Largest = 0;   // largest channel difference found
    int Allowed = 0;   // largest the rounding explains; -1: not meant to be equal
    bool ColoursOnly = false;  // the alpha channel left out
    std::size_t Pixels = 0;
    std::size_t Differing = 0;
    bool Within() const { return Allowed < 0 || Largest <= Allowed; }
    std::string Text() const {
        if (Largest == 0) return ColoursOnly ? "colours equal" : "equal";
        if (Allowed < 0)
            return "differ by design: " + std::to_string(Largest) + " (" + std::to_string(Differing) + " of " +
                   std::to_string(Pixels) + " pixels)";
        return (Within() ? "within " : "DIFFER ") + std::string(ColoursOnly ? "(colours) " : "") +
               std::to_string(Largest) + " (" + std::to_string(Differing) +
               " of " + std::to_string(Pixels) + " pixels)";
    }
};

// With ColoursOnly, the alpha channel is left out.
inline TPixelAgreement Agreement(const std::uint32_t* a, const std::uint32_t* b, std::size_t count, int allowed,
                                 bool coloursOnly = false) {
    TPixelAgreement r;
    r.Allowed = allowed;
    r.ColoursOnly = coloursOnly;
    r.Pixels = count;
    const std::uint32_t mask = coloursOnly ? 0x00FFFFFFu : 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        if (((a[i] ^ b[i]) & mask) == 0) continue;
        ++r.Differing;
        for (int shift = 0; shift < (coloursOnly ? 24 : 32); shift += 8) {
            const int d = std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF));
            if (d > r.Largest) r.Largest = d;
        }
    }
    return r;
}

inline TPixelAgreement Agreement(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                                 int allowed, bool coloursOnly = false) {
    if (a.size() != b.size()) {
        TPixelAgreement r;
        r.Largest = 256;
        r.Pixels = a.size();
        return r;
    }
    return Agreement(a.data(), b.data(), a.size(), allowed, coloursOnly);
}

// ARGB pixels with straight alpha as premultiplied ones (each colour times
// its alpha, rounded), the form pixman works on.
inline std::vector<std::uint32_t> Premultiplied(const std::vector<std::uint32_t>& pixels) {
    std::vector<std::uint32_t> out(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint32_t p = pixels[i], a = p >> 24;
        std::uint32_t q = a << 24;
        for (int shift = 0; shift < 24; shift += 8) q |= ((((p >> shift) & 0xFF) * a + 127) / 255) << shift;
        out[i] = q;
    }
    return out;
}

}  // namespace tolvane::bench
