// The zip archive and its traditional encryption, in memory: the cipher's
// header and round trip, the records the writer makes (checked against
// zlib's own CRC and inflate, not against the reader), what the reader takes
// from archives shaped the way other writers make them, the errors and
// their texts, the size limits, and entries whose names would leave the
// target folder. The outside tools judge the same archives in check_zip.py.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "CountingMemoryStream.h"
#include "EZip.h"
#include "EZLib.h"
#include "EZipEncryption.h"
#include "UnicodeText.h"
#include "ZipMemoryFileSystem.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TMemoryZipFileSystem;
using tolvane::errorreport::fixtures::TCountingMemoryStream;

namespace {

// Reads through at(), so an offset past the end of the archive raises std::out_of_range instead of
// reading foreign memory. The casts to uint8_t keep bytes from 0x80 up from being sign-extended
// into the other half: the bytes 34 12 give 0x1234, and FF 00 gives 0x00FF.
std::uint16_t LE16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(std::uint8_t(s.at(at)) | std::uint8_t(s.at(at + 1)) << 8);
}
// The upper half is widened to uint32_t before the shift, because LE16's result would otherwise be
// promoted to int and a value from 0x8000 up would be shifted into its sign bit. The bytes 50 4B
// 03 04 give 0x4B50 | 0x0403 << 16 = 0x04034B50.
std::uint32_t LE32(const std::string& s, std::size_t at) { return LE16(s, at) | std::uint32_t(LE16(s, at + 2)) << 16; }

// The reference for the CRC-32 checks below comes from zlib's own function, so an error shared by
// the writer and the reader cannot cancel itself out.
std::uint32_t ZCrc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Raw inflate with zlib itself.
std::string Inflate(std::string_view data) {
    // Value initialisation leaves the allocator members null, which makes zlib use its default
    // allocators.
    z_stream z{};
    // Negative window bits select a raw deflate stream with a 32 KiB window and no zlib header or
    // checksum, which is the form a zip entry holds.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    // The result has to fit here in one go, since a single inflate call with Z_FINISH must reach
    // the end of the stream. One MiB is ample for kText; a test with larger data would fail at the
    // Z_STREAM_END check and needs a larger buffer.
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out has to be read before inflateEnd; it cuts the zero padding off the result.
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Archives written into and read from memory.
struct TArchive {
    TMemoryZipFileSystem FileSystem;
    // Holds the last archive written, for tests that call Write and ignore its result. Each call
    // of Write replaces it.
    std::string Bytes;

    // Runs one whole write: the stream starts with the prefix, is moved to its end so that the
    // archive begins behind it, and is handed to fill while open. The bytes are taken after Close,
    // because the central directory and the end record are not complete before it. The result
    // includes the prefix, so offsets found in it count from the start of the prefix.
    std::string Write(const std::function<void(TZipFile&)>& fill, const std::string& prefix = {}) {
        TMemoryStream stream(prefix);
        stream.Seek(0, soEnd);
        TZipFile zip(FileSystem);
        zip.Open(stream, zmWrite);
        fill(zip);
        zip.Close();
        Bytes = stream.Bytes();
        return Bytes;
    }
};

// Opens Bytes for reading from position Start and hands the archive over.
void ReadArchive(const std::string& bytes, const std::function<void(TZipFile&)>& use, std::u16string password = {},
                 std::int64_t start = 0) {
    // The file system and the stream are declared before the archive, so they are destroyed after
    // it; the archive works on both until its destructor has run.
    TMemoryZipFileSystem fileSystem;
    TMemoryStream stream(bytes);
    // The position at Open marks where the archive begins. With a prefix of 37 bytes, start is 37
    // and the offsets stored in the records are counted from there.
    stream.Seek(start, soBeginning);
    TZipFile zip(fileSystem);
    zip.SetPassword(std::move(password));
    zip.Open(stream, zmRead);
    use(zip);
}

// Opens the archive anew for each call and reads one entry by name into memory. Exceptions from
// opening and from reading pass through, which is what EXPECT_THROW and MessageOf rely on.
std::string Entry(const std::string& bytes, const std::u16string& name, const std::u16string& password = {}) {
    std::string out;
    ReadArchive(bytes, [&](TZipFile& zip) { zip.Read(name, out); }, password);
    return out;
}

// Runs the action and gives the message of the E it raised; classes derived from E count as E.
// Both other outcomes record a test failure and return a marker, "?" for another exception and "-"
// for none, so the caller's comparison fails visibly as well. The failure does not end the test,
// so the remaining cases of a table still run.
template <class E>
std::u16string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.Message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another exception: " << e.what();
        return u"?";
    }
    ADD_FAILURE() << "no exception";
    return u"-";
}

// Each line has 21 fixed bytes and the digits of its number, 3000 * 21 + 10890 = 73890 bytes in
// all. That is more than 64 KiB, so reading it needs more than one filling of a 64 KiB buffer, and
// its repetitions make deflate clearly shorter than storing.
const std::string kText = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i) + " of the report\r\n";
    return s;
}();

}  // namespace

// ---- the cipher

TEST(ZipEncryption, HeaderCarriesTheCrcAndOnlyTheRightPasswordOpensIt) {
    // The four bytes differ from one another, so a check that used the wrong one would show. The
    // byte that counts is the top one, 0xA1.
    const std::uint32_t crc = 0xA1B2C3D4;
    TZipBasicEncryptionHeader header;
    TZipBasicEncryptionEngine encoder;
    encoder.CreateHeader(header, "secret", crc);
    EXPECT_TRUE(encoder.Ready());

    // The decoder gets nothing from the encoder but the header bytes; it has to reach the same key
    // state from the password and those twelve bytes alone.
    TZipBasicDecryptionEngine decoder;
    ASSERT_TRUE(decoder.VerifyHeader(header, "secret", crc));
    // The data continues with the keys both sides reached.
    const std::string plain = "the report's bytes \x00\xff and more";
    // The bytes go through Encode one by one and in order, because every byte of the plain data
    // changes the keys used for the next. Encoding out of order or twice would put the two sides
    // out of step.
    std::string cipher;
    for (const char c : plain) cipher.push_back(static_cast<char>(encoder.Encode(static_cast<std::uint8_t>(c))));
    EXPECT_NE(cipher, plain);
    // DecodeBuffer works in place, so it gets a copy and the cipher text stays as it was.
    std::string back = cipher;
    decoder.DecodeBuffer(back.data(), std::int64_t(back.size()));
    EXPECT_EQ(back, plain);

    // Only byte 11 is compared: a check value differing in bits 16-23 only
    // still verifies, one differing in bits 24-31 does not.
    EXPECT_TRUE(TZipBasicDecryptionEngine().VerifyHeader(header, "secret", crc ^ 0x00FF0000));
    // 0xA1B2C3D4 ^ 0x01000000 is 0xA0B2C3D4, whose top byte no longer matches, while ^ 0x00FF0000
    // in the check before gives 0xA14DC3D4 and leaves 0xA1 in place. Each check uses a fresh
    // engine, since a verification moves the keys.
    EXPECT_FALSE(TZipBasicDecryptionEngine().VerifyHeader(header, "secret", crc ^ 0x01000000));

    // Other passwords pass about once in 256 tries.
    int accepted = 0;
    for (int i = 0; i < 4096; ++i)
        accepted += TZipBasicDecryptionEngine().VerifyHeader(header, "wrong" + std::to_string(i), crc);
    // 4096 / 256 = 16 acceptances are expected, with a standard deviation of about 4, and the
    // header is random, so the bounds are wide. The lower one notices a check of more than one
    // byte: two bytes would accept about 4096 / 65536 = 0.06. The upper one notices a check that
    // compares fewer bits.
    EXPECT_GT(accepted, 2);
    EXPECT_LT(accepted, 45);
}

TEST(ZipEncryption, HeadersDifferAndAssertionsGuardTheOrder) {
    TZipBasicEncryptionHeader a, b;
    TZipBasicEncryptionEngine first, second;
    first.CreateHeader(a, "pw", 1);
    second.CreateHeader(b, "pw", 1);
    // Password and check value are the same for both headers, so only the random bytes can make
    // them differ. The comparison stops after ten bytes to leave out the end of the header, where
    // the check byte lies.
    EXPECT_NE(std::memcmp(a, b, 10), 0);

    // Each action builds its own engine or stream and runs only when MessageOf calls it, so the
    // cases share no state. DecodeBuffer reports with the text of Decode, and both stream classes
    // refuse the direction they do not serve.
    const std::pair<std::function<void()>, std::u16string> cases[] = {
        {[] { TZipBasicEncryptionHeader h; TZipBasicEncryptionEngine().CreateHeader(h, "", 0); },
         u"TZipBasicEncryptionEngine.CreateHeader: need a passphrase"},
        {[] { TZipBasicEncryptionEngine().Encode(1); }, u"TZipBasicEncryptionEngine.Encode: must call CreateHeader first"},
        {[] { TZipBasicDecryptionEngine().Decode(1); },
         u"TZipBasicDecryptionEngine.Decode: must successfully call VerifyHeader first"},
        {[] { std::uint8_t b[2]; TZipBasicDecryptionEngine().DecodeBuffer(b, 2); },
         u"TZipBasicDecryptionEngine.Decode: must successfully call VerifyHeader first"},
        {[] { TMemoryStream s; TZipBasicEncryptionStream e(s, 0, "p"); char c; e.Read(&c, 1); },
         u"TZipBasicEncryptionStream.Read: the stream is write-only"},
        {[] { TMemoryStream s(std::string(20, 'x')); TZipBasicDecryptionStream d(s, 0, "p"); char c; d.Read(&c, 1); },
         u"TZipBasicDecryptionStream.Read: the stream header has not been verified"},
        {[] { TMemoryStream s; TZipBasicDecryptionStream d(s, 0, "p"); d.Write("x", 1); },
         u"TZipBasicDecryptionStream.Write: the stream is read-only"},
    };
    for (const auto& [action, text] : cases) {
        // Only the start of the message is compared, so text that an assertion adds behind its
        // message does not matter here.
        const std::u16string message = MessageOf<EAssertionFailed>(action);
        EXPECT_TRUE(message.starts_with(text)) << Utf16ToUtf8(message);
    }
}

// The constructor of the encryption stream writes the header at once, so the size is 2 + 12 before
// any data is written. The cipher adds nothing to the data itself: 7 + 5 bytes in two writes make
// 12 more. The inner block ends the stream before the target is moved back.
TEST(ZipEncryption, StreamsRoundTripAndAFailedCheckPutsTheSourceBack) {
    TMemoryStream target(std::string("ab"));
    target.Seek(0, soEnd);
    {
        TZipBasicEncryptionStream out(target, 0x11223344, "Päss");
        EXPECT_EQ(target.Size(), 2 + 12);
        out.WriteBuffer("hello, ", 7);
        out.WriteBuffer("world", 5);
    }
    EXPECT_EQ(target.Size(), 2 + 12 + 12);

    target.Seek(2, soBeginning);
    // The password is right and only the check value differs: its top byte is 0x55 where the
    // header carries 0x11. The refusal is therefore certain and not a matter of the one chance in
    // 256 that a wrong password has.
    TZipBasicDecryptionStream wrong(target, 0x55223344, "Päss");
    EXPECT_FALSE(wrong.IsValid());
    // The second decryption stream is made without another Seek, so it depends on this: had the
    // failed one left the position behind the header, the next would take the first twelve data
    // bytes for a header.
    EXPECT_EQ(target.Position(), 2);

    TZipBasicDecryptionStream right(target, 0x11223344, "Päss");
    ASSERT_TRUE(right.IsValid());
    char text[12];
    right.ReadBuffer(text, 12);
    EXPECT_EQ(std::string(text, 12), "hello, world");
}

