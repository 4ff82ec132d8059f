/*
 * Finds the unit, procedure and source line that hold a 32-bit address, and the inlined calls
 * around it, from a packed debug stream. Construction only checks the stream's header. The first
 * lookup builds the table under a lock: one pass over the stream notes where the names lie, then
 * sizes are completed, an index is built and the names are formed; Find then reads it without
 * locking. Units deciphers the whole content into a separate list on demand. The bytes are read
 * through TByteReader, which throws EInvalidDebugInformation on damage. TELInlineTable stands
 * apart, loaded from its own extension block.
 */
#include "EDebugEL.h"

#include "EDebugELLookup.h"

#include <algorithm>
#include <bit>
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
// The fixed fields that Validate reads: signature 4, version 2, data start 4, a field stepped over
// 4, checksum 4 and the checked flag 1, together 19 bytes. The module name follows them.
constexpr std::size_t kJdbgHeaderSize = 19;
// The low bits 1011 select the four-byte form in ReadEntry. Bit 2, the procedure flag, is clear
// here and is masked out of the entry before the comparison, so an escape can start a procedure
// too.
constexpr std::uint32_t kEscapeEntry = 0xFFEFFFEB;

// A bounded little-endian reader over the debug bytes: every read past the
// end is a damaged format.
class TByteReader {
public:
    explicit TByteReader(std::string_view data, std::size_t pos = 0) : FData(data), FPos(pos) {
        if (pos > data.size()) Fail();
    }
    [[noreturn]] static void Fail() { throw EInvalidDebugInformation(kInvalidDebugInformationText); }
    // The constructor, Seek and Bytes keep FPos at or below the data size, so this subtraction
    // cannot wrap.
    std::size_t Left() const noexcept { return FData.size() - FPos; }
    std::size_t Pos() const noexcept { return FPos; }
    void Seek(std::size_t pos) {
        if (pos > FData.size()) Fail();
        FPos = pos;
    }
    // The count is compared with Left instead of adding it to FPos, which could overflow for a
    // huge count. The result is a view into the data, not a copy, and is good only while those
    // bytes stay in place.
    std::string_view Bytes(std::size_t count) {
        if (count > Left()) Fail();
        const std::string_view result = FData.substr(FPos, count);
        FPos += count;
        return result;
    }
    std::uint64_t Unsigned(std::size_t count) {
        const std::string_view b = Bytes(count);
        std::uint64_t v = 0;
        // Runs from the last byte down, so the bytes 34 12 give 0x1234. The cast to an unsigned
        // byte keeps bytes from 0x80 up from being sign-extended over the higher bits.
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
        // Dividing the bytes left avoids an overflowing product: with 40 bytes left and items of
        // 17, a count of 2 passes and 3 is damaged. This also bounds what callers reserve by the
        // size of the data.
        if (n < 0 || static_cast<std::size_t>(n) > Left() / minItemSize) Fail();
        return static_cast<std::size_t>(n);
    }

private:
    std::string_view FData;
    std::size_t FPos;
};

// A table whose sizes or lines contradict each other: damaged data, which
// the build refuses as invalid (no assertion: the data is outside input).
[[noreturn]] void Damaged(std::u16string_view text) { throw EInvalidDebugInformation(std::u16string(text)); }

std::u16string Dec(std::int64_t value) { return Format(u"%d", value); }

bool StartsWithChar(std::u16string_view s, char16_t c) { return !s.empty() && s.front() == c; }

bool SameFileNameText(std::u16string_view a, std::u16string_view b) { return UpperCaseText(a) == UpperCaseText(b); }

// Addr <= Offset < Addr + Size, with the end in 32-bit unsigned arithmetic.
bool Contains(std::uint32_t addr, std::uint32_t size, std::uint32_t offset) noexcept {
    // A size of 0 holds nothing, so a record whose size is still open is not found. A range whose
    // end wraps holds nothing either: 0xFFFFFFF0 with size 0x20 ends at 0x10, below its own start.
    return addr <= offset && offset < static_cast<std::uint32_t>(addr + size);
}

}  // namespace

// ---- tables ----

void TLines::Add(std::int32_t no, std::uint32_t addr) {
    if (no == 0 && addr == 0) return;
    // Only a repeat of the line just before is dropped; the same pair further back is entered
    // again. Size starts at 0, meaning still open.
    if (!FList.empty() && FList.back().No == no && FList.back().Addr == addr) return;
    FList.push_back(TLineRec{no, addr, 0});
}

// Takes the first line in list order that holds the address, by linear search. The pointer refers
// to an element of this list, so the list must not change while it is in use.
PLineRec TLines::FindLine(std::uint32_t aAddr) const {
    for (const TLineRec& l : FList)
        if (Contains(l.Addr, l.Size, aAddr)) return &l;
    return nullptr;
}

std::int32_t LinesFromProcedureStart(const TELFoundLocation& found) noexcept {
    const std::int32_t first = std::min(found.LineNo, found.ProcLowestLineNo);
    // Both are line numbers (not negative): the difference cannot overflow.
    return static_cast<std::int32_t>(std::int64_t{found.LineNo} - first);
}

// Returns the index of the procedure that stands for this entry: the new one, the last one again
// on a repeat, or -1 when nothing is entered. Callers must test for -1 before indexing.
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

// Appends in every case, without the test for repeats that TLines and TProcedures make.
TUnitRec& TUnitList::Add(std::u16string name, std::u16string fileName, std::uint32_t addr, std::uint32_t size) {
    TUnitRec& u = FList.emplace_back();
    u.Name = std::move(name);
    u.FileName = std::move(fileName);
    u.Addr = addr;
    u.Size = size;
    return u;
}

PUnitRec TUnitList::FindUnit(std::uint32_t aAddress) const {
    // Searches from the back, so where units overlap the one added last wins. FindProc and
    // FindLine take the first match instead.
    for (auto it = FList.rbegin(); it != FList.rend(); ++it)
        if (Contains(it->Addr, it->Size, aAddress)) return &*it;
    return nullptr;
}

// ---- scanner ----

