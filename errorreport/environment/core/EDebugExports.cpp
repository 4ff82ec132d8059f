/*
 * Names the exported routine that a code address in a loaded module falls in. InitializeSource
 * attaches the module's image and has to come first; the first GetLocationInfo call then builds
 * and keeps a name list in address order and, where the image has them, function extents from the
 * 64-bit exception directory or 32-bit call-frame data. A lookup walks the names from the highest
 * address down and asks the extents whether export and address share a function. Without extents,
 * the code bytes between the two are searched for a function end. An unconfirmed but near export
 * is reported as a possible match.
 */
#include "EDebugExports.h"

#include <algorithm>
#include <cstring>

#include "EStrConsts.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Function ends are looked for no further than this from the export.
constexpr std::uint32_t kPossibleDistance = 10240;

// Three equal padding bytes (nop or int 3) are required, as one alone may well be part of an
// instruction. A run cut off by the buffer's end does not count.
bool Fillers(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    if (at + 3 > bytes.size()) return false;
    const std::uint8_t first = bytes[at];
    return (first == 0x90 || first == 0xCC) && bytes[at + 1] == first && bytes[at + 2] == first;
}

}  // namespace

bool AddressMayBeInFunction(const TMemoryReader& memory, std::uintptr_t start, std::uintptr_t addr) {
    // The order matters: with Addr below Start the unsigned difference would wrap.
    if (addr < start || !memory.IsExecutable(start, addr - start + 1)) return false;
    // At a distance of 7 the scan has its first position, Addr - 6 = Start + 1; anything nearer is
    // accepted without reading code.
    if (addr - start < 7) return true;
    // Positions P from Addr - 6 down to Start + 1, a window at a time; the
    // bytes of P..P+7 are read with it (never beyond Addr + 1).
    constexpr std::uintptr_t kWindow = 0x10000;
    std::vector<std::uint8_t> bytes;
    for (std::uintptr_t high = addr - 6;;) {
        const std::uintptr_t low = high - (start + 1) >= kWindow ? high - kWindow + 1 : start + 1;
        // Seven bytes past the highest position let the longest pattern fit there: a five-byte
        // jump and three fillers.
        bytes.assign(high - low + 8, 0);
        // The last byte may lie beyond the code (it is only a filler's third byte).
        if (!memory.Read(low, bytes.data(), bytes.size()) && !memory.Read(low, bytes.data(), bytes.size() - 1))
            return false;
        for (std::uintptr_t p = high;; --p) {
            const std::size_t at = p - low;
            // Each case skips the instruction's own length: ret with a 16-bit operand 3, ret 1,
            // near jump 5, short jump 2. Padding right behind one means that a function ended
            // before Addr, so C3 CC CC CC rejects the export.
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
    // Set before the image is checked, so a failed build is not repeated at each lookup.
    FCached = true;
    FNames.clear();
    if (!FBorImage || !FBorImage->StatusOK()) return;
    TELPeExportFuncList& exports = FBorImage->ExportList();
    // GetLocationInfo takes the first offset from the back that is not above the address, which
    // needs this order.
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
    if (FFunctions.empty()) ReadFrameData();
}

void TELDebugInfoExports::ReadFunctionTable() {
    // The exception directory of a 64-bit image: begin, end and unwind
    // data of each function, 12 bytes an entry.
    constexpr std::uint32_t kExceptionDirectory = 3, kEntrySize = 12;
    FFunctions.clear();
    if (FBorImage->Target() != taWin64) return;
    const TImageDataDirectory dir = FBorImage->DirectoryEntry(kExceptionDirectory);
    // The division drops an incomplete last entry.
    const std::uint32_t count = dir.Size / kEntrySize;
    const std::uint8_t* table = count ? FBorImage->RvaToPtr(dir.VirtualAddress, std::size_t(count) * kEntrySize) : nullptr;
    if (!table) return;
    FFunctions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        TRoutineExtent extent;
        std::memcpy(&extent.Begin, table + i * kEntrySize, 4);
        std::memcpy(&extent.End, table + i * kEntrySize + 4, 4);
        if (extent.Begin < extent.End) FFunctions.push_back(extent);
    }
    // SameFunction searches by halves and relies on ascending starts.
    std::sort(FFunctions.begin(), FFunctions.end(),
              [](const TRoutineExtent& a, const TRoutineExtent& b) { return a.Begin < b.Begin; });
}

void TELDebugInfoExports::ReadFrameData() {
    // In a loaded image a long section name is only an offset into the
    // file's string table, which is not loaded: the call-frame section is
    // told by its flags (read-only initialized data that the loader keeps)
    // and by what it holds.
    constexpr std::uint32_t kInitializedData = 0x40, kDiscardable = 0x02000000, kExecute = 0x20000000,
                            kRead = 0x40000000, kWrite = 0x80000000;
    constexpr std::uint32_t kChecked = kScnCntCode | kInitializedData | kDiscardable | kExecute | kRead | kWrite;
    FFunctions.clear();
    FFrameData = false;
    if (FBorImage->Target() != taWin32 || !FBorImage->View().ImageLayout) return;
    for (const auto& [name, header] : FBorImage->ImageSections()) {
        // A section header holds eight name characters, so ".eh_frame" can appear without its last
        // letter; a slash introduces the string table offset.
        const bool named = name == u".eh_frame" || name == u".eh_fram" || (name.size() > 1 && name[0] == u'/');
        // Flags outside the mask, such as alignment, are ignored: 0x40300040 passes, while the
        // discardable 0x42000040 does not.
        if (!named || (header->Characteristics & kChecked) != (kInitializedData | kRead)) continue;
        const std::uint32_t size = header->VirtualSize ? header->VirtualSize : header->SizeOfRawData;
        const std::uint8_t* bytes = size ? FBorImage->RvaToPtr(header->VirtualAddress, size) : nullptr;
        if (!bytes) continue;
        const TFrameSection section{{bytes, size}, header->VirtualAddress, FBorImage->MappedAddress(),
                                    FBorImage->SizeOfImage(), 4};
        FFunctions = ReadFrameExtents(section);
        if (!FFunctions.empty()) {
            FFrameData = true;
            return;
        }
    }
}

// Takes the last extent that begins at or below Rva and requires Start in it too. With extents
// 1000-1040 and 1040-1080 (hex, ends exclusive), Start 1000 and Rva 1050 give false.
bool TELDebugInfoExports::SameFunction(std::uint32_t start, std::uint32_t rva) const noexcept {
    auto it = std::upper_bound(FFunctions.begin(), FFunctions.end(), rva,
                               [](std::uint32_t value, const TRoutineExtent& e) { return value < e.Begin; });
    if (it == FFunctions.begin()) return false;
    --it;
    return rva < it->End && it->Begin <= start && start <= rva;
}

bool TELDebugInfoExports::InExportedFunction(std::uint32_t start, std::uint32_t rva) const noexcept {
    if (SameFunction(start, rva)) return true;
    // A 32-bit function made ready for hot patching opens with mov edi, edi;
    // push ebp; mov ebp, esp (the first two bytes a jump back once patched),
    // which GCC places before the function's call-frame data.
    constexpr std::uint32_t kPrologue = 5;
    // The last test keeps Start + 5 from wrapping.
    if (!FFrameData || !DebugExportsMemory || start > UINT32_MAX - kPrologue) return false;
    std::uint8_t b[kPrologue];
    if (!DebugExportsMemory->Read(FModule + start, b, kPrologue)) return false;
    // EB F9 jumps 7 back from its own end, to the five bytes before the function.
    const bool padding = (b[0] == 0x8B && b[1] == 0xFF) || (b[0] == 0xEB && b[1] == 0xF9);
    // The move has two equivalent encodings, 8B EC and 89 E5.
    const bool frame = b[2] == 0x55 && ((b[3] == 0x8B && b[4] == 0xEC) || (b[3] == 0x89 && b[4] == 0xE5));
    if (!padding || !frame) return false;
    const std::uint32_t body = start + kPrologue;
    const auto it = std::lower_bound(FFunctions.begin(), FFunctions.end(), body,
                                     [](const TRoutineExtent& e, std::uint32_t value) { return e.Begin < value; });
    if (it == FFunctions.end() || it->Begin != body) return false;
    // With Start 0x1000 the extent must begin at 0x1005; addresses below that lie in the opening
    // itself.
    return rva < body || SameFunction(body, rva);
}

bool TELDebugInfoExports::GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) {
    info = TELLocationInfo{};
    if (!FCached) BuildNames();
    info.ProcOffsetLine = -1;
    info.OffsetFromProcName = 0;
    info.OffsetFromLineNumber = 0;
    info.BinaryFileName = FileName();
    // Export offsets are 32-bit, so an address 4 GB or more above the module base is refused
    // before the cast.
    if (addr < FModule || std::uint64_t(addr - FModule) >> 32 != 0) return false;
    const std::uint32_t r = std::uint32_t(addr - FModule);
    for (auto it = FNames.rbegin(); it != FNames.rend(); ++it) {
        if (it->Offset > r) continue;
        info.Address = addr;
        info.DebugInfo = this;
        info.OffsetFromProcName = std::int32_t(r - it->Offset);
        info.UnitName = it->UnitName;
        info.ProcedureName = it->ProcName;
        const bool inside = !FFunctions.empty() ? InExportedFunction(it->Offset, r)
                            : DebugExportsMemory &&
                                  AddressMayBeInFunction(*DebugExportsMemory, FModule + it->Offset, addr);
        if (!inside) {
            const std::uint32_t d = r - it->Offset;
            // Lower exports are farther still, so from here on only a confirmed one can end the
            // walk.
            if (d > kPossibleDistance) continue;
            // Sixteen bytes past the export, the untranslated text reads "(possible name+16)".
            info.ProcedureName = Format(TranslatedText(u"(possible %s%s%d)"), it->ProcName, d > 0 ? u"+" : u"",
                                        std::int32_t(d));
        }
        return true;
    }
    // The walk fills these fields before it accepts an export, so rejected candidates must be
    // wiped; the file name stays.
    info.Address = 0;
    info.DebugInfo = nullptr;
    info.OffsetFromProcName = 0;
    info.UnitName.clear();
    info.ProcedureName.clear();
    return false;
}

}  // namespace tolvane::errorreport