// ---- the writer's records

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAndItsComment) {
    // The smallest archive has 4 + 18 = 22 bytes: the signature and fields that are all zero,
    // since there are no entries, no directory and no comment.
    TArchive a;
    EXPECT_EQ(a.Write([](TZipFile&) {}), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    const std::string bytes = a.Write([](TZipFile& z) { z.SetComment(u"Größe"); });
    ASSERT_EQ(bytes.size(), 22u + 7);
    // The comment has five characters but seven bytes, as ö and ß take two each in UTF-8; the
    // length field counts bytes.
    EXPECT_EQ(LE16(bytes, 20), 7);
    // The literal is split before the last letter because e is a hexadecimal digit and would
    // otherwise be taken into the escape \x9F.
    EXPECT_EQ(bytes.substr(22), "Gr\xC3\xB6\xC3\x9F" "e");
    ReadArchive(bytes, [](TZipFile& z) {
        EXPECT_EQ(z.FileCount(), 0);
        EXPECT_EQ(z.Comment(), u"Größe");
    });
}

namespace {

// Fills the buffer with 0, 37, 74, 111 and so on, modulo 256, and starts over at each call.
// Entries with the same password and CRC then get equal headers, so a test that compares the
// headers of two entries must not use it.
void CountingRandom(std::uint8_t* buffer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(i * 37);
}

// Repeatable header bytes for one test: a wrong password then fails the
// one-byte header check every time, not 255 times in 256.
struct TFixedZipRandom {
    // The hook is one global for the whole program. The destructor clears it even when an ASSERT
    // leaves the test early, so the next test gets random headers again. It sets null and not the
    // earlier value, so two guards must not be nested: the end of the inner one would end the
    // outer one's effect too.
    TFixedZipRandom() { ZipRandomHook = &CountingRandom; }
    ~TFixedZipRandom() { ZipRandomHook = nullptr; }
    // A copy would clear the hook in its destructor while the first guard is still in use, so
    // copying is ruled out.
    TFixedZipRandom(const TFixedZipRandom&) = delete;
    TFixedZipRandom& operator=(const TFixedZipRandom&) = delete;
};

}  // namespace

// Checks each field at its fixed offset in the local header, walks the extra fields, and then
// computes where the central directory and the end record must lie. The offsets come from the
// lengths in the records and not from a search, so a stray byte between two records is noticed.
TEST(ZipWriter, EntryRecordsCarryVersionsFlagsExtraFieldsAndSizes) {
    TFixedZipRandom fixedHeaders;
    struct TCase {
        const char* Label;
        std::u16string Password;
        std::uint16_t Method;
        std::uint16_t Flag;
    };
    const TCase cases[] = {
        {"deflated", u"", 8, 0x0800},
        {"stored", u"", 0, 0x0800},
        {"deflated with password", u"PW", 8, 0x0801},
        {"stored with password", u"PW", 0, 0x0801},
    };
    const std::u16string name = u"Bericht Übersicht.txt";
    const std::string rawName = Utf16ToUtf8(name);
    // Carries the compressed size of the plain deflated entry over to the case with a password,
    // which must be exactly 12 bytes longer. The deflated case without a password therefore has to
    // stay ahead of it in the table.
    std::uint32_t plainDeflated = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TArchive a;
        const std::string b = a.Write([&](TZipFile& z) {
            z.SetPassword(c.Password);
            z.Add(kText, name, c.Method);
        });
        ASSERT_EQ(LE32(b, 0), 0x04034B50u);
        EXPECT_EQ(LE16(b, 4), 20);             // version needed
        EXPECT_EQ(LE16(b, 6), c.Flag);         // no data descriptor, even encrypted
        EXPECT_EQ(LE16(b, 8), c.Method);
        // The upper half is the date, (2026 - 1980) << 9 | 12 << 5 | 12 = 0x5D8C, and the lower
        // half the time, 12 << 11 = 0x6000.
        EXPECT_EQ(LE32(b, 10), 0x5D8C6000u);   // 2026-12-12 12:00:00
        EXPECT_EQ(LE32(b, 14), ZCrc(kText));   // rewritten after the data
        const std::uint32_t compressed = LE32(b, 18);
        EXPECT_EQ(LE32(b, 22), kText.size());
        ASSERT_EQ(LE16(b, 26), rawName.size());
        const std::size_t extraLength = LE16(b, 28);
        EXPECT_EQ(b.substr(30, rawName.size()), rawName);

        // 0x7075 with the CRC of the UTF-8 name itself, then 0x000A.
        const std::string extra = b.substr(30 + rawName.size(), extraLength);
        // Each field has a head of 4 bytes. The name field adds a version byte, a CRC of 4 bytes
        // and the name; the NTFS field adds 32 bytes.
        ASSERT_EQ(extraLength, 4 + 5 + rawName.size() + 4 + 32);
        EXPECT_EQ(LE16(extra, 0), 0x7075);
        EXPECT_EQ(LE16(extra, 2), rawName.size() + 5);
        EXPECT_EQ(extra[4], 1);
        EXPECT_EQ(LE32(extra, 5), ZCrc(rawName));
        EXPECT_EQ(extra.substr(9, rawName.size()), rawName);
        // The first field ends after 4 bytes of head, 1 of version, 4 of CRC and the name, hence 9
        // plus the length of the name.
        const std::string ntfs = extra.substr(9 + rawName.size());
        EXPECT_EQ(LE16(ntfs, 0), 0x000A);
        EXPECT_EQ(LE16(ntfs, 2), 32);
        EXPECT_EQ(LE32(ntfs, 4), 0u);
        EXPECT_EQ(LE16(ntfs, 8), 1);
        EXPECT_EQ(LE16(ntfs, 10), 24);
        // 2026-12-12 12:00 UTC as FILETIME, for all three times.
        for (int t = 0; t < 3; ++t) EXPECT_EQ(LE32(ntfs, 12 + 8 * t) | std::uint64_t(LE32(ntfs, 16 + 8 * t)) << 32, 0x1DD8A305039A000ull) << t;

        const std::size_t dataStart = 30 + rawName.size() + extraLength;
        const std::size_t central = dataStart + compressed;
        ASSERT_EQ(LE32(b, central), 0x02014B50u) << "the central directory follows the data directly";
        EXPECT_EQ(std::uint8_t(b[central + 4]), 20);  // made by 2.0
        EXPECT_EQ(std::uint8_t(b[central + 5]), 10);  // host NTFS
        // The 26 bytes from the version needed to the length of the extra field have the same
        // layout in both records, at 4 in the local header and at 6 in the central one. One
        // comparison therefore covers flags, method, time, CRC, sizes and lengths, and shows that
        // the local header was brought up to date after the data.
        EXPECT_EQ(b.substr(central + 6, 26), b.substr(4, 26));
        EXPECT_EQ(LE32(b, central + 42), 0u);  // local header offset
        EXPECT_EQ(LE32(b, b.size() - 22), 0x06054B50u);
        // The directory offset stands at byte 16 of the 22-byte end record, which is 6 bytes
        // before the end as long as the archive has no comment.
        EXPECT_EQ(LE32(b, b.size() - 6), central);

        const std::string data = b.substr(dataStart, compressed);
        if (c.Password.empty()) {
            EXPECT_EQ(c.Method == 8 ? Inflate(data) : data, kText);
            if (c.Method == 8) plainDeflated = compressed;
        } else {
            // The 12 header bytes on top of what the method makes.
            EXPECT_EQ(compressed, (c.Method == 8 ? plainDeflated : kText.size()) + 12);
            EXPECT_EQ(data.find("line 1 of"), std::string::npos) << "stored entries are enciphered too";
            EXPECT_EQ(Entry(b, name, u"PW"), kText);
            EXPECT_EQ(MessageOf<EZIPInvalidPassword>([&] { Entry(b, name, u"pw"); }), u"ZIP: Invalid Password");
        }
    }
}

TEST(ZipRecords, TimesConvertWithoutDrift) {
    // 2026-12-12 10:20:30 and 1980-01-01 00:00:02, as python's datetime
    // counts them from 1601 and as the MS-DOS fields hold them.
    struct TCase {
        double DateTime;
        std::uint64_t FileTime;
        std::uint32_t Dos;
    };
    // 46368 and 29221 are days since 1899-12-30. The seconds are even because MS-DOS times count
    // in steps of two: 10:20:30 is 10 << 11 | 20 << 5 | 15 = 0x528F, and the two seconds of the
    // second case are stored as 1. An odd second would not survive the way back.
    const TCase cases[] = {
        {46368.0 + (10 * 3600 + 20 * 60 + 30) / 86400.0, 0x01DD8A2269D3EB00ull, 0x5D8C528F},
        {29221.0 + 2 / 86400.0, 0x01A8E79FE306AD00ull, 0x00210001},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(DateTimeToFileTime(c.DateTime), c.FileTime);
        // The tolerance is in days: 1e-9 of a day is about 86 microseconds, which leaves room for
        // the rounding of a double but not for a lost second.
        EXPECT_NEAR(FileTimeToDateTime(c.FileTime), c.DateTime, 1e-9);
        EXPECT_EQ(DateTimeToDosDateTime(c.DateTime), c.Dos);
        EXPECT_NEAR(DosDateTimeToDateTime(c.Dos), c.DateTime, 1e-9);
    }
    EXPECT_EQ(DosDateTimeToDateTime(0), 0.0) << "month 0 is no date";
    EXPECT_EQ(DateTimeToDosDateTime(0), 0x00210000u) << "before 1980: its first day";
}

// Both entries have the same data, CRC and password, so the random part of the header is the only
// thing that can differ. No fixed random bytes are set here, as they would make the two headers
// equal.
TEST(ZipWriter, TwoEncryptedEntriesGetDifferentHeaders) {
    TArchive a;
    const std::string b = a.Write([](TZipFile& z) {
        z.SetPassword(u"PW");
        z.Add(std::string("same"), u"a", 0);
        z.Add(std::string("same"), u"b", 0);
    });
    std::vector<std::string> headers;
    ReadArchive(b, [&](TZipFile& z) {
        for (const PZipHeader h : z.FileInfos()) {
            EXPECT_EQ(h->CompressedSize, 4u + 12);
            // The data begins after the 30 fixed bytes, the name and the extra field. The lengths
            // are taken from the central record, which works because this writer gives both
            // records the same name and extra field.
            const std::size_t data = h->LocalHeaderOffset + 30 + h->FileNameLength + h->ExtraFieldLength;
            headers.push_back(b.substr(data, 10));
        }
    });
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_NE(headers[0], headers[1]);
}

