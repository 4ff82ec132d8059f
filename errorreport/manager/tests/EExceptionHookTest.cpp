// The platform-free decisions of the exception hooks: code groups, exit
// codes, run-time errors that start panic mode, the module filter, the
// address the filter is asked with, the routine table of the data block, the
// C++ runtime's throw routines in an image's symbol table, and the guard
// frames of the system that would end a callback's fault without a word.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CallStackFixture.h"
#include "ECallStack.h"
#include "EExceptionHook.h"

namespace {

using namespace tolvane::errorreport;

// The rows state the answer of all four predicates for a code, so a range that grows by one into
// its neighbour fails even when its own members still pass.
TEST(EExceptionHook, CodeGroupsHoldTheirCodesAndNoNeighbours) {
    struct Case {
        std::uint32_t code;
        bool floatingPoint, unexpected, language, unwinder;
    };
    // Both ends of a range are pinned from inside and outside: 0x0EEDFADE and 0x0EEDFAE5 are
    // language codes, 0x0EEDFADD and 0x0EEDFAE6 are not. The unwinder rows change one byte at a
    // time: 0x00474343 differs in the top byte, 0x20474344 in the lowest, and both must be
    // refused.
    const Case cases[] = {
        {0xC000008C, false, true, false, false},   // array bounds: unexpected, just below the FP group
        {0xC000008D, true, false, false, false},   // denormal operand: first of the FP group
        {0xC000008E, true, false, false, false},   // divide by zero
        {0xC0000093, true, false, false, false},   // underflow: last of the FP group
        {0xC0000094, false, false, false, false},  // integer divide: neither
        {0xC0000096, false, true, false, false},   // privileged instruction
        {0xC0000005, false, true, false, false},   // access violation
        {0xC0000004, false, false, false, false},
        {0xC00000FD, false, true, false, false},   // stack overflow
        {0xC00000FE, false, false, false, false},
        {0x80000001, false, true, false, false},   // guard page
        {0x80000003, false, false, false, false},  // breakpoint: not unexpected
        {0x80000029, false, true, false, false},
        {0xC0000025, false, true, false, false},
        {0xC0000026, false, true, false, false},
        {0xC000001D, false, true, false, false},
        {0xC0000006, false, true, false, false},
        {0xC0000008, false, true, false, false},
        {0x80000002, false, true, false, false},
        {0x0EEDFADD, false, false, false, false},
        {0x0EEDFADE, false, false, true, false},
        {0x0EEDFAE5, false, false, true, false},
        {0x0EEDFAE6, false, false, false, false},
        {0x20474343, false, false, false, true},   // C++ throw
        {0x21474343, false, false, false, true},   // unwind
        {0x22474343, false, false, false, true},   // forced unwind
        {0x00474343, false, false, false, false},
        {0x20474344, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code);
        EXPECT_EQ(IsFloatingPointCode(c.code), c.floatingPoint);
        EXPECT_EQ(IsUnexpectedCode(c.code), c.unexpected);
        EXPECT_EQ(IsLanguageExceptionCode(c.code), c.language);
        EXPECT_EQ(IsUnwinderCode(c.code), c.unwinder);
    }
}

TEST(EExceptionHook, UnhandledExitCodeIsTheRecordsOrTheUnknownCode) {
    // The function takes the address of a code, so the values need names here. Null stands for a
    // missing record.
    const std::uint32_t av = 0xC0000005, zero = 0;
    EXPECT_EQ(UnhandledExitCode(&av), 0xC0000005u);
    // A record holding 0 must give 0. Whether there is a record is decided by the pointer and not
    // by the value, so 0 must not turn into the unknown code.
    EXPECT_EQ(UnhandledExitCode(&zero), 0u);
    EXPECT_EQ(UnhandledExitCode(nullptr), 0x8007001Fu);
}

TEST(EExceptionHook, OutOfMemoryInvalidPointerAndStackOverflowStartPanic) {
    struct Case {
        int code, kind;
        bool panic;
    };
    // Panic goes with a kind other than 0: 203 gives 1, 204 gives 2 and 202 gives 14. The kinds 1,
    // 2 and 14 are also passed in as codes and must give 0, which catches a mix-up of the two
    // number spaces.
    const Case cases[] = {{203, 1, true},  {204, 2, true},  {202, 14, true}, {201, 0, false},
                          {207, 0, false}, {210, 0, false}, {230, 0, false}, {1, 0, false},
                          {2, 0, false},   {14, 0, false},  {0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(RuntimeErrorKind(c.code), c.kind);
        EXPECT_EQ(RunErrorStartsPanic(c.code), c.panic);
    }
}

TEST(EExceptionHook, ModuleFilterAcceptsWhatItsModeAllows) {
    // Left at its defaults, a filter restricts nothing by module: the first row passes a library's
    // address through it.
    TModuleFilter all;
    TModuleFilter own;
    // The module's code is the half-open range from ModuleBase to CodeEnd, so 0x400FFF is inside
    // and 0x401000 is already outside.
    own.CaptureOnlyModule = true;
    own.ModuleBase = 0x400000;
    own.CodeEnd = 0x401000;
    TModuleFilter byType;
    // The range is filled in here too, to show that the module type overrides it: a library at
    // 0x400100 is refused although it lies in the range, and a program at 0x10001000 is accepted
    // although it lies outside.
    byType.ByModuleType = true;
    byType.CaptureOnlyModule = true;
    byType.ModuleBase = 0x400000;
    byType.CodeEnd = 0x401000;
    using M = TAddressModuleType;
    struct Case {
        const char* name;
        // A reference, so the three filters above must be declared before the table and outlive
        // it.
        const TModuleFilter& filter;
        bool notice, hasAddress;
        std::uintptr_t address;
        M type;
        bool accepted;
    };
    // A debugger notice is refused before the other questions count: 0x400100 fails under the open
    // filter, and a notice without an address fails where a plain exception without one passes.
    // Without an address there is nothing to compare with the range, and the exception is let
    // through.
    const Case cases[] = {
        {"any address", all, false, true, 0x7FF00000, M::Library, true},
        {"debugger notice", all, true, true, 0x400100, M::Program, false},
        {"no address", own, false, false, 0, M::None, true},
        {"notice without address", own, true, false, 0, M::None, false},
        {"own code start", own, false, true, 0x400000, M::Program, true},
        {"own code last byte", own, false, true, 0x400FFF, M::Program, true},
        {"own code end", own, false, true, 0x401000, M::Program, false},
        {"below own base", own, false, true, 0x3FFFFF, M::None, false},
        {"other library", own, false, true, 0x10001000, M::Library, false},
        {"by type: program", byType, false, true, 0x10001000, M::Program, true},
        {"by type: package", byType, false, true, 0x10001000, M::Package, true},
        {"by type: library", byType, false, true, 0x400100, M::Library, false},
        {"by type: no module", byType, false, true, 0x400100, M::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TModuleFilterQuery q;
        q.DebuggerNotice = c.notice;
        q.HasAddress = c.hasAddress;
        q.Address = c.address;
        q.ModuleType = c.type;
        EXPECT_EQ(ModuleFilterAccepts(c.filter, q), c.accepted);
    }
}

// The arguments are the code, the exception's own address, the number of parameters and the first
// parameter's value. The last may be used only for a language code with at least one parameter;
// otherwise the exception's address stands.
TEST(EExceptionHook, LanguageExceptionsAreFilteredByTheirRaiseAddress) {
    EXPECT_EQ(FilterAddress(0x0EEDFADE, 0x1000, 3, 0x2000), 0x2000u);
    EXPECT_EQ(FilterAddress(0x0EEDFAE5, 0x1000, 1, 0x2000), 0x2000u);
    EXPECT_EQ(FilterAddress(0x0EEDFADE, 0x1000, 0, 0x2000), 0x1000u);  // no parameter to read
    // Two parameters are present, yet an access violation keeps 0x1000: the code decides first,
    // the count second.
    EXPECT_EQ(FilterAddress(0xC0000005, 0x1000, 2, 0x2000), 0x1000u);
    EXPECT_EQ(FilterAddress(0x0EEDFAE6, 0x1000, 3, 0x2000), 0x1000u);
}

// Builds data blocks byte by byte, little-endian.
class Block {
public:
    Block& U8(std::uint8_t v) { return Bytes(&v, 1); }
    Block& U16(std::uint16_t v) { return Int(v, 2); }
    Block& U32(std::uint32_t v) { return Int(v, 4); }
    Block& U64(std::uint64_t v) { return Int(v, 8); }
    // The default filler is not zero, so a parser that stops too early and takes filler for the
    // table size reads 0xA5A5A5A5 and not a harmless empty table.
    Block& Fill(std::size_t n, std::uint8_t v = 0xA5) {
        bytes_.insert(bytes_.end(), n, v);
        return *this;
    }
    // A record is nine bytes: the id, a four-byte offset and four more bytes that no expected
    // answer contains. WithTable multiplies by the same nine, so both must change together.
    Block& Routine(std::uint8_t id, std::uint32_t offset) { return U8(id).U32(offset).U32(0xDEADBEEF); }
    std::vector<std::uint8_t> bytes_;

private:
    // Appends the lowest byte first: Int(0x1234, 2) adds 0x34, then 0x12. With n above 8 the shift
    // would reach 64 bits, which is undefined.
    Block& Int(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The source must not lie inside bytes_, because inserting a vector's own range into itself is
    // undefined. U8 meets this by passing its parameter's address.
    Block& Bytes(const std::uint8_t* p, std::size_t n) {
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
};

// The header up to the table size, for a version.
Block Header(std::uint32_t magic, std::uint16_t version, std::uint64_t distance = 0) {
    Block b;
    b.U32(magic).U16(version);
    // Versions 600 to 602 are counted as 6000 to 6002, so 601 becomes 6001. The result only
    // chooses the layout below; the block itself already holds the version as given.
    const std::uint32_t stored = (version >= 600 && version <= 602) ? 6000u + version - 600u : version;
    if (stored >= 7000) {
        // After the six bytes of signature and version come 57 bytes of filler, so the distance
        // stands at offset 63 and the table size at 71 plus the distance. With a distance of 13
        // the size is at 84.
        b.Fill(32).Fill(8).Fill(16).Fill(1).U64(distance).Fill(static_cast<std::size_t>(distance), 0x5A);
    } else {
        // The older layout has ten bytes here and no distance, which puts the table size at offset
        // 16.
        b.Fill(8).Fill(1).Fill(1);
    }
    return b;
}

Block WithTable(Block b, const std::vector<std::pair<std::uint8_t, std::uint32_t>>& routines, int sizeAdjust = 0) {
    // The size counts bytes, not records. sizeAdjust changes only this number while the records
    // below are written whole: three records with -1 declare 26 bytes, so just two complete
    // records fit. The sum is done in int so that the adjustment can be negative.
    b.U32(static_cast<std::uint32_t>(static_cast<int>(routines.size() * 9) + sizeAdjust));
    for (const auto& [id, offset] : routines) b.Routine(id, offset);
    return b;
}

TEST(EExceptionHook, RoutineTableOfTheDataBlockAnswersOffsetsByID) {
    // Id 10 stands twice with different offsets, so a search that ran on to the last match would
    // return 0x9999 and fail.
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> table{{10, 0x1234}, {25, 0x20000}, {10, 0x9999}};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
        std::uint8_t id;
        std::optional<std::uint32_t> expected;
    };
    // The block loses its last byte but still declares 27 bytes of table. The first two records
    // remain readable, and the third must not be read.
    std::vector<std::uint8_t> truncated = WithTable(Header(0x700FAB10, 7001), table).bytes_;
    truncated.resize(truncated.size() - 1);
    // Two limits apply to a record, the declared size and the block's real end. In the row with
    // the size past the block, 18 bytes are declared and 9 exist: record 3 does not match id 4,
    // and the search must end there without touching a second record.
    const Case cases[] = {
        {"current layout", WithTable(Header(0x700FAB10, 7001), table).bytes_, 25, 0x20000},
        {"first match wins", WithTable(Header(0x700FAB10, 7001), table).bytes_, 10, 0x1234},
        {"unknown id", WithTable(Header(0x700FAB10, 7001), table).bytes_, 11, std::nullopt},
        {"distance skipped", WithTable(Header(0x700FAB10, 7000, 13), table).bytes_, 25, 0x20000},
        {"version 6000", WithTable(Header(0x100FAB10, 6000), table).bytes_, 25, 0x20000},
        {"old 601 counts as 6001", WithTable(Header(0x000FAB10, 601), table).bytes_, 10, 0x1234},
        {"version 500", WithTable(Header(0x700FAB10, 500), table).bytes_, 25, 0x20000},
        {"other signature", WithTable(Header(0x700FAB11, 7001), table).bytes_, 25, std::nullopt},
        {"empty table", WithTable(Header(0x700FAB10, 7001), {}).bytes_, 10, std::nullopt},
        {"record cut by the size", WithTable(Header(0x700FAB10, 7001), table, -1).bytes_, 10, 0x1234},
        {"last record cut by the size", WithTable(Header(0x700FAB10, 7001), {{25, 7}}, -1).bytes_, 25,
         std::nullopt},
        {"size past the block", WithTable(Header(0x700FAB10, 7001), {{3, 5}}, 9).bytes_, 4, std::nullopt},
        {"block ends inside a record", truncated, 10, 0x1234},
        {"block ends inside the last record", truncated, 11, std::nullopt},
        {"no table size", Header(0x700FAB10, 7001).bytes_, 10, std::nullopt},
        {"empty block", {}, 10, std::nullopt},
        {"signature only", Block().U32(0x700FAB10).bytes_, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RoutineOffsetByID(c.block, c.id), c.expected);
    }
    // A distance that points far past the block.
    Block huge;
    // The 57 bytes of filler bring the distance to its usual offset 63. Added to position 71 in 64
    // bits without a check, it would wrap round to 70, back inside the block. The record for id 1
    // that follows would be found if the distance were ignored.
    huge.U32(0x700FAB10).U16(7001).Fill(57).U64(~0ull).U32(9).Routine(1, 1);
    EXPECT_EQ(RoutineOffsetByID(huge.bytes_, 1), std::nullopt);
}


TEST(EExceptionHook, ThrowRoutinesAreTheUnwindersTheLibrarysAndOurWrapper) {
    struct Case {
        const char* name;
        bool routine;
    };
    // Names of the unwinder match by prefix: "_Unwind_" alone is enough, while "_Unwind" is too
    // short and "x_Unwind_RaiseException" has the prefix in the wrong place. The __cxa_ names must
    // match whole, or __cxa_throw_bad_array_new_length would count as __cxa_throw.
    const Case cases[] = {
        {"_Unwind_RaiseException", true},
        {"_Unwind_Resume_or_Rethrow", true},
        {"_Unwind_", true},
        {"__cxa_throw", true},
        {"__cxa_rethrow", true},
        {"__wrap___cxa_throw", true},
        {"_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE", true},
        {"__cxa_throw_bad_array_new_length", false},  // throws through __cxa_throw, which is the routine
        {"__cxa_allocate_exception", false},
        {"_Unwind", false},
        {"x_Unwind_RaiseException", false},
        {"_ZN12_GLOBAL__N_117BenchlyProbeThrowEv", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsCppThrowRoutineName(c.name), c.routine) << c.name;
}

// A PE image file with a COFF symbol table: a DOS header pointing at the PE
// header, an optional header of 16 bytes, two sections at 0x1000 and
// 0x5000, the symbols, then the string table with the long names.
struct TImageSymbolFixture {
    std::string name;  // up to 8 characters stand in the symbol
    // An offset within the section; the expected starts add the section's address to it, so 0x8 in
    // the second section gives 0x5008.
    std::uint32_t value;
    // Counted from 1. Zero marks an undefined symbol and -1 an absolute one, and neither has a
    // section address to add.
    std::int16_t section;
    std::vector<std::string> auxiliaries;  // their first 8 bytes, each an 18-byte record
};

std::vector<std::uint8_t> ImageWithSymbols(const std::vector<TImageSymbolFixture>& symbols,
                                           std::uint16_t machine = 0x8664) {
    std::vector<std::uint8_t> file;
    const auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) file.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // Shorter names are padded with zeros. A name of exactly eight characters, such as "_Unwind_",
    // fills the field and has no terminator, so a reader must stop after eight bytes.
    const auto putName = [&](const std::string& name) {
        for (std::size_t i = 0; i < 8; ++i) file.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
    };
    std::size_t records = 0;
    // Auxiliary records count as well, because the string table is found by skipping this many
    // 18-byte records from the start of the symbol table.
    for (const auto& s : symbols) records += 1 + s.auxiliaries.size();
    constexpr std::uint32_t kHeader = 0x40, kOptional = 16, kSections = 2;
    // The 24 bytes are the PE signature and the file header, and a section header takes 40. The
    // sum is 0x40 + 24 + 16 + 80 = 184, which must equal the bytes written before the first
    // symbol.
    const std::uint32_t table = kHeader + 24 + kOptional + 40 * kSections;
    put(0x5A4D, 2);
    // Padding up to 0x3C puts the four-byte header offset there. It ends at 0x40, so the PE
    // signature that follows lands exactly at kHeader.
    file.resize(0x3C, 0);
    put(kHeader, 4);
    put(0x00004550, 4);
    put(machine, 2);
    put(kSections, 2);
    put(0, 4);
    put(table, 4);
    put(records, 4);
    put(kOptional, 2);
    put(0x2022, 2);
    file.resize(file.size() + kOptional, 0);
    // Both sections carry the same name, so a symbol can be placed only through its section
    // number. The 16 bytes written and 24 of zeros make up the 40 of a section header.
    for (std::uint32_t address : {0x1000u, 0x5000u}) {
        putName(".text");
        put(0x100, 4);
        put(address, 4);
        file.resize(file.size() + 24, 0);
    }
    std::string strings;
    for (const auto& s : symbols) {
        if (s.name.size() <= 8) {
            putName(s.name);
        } else {
            // Four zero bytes in place of the name say that the next four are an offset into the
            // string table. Offsets include that table's own size field, so the first long name is
            // at 4; if it is "__cxa_throw" with its terminator, the next is at 16.
            put(0, 4);
            put(4 + strings.size(), 4);
            strings += s.name + '\0';
        }
        put(s.value, 4);
        put(static_cast<std::uint16_t>(s.section), 2);
        put(0x20, 2);
        put(2, 1);
        // This count tells a reader how many records to skip before the next symbol. Together with
        // the name, value, section, type and storage class it completes 18 bytes.
        put(s.auxiliaries.size(), 1);
        for (const std::string& aux : s.auxiliaries) {
            // Read as a symbol it would be one: value 0x77 in the first section.
            putName(aux);
            put(0x77, 4);
            put(1, 2);
            file.resize(file.size() + 4, 0);
        }
    }
    // The string table's size includes these four bytes, so a table without long names still says
    // 4.
    put(4 + strings.size(), 4);
    file.insert(file.end(), strings.begin(), strings.end());
    return file;
}

TEST(EExceptionHook, ThrowRoutineStartsAreReadFromTheImagesSymbolTable) {
    const std::vector<std::uint8_t> file = ImageWithSymbols({
        {"__cxa_throw", 0x100, 1, {}},
        {"main", 0x10, 1, {"_Unwind_"}},  // an auxiliary record is no symbol
        {"_ZN12_GLOBAL__N_117BenchlyProbeThrowEv", 0x30, 1, {}},
        {"__wrap___cxa_throw", 0x8, 2, {"x", "_Unwind_"}},
        {"_Unwind_RaiseException", 0x20, 1, {}},
        {"_Unwind_Resume", 0, 0, {}},   // undefined
        {"__cxa_rethrow", 0x44, -1, {}},  // absolute
        {"_Unwind_Find", 0x40, 3, {}},    // no such section
        {"__cxa_throw_bad_array_new_length", 0x200, 1, {}},
    });
    // The starts come in ascending order, not in the order of the symbols. Reading the auxiliary
    // record after "main" as a symbol would add 0x1077, and skipping only one of the two after the
    // wrapper would do the same.
    const std::vector<std::uint32_t> expected = {0x1020, 0x1100, 0x5008};
    EXPECT_EQ(CppThrowRoutineStarts(file), expected);
}

TEST(EExceptionHook, A32BitImagesThrowRoutinesCarryOneMoreUnderscore) {
    // The same list is read twice with only the machine changed. A 32-bit image must give the
    // first three symbols, a 64-bit one the fourth and fifth, since "___cxa_throw" is not a whole
    // match there and "__Unwind_RaiseException" lacks the prefix.
    const std::vector<TImageSymbolFixture> symbols = {
        {"___cxa_throw", 0x100, 1, {}},
        {"___wrap___cxa_throw", 0x8, 2, {}},
        {"__Unwind_RaiseException", 0x20, 1, {}},
        {"__cxa_throw", 0x300, 1, {}},        // a 64-bit name: another routine here
        {"_Unwind_Resume", 0x400, 1, {}},
        {"_main", 0x10, 1, {}},
    };
    EXPECT_EQ(CppThrowRoutineStarts(ImageWithSymbols(symbols, 0x14C)),
              (std::vector<std::uint32_t>{0x1020, 0x1100, 0x5008}));
    // The same names in a 64-bit image are other routines.
    EXPECT_EQ(CppThrowRoutineStarts(ImageWithSymbols(symbols, 0x8664)), (std::vector<std::uint32_t>{0x1300, 0x1400}));
}

TEST(EExceptionHook, AMalformedImageGivesFewerThrowRoutinesNeverAReadPastIt) {
    const std::vector<std::uint8_t> file = ImageWithSymbols({
        {"_Unwind_RaiseException", 0x20, 1, {}},
        {"__cxa_throw", 0x100, 2, {}},
    });
    const std::vector<std::uint32_t> all = CppThrowRoutineStarts(file);
    // An assertion that stops the test, because the loop below measures the cut files against this
    // list and would prove little if it were wrong.
    ASSERT_EQ(all, (std::vector<std::uint32_t>{0x1020, 0x5100}));
    // Every shorter file (a copy of its own, so that a read past it is
    // caught by the sanitizers): a subset of the whole file's answer.
    for (std::size_t size = 0; size < file.size(); ++size) {
        const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
        const std::vector<std::uint32_t> starts = CppThrowRoutineStarts(cut);
        // std::includes needs both ranges sorted, which holds as long as the starts are returned
        // in ascending order. An empty answer passes too.
        EXPECT_TRUE(std::includes(all.begin(), all.end(), starts.begin(), starts.end())) << size;
    }
    // The symbol table's place, its count and a name's offset past the file.
    struct Damage {
        std::size_t offset;
        std::uint32_t value;
        std::vector<std::uint32_t> expected;
    };
    // The offset of the first symbol in the image built above, the same sum as in
    // ImageWithSymbols; a change to the layout there must be repeated here.
    const std::size_t table = 0x40 + 24 + 16 + 80;
    // Offsets 12 and 16 in the PE header hold the symbol table's place and its record count. A
    // count of 0x10000000 times 18 bytes no longer fits in 32 bits, and the whole table is then
    // given up. A bad name offset at table + 4 costs only the first symbol, so 0x5000 + 0x100
    // remains.
    const Damage damages[] = {
        {0x40 + 12, static_cast<std::uint32_t>(file.size()), {}},
        {0x40 + 16, 0x10000000, {}},
        {0x40 + 16, 0, {}},
        {table + 4, 0x7FFFFFF0, {0x5100}},
        {0x3C, 0xFFFFFFF0, {}},
    };
    for (const Damage& d : damages) {
        std::vector<std::uint8_t> damaged = file;
        // Overwrites four bytes in place, lowest first, so the file keeps its length and the other
        // fields their positions.
        for (int i = 0; i < 4; ++i) damaged[d.offset + i] = static_cast<std::uint8_t>(d.value >> (8 * i));
        EXPECT_EQ(CppThrowRoutineStarts(damaged), d.expected) << d.offset;
    }
}

}  // namespace

namespace {

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TFakePlatform;

struct TStackLine {
    std::uintptr_t Slot, Address;
    const char16_t *Unit, *Proc;
};

// Joins the procedure names with spaces, in list order, so that a row can state the remaining
// frames as one string. The cast keeps only the low byte of a character, which is enough for the
// ASCII names used here.
std::string ProcsOf(const TEmberBaseStackList& list) {
    std::string s;
    for (const auto& e : list.Entries()) {
        if (!s.empty()) s += ' ';
        for (char16_t c : e->Location.ProcedureName) s += static_cast<char>(c);
    }
    return s;
}

TEST(EExceptionHook, HandlerFramesAreCutFromTheCallStack) {
    // Supplies the thread id for the entries below; declared outside the loop, it outlives the
    // lists made there.
    TFakePlatform platform;
    const TStackLine fault{0, 0x1000, u"Main", u"Fault"};  // the error line: no stack slot
    const TStackLine wrapper{0x100, 0x1100, u"", u"__wrap___cxa_throw"};
    const TStackLine raise{0x200, 0x1200, u"System", u"_RaiseExcept"};
    const TStackLine raiseAt{0x220, 0x1220, u"System", u"_RaiseAtExcept"};
    const TStackLine worker{0x300, 0x1300, u"EExceptionHook", u"ExceptProcHandler"};
    // Same slot and address as the line above, with only the procedure name different, so the row
    // that uses it shows that the worker is recognised by name.
    const TStackLine otherWorker{0x300, 0x1300, u"EExceptionHook", u"UnhandledExceptionFilterHandler"};
    // Its address is the caller passed in the first row, 0x4000. The other rows pass 0x9999, which
    // matches no line.
    const TStackLine stub{0x400, 0x4000, u"EExceptionHook", u"ExceptProcHook"};
    const TStackLine user{0x500, 0x1500, u"Main", u"User"};
    const TStackLine main{0x600, 0x1600, u"Main", u"main"};
    struct Case {
        const char* name;
        std::vector<TStackLine> lines;
        std::uintptr_t caller;
        const char* procs;
        std::uintptr_t stackPoint;
    };
    // The expected stack point is the slot of the outermost frame removed: 0x400 for the stub,
    // 0x300 when the worker is the last to go, 0x220 for the raise. If nothing is removed, the
    // 0x50 passed in comes back. The fault's line has slot 0 and stays in all rows.
    const Case cases[] = {
        {"raise, wrapper, worker and the stub above the caller go", {fault, wrapper, raise, worker, stub, user, main},
         0x4000, "Fault User main", 0x400},
        {"the throw wrapper alone", {fault, wrapper, worker, user}, 0x9999, "Fault User", 0x300},
        {"raise at an address", {fault, raiseAt, user, main}, 0x9999, "Fault User main", 0x220},
        {"another worker stays", {fault, otherWorker, user}, 0x9999, "Fault UnhandledExceptionFilterHandler User", 0x50},
        {"nothing of ours", {fault, user, main}, 0x9999, "Fault User main", 0x50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGenericStackList list(5);
        // Called by hand as the second step of making the list, before the first entry is added.
        list.AfterConstruction();
        for (const TStackLine& line : c.lines) {
            TEmberDebugInfo e;
            e.StackAddr = line.Slot;
            e.Location.Address = line.Address;
            e.ThreadID = platform.Current;
            e.Location.UnitName = line.Unit;
            e.Location.ProcedureName = line.Proc;
            list.Add(e);
        }
        // The cut has to run first, since it changes the list whose names the next line reads.
        EXPECT_EQ(CutHandlerFrames(list, c.caller, u"ExceptProcHandler", 0x50), c.stackPoint);
        EXPECT_EQ(ProcsOf(list), c.procs);
    }
}

// A thread's guard records, innermost first (lower stack addresses), the
// thread's start last: which of them end a fault that code other than the
// system's let out.
TEST(EExceptionHook, CallbackGuardsAreTheSystemsAboveForeignCodeButNeverTheThreadsStart) {
    // The address of a record, then whether its handler is the system's. This one is the system's
    // and lies above all the foreign code used below, so only its place at the end of the chain
    // keeps it from being a guard.
    constexpr TGuardFrame start{0x1F00, true};
    struct Case {
        const char* name;
        std::vector<TGuardFrame> chain;
        std::uintptr_t foreignCode;
        std::vector<bool> guards;  // per record
    };
    // A guard must be the system's, lie strictly above the foreign code and not be the last
    // record. With foreign code at 0x1B00, the record at 0x1A00 lies below and fails, 0x1C00
    // passes, and 0x1F00 fails as the thread's start. Equal addresses fail too, and 0 means that
    // there is no foreign code.
    const Case cases[] = {
        {"a timer's callback below the dispatch's guard", {{0x1A00, true}, start}, 0x1880, {true, false}},
        {"a hook procedure two guards deep", {{0x1A00, true}, {0x1C00, true}, start}, 0x1880, {true, true, false}},
        {"a probe of memory inside a callback: its own guard lies below the callback",
         {{0x1A00, true}, {0x1C00, true}, start}, 0x1B00, {false, true, false}},
        {"the system's own work: no foreign code", {{0x1A00, true}, {0x1C00, true}, start}, 0, {false, false, false}},
        {"a guard of another module's is not the system's", {{0x1900, false}, {0x1A00, true}, start}, 0x1800,
         {false, true, false}},
        {"foreign code whose own frame holds the record is not below it", {{0x1A00, true}, start}, 0x1A00,
         {false, false}},
        {"the thread's start alone", {start}, 0x1800, {false}},
        {"no records", {}, 0x1800, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> guards;
        for (std::size_t i = 0; i < c.chain.size(); ++i) guards.push_back(IsCallbackGuard(c.chain, i, c.foreignCode));
        EXPECT_EQ(guards, c.guards);
        // An index one past the end must answer false and not read the chain; for the empty chain
        // that is index 0.
        EXPECT_FALSE(IsCallbackGuard(c.chain, c.chain.size(), c.foreignCode));
    }
}

// Without unwinding: the fault's own stack when the faulting code is not the
// system's, else the innermost record of a handler that is not the system's.
TEST(EExceptionHook, ForeignCodeOfAChainIsTheFaultOrTheFirstForeignRecord) {
    const std::vector<TGuardFrame> systemOnly{{0x1A00, true}, {0x1F00, true}};
    // Two foreign records stand in the chain, so the expected 0x1B00 shows that the innermost is
    // taken and not 0x1C00.
    const std::vector<TGuardFrame> withForeign{{0x1A00, true}, {0x1B00, false}, {0x1C00, false}, {0x1F00, true}};
    struct Case {
        const char* name;
        const std::vector<TGuardFrame>& chain;
        bool faultInForeignCode;
        std::uintptr_t expected;
    };
    // A fault in foreign code wins over the records and gives the 0x1400 passed as its stack
    // address. The 0 for a chain with only the system's records is the value that IsCallbackGuard
    // takes as no foreign code.
    const Case cases[] = {
        {"a fault in a callback's own code", systemOnly, true, 0x1400},
        {"the fault comes before a foreign record", withForeign, true, 0x1400},
        {"a fault in the system's code below a foreign record", withForeign, false, 0x1B00},
        {"nothing but the system's", systemOnly, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ForeignCodeOfChain(c.chain, c.faultInForeignCode, 0x1400), c.expected);
    }
}

}  // namespace
