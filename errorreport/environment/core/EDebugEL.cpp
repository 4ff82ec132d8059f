#include "EDebugEL.h"

#include <algorithm>
#include <cstring>

#include "ECallStackNames.h"
#include "EEncoding.h"
#include "EEncrypt.h"
#include "ETools.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uint32_t kJdbgSignature = 0x4742444A;  // "JDBG"
constexpr std::size_t kJdbgHeaderSize = 19;
constexpr std::uint32_t kEscapeEntry = 0xFFEFFFEB;

// A bounded little-endian reader over the debug bytes: every read past the
// end is a damaged format.
class TByteReader {
public:
    explicit TByteReader(std::string_view data, std::size_t pos = 0) : FData(data), FPos(pos) {
        if (pos > data.size()) Fail();
    }
    [[noreturn]] static void Fail() { throw EInvalidDebugInformation(kInvalidDebugInformationText); }
    std::size_t Left() const noexcept { return FData.size() - FPos; }
    std::size_t Pos() const noexcept { return FPos; }
    void Seek(std::size_t pos) {
        if (pos > FData.size()) Fail();
        FPos = pos;
    }
    std::string_view Bytes(std::size_t count) {
        if (count > Left()) Fail();
        const std::string_view result = FData.substr(FPos, count);
        FPos += count;
        return result;
    }
    std::uint64_t Unsigned(std::size_t count) {
        const std::string_view b = Bytes(count);
        std::uint64_t v = 0;
        for (std::size_t i = count; i-- > 0;) v = v << 8 | static_cast<std::uint8_t>(b[i]);
        return v;
    }
    std::uint8_t U8() { return static_cast<std::uint8_t>(Unsigned(1)); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Unsigned(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Unsigned(4)); }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    // A length or count: negative or beyond the bytes left (each item
    // taking at least MinItemSize bytes) is a damaged format.
    std::size_t Count(std::size_t minItemSize) {
        const std::int32_t n = I32();
        if (n < 0 || static_cast<std::size_t>(n) > Left() / minItemSize) Fail();
        return static_cast<std::size_t>(n);
    }

private:
    std::string_view FData;
    std::size_t FPos;
};

// Where an assertion of the table build fails: the debugger first.
[[noreturn]] void FailAssertion(int line, std::u16string_view text) {
    if (DebugELDebuggerBreakHook) DebugELDebuggerBreakHook();
    AssertionFailure(u"EDebugEL", line, text);
}

std::u16string Dec(std::int64_t value) { return Format(u"%d", value); }

bool StartsWithChar(std::u16string_view s, char16_t c) { return !s.empty() && s.front() == c; }

bool SameFileNameText(std::u16string_view a, std::u16string_view b) { return UpperCaseText(a) == UpperCaseText(b); }

// Addr <= Offset < Addr + Size, with the end in 32-bit unsigned arithmetic.
bool Contains(std::uint32_t addr, std::uint32_t size, std::uint32_t offset) noexcept {
    return addr <= offset && offset < static_cast<std::uint32_t>(addr + size);
}

}  // namespace

// ---- tables ----

void TLines::Add(std::int32_t no, std::uint32_t addr) {
    if (no == 0 && addr == 0) return;
    if (!FList.empty() && FList.back().No == no && FList.back().Addr == addr) return;
    FList.push_back(TLineRec{no, addr, 0});
}

PLineRec TLines::FindLine(std::uint32_t aAddr) const {
    for (const TLineRec& l : FList)
        if (Contains(l.Addr, l.Size, aAddr)) return &l;
    return nullptr;
}

std::int32_t LinesFromProcedureStart(const TProcRec& proc, const TLineRec& line) noexcept {
    std::int32_t first = line.No;
    for (const TLineRec& l : proc.Lines.Items()) first = std::min(first, l.No);
    // Both are line numbers (not negative): the difference cannot overflow.
    return static_cast<std::int32_t>(std::int64_t{line.No} - first);
}

std::int32_t TProcedures::Add(std::u16string name, std::uint32_t addr) {
    if (name.empty() && addr == 0) return -1;
    if (!FList.empty() && FList.back().Name == name && FList.back().Addr == addr) return Count() - 1;
    TProcRec& p = FList.emplace_back();
    p.Name = std::move(name);
    p.Addr = addr;
    return Count() - 1;
}

PProcRec TProcedures::FindProc(std::uint32_t aAddr) const {
    for (const TProcRec& p : FList)
        if (Contains(p.Addr, p.Size, aAddr)) return &p;
    return nullptr;
}