TEST(ZipWriter, ArchiveCommentsAreCutAtByteLimitOnACharacterBoundary) {
    struct TCase {
        const char* Label;
        std::u16string Text;
        bool Utf8;
        std::size_t Bytes;
    };
    std::u16string euros(30000, u'€');                  // 3 bytes each in UTF-8
    std::u16string ascii(70000, u'x');
    std::u16string report = std::u16string(60000, u'r') + u"...";
    // The limit is the largest value of the 16-bit length field. A euro sign takes three bytes, so
    // 65535 / 3 = 21845 of them fit; the last case has 60003 bytes and stays whole.
    const TCase cases[] = {
        {"70,000 ASCII", ascii, true, 65535},
        {"multi-byte", euros, true, 65535 / 3 * 3},
        {"code page 437", ascii, false, 65535},
        {"report comment", report, true, 60003},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TArchive a;
        const std::string b = a.Write([&](TZipFile& z) {
            z.SetUTF8Support(c.Utf8);
            z.Add(std::string("x"), u"x.txt");
            z.SetComment(c.Text);
        });
        // The length field is the last one of the end record, directly before the comment, so it
        // is found by counting back the expected comment and two more bytes. A comment of another
        // length would make this read different bytes.
        EXPECT_EQ(LE16(b, b.size() - c.Bytes - 2), c.Bytes);
        // The writer's own reader finds the end record again.
        ReadArchive(b, [&](TZipFile& z) {
            // Size() counts characters while the limit is in bytes: 65535 bytes of euro signs are
            // 21845 characters, and in the other cases one byte is one character.
            EXPECT_EQ(z.Comment().size(), c.Utf8 && c.Text[0] == u'€' ? c.Bytes / 3 : c.Bytes);
            EXPECT_EQ(z.Comment(), c.Text.substr(0, z.Comment().size()));
        });
    }
}

// With UTF-8 switched off the raw name and comments are in code page 437, where Ä is 0x8E and ü is
// 0x81. The entry comment has a 16-bit length too, so 70000 characters are cut to 65535.
TEST(ZipWriter, EntryCommentsAndNamesInCodePage437) {
    TArchive a;
    const std::string b = a.Write([](TZipFile& z) {
        z.SetUTF8Support(false);
        z.Add(std::string("1"), u"Äpfel.txt");
        z.Add(std::string("2"), u"日本.txt");
        z.SetFileComment(0, u"ü comment");
        z.SetFileComment(1, std::u16string(70000, u'c'));
    });
    EXPECT_EQ(LE16(b, 6), 0) << "no UTF-8 flag";
    EXPECT_EQ(b.substr(30, 9), "\x8E" "pfel.txt");
    ReadArchive(b, [](TZipFile& z) {
        EXPECT_FALSE(z.UTF8Support());
        // The Unicode path field gives back what code page 437 cannot hold.
        EXPECT_EQ(z.FileNames(), (TStringArray{u"Äpfel.txt", u"日本.txt"}));
        EXPECT_EQ(z.FileInfos()[0]->FileComment, u"ü comment");
        EXPECT_EQ(z.FileInfos()[1]->FileCommentLength, 65535);
        EXPECT_EQ(z.FileInfos()[0]->FileCommentRAW, "\x81 comment");
    });
}

// ---- reading

TEST(ZipReader, ArchiveAfterOtherBytesUsesOffsetsFromItsStart) {
    const std::string prefix = "a self-extracting stub of some length";
    TArchive a;
    const std::string b = a.Write(
        [](TZipFile& z) {
            z.Add(std::string("first"), u"1.txt");
            z.Add(kText, u"2.txt");
        },
        prefix);
    ASSERT_EQ(b.substr(0, prefix.size()), prefix);
    // The directory offset in the end record counts from the start of the archive, not of the
    // stream, so the length of the prefix has to be added to reach the first central record.
    EXPECT_EQ(LE32(b, b.size() - 6) + prefix.size(), b.find(std::string("PK\x01\x02", 4)));
    ReadArchive(
        b,
        [](TZipFile& z) {
            // The second entry is read before the first, so the reader has to seek by the offsets
            // for each entry and cannot depend on reading in order.
            std::string bytes;
            z.Read(u"2.txt", bytes);
            EXPECT_EQ(bytes, kText);
            z.Read(u"1.txt", bytes);
            EXPECT_EQ(bytes, "first");
        },
        {}, std::int64_t(prefix.size()));
}

TEST(ZipReader, ExtraFieldsAreSkippedByTheirSize) {
    // A Unicode path field of an unknown version and one with a CRC of
    // another name come before the NTFS times; none of them is taken, and
    // the walk still reaches the NTFS field.
    auto unicode = [](std::uint8_t version, std::uint32_t crc, const std::string& text) {
        // Builds a Unicode path field whose size, the text plus 5, covers the version byte and the
        // CRC, so the field itself is well formed and a reader that ignores it can still step over
        // it.
        std::string f;
        PutLE16(f, 0x7075);
        PutLE16(f, std::uint16_t(text.size() + 5));
        f.push_back(char(version));
        PutLE32(f, crc);
        return f + text;
    };
    std::string extra = unicode(2, ZCrc("plain.txt"), "wrong-version") + unicode(1, 7, "wrong-crc");
    PutLE16(extra, 0x000A);
    PutLE16(extra, 32);
    PutLE32(extra, 0);
    PutLE16(extra, 1);
    PutLE16(extra, 24);
    // The field holds the times in the order changed, accessed, created, in steps of 100
    // nanoseconds. The three values differ, the second being one second after the first, so times
    // taken in the wrong order would show.
    const std::uint64_t ft[3] = {133000000000000000ull, 133000000010000000ull, 132000000000000000ull};
    for (const std::uint64_t t : ft) PutLE64(extra, t);
    // The field claims 40 bytes with nothing behind it. The reader has to stop there and still
    // keep the times it has already taken.
    PutLE16(extra, 0x5455);  // an unknown field that runs past the end
    PutLE16(extra, 40);

    TArchive a;
    const std::string b = a.Write([&](TZipFile& z) {
        TZipHeader h;
        h.FileName = u"plain.txt";
        h.FileNameRAW = "plain.txt";
        h.CompressionMethod = 8;
        h.ExtraField = extra;
        TMemoryStream data(kText);
        z.Add(data, h);
    });
    ReadArchive(b, [&](TZipFile& z) {
        const TZipHeader& h = *z.FileInfos()[0];
        EXPECT_EQ(h.FileName, u"plain.txt");
        EXPECT_DOUBLE_EQ(h.TimeChange, FileTimeToDateTime(ft[0]));
        EXPECT_DOUBLE_EQ(h.TimeAccess, FileTimeToDateTime(ft[1]));
        EXPECT_DOUBLE_EQ(h.TimeCreate, FileTimeToDateTime(ft[2]));
    });
    EXPECT_EQ(Entry(b, u"plain.txt"), kText);
}

// The flags 0x0808 are bit 3 for the descriptor and bit 11 for UTF-8 names. Sizes and CRC then
// have to come from the central directory, since the local header holds zeros. The data of each
// entry ends with its own name, so reading one entry for the other would be noticed.
TEST(ZipReader, EntriesWithDataDescriptorsReadToTheirEnd) {
    // Streamed entries: flag bit 3, zeros in the local header, descriptor
    // after the data; the next entry follows the descriptor.
    for (const std::uint16_t method : {0, 8}) {
        SCOPED_TRACE(method);
        TArchive a;
        const std::string b = a.Write([&](TZipFile& z) {
            for (const char16_t* name : {u"one", u"two"}) {
                TZipHeader h;
                h.Flag = 0x0808;
                h.FileName = name;
                h.FileNameRAW = Utf16ToUtf8(name);
                h.CompressionMethod = method;
                TMemoryStream data(kText + Utf16ToUtf8(name));
                z.Add(data, h);
            }
        });
        EXPECT_EQ(LE32(b, 14), 0u);
        EXPECT_EQ(LE32(b, 22), 0u);
        EXPECT_NE(b.find(std::string("PK\x07\x08", 4)), std::string::npos);
        EXPECT_EQ(Entry(b, u"one"), kText + "one");
        EXPECT_EQ(Entry(b, u"two"), kText + "two");
    }
}

TEST(ZipReader, IndexOfIsCaseSensitive) {
    TArchive a;
    const std::string b = a.Write([](TZipFile& z) {
        z.Add(std::string("lower"), u"report.txt");
        z.Add(std::string("upper"), u"Report.txt");
        // The lookup is used while the archive is still open for writing, so it has to cover
        // entries added a moment ago.
        EXPECT_EQ(z.IndexOf(u"Report.txt"), 1);
    });
    ReadArchive(b, [](TZipFile& z) {
        EXPECT_EQ(z.IndexOf(u"report.txt"), 0);
        EXPECT_EQ(z.IndexOf(u"Report.txt"), 1);
        EXPECT_EQ(z.IndexOf(u"REPORT.TXT"), -1);
        std::string bytes;
        z.Read(u"Report.txt", bytes);
        EXPECT_EQ(bytes, "upper");
    });
}

TEST(ZipReader, ReadWriteAddsAfterTheOldEntries) {
    TArchive a;
    a.Write([](TZipFile& z) { z.Add(std::string("old"), u"old.txt"); });
    TMemoryZipFileSystem fs;
    TMemoryStream stream(a.Bytes);
    {
        // The archive is not closed by hand: leaving the block destroys it, which writes the new
        // directory. Only after that do the bytes of the stream form a complete archive with both
        // entries.
        TZipFile z(fs);
        z.Open(stream, zmReadWrite);
        z.Add(std::string("new"), u"new.txt");
        z.SetComment(u"both");
    }
    EXPECT_EQ(Entry(stream.Bytes(), u"old.txt"), "old");
    EXPECT_EQ(Entry(stream.Bytes(), u"new.txt"), "new");
    ReadArchive(stream.Bytes(), [](TZipFile& z) { EXPECT_EQ(z.Comment(), u"both"); });
}

