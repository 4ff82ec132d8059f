/*
 * Answers which unit, source file, procedure and line a code address belongs to, reading a packed
 * debug block in place. InitializeSource gets the block from a host, as a module section or a side
 * file, and gives it to a scanner that validates it on construction. Queries turn the address into
 * a module offset and walk lists whose values are steps from the record before, so a walk starts
 * at the list's head and sums. The line and procedure lists can be decoded once and kept; their
 * hits are dropped when they lie before the unit holding the offset.
 */
#include "EDebugJCL.h"

#include <bit>
#include <fstream>
#include <iterator>

#include "ECallStackNames.h"
#include "ETools.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uint32_t kSignature = 0x4742444A;  // "JDBG"
// Validate also wants a multiple of 4, so the shortest block it accepts has 36 bytes.
constexpr std::size_t kHeaderSize = 35;
// In 7-bit groups this marker takes five bytes: four of 0xFF, then 0x07.
constexpr std::uint32_t kListEnd = 0x7FFFFFFF;
enum : std::size_t {
    kVersionAt = 4,
    kUnitsAt = 5,
    kSourcesAt = 9,
    kSymbolsAt = 13,
    kLinesAt = 17,
    kNamesAt = 21,
    kModuleNameAt = 25,
    kChecksumAt = 29,
    kChecksumPresentAt = 33
};

// Codes 1 to 10 give digits, 11 to 36 capitals, 37 to 62 small letters and 63 the underscore. Code
// 0 ends a name, so the caller must stop before passing it here.
char PackedChar(unsigned code) {
    if (code <= 10) return char('0' + code - 1);
    if (code <= 36) return char('A' + code - 11);
    if (code <= 62) return char('a' + code - 37);
    return '_';
}

// Reads side files whole with the standard library (natively; the Win32
// binding installs a host that opens them sharing read and write access).
class TFileHost final : public IJediDebugHost {
public:
    bool ModuleSection(std::uintptr_t, std::u16string_view, std::span<const std::uint8_t>&) override { return false; }
    bool ReadSideFile(std::u16string_view fileName, std::vector<std::uint8_t>& bytes) override {
        std::ifstream in(Utf16ToUtf8(fileName), std::ios::binary);
        if (!in) return false;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
};

TFileHost gFileHost;
// Not owned: an installed host must outlive its use, and null brings back the file host.
IJediDebugHost* gJediHost = nullptr;

}  // namespace

IJediDebugHost& JediDebugHost() noexcept { return gJediHost ? *gJediHost : gFileHost; }
void SetJediDebugHost(IJediDebugHost* host) noexcept { gJediHost = host; }

// Walks one packed list: each value in 7-bit groups, low group first, at
// most five groups; the end marker, the block's end or a sixth group ends it.
struct TELJediDebugScanner::TListReader {
    std::span<const std::uint8_t> Data;
    std::size_t Pos;
    // The bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300. Callers chain several calls per record with
    // &&, so a record cut short by the end of the list is dropped whole.
    bool Next(std::uint32_t& value) {
        // The fifth group reaches bit 34, hence 64 bits here; the cast below keeps the low 32.
        std::uint64_t result = 0;
        for (int group = 0; group < 5; ++group) {
            if (Pos >= Data.size()) return false;
            const std::uint8_t b = Data[Pos++];
            result |= std::uint64_t(b & 0x7F) << (7 * group);
            if ((b & 0x80) == 0) {
                value = std::uint32_t(result);
                return value != kListEnd;
            }
        }
        return false;
    }
};

TELJediDebugScanner::TELJediDebugScanner(std::span<const std::uint8_t> stream, bool cacheData)
    : FCacheData(cacheData), FStream(stream) {
    Validate();
}

// Low byte first and without a bounds check: at + 3 must lie inside the stream. Validate tests the
// length before its first call, and the other callers test FValidFormat.
std::uint32_t TELJediDebugScanner::Field(std::size_t at) const {
    return std::uint32_t(FStream[at]) | std::uint32_t(FStream[at + 1]) << 8 | std::uint32_t(FStream[at + 2]) << 16 |
           std::uint32_t(FStream[at + 3]) << 24;
}

