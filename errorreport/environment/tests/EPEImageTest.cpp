// The PE image reader on byte fixtures (both layouts, both widths): exports
// with their forwards and bounds, sections, the debug directory, statuses,
// sorting and searching, and forward checks that never map a path.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "EPEImage.h"
#include "Exception.h"
#include "PEImageFixture.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::pefixture::TFixtureExport;
using tolvane::errorreport::pefixture::TPeFixture;

namespace {

// A host whose files are byte vectors by name and whose "loaded modules"
// are byte vectors by base address; it records what it was asked to map.
class TFakeHost final : public IPeImageHost {
public:
    // Lookup is by exact, case-sensitive name, so a test has to store a file under the very
    // spelling the reader will ask for.
    std::map<std::u16string, std::vector<std::uint8_t>> Files;
    std::vector<std::u16string> Mapped;
    // Borrowed, not owned: the vector must outlive the attached image and must not reallocate
    // while it is in use. Null makes every ModuleView call fail.
    const std::vector<std::uint8_t>* Module = nullptr;
    // One entry per ModuleView call, failed ones included, so a test can tell which layout the
    // reader asked for.
    std::vector<bool> ViewLayouts;

    bool MapFile(std::u16string_view fileName, TPeMappedFile& file, std::uint32_t& lastError) override {
        // The name is recorded before the lookup, so attempts that fail are listed too. The check
        // that a remote path is never mapped depends on this.
        Mapped.emplace_back(fileName);
        auto it = Files.find(std::u16string(fileName));
        if (it == Files.end()) {
            lastError = 2;
            return false;
        }
        // The view points straight into the stored vector, which is why UnmapFile only has to
        // reset the record and frees nothing.
        file.View = {it->second.data(), it->second.size(), false};
        return true;
    }
    void UnmapFile(TPeMappedFile& file) override { file = {}; }
    bool ModuleView(std::uintptr_t base, bool imageLayout, TPeView& view) override {
        ViewLayouts.push_back(imageLayout);
        // The base must equal the data pointer exactly. For a handle with its low bit set, the
        // reader therefore has to clear that bit before it asks, or the attach fails.
        if (!Module || base != reinterpret_cast<std::uintptr_t>(Module->data())) return false;
        view = {Module->data(), Module->size(), imageLayout};
        return true;
    }
    std::u16string ModuleFileName(std::uintptr_t) override { return u"C:\\mod\\loaded.dll"; }
    bool FileExists(std::u16string_view name) override { return Files.count(std::u16string(name)) != 0; }
    std::u16string FindOnSearchPath(std::u16string_view name) override {
        // The search path is a single pretend directory, C:\sys\. An empty result means the name
        // was not found there.
        const std::u16string sys = u"C:\\sys\\" + std::u16string(name);
        return Files.count(sys) ? sys : std::u16string();
    }
    bool HasRCDataResource(std::uintptr_t, std::u16string_view) override { return false; }
};

// Eight exports plus three extra function slots give eleven ordinals from base 5, that is 5 to 15.
// Only seven exports have names, so hints and function indexes drift apart after the unnamed one,
// which several tests rely on.
TPeFixture ExportFixture(bool wide) {
    TPeFixture f;
    f.Wide = wide;
    f.Exports = {{"Beta", 0x1010, ""},
                 {"", 0x1020, ""},  // unnamed
                 {"Alpha", 0x1030, ""},
                 {"HeapAlloc", 0, "NTDLL.RtlAllocateHeap"},
                 {"ByOrdinal", 0, "other.#12"},
                 {"MessageBoxA", 0x1040, ""},
                 {"MessageBoxW", 0x1044, ""},
                 {"Alpha", 0x1050, ""}};  // a duplicate name
    f.ExtraFunctions = 3;
    f.OrdinalBase = 5;
    return f;
}

// An image over fixture bytes: the file's layout opened as a view, or the
// loaded layout attached through a host that serves the bytes as a module.
struct TOpened {
    // Members are destroyed in reverse order, so the image goes first while its host and bytes
    // still exist. The image holds pointers to both, so keep this declaration order.
    std::vector<std::uint8_t> Bytes;
    TFakeHost host;
    TELPeImage Image{true, &host};
    explicit TOpened(std::vector<std::uint8_t> bytes, bool imageLayout = false) : Bytes(std::move(bytes)) {
        if (imageLayout) {
            host.Module = &Bytes;
            // The host must already know the module here, because attaching asks it for the view
            // at this base address.
            Image.AttachLoadedModule(reinterpret_cast<std::uintptr_t>(Bytes.data()), u"C:\\x.dll");
        } else {
            Image.OpenView({Bytes.data(), Bytes.size(), false}, u"C:\\x.dll");
        }
    }
};

// Runs the same expectations over all four pairs of width and layout, so the reader has to give
// the same names, hints, ordinals and forwards however the bytes are laid out.
TEST(EPEImage, NamedExportsWithOrdinalsHintsAndForwardsInBothWidthsAndLayouts) {
    for (bool wide : {false, true})
        for (bool imageLayout : {false, true}) {
            SCOPED_TRACE(std::string(wide ? "PE32+" : "PE32") + (imageLayout ? " loaded" : " file"));
            const TPeFixture f = ExportFixture(wide);
            TOpened o(imageLayout ? f.ImageBytes() : f.FileBytes(), imageLayout);
            ASSERT_EQ(o.Image.Status(), stOk);
            EXPECT_EQ(o.Image.Target(), wide ? taWin64 : taWin32);
            TELPeExportFuncList& list = o.Image.ExportList();
            EXPECT_EQ(list.Name(), u"fixture.dll");
            ASSERT_EQ(list.Count(), 7);  // the unnamed one is not listed
            // The hint is the position in the name table, while the ordinal is the base plus the
            // function index. The first Alpha is the second name but the third function, so it has
            // hint 1 and ordinal 5 + 2 = 7.
            struct Row { const char16_t* name; std::uint16_t hint, ordinal; const char16_t* text; };
            const Row rows[] = {{u"Beta", 0, 5, u"00001010"},
                                {u"Alpha", 1, 7, u"00001030"},
                                {u"HeapAlloc", 2, 8, u"NTDLL.RtlAllocateHeap"},
                                {u"ByOrdinal", 3, 9, u"other.#12"},
                                {u"MessageBoxA", 4, 10, u"00001040"},
                                {u"MessageBoxW", 5, 11, u"00001044"},
                                {u"Alpha", 6, 12, u"00001050"}};
            for (std::int32_t i = 0; i < list.Count(); ++i) {
                const TELPeExportFuncItem& e = list.Items(i);
                EXPECT_EQ(e.Name(), rows[i].name);
                EXPECT_EQ(e.Hint(), rows[i].hint);
                EXPECT_EQ(e.Ordinal(), rows[i].ordinal);
                EXPECT_EQ(e.AddressOrForwardStr(), rows[i].text);
            }
            const TELPeExportFuncItem& heap = list.Items(2);
            EXPECT_TRUE(heap.IsForwarded());
            // The library part is lower-cased and given the .dll extension, so NTDLL becomes
            // ntdll.dll, while the function part keeps its case.
            EXPECT_EQ(heap.ForwardedLibName(), u"ntdll.dll");
            EXPECT_EQ(heap.ForwardedFuncName(), u"RtlAllocateHeap");
            EXPECT_EQ(heap.ForwardedFuncOrdinal(), 0u);
            // A forward has no code of its own in the image, so it reports no section, although
            // its RVA lies inside the export directory.
            EXPECT_EQ(heap.SectionName(), u"");
            const TELPeExportFuncItem& byOrdinal = list.Items(3);
            EXPECT_EQ(byOrdinal.ForwardedFuncName(), u"");
            // A function part that starts with # is an ordinal: #12 gives the number 12 and an
            // empty name. A forward by name gives the reverse, a name and ordinal 0.
            EXPECT_EQ(byOrdinal.ForwardedFuncOrdinal(), 12u);
            EXPECT_EQ(list.Items(0).SectionName(), u".text");
            // In the loaded layout the RVA is added to the base directly. In the file layout it
            // goes through the section: 0x1010 is 0x10 into .text, whose raw data starts at 0x400,
            // giving base + 0x410.
            EXPECT_EQ(list.Items(0).MappedAddress(), o.Image.MappedAddress() + (imageLayout ? 0x1010 : 0x400 + 0x10));
            // Every ordinal of the table is valid, named or not: 5 .. 5 + 8 + 3 - 1.
            EXPECT_FALSE(list.OrdinalValid(4));
            // Ordinal 6 belongs to the unnamed export, which is missing from the list but still
            // valid; 15 is the last of the three extra slots.
            EXPECT_TRUE(list.OrdinalValid(6));
            EXPECT_TRUE(list.OrdinalValid(15));
            EXPECT_FALSE(list.OrdinalValid(16));
            EXPECT_TRUE(list.AnyForwards());
            EXPECT_EQ(list.Items(0).IsExportedVariable(), false);
            EXPECT_EQ(list.Items(6).IsExportedVariable(), false);
        }
}

// The PE32+ optional header has no BaseOfData field, so a 64-bit image offers nothing to compare
// with and no export there counts as a variable.
TEST(EPEImage, ExportedVariablesAreThoseAtOrAboveBaseOfDataIn32BitImagesOnly) {
    for (bool wide : {false, true}) {
        TPeFixture f = ExportFixture(wide);
        // Set to exactly the RVA of MessageBoxA, to show that the bound itself is included. The
        // indexes below are list positions, which skip the unnamed export.
        f.BaseOfData = 0x1040;
        TOpened o(f.FileBytes());
        TELPeExportFuncList& list = o.Image.ExportList();
        EXPECT_FALSE(list.Items(1).IsExportedVariable());       // 0x1030
        EXPECT_EQ(list.Items(4).IsExportedVariable(), !wide);   // 0x1040
    }
}

// An export is a forward when its RVA falls in the export directory's range, from its start up to
// but not including start plus size.
TEST(EPEImage, ForwardRangeIsHalfOpen) {
    TPeFixture f;
    f.Exports = {{"AtEnd", 0, ""}, {"Inside", 0, "lib.Func"}};
    // Called only for its side effect: ExportDirRva and ExportDirSize are needed for the next
    // line. The image is then built again with the new RVA, which changes a table value but not
    // the size of the directory.
    f.FileBytes();  // places the directory
    f.Exports[0].Rva = f.ExportDirRva + f.ExportDirSize;  // the first byte after the range
    TOpened o(f.FileBytes());
    TELPeExportFuncList& list = o.Image.ExportList();
    ASSERT_EQ(list.Count(), 2);
    EXPECT_FALSE(list.Items(0).IsForwarded());
    EXPECT_TRUE(list.Items(1).IsForwarded());
}

// Each case breaks one field of the export table the way a hostile or
// damaged image may; the reader keeps what is sound and skips the rest.
TEST(EPEImage, ExportTablesThatLieAreBoundedAndBadEntriesSkipped) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below may not capture anything.
        void (*breakIt)(std::vector<std::uint8_t>&, const TPeFixture&);
        // The exact number of entries expected, or -1 where only the upper limit of three is
        // checked.
        std::int32_t count;
    };
    // Turns an RVA in the last section into a file offset: 0x400 for the headers, kRawSize for
    // each earlier section, then the distance into the section. With two sections, a byte 0x10
    // into the last one is at 0x400 + kRawSize + 0x10.
    auto raw = [](const TPeFixture& f, std::uint32_t rva) { return 0x400 + TPeFixture::kRawSize * (f.Sections.size() - 1) + (rva - TPeFixture::kDataSectionRva(f.Sections.size() - 1)); };
    // Static, because a lambda can use a static local without capturing it, and so still converts
    // to a function pointer.
    static decltype(raw) rawOf = raw;
    const Case cases[] = {
        {"sound", [](std::vector<std::uint8_t>&, const TPeFixture&) {}, 3},
        {"name count far beyond the image", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             // Offset 24 is the number of names. At four bytes each, this count needs more than 32
             // bits for the table size, so a 32-bit product would wrap and could seem to fit.
             pefixture::Put32(b, rawOf(f, f.ExportDirRva) + 24, 0x7FFFFFFF); }, -1},
        {"function count 0", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             // Offset 20 is the number of functions. With none, each name's ordinal index is out
             // of range, so the list is empty even though the name table is intact.
             pefixture::Put32(b, rawOf(f, f.ExportDirRva) + 20, 0); }, 0},
        {"name ordinal beyond the functions", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             // Ordinal entries are two bytes wide, so this changes the second one. Index 40 is
             // beyond the function table, and only Two is dropped.
             pefixture::Put16(b, rawOf(f, f.OrdinalsRva + 2), 40); }, 2},
        {"name RVA outside the image", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             pefixture::Put32(b, rawOf(f, f.NamesRva), 0x7FFF0000); }, 2},
        {"function RVA outside the image", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             pefixture::Put32(b, rawOf(f, f.FunctionsRva), 0x00900000); }, 2},
        {"ordinal above 65535", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             // Offset 16 is the ordinal base. One gets 65535, the largest 16-bit ordinal; Two and
             // Three would get 65536 and 65537 and are skipped rather than wrapped to 0 and 1.
             pefixture::Put32(b, rawOf(f, f.ExportDirRva) + 16, 0xFFFF); }, 1},
        {"name without its terminating zero", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             const std::size_t last = 0x400 + TPeFixture::kRawSize * f.Sections.size();
             // Points the third name at the last four bytes of the section, which are then filled
             // with x. The search for its end must stop at the section's data, so Three is dropped
             // and two entries stay.
             pefixture::Put32(b, rawOf(f, f.NamesRva + 8), TPeFixture::kDataSectionRva(f.Sections.size() - 1) + TPeFixture::kRawSize - 4);
             for (std::size_t i = last - 4; i < last; ++i) b[i] = 'x'; }, 2},
        {"directory RVA outside the image", [](std::vector<std::uint8_t>& b, const TPeFixture& f) {
             // The signature and COFF header take 24 bytes and the PE32 data directories start 96
             // bytes into the optional header; the first one is the export directory.
             pefixture::Put32(b, f.NtOffset() + 24 + 96, 0x00FFF000); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TPeFixture f;
        f.Exports = {{"One", 0x1010, ""}, {"Two", 0x1014, ""}, {"Three", 0x1018, ""}};
        std::vector<std::uint8_t> bytes = f.FileBytes();
        c.breakIt(bytes, f);
        TOpened o(bytes);
        // Damage to the export table does not change the status of the image: the headers are
        // still sound, and only the list gets shorter.
        ASSERT_EQ(o.Image.Status(), stOk);
        const std::int32_t count = o.Image.ExportList().Count();
        if (c.count >= 0) EXPECT_EQ(count, c.count);
        else EXPECT_LE(count, 3);
        // Skipped entries must be absent from the list, not left in it as blank items.
        for (std::int32_t i = 0; i < count; ++i) EXPECT_FALSE(o.Image.ExportList().Items(i).Name().empty());
    }
}