TEST(ZipReader, AnArchiveInMemoryIsInflatedInPlaceEvenWhileItGrows) {
    std::string data;
    // Multiplying and reducing scatters the numbers, so the lines repeat in their words but not in
    // their digits. The data deflates, yet stays large enough to need many reads. The largest
    // product, 39999 * 7919, still fits an int.
    for (int i = 0; i < 40000; ++i) data += "entry line " + std::to_string(i * 7919 % 100003) + "\r\n";
    TArchive a;
    a.Write([&](TZipFile& z) {
        z.Add(data, u"big.txt");
        z.Add(std::string("small"), u"small.txt");
    });
    TMemoryZipFileSystem fs;
    // Counts the bytes fetched through its Read, which tells inflating from the archive's own
    // memory apart from copying the data out first.
    TCountingMemoryStream stream(a.Bytes);
    TZipFile z(fs);
    z.Open(stream, zmReadWrite);
    std::unique_ptr<TStream> entry;
    TZipHeader local;
    z.Read(0, entry, local);
    // The compressed bytes are not copied out of the archive's memory.
    stream.BytesRead = 0;
    std::string got(data.size(), '\0');
    entry->ReadBuffer(got.data(), 100000);
    EXPECT_EQ(stream.BytesRead, 0);
    // Entries added meanwhile move the archive's bytes to larger memory;
    // the entry stream reads on from the new place. (That the inflater
    // keeps no pointer into the old place between reads is shown by the
    // decompression stream's own test, which overwrites it.)
    const std::size_t before = stream.Bytes().capacity();
    // A changed capacity shows that the string has moved to a new allocation, which is the event
    // under test. Each stored entry adds more than 70000 bytes, so it takes few rounds, and the
    // loop needs no assumption about how the string grows.
    for (int i = 0; stream.Bytes().capacity() == before; ++i)
        z.Add(std::string(70000, char('a' + i % 26)), u"added" + Utf8ToUtf16(std::to_string(i)), 0);
    entry->ReadBuffer(got.data() + 100000, std::int64_t(data.size()) - 100000);
    char byte;
    EXPECT_EQ(entry->Read(&byte, 1), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of several hundred
    // thousand bytes.
    EXPECT_TRUE(got == data);
    EXPECT_EQ(stream.BytesRead, 0);
    std::string small;
    z.Read(1, small);
    EXPECT_EQ(small, "small");
}

// ---- damaged data

namespace {

// Where an entry's stored bytes lie: after its local header, name and extra
// fields, as long as the central directory says.
struct TDataSpan {
    std::size_t Start = 0;
    std::size_t Size = 0;
};

// Walks the central directory from its first signature: a record is 46 bytes plus the lengths of
// its name, extra field and comment. The size comes from the central record because a streamed
// entry has zeros in the local header, and the start uses the lengths of the local header because
// its extra field may differ from the central one. The archive must not contain the signature
// before its directory, and entry must exist, as neither is checked.
TDataSpan DataOf(const std::string& archive, std::size_t entry) {
    std::size_t central = archive.find(std::string("PK\x01\x02", 4));
    for (std::size_t i = 0; i < entry; ++i)
        central += 46 + LE16(archive, central + 28) + LE16(archive, central + 30) + LE16(archive, central + 32);
    const std::size_t local = LE32(archive, central + 42);
    return {local + 30 + LE16(archive, local + 26) + LE16(archive, local + 28), LE32(archive, central + 20)};
}

// Raw inflate with zlib, or nothing when the data does not inflate.
std::optional<std::string> InflateOrNothing(std::string_view data) {
    // Does the work of Inflate without its expectations, because here a stream that does not
    // decode is an ordinary answer and not a test failure.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The result is kept so that total_out can be read and inflateEnd can free the state before
    // either return. A stream that ends early or needs more than 1 MiB also counts as not
    // inflating.
    const int result = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (result != Z_STREAM_END) return std::nullopt;
    return out;
}

// The archive with one byte of an entry's plain data changed, chosen so that
// the data still decodes (zlib says so for deflated data): only the CRC-32
// can tell.
std::string DamagedButDecodable(const std::string& archive, std::size_t entry, const std::string& original) {
    // Tries one flipped bit at a time from the middle of the data onward until the damage passes
    // everything except a checksum. For deflated data this means that zlib accepts the stream and
    // gives other bytes of the same length, so the size checks cannot refuse it either.
    const TDataSpan span = DataOf(archive, entry);
    for (std::size_t at = span.Start + span.Size / 2; at < span.Start + span.Size; ++at) {
        std::string damaged = archive;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
        // Stored data decodes whatever its bytes are, enciphered or not, so the first flip will
        // do. The method is read from the first entry's local header, so all entries of the
        // archive have to share it; deflated entries must not be enciphered, since zlib could not
        // judge their bytes.
        if (LE16(archive, 8) == 0) return damaged;
        const auto inflated = InflateOrNothing(std::string_view(damaged).substr(span.Start, span.Size));
        if (inflated && inflated->size() == original.size() && *inflated != original) return damaged;
    }
    ADD_FAILURE() << "no damage that still decodes";
    return archive;
}

// 40 * 7 fixed bytes and 114 digits, 394 bytes in all: short enough to repeat a whole open and
// read for each damaged byte.
const std::string kShortText = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "entry " + std::to_string(i * i) + ";";
    return s;
}();

}  // namespace

TEST(ZipReader, NoDamagedByteOfAnEntryPassesAsItsData) {
    // Every byte of the stored data changed in turn: reading the entry
    // either raises or gives the original bytes, never others, and the
    // CRC-32 is what refuses the damage the other layers let through.
    TFixedZipRandom fixedHeaders;
    struct TCase {
        const char* Label;
        std::u16string Password;
        std::uint16_t Method;
        std::uint16_t Flag;
    };
    const TCase cases[] = {
        {"stored", u"", 0, 0x0800},
        {"deflated", u"", 8, 0x0800},
        {"stored with password", u"PW", 0, 0x0801},
        {"deflated with password", u"PW", 8, 0x0801},
        {"stored with a data descriptor", u"", 0, 0x0808},
        {"deflated with a data descriptor and password", u"PW", 8, 0x0809},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TArchive a;
        const std::string b = a.Write([&](TZipFile& z) {
            z.SetPassword(c.Password);
            TZipHeader h;
            h.Flag = c.Flag;
            h.FileName = u"e.txt";
            h.FileNameRAW = "e.txt";
            h.CompressionMethod = c.Method;
            TMemoryStream data(kShortText);
            z.Add(data, h);
        });
        // The undamaged archive has to read well first; otherwise a refusal in the loop would say
        // nothing about the damage.
        ASSERT_EQ(Entry(b, u"e.txt", c.Password), kShortText);
        const TDataSpan span = DataOf(b, 0);
        int crcRefusals = 0;
        for (std::size_t at = span.Start; at < span.Start + span.Size; ++at) {
            std::string damaged = b;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
            try {
                const std::string got = Entry(damaged, u"e.txt", c.Password);
                // A read that succeeds is allowed if the data is unchanged. The last byte of a
                // deflate stream, for example, can have unused bits behind the end code, and
                // flipping one of them changes nothing.
                EXPECT_EQ(got, kShortText) << "damage at " << at << " passed as data";
            } catch (const EZIPCorruptedFile& e) {
                // The CRC-32, or deflated data that ends before or after the entry's sizes.
                if (e.Message() == u"CRC error in zip file entry \"e.txt\"")
                    ++crcRefusals;
                else
                    EXPECT_EQ(e.Message(), u"The data of zip file entry \"e.txt\" does not match its sizes");
            } catch (const Exception&) {
                // The cipher's header check or inflate noticed it first.
            }
        }
        // Without this the test would also pass if other layers refused every damaged byte and the
        // CRC-32 were not compared at all.
        EXPECT_GT(crcRefusals, 0);
    }
}

TEST(ZipReader, TheReadThatCompletesADamagedEntryRaises) {
    TArchive a;
    const std::string good = a.Write([](TZipFile& z) {
        z.Add(kShortText, u"s.txt", 0);
        z.Add(std::string(), u"empty.txt", 0);
    });
    const std::string damaged = DamagedButDecodable(good, 0, kShortText);
    ReadArchive(damaged, [](TZipFile& z) {
        std::unique_ptr<TStream> stream;
        TZipHeader local;
        z.Read(0, stream, local);
        std::string bytes(kShortText.size(), '\0');
        // Everything but the last byte comes out; the last one completes the
        // entry and its CRC-32.
        stream->ReadBuffer(bytes.data(), std::int64_t(bytes.size()) - 1);
        // The check can run only when the last byte is known, so the error belongs to the read
        // that delivers it. Whoever stops one byte earlier has received unchecked data.
        EXPECT_THROW(stream->ReadBuffer(bytes.data(), 1), EZIPCorruptedFile);
        // From the start again, in one go.
        stream->Seek(0, soBeginning);
        EXPECT_THROW(stream->ReadBuffer(bytes.data(), std::int64_t(bytes.size())), EZIPCorruptedFile);
    });
    // An empty entry whose stored CRC-32 is not that of no bytes.
    std::string emptyDamaged = good;
    const std::size_t central = good.find(std::string("PK\x01\x02", 4));
    // The step to the second record leaves out the length of an entry comment, because the first
    // entry has none.
    const std::size_t secondCentral = central + 46 + LE16(good, central + 28) + LE16(good, central + 30);
    ASSERT_EQ(LE32(good, secondCentral + 16), 0u);
    // The CRC is changed at 16 in the central record and at 14 in the local header alike. If only
    // one were changed, the comparison of the two headers would refuse the entry and the check of
    // an entry without data would not be reached.
    emptyDamaged[secondCentral + 16] = 1;
    emptyDamaged[LE32(good, secondCentral + 42) + 14] = 1;
    EXPECT_EQ(Entry(good, u"empty.txt"), "");
    EXPECT_THROW(Entry(emptyDamaged, u"empty.txt"), EZIPCorruptedFile);
}

// ---- every read path: whole entries, entry streams, extraction

