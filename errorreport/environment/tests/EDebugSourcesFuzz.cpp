// Bounded fuzzing of the JCL scanner, the export-table source and the
// reader of call-frame data (natively,
// under the address and undefined-behaviour sanitizers). Each run damages a
// valid seed (bytes, extreme 32-bit values at the header's offsets and in
// the lists, truncation) in an exact-size buffer and asks every lookup at
// offsets inside, around and far beyond the data. Nothing may crash or read
// outside the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "EDebugExports.h"
#include "EDebugJCL.h"
#include "EFrameExtents.h"
#include "FrameDataFixture.h"
#include "PEImageFixture.h"

namespace tolvane::errorreport {
namespace {

// The JCL and call-frame tests make this many runs, the export-table test a third of it. The
// generators start from constants, so a failing run comes back under the same number.
constexpr int kRuns = 3000;

// Writes seven bits at a time, lowest first, with the high bit set while more follow: 0x1000
// becomes 0x80 0x20. Zero still gives one byte, because the test stands at the end of the loop.
void PutPacked(std::vector<std::uint8_t>& out, std::uint32_t v) {
    do {
        const std::uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? b | 0x80 : b);
    } while (v);
}

// A JCL block: two units, three sources, four symbols, five lines, names
// in both forms; no checksum.
std::vector<std::uint8_t> JclSeed() {
    // The header takes 34 bytes: signature, version at 4, seven 32-bit fields from 5 to 32, and a
    // last byte at 33. The lists and names are appended behind it.
    std::vector<std::uint8_t> b(34, 0);
    // The fields start at odd offsets such as 5 and 9, hence the memcpy. The address is taken anew
    // on each call, because appending to b may move its storage.
    const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
    put32(0, 0x4742444A);
    b[4] = 1;
    // The list's offset goes into the header before its first number is appended, so it points at
    // the start. 0x7FFFFFFF, five packed bytes, marks the end.
    const auto list = [&](std::size_t field, std::initializer_list<std::uint32_t> steps) {
        put32(field, std::uint32_t(b.size()));
        for (const std::uint32_t s : steps) PutPacked(b, s);
        PutPacked(b, 0x7FFFFFFF);
    };
    // Numbers are steps from the previous entry, and a step back is written as a wrapped 32-bit
    // value. In the next list 0xFFFFFFED is -19, so the source names go 11, 20, 1; the line
    // numbers further down go 10, 12, 20, 100, 101.
    list(5, {0x10, 1, 0x1000, 10});
    list(9, {0x10, 11, 0x700, 9, 0x800, 0xFFFFFFED});
    list(13, {0x10, 20, 1, 0xF0, 0xFFFFFFF3, 0, 0x100, 4, 0, 0xF00, 0xFFFFFFF6, 0});
    list(17, {0x10, 10, 0x10, 2, 0xE0, 8, 0xF00, 80, 0x10, 1});
    put32(21, std::uint32_t(b.size()));
    // Offset 1: packed "Main"; 7: "@" + packed "Fin"; 11: plain "Grüße";
    // 20: packed "TForm1".
    const std::uint8_t names[] = {0x57, 0xD9, 0xCA, 0x00, 0x00, 0x00, 0x02, 0x50, 0x2B, 0x03,
                                  0x01, 0xED, 0xD8, 0x69, 0x16, 0x69, 0x35, 0xCF, 0x00,
                                  0x1E, 0x34, 0xDB, 0xB1, 0x00, 0x00};
    b.insert(b.end(), std::begin(names), std::end(names));
    // Name offsets count from 1, so this makes the packed "Main" at the table's start the module
    // name.
    put32(25, 1);
    while (b.size() % 4) b.push_back(0);
    return b;
}

// The results of the lookups are dropped on purpose: a run passes when no lookup crashes or trips
// a sanitizer.
TEST(DebugSourcesFuzz, DamagedJclBlocksAreReadWithinTheirBounds) {
    const std::vector<std::uint8_t> seed = JclSeed();
    {
        const TELJediDebugScanner scanner(seed, true);
        ASSERT_TRUE(scanner.ValidFormat());  // the seed reaches the lists
        ASSERT_EQ(scanner.ModuleNameFromAddr(0x20), u"Main");
    }
    std::mt19937 random(30226);
    for (int run = 0; run < kRuns; ++run) {
        std::vector<std::uint8_t> data = seed;
        const int damage = 1 + int(random() % 8);
        for (int i = 0; i < damage; ++i) {
            switch (random() % 4) {
                case 0: data[random() % data.size()] = std::uint8_t(random()); break;
                case 1: {
                    const std::uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, std::uint32_t(data.size()),
                                                      std::uint32_t(data.size() - 1)};
                    // Picks one of the six offset fields at 5, 9, 13, 17, 21 and 25. The seventh
                    // field, at 29, is damaged by the single-byte case alone.
                    const std::size_t at = 5 + 4 * (random() % 6);
                    std::memcpy(&data[at], &extremes[random() % 7], 4);
                    break;
                }
                // A byte with its high bit set tells the reader that the packed number goes on, so
                // a number or a list end runs into what follows it.
                case 2: data[34 + random() % (data.size() - 34)] = 0xFF; break;
                // Drops up to 12 bytes but keeps at least 36. The other cases rely on that: they
                // write up to byte 28 of the header and take a remainder by size - 34, which must
                // not be zero.
                default: data.resize(std::max<std::size_t>(36, data.size() - 4 * (random() % 4))); break;
            }
        }
        if (random() % 4 == 0) data[33] = 1;  // a checksum that will not match
        // Has to come after all other damage, since those steps index fixed header positions that
        // a block of 0 to 35 bytes may lack.
        if (random() % 16 == 0) data.resize(random() % 36);  // cut inside the header
        // An exact-size copy: a read past the end is a sanitizer error.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[data.size()]);
        std::memcpy(exact.get(), data.data(), data.size());
        TELJediDebugScanner scanner({exact.get(), data.size()}, run % 2 == 0);
        scanner.IsModuleNameValid(u"C:\\x\\Main.dll");
        for (int q = 0; q < 12; ++q) {
            // Eight offsets fall below 0x2000, around the seed's units at 0x10 and 0x1010; the
            // other four spread over the whole 32-bit range.
            const std::uint32_t offset = q < 8 ? std::uint32_t(random() % 0x2000) : std::uint32_t(random());
            std::int32_t procOffset = 0, lineOffset = 0;
            scanner.ModuleNameFromAddr(offset);
            scanner.ModuleStartFromAddr(offset);
            scanner.SourceNameFromAddr(offset);
            scanner.ProcNameFromAddr(offset, procOffset);
            scanner.LineNumberFromAddr(offset, lineOffset);
            // Asks for names directly, without going through a list. The seed's table has 25
            // bytes, so offsets up to 63 also reach past its end.
            scanner.NameAt(std::uint32_t(random()) % 64);
        }
    }
}