// A hint is a 16-bit name index, so 65,537 names are one more than can be numbered. The fixture's
// image is enlarged by hand, which means the section header, the image size and the export
// directory all have to be changed to agree.
TEST(EPEImage, HintAbove65535SkipsTheEntryInsteadOfRaising) {
    TPeFixture f;
    f.Sections[1].VirtualSize = 0x200;
    // 65,537 names do not fit a fixture; a name count above 65,535 over a
    // table that repeats one name shows the same rule.
    f.Exports = {{"Only", 0x1010, ""}};
    std::vector<std::uint8_t> bytes = f.FileBytes();
    // Make the section large enough for 65,537 name and ordinal entries.
    const std::uint32_t entries = 65537;
    const std::size_t secRaw = 0x400 + TPeFixture::kRawSize;
    // Each entry needs six bytes, four for the name RVA and two for the ordinal index. The first
    // 0x200 bytes stay in front for the existing directory and strings, and 0x100 are spare at the
    // end.
    const std::uint32_t newRaw = 0x200 + entries * 6 + 0x100;
    bytes.resize(secRaw + newRaw, 0);
    // Skips the 24 bytes before the optional header, its 224 bytes in PE32, and the first 40-byte
    // section header. Offsets 8 and 16 in the second header are its virtual size and raw size.
    const std::size_t table = f.NtOffset() + 24 + 224 + 40;
    pefixture::Put32(bytes, table + 8, newRaw);
    pefixture::Put32(bytes, table + 16, newRaw);
    // SizeOfImage is rounded up to whole 0x1000 pages: newRaw is 0x60306, which becomes 0x61000,
    // and with the section's start at 0x2000 the total is 0x63000. Left at its old value, the new
    // tables would lie beyond the stated image.
    pefixture::Put32(bytes, f.NtOffset() + 24 + 56, 0x2000 + ((newRaw + 0xFFF) & ~0xFFFu));
    const std::uint32_t names = 0x2000 + 0x200, ords = names + entries * 4;
    for (std::uint32_t i = 0; i < entries; ++i) {
        // All entries share one name string and function index 0, so the entries differ only in
        // their hint.
        pefixture::Put32(bytes, secRaw + (names - 0x2000) + 4 * i, f.FirstNameRva);
        pefixture::Put16(bytes, secRaw + (ords - 0x2000) + 2 * i, 0);
    }
    const std::size_t dir = secRaw + (f.ExportDirRva - 0x2000);
    pefixture::Put32(bytes, dir + 24, entries);
    pefixture::Put32(bytes, dir + 32, names);
    pefixture::Put32(bytes, dir + 36, ords);
    TOpened o(bytes);
    ASSERT_EQ(o.Image.Status(), stOk);
    // Indexes 0 to 65535 are kept and the one at 65536 is dropped.
    EXPECT_EQ(o.Image.ExportList().Count(), 65536);
    EXPECT_EQ(o.Image.ExportList().Items(65535).Hint(), 65535);
}