namespace {

// The archive is a file of the memory file system (read through the
// inflater's exchange buffer) or, for the paths "from memory", a memory
// stream (its bytes inflated in place).
enum class TReadPath { Bytes, Pieces1, Pieces256, Pieces65536, Extract, BytesFromMemory, Pieces1FromMemory,
                       Pieces256FromMemory };
// Lists each value of the enumeration; a new path has to be added here to be tested at all.
// PathName takes a value it does not know for "Extract", and ReadEntryBy reads one as a stream in
// pieces of 65,536, so both need a look as well.
constexpr TReadPath kReadPaths[] = {TReadPath::Bytes,           TReadPath::Pieces1,           TReadPath::Pieces256,
                                    TReadPath::Pieces65536,     TReadPath::Extract,           TReadPath::BytesFromMemory,
                                    TReadPath::Pieces1FromMemory, TReadPath::Pieces256FromMemory};

const char* PathName(TReadPath path) {
    switch (path) {
        case TReadPath::Bytes: return "Read(index, bytes)";
        case TReadPath::Pieces1: return "stream in pieces of 1";
        case TReadPath::Pieces256: return "stream in pieces of 256";
        case TReadPath::Pieces65536: return "stream in pieces of 65,536";
        case TReadPath::BytesFromMemory: return "Read(index, bytes) from a memory stream";
        case TReadPath::Pieces1FromMemory: return "stream in pieces of 1 from a memory stream";
        case TReadPath::Pieces256FromMemory: return "stream in pieces of 256 from a memory stream";
        default: return "Extract";
    }
}

bool ByteByByte(TReadPath path) { return path == TReadPath::Pieces1 || path == TReadPath::Pieces1FromMemory; }

// What one read path made of an entry: its bytes, or what it raised.
struct TPathResult {
    std::string Data;
    const TClassInfo* Class = nullptr;  // nil: nothing raised
    std::string Message;
    bool FileLeft = false;  // Extract raised and still left a file
};

// Opens the archive in the way the path asks for, reads one entry and turns an exception of the
// system into a result, so that a test can compare all paths in one loop. Other exceptions are not
// caught and end the test. When a stream raises midway, Data keeps the pieces read before it.
TPathResult ReadEntryBy(const std::string& archive, std::int32_t index, TReadPath path,
                        const std::u16string& password = {}) {
    TPathResult r;
    TMemoryZipFileSystem fs;
    fs.Files[u"/t/zip"] = archive;
    TMemoryStream memory(archive);
    const bool fromMemory = path == TReadPath::BytesFromMemory || path == TReadPath::Pieces1FromMemory ||
                            path == TReadPath::Pieces256FromMemory;
    try {
        TZipFile zip(fs);
        zip.SetPassword(password);
        if (fromMemory) {
            zip.Open(memory, zmRead);
        } else {
            zip.Open(u"/t/zip", zmRead);
        }
        if (path == TReadPath::Bytes || path == TReadPath::BytesFromMemory) {
            zip.Read(index, r.Data);
        } else if (path == TReadPath::Extract) {
            // Without folders the file gets the part of the name after the last slash. For a name
            // without one, find_last_of gives npos and adding 1 wraps to 0, so the whole name is
            // taken.
            const std::u16string name = zip.FileInfos()[std::size_t(index)]->FileName;
            zip.Extract(index, u"/out", false);
            const std::u16string file = u"/out/" + name.substr(name.find_last_of(u'/') + 1);
            r.Data = fs.Files.at(file);
        } else {
            const std::size_t piece = ByteByByte(path)                                                       ? 1
                                      : path == TReadPath::Pieces256 || path == TReadPath::Pieces256FromMemory ? 256
                                                                                                                : 65536;
            std::unique_ptr<TStream> stream;
            TZipHeader local;
            zip.Read(index, stream, local);
            std::vector<char> buffer(piece);
            // A read may give fewer bytes than asked for, so the loop goes on until one gives none
            // and appends just the count returned.
            for (std::int64_t n; (n = stream->Read(buffer.data(), std::int64_t(piece))) > 0;)
                r.Data.append(buffer.data(), std::size_t(n));
        }
    } catch (const Exception& e) {
        // The class description is kept instead of the exception, so that callers can ask
        // InheritsFrom after the handler has ended.
        r.Class = &e.ClassInfo();
        r.Message = e.what();
        // Looks for any file below the target and not just the expected name, so a partial file
        // left under another name is noticed too.
        for (const auto& [name, bytes] : fs.Files)
            if (name.starts_with(u"/out/")) r.FileLeft = true;
    }
    return r;
}

// Sizes around the 64 KiB of the exchange buffers.
std::string EntryBytes(std::size_t size, int kind) {
    // Kind 0 is one letter repeated, which deflates to almost nothing; kind 1 uses sixteen letters
    // and shrinks to about half; kind 2 uses all byte values and hardly shrinks. Together they
    // vary how much output a given amount of compressed input yields.
    if (kind == 0) return std::string(size, 'a');
    std::string s;
    // A linear congruential generator with a fixed start, so the same bytes come out in every run.
    // The multiplication wraps modulo 2^32, and the bytes are taken from bit 16 up because the low
    // bits of such a generator repeat after a short period.
    for (std::uint32_t x = 12345; s.size() < size;) {
        x = x * 1103515245u + 12345u;
        s += kind == 1 ? char('a' + (x >> 16) % 16) : char(x >> 16);
    }
    return s;
}

}  // namespace

TEST(ZipReader, EveryReadPathGivesTheWholeEntryAtEverySize) {
    // 65,537 bytes of "a" written by this archive came back short from the
    // raw deflate stream ("Stream read error" from Extract); python's
    // zipfile read them with a good CRC.
    TFixedZipRandom fixedHeaders;
    // The sizes lie at, one below and one above 64 KiB, and at and one above twice that, where a
    // reader that works in blocks can lose or repeat bytes. The sizes 0, 1 and 257 cover the empty
    // entry and those that fit a single block.
    const std::size_t sizes[] = {0, 1, 257, 65535, 65536, 65537, 131072, 131073};
    struct TForm {
        const char* Label;
        std::uint16_t Method;
        std::uint16_t Flag;
        std::u16string Password;
    };
    const TForm forms[] = {
        {"deflated", 8, 0x0800, u""},
        {"stored", 0, 0x0800, u""},
        {"deflated, data descriptor", 8, 0x0808, u""},
        {"deflated, password", 8, 0x0801, u"PW"},
        {"stored, data descriptor, password", 0, 0x0809, u"PW"},
    };
    for (const TForm& form : forms) {
        for (const std::size_t size : sizes) {
            // The other forms at the sizes where the stream used to lose bytes.
            if (form.Flag != 0x0800 && size != 0 && size != 65537) continue;
            // With the sizes skipped above, the two plain forms make 8 + 2 * 2 = 12 archives each
            // and the other three 2 + 2 = 4 each, so 36 archives go through the read paths. The
            // conditions keep the running time down; the size 65,537 is covered by each form with
            // each kind.
            for (const int kind : {0, 1, 2}) {
                if (kind != 0 && size != 65537 && size != 131073) continue;
                const std::string data = EntryBytes(size, kind);
                TArchive a;
                const std::string b = a.Write([&](TZipFile& z) {
                    z.SetPassword(form.Password);
                    // The entry under test lies between two others, so its local offset is not 0
                    // and bytes read beyond its end would come from a neighbour.
                    z.Add(std::string("before"), u"first.txt");
                    TZipHeader h;
                    h.Flag = form.Flag;
                    h.FileName = u"entry.bin";
                    h.FileNameRAW = "entry.bin";
                    h.CompressionMethod = form.Method;
                    TMemoryStream stream(data);
                    z.Add(stream, h);
                    z.Add(std::string("after"), u"last.txt");
                });
                for (const TReadPath path : kReadPaths) {
                    // Byte by byte: the small sizes and 65,537 bytes of "a".
                    if (ByteByByte(path) && size > 257 && (size != 65537 || kind != 0)) continue;
                    SCOPED_TRACE(::testing::Message() << form.Label << ", " << size << " bytes of kind " << kind << ", "
                                                    << PathName(path));
                    const TPathResult r = ReadEntryBy(b, 1, path, form.Password);
                    EXPECT_EQ(r.Message, "");
                    EXPECT_EQ(r.Data.size(), data.size());
                    EXPECT_TRUE(r.Data == data);
                }
            }
        }
    }
}

TEST(ZipReader, TheEntryStreamEndsAtTheEntrysSizeAndSeeksWithinIt) {
    // 70,000 bytes exceed one block of 64 KiB, so the positions sought below lie in different
    // blocks.
    const std::string data = EntryBytes(70000, 1);
    for (const std::uint16_t method : {0, 8}) {
        SCOPED_TRACE(method);
        TArchive a;
        const std::string b = a.Write([&](TZipFile& z) {
            z.Add(data, u"e.bin", method);
            z.Add(std::string("the next entry's bytes"), u"next.bin", 0);
        });
        ReadArchive(b, [&](TZipFile& z) {
            std::unique_ptr<TStream> s;
            TZipHeader local;
            z.Read(0, s, local);
            EXPECT_EQ(local.UncompressedSize, data.size());
            EXPECT_EQ(s->Size(), std::int64_t(data.size()));
            EXPECT_EQ(s->Position(), 0);
            // Asks for 100 bytes more than the entry has. A stored entry is followed directly by
            // the next one, so a stream without its own end would return bytes of that entry.
            std::string all(data.size() + 100, '\0');
            EXPECT_EQ(s->Read(all.data(), std::int64_t(all.size())), std::int64_t(data.size()));
            EXPECT_EQ(all.substr(0, data.size()), data);
            char byte;
            EXPECT_EQ(s->Read(&byte, 1), 0);
            // Back and forth: each position gives the byte of the data there.
            for (const std::int64_t at : {std::int64_t(5), std::int64_t(69999), std::int64_t(100), std::int64_t(0)}) {
                ASSERT_EQ(s->Seek(at, soBeginning), at);
                ASSERT_EQ(s->Read(&byte, 1), 1);
                EXPECT_EQ(byte, data[std::size_t(at)]) << at;
            }
            // Positions outside the entry are pulled to its ends: 10 past the end gives 70000, 10
            // back from there 69990, and -100 from the start gives 0.
            EXPECT_EQ(s->Seek(10, soEnd), std::int64_t(data.size()));
            EXPECT_EQ(s->Seek(-10, soCurrent), std::int64_t(data.size()) - 10);
            EXPECT_EQ(s->Seek(-100, soBeginning), 0);
        });
    }
}

namespace {

// A copy of Bytes with the 16-bit or 32-bit field at At changed.
std::string Patched16(std::string bytes, std::size_t at, std::uint16_t value) {
    std::string v;
    PutLE16(v, value);
    return bytes.replace(at, 2, v);
}
std::string Patched32(std::string bytes, std::size_t at, std::uint32_t value) {
    std::string v;
    PutLE32(v, value);
    return bytes.replace(at, 4, v);
}

// The offsets of an archive's records, found by their signatures: the
// first entry's local header, its central record and its data descriptor.
struct TRecords {
    // Stays 0, since the archives searched here begin with the first entry's local header.
    std::size_t Local = 0;
    std::size_t Central = 0;
    std::size_t Descriptor = std::string::npos;
};

// Finds the first match of each signature, so the offsets belong to the first entry. Descriptor
// remains npos when the archive has none, and the data must not contain a signature by chance.
TRecords RecordsOf(const std::string& b) {
    TRecords r;
    r.Central = b.find(std::string("PK\x01\x02", 4));
    r.Descriptor = b.find(std::string("PK\x07\x08", 4));
    return r;
}

}  // namespace

