// Small PE images built byte by byte for the PE image reader's tests: a
// header, sections at 0x1000 steps, an export directory with named and
// unnamed functions and forwards, and a debug directory. Each fixture
// says what it holds, so a test states the fault it shows; the reader's
// answers are checked against these numbers, never against the reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "EPEImage.h"

namespace tolvane::errorreport::pefixture {

struct TFixtureExport {
    std::string Name;      // empty: no name-table entry
    std::uint32_t Rva;     // ignored for forwards
    std::string Forward;   // forward text, or empty
};

struct TFixtureSection {
    std::string Name;  // up to 8 bytes as stored
    std::uint32_t VirtualSize = 0x1000;
    std::uint32_t Characteristics = 0x40000040;
};

// Layout: headers in 0x000..0x3FF of the file and 0x0000..0x0FFF of the
// image; section i at RVA 0x1000 * (i + 1), raw data at 0x400 + 0x200 * i
// (0x200 bytes each). The last section holds the export directory and
// the debug directory when asked.
class TPeFixture {
public:
    bool Wide = false;
    std::uint16_t Machine = 0;  // 0: by Wide
    std::vector<TFixtureSection> Sections{{".text", 0x100, 0x60000020}, {".rdata", 0x200, 0x40000040}};
    std::vector<TFixtureExport> Exports;
    std::uint32_t OrdinalBase = 1;
    std::uint32_t ExtraFunctions = 0;  // unnamed functions after the named ones
    std::uint32_t DebugEntries = 0;
    std::uint32_t DebugSizeExtra = 0;  // added to the debug directory's size
    std::uint32_t BaseOfData = 0x2000;

    static constexpr std::uint32_t kRawSize = 0x200;
    static constexpr std::uint32_t kDataSectionRva(std::size_t index) { return 0x1000 * static_cast<std::uint32_t>(index + 1); }

    std::vector<std::uint8_t> FileBytes() const;
    // The same image in its loaded layout.
    std::vector<std::uint8_t> ImageBytes() const;

    // Where the export directory and its parts went (RVA), after FileBytes.
    mutable std::uint32_t ExportDirRva = 0, ExportDirSize = 0, DebugDirRva = 0;
    mutable std::uint32_t NamesRva = 0, OrdinalsRva = 0, FunctionsRva = 0, FirstNameRva = 0;
    std::uint32_t NtOffset() const { return 0x80; }
    std::uint32_t SizeOfImage() const { return 0x1000 * static_cast<std::uint32_t>(Sections.size() + 1); }
};

inline void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }
inline void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

