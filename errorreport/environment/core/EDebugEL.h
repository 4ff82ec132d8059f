// The library's own debug information (unit EDebugEL, platform-free part):
// the packed unit/procedure/line format and its scanner, which turns a code
// offset of a module into unit, source file, procedure and line, and the
// "ELDATA" container that carries it with the module's options (a resource,
// a block appended to the module file, or a ".eldbg" side file). The native
// debug-information source (win/EDebugELWin.h) loads a module's data through
// these and answers the source registry; the eldata-lookup tool reads PE
// files and container bytes with them. All of it is outside input: every
// length and count is checked against the bytes left and a damaged block is
// an EInvalidDebugInformation, never a read outside the data.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "EBase.h"
#include "Streams.h"

namespace tolvane::errorreport {

class TEmberModuleOptions;
class TELPeImage;

TOLVANE_EXCEPTION(EInvalidDebugInformation, EEmberLogGeneralError);
TOLVANE_EXCEPTION(EInvalidDebugInformationVersion, EInvalidDebugInformation);
TOLVANE_EXCEPTION(EDebugInfoWrongCompressedData, EInvalidDebugInformation);

// The format version this library writes and the newest it reads.
inline constexpr std::uint16_t kCurrentELDataVersion = 7001;
// The signature of the current layout (also the enciphered password check).
inline constexpr std::uint32_t kELDataMagic = 0x700FAB10;
// No compressed block of the container inflates beyond this, whatever its
// stored size says.
inline constexpr std::int64_t kMaxInflatedDebugData = 64 * 1024 * 1024;
// The text of every damaged length, count or header.
inline constexpr char16_t kInvalidDebugInformationText[] = u"Invalid debug information format";

// ---- the tables ----

struct TLineRec {
    std::int32_t No = 0;
    std::uint32_t Addr = 0;
    std::uint32_t Size = 0;
};
using PLineRec = const TLineRec*;

class TLines {
public:
    // A line (0, 0) and a repeat of the last line are not entered.
    void Add(std::int32_t no, std::uint32_t addr);
    void Reserve(std::size_t count) { FList.reserve(count); }
    // The first line with Addr <= AAddr < Addr + Size (32-bit unsigned).
    PLineRec FindLine(std::uint32_t aAddr) const;
    std::vector<TLineRec>& Items() noexcept { return FList; }
    const std::vector<TLineRec>& Items() const noexcept { return FList; }
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FList.size()); }

private:
    std::vector<TLineRec> FList;
};

struct TProcRec {
    std::u16string Name;
    std::uint32_t Addr = 0;
    std::uint32_t Size = 0;
    TLines Lines;
};
using PProcRec = const TProcRec*;

class TProcedures {
public:
    // The index of the procedure entered: a repeat of the last one (same
    // name and offset) is that one again; an empty name at offset 0 is not
    // entered (-1).
    std::int32_t Add(std::u16string name, std::uint32_t addr);
    void Reserve(std::size_t count) { FList.reserve(count); }
    PProcRec FindProc(std::uint32_t aAddr) const;
    std::vector<TProcRec>& Items() noexcept { return FList; }
    const std::vector<TProcRec>& Items() const noexcept { return FList; }
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FList.size()); }

private:
    std::vector<TProcRec> FList;
};

struct TUnitRec {
    std::u16string Name;
    std::u16string FileName;
    std::uint32_t Addr = 0;
    std::uint32_t Size = 0;
    TProcedures Procedures;
    std::int32_t ModuleInd = 0;
    std::int32_t SegmentInd = 0;
    std::uint32_t AbsAddr = 0;
    bool Code = false;
};
using PUnitRec = const TUnitRec*;

class TUnitList {
public:
    explicit TUnitList(std::uint16_t elVer = 0) : FELVer(elVer) {}
    TUnitRec& Add(std::u16string name, std::u16string fileName, std::uint32_t addr, std::uint32_t size);
    void Reserve(std::size_t count) { FList.reserve(count); }
    // The last unit (scanning backwards) with Addr <= AAddress < Addr + Size.
    PUnitRec FindUnit(std::uint32_t aAddress) const;
    std::vector<TUnitRec>& Items() noexcept { return FList; }
    const std::vector<TUnitRec>& Items() const noexcept { return FList; }
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FList.size()); }
    std::uint16_t ELVer() const noexcept { return FELVer; }