TEST(ZipReader, DamagedHeadersAndSizesAreRefusedByEveryPath) {
    TFixedZipRandom fixedHeaders;
    const std::string text400 = EntryBytes(400, 1);
    const std::string text329 = EntryBytes(329, 1);
    // A streamed entry (flag bit 3: zeros in the local header, a data
    // descriptor after the data), a deflated and a stored one with their
    // values in the local header.
    const auto archive = [](const std::string& data, std::uint16_t method, std::uint16_t flag) {
        TArchive a;
        return a.Write([&](TZipFile& z) {
            TZipHeader h;
            h.Flag = flag;
            h.FileName = u"e.txt";
            h.FileNameRAW = "e.txt";
            h.CompressionMethod = method;
            TMemoryStream stream(data);
            z.Add(stream, h);
            // The second entry gives an oversized first one real bytes to run into, and it shows
            // afterwards that damage to one entry leaves the others readable.
            z.Add(std::string(1000, 'F'), u"following.txt", 0);
        });
    };
    const std::string streamed = archive(text400, 8, 0x0808);
    const std::string deflated = archive(text400, 8, 0x0800);
    const std::string stored = archive(text329, 0, 0x0800);
    const TRecords s = RecordsOf(streamed), d = RecordsOf(deflated), t = RecordsOf(stored);
    ASSERT_NE(s.Descriptor, std::string::npos);
    ASSERT_EQ(LE16(streamed, 6), 0x0808);
    ASSERT_EQ(LE32(streamed, 14), 0u);  // the local header's CRC and sizes are zeros
    // The true values are taken from the central record because the local header of the streamed
    // archive holds zeros.
    const std::uint32_t sCrc = LE32(streamed, s.Central + 16), sSize = LE32(streamed, s.Central + 20);
    const std::uint32_t dCrc = LE32(deflated, d.Central + 16), dSize = LE32(deflated, d.Central + 20);
    ASSERT_EQ(sCrc, ZCrc(text400));
    ASSERT_EQ(LE32(stored, t.Central + 20), 329u);

    struct TCase {
        const char* Label;
        std::string Archive;
        std::string Entry;  // what the entry holds
        const TClassInfo& Class;
        std::string Message;  // empty: any message of the class
    };
    const std::string localDiffers = "The local header of zip file entry \"e.txt\" does not match the central directory";
    const std::string descriptorDiffers =
        "The data descriptor of zip file entry \"e.txt\" does not match the central directory";
    const std::string sizesDiffer = "The data of zip file entry \"e.txt\" does not match its sizes";
    const std::string crcError = "CRC error in zip file entry \"e.txt\"";
    // The CRC, the compressed and the uncompressed size stand at 14, 18 and 22 in the local
    // header, at 16, 20 and 24 in the central record, and the first two at 4 and 8 in the
    // descriptor. Changing one place must be refused when the records are compared. Changing two
    // places alike passes that comparison, so the damage has to be found by the sizes, by inflate
    // or by the CRC-32 of the data.
    const TCase cases[] = {
        // One flipped bit clears the descriptor flag: the local zeros no longer stand for the central values.
        {"descriptor flag cleared in the local header", Patched16(streamed, 6, 0x0800), text400,
         EZIPCorruptedFile::StaticClassInfo, localDiffers},
        {"central compressed size 8 short", Patched32(streamed, s.Central + 20, sSize - 8), text400,
         EZIPCorruptedFile::StaticClassInfo, ""},
        {"central compressed size 8 short, no descriptor",
         Patched32(Patched32(deflated, d.Central + 20, dSize - 8), 18, dSize - 8), text400,
         EZDecompressionError::StaticClassInfo, ""},
        {"central compressed size beyond the data", Patched32(Patched32(deflated, d.Central + 20, 1000), 18, 1000),
         text400, EZIPCorruptedFile::StaticClassInfo, sizesDiffer},
        {"central compressed size beyond the archive's end",
         Patched32(Patched32(deflated, d.Central + 20, 0x7FFFFFF0), 18, 0x7FFFFFF0), text400,
         EZIPCorruptedFile::StaticClassInfo, sizesDiffer},
        {"stored, compressed size 1,000 of 329", Patched32(Patched32(stored, t.Central + 20, 1000), 18, 1000),
         text329, EZIPCorruptedFile::StaticClassInfo, sizesDiffer},
        {"central uncompressed size short", Patched32(Patched32(deflated, d.Central + 24, 392), 22, 392), text400,
         EZIPCorruptedFile::StaticClassInfo, ""},
        {"central uncompressed size long", Patched32(Patched32(deflated, d.Central + 24, 401), 22, 401), text400,
         EZIPCorruptedFile::StaticClassInfo, sizesDiffer},
        {"central CRC", Patched32(deflated, d.Central + 16, dCrc ^ 1), text400, EZIPCorruptedFile::StaticClassInfo,
         localDiffers},
        {"local CRC", Patched32(deflated, 14, dCrc ^ 1), text400, EZIPCorruptedFile::StaticClassInfo, localDiffers},
        {"central and local CRC alike", Patched32(Patched32(deflated, d.Central + 16, dCrc ^ 1), 14, dCrc ^ 1),
         text400, EZIPCorruptedFile::StaticClassInfo, crcError},
        {"local compressed size", Patched32(deflated, 18, dSize + 1), text400, EZIPCorruptedFile::StaticClassInfo,
         localDiffers},
        {"local method", Patched16(deflated, 8, 0), text400, EZIPCorruptedFile::StaticClassInfo, localDiffers},
        {"central CRC of a streamed entry", Patched32(streamed, s.Central + 16, sCrc ^ 1), text400,
         EZIPCorruptedFile::StaticClassInfo, descriptorDiffers},
        {"descriptor CRC", Patched32(streamed, s.Descriptor + 4, sCrc ^ 1), text400,
         EZIPCorruptedFile::StaticClassInfo, descriptorDiffers},
        {"descriptor compressed size", Patched32(streamed, s.Descriptor + 8, sSize + 1), text400,
         EZIPCorruptedFile::StaticClassInfo, descriptorDiffers},
        {"descriptor and central CRC alike",
         Patched32(Patched32(streamed, s.Descriptor + 4, sCrc ^ 1), s.Central + 16, sCrc ^ 1), text400,
         EZIPCorruptedFile::StaticClassInfo, crcError},
        {"local compressed size of a streamed entry neither zero nor the central one",
         Patched32(streamed, 18, sSize + 1), text400, EZIPCorruptedFile::StaticClassInfo, localDiffers},
    };
    for (const TCase& c : cases) {
        for (const TReadPath path : kReadPaths) {
            SCOPED_TRACE(::testing::Message() << c.Label << ", " << PathName(path));
            const TPathResult r = ReadEntryBy(c.Archive, 0, path);
            // An ASSERT, because the lines below use the class and would follow a null pointer if
            // the damaged entry had been read without an error.
            ASSERT_NE(r.Class, nullptr) << "passed as " << r.Data.size() << " bytes"
                                        << (r.Data == c.Entry ? " (the whole entry)" : "");
            EXPECT_TRUE(r.Class->InheritsFrom(c.Class)) << r.Class->ClassName() << ": " << r.Message;
            if (!c.Message.empty()) {
                EXPECT_EQ(r.Message, c.Message);
            }
            // For the extracting path, a refused entry must not leave a file behind, not even one
            // with the bytes that came out before the error.
            EXPECT_FALSE(r.FileLeft);
            // The next entry is still read whole.
            EXPECT_EQ(ReadEntryBy(c.Archive, 1, TReadPath::Bytes).Data, std::string(1000, 'F'));
        }
    }
    // The undamaged archives for comparison.
    for (const auto& [label, b, data] : {std::tuple{"streamed", streamed, text400},
                                         std::tuple{"deflated", deflated, text400},
                                         std::tuple{"stored", stored, text329}})
        for (const TReadPath path : kReadPaths) EXPECT_EQ(ReadEntryBy(b, 0, path).Data, data) << label;
    // A local header that keeps the real values besides its descriptor flag
    // (other writers do) is read.
    const std::string withValues =
        Patched32(Patched32(Patched32(streamed, 14, sCrc), 18, sSize), 22, std::uint32_t(text400.size()));
    // Here bit 3 is still set, but the CRC and both sizes at 14, 18 and 22 are the real ones. The
    // reader has to accept zeros and true values alike; the table above shows that it refuses a
    // value that is neither.
    EXPECT_EQ(ReadEntryBy(withValues, 0, TReadPath::Bytes).Data, text400);
}