// Serves one buffer both as the loaded module and as readable memory, so that header, table and
// code reads all stay within the same bounds.
class TExactBuffer final : public IPeImageHost, public TMemoryReader {
public:
    TExactBuffer() : TMemoryReader(int(sizeof(void*))) {}
    // Borrowed, not owned: the run that sets Data and Size keeps the bytes alive while a source
    // uses them.
    const std::uint8_t* Data = nullptr;
    std::size_t Size = 0;
    bool MapFile(std::u16string_view, TPeMappedFile&, std::uint32_t& e) override { return (e = 2), false; }
    void UnmapFile(TPeMappedFile& f) override { f = {}; }
    bool ModuleView(std::uintptr_t base, bool imageLayout, TPeView& view) override {
        // The buffer's own address acts as the module handle; any other base has no view.
        if (base != reinterpret_cast<std::uintptr_t>(Data)) return false;
        view = {Data, Size, imageLayout};
        return true;
    }
    std::u16string ModuleFileName(std::uintptr_t) override { return u"C:\\f.dll"; }
    bool FileExists(std::u16string_view) override { return false; }
    std::u16string FindOnSearchPath(std::u16string_view) override { return {}; }
    bool HasRCDataResource(std::uintptr_t, std::u16string_view) override { return false; }
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        if (!IsReadable(address, size)) return false;
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        const auto base = reinterpret_cast<std::uintptr_t>(Data);
        // The order matters: size is compared first so that Size - size cannot wrap. With 100
        // bytes in the buffer, a read of 8 may start at offset 92 at the latest.
        return address >= base && size <= Size && address - base <= Size - size;
    }
    // Every byte counts as code, so a lookup may follow instructions anywhere in the image.
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        return IsReadable(address, size);
    }
};