private:
    std::vector<TUnitRec> FList;
    std::uint16_t FELVer;
};

// ---- the address index ----

// What a lookup found for one offset: the unit, its procedure and that
// procedure's line (each nil when nothing contains the offset).
struct TELFoundRecords {
    PUnitRec Unit = nullptr;
    PProcRec Proc = nullptr;
    PLineRec Line = nullptr;
};

// Sorted boundaries over the built tables, searched by halving: returns, for
// any offset, the very records FindUnit, FindProc and FindLine return
// (overlapping, unsorted and wrapping records included), in logarithmic
// rather than linear time. Built from tables that no longer change; it
// points into them and lives no longer than they do.
class TELAddressIndex {
public:
    explicit TELAddressIndex(const TUnitList& units);
    TELFoundRecords Find(std::uint32_t offset) const;

    // One piece of the offset line: from Start up to the next piece's start
    // (the last piece runs to the end of the 32-bit range) the scan returns
    // record Record of its list (-1: none).
    struct TPiece {
        std::uint32_t Start;
        std::int32_t Record;
    };
    struct TSpan {
        std::uint32_t First = 0;
        std::uint32_t Last = 0;
    };

private:
    const TUnitList& FUnits;
    std::vector<TPiece> FUnitPieces;
    // Per unit: its procedures' pieces, and where its procedures' line
    // spans start in FLineSpans.
    std::vector<TSpan> FProcSpans;
    std::vector<std::uint32_t> FFirstProc;
    std::vector<TPiece> FProcPieces;
    // Per procedure (all units' procedures in a row): its lines' pieces.
    std::vector<TSpan> FLineSpans;
    std::vector<TPiece> FLinePieces;
};

// ---- the scanner ----

// What the debug bytes are: with module information (resource or appended
// block) the version and module name are the module record's and the bytes
// start at the unit table; a side file starts with its own "JDBG" header.
struct TELDebugData {
    std::string Stream;
    bool HasModuleInfo = false;
    std::uint16_t EmberVersion = 0;
    std::u16string ModuleName;
    std::u16string EncryptPassword;
    bool IsValidEncryptPassword = false;
    // The container header's extension area (resources of version 7000 and
    // later), where the inline table lies.
    std::string Extension;
};

// What a lookup found for one offset: the unit, its procedure and that
// procedure's line, as the tables' scans would return them. The names are
// views of the scanner's own: every name is deciphered and formed once,
// with the lookup table, and stays as long as the scanner; a lookup copies
// none.
struct TELFoundLocation {
    bool HasUnit = false;
    bool HasProc = false;
    bool HasLine = false;
    std::u16string_view UnitName;
    std::u16string_view SourceName;
    std::u16string_view ProcName;
    std::uint32_t UnitAddr = 0;
    std::uint32_t UnitSize = 0;
    std::uint32_t ProcAddr = 0;
    std::uint32_t ProcSize = 0;
    std::uint32_t LineAddr = 0;
    std::uint32_t LineSize = 0;
    std::int32_t LineNo = 0;
    // The lowest line number of the procedure's record (0 when it has none).
    std::int32_t ProcLowestLineNo = 0;
};

// Lines from the found procedure's first line to the found line, never
// negative. The first line is the lowest of the procedure's line records: a
// compiler places code of lines above a routine's first one inside it (an
// inline routine written earlier in the file, the test of a loop after its
// body), and a routine that goes on after code of another source file
// starts a record of its own at the line where it resumes.
std::int32_t LinesFromProcedureStart(const TELFoundLocation& found) noexcept;

// The names a lookup gives.
enum TELFoundNames : unsigned {
    kFoundNoNames = 0,
    kFoundUnitNames = 1,  // UnitName and SourceName
    kFoundProcName = 2,
    kFoundAllNames = 3,
};

class TELLookupTable;

class TELDebugScanner {
public:
    // Validates the header; the lookup table is built on the first lookup.
    // DebugInfo is not owned and must outlive the scanner.
    explicit TELDebugScanner(const TELDebugData& debugInfo);
    ~TELDebugScanner();

    bool ValidFormat() const noexcept { return FValidFormat; }
    std::uint16_t ELVer() const noexcept { return FELVer; }
    const std::u16string& ModuleName() const noexcept { return FModuleName; }
    // Name's base name (no directory, no extension) equals the stored
    // module name, ignoring case.
    bool IsModuleNameValid(std::u16string_view name) const;

