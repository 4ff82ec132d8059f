#include "EEncrypt.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <thread>

#include "EHash.h"
#include "EPChars.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9;
constexpr std::uint32_t kDecipherSum = 0xC6EF3720;  // 32 * kDelta modulo 2^32
constexpr int kCycles = 32;

struct TKey {
    std::uint32_t k[4];
};

// A lock for a few instructions, with neither constructor nor destructor:
// it works before and after the program's static objects.
class TSpinLock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;
};

// The key in force and the digest it came from, under one lock: a buffer
// call takes a copy of the whole key.
constinit TSpinLock gLock;
constinit TMD5Digest gDigest{};
constinit bool gKeyed = false;
constinit TKey gKey{};

// The start-up password: a block of our own without a static destructor, so
// that the stop step (after the program's static destructors) still finds
// it. Under gLock.
char16_t* gStartupPassword = nullptr;
std::size_t gStartupLength = 0;

TKey CurrentKey() {
    std::lock_guard guard(gLock);
    return gKey;
}

// Puts Text (nil for none) in place of the start-up password and gives the
// previous block back; the blocks are made and freed outside the lock.
void ReplaceStartupPassword(char16_t* text, std::size_t length) {
    char16_t* previous;
    {
        std::lock_guard guard(gLock);
        previous = gStartupPassword;
        gStartupPassword = text;
        gStartupLength = length;
    }
    PCharFree(previous);
}

std::uint32_t LoadBigEndian(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

void StoreBigEndian(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The cipher's round: a TEA variant whose stored data depends on this exact
// form ((k0 xor R) where TEA adds).
void EncipherBlock(std::uint32_t& l, std::uint32_t& r, const TKey& key) noexcept {
    std::uint32_t sum = 0;
    for (int i = 0; i < kCycles; ++i) {
        sum += kDelta;
        l += (r << 4) + (key.k[0] ^ r) + ((r >> 5) ^ sum) + key.k[1];
        r += (l << 4) + (key.k[2] ^ l) + ((l >> 5) ^ sum) + key.k[3];
    }
}

// N blocks at once: deciphering blocks does not chain, so their rounds
// interleave.
template <int N>
void DecipherBlocks(std::uint32_t (&l)[N], std::uint32_t (&r)[N], const TKey& key) noexcept {
    std::uint32_t sum = kDecipherSum;
    for (int i = 0; i < kCycles; ++i) {
        for (int b = 0; b < N; ++b) {
            r[b] -= (l[b] << 4) + (key.k[2] ^ l[b]) + ((l[b] >> 5) ^ sum) + key.k[3];
            l[b] -= (r[b] << 4) + (key.k[0] ^ r[b]) + ((r[b] >> 5) ^ sum) + key.k[1];
        }
        sum -= kDelta;
    }
}

constexpr std::uint32_t kChainingFillWord = 0x01010101u * kChainingFillByte;

// The last Size mod 8 bytes: XORed with the encipherment of the chaining
// block (the last whole ciphertext block, or the fill value).
void XorPartialBlock(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t count, std::uint32_t chainL,
                     std::uint32_t chainR, const TKey& key) noexcept {
    EncipherBlock(chainL, chainR, key);
    std::uint8_t stream[8];
    StoreBigEndian(stream, chainL);
    StoreBigEndian(stream + 4, chainR);
    for (std::uint32_t i = 0; i < count; ++i) dst[i] = src[i] ^ stream[i];
}

}  // namespace

void SetEncryptionPassword(std::u16string_view password) {
    const std::string bytes = Utf16ToUtf8(password);
    TMD5Digest digest;
    MD5Buffer(digest, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    TKey key;
    for (int i = 0; i < 4; ++i) key.k[i] = LoadBigEndian(digest.data() + 4 * i);

    std::lock_guard guard(gLock);
    if (gKeyed && gDigest == digest) return;
    gDigest = digest;
    gKey = key;
    gKeyed = true;
}

void EncryptBuffer(const void* source, void* dest, std::uint32_t size) noexcept {
    const TKey key = CurrentKey();
    auto src = static_cast<const std::uint8_t*>(source);
    auto dst = static_cast<std::uint8_t*>(dest);
    std::uint32_t chainL = kChainingFillWord, chainR = kChainingFillWord;
    for (std::uint32_t blocks = size / 8; blocks > 0; --blocks, src += 8, dst += 8) {
        chainL ^= LoadBigEndian(src);
        chainR ^= LoadBigEndian(src + 4);
        EncipherBlock(chainL, chainR, key);
        StoreBigEndian(dst, chainL);
        StoreBigEndian(dst + 4, chainR);
    }
    XorPartialBlock(src, dst, size % 8, chainL, chainR, key);
}

void DecryptBuffer(const void* source, void* dest, std::uint32_t size) noexcept {
    const TKey key = CurrentKey();
    auto src = static_cast<const std::uint8_t*>(source);
    auto dst = static_cast<std::uint8_t*>(dest);
    std::uint32_t chainL = kChainingFillWord, chainR = kChainingFillWord;
    std::uint32_t blocks = size / 8;
    auto decipher = [&]<int N>(std::integral_constant<int, N>) {
        std::uint32_t l[N], r[N];
        for (int b = 0; b < N; ++b) {
            l[b] = LoadBigEndian(src + 8 * b);
            r[b] = LoadBigEndian(src + 8 * b + 4);
        }
        const std::uint32_t lastL = l[N - 1], lastR = r[N - 1];
        DecipherBlocks<N>(l, r, key);
        for (int b = 0; b < N; ++b) {
            const std::uint32_t previousL = b == 0 ? chainL : LoadBigEndian(src + 8 * b - 8);
            const std::uint32_t previousR = b == 0 ? chainR : LoadBigEndian(src + 8 * b - 4);
            l[b] ^= previousL;
            r[b] ^= previousR;
        }
        // Source and Dest may be the same memory: every ciphertext word is
        // read before the first plaintext word is written.
        for (int b = 0; b < N; ++b) {
            StoreBigEndian(dst + 8 * b, l[b]);
            StoreBigEndian(dst + 8 * b + 4, r[b]);
        }
        chainL = lastL;
        chainR = lastR;
        src += 8 * N;
        dst += 8 * N;
    };
    for (; blocks >= 4; blocks -= 4) decipher(std::integral_constant<int, 4>());
    for (; blocks > 0; --blocks) decipher(std::integral_constant<int, 1>());
    XorPartialBlock(src, dst, size % 8, chainL, chainR, key);
}

void SetStartupEncryptionPassword(std::u16string_view password) {
    char16_t* text = nullptr;
    if (!password.empty()) {
        text = PCharAlloc(password.size() + 1);
        password.copy(text, password.size());
        text[password.size()] = 0;
    }
    ReplaceStartupPassword(text, password.size());
}

std::u16string StartupEncryptionPassword() {
    std::lock_guard guard(gLock);
    return std::u16string(gStartupPassword ? gStartupPassword : u"", gStartupLength);
}

void EEncryptStart() {
    {
        std::lock_guard guard(gLock);
        gKeyed = false;
    }
    SetEncryptionPassword(StartupEncryptionPassword());
}

void EEncryptStop() { ReplaceStartupPassword(nullptr, 0); }

}  // namespace tolvane::errorreport