// Undamaged images come in three kinds, taken in turn: a narrow one, a wide one, and one with
// call-frame data.
TEST(DebugSourcesFuzz, DamagedExportTablesNameAddressesWithinTheImage) {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const bool wide : {false, true}) {
        pefixture::TPeFixture f;
        f.Wide = wide;
        f.Exports = {{"f", 0x1000, ""}, {"_ZN2ns1hEv", 0x1040, ""}, {"?g@@YAXXZ", 0x1080, ""}, {"Fwd", 0, "NTDLL.X"}};
        seeds.push_back(f.ImageBytes());
    }
    {
        // A 32-bit image with call-frame data in a section of a long name.
        pefixture::TPeFixture f;
        f.Sections = {{".text", 0x100, 0x60000020}, {"/4", 0x200, 0x40000040}, {".rdata", 0x200, 0x40000040}};
        f.Exports = {{"f", 0x1000, ""}, {"g", 0x1040, ""}};
        std::vector<std::uint8_t> image = f.ImageBytes();
        // Built for offset 0x2000, the place it is copied to below, because its addresses are
        // relative to their own position.
        framefixture::TFrameData frames(0x2000);
        const std::size_t common = frames.Common();
        frames.PcRelative(common, 0x1000, 0x20);
        // Starts five bytes after g's export at 0x1040, as for a function made ready for hot
        // patching; those five bytes are filled in below. The next record lies lower, at 0x1020,
        // so the records are out of address order.
        frames.PcRelative(common, 0x1045, 0x30);
        frames.PcRelative(common, 0x1020, 0x20);
        std::memcpy(&image[0x2000], frames.Bytes.data(), frames.Bytes.size());
        image[0x1040] = 0x8B;
        image[0x1041] = 0xFF;
        image[0x1042] = 0x55;
        image[0x1043] = 0x8B;
        image[0x1044] = 0xEC;
        seeds.push_back(std::move(image));
    }
    std::mt19937 random(30227);
    TExactBuffer buffer;
    SetPeImageHost(&buffer);
    DebugExportsMemory = &buffer;
    for (int run = 0; run < kRuns / 3; ++run) {
        std::vector<std::uint8_t> data = seeds[run % seeds.size()];
        const int damage = 1 + int(random() % 6);
        for (int i = 0; i < damage; ++i) {
            if (random() % 2)
                data[random() % data.size()] = std::uint8_t(random());
            else
                data[0x1000 + random() % 0x100] = std::uint8_t(0xC2 + random() % 2);  // ends in the code
            if (random() % 5 == 0) {
                const std::uint32_t extremes[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, std::uint32_t(data.size())};
                // Hits one of the first 64 aligned 32-bit values at 0x2000, which in the third
                // seed is where the call-frame data starts.
                std::memcpy(&data[0x2000 + 4 * (random() % 64)], &extremes[random() % 4], 4);
            }
        }
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[data.size()]);
        std::memcpy(exact.get(), data.data(), data.size());
        // The buffer must point at the new copy before the source is built, since the source's
        // base is looked up through it.
        buffer.Data = exact.get();
        buffer.Size = data.size();
        const auto base = reinterpret_cast<std::uintptr_t>(exact.get());
        TELDebugInfoExports source(base);
        // Damage may make the image unusable, and refusing it is a valid outcome.
        if (!source.InitializeSource()) continue;
        for (int q = 0; q < 8; ++q) {
            TELLocationInfo info;
            // Six addresses lie inside the image; the other two may lie up to 4 GB behind its
            // start.
            const std::uintptr_t addr = base + (q < 6 ? random() % data.size() : random());
            source.GetLocationInfo(addr, info);
        }
    }
    // Both hooks point at a local object, so they are cleared before it goes away.
    SetPeImageHost(nullptr);
    DebugExportsMemory = nullptr;
}