TUnitRec& TUnitList::Add(std::u16string name, std::u16string fileName, std::uint32_t addr, std::uint32_t size) {
    TUnitRec& u = FList.emplace_back();
    u.Name = std::move(name);
    u.FileName = std::move(fileName);
    u.Addr = addr;
    u.Size = size;
    return u;
}

PUnitRec TUnitList::FindUnit(std::uint32_t aAddress) const {
    for (auto it = FList.rbegin(); it != FList.rend(); ++it)
        if (Contains(it->Addr, it->Size, aAddress)) return &*it;
    return nullptr;
}

// ---- scanner ----

namespace {

// One stored name: pieces joined by "." while the continuation bit is set,
// XOR-scrambled below 500, else enciphered (shown as "?" + Base64 without a
// valid password). Replaced: the first piece became "?" + Base64. Bytes is
// the caller's buffer, kept between names so that reading one allocates
// only its result.
std::u16string ReadStoredName(TByteReader& r, std::uint16_t version, const TELDebugData& data, bool& replaced,
                              std::string& bytes) {
    replaced = false;
    bytes.clear();
    bool first = true;
    for (;;) {
        std::size_t length;
        bool continued;
        if (version >= 7000) {
            const std::uint16_t h = r.U16();
            length = h & 0x7FFF;
            continued = (h & 0x8000) != 0;
        } else {
            const std::uint8_t h = r.U8();
            length = version >= 502 ? h & 0x7F : h;
            continued = version >= 502 && (h & 0x80) != 0;
        }
        const std::string_view piece = r.Bytes(length);
        if (!first) bytes += '.';
        const std::size_t at = bytes.size();
        if (version < 500) {
            bytes += piece;
            for (std::size_t i = at; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x62);
        } else if (data.IsValidEncryptPassword) {
            bytes += piece;
            SetEncryptionPassword(data.EncryptPassword);
            DecryptBuffer(bytes.data() + at, bytes.data() + at, static_cast<std::uint32_t>(piece.size()));
        } else if (!piece.empty()) {
            bytes += '?';
            bytes += EncodeBase64(piece);
            if (first) replaced = true;
        }
        first = false;
        if (!continued) break;
    }
    return DecodeUTF8OrAnsi(bytes);
}

void SkipOldBlock(TByteReader& r, std::uint16_t version) {
    if (version >= 405 && version < 500) r.Bytes(r.Count(1));
}

}  // namespace

TELDebugScanner::TELDebugScanner(const TELDebugData& debugInfo) : FDebugInfo(debugInfo) { Validate(); }

void TELDebugScanner::Validate() {
    FValidFormat = true;
    if (FDebugInfo.HasModuleInfo) {
        FELVer = FDebugInfo.EmberVersion;
        FUnitList = TUnitList(FELVer);
        FDataStart = 0;
        FModuleName = FDebugInfo.ModuleName;
        return;
    }
    FValidFormat = false;
    const std::string_view bytes = FDebugInfo.Stream;
    if (bytes.size() < kJdbgHeaderSize) return;
    try {
        TByteReader r(bytes);
        if (r.U32() != kJdbgSignature) return;
        const std::uint16_t version = r.U16();
        if (version > kCurrentELDataVersion) return;
        const std::uint32_t dataStart = r.U32();
        r.U32();
        const std::uint32_t checksum = r.U32();
        const std::uint8_t checked = r.U8();
        if (checked != 0) {
            // A checked file is whole 32-bit words; any other length is damaged.
            if (bytes.size() % 4 != 0) return;
            std::uint32_t sum = 0u - checksum;
            for (std::size_t i = 0; i < bytes.size(); i += 4) {
                std::uint32_t word;
                std::memcpy(&word, bytes.data() + i, 4);
                sum += word;  // little-endian hosts and targets only
            }
            if (static_cast<std::uint32_t>(sum >> 8 | sum << 24) != checksum) return;
        }
        const std::size_t nameLength = r.Count(2);
        const std::string_view name = r.Bytes(nameLength * 2);
        std::u16string moduleName(nameLength, u'\0');
        for (std::size_t i = 0; i < nameLength; ++i)
            moduleName[i] = static_cast<char16_t>(static_cast<std::uint8_t>(name[2 * i]) |
                                                  static_cast<std::uint8_t>(name[2 * i + 1]) << 8);
        FELVer = version;
        FUnitList = TUnitList(FELVer);
        FDataStart = dataStart;
        FModuleName = std::move(moduleName);
        TByteReader units(bytes, FDataStart);
        SkipOldBlock(units, FELVer);
        FValidFormat = units.I32() > 0;
    } catch (const EInvalidDebugInformation&) {
        FValidFormat = false;
    }
}

