#include "EHash.h"

#include <bit>
#include <cstring>
#include <utility>

#include "UnicodeText.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLVANE_CRC32_FOLDING 1
#endif

namespace tolvane::errorreport {

namespace {

// The CRC-32 table, built from the exponents of the generator polynomial
// (bit 31 - e set for each, so the polynomial is $EDB88320) one bit at a time.
constexpr std::array<std::uint32_t, 256> MakeCRC32Table() {
    std::uint32_t polynomial = 0;
    for (int exponent : {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26}) polynomial |= 1u << (31 - exponent);
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto kCRC32Table = MakeCRC32Table();

// The CRC-16 table of the polynomial $1021, most significant bit first.
constexpr std::array<std::uint16_t, 256> MakeCRC16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned c = n << 8;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        table[n] = static_cast<std::uint16_t>(c);
    }
    return table;
}
constexpr auto kCRC16Table = MakeCRC16Table();

std::uint32_t CRC32Bytes(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    while (n-- > 0) reg = kCRC32Table[(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    return reg;
}

#if TOLVANE_CRC32_FOLDING
// Carry-less multiplication folds 64 bytes at a time into four 128-bit
// remainders, folds those into one, and reduces it to the 32-bit register
// (Barrett reduction). Same register as the table form, an order of
// magnitude faster on large buffers. The constants are x^n mod P for the
// fold distances, bit-reflected and shifted left by one, with P' and mu for
// the reduction.
#if defined(__i386__)
// The 32-bit Windows stack is only 4-byte aligned; the SSE spills need 16.
#define TOLVANE_FOLDING_TARGET __attribute__((target("pclmul,sse2"), force_align_arg_pointer))
#else
#define TOLVANE_FOLDING_TARGET __attribute__((target("pclmul,sse2")))
#endif

TOLVANE_FOLDING_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i data) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

TOLVANE_FOLDING_TARGET inline __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Reg is the register before the bytes; N >= 64 and a multiple of 16.
TOLVANE_FOLDING_TARGET std::uint32_t CRC32Folded(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    const __m128i k1k2 = _mm_set_epi64x(0x1C6E41596, 0x154442BD4);  // x^(4*128-32), x^(4*128+32)
    const __m128i k3k4 = _mm_set_epi64x(0x0CCAA009E, 0x1751997D0);  // x^(128-32), x^(128+32)
    const __m128i k5 = _mm_set_epi64x(0, 0x163CD6124);               // x^64
    const __m128i reduction = _mm_set_epi64x(0x1F7011641, 0x1DB710641);  // mu, P'
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x1 = Fold(x1, k1k2, Load(p));
        x2 = Fold(x2, k1k2, Load(p + 16));
        x3 = Fold(x3, k1k2, Load(p + 32));
        x4 = Fold(x4, k1k2, Load(p + 48));
    }
    x1 = Fold(Fold(Fold(x1, k3k4, x2), k3k4, x3), k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = Fold(x1, k3k4, Load(p));

    // 128 bits to 64, 64 to 32, then the reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), reduction, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), reduction, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool HasCarryLessMultiply() noexcept {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}
#endif

// MD5 (RFC 1321): the 64 sine constants, the message word of each step and
// the rotations of each round.
constexpr std::uint32_t kMD5Sines[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};
constexpr int kMD5Rotations[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::size_t MD5Word(std::size_t step) {
    switch (step / 16) {
        case 0: return step;
        case 1: return (5 * step + 1) % 16;
        case 2: return (3 * step + 5) % 16;
        default: return (7 * step) % 16;
    }
}

// Step I of the 64; the four registers rotate by one position each step.
// The parts without B (the newest register) are added first, so that only
// a few instructions wait for it.
template <std::size_t I>
inline void MD5Step(std::uint32_t (&v)[4], const std::uint32_t (&x)[16]) noexcept {
    std::uint32_t& a = v[(4 - I % 4) % 4];
    const std::uint32_t b = v[(5 - I % 4) % 4], c = v[(6 - I % 4) % 4], d = v[(7 - I % 4) % 4];
    std::uint32_t t = a + x[MD5Word(I)] + kMD5Sines[I];
    if constexpr (I < 16) {
        t += d ^ (b & (c ^ d));
    } else if constexpr (I < 32) {
        t += c & ~d;  // (b and d) or (c and not d): two parts without common bits
        t += b & d;
    } else if constexpr (I < 48) {
        t += (c ^ d) ^ b;
    } else {
        t += c ^ (b | ~d);
    }
    a = b + std::rotl(t, kMD5Rotations[I / 16][I % 4]);
}

template <std::size_t... I>
inline void MD5Steps(std::uint32_t (&v)[4], const std::uint32_t (&x)[16], std::index_sequence<I...>) noexcept {
    (MD5Step<I>(v, x), ...);
}

void MD5Transform(std::uint32_t (&state)[4], const std::uint8_t* block) noexcept {
    std::uint32_t x[16];
    std::memcpy(x, block, sizeof x);
    if constexpr (std::endian::native == std::endian::big)
        for (auto& word : x) word = __builtin_bswap32(word);
    std::uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    MD5Steps(v, x, std::make_index_sequence<64>());
    for (int i = 0; i < 4; ++i) state[i] += v[i];
}

}  // namespace

std::uint32_t CalcCRC32(const void* data, std::int32_t len) noexcept {
    if (!data || len <= 0) return 0;
    return ContinueCRC32(0, data, static_cast<std::size_t>(len));
}

std::uint32_t ContinueCRC32(std::uint32_t crc, const void* data, std::size_t len) noexcept {
    if (!data || len == 0) return crc;
    auto p = static_cast<const std::uint8_t*>(data);
    std::size_t n = len;
    std::uint32_t reg = ~crc;
#if TOLVANE_CRC32_FOLDING
    if (n >= 64 && HasCarryLessMultiply()) {
        const std::size_t folded = n & ~std::size_t(15);
        reg = CRC32Folded(reg, p, folded);
        p += folded;
        n -= folded;
    }
#endif
    return ~CRC32Bytes(reg, p, n);
}

std::uint32_t UpdateCRC32(std::uint32_t crc, std::uint8_t b) noexcept {
    return kCRC32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

std::uint16_t CRC16OfString(std::u16string_view text) {
    std::uint16_t reg = 0;
    for (const unsigned char b : Utf16ToUtf8(text))
        reg = static_cast<std::uint16_t>(kCRC16Table[(b ^ (reg >> 8)) & 0xFF] ^ (reg << 8));
    return reg;
}

void MD5Buffer(TMD5Digest& digest, const void* data, std::uint32_t len) noexcept {
    std::uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    auto p = static_cast<const std::uint8_t*>(data);
    std::size_t n = len;
    for (; n >= 64; p += 64, n -= 64) MD5Transform(state, p);

    // The last bytes, $80, zeros and the bit count (little-endian) in the
    // last 8 bytes; an extra block when more than 55 bytes remain.
    std::uint8_t block[128] = {};
    if (n > 0) std::memcpy(block, p, n);
    block[n] = 0x80;
    const std::size_t blocks = n > 55 ? 2 : 1;
    std::uint64_t bits = std::uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i, bits >>= 8) block[blocks * 64 - 8 + i] = static_cast<std::uint8_t>(bits);
    MD5Transform(state, block);
    if (blocks == 2) MD5Transform(state, block + 64);
    std::memset(block, 0, sizeof block);

    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
}

}  // namespace tolvane::errorreport