    std::u16string ModuleNameFromAddr(std::uint32_t addr);
    std::u16string UnitNameFromAddr(std::uint32_t addr) { return ModuleNameFromAddr(addr); }
    std::u16string SourceNameFromAddr(std::uint32_t addr);
    std::uint32_t ModuleStartFromAddr(std::uint32_t addr);
    std::u16string ProcNameFromAddr(std::uint32_t addr, std::int32_t& offset);
    std::int32_t LineNumberFromAddr(std::uint32_t addr, std::int32_t& offset);

    // The whole tables with every name deciphered (built from the lookup
    // table when first asked for; a lookup never needs them). Damaged data
    // raises EInvalidDebugInformation at the first call; the tables are then
    // empty for every later one, never built again. Safe to call from
    // several threads.
    const TUnitList& Units();
    // The unit, procedure and line of an offset: the lookup table (flat
    // records and their names, built once) searched by halving; the same
    // records as the scans of Units(). Safe to call from several threads.
    TELFoundLocation Find(std::uint32_t addr, unsigned names = kFoundAllNames);

private:
    void Validate();
    const TELLookupTable& Table();
    std::unique_ptr<TELLookupTable> BuildLookupTable() const;
    std::int32_t AddLookupProc(TELLookupTable& table, std::size_t unit, std::uint32_t entry, std::uint32_t addr) const;
    void CompleteLookupSizes(TELLookupTable& table) const;
    TUnitList UnitsOf(const TELLookupTable& table) const;
    std::u16string StoredNameAt(std::uint32_t pos) const;
    std::u16string UnitNameOf(const TELLookupTable& table, std::size_t unit, std::u16string* fileName) const;
    std::u16string ProcNameOf(const TELLookupTable& table, std::size_t unit, std::uint32_t entry) const;
    std::u16string ProcNameOf(const TELLookupTable& table, std::size_t unit, std::uint32_t entry,
                              std::u16string_view unitName, std::u16string_view fileName) const;
    // A unit's names and an entry's name, formed with the lookup table (see
    // TELFoundLocation).
    struct TUnitNames {
        std::u16string_view Name;
        std::u16string_view FileName;
    };
    std::u16string_view KeepName(std::u16string_view name);
    std::string_view StoredNameBytes(std::uint32_t pos) const;
    void FormNames(TELLookupTable& table);

    const TELDebugData& FDebugInfo;
    std::size_t FDataStart = 0;
    std::uint16_t FELVer = 0;
    std::u16string FModuleName;
    // Built under FBuildLock; FReady (FUnitsReady) turns true with release
    // order once the table and its names (the whole tables) exist, and they
    // never change after.
    std::unique_ptr<TELLookupTable> FTable;
    TUnitList FUnitList;
    std::mutex FBuildLock;
    std::atomic<bool> FReady{false};
    std::atomic<bool> FUnitsReady{false};
    // The names of the lookup table, which keeps with each unit and
    // procedure an index into them. Units and entries whose stored names
    // are the same bytes share one formed name (a program's hundred
    // thousand ranges name a few thousand routines of a few hundred files),
    // so each is deciphered and formed once. Their text lies in large
    // blocks (KeepName), not in a heap block of its own per name.
    std::vector<TUnitNames> FUnitNameList;
    std::vector<std::u16string_view> FEntryNameList;
    std::vector<std::unique_ptr<char16_t[]>> FNameBlocks;
    std::size_t FNameBlockUsed = 0;
    std::size_t FNameBlockLeft = 0;
    bool FValidFormat = false;
};

// ---- inlined routines ----

// The tag of the inline table's block in the container's extension area
// ("INL1"). The area is a row of blocks, each a 32-bit tag, a 32-bit length
// and that many bytes; a reader skips the blocks it does not know.
inline constexpr std::uint32_t kELInlineBlockTag = 0x314C4E49;

// A routine inlined at an offset: its name as a procedure is entered
// ("ns.C.m"), its first line, and the source file and line of the call
// that inlined it; Start is where its code range holding the offset begins.
struct TELInlineFrame {
    std::u16string Name;
    std::int32_t DeclLine = 0;
    std::u16string CallFile;
    std::int32_t CallLine = 0;
    std::uint32_t Start = 0;
};