TEST(EPEImage, SectionNamesAreCutAtZeroAndReadAsUtf8ElseAnsi) {
    TPeFixture f;
    // The first name fills all eight bytes, so it has no terminating zero. C3 A9 is valid UTF-8
    // for é; E9 followed by x is not valid UTF-8, so that name falls back to ANSI, where E9 is é.
    f.Sections = {{"ABCDEFGH", 0x100, 0x60000020}, {".r\xC3\xA9", 0x100, 0x40000040}, {".r\xE9x", 0x100, 0x40000040}};
    TOpened o(f.FileBytes());
    ASSERT_EQ(o.Image.Status(), stOk);
    const auto& sections = o.Image.ImageSections();
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].first, u"ABCDEFGH");
    EXPECT_EQ(sections[1].first, u".r\u00E9");
    EXPECT_EQ(sections[2].first, u".r\u00E9x");
    const TImageSectionHeader* h = nullptr;
    // The lookup ignores case and returns the same header pointer as the section list, not a copy.
    EXPECT_TRUE(o.Image.GetSectionHeader(u"abcdefgh", h));
    EXPECT_EQ(h, sections[0].second);
    // One letter short must fail: the whole name is compared, not a prefix.
    EXPECT_FALSE(o.Image.GetSectionHeader(u"ABCDEFG", h));
}