bool TELDebugScanner::IsModuleNameValid(std::u16string_view name) const {
    return SameFileNameText(FModuleName, ExtractFileBaseName(name));
}

const TUnitList& TELDebugScanner::Units() {
    if (FReady.load(std::memory_order_acquire)) return FUnitList;
    const std::lock_guard<std::mutex> lock(FBuildLock);
    if (!FCached) BuildTables();
    return FUnitList;
}

const TELAddressIndex& TELDebugScanner::Index() {
    if (!FReady.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(FBuildLock);
        if (!FReady.load(std::memory_order_relaxed)) {
            if (!FCached) BuildTables();
            FIndex = std::make_unique<TELAddressIndex>(FUnitList);
            FReady.store(true, std::memory_order_release);
        }
    }
    return *FIndex;
}

TELFoundRecords TELDebugScanner::Find(std::uint32_t addr) { return Index().Find(addr); }

namespace {

struct TEntry {
    std::int64_t LineStep = 0;
    std::uint32_t AddrStep = 0;
    bool StartsProc = false;
};

TEntry ReadEntry(TByteReader& r, std::uint16_t version) {
    TEntry e;
    const std::uint8_t b = r.U8();
    if ((b & 1) == 0) {
        e.AddrStep = ((b >> 1) & 0x1F) + 1u;
        e.LineStep = ((b >> 6) & 3) + 1;
    } else if ((b & 2) == 0) {
        e.AddrStep = ((b >> 2) & 7) + 1u;
        e.LineStep = ((b >> 5) & 7) + 1;
        e.StartsProc = true;
    } else if ((b & 8) == 0) {
        const std::uint16_t w = static_cast<std::uint16_t>(b | r.U8() << 8);
        e.AddrStep = ((w >> 4) & 0x7F) + 1u;
        e.LineStep = ((w >> 11) & 0x1F) + 1;
        e.StartsProc = (w & 4) != 0;
    } else {
        const std::uint32_t d = b | static_cast<std::uint32_t>(r.Unsigned(3)) << 8;
        e.StartsProc = (d & 4) != 0;
        if ((d & ~4u) == kEscapeEntry && version >= 423) {
            if (version >= 7000) {
                e.LineStep = std::int64_t(r.I32()) + 1;
                e.AddrStep = static_cast<std::uint32_t>(r.I32()) + 1u;
            } else {
                const std::uint16_t line = r.U16();
                e.LineStep = line == 0xFFFF ? 0 : std::int64_t(static_cast<std::int16_t>(line)) + 1;
                const std::uint16_t addr = r.U16();
                e.AddrStep = addr == 0xFFFF ? 0u : addr + 1u;
            }
        } else {
            const std::uint32_t addr = d >> 20;
            e.AddrStep = addr == 4095 ? 0u : addr + 1u;
            const std::uint32_t line = (d >> 4) & 0xFFFF;
            if (line == 0xFFFF)
                e.LineStep = 0;
            else if (version < 7000)
                e.LineStep = std::int64_t(static_cast<std::int16_t>(line)) + 1;
            else
                e.LineStep = std::int64_t(line) + 1;
        }
    }
    return e;
}

// The distance from a unit to a later one (same module: their offsets);
// a negative distance is a range error.
std::uint32_t UnitDistance(const TUnitRec& from, const TUnitRec& to) {
    const std::int64_t d = from.ModuleInd == to.ModuleInd ? std::int64_t(to.Addr) - from.Addr
                                                          : std::int64_t(to.AbsAddr) - from.AbsAddr;
    if (d < 0) throw ERangeError();
    return static_cast<std::uint32_t>(d);
}

void CompleteSizes(TUnitList& list, std::uint16_t version) {
    std::vector<TUnitRec>& units = list.Items();
    for (std::size_t i = 0; i < units.size(); ++i) {
        TUnitRec& u = units[i];
        if (i + 1 < units.size()) {
            if (u.Size == 0) u.Size = UnitDistance(u, units[i + 1]);
        } else if (u.Size == 0) {
            u.Size = 0x7FFFFFFF;
        }
        if (static_cast<std::int32_t>(u.Size) < 0)
            FailAssertion(__LINE__, u"[UnitRec^.Size >= 0] Unexpected or unsupported data in .map file.");
    }
    for (std::size_t ui = 0; ui < units.size(); ++ui) {
        TUnitRec& u = units[ui];
        std::vector<TProcRec>& procs = u.Procedures.Items();
        for (std::size_t pi = 0; pi < procs.size(); ++pi) {
            TProcRec& p = procs[pi];
            if (pi + 1 < procs.size()) {
                if (p.Size == 0) p.Size = procs[pi + 1].Addr - p.Addr;
            } else {
                if (version < 7000 && std::int64_t(u.Addr) + u.Size < p.Addr) {
                    for (std::size_t later = ui + 1; later < units.size(); ++later)
                        if (units[later].Addr > p.Addr) {
                            u.Size = UnitDistance(u, units[later]);
                            break;
                        }
                }
                if (p.Size == 0) {
                    const std::int64_t size = std::int64_t(u.Addr) + u.Size - p.Addr;
                    if (size < 0) throw ERangeError();
                    p.Size = static_cast<std::uint32_t>(size);
                }
            }
            if (static_cast<std::int32_t>(p.Size) < 0)
                FailAssertion(__LINE__, u"[ProcRec^.Size >= 0] Unexpected or unsupported data in .map file.");
        }
        for (std::size_t pi = 0; pi < procs.size(); ++pi) {
            TProcRec& p = procs[pi];
            std::vector<TLineRec>& lines = p.Lines.Items();
            for (std::size_t li = 0; li < lines.size(); ++li) {
                TLineRec& l = lines[li];
                if (l.Size != 0) continue;
                if (li + 1 < lines.size()) {
                    l.Size = lines[li + 1].Addr - l.Addr;
                    if (static_cast<std::int32_t>(l.Size) < 0)
                        FailAssertion(__LINE__, u"[LineRec.Size >= 0] Unexpected or unsupported data in .map file.");
                    continue;
                }
                std::int64_t size =
                    p.Size != 0 && p.Addr != 0 ? std::int64_t(p.Addr) + p.Size - l.Addr : std::int64_t(0);
                if (size < 0) {
                    if (pi + 1 < procs.size())
                        size = std::int64_t(procs[pi + 1].Addr) - l.Addr;
                    else if (ui + 1 < units.size())
                        size = std::int64_t(units[ui + 1].Addr) - l.Addr;
                }
                if (size < 0) {
                    // The unit's last procedure goes; when that is this one,
                    // its lines go with it and nothing more is done here.
                    const bool self = pi + 1 == procs.size();
                    procs.pop_back();
                    if (self) break;
                    continue;
                }
                l.Size = static_cast<std::uint32_t>(size);
            }
        }
    }
}

}  // namespace