namespace {

// The included file supplies the bytes as an initialiser list, so sizeof gives the exact length of
// the archive.
const unsigned char kZip64File[] = {
#include "zip64-stdin-file.inc"
};
const unsigned char kZip64Pipe[] = {
#include "zip64-stdin-pipe.inc"
};

// The length is passed along because the archives contain zero bytes, at which a string made from
// the pointer alone would end.
std::string Bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

TEST(ZipReader, Zip64LocalHeadersOfInfoZipAreReadAndOtherZip64IsRefusedClearly) {
    std::string lines;
    // Has to be byte for byte the text that was packed into the two archives, since every path
    // below is compared with it.
    for (int i = 0; i < 24; ++i) lines += "report line " + std::to_string(i) + "\r\n";
    const std::string file = Bytes(kZip64File, sizeof kZip64File);
    const std::string pipe = Bytes(kZip64Pipe, sizeof kZip64Pipe);
    // What zip wrote: local sizes 0xFFFFFFFF, a ZIP64 extra field; the pipe
    // form with flag bit 3 and a descriptor of 8-byte sizes.
    ASSERT_EQ(LE32(file, 18), 0xFFFFFFFFu);
    // The entry's name is the single character "-", so the extra field begins at 30 + 1. Its first
    // two bytes are the identifier of the ZIP64 field.
    ASSERT_EQ(LE16(file, 30 + 1), 0x0001);
    ASSERT_EQ(LE16(pipe, 6) & 8, 8);
    for (const auto& [label, archive] : {std::pair{"to a file", file}, std::pair{"into a pipe", pipe}}) {
        for (const TReadPath path : kReadPaths) {
            SCOPED_TRACE(::testing::Message() << label << ", " << PathName(path));
            const TPathResult r = ReadEntryBy(archive, 0, path);
            EXPECT_EQ(r.Message, "");
            EXPECT_EQ(r.Data, lines);
        }
    }
    // Damage to the ZIP64 sizes is refused like any other.
    const std::size_t descriptor = pipe.find(std::string("PK\x07\x08", 4));
    ASSERT_NE(descriptor, std::string::npos);
    // Signature and CRC take 4 bytes each, so this changes the low half of the 8-byte compressed
    // size.
    const std::string badDescriptor = Patched32(pipe, descriptor + 8, LE32(pipe, descriptor + 8) + 1);
    // Behind the identifier and the length of the extra field, 2 bytes each, comes the 8-byte
    // uncompressed size; its low half is made one too large.
    const std::string badExtra = Patched32(file, 30 + 1 + 4, std::uint32_t(lines.size() + 1));
    for (const std::string& damaged : {badDescriptor, badExtra}) {
        const TPathResult r = ReadEntryBy(damaged, 0, TReadPath::Bytes);
        ASSERT_NE(r.Class, nullptr);
        EXPECT_TRUE(r.Class->InheritsFrom(EZIPCorruptedFile::StaticClassInfo)) << r.Message;
    }
    // A central record whose values are in a ZIP64 field: refused by name,
    // not "Stream read error".
    const std::size_t central = file.find(std::string("PK\x01\x02", 4));
    // The value 0xFFFFFFFF in a 32-bit size field says that the real size is in a ZIP64 field. The
    // reader accepts this in a local header, as shown above, but refuses it in the central record.
    const TPathResult big = ReadEntryBy(Patched32(file, central + 20, 0xFFFFFFFF), 0, TReadPath::Bytes);
    ASSERT_NE(big.Class, nullptr);
    EXPECT_EQ(big.Message, "Zip file entry \"-\" needs ZIP64, which is not supported");
    // An archive whose end record leaves its directory to the ZIP64 records.
    const std::size_t end = file.rfind(std::string("PK\x05\x06", 4));
    // The locator is 20 bytes long and stands directly before the end record.
    ASSERT_EQ(LE32(file, end - 20), 0x07064B50u);  // zip wrote the ZIP64 locator
    const std::string zip64Archive = Patched32(file, end + 16, 0xFFFFFFFF);
    EXPECT_EQ(MessageOf<EZIPException>([&] { ReadArchive(zip64Archive, [](TZipFile&) {}); }),
              u"ZIP64 archives are not supported");
}

// ---- errors

TEST(ZipErrors, EachMisuseAndEachBrokenArchiveRaisesItsText) {
    TArchive a;
    const std::string good = a.Write([](TZipFile& z) { z.Add(kText, u"r.txt"); });
    const std::size_t central = good.find(std::string("PK\x01\x02", 4));
    // Overwrites as many bytes as it is given and inserts none, so the offsets of all other
    // records stay right and each case has just the one defect.
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    std::string method12;
    PutLE16(method12, 12);
    // Flag and method of an enciphered entry: AES (method 99 with the cipher
    // flag) and PKWARE's strong encryption (flags 0x41, deflated).
    const std::uint16_t flag = std::uint16_t(std::uint8_t(good[central + 8]) | std::uint8_t(good[central + 9]) << 8);
    std::string aes, strong;
    // Flags and method are neighbours in the central record, at 8 and 10, so four bytes replace
    // both at once. The other flag bits are kept, and 0x41 is bit 0 for enciphered together with
    // bit 6 for strong encryption.
    PutLE16(aes, flag | 1);
    PutLE16(aes, 99);
    PutLE16(strong, flag | 0x41);
    PutLE16(strong, 8);
    TMemoryZipFileSystem fs;

    struct TCase {
        const char* Label;
        std::function<void()> Action;
        const TClassInfo& Class;
        std::u16string Text;
    };
    // For the corrupt data: the local header of "r.txt" is 30 + 5 + 50 = 85 bytes long, so 40
    // bytes from offset 60 cover the end of the extra field and the first 15 bytes of data. A
    // first data byte of 0xFF announces a block of type 3, which deflate does not define, so
    // inflating fails at once. An empty text in the table means that only the class is checked.
    const TCase cases[] = {
        {"closed count", [&] { TZipFile(fs).FileCount(); }, EZIPClosed::StaticClassInfo, u"File must be open"},
        {"closed names", [&] { TZipFile(fs).FileNames(); }, EZIPClosed::StaticClassInfo, u"File must be open"},
        {"open closed", [&] { TMemoryStream s; TZipFile(fs).Open(s, zmClosed); }, EZIPInvalidOp::StaticClassInfo,
         u"Invalid argument"},
        {"open mode 7", [&] { TMemoryStream s; TZipFile(fs).Open(s, TZipMode(7)); }, EZIPInvalidOp::StaticClassInfo,
         u"Invalid argument"},
        {"empty stream", [&] { ReadArchive("", [](TZipFile&) {}); }, EZIPReadError::StaticClassInfo,
         u"Stream read error"},
        {"no end record", [&] { ReadArchive(std::string(5000, 'z'), [](TZipFile&) {}); },
         EZIPReadError::StaticClassInfo, u"Error reading zip file"},
        {"central signature", [&] { ReadArchive(patched(central, "PK\x01\x09"), [](TZipFile&) {}); },
         EZIPInvalidHeaders::StaticClassInfo, u"Invalid Zip Central Header signature"},
        {"local signature",
         [&] { ReadArchive(patched(0, "XK"), [](TZipFile& z) { std::string s; z.Read(0, s); }); },
         EZIPInvalidHeaders::StaticClassInfo, u"Invalid Zip Local Header signature"},
        {"method 12",
         [&] { ReadArchive(patched(central + 10, method12), [](TZipFile& z) { std::string s; z.Read(0, s); }); },
         EZIPInvalidCompression::StaticClassInfo, u"Support for compression method not registered: BZIP2"},
        {"AES entry",
         [&] { ReadArchive(patched(central + 8, aes), [](TZipFile& z) { std::string s; z.Read(0, s); }); },
         EZIPInvalidCompression::StaticClassInfo,
         u"Zip file entry \"r.txt\" is enciphered with AES, which is not supported"},
        {"strong encryption entry",
         [&] { ReadArchive(patched(central + 8, strong), [](TZipFile& z) { std::string s; z.Read(0, s); }); },
         EZIPInvalidCompression::StaticClassInfo,
         u"Zip file entry \"r.txt\" is enciphered with strong encryption, which is not supported"},
        {"add method 99",
         [&] { TMemoryStream s; TZipFile z(fs); z.Open(s, zmWrite); z.Add(std::string("x"), u"x", 99); },
         EZIPInvalidCompression::StaticClassInfo, u"Support for compression method not registered: Unknown"},
        {"index", [&] { ReadArchive(good, [](TZipFile& z) { std::string s; z.Read(1, s); }); },
         EZIPInvalidIndex::StaticClassInfo, u"The specified file was not found"},
        {"name", [&] { ReadArchive(good, [](TZipFile& z) { std::string s; z.Read(u"R.txt", s); }); },
         EZIPInvalidIndex::StaticClassInfo, u"The specified file was not found"},
        {"read while writing",
         [&] { TMemoryStream s; TZipFile z(fs); z.Open(s, zmWrite); std::string b; z.Read(0, b); },
         EZIPReadError::StaticClassInfo, u"File must be open for reading"},
        {"add while reading", [&] { ReadArchive(good, [](TZipFile& z) { z.Add(std::string("x"), u"x"); }); },
         EZIPWriteError::StaticClassInfo, u"File must be open for writing"},
        {"UTF-8 switch with entries",
         [&] { TMemoryStream s; TZipFile z(fs); z.Open(s, zmWrite); z.Add(std::string("x"), u"x"); z.SetUTF8Support(false); },
         EZIPEmpty::StaticClassInfo, u"Zip file must be empty"},
        {"corrupt deflate data",
         [&] { ReadArchive(patched(60, std::string(40, '\xff')), [](TZipFile& z) { std::string s; z.Read(0, s); }); },
         EZDecompressionError::StaticClassInfo, u""},
        {"truncated data",
         [&] {
             std::string b = good;
             b.erase(80, 20);  // the directory offset now points past the directory
             ReadArchive(b, [](TZipFile&) {});
         },
         Exception::StaticClassInfo, u""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        try {
            c.Action();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            // MessageOf takes the class as a template argument, while this table holds it as a
            // value, so the class is checked at run time here. InheritsFrom also accepts derived
            // classes.
            EXPECT_TRUE(e.ClassInfo().InheritsFrom(c.Class)) << e.ClassName();
            if (!c.Text.empty()) {
                EXPECT_EQ(e.Message(), c.Text);
            }
        }
    }
}

TEST(ZipErrors, AFailedAddKeepsTheEntriesBeforeIt) {
    TArchive a;
    const std::string b = a.Write([](TZipFile& z) {
        z.Add(std::string("kept"), u"kept.txt");
        // The name has to be there and the method has to be supported; either refusal must leave
        // the archive without a trace of the failed entry, or the directory written at the end
        // would list it or point to the wrong place.
        EXPECT_THROW(z.Add(std::string("x"), u""), ERangeError);
        EXPECT_THROW(z.Add(std::string("x"), u"x", 12), EZIPInvalidCompression);
    });
    ReadArchive(b, [](TZipFile& z) { EXPECT_EQ(z.FileNames(), TStringArray{u"kept.txt"}); });
    EXPECT_EQ(Entry(b, u"kept.txt"), "kept");
}

namespace {

// A stream of a given size whose bytes are zero except where written, kept
// from Base on only: archives beyond 4 GB without the memory.
class TSparseStream : public TStream {
public:
    // base is the first position whose bytes are kept and size the length the stream claims at the
    // start. Memory is used only for what is written from base on, however large size is.
    TSparseStream(std::int64_t base, std::int64_t size) : FBase(base), FSize(size) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        // After a Seek beyond the end the difference is negative; it is raised to 0, so such a
        // read returns nothing and leaves the position alone.
        const std::int64_t n = std::max<std::int64_t>(0, std::min(count, FSize - FPosition));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t at = FPosition + i - FBase;
            // Positions before base or behind the kept bytes read as zero; the others are found at
            // the position minus base.
            static_cast<char*>(buffer)[i] = at >= 0 && at < std::int64_t(FTail.size()) ? FTail[std::size_t(at)] : 0;
        }
        FPosition += n;
        return n;
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        // Nothing before base can be stored, so such a write reports 0 bytes written instead of
        // losing them silently.
        if (FPosition < FBase) return 0;
        const std::size_t at = std::size_t(FPosition - FBase);
        // Growing by resize fills a gap between the old end and the position with zeros, which is
        // what Read gives for bytes that were not written.
        if (FTail.size() < at + std::size_t(count)) FTail.resize(at + std::size_t(count));
        std::memcpy(FTail.data() + at, buffer, std::size_t(count));
        FPosition += count;
        FSize = std::max(FSize, FPosition);
        return count;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        FPosition = (origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize) + offset;
        return FPosition;
    }

private:
    std::int64_t FBase, FSize, FPosition = 0;
    std::string FTail;
};

}  // namespace

TEST(ZipLimits, SizesOffsetsAndCountsOutsideTheirFieldsAreRangeErrors) {
    TMemoryZipFileSystem fs;
    {
        // Data of 4 GB.
        TMemoryStream out;
        TZipFile z(fs);
        z.Open(out, zmWrite);
        // 2^32 bytes are one more than the largest value of a 32-bit size field, 0xFFFFFFFF, so
        // this is the smallest size that has to be refused.
        TSparseStream data(0, std::int64_t(1) << 32);
        EXPECT_THROW(z.Add(data, u"big.bin", 0), ERangeError);
    }
    {
        // An archive whose directory starts just below 4 GB: one more entry
        // fits, its directory does not.
        const std::int64_t at = 0xFFFFFFF0;
        // The stream starts out 16 bytes short of 4 GiB and keeps only what is written from there
        // on.
        TSparseStream archive(at, at);
        archive.Seek(at, soBeginning);
        std::string end;
        // An end record of 22 bytes made by hand: the signature, twelve zero bytes for disk
        // numbers, counts and directory size, the directory offset and an empty comment. It
        // describes an archive without entries whose directory would start at 0xFFFFFFF0.
        PutLE32(end, 0x06054B50);
        PutLE32(end, 0);
        PutLE32(end, 0);
        PutLE32(end, 0);
        PutLE32(end, std::uint32_t(at));
        PutLE16(end, 0);
        archive.WriteBuffer(end.data(), std::int64_t(end.size()));
        archive.Seek(0, soBeginning);
        TZipFile z(fs);
        z.Open(archive, zmReadWrite);
        // The offset of this entry, 0xFFFFFFF0, still fits 32 bits. Its header, name, extra fields
        // and data take 30 + 1 + 46 + 4 = 81 bytes, so what follows starts at 0x100000041: neither
        // a second entry nor the directory can be given an offset any more.
        z.Add(std::string(4, 'x'), u"a", 0);
        EXPECT_THROW(z.Add(std::string(4, 'x'), u"b", 0), ERangeError);
        EXPECT_THROW(z.Close(), ERangeError);
        // Close raises and still leaves the archive closed, so the destructor does not try to
        // write the directory a second time.
        EXPECT_EQ(z.Mode(), zmClosed);
    }
    {
        // 65,536 entries do not fit the end record's count.
        TMemoryStream out;
        TZipFile z(fs);
        z.Open(out, zmWrite);
        TMemoryStream empty;
        TZipHeader h;
        h.FileNameRAW = "e";
        h.ExtraField = "\x01\x00\x00\x00";  // none of ours: keeps the records short
        h.TimeCreate = 1;
        for (int i = 0; i < 65536; ++i) z.Add(empty, h);
        // Adding goes on past the limit of the 16-bit count, 65535; the refusal comes from Close,
        // when the end record has to be written.
        EXPECT_EQ(z.FileCount(), 65536);
        EXPECT_THROW(z.Close(), ERangeError);
    }
}