// The directory's RVA alone decides where the entries are read, so renaming the section that holds
// them must change nothing in either layout.
TEST(EPEImage, DebugEntriesAreFoundThroughTheirRvaWhateverTheSectionIsCalled) {
    for (bool imageLayout : {false, true})
        for (const char* name : {".buildid", ".rdata", ".debug"}) {
            SCOPED_TRACE(name);
            TPeFixture f;
            f.Sections[1].Name = name;
            f.DebugEntries = 2;
            TOpened o(imageLayout ? f.ImageBytes() : f.FileBytes(), imageLayout);
            TELPeDebugList& list = o.Image.DebugList();
            ASSERT_EQ(list.Count(), 2);
            for (std::uint32_t i = 0; i < 2; ++i) {
                TImageDebugDirectory d;
                // Copied out because an entry points into the raw image bytes, where its alignment
                // is not guaranteed.
                std::memcpy(&d, list.Items(static_cast<std::int32_t>(i)), sizeof d);
                EXPECT_EQ(d.Type, 2 + i);
                EXPECT_EQ(d.SizeOfData, 0x20 + i);
                EXPECT_EQ(d.PointerToRawData, 0x400 + 0x10 * i);
            }
        }
}

TEST(EPEImage, DebugDirectoryThatLeavesItsSectionGivesNoEntries) {
    TPeFixture f;
    f.DebugEntries = 1;
    f.DebugSizeExtra = 0x400;  // reaches past the section's raw data
    TOpened o(f.FileBytes());
    // The whole directory is refused, not cut to the part that fits, so even the one sound entry
    // is not listed.
    EXPECT_EQ(o.Image.DebugList().Count(), 0);
    TPeFixture g;
    g.DebugEntries = 3;
    // The size becomes 3 * 28 + 27 = 111 bytes, and 111 / 28 gives 3: an incomplete last entry is
    // ignored.
    g.DebugSizeExtra = 27;  // Size div 28 entries
    TOpened p(g.FileBytes());
    EXPECT_EQ(p.Image.DebugList().Count(), 3);
}