// Whatever the damage, the extents lie in the image, each of some length,
// in order.
TEST(DebugSourcesFuzz, DamagedFrameDataIsReadWithinItsBounds) {
    framefixture::TFrameData frames(0x3000);
    // P and L come before R in this augmentation, so the reader has to step over a personality
    // pointer to learn how addresses are encoded.
    const std::size_t relative = frames.Common("zPLR", {0x9B, 1, 2, 3, 4, framefixture::kPcRelSData4, framefixture::kPcRelSData4});
    const std::size_t absolute = frames.Common("zR", {framefixture::kAbsolute}, 3);
    // The two kinds alternate and touch without overlapping: 0x1000 to 0x1080 relative, 0x1080 to
    // 0x1100 absolute, and so on up to 0x1600.
    for (std::uint32_t i = 0; i < 6; ++i) {
        frames.PcRelative(relative, 0x1000 + 0x100 * i, 0x80);
        frames.Absolute(absolute, 0x10000000, 0x1080 + 0x100 * i, 0x80);
    }
    frames.Terminator();
    const std::vector<std::uint8_t> seed = frames.Bytes;
    ASSERT_EQ(ReadFrameExtents({seed, 0x3000, 0x10000000, 0x8000, 4}).size(), 12u);  // the seed reaches every record
    std::mt19937 random(30228);
    for (int run = 0; run < kRuns; ++run) {
        std::vector<std::uint8_t> data = seed;
        const int damage = 1 + int(random() % 6);
        for (int i = 0; i < damage; ++i) {
            switch (random() % 4) {
                case 0: data[random() % data.size()] = std::uint8_t(random()); break;
                case 1: {
                    const std::uint32_t extremes[] = {0, 1, 4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF,
                                                      std::uint32_t(data.size())};
                    // Truncation can leave fewer than four bytes, and then there is no whole value
                    // to overwrite and the remainder would be by zero.
                    if (data.size() >= 4) std::memcpy(&data[4 * (random() % (data.size() / 4))], &extremes[random() % 8], 4);
                    break;
                }
                case 2: data[random() % data.size()] = std::uint8_t(0x80 | random()); break;  // LEB numbers go on
                // Keeps at least one byte, so the remainders by data.size() in later rounds stay
                // defined.
                default: data.resize(random() % data.size() + 1); break;
            }
        }
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[data.size()]);
        std::memcpy(exact.get(), data.data(), data.size());
        // The seed was read above with a pointer size of 4; every fifth run claims 8, a width it
        // was not written for.
        const std::uint32_t pointerSize = run % 5 == 0 ? 8 : 4;
        const std::vector<TRoutineExtent> extents =
            ReadFrameExtents({{exact.get(), data.size()}, 0x3000, 0x10000000, 0x8000, pointerSize});
        for (std::size_t i = 0; i < extents.size(); ++i) {
            ASSERT_LT(extents[i].Begin, extents[i].End) << run;
            ASSERT_LE(extents[i].End, 0x8000u) << run;
            if (i > 0) {
                // Equal starts are allowed, and overlaps are not checked.
                ASSERT_LE(extents[i - 1].Begin, extents[i].Begin) << run;
            }
        }
    }
}

}  // namespace
}  // namespace tolvane::errorreport