// The inline table of a module's data: the code ranges of every inlined
// instance of a routine with its depth (1: inlined straight into an
// out-of-line routine), its name, its first line and the call that inlined
// it. The block holds a 32-bit compressed length C, a 32-bit expected
// length U and C bytes of zlib data; inflated: a 32-bit count of names and
// the names (stored as the debug block's names of version 7000 and later:
// enciphered under the name password), then a 32-bit count of 28-byte
// records sorted by start: start offset, size, 16-bit depth, 16 bits
// reserved, name index, first line of the routine, index of the call's
// file name, the call's line.
class TELInlineTable {
public:
    // The table of an extension area; nil when the area holds none.
    // Damaged data raises EInvalidDebugInformation. Data (its password
    // state) is not owned and must outlive the table.
    static std::unique_ptr<TELInlineTable> FromExtension(std::string_view extension, const TELDebugData& data);
    // The routines inlined at Offset, the one inlined straight into the
    // out-of-line routine first; empty when none.
    std::vector<TELInlineFrame> Chain(std::uint32_t offset) const;
    std::size_t Count() const noexcept { return FRecords.size(); }

private:
    struct TRecord {
        std::uint32_t Start = 0;
        std::uint32_t Size = 0;
        std::uint16_t Depth = 0;
        std::uint32_t Name = 0;
        std::int32_t DeclLine = 0;
        std::uint32_t CallFile = 0;
        std::int32_t CallLine = 0;
    };
    TELInlineTable(std::string bytes, const TELDebugData& data) : FBytes(std::move(bytes)), FData(data) {}
    std::u16string NameAt(std::uint32_t index) const;

    std::string FBytes;  // the inflated table
    const TELDebugData& FData;
    std::vector<std::uint32_t> FNamePos;
    std::vector<TRecord> FRecords;
};

// ---- the container ----

// The callbacks of LoadELData; an unset one skips its block.
struct TELDataHandlers {
    // The options text (Version and the header's use-main-module-options flag).
    std::function<void(TStream& stream, std::uint16_t version, bool useMainModuleOptions)> SetOptions;
    // Decides whether the enciphered check value matches the name password.
    std::function<bool(std::uintptr_t module, std::uint32_t encryptedMagicCode)> AskPassword;
    // The debug information: Size bytes at the stream's position.
    std::function<void(TStream& stream, std::int32_t size)> LoadDebugInfo;
    // The header's extension area (version 7000 and later).
    std::function<void(std::string_view extension)> ExtensionArea;
    // The executable's handle: a failed check for another module is asked
    // once more for it.
    std::uintptr_t MainModule = 0;
};

// Reads a resource container from Stream. Always True when it returns;
// damaged data raises (EInvalidDebugInformationVersion above 7001,
// EDebugInfoWrongCompressedData, EInvalidDebugInformation).
bool LoadELData(TStream& stream, std::uintptr_t module, const TELDataHandlers& handlers, std::uint16_t& emberVersion,
                double& compilationDate, bool& useMainModuleOptions);

// True when the enciphered check value deciphers, under Password's key, to
// a known signature.
bool IsValidEncryptedMagic(std::uint32_t encryptedMagicCode, std::u16string_view password);

// Inflates zlib data (Estimate: expected size, 0 unknown) to at most
// kMaxInflatedDebugData bytes; empty, corrupt or larger results raise.
std::string InflateDebugData(std::string_view data, std::int32_t estimate);

// Reads the block appended to a module file (File: the whole file). Its
// options go into Options through LoadOnce, or into a scratch object when
// Options is nil or already loaded, so the debug data is always found
// behind them. False when the file ends with no signature, the block is
// damaged, or its version is 7000 or later (whose options run to the end).
bool LoadAppendedELData(TStream& file, TEmberModuleOptions* options, std::uint16_t& emberVersion,
                        double& compilationDate, std::string& debugData);

// The bytes of an image's RT_RCDATA resource named Name (names compared
// without regard to case; the first language) as the PE reader reads the
// image: the resource walk of tools that read a module file instead of
// loading it. False when there is none or the directory is damaged.
bool FindRCDataResource(const TELPeImage& image, std::u16string_view name, std::string& bytes);

}  // namespace tolvane::errorreport