void TELJediDebugScanner::Validate() {
    FValidFormat = false;
    // The multiple of 4 lets the checksum loop read whole words up to the last byte.
    if (FStream.data() == nullptr || FStream.size() < kHeaderSize || FStream.size() % 4 != 0) return;
    if (Field(0) != kSignature || FStream[kVersionAt] != 1) return;
    // The lists and the name area begin inside the block.
    for (const std::size_t at : {kUnitsAt, kSourcesAt, kSymbolsAt, kLinesAt, kNamesAt})
        if (Field(at) >= FStream.size()) return;
    if (FStream[kChecksumPresentAt] != 0) {
        const std::uint32_t stored = Field(kChecksumAt);
        // The checksum field starts at 29, so it straddles the words at 28 and 32 and adds itself
        // rotated left by 8: 0x11223344 adds 0x22334400 + 0x11. With the stored value subtracted,
        // the total equals that rotated value exactly when the rest of the block sums to the
        // stored checksum, which the rotation back by 8 tests.
        std::uint32_t sum = 0u - stored;
        for (std::size_t at = 0; at < FStream.size(); at += 4) sum += Field(at);
        if (std::rotr(sum, 8) != stored) return;
    }
    FValidFormat = true;
}

std::u16string TELJediDebugScanner::NameAt(std::uint32_t n) const {
    // Name offsets count from 1, so 1 is the first byte of the name area and 0 is free to mean no
    // name.
    if (n == 0 || !FValidFormat) return {};
    // Added in 64 bits, since a 32-bit sum could wrap round to a position inside the block.
    const std::uint64_t at = std::uint64_t(Field(kNamesAt)) + n - 1;
    if (at >= FStream.size()) return {};
    std::size_t pos = std::size_t(at);
    std::string bytes;
    // A leading 1 marks bytes XORed with 0xAA and ended by 0; 0xEB gives 0x41, 'A'. A stored 0xAA
    // is kept as it is, because XOR would turn it into 0.
    if (FStream[pos] == 1) {
        for (++pos; pos < FStream.size() && FStream[pos] != 0; ++pos)
            bytes += char(FStream[pos] == 0xAA ? 0xAA : FStream[pos] ^ 0xAA);
        return Utf8ToUtf16(bytes);
    }
    // A leading 2 stands for "@", with a packed name after it.
    if (FStream[pos] == 2) {
        bytes = "@";
        ++pos;
    }
    // Four 6-bit codes share three bytes, low bits first. The bytes 0x4B 0x09 0x00 give 11 ('A'),
    // then 1 + (9 << 2) = 37 ('a'), then 0, which ends the name "Aa".
    for (int count = 0; count < 255; ++count) {
        const std::size_t group = pos + std::size_t(count / 4) * 3;
        // Bytes past the block read as 0, so a name without an end stops there.
        const auto byteAt = [&](std::size_t i) -> unsigned { return group + i < FStream.size() ? FStream[group + i] : 0; };
        unsigned code = 0;
        switch (count % 4) {
            case 0: code = byteAt(0) & 0x3F; break;
            case 1: code = (byteAt(0) >> 6) | (byteAt(1) & 0x0F) << 2; break;
            case 2: code = (byteAt(1) >> 4) | (byteAt(2) & 0x03) << 4; break;
            default: code = byteAt(2) >> 2; break;
        }
        if (code == 0) break;
        bytes += PackedChar(code);
    }
    return Utf8ToUtf16(bytes);
}

bool TELJediDebugScanner::IsModuleNameValid(std::u16string_view name) const {
    // An invalid block (one too short for its header among them) names no
    // module: its name field is not read.
    const std::u16string stored = FValidFormat ? NameAt(Field(kModuleNameAt)) : std::u16string();
    return UpperCaseText(stored) == UpperCaseText(ExtractFileBaseName(name));
}

// Expects ascending starts, as it stops at the first one past addr. With steps 0x1000 and 0x2000
// the units start at 0x1000 and 0x3000, and address 0x2500 returns 0x1000.
std::uint32_t TELJediDebugScanner::ModuleStartFromAddr(std::uint32_t addr) const {
    if (!FValidFormat) return 0xFFFFFFFF;
    TListReader units{FStream, Field(kUnitsAt)};
    std::uint32_t start = 0, startStep = 0, nameStep = 0, result = 0xFFFFFFFF;
    // The name step is not used, but must be read to reach the next start.
    while (units.Next(startStep) && units.Next(nameStep)) {
        start += startStep;
        if (start > addr) break;
        result = start;
    }
    return result;
}

