// CRC-32 against zlib's crc32 (every length and alignment around the fast
// path's boundaries), CRC-16 and MD5 against published and python-computed
// values.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "EHash.h"

namespace {

using namespace tolvane::errorreport;

// Checks the checksum and digest routines by comparing their results with a reference. For CRC-32,
// zlib runs over the same pseudo-random bytes; fixed numbers serve for CRC-16, MD5 and a few
// CRC-32 values. One-call, continued and byte-by-byte CRC-32 are tested apart because they differ
// in who supplies the starting value and the final inversion. MD5 results pass through Hex, so a
// failure prints readable text on both sides.
std::string Hex(const TMD5Digest& digest) {
    std::string hex;
    // Widened to unsigned, each byte splits into two indexes of 0 to 15, high half first: 0xD4
    // gives "d4".
    for (unsigned b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

TEST(EHash, CRC32IsZLibsForEveryLengthAndAlignment) {
    // A fixed seed makes the generator produce the same bytes on each run, so a failure can be
    // repeated.
    std::mt19937 random(1);
    std::string bytes(70000, '\0');
    for (char& c : bytes) c = char(random());
    auto zlibCrc = [](const char* p, std::size_t n) {
        return std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(p), uInt(n)));
    };
    // Sixteen consecutive offsets meet every address modulo 16, wherever the string's buffer
    // happens to start.
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t n = 0; n <= 300; ++n)
            ASSERT_EQ(CalcCRC32(bytes.data() + offset, std::int32_t(n)), zlibCrc(bytes.data() + offset, n))
                << n << " bytes at offset " << offset;
    // The longest run ends exactly at the buffer's end: 3 + 69997 = 70000.
    for (std::size_t n : {1023u, 1024u, 4096u, 65535u, 65536u, 69997u})
        EXPECT_EQ(CalcCRC32(bytes.data() + 3, std::int32_t(n)), zlibCrc(bytes.data() + 3, n)) << n;

    EXPECT_EQ(CalcCRC32("123456789", 9), 0xCBF43926u);  // the published check value
    // The length is signed; a null pointer, a zero length and a negative length must each give 0,
    // the CRC of no bytes.
    EXPECT_EQ(CalcCRC32(nullptr, 10), 0u);
    EXPECT_EQ(CalcCRC32("abc", 0), 0u);
    EXPECT_EQ(CalcCRC32("abc", -1), 0u);
}

TEST(EHash, ContinueCRC32CarriesTheCrcAcrossPartsAsZLibDoes) {
    std::mt19937 random(2);
    std::string bytes(70000, '\0');
    for (char& c : bytes) c = char(random());
    const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
    const std::uint32_t whole = std::uint32_t(crc32(0, p, uInt(bytes.size())));
    // Cuts that leave parts shorter than a fold, parts not a multiple of 16
    // and parts of many folds, in every place.
    for (const std::size_t first : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1000u, 65536u, 69999u, 70000u})
        for (const std::size_t second : {0u, 3u, 17u, 64u, 127u, 4096u}) {
            // The cap keeps the second part inside the buffer: 69999 + 4096 becomes 70000, giving
            // parts of 69999, 1 and 0 bytes.
            const std::size_t cut2 = std::min(bytes.size(), first + second);
            std::uint32_t crc = ContinueCRC32(0, bytes.data(), first);
            crc = ContinueCRC32(crc, bytes.data() + first, cut2 - first);
            crc = ContinueCRC32(crc, bytes.data() + cut2, bytes.size() - cut2);
            ASSERT_EQ(crc, whole) << "parts of " << first << ", " << cut2 - first << " and the rest";
        }
    // Carried on from zlib's value and zlib carrying on from ours.
    const std::uint32_t head = std::uint32_t(crc32(0, p, 1000));
    // This works only if the value passed between parts is the finished CRC, as zlib passes it,
    // and not the raw register.
    EXPECT_EQ(ContinueCRC32(head, bytes.data() + 1000, bytes.size() - 1000), whole);
    EXPECT_EQ(std::uint32_t(crc32(ContinueCRC32(0, bytes.data(), 1000), p + 1000, uInt(bytes.size() - 1000))), whole);
    EXPECT_EQ(ContinueCRC32(0, "123456789", 9), 0xCBF43926u);
    // No bytes leave the CRC as it was.
    EXPECT_EQ(ContinueCRC32(0x12345678, nullptr, 10), 0x12345678u);
    EXPECT_EQ(ContinueCRC32(0x12345678, "abc", 0), 0x12345678u);
}

TEST(EHash, UpdateCRC32IsOneStepOfTheRegister) {
    const std::string text = "The ZIP packer keeps its own register";
    // The caller sets the register to all ones and inverts it at the end; UpdateCRC32 does
    // neither, which is why a zero register fed a zero byte stays 0.
    std::uint32_t reg = 0xFFFFFFFF;
    for (unsigned char b : text) reg = UpdateCRC32(reg, b);
    EXPECT_EQ(~reg, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size()))));
    EXPECT_EQ(UpdateCRC32(0, 0), 0u);
    EXPECT_EQ(UpdateCRC32(0, 1), 0x77073096u);  // table entry 1
    // The register shifts right, so the single bit of 128 reaches the bottom after seven shifts
    // and the eighth brings in the polynomial alone.
    EXPECT_EQ(UpdateCRC32(0, 128), 0xEDB88320u);  // the polynomial
}

TEST(EHash, CRC16IsTheXModemFormOfTheUtf8Bytes) {
    struct Case {
        std::u16string text;
        std::uint16_t crc;  // binascii.crc_hqx(text.encode("utf-8"), 0)
    };
    // The last two texts need real conversion: U+20AC is one unit but three bytes, E2 82 AC, and
    // U+1F600 is a surrogate pair to be joined into four bytes.
    const Case cases[] = {
        {u"", 0x0000},         {u"123456789", 0x31C3}, {u"A", 0x58E5},       {u"EmberLog", 0xC929},
        {u"Gr\u00FC\u00DFe", 0x228C},  // not the 0x4327 of its UTF-16 units
        {u"\u20AC", 0xC7CD},   {u"\U0001F600", 0xCB8F},
    };
    for (const Case& c : cases) EXPECT_EQ(CRC16OfString(c.text), c.crc) << std::string(c.text.begin(), c.text.end());
}

TEST(EHash, MD5GivesTheDigestsOfRfc1321AndOfThePaddingBoundaries) {
    struct Case {
        std::string data;
        const char* digest;
    };
    // The data begins with a zero byte, so it must be passed by length and not as a C string.
    const auto counting = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += char(i);
        return s;
    };
    // Padding adds one byte and an eight-byte count: 55 + 1 + 8 fills a block of 64 exactly, while
    // 56 spills into another.
    const Case cases[] = {
        // RFC 1321, appendix A.5
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // bytes 0, 1, 2, ... (hashlib.md5): one block with the count, the
        // count in a second block, a whole block and one byte more
        {counting(55), "6912ee65fff2d9f9ce2508cddf8bcda0"},
        {counting(56), "51fdd1acda72405dfdfa03fcb85896d7"},
        {counting(63), "48a6295221902e8e0938f773a7185e72"},
        {counting(64), "b2d3f56bc197fd985d5965079b5e7148"},
        {counting(65), "8bd7053801c768420faf816fadba971c"},
    };
    for (const Case& c : cases) {
        TMD5Digest digest;
        MD5Buffer(digest, c.data.data(), std::uint32_t(c.data.size()));
        EXPECT_EQ(Hex(digest), c.digest) << c.data.size() << " bytes";
    }
}

}  // namespace