void TELDebugScanner::BuildTables() {
    const std::uint16_t v = FELVer;
    TUnitList list(v);
    TByteReader r(FDebugInfo.Stream, FDataStart);
    SkipOldBlock(r, v);
    // A unit record takes at least 17 bytes, a procedure entry 2, a line 1.
    const std::size_t unitCount = r.Count(17);
    list.Reserve(unitCount + 2);
    const bool valid = FDebugInfo.IsValidEncryptPassword;
    std::string nameBytes;
    for (std::size_t n = 0; n < unitCount; ++n) {
        bool replaced = false;
        std::u16string name = ReadStoredName(r, v, FDebugInfo, replaced, nameBytes);
        if (name.empty()) name = u"?";
        if (!valid && replaced) name.insert(1, u"p");
        if (v < 7000 && name.find(u'.') == std::u16string::npos && valid) name += u".pas";
        // "file|unit"; else the file name is the whole name.
        std::u16string shortName;
        if (const std::size_t bar = name.find(u'|'); bar != std::u16string::npos) {
            shortName = name.substr(bar + 1);
            name.resize(bar);
        } else {
            shortName = valid ? StripFileExt(name) : name;
        }
        const std::int32_t firstLine = r.I32();
        if (firstLine < 0) TByteReader::Fail();
        const std::uint32_t start = r.U32();
        std::uint32_t size = 0;
        std::size_t procCount = 0;
        if (v >= 7000) {
            size = r.U32();
            const std::int32_t stored = r.I32();
            procCount = stored > 0 ? std::min<std::size_t>(std::size_t(stored), r.Left() / 2) : 0;
        }
        r.U32();
        const std::size_t length = r.Count(1);
        const std::size_t end = r.Pos() + length;
        TUnitRec& unit = list.Add(std::move(shortName), std::move(name), start, size);
        const std::u16string& unitName = unit.Name;
        const std::u16string& fileName = unit.FileName;
        if (procCount > 0) unit.Procedures.Reserve(procCount + 2);

        std::int32_t line = firstLine;
        std::uint32_t offset = start;
        std::int32_t current = -1;
        std::int64_t currentLineCount = 0;
        std::u16string lastClass;
        while (r.Pos() < end) {
            const TEntry e = ReadEntry(r, v);
            line = static_cast<std::int32_t>(static_cast<std::uint32_t>(line + e.LineStep));
            offset += e.AddrStep;
            if (line < 0)
                FailAssertion(__LINE__, u"[LineNo >= 0] Integer overflow on line count. Exe file may be too large.\r\n"
                                        u"Unit: " +
                                            unitName + u"(" + fileName + u")" + u"\r\n" + u"LineNo: " + Dec(line) +
                                            u"\r\n" + u"LineDiff: " + Dec(e.LineStep) + u"\r\n" + u"LineAddr: " +
                                            Dec(offset));
            if (e.StartsProc) {
                bool ignored = false;
                const std::u16string stored = ReadStoredName(r, v, FDebugInfo, ignored, nameBytes);
                std::int64_t lineCount = 0;
                if (v >= 7000) lineCount = r.I32();
                std::u16string className, method;
                if (StartsWithChar(stored, u'.')) {
                    className = lastClass;
                    method = stored.substr(1);
                } else if (!stored.empty()) {
                    method = ParseClassName(unitName, stored, className);
                }
                if (StartsWithChar(method, u'@')) method[0] = u'_';
                std::u16string entered;
                if (className.empty()) {
                    entered = std::move(method);
                } else {
                    entered.reserve(className.size() + 1 + method.size());
                    entered.append(className).append(1, u'.').append(method);
                    lastClass = std::move(className);
                }
                current = unit.Procedures.Add(std::move(entered), offset);
                currentLineCount = lineCount;
                if (current >= 0 && lineCount > 0)
                    unit.Procedures.Items()[std::size_t(current)].Lines.Reserve(
                        std::min<std::size_t>(std::size_t(lineCount), r.Left() + 1) + 2);
            }
            if (current >= 0 && (currentLineCount > 0 || (v < 7000 && line > 0)))
                unit.Procedures.Items()[std::size_t(current)].Lines.Add(line, offset);
        }
        r.Seek(end);
    }
    if (v < 7000) {
        std::stable_sort(list.Items().begin(), list.Items().end(), [](const TUnitRec& a, const TUnitRec& b) {
            return a.ModuleInd != b.ModuleInd ? a.ModuleInd < b.ModuleInd : a.Addr < b.Addr;
        });
        for (TUnitRec& u : list.Items()) {
            std::stable_sort(u.Procedures.Items().begin(), u.Procedures.Items().end(),
                             [](const TProcRec& a, const TProcRec& b) { return a.Addr < b.Addr; });
            for (TProcRec& p : u.Procedures.Items())
                std::stable_sort(p.Lines.Items().begin(), p.Lines.Items().end(),
                                 [](const TLineRec& a, const TLineRec& b) { return a.Addr < b.Addr; });
        }
    }
    CompleteSizes(list, v);
    FUnitList = std::move(list);
    FCached = true;
}

std::u16string TELDebugScanner::ModuleNameFromAddr(std::uint32_t addr) {
    const PUnitRec u = Find(addr).Unit;
    return u ? u->Name : std::u16string();
}

std::u16string TELDebugScanner::SourceNameFromAddr(std::uint32_t addr) {
    const PUnitRec u = Find(addr).Unit;
    return u ? u->FileName : std::u16string();
}

std::uint32_t TELDebugScanner::ModuleStartFromAddr(std::uint32_t addr) {
    const PUnitRec u = Find(addr).Unit;
    return u ? u->Addr : 0;
}

std::u16string TELDebugScanner::ProcNameFromAddr(std::uint32_t addr, std::int32_t& offset) {
    offset = 0;
    const PProcRec p = Find(addr).Proc;
    if (!p) return {};
    offset = static_cast<std::int32_t>(addr - p->Addr);
    return p->Name;
}

std::int32_t TELDebugScanner::LineNumberFromAddr(std::uint32_t addr, std::int32_t& offset) {
    offset = 0;
    const PLineRec l = Find(addr).Line;
    if (!l) return 0;
    offset = static_cast<std::int32_t>(addr - l->Addr);
    return l->No;
}

}  // namespace tolvane::errorreport
