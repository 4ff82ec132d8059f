// The library's own debug data on hand-laid byte fixtures: the entry forms
// and escape per version band, name strings, procedure starts, size
// completion and lookups, the assertion texts, the side-file header and its
// checksum, the resource container per version band, and damaged lengths,
// counts and compressed blocks.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <cstring>
#include "EDebugEL.h"
#include "ELDataFixture.h"
#include "Exception.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::eldfixture;

namespace {

// Each test lays out debug data with the fixture writers, hands it to the library and compares
// what comes back with values worked out by hand. Scanner tests read raw table bytes through
// ModuleScanner or a whole side file through SideScanner. Container tests pass a complete block
// through LoadELData, whose handlers collect the parts, and one of them feeds the collected table
// back into a scanner. Inline tests do the same for the table kept in the extension area. The
// scanner builds its tables at the first lookup, so damaged bytes throw there and not while a
// TLoaded is being made.
struct TLoaded {
    // Declared before the scanner, which is built on a reference to it, so that it is destroyed
    // after it. Being on the heap, it also keeps its address when a TLoaded is returned or moved.
    std::unique_ptr<TELDebugData> Data;
    std::unique_ptr<TELDebugScanner> Scanner;
};

// The scanner over debug bytes as a resource or an appended block gives
// them (no header; version and module name come from the module record).
TLoaded ModuleScanner(std::uint16_t version, std::string bytes, bool validPassword = true,
                      std::u16string password = {}) {
    TLoaded l;
    l.Data = std::make_unique<TELDebugData>();
    l.Data->Stream = std::move(bytes);
    l.Data->HasModuleInfo = true;
    l.Data->EmberVersion = version;
    l.Data->ModuleName = u"Midlark";
    l.Data->EncryptPassword = std::move(password);
    // Decides how names come out from 7000 on: deciphered when true, as a question mark and Base64
    // of the stored bytes when false. It doesn't stop addresses and lines from being read.
    l.Data->IsValidEncryptPassword = validPassword;
    l.Scanner = std::make_unique<TELDebugScanner>(*l.Data);
    return l;
}

// Only the stream is filled in; version and module name have to come from the header at the front
// of the bytes, and the password fields keep their defaults.
TLoaded SideScanner(std::string bytes) {
    TLoaded l;
    l.Data = std::make_unique<TELDebugData>();
    l.Data->Stream = std::move(bytes);
    l.Scanner = std::make_unique<TELDebugScanner>(*l.Data);
    return l;
}

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// "No@Addr" of every line record of a procedure.
std::string LinesOf(const TProcRec& p) {
    std::string s;
    // The blank goes before every record except the first, so a procedure without line records
    // gives an empty string and the expected texts need no trailing blank.
    for (const TLineRec& l : p.Lines.Items()) s += (s.empty() ? "" : " ") + std::to_string(l.No) + "@" + std::to_string(l.Addr);
    return s;
}

// Writes all 32-bit values before the 16-bit ones. That is the order of an escape below 7000,
// where one 32-bit marker is followed by two 16-bit steps, line first and then address.
std::string Bytes(std::initializer_list<std::uint32_t> words, std::initializer_list<std::uint16_t> halves = {}) {
    TBytes b;
    for (std::uint32_t w : words) b.U32(w);
    for (std::uint16_t h : halves) b.U16(h);
    return b.Data;
}

// One unit "Main.pas" at 0x100 from line 10 whose first entry (a 1-byte
// procedure start, +1 byte, +1 line) opens procedure "P" at 257, line 11;
// then the entry under test, then a plain 0x00 entry (+1, +1).
std::string OneProcUnit(std::uint16_t version, const std::string& entry) {
    const TNameCoding c{version};
    TBytes e;
    EntryProc1(e, 1, 1);
    PutName(e, c, "P");
    // From 7000 on a line count follows the procedure's name. The 8 is more than the two or three
    // records that really follow, so the number of records found has to come from the entries and
    // not from this count.
    if (version >= 7000) e.I32(8);
    e.Raw(entry);
    // Shows that the entry under test was consumed to its exact length: if the scanner took a byte
    // too many or too few, this last step would be misread and the final "line@address" would not
    // match.
    Entry1(e, 1, 1);
    return UnitTable(c, {TUnitFixture{"Main.pas", 10, 0x100, 0, 1, e.Data}});
}

TEST(DebugELScanner, EveryEntryFormStepsTheRunningLineAndOffset) {
    struct Case {
        const char* name;
        std::uint16_t version;
        std::string entry;
        const char* lines;
    };
    TBytes two, four, fourZero, fourSigned;
    Entry2(two, 128, 32, false);
    Entry4Fields(four, 2000, 999, false);
    Entry4Fields(fourZero, 4095, 65535, false);
    Entry4Fields(fourSigned, 0, 0xFFFE, false);
    const Case cases[] = {
        {"1-byte 0x00: +1 byte, +1 line", 7001, std::string(1, '\0'), "11@257 12@258 13@259"},
        {"1-byte 0xFE: +32 bytes, +4 lines", 7001, "\xFE", "11@257 15@289 16@290"},
        {"2-byte largest steps: +128, +32", 7001, two.Data, "11@257 43@385 44@386"},
        {"4-byte fields 2000 and 999: +2001, +1000", 7001, four.Data, "11@257 1011@2258 1012@2259"},
        {"4-byte fields 4095 and 65535 change neither counter", 7001, fourZero.Data, "11@257 12@258"},
        {"below 7000 the 4-byte line field is signed", 6999, fourSigned.Data, "11@257 10@258 11@259"},
        {"escape from 7000: explicit 32-bit steps stored minus one", 7001, Bytes({0xFFEFFFEB, 99, 0xFFFF}),
         "11@257 111@65793 112@65794"},
        {"escape from 7000: a negative line step", 7001, Bytes({0xFFEFFFEB, std::uint32_t(-6), 0}),
         "11@257 6@258 7@259"},
        {"escape below 7000: 16-bit steps", 6999, Bytes({0xFFEFFFEB}, {99, 255}), "11@257 111@513 112@514"},
        {"escape below 7000: 65535 means no step", 6999, Bytes({0xFFEFFFEB}, {0xFFFF, 0xFFFF}), "11@257 12@258"},
        {"escape from 423 on", 423, Bytes({0xFFEFFFEB}, {4, 9}), "11@257 16@267 17@268"},
        {"below 423 the escape value is an ordinary entry", 422, Bytes({0xFFEFFFEB}), "11@257 10@4352 11@4353"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLoaded l = ModuleScanner(c.version, OneProcUnit(c.version, c.entry));
        const TUnitList& units = l.Scanner->Units();
        ASSERT_EQ(units.Count(), 1);
        ASSERT_EQ(units.Items()[0].Procedures.Count(), 1);
        EXPECT_EQ(U8(units.Items()[0].Procedures.Items()[0].Name), "P");
        EXPECT_EQ(units.Items()[0].Procedures.Items()[0].Addr, 257u);
        // The first record stems from the procedure start itself, so every expected text begins
        // with 11@257. An entry that moves neither counter adds no record, which is why two cases
        // list only two.
        EXPECT_EQ(LinesOf(units.Items()[0].Procedures.Items()[0]), c.lines);
    }
}

TEST(DebugELScanner, ProcedureStartsNamesAndLineRecords) {
    const TNameCoding c{7001};
    TBytes e;
    EntryProc1(e, 1, 1);
    PutName(e, c, "TGain.Apply");
    e.I32(2);
    Entry1(e, 4, 1);
    Entry2(e, 16, 2, true);
    PutName(e, c, ".Reset");  // takes the class of the last named method
    e.I32(1);
    Entry2(e, 16, 1, true);
    PutName(e, c, "@init");
    e.I32(0);  // no line records
    Entry1(e, 1, 1);
    Entry4Fields(e, 15, 0, true);
    PutName(e, c, "ns::C<a::b>::m");
    e.I32(1);
    Entry2(e, 16, 1, true);
    PutName(e, c, "");  // an empty name away from offset 0 is entered
    e.I32(3);
    TLoaded l = ModuleScanner(7001, UnitTable(c, {TUnitFixture{"src/midi.cpp|midi", 1, 0x1000, 0, 5, e.Data}}));
    const TUnitList& units = l.Scanner->Units();
    ASSERT_EQ(units.Count(), 1);
    EXPECT_EQ(U8(units.Items()[0].Name), "midi");
    EXPECT_EQ(U8(units.Items()[0].FileName), "src/midi.cpp");
    struct Proc {
        const char* name;
        std::uint32_t addr, size;
        const char* lines;
    };
    // A procedure's size is the distance to the next start, for example 4117 - 4097 = 20 for the
    // first. The last one runs to the end of the unit, which has no size of its own and so reaches
    // 0x7FFFFFFF bytes from 0x1000. Names are normalized on the way: "::" becomes a dot and a
    // leading "@" an underscore.
    const Proc expected[] = {
        {"TGain.Apply", 4097, 20, "2@4097 3@4101"},
        {"TGain.Reset", 4117, 16, "5@4117"},
        {"_init", 4133, 17, ""},
        {"ns.C<a.b>.m", 4150, 16, "8@4150"},
        {"", 4166, 0x1000u + 0x7FFFFFFFu - 4166u, "9@4166"},
    };
    const auto& procs = units.Items()[0].Procedures.Items();
    ASSERT_EQ(procs.size(), std::size(expected));
    for (std::size_t i = 0; i < procs.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(U8(procs[i].Name), expected[i].name);
        EXPECT_EQ(procs[i].Addr, expected[i].addr);
        EXPECT_EQ(procs[i].Size, expected[i].size);
        EXPECT_EQ(LinesOf(procs[i]), expected[i].lines);
    }
    // Starts at a value no lookup here returns, so the checks below prove that the offset was
    // written.
    std::int32_t offset = -1;
    EXPECT_EQ(U8(l.Scanner->ProcNameFromAddr(4140, offset)), "_init");
    // Offsets are counted from the start of what was found: 4140 - 4133 = 7 for the procedure.
    EXPECT_EQ(offset, 7);
    // Inside a procedure without line records there is no line.
    EXPECT_EQ(l.Scanner->LineNumberFromAddr(4140, offset), 0);
    // The earlier 7 must not survive: a lookup that finds no line sets the offset back to 0.
    EXPECT_EQ(offset, 0);
    // The record in force is the last one at or before the address: 4103 lies behind 3@4101, so
    // the line is 3 and the offset 2.
    EXPECT_EQ(l.Scanner->LineNumberFromAddr(4103, offset), 3);
    EXPECT_EQ(offset, 2);
    EXPECT_EQ(U8(l.Scanner->SourceNameFromAddr(4103)), "src/midi.cpp");
    // This is the start of the unit that holds the address, not of the procedure at 4097.
    EXPECT_EQ(l.Scanner->ModuleStartFromAddr(4103), 0x1000u);
}

// A procedure named like its unit is the unit's initialization only in a
// Pascal unit (or one whose file is not known); in a C file it is the
// function of that name.
TEST(DebugELScanner, OnlyAPascalUnitsProcedureNamedLikeItIsItsInitialization) {
    const struct {
        const char* unit;
        const char* proc;
        const char* shown;
    } cases[] = {
        {"Unit1.pas", "Unit1", "Initialization"},
        {"src/Midlark.dpr|Midlark", "Midlark", "Initialization"},
        {"feclearexcept.c", "feclearexcept", "feclearexcept"},
        {"crt/_wfindfirst64i32.c|_wfindfirst64i32", "_wfindfirst64i32", "_wfindfirst64i32"},
        {"_chsize_s.c", "_chsize_s", "_chsize_s"},
        {"midi.cpp", "midi", "midi"},
        {"Unit2.pas", "Unit2.Helper", "Helper"},
    };
    for (const std::uint16_t version : {7000, 7001}) {
        const TNameCoding c{version};
        for (const auto& k : cases) {
            SCOPED_TRACE(k.unit);
            TBytes e;
            EntryProc1(e, 1, 1);
            PutName(e, c, k.proc);
            e.I32(1);
            TLoaded l = ModuleScanner(version, UnitTable(c, {TUnitFixture{k.unit, 1, 0x1000, 0x100, 1, e.Data}}));
            std::int32_t offset = -1;
            // The procedure starts at 0x1001, so 0x1004 lies inside it. The same name is expected
            // here and in the unit list below, so a change to the naming must reach both.
            EXPECT_EQ(U8(l.Scanner->ProcNameFromAddr(0x1004, offset)), k.shown) << version;
            const TUnitList& units = l.Scanner->Units();
            ASSERT_EQ(units.Count(), 1);
            ASSERT_EQ(units.Items()[0].Procedures.Items().size(), 1u);
            EXPECT_EQ(U8(units.Items()[0].Procedures.Items()[0].Name), k.shown) << version;
        }
    }
}

// A procedure that resumes at line 283 after code of another file, then
// reaches its loop test at line 282 and goes on at 284: every line is
// counted from the procedure's lowest line, never below it.
TEST(DebugELScanner, LinesAreCountedFromTheProceduresLowestLine) {
    const TNameCoding c{7001};
    TBytes e;
    EntryProc1(e, 1, 1);  // 283 at 0x1001
    PutName(e, c, "tolvane.converter.TClientServer.AcceptLoop");
    e.I32(3);
    // The line step -2 means -1, which takes 283 back to 282, and the address step 7 means 8,
    // which takes 0x1001 to 0x1009. Only the escape form can go backwards at this version.
    e.Raw(Bytes({0xFFEFFFEB, std::uint32_t(-2), 7}));  // 282 at 0x1009
    Entry1(e, 4, 2);                                    // 284 at 0x100D
    TLoaded l = ModuleScanner(7001, UnitTable(c, {TUnitFixture{"ClientServer.cpp|ClientServer", 282, 0x1000, 0, 1,
                                                                e.Data}}));
    struct Case {
        std::uint32_t offset;
        std::int32_t line, fromStart;
    };
    const Case cases[] = {{0x1001, 283, 1}, {0x1008, 283, 1}, {0x1009, 282, 0}, {0x100C, 282, 0}, {0x100D, 284, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.offset);
        const TELFoundLocation found = l.Scanner->Find(k.offset);
        ASSERT_TRUE(found.HasProc);
        ASSERT_TRUE(found.HasLine);
        EXPECT_EQ(found.LineNo, k.line);
        EXPECT_EQ(LinesFromProcedureStart(found), k.fromStart);
    }
}

TEST(DebugELScanner, UnitNamesByVersionAndPasswordCheck) {
    struct Case {
        const char* name;
        TNameCoding coding;
        bool valid;
        std::vector<std::string> pieces;  // continued pieces
        const char* unit;
        const char* file;
    };
    // QUJD is the Base64 text of "ABC" and YXxi that of "a|b", so the stored bytes are shown as
    // they are and the bar inside them splits nothing. Joining pieces comes before the extension
    // is cut: "Foo" and "Bar" give the file "Foo.Bar", whose unit is "Foo". The literals with
    // UTF-8 bytes are broken before the "e" because a hex escape would otherwise take that letter
    // as another digit.
    const Case cases[] = {
        {"XOR-scrambled names keep their letters", {449}, false, {"Main"}, "Main", "Main"},
        {"a failed check below 7000 leaves the name whole", {449}, false, {"Main.pas"}, "Main.pas", "Main.pas"},
        {"a name without a dot becomes name.pas", {600}, true, {"Main"}, "Main", "Main.pas"},
        {"file|unit", {600}, true, {"src/a.c|alpha"}, "alpha", "src/a.c"},
        {"from 7000 no .pas is added", {7001}, true, {"Main"}, "Main", "Main"},
        {"the unit is the file name without extension", {7001}, true, {"gain.cpp"}, "gain", "gain.cpp"},
        {"without a valid password: ?p + Base64", {7001, true}, false, {"ABC"}, "?pQUJD", "?pQUJD"},
        {"an enciphered bar is no separator", {7001, true}, false, {"a|b"}, "?pYXxi", "?pYXxi"},
        {"an empty name becomes ?", {7001}, true, {""}, "?", "?"},
        {"continued pieces join with a dot", {7001}, true, {"Foo", "Bar"}, "Foo", "Foo.Bar"},
        {"continued pieces below 7000", {6999}, true, {"Foo", "Bar.c"}, "Foo.Bar", "Foo.Bar.c"},
        {"the password setting's key deciphers", {7001, false, u"secret"}, true, {"Gain.cpp"}, "Gain", "Gain.cpp"},
        {"UTF-8 names", {6999}, true, {"Gr\xC3\xBC\xC3\x9F" "e"}, "Gr\xC3\xBC\xC3\x9F" "e",
         "Gr\xC3\xBC\xC3\x9F" "e.pas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBytes out;
        // Versions 405 to 499 carry one more 32-bit value in front of the unit count; without it
        // the count would be read from the wrong place.
        if (c.coding.Version >= 405 && c.coding.Version < 500) out.I32(0);
        out.I32(1);
        // The table is laid out by hand because a name may consist of several pieces here. Every
        // piece but the last is marked as continued, which tells the reader to go on with the next
        // one.
        for (std::size_t i = 0; i < c.pieces.size(); ++i) PutNamePiece(out, c.coding, c.pieces[i], i + 1 < c.pieces.size());
        out.I32(1).U32(0x100);
        // Unit records have two more 32-bit fields from 7000 on. The last zero written below is
        // the length of the entries, so the unit has neither procedures nor lines.
        if (c.coding.Version >= 7000) out.U32(0).I32(0);
        out.U32(0).I32(0);
        TLoaded l = ModuleScanner(c.coding.Version, out.Data, c.valid, c.coding.Password);
        EXPECT_EQ(U8(l.Scanner->UnitNameFromAddr(0x100)), c.unit);
        EXPECT_EQ(U8(l.Scanner->SourceNameFromAddr(0x100)), c.file);
    }
}

TEST(DebugELScanner, ProcedureNamesWithoutAValidPasswordGetNoP) {
    const TNameCoding c{7001, true};
    TBytes e;
    EntryProc1(e, 1, 1);
    PutName(e, c, "Run");
    e.I32(0);
    TLoaded l = ModuleScanner(7001, UnitTable(c, {TUnitFixture{"ABC", 1, 0x100, 0, 1, e.Data}}), false);
    std::int32_t offset = 0;
    // Unit names get "?p" in front of the Base64 text and procedure names just "?". UnVu is the
    // Base64 text of "Run".
    EXPECT_EQ(U8(l.Scanner->UnitNameFromAddr(0x101)), "?pQUJD");
    EXPECT_EQ(U8(l.Scanner->ProcNameFromAddr(0x101, offset)), "?UnVu");
}

TEST(DebugELScanner, UnitSizesAndLookupsIn32BitUnsignedArithmetic) {
    struct Case {
        const char* name;
        std::uint16_t version;
        std::vector<TUnitFixture> units;
        std::uint32_t offset;
        const char* unit;  // "" when none
    };
    // The fixture's size is left at zero, so each unit's end has to be completed from its
    // neighbour: A covers 0x100 to 0x2FF because B starts at 0x300.
    const std::vector<TUnitFixture> ab{{"A.c", 1, 0x100}, {"B.c", 1, 0x300}};
    const std::vector<TUnitFixture> ba{{"B.c", 1, 0x300}, {"A.c", 1, 0x100}};
    // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, so the end lies before the start and not even
    // 0xFFFFFF10 counts as inside.
    const std::vector<TUnitFixture> high{{"H.c", 1, 0xFFFFFF00, 0x200}};
    const Case cases[] = {
        {"below the first unit", 7001, ab, 0xFF, ""},
        {"a unit without size reaches the next", 7001, ab, 0x2FF, "A"},
        {"the next unit starts", 7001, ab, 0x300, "B"},
        {"the last unit covers 0x7FFFFFFF bytes", 7001, ab, 0x300u + 0x7FFFFFFEu, "B"},
        {"and no more", 7001, ab, 0x300u + 0x7FFFFFFFu, ""},
        {"below 7000 units are sorted by offset", 6999, ba, 0x2FF, "A"},
        {"an end that wraps past 2^32 contains nothing", 7001, high, 0xFFFFFF10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLoaded l = ModuleScanner(c.version, UnitTable(TNameCoding{c.version}, c.units));
        EXPECT_EQ(U8(l.Scanner->UnitNameFromAddr(c.offset)), c.unit);
    }
}

TEST(DebugELScanner, DamagedTablesAreRefusedOnceAsInvalidWithTheirTexts) {
  for (const std::uint16_t version : {7000, 7001}) {
    const TNameCoding c{version};
    TBytes overflow;
    // Line step 31 means 32: 0x7FFFFFF0 + 32 passes the signed range and becomes -2147483632.
    // Address step 0 means 1, which makes LineAddr 0x100 + 1 = 257. Both numbers have to appear in
    // the message.
    overflow.U32(0xFFEFFFEB).I32(31).I32(0);
    TBytes procs;  // A at 0x200, then B at 0x100 (a step of -256)
    EntryProc1(procs, 1, 1);
    PutName(procs, c, "A");
    procs.I32(0);
    // This marker differs from the one used for plain line steps in a single bit, and that bit
    // makes the entry open a procedure. A name and a line count must therefore follow it.
    procs.U32(0xFFEFFFEF).I32(0).I32(-257);
    PutName(procs, c, "B");
    procs.I32(0);
    TBytes lines;  // one procedure whose second line lies before its first
    EntryProc1(lines, 1, 1);
    PutName(lines, c, "A");
    lines.I32(3);
    // The step -3 means -2, so the second record lies at 0x1FE while the first is at 0x200, and
    // the size of the first comes out negative.
    lines.U32(0xFFEFFFEB).I32(0).I32(-3);
    struct Case {
        const char* name;
        TUnitFixture unit;
        std::u16string text;
    };
    // A negative size is how the last three rows are caught: 0x80000000 is negative as a signed
    // 32-bit value, and B at 0x100 minus A at 0x200 gives -256. The units of the last two rows
    // start at 0x1FF so that the first step of one byte lands on 0x200.
    const Case cases[] = {
        {"line overflow", {"Main.pas", 0x7FFFFFF0, 0x100, 0, 0, overflow.Data},
         u"[LineNo >= 0] Integer overflow on line count. Exe file may be too large.\r\nUnit: Main(Main.pas)\r\n"
         u"LineNo: -2147483632\r\nLineDiff: 32\r\nLineAddr: 257"},
        {"unit size", {"Main.pas", 1, 0x100, 0x80000000u, 0, ""},
         u"[UnitRec^.Size >= 0] Unexpected or unsupported data in .map file."},
        {"procedure size", {"Main.pas", 1, 0x1FF, 0, 2, procs.Data},
         u"[ProcRec^.Size >= 0] Unexpected or unsupported data in .map file."},
        {"line size", {"Main.pas", 1, 0x1FF, 0, 1, lines.Data},
         u"[LineRec.Size >= 0] Unexpected or unsupported data in .map file."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            TLoaded l = ModuleScanner(version, UnitTable(c, {k.unit}));
            try {
                l.Scanner->UnitNameFromAddr(0x300);
                ADD_FAILURE() << "not refused";
            } catch (const EInvalidDebugInformation& e) {
                // Only the beginning is compared, since the message may go on after the text given
                // here.
                EXPECT_EQ(e.Message().substr(0, k.text.size()), k.text);
            }
            // Refused once: the module's data names nothing after that,
            // and no lookup builds the tables again.
            EXPECT_NO_THROW(EXPECT_EQ(l.Scanner->UnitNameFromAddr(0x300), u"")) << version;
            EXPECT_NO_THROW(EXPECT_TRUE(l.Scanner->Units().Items().empty())) << version;
        }
    }
}
}

TEST(DebugELScanner, SideFileHeaderChecksumAndModuleName) {
    // The names are written so that their stored bytes are the plain letters, which is why "Run"
    // shows up below as the Base64 text UnVu.
    const TNameCoding c{7001, true};  // a side file is read without the password check
    TBytes e;
    EntryProc1(e, 1, 1);
    PutName(e, c, "Run");
    e.I32(1);
    const std::string table = UnitTable(c, {TUnitFixture{"main.cpp", 4, 0x100, 0x10, 1, e.Data}});
    const std::string good = SideFile(7001, u"Midlark", table, true);

    TLoaded l = SideScanner(good);
    ASSERT_TRUE(l.Scanner->ValidFormat());
    EXPECT_EQ(U8(l.Scanner->ModuleName()), "Midlark");
    // The comparison takes the file name from the path, drops the extension and ignores case, so
    // MIDLARK.EXE matches the stored "Midlark".
    EXPECT_TRUE(l.Scanner->IsModuleNameValid(u"C:\\Program Files\\Midlark\\MIDLARK.EXE"));
    EXPECT_FALSE(l.Scanner->IsModuleNameValid(u"C:\\Program Files\\Midlark\\Fadrel.dll"));
    std::int32_t offset = 0;
    EXPECT_EQ(U8(l.Scanner->ProcNameFromAddr(0x105, offset)), "?UnVu");
    EXPECT_EQ(l.Scanner->LineNumberFromAddr(0x105, offset), 5);

    std::string flipped = good;
    // Changes one bit near the end of the table. The header stays intact, so the checksum alone
    // has to notice it.
    flipped[flipped.size() - 5] ^= 0x10;
    std::string unchecked = SideFile(7001, u"Midlark", table, false) + "x";
    std::string oddChecked = good + "x";
    std::string noUnits = SideFile(7001, u"Midlark", UnitTable(c, {}), true);
    // This file and the two after it are written without a checksum. Otherwise their damage would
    // already fail the sum, and the test would not show that version, signature and name length
    // are checked for themselves.
    std::string newer = SideFile(7002, u"Midlark", table, false);
    std::string badSignature = SideFile(7001, u"Midlark", table, false);
    badSignature[0] = 'X';
    std::string longName = SideFile(7001, u"Midlark", table, false);
    longName[19] = '\x7F';
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"one bit of the body changed", flipped, false},
        {"without a checksum any length is read", unchecked, true},
        {"a checksum over a length that is not whole words", oddChecked, false},
        {"no units", noUnits, false},
        {"a version above 7001", newer, false},
        {"a wrong signature", badSignature, false},
        {"shorter than the header", good.substr(0, 18), false},
        {"a module name longer than the file", longName, false},
        {"version 449 with its old block", SideFile(449, u"M", UnitTable(TNameCoding{449}, {{"a"}}), true), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A bad side file is reported through the return value and not by an exception, so callers
        // can ask before they look anything up.
        EXPECT_EQ(SideScanner(k.bytes).Scanner->ValidFormat(), k.valid);
    }
}

TEST(DebugELScanner, DamagedLengthsAndCountsAreInvalidFormats) {
    const TNameCoding c{7001};
    TBytes hugeCount;
    // A million units are announced and three bytes follow. The count has to be held against the
    // bytes that are left before it is used.
    hugeCount.I32(1000000).U16(1).Raw("A");
    std::string longEntries = UnitTable(c, {TUnitFixture{"A", 1, 0, 0, 0, std::string(2, '\0')}});
    longEntries[longEntries.size() - 6] = '\x40';  // D = 0x40 with 2 bytes left
    std::string longName = UnitTable(c, {TUnitFixture{"A"}});
    longName[4] = '\x30';  // the name header says 0x30 bytes
    TBytes negativeLine;
    // Written field by field: unit count, a one-byte name, then -1 as the first line. The zeros
    // complete the record, so that nothing but the line number is at fault.
    negativeLine.I32(1).U16(1).Raw("A").I32(-1).U32(0).U32(0).I32(0).U32(0).I32(0);
    TBytes truncatedEntry;
    // The first byte announces an entry longer than the two bytes present, so the scanner must
    // compare the length with the end of the entries before it reads on.
    truncatedEntry.U8(0x0B).U8(0);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"a unit count beyond the bytes", hugeCount.Data},
        {"entries beyond the bytes", longEntries},
        {"a name beyond the bytes", longName},
        {"a negative first line", negativeLine.Data},
        {"an entry cut off by the end",
         UnitTable(c, {TUnitFixture{"A", 1, 0, 0, 0, truncatedEntry.Data}})},
        {"an empty stream", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Stands outside EXPECT_THROW because building the scanner reads no table yet.
        TLoaded l = ModuleScanner(7001, k.bytes);
        EXPECT_THROW(l.Scanner->UnitNameFromAddr(0), EInvalidDebugInformation);
    }
    // A stored line count of 2^31 - 1 reserves nothing it cannot fill.
    TBytes e;
    EntryProc1(e, 1, 1);
    PutName(e, c, "P");
    e.I32(0x7FFFFFFF);
    TLoaded l = ModuleScanner(7001, UnitTable(c, {TUnitFixture{"A", 1, 0, 0, 0x7FFFFFFF, e.Data}}));
    std::int32_t offset = -1;
    EXPECT_EQ(l.Scanner->LineNumberFromAddr(1, offset), 2);
    EXPECT_EQ(offset, 0);
}

// ---- the container ----

struct TLoadResult {
    // Gathers everything one load yields: version, date and flag come back as output arguments,
    // the rest through the handlers.
    std::uint16_t version = 0;
    double date = 0;
    bool useMain = false;
    std::string options;
    std::string debug;
    bool passwordValid = false;
};

// The default of 7 is the length of "options", the text the tests expect back. It matters below
// version 500 only, where the handler itself has to know how much to read.
TLoadResult Load(const std::string& container, std::size_t oldOptionsLength = 7) {
    TMemoryStream stream(container);
    TLoadResult r;
    TELDataHandlers h;
    h.SetOptions = [&](TStream& s, std::uint16_t version, bool) {
        // Below 500 the options have no length in front of them and the debug block follows
        // directly, so reading to the end of the stream would swallow it. From 500 on the
        // handler's stream ends with the options, and everything left is read.
        std::string bytes(version < 500 ? oldOptionsLength : std::size_t(s.Size() - s.Position()), '\0');
        s.ReadBuffer(bytes.data(), std::int64_t(bytes.size()));
        r.options = bytes;
    };
    // Stores the result and returns it in one step: the loader gets its answer and the test can
    // see later whether the check ran and passed. The password tried is the empty one.
    h.AskPassword = [&](std::uintptr_t, std::uint32_t code) { return r.passwordValid = IsValidEncryptedMagic(code, u""); };
    h.LoadDebugInfo = [&](TStream& s, std::int32_t size) {
        r.debug.resize(std::size_t(size));
        s.ReadBuffer(r.debug.data(), size);
    };
    // The handlers hold references to locals of this function, so they are valid during this call
    // only. Exceptions are let through on purpose; the tests for damaged containers catch them.
    EXPECT_TRUE(LoadELData(stream, 0x400000, h, r.version, r.date, r.useMain));
    return r;
}

TEST(DebugELContainer, EveryVersionBandLoadsAndResolves) {
    struct Case {
        std::uint16_t stored, read;
        bool flagKept, passwordChecked;
    };
    // Version 600 is reported as 6000, so names and entries have to be coded for the version read
    // and not for the one stored. The main module flag is kept from 600 on, and the password is
    // checked from 500 on; below that the handler is never asked and passwordValid stays false.
    const Case cases[] = {
        {422, 422, false, false}, {423, 423, false, false}, {449, 449, false, false}, {450, 450, false, false},
        {500, 500, false, true},  {600, 6000, true, true},  {6999, 6999, true, true}, {7000, 7000, true, true},
        {7001, 7001, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const TNameCoding coding{c.read};
        TBytes e;
        EntryProc1(e, 1, 1);
        PutName(e, coding, "Run");
        if (c.read >= 7000) e.I32(2);
        Entry1(e, 3, 1);
        TContainerFixture f;
        f.Version = c.stored;
        f.UseMainModuleOptions = true;
        // Nine bytes that are no part of the options or the debug data. The loader has to step
        // over them by their length to reach what follows.
        f.Routines = std::string(9, '\x05');
        f.Debug = UnitTable(coding, {TUnitFixture{"Main.pas", 10, 0x100, 0, 1, e.Data}});
        const TLoadResult r = Load(Container(f));
        EXPECT_EQ(r.version, c.read);
        EXPECT_EQ(r.date, 45000.5);
        EXPECT_EQ(r.useMain, c.flagKept);
        EXPECT_EQ(r.options, "options");
        EXPECT_EQ(r.passwordValid, c.passwordChecked);
        TLoaded l = ModuleScanner(r.version, r.debug, r.passwordValid);
        std::int32_t offset = 0;
        // Without a password check the names of versions below 500 count as unchecked, and the
        // scanner then leaves "Main.pas" whole instead of cutting the extension.
        EXPECT_EQ(U8(l.Scanner->UnitNameFromAddr(0x101)), c.read >= 500 ? "Main" : "Main.pas");
        EXPECT_EQ(U8(l.Scanner->ProcNameFromAddr(0x103, offset)), "Run");
        EXPECT_EQ(offset, 2);
        EXPECT_EQ(l.Scanner->LineNumberFromAddr(0x104, offset), 12);
        EXPECT_EQ(offset, 0);
    }
}

TEST(DebugELContainer, AVersionAbove7001IsRefusedWithItsMessage) {
    TContainerFixture f;
    f.Version = 7002;
    TMemoryStream stream(Container(f));
    std::uint16_t version;
    double date;
    bool flag;
    try {
        // No handlers are given: the refusal must come from the version alone.
        LoadELData(stream, 0, {}, version, date, flag);
        ADD_FAILURE() << "loaded";
    } catch (const EInvalidDebugInformationVersion& e) {
        EXPECT_EQ(U8(e.Message()), "Version 7002 is greater than current EmberLog version (7001)");
    }
}

TEST(DebugELContainer, AFailedPasswordCheckIsAskedOnceMoreForTheExecutable) {
    TContainerFixture f;
    f.Password = u"pw";
    std::vector<std::pair<std::uintptr_t, bool>> asked;
    TELDataHandlers h;
    h.MainModule = 0x400000;
    h.AskPassword = [&](std::uintptr_t module, std::uint32_t code) {
        // Records whether the code fits "pw" and then answers false all the same. That forces the
        // second question and proves that the code passed on is the right one both times.
        asked.emplace_back(module, IsValidEncryptedMagic(code, u"pw"));
        return false;
    };
    TMemoryStream stream(Container(f));
    std::uint16_t version;
    double date;
    bool flag;
    LoadELData(stream, 0x10000000, h, version, date, flag);
    const std::vector<std::pair<std::uintptr_t, bool>> expected{{0x10000000, true}, {0x400000, true}};
    EXPECT_EQ(asked, expected);
    asked.clear();
    // A new stream is needed because the first has been read. The module is now the main module
    // itself, so a second question would only repeat the first.
    TMemoryStream again(Container(f));
    LoadELData(again, 0x400000, h, version, date, flag);
    EXPECT_EQ(asked.size(), 1u);  // the executable itself is asked once
}

TEST(DebugELContainer, DamagedContainersRaiseInvalidFormats) {
    // Starts from a sound container and applies one change before it is written out. The callers
    // below then damage single bytes, so each case fails for one reason.
    auto container = [](auto change) {
        TContainerFixture f;
        f.Debug = UnitTable(TNameCoding{7001}, {TUnitFixture{"A"}});
        change(f);
        return Container(f);
    };
    // Offsets in a 7001 container: the extension length at 63 (three bytes
    // follow), the routine table's length at 74, the options block's C at 78.
    std::string extension = container([](TContainerFixture&) {});
    // The eight bytes are the 64-bit length 0x7FFFFFFF, lowest byte first. The size is passed to
    // memcpy explicitly because the literals contain zero bytes.
    std::memcpy(extension.data() + 63, "\xFF\xFF\xFF\x7F\x00\x00\x00\x00", 8);
    std::string negativeExtension = container([](TContainerFixture&) {});
    // Reads as -2 in signed 64-bit form, which an upper limit alone would let through.
    std::memcpy(negativeExtension.data() + 63, "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    std::string routines = container([](TContainerFixture&) {});
    // A length of 0x10000, far more than the small container holds.
    std::memcpy(routines.data() + 74, "\x00\x00\x01\x00", 4);
    std::string negativeC = container([](TContainerFixture&) {});
    std::memcpy(negativeC.data() + 78, "\xFF\xFF\xFF\xFF", 4);
    std::string longC = container([](TContainerFixture&) {});
    std::memcpy(longC.data() + 78, "\x00\x00\x01\x00", 4);
    std::string emptyOptions = container([](TContainerFixture& f) { f.OptionsText.clear(); });
    std::string corruptDebug = container([](TContainerFixture&) {});
    corruptDebug[corruptDebug.size() - 6] ^= 0x55;  // inside the debug block's zlib data

    TBytes oldBlock;  // version 449: options, then S beyond the bytes
    // S is 1000 while the five bytes of "short" remain. The seven option bytes before it match
    // what Load's handler reads at this version, so the length is picked up at the right place.
    oldBlock.U32(0x700FAB10).U16(449).F64(1).Raw("options").I32(1000).Raw("short");
    // 65 MiB of zeros that say they are 1 KiB.
    TBytes bomb;
    const std::string zeros = Deflate(std::string(65 * 1024 * 1024, '\0'));
    // Lays out the header by hand: 4 + 2 + 32 + 8 + 16 + 1 = 63 bytes, then the 64-bit extension
    // length, here 0. An empty routine table and the options block follow.
    bomb.U32(0x700FAB10).U16(7001).Raw(std::string(32, 'r')).F64(1).Raw(std::string(16, '\0')).U8(0).I64(0);
    // The block states 1024 bytes but inflates to 65 MiB, one more than the limit of 64. The limit
    // must therefore be applied to the bytes actually produced and not to the stated size.
    bomb.I32(0).I32(std::int32_t(zeros.size())).I32(1024).Raw(zeros);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"a cut header", container([](TContainerFixture&) {}).substr(0, 40), "Invalid debug information format"},
        {"an extension area beyond the bytes", extension, "Invalid debug information format"},
        {"a negative extension area", negativeExtension, "Invalid debug information format"},
        {"a routine table beyond the bytes", routines, "Invalid debug information format"},
        {"a negative options length", negativeC, "Invalid debug information format"},
        {"an options block beyond the bytes", longC, "Invalid debug information format"},
        {"options that inflate to nothing", emptyOptions, "Wrong compressed data"},
        {"a debug block whose zlib data is corrupt", corruptDebug, "Wrong compressed data"},
        {"debug information beyond the bytes", oldBlock.Data, "Invalid debug information format"},
        {"an options block that inflates beyond 64 MiB", bomb.Data, "Wrong compressed data"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        try {
            Load(k.bytes);
            ADD_FAILURE() << "loaded";
        } catch (const EInvalidDebugInformation& e) {
            EXPECT_EQ(U8(e.Message()), k.message);
        }
    }
}

TEST(DebugELContainer, OldSettingsNeedTheirHandler) {
    TContainerFixture f;
    f.Version = 449;
    TMemoryStream stream(Container(f));
    TELDataHandlers h;
    // This handler is supplied so that the one for the options is the only one lacking.
    h.LoadDebugInfo = [](TStream&, std::int32_t) {};
    std::uint16_t version;
    double date;
    bool flag;
    try {
        LoadELData(stream, 0, h, version, date, flag);
        ADD_FAILURE() << "loaded";
    } catch (const EAssertionFailed& e) {
        // Searching backwards from position 0 can match at the very start only, so this checks how
        // the message begins and leaves the rest open.
        EXPECT_EQ(U8(e.Message()).rfind("Unable to load old settings without ASetOptions set", 0), 0u);
    }
}

TEST(DebugELContainer, AppendedBlocks) {
    struct Case {
        const char* name;
        std::string file;
    };
    TBytes current;  // version 7001: its options run to the end, so it is unreadable
    current.Raw("MZ....").U16(7001).F64(2).I32(0);
    // The trailer states how many bytes lie between the six leading ones and itself: 2 + 8 + 4 =
    // 14. The length is taken before it is written, so it doesn't count itself.
    current.I32(std::int32_t(current.Size() - 6)).U32(0x100FAB10);
    TBytes noSignature;
    noSignature.Raw("MZ....").U16(6000).F64(2).I32(14).U32(0x12345678);
    TBytes longBlock;
    longBlock.Raw("MZ").U16(6000).F64(2).I32(0x1000).U32(0x700FAB10);
    // The last row is a signature with nothing before it, so the loader must not step back to a
    // length that would lie ahead of the start of the file.
    const Case cases[] = {
        {"version 7001", current.Data},
        {"no signature at the end", noSignature.Data},
        {"a block longer than the file", longBlock.Data},
        {"a file of four bytes", "\x10\xAB\x0F\x70"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TMemoryStream file(k.file);
        std::uint16_t version = 1;
        double date = 1;
        // Filled beforehand to show that a refused file leaves the caller's debug data untouched.
        std::string debug = "unchanged";
        EXPECT_FALSE(LoadAppendedELData(file, nullptr, version, date, debug));
        EXPECT_EQ(debug, "unchanged");
    }
}

// ---- the inline table of the extension area ----

struct TInlineRow {
    std::uint32_t Start, Size;
    std::uint16_t Depth;
    std::uint32_t Name;
    std::int32_t DeclLine;
    std::uint32_t CallFile;
    std::int32_t CallLine;
};

// The inflated table: names, then rows.
std::string InlineTableBytes(const std::vector<std::string>& names, const std::vector<TInlineRow>& rows) {
    TBytes t;
    t.I32(std::int32_t(names.size()));
    for (const std::string& n : names) PutName(t, TNameCoding{7001}, n);
    t.I32(std::int32_t(rows.size()));
    for (const TInlineRow& r : rows)
        t.U32(r.Start).U32(r.Size).U16(r.Depth).U16(0).U32(r.Name).I32(r.DeclLine).U32(r.CallFile).I32(r.CallLine);
    return t.Data;
}

// An extension area: a block of another tag first, then the inline table's.
std::string ExtensionArea(const std::string& table) {
    const std::string packed = Deflate(table);
    TBytes area;
    // A block the reader has no use for: it must be passed over by its length of 3 to find the one
    // behind it.
    area.U32(0x58595A57).I32(3).Raw("abc");
    // The length covers the two 32-bit sizes written next, packed and inflated, as well as the
    // packed bytes, hence the 8.
    area.U32(kELInlineBlockTag).I32(std::int32_t(8 + packed.size()));
    area.I32(std::int32_t(packed.size())).I32(std::int32_t(table.size())).Raw(packed);
    return area.Data;
}

// The rows refer to these by position: 0 is Mid, 2 is b.cpp, 3 is a.h and 4 is Lone. Position 5 is
// thus the first invalid one, which the damage test uses.
const std::vector<std::string> kInlineNames{"Mid", "ns::C::Deep", "b.cpp", "a.h", "Lone"};
// Mid inlined at 0x100..0x13F (called from b.cpp:20), Deep inlined into it
// at 0x110..0x11F (from a.h:8); a second range of Deep at 0x130 without
// Mid's; a depth-2 row at 0x200 with no depth-1 row around it.
const std::vector<TInlineRow> kInlineRows{{0x100, 0x40, 1, 0, 5, 2, 20},  {0x110, 0x10, 2, 1, 3, 3, 8},
                                          {0x130, 0x08, 2, 1, 3, 3, 9},   {0x180, 0x20, 1, 4, 40, 2, 60},
                                          {0x200, 0x10, 2, 4, 40, 3, 70}};

// Writes each frame as name@callfile:callline/declline+distance, where the distance is counted
// from the start of that frame's own range.
std::string Chain(const TELInlineTable& table, std::uint32_t offset) {
    std::string s;
    for (const TELInlineFrame& f : table.Chain(offset))
        s += (s.empty() ? "" : " ") + U8(f.Name) + "@" + U8(f.CallFile) + ":" + std::to_string(f.CallLine) + "/" +
             std::to_string(f.DeclLine) + "+" + std::to_string(offset - f.Start);
    return s;
}

TEST(DebugELInline, EachOffsetGetsTheRoutinesInlinedThereOutermostFirst) {
    TELDebugData data;
    data.IsValidEncryptPassword = true;
    const std::unique_ptr<TELInlineTable> table =
        TELInlineTable::FromExtension(ExtensionArea(InlineTableBytes(kInlineNames, kInlineRows)), data);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->Count(), kInlineRows.size());
    struct Case {
        std::uint32_t Offset;
        const char* Chain;
    };
    const Case cases[] = {
        {0x0FF, ""},
        {0x100, "Mid@b.cpp:20/5+0"},
        {0x115, "Mid@b.cpp:20/5+21 ns.C.Deep@a.h:8/3+5"},
        {0x120, "Mid@b.cpp:20/5+32"},
        {0x134, "Mid@b.cpp:20/5+52 ns.C.Deep@a.h:9/3+4"},
        {0x13F, "Mid@b.cpp:20/5+63"},
        {0x140, ""},
        {0x19F, "Lone@b.cpp:60/40+31"},
        {0x205, ""},  // a deeper row without the rows around it is no chain
    };
    for (const Case& c : cases) EXPECT_EQ(Chain(*table, c.Offset), c.Chain) << std::hex << c.Offset;

    // Without the name password the names show as stored: "?" and Base64.
    TELDebugData locked;
    const std::unique_ptr<TELInlineTable> hidden =
        TELInlineTable::FromExtension(ExtensionArea(InlineTableBytes(kInlineNames, kInlineRows)), locked);
    EXPECT_EQ(Chain(*hidden, 0x100).substr(0, 1), "?");

    // An area without the table's block, and no area at all: no table.
    EXPECT_FALSE(TELInlineTable::FromExtension(std::string("WZYX\x01\x00\x00\x00z", 9), data));
    EXPECT_FALSE(TELInlineTable::FromExtension("", data));
}

TEST(DebugELInline, TheContainersExtensionAreaReachesItsHandler) {
    TContainerFixture f;
    f.Debug = UnitTable(TNameCoding{7001}, {TUnitFixture{"A"}});
    const std::string area = ExtensionArea(InlineTableBytes(kInlineNames, kInlineRows));
    f.ExtensionLength = std::int64_t(area.size());
    std::string container = Container(f);
    // 71 is the 63 bytes of the header plus the 8 of the extension length. The replacement is as
    // long as the filler, so everything behind it keeps its place.
    container.replace(71, area.size(), area);  // the fixture fills the area with 'x'
    TMemoryStream stream(container);
    TELDataHandlers h;
    std::string seen;
    // Copies the bytes, since a string_view owns nothing and is read here after the load has
    // returned.
    h.ExtensionArea = [&](std::string_view e) { seen.assign(e); };
    std::uint16_t version = 0;
    double date = 0;
    bool useMain = false;
    EXPECT_TRUE(LoadELData(stream, 0x400000, h, version, date, useMain));
    EXPECT_EQ(seen, area);
}

TEST(DebugELInline, DamagedTablesAreInvalidFormats) {
    // Changes one row and packs the table again, so lengths and zlib data stay valid and the
    // changed row is the only thing to object to.
    auto rows = [](auto change) {
        std::vector<TInlineRow> r = kInlineRows;
        change(r);
        return ExtensionArea(InlineTableBytes(kInlineNames, r));
    };
    const std::string good = ExtensionArea(InlineTableBytes(kInlineNames, kInlineRows));
    std::string longBlock = good;
    // The first block takes 4 + 4 + 3 = 11 bytes and the second tag 4 more, so the length lies at
    // 15 to 18 and this is its highest byte.
    longBlock[18] = '\x7F';  // the table block's length beyond the area
    std::string corrupt = good;
    corrupt[corrupt.size() - 6] ^= 0x55;  // inside the zlib data
    const std::string table = InlineTableBytes(kInlineNames, kInlineRows);
    struct Case {
        const char* Name;
        std::string Area;
    };
    // Six bytes end inside the eight of a block's tag and length. Cutting ten bytes from the table
    // ends inside the last row, which is 28 bytes long. The false name count is 65535 where five
    // names are stored. The swap puts a start of 0x180 before one of 0x110, which breaks the order
    // by start.
    const Case cases[] = {
        {"a block beyond the area", longBlock},
        {"an area cut inside a block's header", good.substr(0, 6)},
        {"corrupt zlib data", corrupt},
        {"a table cut inside its rows", ExtensionArea(table.substr(0, table.size() - 10))},
        {"a name count beyond the bytes", ExtensionArea(std::string("\xFF\xFF\x00\x00", 4) + table.substr(4))},
        {"a row of depth 0", rows([](std::vector<TInlineRow>& r) { r[1].Depth = 0; })},
        {"a routine name beyond the names", rows([](std::vector<TInlineRow>& r) { r[1].Name = 5; })},
        {"a call file beyond the names", rows([](std::vector<TInlineRow>& r) { r[0].CallFile = 99; })},
        {"rows out of order", rows([](std::vector<TInlineRow>& r) { std::swap(r[0], r[3]); })},
    };
    TELDebugData data;
    data.IsValidEncryptPassword = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The table is checked as a whole when it is made, so the error comes from FromExtension
        // and not from a later Chain call.
        EXPECT_THROW(TELInlineTable::FromExtension(c.Area, data), EInvalidDebugInformation);
    }
}

}  // namespace
