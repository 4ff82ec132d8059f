#include "EDebugExports.h"

#include <algorithm>
#include <cstring>

#include "EStrConsts.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Function ends are looked for no further than this from the export.
constexpr std::uint32_t kPossibleDistance = 10240;

bool Fillers(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    if (at + 3 > bytes.size()) return false;
    const std::uint8_t first = bytes[at];
    return (first == 0x90 || first == 0xCC) && bytes[at + 1] == first && bytes[at + 2] == first;
}

}  // namespace

bool AddressMayBeInFunction(const TMemoryReader& memory, std::uintptr_t start, std::uintptr_t addr) {
    if (addr < start || !memory.IsExecutable(start, addr - start + 1)) return false;
    if (addr - start < 7) return true;
    // Positions P from Addr - 6 down to Start + 1, a window at a time; the
    // bytes of P..P+7 are read with it (never beyond Addr + 1).
    constexpr std::uintptr_t kWindow = 0x10000;
    std::vector<std::uint8_t> bytes;
    for (std::uintptr_t high = addr - 6;;) {
        const std::uintptr_t low = high - (start + 1) >= kWindow ? high - kWindow + 1 : start + 1;
        bytes.assign(high - low + 8, 0);
        // The last byte may lie beyond the code (it is only a filler's third byte).
        if (!memory.Read(low, bytes.data(), bytes.size()) && !memory.Read(low, bytes.data(), bytes.size() - 1))
            return false;
        for (std::uintptr_t p = high;; --p) {
            const std::size_t at = p - low;
            switch (bytes[at]) {
                case 0xC2: if (Fillers(bytes, at + 3)) return false; break;
                case 0xC3: if (Fillers(bytes, at + 1)) return false; break;
                case 0xE9: if (Fillers(bytes, at + 5)) return false; break;
                case 0xEB: if (Fillers(bytes, at + 2)) return false; break;
                default: break;
            }
            if (p == low) break;
        }
        if (low == start + 1) return true;
        high = low - 1;
    }
}

bool TELDebugInfoExports::InitializeSource() {
    FBorImage = std::make_unique<TELPeBorImage>(true);
    FBorImage->AttachLoadedModule(FModule, u"");
    return FBorImage->StatusOK() && FBorImage->ExportList().Count() > 0;
}

void TELDebugInfoExports::BuildNames() {
    FCached = true;
    FNames.clear();
    if (!FBorImage || !FBorImage->StatusOK()) return;
    TELPeExportFuncList& exports = FBorImage->ExportList();
    exports.SortList(esAddress, false);
    FNames.reserve(std::size_t(exports.Count()));
    for (std::int32_t i = 0; i < exports.Count(); ++i) {
        const TELPeExportFuncItem& item = exports.Items(i);
        TExportName entry;
        entry.Offset = item.Address();
        environment::UnmangleName(item.Name(), entry.UnitName, entry.ProcName, DebugExportsUnDecorate);
        FNames.push_back(std::move(entry));
    }
    ReadFunctionTable();
}

void TELDebugInfoExports::ReadFunctionTable() {
    // The exception directory of a 64-bit image: begin, end and unwind
    // data of each function, 12 bytes an entry.
    constexpr std::uint32_t kExceptionDirectory = 3, kEntrySize = 12;
    FFunctions.clear();
    if (FBorImage->Target() != taWin64) return;
    const TImageDataDirectory dir = FBorImage->DirectoryEntry(kExceptionDirectory);
    const std::uint32_t count = dir.Size / kEntrySize;
    const std::uint8_t* table = count ? FBorImage->RvaToPtr(dir.VirtualAddress, std::size_t(count) * kEntrySize) : nullptr;
    if (!table) return;
    FFunctions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        TFunctionExtent extent;
        std::memcpy(&extent.Begin, table + i * kEntrySize, 4);
        std::memcpy(&extent.End, table + i * kEntrySize + 4, 4);
        if (extent.Begin < extent.End) FFunctions.push_back(extent);
    }
    std::sort(FFunctions.begin(), FFunctions.end(),
              [](const TFunctionExtent& a, const TFunctionExtent& b) { return a.Begin < b.Begin; });
}

bool TELDebugInfoExports::SameFunction(std::uint32_t start, std::uint32_t rva) const noexcept {
    auto it = std::upper_bound(FFunctions.begin(), FFunctions.end(), rva,
                               [](std::uint32_t value, const TFunctionExtent& e) { return value < e.Begin; });
    if (it == FFunctions.begin()) return false;
    --it;
    return rva < it->End && it->Begin <= start && start <= rva;
}

bool TELDebugInfoExports::GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) {
    info = TELLocationInfo{};
    if (!FCached) BuildNames();
    info.ProcOffsetLine = -1;
    info.OffsetFromProcName = 0;
    info.OffsetFromLineNumber = 0;
    info.BinaryFileName = FileName();
    if (addr < FModule || std::uint64_t(addr - FModule) >> 32 != 0) return false;
    const std::uint32_t r = std::uint32_t(addr - FModule);
    for (auto it = FNames.rbegin(); it != FNames.rend(); ++it) {
        if (it->Offset > r) continue;
        info.Address = addr;
        info.DebugInfo = this;
        info.OffsetFromProcName = std::int32_t(r - it->Offset);
        info.UnitName = it->UnitName;
        info.ProcedureName = it->ProcName;
        const bool inside = !FFunctions.empty() ? SameFunction(it->Offset, r)
                            : DebugExportsMemory &&
                                  AddressMayBeInFunction(*DebugExportsMemory, FModule + it->Offset, addr);
        if (!inside) {
            const std::uint32_t d = r - it->Offset;
            if (d > kPossibleDistance) continue;
            info.ProcedureName = Format(TranslatedText(u"(possible %s%s%d)"), it->ProcName, d > 0 ? u"+" : u"",
                                        std::int32_t(d));
        }
        return true;
    }
    info.Address = 0;
    info.DebugInfo = nullptr;
    info.OffsetFromProcName = 0;
    info.UnitName.clear();
    info.ProcedureName.clear();
    return false;
}

}  // namespace tolvane::errorreport
