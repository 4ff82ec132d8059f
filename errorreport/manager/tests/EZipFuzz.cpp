// Bounded fuzzing of the zip reader (run natively under the address and
// undefined-behaviour sanitizers): archives the writer made (plain,
// encrypted, streamed with data descriptors, with comments, code page 437
// names and the extra fields other writers add)
// are truncated, overwritten with bytes and with extreme field values, and
// then opened, listed, read and extracted into memory. Every failure must
// be one of the system's exceptions; nothing may crash, hang or read
// outside the archive.
#include <gtest/gtest.h>

#include <random>

#include "EZip.h"
#include "ZipMemoryFileSystem.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TMemoryZipFileSystem;

namespace {

constexpr int kRuns = 6000;

std::string Text(std::mt19937& rng, std::size_t size) {
    std::string s;
    while (s.size() < size) s += "word" + std::to_string(rng() % 50) + (rng() % 7 ? " " : "\n");
    return s;
}

std::vector<std::string> Seeds() {
    std::mt19937 rng(35);
    std::vector<std::string> seeds;
    TMemoryZipFileSystem fs;
    for (int kind = 0; kind < 6; ++kind) {
        TMemoryStream stream;
        TZipFile zip(fs);
        zip.Open(stream, zmWrite);
        if (kind == 1 || kind == 4) zip.SetPassword(u"PW");
        if (kind == 3) zip.SetUTF8Support(false);
        for (int i = 0; i < 3; ++i) {
            const std::u16string name = i == 0 ? u"dir/Ärger.txt" : i == 1 ? u"b.bin" : u"dir/";
            const std::uint16_t method = i == 1 ? 0 : 8;
            if (kind == 2 || kind == 4) {
                TZipHeader h;
                h.Flag = 0x0808 | (kind == 4 ? 1 : 0);
                h.CompressionMethod = method;
                h.FileName = name;
                h.FileNameRAW = "streamed" + std::to_string(i);
                TMemoryStream data(Text(rng, 300));
                zip.Add(data, h);
            } else {
                zip.Add(Text(rng, i == 2 ? 0 : 400), name, method);
            }
            zip.SetFileComment(i, u"comment ü");
        }
        if (kind == 5) {
            // Extra fields of other writers: Info-ZIP's time and owner
            // fields and a Zip64 field, before our NTFS field.
            TZipHeader h;
            h.CompressionMethod = 8;
            h.FileName = u"foreign.txt";
            h.FileNameRAW = "foreign.txt";
            std::string& x = h.ExtraField;
            PutLE16(x, 0x5455);  // extended time: flags, modification time
            PutLE16(x, 5);
            x.push_back(3);
            PutLE32(x, 0x40302010);
            PutLE16(x, 0x7875);  // owner: version, uid and gid of 4 bytes
            PutLE16(x, 11);
            x += std::string("\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 11);
            PutLE16(x, 0x0001);  // Zip64 sizes
            PutLE16(x, 16);
            x += std::string(16, '\x01');
            PutLE16(x, 0x000A);  // NTFS times
            PutLE16(x, 32);
            PutLE32(x, 0);
            PutLE16(x, 1);
            PutLE16(x, 24);
            x += std::string(24, '\x11');
            TMemoryStream data(Text(rng, 500));
            zip.Add(data, h);
        } else {
            zip.SetComment(u"archive comment");
        }
        zip.Close();
        seeds.push_back(stream.Bytes());
    }
    return seeds;
}

std::string Mutate(std::string bytes, std::mt19937& rng) {
    static const std::uint32_t kValues[] = {0, 1, 0x7F, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0};
    for (int n = 1 + rng() % 4; n > 0 && !bytes.empty(); --n) {
        const std::size_t at = rng() % bytes.size();
        switch (rng() % 5) {
        case 0:
            bytes[at] = static_cast<char>(rng());
            break;
        case 1: {
            const std::uint32_t v = kValues[rng() % std::size(kValues)];
            for (std::size_t k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = static_cast<char>(v >> (8 * k));
            break;
        }
        case 2:
            bytes.resize(at);
            break;
        case 3:
            bytes.erase(at, 1 + rng() % 16);
            break;
        default:
            bytes.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng())));
            break;
        }
    }
    return bytes;
}

// Everything a reader of an unknown archive may do with it.
void UseArchive(const std::string& bytes, const std::u16string& password) {
    TMemoryZipFileSystem fs(1 << 20);
    TMemoryStream stream(bytes);
    TZipFile zip(fs);
    zip.SetPassword(password);
    zip.Open(stream, zmRead);
    (void)zip.Comment();
    const TStringArray names = zip.FileNames();
    for (std::int32_t i = 0; i < zip.FileCount(); ++i) {
        try {
            std::string out;
            zip.Read(i, out);
        } catch (const Exception&) {
        }
        (void)zip.IndexOf(names[std::size_t(i)]);
    }
    zip.ExtractAll(u"/target");
    for (const auto& [name, data] : fs.Files) ASSERT_TRUE(name.starts_with(u"/target/")) << "outside the target";
}

}  // namespace

TEST(ZipFuzz, MutatedArchivesEndInTheSystemsErrors) {
    const std::vector<std::string> seeds = Seeds();
    std::mt19937 rng(3535);
    int opened = 0;
    for (int run = 0; run < kRuns; ++run) {
        const std::string& seed = seeds[std::size_t(run) % seeds.size()];
        const std::string bytes = run < int(seeds.size()) ? seed : Mutate(seed, rng);
        try {
            UseArchive(bytes, run % 3 ? u"PW" : u"other");
            ++opened;
        } catch (const Exception&) {
        } catch (const std::exception& e) {
            FAIL() << "run " << run << ": not one of the system's exceptions: " << e.what();
        }
        if (::testing::Test::HasFatalFailure()) FAIL() << "run " << run;
    }
    EXPECT_GT(opened, kRuns / 20) << "the mutations should leave many archives readable";
}

TEST(ZipFuzz, RandomBytesAndEveryTruncationFail) {
    std::mt19937 rng(353);
    for (int run = 0; run < 2000; ++run) {
        std::string bytes(rng() % 200, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        if (run % 2 && bytes.size() >= 22) bytes.replace(bytes.size() - 22, 4, "PK\x05\x06");
        try {
            UseArchive(bytes, u"PW");
        } catch (const Exception&) {
        }
    }
    const std::string seed = Seeds()[4];
    // Without its end record no prefix is an archive; one cut inside the
    // archive comment still is (the comment is what can be read of it).
    const std::size_t commentStart = seed.size() - std::string("archive comment").size();
    for (std::size_t size = 0; size < commentStart; ++size) {
        bool raised = false;
        try {
            UseArchive(seed.substr(0, size), u"PW");
        } catch (const Exception&) {
            raised = true;
        }
        ASSERT_TRUE(raised) << size;
    }
    UseArchive(seed, u"PW");
}