std::u16string TELJediDebugScanner::ModuleNameFromAddr(std::uint32_t addr) const {
    if (!FValidFormat) return {};
    TListReader units{FStream, Field(kUnitsAt)};
    // If no unit starts at or before addr, found stays 0 and NameAt returns an empty name.
    std::uint32_t start = 0, name = 0, startStep = 0, nameStep = 0, found = 0;
    while (units.Next(startStep) && units.Next(nameStep)) {
        start += startStep;
        name += nameStep;
        if (start > addr) break;
        found = name;
    }
    return NameAt(found);
}

std::u16string TELJediDebugScanner::SourceNameFromAddr(std::uint32_t addr) const {
    if (!FValidFormat) return {};
    const std::uint32_t unitStart = ModuleStartFromAddr(addr);
    TListReader sources{FStream, Field(kSourcesAt)};
    std::uint32_t start = 0, name = 0, startStep = 0, nameStep = 0;
    bool havePrevious = false;
    std::uint32_t previousStart = 0, previousName = 0;
    while (sources.Next(startStep) && sources.Next(nameStep)) {
        start += startStep;
        name += nameStep;
        // A record is accepted once the next one starts past addr, so the last record only bounds
        // the one before it, and addresses from its start on get no name. A record that starts
        // before the unit belongs to an earlier one and is refused.
        if (start > addr) return havePrevious && previousStart >= unitStart ? NameAt(previousName) : std::u16string();
        havePrevious = true;
        previousStart = start;
        previousName = name;
    }
    return {};
}

void TELJediDebugScanner::CacheLineNumbers(std::vector<TELMapLineNumber>& lines) const {
    lines.clear();
    if (!FValidFormat) return;
    lines.reserve(64);
    TListReader list{FStream, Field(kLinesAt)};
    std::uint32_t offset = 0, line = 0, offsetStep = 0, lineStep = 0;
    while (list.Next(offsetStep) && list.Next(lineStep)) {
        offset += offsetStep;
        // Unsigned sums wrap, so a line number can also go down: a step of 0xFFFFFFFF moves it
        // back by 1.
        line += lineStep;
        // Grows by a quarter of the capacity, for example from 64 to 80 to 100.
        if (lines.size() == lines.capacity()) lines.reserve(lines.capacity() + lines.capacity() / 4);
        lines.push_back({0, offset, std::int32_t(line)});
    }
}

void TELJediDebugScanner::CacheProcNames(std::vector<TELBinDbgNameCache>& procs) const {
    procs.clear();
    if (!FValidFormat) return;
    procs.reserve(64);
    TListReader list{FStream, Field(kSymbolsAt)};
    std::uint32_t start = 0, first = 0, second = 0, startStep = 0, firstStep = 0, secondStep = 0;
    // Records here are triples: the start and two name offsets, each summed on its own.
    while (list.Next(startStep) && list.Next(firstStep) && list.Next(secondStep)) {
        start += startStep;
        first += firstStep;
        second += secondStep;
        if (procs.size() == procs.capacity()) procs.reserve(procs.capacity() + procs.capacity() / 4);
        procs.push_back({start, std::int32_t(first), std::int32_t(second)});
    }
}

std::int32_t TELJediDebugScanner::LineNumberFromAddr(std::uint32_t addr, std::int32_t& offset) {
    offset = 0;
    std::vector<TELMapLineNumber> scratch;
    // The flag, not an empty vector, marks the work as done, so a block without lines is not
    // decoded again.
    if (FCacheData && !FLinesCached) {
        CacheLineNumbers(FLineNumbers);
        FLinesCached = true;
    } else if (!FCacheData) {
        CacheLineNumbers(scratch);
    }
    const std::vector<TELMapLineNumber>& lines = FCacheData ? FLineNumbers : scratch;
    const std::uint32_t unitStart = ModuleStartFromAddr(addr);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->VA > addr) continue;
        if (it->VA < unitStart) return 0;
        offset = std::int32_t(addr - it->VA);
        return it->LineNumber;
    }
    return 0;
}