TEST(EPEImage, StatusesOfFilesAndViews) {
    const std::string dir = ::testing::TempDir();
    const std::string text = dir + "/pe_text.txt", arm = dir + "/pe_arm.dll", good = dir + "/pe_good.dll";
    std::ofstream(text) << "not an image at all, but long enough to hold a DOS header and more text.";
    TPeFixture armFixture;
    armFixture.Machine = 0x01C4;
    auto write = [](const std::string& name, const std::vector<std::uint8_t>& b) {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before an image opens the file.
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    write(arm, armFixture.FileBytes());
    write(good, TPeFixture().FileBytes());
    // Widens byte by byte, which is right only for ASCII paths.
    auto u16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
    struct Row { std::string file; TELPeImageStatus status; };
    const Row rows[] = {{dir + "/pe_missing.dll", stNotFound}, {text, stNotPE}, {arm, stNotSupported}, {good, stOk}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        // Built without a host argument, so unlike the other tests this one reads real files from
        // the temporary directory.
        TELPeImage image;
        image.SetFileName(u16(r.file));
        EXPECT_EQ(image.Status(), r.status);
        // Every failed status must also leave nothing mapped.
        EXPECT_EQ(image.MappedAddress() != 0, r.status == stOk);
    }
    TELPeImage image;
    // With nothing loaded the header accessors give zeroed structures instead of failing, so
    // callers can read them without checking the status first.
    const TImageDosHeader dos = image.DOSHeader();
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&dos);
    EXPECT_TRUE(std::all_of(p, p + sizeof dos, [](std::uint8_t b) { return b == 0; }));
    // There are sixteen data directories: index 15 is the last and reads as empty here, while 16
    // raises even though no image is loaded.
    EXPECT_EQ(image.DirectoryEntry(15).VirtualAddress, 0u);
    EXPECT_THROW(image.DirectoryEntry(16), ERangeError);
    image.SetFileName(u16(good));
    EXPECT_EQ(image.DOSHeader().e_magic, 0x5A4D);
    EXPECT_EQ(image.COFFHeader().NumberOfSections, 2);
    EXPECT_EQ(image.OptionalHeader32().SizeOfImage, 0x3000u);
    // Only the header of the image's own width is filled in; the other is all zero.
    EXPECT_EQ(image.OptionalHeader64().SizeOfImage, 0u);
    // An empty name unloads the current image.
    image.SetFileName(u"");
    EXPECT_EQ(image.Status(), stNotLoaded);
}

