// Bounded fuzzing of the PE image reader (natively, under the address and
// undefined-behaviour sanitizers). The seeds are real DLLs of both widths
// (Wine's and MinGW's runtime, when present) and the byte fixtures; each
// run damages a seed (bytes, extreme 32-bit values at header, directory
// and table positions, truncation) and reads everything in both layouts:
// headers, sections, exports with sorts, searches and forward checks, and
// debug entries. Nothing may crash or read outside the view; the sanitizers
// and a view copied to an exact-size buffer catch any stray read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "EPEImage.h"
#include "PEImageFixture.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::pefixture::TPeFixture;

namespace {

constexpr int kImageRuns = 1500;

std::vector<std::uint8_t> ReadFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::vector<std::uint8_t>> ImageSeeds() {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const char* name : {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/version.dll",
                             "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/lz32.dll",
                             "/usr/i686-w64-mingw32/lib/libwinpthread-1.dll"}) {
        auto bytes = ReadFile(name);
        if (bytes.size() > 1024 && bytes.size() < 512 * 1024) seeds.push_back(std::move(bytes));
    }
    for (bool wide : {false, true}) {
        TPeFixture f;
        f.Wide = wide;
        f.Exports = {{"A", 0x1010, ""}, {"", 0x1014, ""}, {"Fwd", 0, "NTDLL.X"}, {"Ord", 0, "k32.#3"}};
        f.DebugEntries = 2;
        seeds.push_back(f.FileBytes());
    }
    return seeds;
}

// A host that maps nothing: forward checks run their whole walk.
class TNoFiles final : public IPeImageHost {
public:
    bool MapFile(std::u16string_view, TPeMappedFile&, std::uint32_t& e) override { return (e = 2), false; }
    void UnmapFile(TPeMappedFile& f) override { f = {}; }
    bool ModuleView(std::uintptr_t base, bool imageLayout, TPeView& view) override {
        view = {reinterpret_cast<const std::uint8_t*>(base), Size, imageLayout};
        return true;
    }
    std::u16string ModuleFileName(std::uintptr_t) override { return u"C:\\f.dll"; }
    bool FileExists(std::u16string_view) override { return false; }
    std::u16string FindOnSearchPath(std::u16string_view) override { return {}; }
    bool HasRCDataResource(std::uintptr_t, std::u16string_view) override { return false; }
    std::size_t Size = 0;
};

std::size_t ReadEverything(TELPeImage& image) {
    std::size_t seen = image.ImageSections().size();
    (void)image.DOSHeader();
    (void)image.COFFHeader();
    (void)image.OptionalHeader32();
    (void)image.OptionalHeader64();
    for (std::uint32_t i = 0; i < 16; ++i) (void)image.DirectoryEntryToData(i);
    for (std::uint32_t rva : {0u, 0x1000u, 0xFFFFFFFFu, 0x80000000u}) {
        (void)image.RvaToSection(rva);
        (void)image.RvaToVa(rva);
    }
    TELPeExportFuncList& list = image.ExportList();
    seen += static_cast<std::size_t>(list.Count()) + list.Name().size();
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        const TELPeExportFuncItem& e = list.Items(i);
        seen += e.AddressOrForwardStr().size() + e.ForwardedLibName().size() + e.ForwardedFuncName().size() +
                e.SectionName().size() + e.ForwardedFuncOrdinal() + e.IsExportedVariable();
        (void)e.MappedAddress();
    }
    for (int sort = esName; sort <= esSection; ++sort) list.SortList(static_cast<TELPeExportSort>(sort), sort & 1);
    list.PrepareForFastNameSearch();
    if (list.Count()) (void)list.FindByName(list.Items(list.Count() - 1).Name());
    (void)list.SmartFindName(u"a", SmartOptions({scIgnoreCase}));
    (void)list.OrdinalValid(7);
    list.CheckForwards(nullptr);
    TELPeImagesCache cache(&image.Host());
    list.CheckForwards(&cache);
    TELPeDebugList& debug = image.DebugList();
    for (std::int32_t i = 0; i < debug.Count(); ++i) {
        TImageDebugDirectory d;
        std::memcpy(&d, debug.Items(i), sizeof d);
        seen += d.Type;
    }
    return seen;
}

TEST(EPEImageFuzz, DamagedImagesNeverCrashEitherLayout) {
    const auto seeds = ImageSeeds();
    ASSERT_GE(seeds.size(), 2u);
    std::mt19937 rng(104);
    TNoFiles host;
    std::size_t opened = 0;
    for (int run = 0; run < kImageRuns; ++run) {
        std::vector<std::uint8_t> bytes = seeds[rng() % seeds.size()];
        const int damage = 1 + static_cast<int>(rng() % 6);
        for (int d = 0; d < damage; ++d) {
            const std::size_t size = bytes.size();
            switch (rng() % 5) {
                case 0:  // a byte anywhere in the headers
                    bytes[rng() % std::min<std::size_t>(size, 0x400)] = static_cast<std::uint8_t>(rng());
                    break;
                case 1: {  // an extreme value at an aligned position of the first pages
                    const std::uint32_t values[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x10000, 0xFFFF, 1, 28};
                    const std::size_t at = (rng() % (std::min<std::size_t>(size, 0x3000) / 4)) * 4;
                    if (at + 4 <= size) pefixture::Put32(bytes, at, values[rng() % 8]);
                    break;
                }
                case 2:  // a byte anywhere
                    bytes[rng() % size] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
                case 3:  // truncation
                    bytes.resize(std::max<std::size_t>(1, size - rng() % std::max<std::size_t>(1, size / 2)));
                    break;
                default:  // a run of bytes overwritten
                    for (std::size_t at = rng() % size, n = rng() % 64; n-- && at < size; ++at)
                        bytes[at] = static_cast<std::uint8_t>(rng());
            }
        }
        // An exact-size heap copy: any read past the end is a sanitizer report.
        auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        for (bool imageLayout : {false, true}) {
            TELPeImage image(true, &host);
            if (imageLayout) {
                host.Size = bytes.size();
                image.AttachLoadedModule(reinterpret_cast<std::uintptr_t>(exact.get()), {});
            } else {
                image.OpenView({exact.get(), bytes.size(), false}, u"C:\\f.dll");
            }
            if (image.StatusOK()) ++opened;
            (void)ReadEverything(image);
        }
    }
    EXPECT_GT(opened, static_cast<std::size_t>(kImageRuns) / 4);  // the damage leaves many images readable
}

}  // namespace
