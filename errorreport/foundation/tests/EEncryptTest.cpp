// The block cipher's buffer operations: round trips in place and apart, the
// partial last block, the reach of a changed byte, passwords whose CRC-32s
// collide, the start-up password, and calls on several threads while the
// password changes. The exact bytes are checked against a model in
// check_compression_cipher.py.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EEncrypt.h"

namespace {

using namespace tolvane::errorreport;

std::string RandomText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = char(random());
    return data;
}

// Uses the key of the last password set, so a test sets its password before calling this. The
// output has the length of the input; nothing is padded.
std::string Encrypt(const std::string& plain) {
    std::string out(plain.size(), '\0');
    EncryptBuffer(plain.data(), out.data(), std::uint32_t(plain.size()));
    return out;
}

std::string Decrypt(const std::string& cipher) {
    std::string out(cipher.size(), '\0');
    DecryptBuffer(cipher.data(), out.data(), std::uint32_t(cipher.size()));
    return out;
}

// A last partial block comes back shorter, since substr stops at the end: block 5 of 43 bytes has
// 3.
std::string Block(const std::string& s, std::size_t i) { return s.substr(8 * i, 8); }

TEST(EEncrypt, EverySizeComesBackInPlaceAndApart) {
    SetEncryptionPassword(u"round trip");
    for (std::size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 1001}) {
        SCOPED_TRACE(size);
        const std::string plain = RandomText(size, unsigned(size));
        const std::string cipher = Encrypt(plain);
        EXPECT_EQ(cipher.size(), size);
        if (size > 0) {
            EXPECT_NE(cipher, plain);
        }
        EXPECT_EQ(Decrypt(cipher), plain);

        std::string inPlace = plain;
        EncryptBuffer(inPlace.data(), inPlace.data(), std::uint32_t(size));
        EXPECT_EQ(inPlace, cipher);
        DecryptBuffer(inPlace.data(), inPlace.data(), std::uint32_t(size));
        EXPECT_EQ(inPlace, plain);
    }
}

TEST(EEncrypt, AShortBufferIsXoredWithTheEnciphermentOfTheFill) {
    SetEncryptionPassword(u"");
    // XOR with zeros leaves the other operand, so enciphering seven zero bytes shows the stream
    // itself. Seven is the longest size without a whole block.
    const std::string stream = Encrypt(std::string(7, '\0'));  // the enciphered fill block's first 7 bytes
    for (std::size_t size = 1; size < 8; ++size) {
        const std::string plain = RandomText(size, 40 + unsigned(size));
        std::string want = plain;
        for (std::size_t i = 0; i < size; ++i) want[i] ^= stream[i];
        EXPECT_EQ(Encrypt(plain), want) << size;
    }
}

TEST(EEncrypt, AChangedByteReachesItsBlockAndEveryLaterOne) {
    SetEncryptionPassword(u"chaining");
    const std::string plain = RandomText(8 * 5 + 3, 50);  // five whole blocks and a partial one
    const std::string cipher = Encrypt(plain);
    for (std::size_t block = 0; block < 5; ++block) {
        SCOPED_TRACE(block);
        std::string changed = plain;
        // Flips one bit in the block's fourth byte: for block 2 that is byte 19, so blocks 0 and 1
        // must stay and 2 to 5 must differ, the 3-byte tail included.
        changed[8 * block + 3] ^= 0x10;
        const std::string other = Encrypt(changed);
        for (std::size_t i = 0; i <= 5; ++i) {
            if (i < block) {
                EXPECT_EQ(Block(other, i), Block(cipher, i)) << "block " << i;
            } else {
                EXPECT_NE(Block(other, i), Block(cipher, i)) << "block " << i;
            }
        }
    }
}

TEST(EEncrypt, PasswordsWithTheSameCrc32HaveTheirOwnKeys) {
    const std::string a = "tNXiGIdL", b = "Y9ehY8mR";
    // Without equal CRC-32s the test would prove nothing, so this premise is checked first. A key
    // derived from the checksum alone would make both ciphertexts equal.
    ASSERT_EQ(crc32(0, reinterpret_cast<const Bytef*>(a.data()), 8),
              crc32(0, reinterpret_cast<const Bytef*>(b.data()), 8));
    const std::string plain = RandomText(24, 60);
    SetEncryptionPassword(u"tNXiGIdL");
    const std::string withA = Encrypt(plain);
    SetEncryptionPassword(u"Y9ehY8mR");
    const std::string withB = Encrypt(plain);
    EXPECT_NE(withA, withB);
    // Going back gives the first ciphertext again, so the key depends on the password and not on
    // what was set in between.
    SetEncryptionPassword(u"tNXiGIdL");
    EXPECT_EQ(Encrypt(plain), withA);
    SetEncryptionPassword(u"tNXiGIdL");  // the same password again keeps the key
    EXPECT_EQ(Encrypt(plain), withA);
}

TEST(EEncrypt, TheStartStepPutsTheStartUpPasswordsKeyInForce) {
    const std::string plain = RandomText(20, 70);
    // The key itself is not read here, so ciphertexts made under each password stand for it. The
    // site key is left in force, so the first EEncryptStart has something to change.
    SetEncryptionPassword(u"");
    const std::string empty = Encrypt(plain);
    SetEncryptionPassword(u"site key");
    const std::string site = Encrypt(plain);

    EXPECT_EQ(StartupEncryptionPassword(), u"");  // the default
    EEncryptStart();
    EXPECT_EQ(Encrypt(plain), empty);

    SetStartupEncryptionPassword(u"site key");
    EXPECT_EQ(StartupEncryptionPassword(), u"site key");
    EXPECT_EQ(Encrypt(plain), empty);  // the setting counts from the start
    EEncryptStart();
    EXPECT_EQ(Encrypt(plain), site);
    // Stopping clears the start-up setting, which also lets the default check above hold if the
    // test runs again in the same process.
    EEncryptStop();
    EXPECT_EQ(StartupEncryptionPassword(), u"");
    EXPECT_EQ(Encrypt(plain), site);  // the key stays
}

TEST(EEncrypt, CallsOnSeveralThreadsKeepTheirOwnChaining) {
    SetEncryptionPassword(u"threads");
    constexpr int kThreads = 4;
    std::vector<std::string> plains, ciphers;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread gets its own text and size (4099, 4107, 4115 and 4123 bytes), so chaining
        // state shared between calls would show as a mismatch. The expected ciphertexts are made
        // before the threads start.
        plains.push_back(RandomText(4096 + 8 * t + 3, 80 + t));
        ciphers.push_back(Encrypt(plains.back()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (Encrypt(plains[t]) != ciphers[t]) ++wrong;
                if (Decrypt(ciphers[t]) != plains[t]) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(EEncrypt, APasswordChangeNeverMixesTwoKeys) {
    const std::string plain = RandomText(2048, 90);
    SetEncryptionPassword(u"first");
    const std::string first = Encrypt(plain);
    SetEncryptionPassword(u"second");
    const std::string second = Encrypt(plain);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) SetEncryptionPassword(i % 2 ? u"first" : u"second");
    });
    int mixed = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string out = Encrypt(plain);
        // A key switched in the middle of the 256 blocks would match neither ciphertext. Which of
        // the two comes out depends on timing, so both count.
        if (out != first && out != second) ++mixed;
    }
    // Must come before join, or the changer never ends. An ASSERT in the loop above would return
    // past both, and destroying a joinable std::thread ends the program.
    done = true;
    changer.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