// Windows marks a module loaded as a data file by setting the low bit of its handle. Such a module
// is not laid out by RVA, so the reader must pick the layout from that bit and still find the same
// exports.
TEST(EPEImage, DataFileHandleReadsTheFileLayoutAndTheSameFacts) {
    const TPeFixture f = ExportFixture(true);
    std::vector<std::uint8_t> file = f.FileBytes();
    std::vector<std::uint8_t> loaded = f.ImageBytes();
    TFakeHost host;
    TELPeImage image(true, &host);
    host.Module = &file;
    image.AttachLoadedModule(reinterpret_cast<std::uintptr_t>(file.data()) | 1, {});
    ASSERT_EQ(image.Status(), stOk);
    EXPECT_EQ(host.ViewLayouts.back(), false);
    // No name was passed to the attach, so it was taken from the host.
    EXPECT_EQ(image.FileName(), u"C:\\mod\\loaded.dll");
    // The handle is kept as it was given, low bit included, though the view was requested with the
    // bit cleared.
    EXPECT_EQ(image.LibHandle(), reinterpret_cast<std::uintptr_t>(file.data()) | 1);
    // Taken as copies, because the next attach replaces the export list.
    const std::u16string fileFirst = image.ExportList().Items(0).Name();
    const std::int32_t fileCount = image.ExportList().Count();
    host.Module = &loaded;
    image.AttachLoadedModule(reinterpret_cast<std::uintptr_t>(loaded.data()), {});
    EXPECT_EQ(host.ViewLayouts.back(), true);
    EXPECT_EQ(image.ExportList().Count(), fileCount);
    EXPECT_EQ(image.ExportList().Items(0).Name(), fileFirst);
    // Attaching base 0 unloads the image instead of asking the host for a view.
    image.AttachLoadedModule(0, {});
    EXPECT_EQ(image.Status(), stNotLoaded);
}