std::u16string TELJediDebugScanner::ProcNameFromAddr(std::uint32_t addr, std::int32_t& offset) {
    offset = 0;
    std::vector<TELBinDbgNameCache> scratch;
    if (FCacheData && !FProcsCached) {
        CacheProcNames(FProcNames);
        FProcsCached = true;
    } else if (!FCacheData) {
        CacheProcNames(scratch);
    }
    const std::vector<TELBinDbgNameCache>& procs = FCacheData ? FProcNames : scratch;
    const std::uint32_t unitStart = ModuleStartFromAddr(addr);
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) {
        if (it->Addr > addr) continue;
        // The nearest procedure lies in an earlier unit, so addr has none; offset stays 0.
        if (it->Addr < unitStart) return {};
        offset = std::int32_t(addr - it->Addr);
        std::u16string name = NameAt(std::uint32_t(it->FirstWord));
        if (it->SecondWord != 0) {
            const std::u16string second = NameAt(std::uint32_t(it->SecondWord));
            if (!second.empty()) name += u"." + second;
        }
        return name;
    }
    return {};
}

bool TELDebugInfoJedi::InitializeSource() {
    IJediDebugHost& host = JediDebugHost();
    std::span<const std::uint8_t> bytes;
    bool sideFile = false;
    // The section wins; the side file is tried only when the module has none.
    if (!host.ModuleSection(FModule, u"JCLDEBUG", bytes)) {
        const std::u16string fileName = FileName();
        if (fileName.empty() || !host.ReadSideFile(StripFileExt(fileName) + u".jdbg", FFileData)) return false;
        // The scanner keeps a view of these bytes, so FFileData must not change while it is in
        // use.
        bytes = FFileData;
        sideFile = true;
    }
    FScanner = std::make_unique<TELJediDebugScanner>(bytes, true);
    if (!FScanner->ValidFormat()) return false;
    // A side file could belong to another module, so its stored name must match; a section came
    // with the module itself.
    return sideFile ? FScanner->IsModuleNameValid(FileName()) : true;
}

std::uint32_t TELDebugInfoJedi::OffsetOf(std::uintptr_t addr) const {
    const std::int64_t offset = AddrToOffset(addr);
    if (offset < 0 || offset > 0xFFFFFFFF) throw ERangeError();
    return std::uint32_t(offset);
}

std::u16string TELDebugInfoJedi::GetUnitInfoByAddr(std::uintptr_t addr) {
    return FScanner ? FScanner->ModuleNameFromAddr(OffsetOf(addr)) : std::u16string();
}

bool TELDebugInfoJedi::GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) {
    info = TELLocationInfo{};
    if (!FScanner) return false;
    const std::uint32_t offset = OffsetOf(addr);
    info.UnitName = FScanner->ModuleNameFromAddr(offset);
    // Without a unit the lookup fails, and info is left at its defaults.
    if (info.UnitName.empty()) return false;
    info.Address = addr;
    info.ProcedureName = FScanner->ProcNameFromAddr(offset, info.OffsetFromProcName);
    info.LineNumber = FScanner->LineNumberFromAddr(offset, info.OffsetFromLineNumber);
    std::int32_t unused = 0;
    const std::uint32_t procStart = offset - std::uint32_t(info.OffsetFromProcName);
    info.ProcOffsetLine = info.LineNumber - FScanner->LineNumberFromAddr(procStart, unused);
    info.SourceName = FScanner->SourceNameFromAddr(offset);
    info.DebugInfo = this;
    info.BinaryFileName = FileName();
    // The unit has its own field, so "Main.TForm1.Click" in unit "Main" becomes "TForm1.Click".
    const std::u16string unitPrefix = info.UnitName + u".";
    if (info.ProcedureName.starts_with(unitPrefix))
        info.ProcedureName.erase(0, unitPrefix.size());
    else if (info.ProcedureName == info.UnitName && SourceHasUnitInitialization(info.SourceName))
        info.ProcedureName = u"Initialization";
    return true;
}

}  // namespace tolvane::errorreport