// ---- extracting

TEST(ZipExtract, NamesThatLeaveTheTargetAreRefusedAndNothingIsWritten) {
    // The names climb out with "..", start at a root, a drive or a network share, or are something
    // other than a plain file name on Windows: a colon selects a drive or a stream, CON, AUX and
    // COM1 are devices even with an extension or in a folder, and control characters are not
    // allowed. Both kinds of slash count as separators.
    const char* const unsafe[] = {"../x",   "..\\x",      "C:\\x",     "\\\\host\\share\\x", "/x", "a/../../x",
                                  "x:stream", "c:x",      "dir/..",    "a/. ./x",            "CON", "aux.txt",
                                  "a/com1.log", "\\x",    "a/b\x01"};
    for (const char* name : unsafe) {
        SCOPED_TRACE(name);
        TArchive a;
        const std::string b = a.Write([&](TZipFile& z) {
            z.Add(std::string("safe"), u"safe.txt");
            TZipHeader h;
            // The name is put into the header directly, both raw and decoded, because the writer
            // takes such names as they are. The refusal is the task of extraction.
            h.FileNameRAW = name;
            h.FileName = Utf8ToUtf16(name);
            TMemoryStream data(std::string("evil"));
            z.Add(data, h);
        });
        TMemoryZipFileSystem fs;
        fs.Files[u"/t/zip"] = b;
        const std::u16string message =
            MessageOf<EZIPCorruptedFile>([&] { TZipFile::ExtractZipFile(u"/t/zip", u"/t/out", {}, fs); });
        // The message has to contain the name, so that the user learns which entry was refused.
        EXPECT_NE(message.find(Utf8ToUtf16(name)), std::u16string::npos) << Utf16ToUtf8(message);
        // The harmless entry comes first in the archive and is still not written: extracting
        // everything checks all names before it creates the first file. The one file counted is
        // the archive itself.
        EXPECT_EQ(fs.Files.size(), 1u) << "nothing extracted";

        // One entry at a time: the safe one is written, the unsafe one not.
        TMemoryStream stream(b);
        TZipFile z(fs);
        z.Open(stream, zmRead);
        z.Extract(0, u"/t/out");
        EXPECT_THROW(z.Extract(1, u"/t/out"), EZIPCorruptedFile);
        // Without folders only the last part of the name would be used, for "../x" just "x", which
        // would stay inside the target. The name is refused all the same, since the check looks at
        // the whole name.
        EXPECT_THROW(z.Extract(1, u"/t/out", false), EZIPCorruptedFile);
        EXPECT_EQ(fs.Files.size(), 2u);
        EXPECT_EQ(fs.Files.at(u"/t/out/safe.txt"), "safe");
    }
    // A safe raw name whose Unicode path field says otherwise.
    TArchive a;
    const std::string b = a.Write([](TZipFile& z) {
        TZipHeader h;
        h.FileNameRAW = "ok.txt";
        // The writer stores this name in the Unicode path field, and the reader prefers it to the
        // raw name. The check therefore has to look at the name that is used for the file and not
        // at the raw one.
        h.FileName = u"../evil.txt";
        TMemoryStream data(std::string("evil"));
        z.Add(data, h);
    });
    TMemoryZipFileSystem fs;
    fs.Files[u"/t/zip"] = b;
    EXPECT_THROW(TZipFile::ExtractZipFile(u"/t/zip", u"/t/out", {}, fs), EZIPCorruptedFile);
    EXPECT_EQ(fs.Files.size(), 1u);
}

TEST(ZipExtract, FoldersFilesAndTheCommentComeOut) {
    TFixedZipRandom fixedHeaders;
    TMemoryZipFileSystem fs;
    fs.Files[u"/src/report.txt"] = kText;
    fs.Files[u"/src/sub/shot.png"] = std::string(5000, '\x89');
    fs.Files[u"/src/sub/deeper/Ärger.log"] = "log";
    TZipFile::ZipDirectoryContents(u"/t/pack.elp", u"/src", 8, u"Sesam", fs);
    {
        TZipFile z(fs);
        z.Open(u"/t/pack.elp", zmRead);
        // The names are relative to the packed folder, use forward slashes and come in sorted
        // order, so the archive does not depend on the order in which a file system lists its
        // files.
        EXPECT_EQ(z.FileNames(), (TStringArray{u"report.txt", u"sub/deeper/Ärger.log", u"sub/shot.png"}));
        // 0x0801 is bit 0 for enciphered and bit 11 for a UTF-8 name, so each entry got the
        // password.
        for (const PZipHeader h : z.FileInfos()) EXPECT_EQ(h->Flag, 0x0801);
        // Times of the file, not of the clock.
        EXPECT_DOUBLE_EQ(z.FileInfos()[0]->TimeChange, fs.Clock - 1);
        EXPECT_DOUBLE_EQ(z.FileInfos()[0]->TimeCreate, fs.Clock - 2);
    }
    // The password differs only in the case of one letter. With the fixed header bytes the
    // one-byte check refuses it in every run.
    EXPECT_THROW(TZipFile::ExtractZipFile(u"/t/pack.elp", u"/out", u"sesam", fs), EZIPInvalidPassword);
    TZipFile::ExtractZipFile(u"/t/pack.elp", u"/out", u"Sesam", fs);
    EXPECT_EQ(fs.Files.at(u"/out/report.txt"), kText);
    EXPECT_EQ(fs.Files.at(u"/out/sub/shot.png"), std::string(5000, '\x89'));
    EXPECT_EQ(fs.Files.at(u"/out/sub/deeper/Ärger.log"), "log");
    EXPECT_TRUE(fs.Folders.count(u"/out/sub/deeper"));

    // Without subfolders only the file-name part; folder entries make nothing.
    TArchive a;
    const std::string b = a.Write([](TZipFile& z) {
        z.Add(std::string(""), u"folder/");
        z.Add(std::string("inner"), u"folder/inner.txt");
        z.SetComment(u"the comment");
    });
    fs.Files[u"/t/b.zip"] = b;
    TZipFile z(fs);
    z.Open(u"/t/b.zip", zmRead);
    z.Extract(u"folder/inner.txt", u"/flat", false);
    // The name ends with a slash, so nothing is left as a file name once the folders are dropped;
    // the call has to pass without an error and without a file of an empty name.
    z.Extract(u"folder/", u"/flat", false);
    EXPECT_EQ(fs.Files.at(u"/flat/inner.txt"), "inner");
    EXPECT_FALSE(fs.Files.count(u"/flat/"));
    z.Close();
    EXPECT_EQ(TZipFile::ExtractZipFile(u"/t/b.zip", u"/all", {}, fs), u"the comment");
    EXPECT_EQ(fs.Files.at(u"/all/folder/inner.txt"), "inner");
    EXPECT_TRUE(TZipFile::IsValid(u"/t/b.zip", fs));
    fs.Files[u"/t/bad.zip"] = "not a zip";
    EXPECT_FALSE(TZipFile::IsValid(u"/t/bad.zip", fs));
    // A missing file is answered with false like a damaged one, so callers need no handler of
    // their own around IsValid.
    EXPECT_FALSE(TZipFile::IsValid(u"/t/missing.zip", fs));
}

TEST(ZipExtract, ADamagedEntryLeavesNoFile) {
    TFixedZipRandom fixedHeaders;
    struct TCase {
        const char* Label;
        std::u16string Password;
        std::uint16_t Method;
    };
    // There is no deflated case with a password, because DamagedButDecodable asks zlib about the
    // raw bytes and could not judge enciphered ones.
    const TCase cases[] = {
        {"stored", u"", 0},
        {"deflated", u"", 8},
        {"stored with password", u"PW", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TArchive a;
        const std::string good = a.Write([&](TZipFile& z) {
            z.SetPassword(c.Password);
            z.Add(std::string("fine"), u"good.txt", c.Method);
            z.Add(kShortText, u"sub/bad.txt", c.Method);
        });
        const std::string damaged = DamagedButDecodable(good, 1, kShortText);
        TMemoryZipFileSystem fs;
        fs.Files[u"/t/zip"] = damaged;
        EXPECT_THROW(TZipFile::ExtractZipFile(u"/t/zip", u"/out", c.Password, fs), EZIPCorruptedFile);
        // Extraction works entry by entry, so the files finished before the damaged entry stay;
        // only the one that failed is removed.
        EXPECT_EQ(fs.Files.at(u"/out/good.txt"), "fine");
        EXPECT_FALSE(fs.Files.count(u"/out/sub/bad.txt")) << "no partial file";

        // One entry at a time, into a folder where the file exists already.
        fs.Files[u"/flat/bad.txt"] = "before";
        TZipFile z(fs);
        z.SetPassword(c.Password);
        z.Open(u"/t/zip", zmRead);
        EXPECT_THROW(z.Extract(u"sub/bad.txt", u"/flat", false), EZIPCorruptedFile);
        // A file of the same name that was there before is lost as well: its content was replaced
        // during extraction, and the failure then removes the file.
        EXPECT_FALSE(fs.Files.count(u"/flat/bad.txt"));
        // The archive object stays usable after a failed entry, so a caller can go on with the
        // others.
        z.Extract(u"good.txt", u"/flat", false);
        EXPECT_EQ(fs.Files.at(u"/flat/good.txt"), "fine");

        // The same archive undamaged extracts whole.
        fs.Files[u"/t/good"] = good;
        TZipFile::ExtractZipFile(u"/t/good", u"/whole", c.Password, fs);
        EXPECT_EQ(fs.Files.at(u"/whole/sub/bad.txt"), kShortText);
    }
}

TEST(ZipWriter, EveryBuildWritesTheSameBytes) {
    // A package with repeatable header bytes and a standing clock: the
    // native, 64-bit and 32-bit builds must all make exactly these bytes
    // (the figure was taken from the native build; unzip -t -P PW and 7z t
    // accept the file TOLVANE_ZIP_GOLDEN names when it is set).
    TFixedZipRandom fixedHeaders;
    TArchive a;
    const std::string b = a.Write([](TZipFile& z) {
        z.Add(kText, u"Bericht Ärger.txt");
        z.SetFileComment(0, u"Kommentar");
        // The password applies to entries added from here on, so the first entry is plain and the
        // next two are enciphered, which puts both forms into one archive.
        z.SetPassword(u"PW");
        z.Add(kText, u"secret.txt", 8);
        z.Add(std::string("stored"), u"stored.bin", 0);
        z.SetComment(u"Paket");
    });
    // Size and CRC-32 stand for the whole file, so any change to the bytes shows here: another
    // compression result, another extra field, another order of records. An intended change of the
    // format needs both figures taken anew.
    EXPECT_EQ(b.size(), 16054u);
    EXPECT_EQ(ZCrc(b), 3903360761u);
    if (const char* dump = std::getenv("TOLVANE_ZIP_GOLDEN")) {
        TFileStream out(dump, fmCreate);
        out.WriteBuffer(b.data(), std::int64_t(b.size()));
    }
    EXPECT_EQ(Entry(b, u"secret.txt", u"PW"), kText);
}