TEST(EPEImage, FindByNameIsTheSameBeforeAndAfterSortingAndFindsTheFirstInNameOrder) {
    TOpened o(ExportFixture(false).FileBytes());
    TELPeExportFuncList& list = o.Image.ExportList();
    // The pointer is compared again after the sort, so preparing the fast search may reorder the
    // list but must not move or recreate its items.
    const TELPeExportFuncItem* before = list.FindByName(u"MessageBoxW");
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(list.FindByName(u"Alpha")->Ordinal(), 7);
    list.PrepareForFastNameSearch();
    EXPECT_EQ(list.FindByName(u"MessageBoxW"), before);
    EXPECT_EQ(list.FindByName(u"Alpha")->Ordinal(), 7);  // stable: the first of the duplicates
    // The search is case-sensitive in its prepared form as well.
    EXPECT_EQ(list.FindByName(u"alpha"), nullptr);
    EXPECT_EQ(list.FindByName(u"Zulu"), nullptr);
    EXPECT_EQ(TELPeExportFuncList::ItemName(nullptr), u"");
}

// Without scSimpleCompare, MessageBox matches MessageBoxA, the first of the pair in the list. Bet
// does not match Beta, because a lower-case a is not taken as a suffix when case counts.
TEST(EPEImage, SmartFindNameDropsOneTrailingAOrWAndCanIgnoreCase) {
    TOpened o(ExportFixture(false).FileBytes());
    TELPeExportFuncList& list = o.Image.ExportList();
    struct Row { const char16_t* name; TELSmartCompOptions options; const char16_t* found; };
    const Row rows[] = {{u"MessageBox", 0, u"MessageBoxA"},
                        {u"MessageBox", SmartOptions({scSimpleCompare}), nullptr},
                        {u"messagebox", 0, nullptr},
                        {u"messagebox", SmartOptions({scIgnoreCase}), u"MessageBoxA"},
                        {u"MESSAGEBOXW", SmartOptions({scIgnoreCase, scSimpleCompare}), u"MessageBoxW"},
                        {u"Bet", 0, nullptr},
                        {u"Beta", SmartOptions({scSimpleCompare}), u"Beta"}};
    for (const Row& r : rows) {
        const TELPeExportFuncItem* item = list.SmartFindName(r.name, r.options);
        // A null result is turned into a visible word, so a failed lookup can be compared and
        // printed like a name.
        EXPECT_EQ(item ? item->Name() : std::u16string(u"(none)"), r.found ? r.found : u"(none)");
    }
}