namespace {

// The header of one piece of a stored name: its length, and whether
// another piece follows.
std::size_t ReadPieceHeader(TByteReader& r, std::uint16_t version, bool& continued) {
    // From 7000 on the header is 16 bits: 0x8005 is 5 bytes with another piece after them. From
    // 502 it is one byte with the same split, so 0x85 is also 5 bytes, continued. Before 502 the
    // whole byte is the length, so 0x85 is 133 bytes and a name has one piece.
    if (version >= 7000) {
        const std::uint16_t h = r.U16();
        continued = (h & 0x8000) != 0;
        return h & 0x7FFF;
    }
    const std::uint8_t h = r.U8();
    continued = version >= 502 && (h & 0x80) != 0;
    return version >= 502 ? h & 0x7F : h;
}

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
        bool continued;
        const std::size_t length = ReadPieceHeader(r, version, continued);
        const std::string_view piece = r.Bytes(length);
        if (!first) bytes += '.';
        // Where this piece begins in the joined text. The steps below change bytes from here on
        // only, so the joining "." and the pieces before it are not unscrambled a second time.
        const std::size_t at = bytes.size();
        if (version < 500) {
            bytes += piece;
            for (std::size_t i = at; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x62);
        } else if (data.IsValidEncryptPassword) {
            bytes += piece;
            // The password is set in one call and used by the next, so the lock must span both.
            // When names are formed for the table, FBuildLock is already held here; code holding
            // this lock must therefore not call Table or Units, or the two locks would be taken in
            // opposite orders.
            const std::lock_guard<std::mutex> lock(DebugDataKeyLock());
            SetEncryptionPassword(data.EncryptPassword);
            DecryptBuffer(bytes.data() + at, bytes.data() + at, static_cast<std::uint32_t>(piece.size()));
        } else if (!piece.empty()) {
            // An empty piece gets no marker, so an empty stored name still reads as empty without
            // a password, and callers can test for that.
            bytes += '?';
            bytes += EncodeBase64(piece);
            if (first) replaced = true;
        }
        first = false;
        if (!continued) break;
    }
    return DecodeUTF8OrAnsi(bytes);
}

// Steps over a stored name, checking its lengths as ReadStoredName does,
// without deciphering it.
void SkipStoredName(TByteReader& r, std::uint16_t version) {
    for (;;) {
        bool continued;
        const std::size_t length = ReadPieceHeader(r, version, continued);
        r.Bytes(length);
        if (!continued) return;
    }
}

// The name a procedure entry is entered under, from its stored name: a
// stored name that starts with "." is a method of the class of the entries
// before (LastClass), which an entry naming a class replaces.
std::u16string EnteredProcName(std::u16string_view unitName, std::u16string_view fileName, std::u16string_view stored,
                               std::u16string& lastClass) {
    std::u16string className, method;
    // After an entry of class TForm, the stored name ".Create" is entered as "TForm.Create". With
    // no class seen yet it is entered as "Create".
    if (StartsWithChar(stored, u'.')) {
        className = lastClass;
        method = stored.substr(1);
    } else if (!stored.empty()) {
        method = ParseClassName(unitName, stored, className, SourceHasUnitInitialization(fileName));
    }
    // Only the first character of the method part is changed, after the class has been split off:
    // "@Halt" becomes "_Halt".
    if (StartsWithChar(method, u'@')) method[0] = u'_';
    // Returns before LastClass is touched, so an entry without a class does not end the class in
    // force for the "." names after it.
    if (className.empty()) return method;
    std::u16string entered;
    entered.reserve(className.size() + 1 + method.size());
    entered.append(className).append(1, u'.').append(method);
    lastClass = std::move(className);
    return entered;
}

void SkipOldBlock(TByteReader& r, std::uint16_t version) {
    // Versions 405 to 499 carry a length-prefixed block before the unit count. Validate and
    // BuildLookupTable both call this, so that both find the unit count at the same place.
    if (version >= 405 && version < 500) r.Bytes(r.Count(1));
}

}  // namespace

TELDebugScanner::TELDebugScanner(const TELDebugData& debugInfo) : FDebugInfo(debugInfo) { Validate(); }

// Never reports damage by throwing EInvalidDebugInformation: a bad signature, a version above the
// current one, a wrong checksum or a read past the end leaves FValidFormat false. Data that comes
// with its module info has no header to check; its version and name are taken over and its units
// start at byte 0.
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
        // The value is not used, but it must be read to bring the reader to the checksum.
        r.U32();
        const std::uint32_t checksum = r.U32();
        const std::uint8_t checked = r.U8();
        if (checked != 0) {
            // A checked file is whole 32-bit words; any other length is damaged.
            if (bytes.size() % 4 != 0) return;
            // Adds up the words of the whole stream, header included, starting from minus the
            // stored checksum. The sum rotated right by 8 bits must then equal that checksum; a
            // sum of 0x12345678, for instance, is compared as 0x78123456.
            std::uint32_t sum = 0u - checksum;
            for (std::size_t i = 0; i < bytes.size(); i += 4) {
                std::uint32_t word;
                // A copy instead of a pointer cast, since the bytes need not be aligned for 32-bit
                // reads.
                std::memcpy(&word, bytes.data() + i, 4);
                sum += word;  // little-endian hosts and targets only
            }
            if (static_cast<std::uint32_t>(sum >> 8 | sum << 24) != checksum) return;
        }
        // The length counts UTF-16 units of two bytes, hence the item size of 2. The loop below
        // joins them low byte first, whatever the host's byte order.
        const std::size_t nameLength = r.Count(2);
        const std::string_view name = r.Bytes(nameLength * 2);
        std::u16string moduleName(nameLength, u'\0');
        for (std::size_t i = 0; i < nameLength; ++i)
            moduleName[i] = static_cast<char16_t>(static_cast<std::uint8_t>(name[2 * i]) |
                                                  static_cast<std::uint8_t>(name[2 * i + 1]) << 8);
        // The members are set only once the header and the module name have been read whole, so
        // damage up to that point leaves them as they were.
        FELVer = version;
        FUnitList = TUnitList(FELVer);
        FDataStart = dataStart;
        FModuleName = std::move(moduleName);
        // A data start beyond the stream throws here and ends as an invalid format.
        TByteReader units(bytes, FDataStart);
        SkipOldBlock(units, FELVer);
        // Data without a single unit does not count as valid. The unit records themselves are
        // first read by BuildLookupTable, so damage in them shows only at the first lookup.
        FValidFormat = units.I32() > 0;
    } catch (const EInvalidDebugInformation&) {
        FValidFormat = false;
    }
}