inline std::vector<std::uint8_t> TPeFixture::FileBytes() const {
    const std::size_t n = Sections.size();
    std::vector<std::uint8_t> b(0x400 + kRawSize * n, 0);
    Put16(b, 0, 0x5A4D);
    Put32(b, 60, NtOffset());
    const std::size_t nt = NtOffset();
    Put32(b, nt, 0x00004550);
    Put16(b, nt + 4, Machine ? Machine : Wide ? kMachineAmd64 : kMachineI386);
    Put16(b, nt + 6, static_cast<std::uint16_t>(n));
    Put32(b, nt + 8, 0x5F000000);
    const std::uint16_t optSize = Wide ? 240 : 224;
    Put16(b, nt + 20, optSize);
    Put16(b, nt + 22, 0x2102);
    const std::size_t opt = nt + 24;
    Put16(b, opt, Wide ? 0x20B : 0x10B);
    Put32(b, opt + 4, 0x200);  // SizeOfCode
    Put32(b, opt + 20, 0x1000);  // BaseOfCode
    if (!Wide) Put32(b, opt + 24, BaseOfData);
    Put32(b, opt + 32, 0x1000);  // SectionAlignment
    Put32(b, opt + 36, 0x200);   // FileAlignment
    Put32(b, opt + 56, SizeOfImage());
    Put32(b, opt + 60, 0x400);  // SizeOfHeaders
    const std::size_t dirs = opt + (Wide ? 112 : 96);
    Put32(b, dirs - 4, 16);
    const std::size_t table = opt + optSize;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t h = table + 40 * i;
        std::memcpy(&b[h], Sections[i].Name.data(), std::min<std::size_t>(8, Sections[i].Name.size()));
        Put32(b, h + 8, Sections[i].VirtualSize);
        Put32(b, h + 12, kDataSectionRva(i));
        Put32(b, h + 16, kRawSize);
        Put32(b, h + 20, 0x400 + kRawSize * static_cast<std::uint32_t>(i));
        Put32(b, h + 36, Sections[i].Characteristics);
    }
    // Export directory and tables in the last section.
    const std::uint32_t secRva = kDataSectionRva(n - 1);
    const std::size_t secRaw = 0x400 + kRawSize * (n - 1);
    auto raw = [&](std::uint32_t rva) { return secRaw + (rva - secRva); };
    std::uint32_t cursor = secRva;
    if (!Exports.empty() || ExtraFunctions) {
        ExportDirRva = cursor;
        std::vector<std::size_t> named;
        for (std::size_t i = 0; i < Exports.size(); ++i)
            if (!Exports[i].Name.empty()) named.push_back(i);
        const std::uint32_t functions = static_cast<std::uint32_t>(Exports.size()) + ExtraFunctions;
        FunctionsRva = cursor + 40;
        NamesRva = FunctionsRva + 4 * functions;
        OrdinalsRva = NamesRva + 4 * static_cast<std::uint32_t>(named.size());
        std::uint32_t strings = OrdinalsRva + 2 * static_cast<std::uint32_t>(named.size());
        const std::uint32_t dllName = strings;
        std::memcpy(&b[raw(strings)], "fixture.dll", 12);
        strings += 12;
        // Forward texts inside the directory's range.
        std::vector<std::uint32_t> fwd(Exports.size(), 0);
        for (std::size_t i = 0; i < Exports.size(); ++i)
            if (!Exports[i].Forward.empty()) {
                fwd[i] = strings;
                std::memcpy(&b[raw(strings)], Exports[i].Forward.c_str(), Exports[i].Forward.size() + 1);
                strings += static_cast<std::uint32_t>(Exports[i].Forward.size() + 1);
            }
        ExportDirSize = strings - ExportDirRva;
        FirstNameRva = strings;
        for (std::size_t j = 0; j < named.size(); ++j) {
            const std::size_t i = named[j];
            Put32(b, raw(NamesRva + 4 * static_cast<std::uint32_t>(j)), strings);
            Put16(b, raw(OrdinalsRva + 2 * static_cast<std::uint32_t>(j)), static_cast<std::uint16_t>(i));
            std::memcpy(&b[raw(strings)], Exports[i].Name.c_str(), Exports[i].Name.size() + 1);
            strings += static_cast<std::uint32_t>(Exports[i].Name.size() + 1);
        }
        for (std::size_t i = 0; i < functions; ++i)
            Put32(b, raw(FunctionsRva + 4 * static_cast<std::uint32_t>(i)),
                  i < Exports.size() ? (Exports[i].Forward.empty() ? Exports[i].Rva : fwd[i]) : 0x1010 + 4 * static_cast<std::uint32_t>(i));
        const std::size_t d = raw(ExportDirRva);
        Put32(b, d + 12, dllName);
        Put32(b, d + 16, OrdinalBase);
        Put32(b, d + 20, functions);
        Put32(b, d + 24, static_cast<std::uint32_t>(named.size()));
        Put32(b, d + 28, FunctionsRva);
        Put32(b, d + 32, NamesRva);
        Put32(b, d + 36, OrdinalsRva);
        Put32(b, dirs, ExportDirRva);
        Put32(b, dirs + 4, ExportDirSize);
        cursor = (strings + 3) & ~3u;
    }
    if (DebugEntries) {
        DebugDirRva = cursor;
        for (std::uint32_t i = 0; i < DebugEntries; ++i) {
            const std::size_t e = raw(cursor + 28 * i);
            Put32(b, e + 12, 2 + i);             // Type
            Put32(b, e + 16, 0x20 + i);          // SizeOfData
            Put32(b, e + 20, 0x1000 + 0x10 * i);  // AddressOfRawData
            Put32(b, e + 24, 0x400 + 0x10 * i);   // PointerToRawData
        }
        Put32(b, dirs + 6 * 8, DebugDirRva);
        Put32(b, dirs + 6 * 8 + 4, 28 * DebugEntries + DebugSizeExtra);
    }
    return b;
}

inline std::vector<std::uint8_t> TPeFixture::ImageBytes() const {
    const std::vector<std::uint8_t> file = FileBytes();
    std::vector<std::uint8_t> image(SizeOfImage(), 0);
    std::memcpy(image.data(), file.data(), 0x400);
    for (std::size_t i = 0; i < Sections.size(); ++i)
        std::memcpy(&image[kDataSectionRva(i)], &file[0x400 + kRawSize * i], kRawSize);
    return image;
}

}  // namespace tolvane::errorreport::pefixture