// The rows run on one list, each starting from the order the last one left, so equal keys need a
// fixed tie-break. Under esForwarded the plain exports come back in name order although the sort
// before it left them by address.
TEST(EPEImage, SortOrders) {
    TOpened o(ExportFixture(false).FileBytes());
    TELPeExportFuncList& list = o.Image.ExportList();
    auto names = [&] {
        std::u16string s;
        for (std::int32_t i = 0; i < list.Count(); ++i) s += list.Items(i).Name() + u",";
        return s;
    };
    struct Row { TELPeExportSort sort; bool descending; const char16_t* order; };
    const Row rows[] = {
        {esName, false, u"Alpha,Alpha,Beta,ByOrdinal,HeapAlloc,MessageBoxA,MessageBoxW,"},
        {esOrdinal, true, u"Alpha,MessageBoxW,MessageBoxA,ByOrdinal,HeapAlloc,Alpha,Beta,"},
        {esHint, false, u"Beta,Alpha,HeapAlloc,ByOrdinal,MessageBoxA,MessageBoxW,Alpha,"},
        {esAddress, false, u"Beta,Alpha,MessageBoxA,MessageBoxW,Alpha,HeapAlloc,ByOrdinal,"},
        {esForwarded, false, u"Alpha,Alpha,Beta,MessageBoxA,MessageBoxW,HeapAlloc,ByOrdinal,"},
        {esAddrOrFwd, false, u"Beta,Alpha,MessageBoxA,MessageBoxW,Alpha,HeapAlloc,ByOrdinal,"},
        {esSection, false, u"ByOrdinal,HeapAlloc,Alpha,Alpha,Beta,MessageBoxA,MessageBoxW,"},
    };
    for (const Row& r : rows) {
        list.SortList(r.sort, r.descending);
        // The two Alpha entries look the same in this text, so their order relative to each other
        // is not checked here.
        EXPECT_EQ(names(), r.order) << static_cast<int>(r.sort);
    }
}

// The same forwards are checked with and without a cache, and the verdicts must match. Only the
// first resolves: ntdll.dll is found on the search path and exports that single name.
TEST(EPEImage, CheckForwardsResolvesByNameAndNeverMapsAPath) {
    TFakeHost host;
    TPeFixture target;
    target.Exports = {{"RtlAllocateHeap", 0x1010, ""}};
    // Stored in lower case because the forward's library name is lower-cased before the lookup,
    // and this host compares names exactly.
    host.Files[u"C:\\sys\\ntdll.dll"] = target.FileBytes();
    TPeFixture f;
    f.Exports = {{"HeapAlloc", 0, "NTDLL.RtlAllocateHeap"},
                 {"HeapFree", 0, "NTDLL.RtlFreeHeap"},
                 {"ByOrdinal", 0, "NTDLL.#12"},
                 {"Remote", 0, "\\\\host\\share\\x.F"},
                 {"Missing", 0, "absent.Func"}};
    const std::vector<std::uint8_t> bytes = f.FileBytes();
    host.Files[u"C:\\app\\main.dll"] = bytes;
    for (bool withCache : {false, true}) {
        host.Mapped.clear();
        TELPeImage image(true, &host);
        image.SetFileName(u"C:\\app\\main.dll");
        ASSERT_EQ(image.Status(), stOk);
        TELPeImagesCache cache(&host);
        TELPeExportFuncList& list = image.ExportList();
        list.CheckForwards(withCache ? &cache : nullptr);
        const TELPeResolveCheck expected[] = {icResolved, icUnresolved, icUnresolved, icUnresolved, icUnresolved};
        for (std::int32_t i = 0; i < list.Count(); ++i)
            EXPECT_EQ(list.Items(i).ResolveCheck(), expected[i]) << i;
        // One unresolved forward is enough to make the total unresolved. The same holds for each
        // library: ntdll.dll is unresolved below although one of its forwards was found.
        EXPECT_EQ(list.TotalResolveCheck(), icUnresolved);
        EXPECT_EQ(list.ForwardedLibsList().at(u"ntdll.dll"), icUnresolved);
        EXPECT_EQ(list.ForwardedLibsList().at(u"absent.dll"), icUnresolved);
        for (const std::u16string& m : host.Mapped) EXPECT_EQ(m.find(u"host"), std::u16string::npos);
        if (withCache) {
            // The remote path has no entry either, so it is refused before it reaches the cache.
            EXPECT_EQ(cache.Count(), 2);  // ntdll found, absent cached with its failure
            EXPECT_EQ(cache.Images(u"absent.dll").Status(), stNotFound);
            // Cache names ignore case: both spellings must return the same image object.
            EXPECT_EQ(&cache.Images(u"C:\\SYS\\NTDLL.DLL"), &cache.Images(u"C:\\sys\\ntdll.dll"));
        }
    }
}

}  // namespace