bool TELDebugScanner::IsModuleNameValid(std::u16string_view name) const {
    // Only the argument is cut down to its base name; the stored module name is compared as it
    // stands, ignoring case.
    return SameFileNameText(FModuleName, ExtractFileBaseName(name));
}

namespace {

// One decoded step, relative to the line and address reached by the entry before. LineStep is
// 64-bit because a stored 0x7FFFFFFF plus one no longer fits 32 bits.
struct TEntry {
    std::int64_t LineStep = 0;
    std::uint32_t AddrStep = 0;
    bool StartsProc = false;
};

// The low bits of the first byte choose among forms of 1, 1, 2 and 4 bytes, and an escape of the
// last form is followed by wider fields. The stored values are one less than the step, so the
// forms without a marker for zero cannot express a step of 0.
TEntry ReadEntry(TByteReader& r, std::uint16_t version) {
    TEntry e;
    const std::uint8_t b = r.U8();
    if ((b & 1) == 0) {
        // Moves within a procedure: 0x46 gives an address step of 4 and a line step of 2. The
        // largest steps are 32 bytes and 4 lines.
        e.AddrStep = ((b >> 1) & 0x1F) + 1u;
        e.LineStep = ((b >> 6) & 3) + 1;
    } else if ((b & 2) == 0) {
        // This form always starts a procedure, so it needs no flag: 0x2D gives an address step of
        // 4 and a line step of 2.
        e.AddrStep = ((b >> 2) & 7) + 1u;
        e.LineStep = ((b >> 5) & 7) + 1;
        e.StartsProc = true;
    } else if ((b & 8) == 0) {
        // The second byte supplies the high bits: 0x33 0x10 makes 0x1033, an address step of 4 and
        // a line step of 3. The largest steps are 128 bytes and 32 lines.
        const std::uint16_t w = static_cast<std::uint16_t>(b | r.U8() << 8);
        e.AddrStep = ((w >> 4) & 0x7F) + 1u;
        e.LineStep = ((w >> 11) & 0x1F) + 1;
        e.StartsProc = (w & 4) != 0;
    } else {
        const std::uint32_t d = b | static_cast<std::uint32_t>(r.Unsigned(3)) << 8;
        e.StartsProc = (d & 4) != 0;
        // Before 423 the same bits are an ordinary entry, with an address step of 4095 and a line
        // step of -1, so the version test must stay.
        if ((d & ~4u) == kEscapeEntry && version >= 423) {
            if (version >= 7000) {
                e.LineStep = std::int64_t(r.I32()) + 1;
                // The addition is unsigned, so a stored -1 wraps to a step of 0, and other
                // negative values move the running offset back modulo 2^32.
                e.AddrStep = static_cast<std::uint32_t>(r.I32()) + 1u;
            } else {
                const std::uint16_t line = r.U16();
                // The line is signed and can go back, while the address below is unsigned and
                // cannot. All ones stands for a step of 0 in both.
                e.LineStep = line == 0xFFFF ? 0 : std::int64_t(static_cast<std::int16_t>(line)) + 1;
                const std::uint16_t addr = r.U16();
                e.AddrStep = addr == 0xFFFF ? 0u : addr + 1u;
            }
        } else {
            const std::uint32_t addr = d >> 20;
            // All ones in the 12 address bits means the address stays where it is, which the plus
            // one could not express otherwise.
            e.AddrStep = addr == 4095 ? 0u : addr + 1u;
            // The same bits differ by version: 0xFFF0 steps back 15 lines before 7000 and forward
            // 65521 lines from 7000 on.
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

}  // namespace

// ---- the lookup table ----

TELDebugScanner::~TELDebugScanner() = default;

// Deciphers the name anew on each call and keeps nothing; FormNames is what spares the lookups
// this work.
std::u16string TELDebugScanner::StoredNameAt(std::uint32_t pos) const {
    TByteReader r(FDebugInfo.Stream, pos);
    bool replaced = false;
    std::string bytes;
    return ReadStoredName(r, FELVer, FDebugInfo, replaced, bytes);
}

// A unit's name as a report shows it; its file name into FileName when asked.
std::u16string TELDebugScanner::UnitNameOf(const TELLookupTable& table, std::size_t unit,
                                           std::u16string* fileName) const {
    TByteReader r(FDebugInfo.Stream, table.Units[unit].NamePos);
    bool replaced = false;
    std::string bytes;
    std::u16string name = ReadStoredName(r, FELVer, FDebugInfo, replaced, bytes);
    const bool valid = FDebugInfo.IsValidEncryptPassword;
    if (name.empty()) name = u"?";
    // Without a valid password "?abc" becomes "?pabc", which sets a unit's replaced name apart
    // from a procedure's.
    if (!valid && replaced) name.insert(1, u"p");
    // Old data stores a bare name, so "Main" becomes the file "Main.pas", and stripping the
    // extension further down gives the unit "Main" again. Text shown as Base64 is no file name and
    // gets no extension.
    if (FELVer < 7000 && name.find(u'.') == std::u16string::npos && valid) name += u".pas";
    // "file|unit"; else the file name is the whole name.
    std::u16string shortName;
    // "Main.pas|MainUnit" gives the file "Main.pas" and the unit "MainUnit". The part after the
    // bar must be copied out before the name is cut.
    if (const std::size_t bar = name.find(u'|'); bar != std::u16string::npos) {
        shortName = name.substr(bar + 1);
        name.resize(bar);
    } else {
        // Without a valid password a "." may be the joint between two Base64 pieces, and stripping
        // an extension there would lose the last piece.
        shortName = valid ? StripFileExt(name) : name;
    }
    if (fileName) *fileName = std::move(name);
    return shortName;
}

std::u16string TELDebugScanner::ProcNameOf(const TELLookupTable& table, std::size_t unit, std::uint32_t entry) const {
    std::u16string fileName;
    // Deciphers the unit's names on every call. A caller that already has them, as FormNames does,
    // uses the overload below.
    const std::u16string unitName = UnitNameOf(table, unit, &fileName);
    return ProcNameOf(table, unit, entry, unitName, fileName);
}

std::u16string TELDebugScanner::ProcNameOf(const TELLookupTable& table, std::size_t unit, std::uint32_t entry,
                                           std::u16string_view unitName, std::u16string_view fileName) const {
    const TELLookupUnit& u = table.Units[unit];
    const std::u16string stored = StoredNameAt(table.EntryNames[entry]);
    // The class in force: the last entry before this one that names one
    // (entries with "." or no name name none of their own).
    std::u16string lastClass;
    if (StartsWithChar(stored, u'.')) {
        // Walks back from the entry just before this one to the unit's first, deciphering as it
        // goes, so a class never carries over from another unit. The walk goes by entries in data
        // order, not by procedures, since an entry that made no procedure can still name the
        // class.
        for (std::uint32_t e = entry; e-- > u.FirstEntry;) {
            const std::u16string before = StoredNameAt(table.EntryNames[e]);
            if (before.empty() || before.front() == u'.') continue;
            ParseClassName(unitName, before, lastClass);
            if (!lastClass.empty()) break;
        }
    }
    return EnteredProcName(unitName, fileName, stored, lastClass);
}

// Enters a procedure entry of the unit being read (the last unit): a repeat
// of the unit's last procedure (same name and offset) is that one again; an
// empty name at offset 0 is not entered (-1). Names are compared only in
// those two rare cases.
std::int32_t TELDebugScanner::AddLookupProc(TELLookupTable& table, std::size_t unit, std::uint32_t entry,
                                            std::uint32_t addr) const {
    TELLookupUnit& u = table.Units[unit];
    if (addr == 0 && ProcNameOf(table, unit, entry).empty()) return -1;
    if (u.ProcCount > 0) {
        const TELLookupProc& last = table.Procs.back();
        if (last.Addr == addr && ProcNameOf(table, unit, last.Entry) == ProcNameOf(table, unit, entry))
            return static_cast<std::int32_t>(table.Procs.size() - 1);
    }
    TELLookupProc& p = table.Procs.emplace_back();
    p.Addr = addr;
    p.Entry = entry;
    // The procedure's lines will be a run of the shared Lines array from here on. This holds
    // because lines are added only to the last procedure; a repeated entry returns that same one,
    // and its run simply goes on.
    p.FirstLine = static_cast<std::uint32_t>(table.Lines.size());
    ++u.ProcCount;
    return static_cast<std::int32_t>(table.Procs.size() - 1);
}

namespace {

// A line of the procedure being read (the last one): a line (0, 0) and a
// repeat of its last line are not entered.
void AddLookupLine(TELLookupTable& table, TELLookupProc& proc, std::int32_t no, std::uint32_t addr) {
    if (no == 0 && addr == 0) return;
    // The test of LineCount comes first, since with no line yet the last element of Lines belongs
    // to an earlier procedure or does not exist.
    if (proc.LineCount > 0 && table.Lines.back().No == no && table.Lines.back().Addr == addr) return;
    table.Lines.push_back(TLineRec{no, addr, 0});
    ++proc.LineCount;
}

// The distance from a unit to a later one; a negative distance is a range
// error.
std::uint32_t UnitDistance(const TELLookupUnit& from, const TELLookupUnit& to) {
    // Taken in 64 bits, so that a later unit at a lower address comes out negative instead of
    // wrapping.
    const std::int64_t d = std::int64_t(to.Addr) - from.Addr;
    if (d < 0) Damaged(u"[UnitRec^.Size >= 0] Unexpected or unsupported data in .map file.");
    return static_cast<std::uint32_t>(d);
}

}  // namespace

// The sizes the data leaves open: a unit up to the next one (the last to
// 0x7FFFFFFF), a procedure up to the next one or its unit's end, a line up to
// the next one or its procedure's end. A last line that would end before it
// starts takes the unit's last procedure away.
void TELDebugScanner::CompleteLookupSizes(TELLookupTable& table) const {
    std::vector<TELLookupUnit>& units = table.Units;
    // Units are sized before procedures and procedures before lines, as each open end is taken
    // from the level above. The records must already be in address order: before 7000 the caller
    // has sorted them, from 7000 on they stand as stored.
    for (std::size_t i = 0; i < units.size(); ++i) {
        TELLookupUnit& u = units[i];
        if (i + 1 < units.size()) {
            if (u.Size == 0) u.Size = UnitDistance(u, units[i + 1]);
        } else if (u.Size == 0) {
            // The largest size that passes the signed check below.
            u.Size = 0x7FFFFFFF;
        }
        if (static_cast<std::int32_t>(u.Size) < 0)
            Damaged(u"[UnitRec^.Size >= 0] Unexpected or unsupported data in .map file.");
    }
    for (std::size_t ui = 0; ui < units.size(); ++ui) {
        TELLookupUnit& u = units[ui];
        TELLookupProc* const procs = table.Procs.data() + u.FirstProc;
        for (std::size_t pi = 0; pi < u.ProcCount; ++pi) {
            TELLookupProc& p = procs[pi];
            if (pi + 1 < u.ProcCount) {
                // Unsigned on purpose: a next procedure at 0x1000 after one at 0x1200 gives
                // 0xFFFFFE00, which the signed check below refuses.
                if (p.Size == 0) p.Size = procs[pi + 1].Addr - p.Addr;
            } else {
                // In old data the last procedure can lie past the next unit's start. With units at
                // 0x1000, 0x1100 and 0x1200 and that procedure at 0x1150, the first unit grows to
                // size 0x200 and the procedure gets 0xB0. With no later unit above the procedure,
                // the unit stays as it is and the negative size is refused below.
                if (FELVer < 7000 && std::int64_t(u.Addr) + u.Size < p.Addr) {
                    for (std::size_t later = ui + 1; later < units.size(); ++later)
                        if (units[later].Addr > p.Addr) {
                            u.Size = UnitDistance(u, units[later]);
                            break;
                        }
                }
                if (p.Size == 0) {
                    const std::int64_t size = std::int64_t(u.Addr) + u.Size - p.Addr;
                    if (size < 0) Damaged(u"[ProcRec^.Size >= 0] Unexpected or unsupported data in .map file.");
                    p.Size = static_cast<std::uint32_t>(size);
                }
            }
            if (static_cast<std::int32_t>(p.Size) < 0)
                Damaged(u"[ProcRec^.Size >= 0] Unexpected or unsupported data in .map file.");
        }
        // A second loop over the same procedures, because a procedure's last line needs its final
        // size.
        for (std::size_t pi = 0; pi < u.ProcCount; ++pi) {
            TELLookupProc& p = procs[pi];
            TLineRec* const lines = table.Lines.data() + p.FirstLine;
            for (std::size_t li = 0; li < p.LineCount; ++li) {
                TLineRec& l = lines[li];
                if (l.Size != 0) continue;
                if (li + 1 < p.LineCount) {
                    // The same wrap test as for procedures: a next line at a lower address gives a
                    // size that is negative when read as signed.
                    l.Size = lines[li + 1].Addr - l.Addr;
                    if (static_cast<std::int32_t>(l.Size) < 0)
                        Damaged(u"[LineRec.Size >= 0] Unexpected or unsupported data in .map file.");
                    continue;
                }
                // Only a procedure's last line gets here. Where the procedure has size 0 or
                // address 0, the line gets size 0 and no address will find it.
                std::int64_t size =
                    p.Size != 0 && p.Addr != 0 ? std::int64_t(p.Addr) + p.Size - l.Addr : std::int64_t(0);
                if (size < 0) {
                    // The line starts after its procedure's end, so its size is measured again up
                    // to the next procedure, or from the unit's last procedure up to the next
                    // unit.
                    if (pi + 1 < u.ProcCount)
                        size = std::int64_t(procs[pi + 1].Addr) - l.Addr;
                    else if (ui + 1 < units.size())
                        size = std::int64_t(units[ui + 1].Addr) - l.Addr;
                }
                if (size < 0) {
                    // The unit's last procedure goes; when that is this one,
                    // its lines go with it and nothing more is done here.
                    const bool self = pi + 1 == u.ProcCount;
                    // Only the unit's count shrinks; the record stays in Procs. Loops bounded by
                    // ProcCount no longer see it, while those over the whole Procs array still do
                    // and must cope with it.
                    --u.ProcCount;
                    if (self) break;
                    continue;
                }
                l.Size = static_cast<std::uint32_t>(size);
            }
        }
    }
}

// Reads the units in one pass, skipping over names and keeping only their positions, so that
// almost nothing is deciphered here. Sorting, sizes, lowest lines and the index follow in that
// order, each resting on the one before. Damage throws EInvalidDebugInformation, and the
// half-built table is dropped with its unique_ptr.
std::unique_ptr<TELLookupTable> TELDebugScanner::BuildLookupTable() const {
    const std::uint16_t v = FELVer;
    auto table = std::make_unique<TELLookupTable>();
    TByteReader r(FDebugInfo.Stream, FDataStart);
    SkipOldBlock(r, v);
    // A unit record takes at least 17 bytes, a procedure entry 2, a line 1.
    const std::size_t unitCount = r.Count(17);
    table->Units.reserve(unitCount);
    // Offsets of the format are 32-bit, and so are the table's positions.
    if (FDebugInfo.Stream.size() > 0xFFFFFFFFu) TByteReader::Fail();
    for (std::size_t n = 0; n < unitCount; ++n) {
        const std::uint32_t namePos = static_cast<std::uint32_t>(r.Pos());
        SkipStoredName(r, v);
        const std::int32_t firstLine = r.I32();
        if (firstLine < 0) TByteReader::Fail();
        const std::uint32_t start = r.U32();
        // Stays 0, meaning open, for versions before 7000, which store no size;
        // CompleteLookupSizes fills it in.
        std::uint32_t size = 0;
        if (v >= 7000) {
            size = r.U32();
            r.I32();  // the procedure count, a hint for readers that reserve
        }
        r.U32();
        const std::size_t length = r.Count(1);
        const std::size_t end = r.Pos() + length;
        const std::size_t unit = table->Units.size();
        {
            TELLookupUnit& u = table->Units.emplace_back();
            u.Addr = start;
            u.Size = size;
            u.NamePos = namePos;
            // A unit's procedures and entries are runs of arrays shared by all units, beginning at
            // their present ends.
            u.FirstProc = static_cast<std::uint32_t>(table->Procs.size());
            u.FirstEntry = static_cast<std::uint32_t>(table->EntryNames.size());
        }

        // Line and offset run on from one entry to the next, starting from the unit's own values.
        // Current is the procedure that takes the lines, and -1 means they are dropped, as before
        // the unit's first procedure.
        std::int32_t line = firstLine;
        std::uint32_t offset = start;
        std::int32_t current = -1;
        std::int64_t currentLineCount = 0;
        while (r.Pos() < end) {
            const TEntry e = ReadEntry(r, v);
            line = static_cast<std::int32_t>(static_cast<std::uint32_t>(line + e.LineStep));
            offset += e.AddrStep;
            if (line < 0) {
                std::u16string fileName;
                const std::u16string unitName = UnitNameOf(*table, unit, &fileName);
                Damaged(u"[LineNo >= 0] Integer overflow on line count. Exe file may be too large.\r\n"
                                        u"Unit: " +
                                            unitName + u"(" + fileName + u")" + u"\r\n" + u"LineNo: " + Dec(line) +
                                            u"\r\n" + u"LineDiff: " + Dec(e.LineStep) + u"\r\n" + u"LineAddr: " +
                                            Dec(offset));
            }
            if (e.StartsProc) {
                const std::uint32_t entry = static_cast<std::uint32_t>(table->EntryNames.size());
                // The name follows its entry directly. The position must be stored before
                // AddLookupProc, which may read the name through it, and it is kept even when no
                // procedure results, since later "." names may need its class.
                table->EntryNames.push_back(static_cast<std::uint32_t>(r.Pos()));
                ++table->Units[unit].EntryCount;
                SkipStoredName(r, v);
                std::int64_t lineCount = 0;
                if (v >= 7000) lineCount = r.I32();
                current = AddLookupProc(*table, unit, entry, offset);
                currentLineCount = lineCount;
            }
            // From 7000 on the stored line count only says whether the procedure has lines; it
            // does not limit how many are taken. Older data has no count, so there a positive line
            // number decides. The entry that starts a procedure also gives its first line.
            if (current >= 0 && (currentLineCount > 0 || (v < 7000 && line > 0)))
                AddLookupLine(*table, table->Procs[std::size_t(current)], line, offset);
        }
        // The next unit starts after the stated length, wherever the last entry ended.
        r.Seek(end);
    }
    if (v < 7000) {
        // Old data need not be in address order. Records move only within their own run and take
        // their run starts with them, so FirstProc, FirstLine and Entry stay right; Entry still
        // counts in data order, which the "." names rely on. A stable sort keeps the stored order
        // among equal addresses.
        std::stable_sort(table->Units.begin(), table->Units.end(),
                         [](const TELLookupUnit& a, const TELLookupUnit& b) { return a.Addr < b.Addr; });
        for (const TELLookupUnit& u : table->Units) {
            const auto procs = table->Procs.begin() + u.FirstProc;
            std::stable_sort(procs, procs + u.ProcCount,
                             [](const TELLookupProc& a, const TELLookupProc& b) { return a.Addr < b.Addr; });
            for (auto p = procs; p != procs + u.ProcCount; ++p) {
                const auto lines = table->Lines.begin() + p->FirstLine;
                std::stable_sort(lines, lines + p->LineCount,
                                 [](const TLineRec& a, const TLineRec& b) { return a.Addr < b.Addr; });
            }
        }
    }
    CompleteLookupSizes(*table);
    for (TELLookupProc& p : table->Procs) {
        const TLineRec* const lines = table->Lines.data() + p.FirstLine;
        // Line steps can be negative, so the lowest number need not belong to the first line.
        // LinesFromProcedureStart counts from it.
        for (std::uint32_t i = 0; i < p.LineCount; ++i)
            p.LowestLineNo = i == 0 ? lines[0].No : std::min(p.LowestLineNo, lines[i].No);
    }
    // Comes last, when the order and sizes are final. FormNames later writes only name indexes,
    // which moves no record.
    table->BuildIndex();
    return table;
}

// Builds the table once, whichever thread comes first. A thread that sees FReady set through the
// acquire load also sees the finished table and its names, so both must be complete before the
// release store.
const TELLookupTable& TELDebugScanner::Table() {
    if (!FReady.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(FBuildLock);
        if (!FReady.load(std::memory_order_relaxed)) {
            // Only damaged data is remembered as refused. Another exception, such as running out
            // of memory, leaves FReady clear, and the next call builds again.
            try {
                FTable = BuildLookupTable();
                FormNames(*FTable);
            } catch (const EInvalidDebugInformation&) {
                // Refused once: from now on the data names nothing, and
                // no later lookup builds the table again.
                FTable = std::make_unique<TELLookupTable>();
                FReady.store(true, std::memory_order_release);
                throw;
            }
            FReady.store(true, std::memory_order_release);
        }
    }
    return *FTable;
}

// The whole tables, every name deciphered: the entries of a unit are read
// in the order of the data, each taking the class of the ones before.
TUnitList TELDebugScanner::UnitsOf(const TELLookupTable& table) const {
    TUnitList list(FELVer);
    list.Reserve(table.Units.size());
    std::vector<std::u16string> entered;
    for (std::size_t ui = 0; ui < table.Units.size(); ++ui) {
        const TELLookupUnit& u = table.Units[ui];
        std::u16string fileName;
        std::u16string name = UnitNameOf(table, ui, &fileName);
        entered.clear();
        std::u16string lastClass;
        // Goes through every entry, including those that made no procedure, because each may set
        // the class for the ones after it.
        for (std::uint32_t e = u.FirstEntry; e < u.FirstEntry + u.EntryCount; ++e)
            entered.push_back(EnteredProcName(name, fileName, StoredNameAt(table.EntryNames[e]), lastClass));
        // The two names are moved away here, so this must come after the loop that reads them.
        TUnitRec& unit = list.Add(std::move(name), std::move(fileName), u.Addr, u.Size);
        unit.Procedures.Reserve(u.ProcCount);
        for (std::uint32_t pi = u.FirstProc; pi < u.FirstProc + u.ProcCount; ++pi) {
            const TELLookupProc& p = table.Procs[pi];
            // Added directly, not through Add, whose test for repeats could drop a record that the
            // table kept.
            TProcRec& proc = unit.Procedures.Items().emplace_back();
            // Entry counts over the whole table, so the unit's first entry is taken off to index
            // this unit's names. That also holds where the procedures were sorted.
            proc.Name = entered[p.Entry - u.FirstEntry];
            proc.Addr = p.Addr;
            proc.Size = p.Size;
            proc.Lines.Items().assign(table.Lines.begin() + p.FirstLine,
                                      table.Lines.begin() + p.FirstLine + p.LineCount);
        }
    }
    return list;
}

const TUnitList& TELDebugScanner::Units() {
    if (FUnitsReady.load(std::memory_order_acquire)) return FUnitList;
    // Must come before the lock is taken: Table takes the same FBuildLock, and a std::mutex locked
    // twice by one thread deadlocks. For data refused earlier this gives an empty table, and so an
    // empty list.
    const TELLookupTable& table = Table();
    const std::lock_guard<std::mutex> lock(FBuildLock);
    if (!FUnitsReady.load(std::memory_order_relaxed)) {
        FUnitList = UnitsOf(table);
        FUnitsReady.store(true, std::memory_order_release);
    }
    return FUnitList;
}

// A copy of Name in the scanner's name blocks (under FBuildLock).
std::u16string_view TELDebugScanner::KeepName(std::u16string_view name) {
    constexpr std::size_t kBlock = 32768;
    if (name.empty()) return {};
    // What is left of the old block is given up: with 100 characters left, a name of 200 opens a
    // new block. A name longer than a block gets one of its own size. Only the block pointers move
    // when FNameBlocks grows, so views handed out before stay good.
    if (name.size() > FNameBlockLeft) {
        const std::size_t size = std::max(kBlock, name.size());
        FNameBlocks.push_back(std::make_unique_for_overwrite<char16_t[]>(size));
        FNameBlockLeft = size;
        FNameBlockUsed = 0;
    }
    char16_t* const at = FNameBlocks.back().get() + FNameBlockUsed;
    name.copy(at, name.size());
    FNameBlockUsed += name.size();
    FNameBlockLeft -= name.size();
    return std::u16string_view(at, name.size());
}

// The bytes of the stored name at Pos (its pieces with their headers); the
// table's build has checked their lengths.
std::string_view TELDebugScanner::StoredNameBytes(std::uint32_t pos) const {
    TByteReader r(FDebugInfo.Stream, pos);
    SkipStoredName(r, FELVer);
    return std::string_view(FDebugInfo.Stream).substr(pos, r.Pos() - pos);
}

namespace {

// Records by the index of the first of each key, in one block (no heap
// block per key): Slot gives the slot of the key Equal accepts, or the empty
// slot where it goes. It holds at most half as many keys as slots.
class TFirstOfKey {
public:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
    // The power of two lets a mask replace the division, and 20 keys get 64 slots. At least half
    // the slots stay empty, so a search always ends. The table does not grow: no more than Count
    // keys may go in.
    explicit TFirstOfKey(std::size_t count) : FSlots(std::bit_ceil(std::max<std::size_t>(16, 2 * count)), kEmpty) {}
    template <class TEqual>
    std::uint32_t& Slot(std::size_t hash, TEqual&& equal) {
        const std::size_t mask = FSlots.size() - 1;
        // Steps to the next slot until it meets the key or a gap, wrapping at the end. On an empty
        // slot the caller must write its record's index through the reference, or the key is not
        // entered.
        for (std::size_t i = hash & mask;; i = (i + 1) & mask)
            if (FSlots[i] == kEmpty || equal(FSlots[i])) return FSlots[i];
    }

private:
    std::vector<std::uint32_t> FSlots;
};

}  // namespace

// Gives every unit and procedure an index into the name lists, so that Find needs no deciphering.
// Equal stored bytes share one name where the result cannot differ. It appends to lists that Find
// reads without a lock, so it may run only under FBuildLock and before FReady is set.
void TELDebugScanner::FormNames(TELLookupTable& table) {
    // A unit's names come from its stored name alone; a procedure entry's
    // from its stored name and its unit's names, and, for a name that
    // starts with ".", from the entries before it.
    const std::size_t count = table.EntryNames.size();
    std::vector<std::uint32_t> entryNames(count, 0), entryUnitNames(count, 0);
    std::vector<bool> formedPerEntry(count, false);
    TFirstOfKey units(table.Units.size()), entries(count);
    const std::hash<std::string_view> hash;
    for (std::size_t ui = 0; ui < table.Units.size(); ++ui) {
        TELLookupUnit& u = table.Units[ui];
        const std::string_view unitStored = StoredNameBytes(u.NamePos);
        std::uint32_t& firstUnit = units.Slot(hash(unitStored), [&](std::uint32_t v) {
            return StoredNameBytes(table.Units[v].NamePos) == unitStored;
        });
        if (firstUnit == TFirstOfKey::kEmpty) {
            firstUnit = static_cast<std::uint32_t>(ui);
            u.Names = static_cast<std::uint32_t>(FUnitNameList.size());
            std::u16string fileName;
            const std::u16string name = UnitNameOf(table, ui, &fileName);
            FUnitNameList.push_back(TUnitNames{KeepName(name), KeepName(fileName)});
        } else {
            u.Names = table.Units[firstUnit].Names;
        }
        // The list grows only at the top of this loop, so the reference holds while the unit's
        // entries are read.
        const TUnitNames& unitNames = FUnitNameList[u.Names];
        for (std::uint32_t e = u.FirstEntry; e < u.FirstEntry + u.EntryCount; ++e) {
            const std::uint32_t pos = table.EntryNames[e];
            const std::string_view stored = StoredNameBytes(pos);
            entryUnitNames[e] = u.Names;
            // The unit's names are part of the key because the class is split off with their help:
            // the same bytes under other unit names may give another result.
            std::uint32_t& first =
                entries.Slot(hash(stored) ^ (std::size_t{u.Names} * 0x9E3779B97F4A7C15u), [&](std::uint32_t v) {
                    return entryUnitNames[v] == u.Names && StoredNameBytes(table.EntryNames[v]) == stored;
                });
            // A name already formed is shared, unless it starts with ".". Those are formed per
            // entry, repeats too: ".Create" after an entry of class TA and again after one of TB
            // must give two names.
            if (first != TFirstOfKey::kEmpty && !formedPerEntry[first]) {
                entryNames[e] = entryNames[first];
                continue;
            }
            if (first == TFirstOfKey::kEmpty) {
                first = e;
                const std::u16string name = StoredNameAt(pos);
                if (!StartsWithChar(name, u'.')) {
                    std::u16string unusedClass;
                    entryNames[e] = static_cast<std::uint32_t>(FEntryNameList.size());
                    FEntryNameList.push_back(
                        KeepName(EnteredProcName(unitNames.Name, unitNames.FileName, name, unusedClass)));
                    continue;
                }
                // Set on the first entry with this key, where the test above looks for it when the
                // same bytes come again.
                formedPerEntry[e] = true;
            }
            entryNames[e] = static_cast<std::uint32_t>(FEntryNameList.size());
            FEntryNameList.push_back(KeepName(ProcNameOf(table, ui, e, unitNames.Name, unitNames.FileName)));
        }
    }
    // A procedure takes its name by entry, not by its own position, since repeats and unnamed
    // entries made no procedure and old data was sorted.
    for (TELLookupProc& p : table.Procs) p.Name = entryNames[p.Entry];
}

// Fills the result from the outside in and stops at the first level that has no record, so an
// address between procedures still reports its unit. The flags choose which names are filled in;
// numbers and sizes always are, as far as a level was found.
TELFoundLocation TELDebugScanner::Find(std::uint32_t addr, unsigned names) {
    const TELLookupTable& table = Table();
    const TELLookupTable::TPosition at = table.Find(addr);
    TELFoundLocation found;
    if (at.Unit < 0) return found;
    const std::size_t unit = static_cast<std::size_t>(at.Unit);
    const TELLookupUnit& u = table.Units[unit];
    found.HasUnit = true;
    found.UnitAddr = u.Addr;
    found.UnitSize = u.Size;
    if (names & kFoundUnitNames) {
        const TUnitNames& unitNames = FUnitNameList[u.Names];
        found.UnitName = unitNames.Name;
        found.SourceName = unitNames.FileName;
    }
    if (at.Proc < 0) return found;
    const TELLookupProc& p = table.Procs[static_cast<std::size_t>(at.Proc)];
    found.HasProc = true;
    found.ProcAddr = p.Addr;
    found.ProcSize = p.Size;
    found.ProcLowestLineNo = p.LowestLineNo;
    if (names & kFoundProcName) found.ProcName = FEntryNameList[p.Name];
    if (at.Line < 0) return found;
    const TLineRec& l = table.Lines[static_cast<std::size_t>(at.Line)];
    found.HasLine = true;
    found.LineAddr = l.Addr;
    found.LineSize = l.Size;
    found.LineNo = l.No;
    return found;
}

// Returns the name of the unit that holds the address, not the module name kept from the header.
std::u16string TELDebugScanner::ModuleNameFromAddr(std::uint32_t addr) {
    return std::u16string(Find(addr, kFoundUnitNames).UnitName);
}

std::u16string TELDebugScanner::SourceNameFromAddr(std::uint32_t addr) {
    return std::u16string(Find(addr, kFoundUnitNames).SourceName);
}

std::uint32_t TELDebugScanner::ModuleStartFromAddr(std::uint32_t addr) { return Find(addr, kFoundNoNames).UnitAddr; }

std::u16string TELDebugScanner::ProcNameFromAddr(std::uint32_t addr, std::int32_t& offset) {
    offset = 0;
    const TELFoundLocation found = Find(addr, kFoundProcName);
    if (!found.HasProc) return {};
    // The distance from the procedure's start: address 0x1234 in a procedure at 0x1200 gives 0x34.
    // Without a procedure the offset stays 0 and the name is empty.
    offset = static_cast<std::int32_t>(addr - found.ProcAddr);
    return std::u16string(found.ProcName);
}

std::int32_t TELDebugScanner::LineNumberFromAddr(std::uint32_t addr, std::int32_t& offset) {
    offset = 0;
    const TELFoundLocation found = Find(addr, kFoundNoNames);
    // A result of 0 with offset 0 means no line holds the address, even where a procedure does.
    if (!found.HasLine) return 0;
    offset = static_cast<std::int32_t>(addr - found.LineAddr);
    return found.LineNo;
}

// ---- the inline table ----

std::unique_ptr<TELInlineTable> TELInlineTable::FromExtension(std::string_view extension, const TELDebugData& data) {
    TByteReader area(extension);
    // The extension is a row of blocks, each with a tag, a length and its bytes. Blocks with other
    // tags are passed over by their length, the first inline block is used, and without one the
    // result is null.
    while (area.Left() > 0) {
        const std::uint32_t tag = area.U32();
        const std::string_view block = area.Bytes(area.Count(1));
        if (tag != kELInlineBlockTag) continue;
        TByteReader b(block);
        const std::size_t packed = b.Count(1);
        // Read into a variable before the call below: the order in which arguments are evaluated
        // is not fixed, and the packed bytes must be read after this number.
        const std::int32_t expected = b.I32();
        std::unique_ptr<TELInlineTable> table(
            new TELInlineTable(InflateDebugData(b.Bytes(packed), expected), data));
        // Reads the table's own unpacked bytes, since the name positions noted here are used again
        // by NameAt.
        TByteReader r(table->FBytes);
        const std::size_t names = r.Count(2);
        table->FNamePos.reserve(names);
        for (std::size_t i = 0; i < names; ++i) {
            table->FNamePos.push_back(static_cast<std::uint32_t>(r.Pos()));
            SkipStoredName(r, kCurrentELDataVersion);
        }
        // A record is 28 bytes: six fields of 4 and two of 2, the second of which is stepped over
        // below.
        const std::size_t records = r.Count(28);
        table->FRecords.reserve(records);
        for (std::size_t i = 0; i < records; ++i) {
            TRecord& rec = table->FRecords.emplace_back();
            rec.Start = r.U32();
            rec.Size = r.U32();
            rec.Depth = r.U16();
            r.U16();
            rec.Name = r.U32();
            rec.DeclLine = r.I32();
            rec.CallFile = r.U32();
            rec.CallLine = r.I32();
            // Depths count from 1, as Chain indexes by depth minus one. The name indexes are
            // checked once here, so that Chain can look up each record's names without testing
            // them.
            if (rec.Depth == 0 || rec.Name >= names || rec.CallFile >= names) TByteReader::Fail();
            // Chain's binary search needs the records in order of their start; equal starts are
            // allowed.
            if (i > 0 && rec.Start < table->FRecords[i - 1].Start) TByteReader::Fail();
        }
        return table;
    }
    return nullptr;
}

std::u16string TELInlineTable::NameAt(std::uint32_t index) const {
    TByteReader r(FBytes, FNamePos.at(index));
    bool replaced = false;
    std::string bytes;
    return ReadStoredName(r, kCurrentELDataVersion, FData, replaced, bytes);
}

std::vector<TELInlineFrame> TELInlineTable::Chain(std::uint32_t offset) const {
    // The records that start at or before the offset; of those holding it,
    // the first of each depth. Instances nest: a deeper one holding the
    // offset lies inside the shallower one that holds it.
    const auto after = std::upper_bound(FRecords.begin(), FRecords.end(), offset,
                                        [](std::uint32_t o, const TRecord& r) { return o < r.Start; });
    std::vector<const TRecord*> byDepth;
    // Every record up to that point is tried, since a long one that starts early may still hold
    // the offset.
    for (auto it = FRecords.begin(); it != after; ++it) {
        if (!Contains(it->Start, it->Size, offset)) continue;
        if (it->Depth > byDepth.size()) byDepth.resize(it->Depth, nullptr);
        if (!byDepth[it->Depth - 1]) byDepth[it->Depth - 1] = &*it;
    }
    // Outermost first. With depth 1 at 0x100 of size 0x100 and depth 2 at 0x120 of size 0x20,
    // offset 0x130 gives both frames and 0x150 only the first. An offset in no inlined code gives
    // an empty chain.
    std::vector<TELInlineFrame> chain;
    for (const TRecord* rec : byDepth) {
        if (!rec) break;  // a gap: the deeper ones belong to no chain of this offset
        TELInlineFrame& frame = chain.emplace_back();
        std::u16string className;
        std::u16string method = ParseClassName(u"", NameAt(rec->Name), className);
        frame.Name = className.empty() ? std::move(method) : className + u"." + method;
        frame.DeclLine = rec->DeclLine;
        frame.CallFile = NameAt(rec->CallFile);
        frame.CallLine = rec->CallLine;
        frame.Start = rec->Start;
    }
    return chain;
}

}  // namespace tolvane::errorreport
