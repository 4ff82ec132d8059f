// The address index of the library's own debug data against the tables'
// scans (units from the last, procedures and lines from the first, ends in
// 32-bit unsigned arithmetic), and the scanner's lookup table over the same
// records: a table of edge cases, random tables with overlaps, gaps,
// unsorted and wrapping records, the "ELDATA" resource of a built Midlark,
// and lookups from several threads on a fresh scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EDebugEL.h"
#include "EDebugELLookup.h"
#include "ELDataFixture.h"
#include "EPEImage.h"
#include "Exception.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::eldfixture;

namespace {

// What the specified scans return for an offset.
TELFoundRecords Scan(const TUnitList& units, std::uint32_t offset) {
    TELFoundRecords r;
    r.Unit = units.FindUnit(offset);
    r.Proc = r.Unit ? r.Unit->Procedures.FindProc(offset) : nullptr;
    r.Line = r.Proc ? r.Proc->Lines.FindLine(offset) : nullptr;
    return r;
}

// A module's debug data holding the units' table, as a writer leaves it.
TELDebugData ModuleData(const TNameCoding& coding, const std::vector<TUnitFixture>& units) {
    TELDebugData data;
    data.Stream = UnitTable(coding, units);
    data.HasModuleInfo = true;
    data.EmberVersion = 7001;
    data.IsValidEncryptPassword = true;
    return data;
}

// "unit/procedure/line", "-" for what is not found.
std::string Text(const TELFoundRecords& r) {
    return (r.Unit ? Utf16ToUtf8(r.Unit->Name) : "-") + "/" + (r.Proc ? Utf16ToUtf8(r.Proc->Name) : "-") + "/" +
           (r.Line ? std::to_string(r.Line->No) : "-");
}

// The lowest line number of a procedure's records (0 when it has none).
std::int32_t LowestLine(const TProcRec& proc) {
    const auto& lines = proc.Lines.Items();
    if (lines.empty()) return 0;
    return std::min_element(lines.begin(), lines.end(), [](const TLineRec& a, const TLineRec& b) {
               return a.No < b.No;
           })->No;
}

// Everything a lookup answers, for comparing the scanner's lookups with the
// scans: names, offsets and sizes of unit, procedure and line.
std::string Detail(const TELFoundRecords& r) {
    std::string s;
    if (r.Unit)
        s += Utf16ToUtf8(r.Unit->Name) + "|" + Utf16ToUtf8(r.Unit->FileName) + "|" + std::to_string(r.Unit->Addr) + "+" +
             std::to_string(r.Unit->Size);
    s += "/";
    if (r.Proc)
        s += Utf16ToUtf8(r.Proc->Name) + "|" + std::to_string(r.Proc->Addr) + "+" + std::to_string(r.Proc->Size) + "|" +
             std::to_string(LowestLine(*r.Proc));
    s += "/";
    if (r.Line) s += std::to_string(r.Line->No) + "|" + std::to_string(r.Line->Addr) + "+" + std::to_string(r.Line->Size);
    return s;
}

std::string Detail(const TELFoundLocation& r) {
    std::string s;
    if (r.HasUnit)
        s += Utf16ToUtf8(r.UnitName) + "|" + Utf16ToUtf8(r.SourceName) + "|" + std::to_string(r.UnitAddr) + "+" +
             std::to_string(r.UnitSize);
    s += "/";
    if (r.HasProc)
        s += Utf16ToUtf8(r.ProcName) + "|" + std::to_string(r.ProcAddr) + "+" + std::to_string(r.ProcSize) + "|" +
             std::to_string(r.ProcLowestLineNo);
    s += "/";
    if (r.HasLine) s += std::to_string(r.LineNo) + "|" + std::to_string(r.LineAddr) + "+" + std::to_string(r.LineSize);
    return s;
}

// The offsets where an answer can change: every record's first byte, its end
// and their neighbours, and the ends of the offset range.
std::vector<std::uint32_t> EdgesOf(const TUnitList& units) {
    std::vector<std::uint32_t> edges{0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    const auto add = [&](std::uint32_t addr, std::uint32_t size) {
        for (std::uint32_t at : {addr, static_cast<std::uint32_t>(addr + size)})
            for (std::uint32_t d : {0u, 1u, 0xFFFFFFFFu}) edges.push_back(at + d);
    };
    for (const TUnitRec& u : units.Items()) {
        add(u.Addr, u.Size);
        for (const TProcRec& p : u.Procedures.Items()) {
            add(p.Addr, p.Size);
            for (const TLineRec& l : p.Lines.Items()) add(l.Addr, l.Size);
        }
    }
    return edges;
}

// The scanner's lookup table over the same records: flat arrays of units,
// procedures and lines, in table order.
TELLookupTable LookupTableOf(const TUnitList& units) {
    TELLookupTable table;
    for (const TUnitRec& u : units.Items()) {
        TELLookupUnit& unit = table.Units.emplace_back();
        unit.Addr = u.Addr;
        unit.Size = u.Size;
        unit.FirstProc = static_cast<std::uint32_t>(table.Procs.size());
        unit.ProcCount = static_cast<std::uint32_t>(u.Procedures.Items().size());
        for (const TProcRec& p : u.Procedures.Items()) {
            TELLookupProc& proc = table.Procs.emplace_back();
            proc.Addr = p.Addr;
            proc.Size = p.Size;
            proc.FirstLine = static_cast<std::uint32_t>(table.Lines.size());
            proc.LineCount = static_cast<std::uint32_t>(p.Lines.Items().size());
            table.Lines.insert(table.Lines.end(), p.Lines.Items().begin(), p.Lines.Items().end());
        }
    }
    table.BuildIndex();
    return table;
}

// The records of a lookup table's position, as records of Units.
TELFoundRecords RecordsAt(const TUnitList& units, const TELLookupTable& table, TELLookupTable::TPosition at) {
    TELFoundRecords r;
    if (at.Unit < 0) return r;
    const TELLookupUnit& u = table.Units[static_cast<std::size_t>(at.Unit)];
    r.Unit = &units.Items()[static_cast<std::size_t>(at.Unit)];
    if (at.Proc < 0) return r;
    const TELLookupProc& p = table.Procs[static_cast<std::size_t>(at.Proc)];
    r.Proc = &r.Unit->Procedures.Items()[static_cast<std::size_t>(at.Proc) - u.FirstProc];
    if (at.Line >= 0) r.Line = &r.Proc->Lines.Items()[static_cast<std::size_t>(at.Line) - p.FirstLine];
    return r;
}

// Every record found by the index, and by the scanner's lookup table over
// the same records, is the very record of the scan (the same address in
// the tables, not an equal copy).
void ExpectIndexEqualsScan(const TUnitList& units, const TELAddressIndex& index,
                           const std::vector<std::uint32_t>& offsets) {
    const TELLookupTable table = LookupTableOf(units);
    for (const std::uint32_t offset : offsets) {
        const TELFoundRecords want = Scan(units, offset);
        const TELFoundRecords got = index.Find(offset);
        if (got.Unit != want.Unit || got.Proc != want.Proc || got.Line != want.Line) {
            ADD_FAILURE() << "offset 0x" << std::hex << offset << ": index " << Text(got) << ", scan " << Text(want);
            return;
        }
        const TELFoundRecords inTable = RecordsAt(units, table, table.Find(offset));
        if (inTable.Unit != want.Unit || inTable.Proc != want.Proc || inTable.Line != want.Line) {
            ADD_FAILURE() << "offset 0x" << std::hex << offset << ": lookup table " << Text(inTable) << ", scan "
                          << Text(want);
            return;
        }
    }
}

// A table written as text: units "U name addr size", procedures
// "P name addr size" and lines "L no addr size", each belonging to the unit
// or procedure above it; numbers in hexadecimal.
TUnitList Layout(const char* text) {
    TUnitList units(7001);
    TUnitRec* unit = nullptr;
    TProcRec* proc = nullptr;
    std::string s = text;
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t end = s.find(';', at) == std::string::npos ? s.size() : s.find(';', at);
        char kind = 0, name[32] = {};
        unsigned addr = 0, size = 0;
        const std::string item = s.substr(at, end - at);
        at = end + 1;
        if (std::sscanf(item.c_str(), " %c %31s %x %x", &kind, name, &addr, &size) != 4) {
            ADD_FAILURE() << "bad layout item: " << item;
            continue;
        }
        if (kind == 'U') {
            unit = &units.Add(Utf8ToUtf16(name), Utf8ToUtf16(name) + u".c", addr, size);
            proc = nullptr;
        } else if (kind == 'P' && unit) {
            const std::int32_t i = unit->Procedures.Add(Utf8ToUtf16(name), addr);
            proc = &unit->Procedures.Items()[static_cast<std::size_t>(i)];
            proc->Size = size;
        } else if (kind == 'L' && proc) {
            proc->Lines.Add(std::stoi(name), addr);
            proc->Lines.Items().back().Size = size;
        } else {
            ADD_FAILURE() << "item outside its unit or procedure: " << item;
        }
    }
    return units;
}

TEST(DebugELAddressIndex, ReturnsTheScansRecordAtEveryEdge) {
    struct Case {
        const char* name;
        const char* layout;
        std::uint32_t offset;
        const char* found;
    };
    const char* two = "U A 100 100; P f 100 80; L 10 100 10; L 11 110 70; P g 180 80; L 20 180 80;"
                      "U B 300 100; P h 300 100; L 30 300 100";
    const char* overlapping = "U A 100 400; P f 100 300; L 1 100 200; L 2 180 200; P g 150 50; L 3 150 50;"
                              "U B 200 100; P h 200 100; L 4 200 100";
    const char* high = "U H ffffff00 200; P p ffffff00 200; L 1 ffffff00 200; U G 10 10";
    const char* tail = "U T 80000000 7fffffff; P q 80000000 7fffffff; L 2 80000000 7fffffff";
    const char* top = "U W fffff000 1000; P r fffff000 1000; L 3 fffff000 1000; U V fffff800 7ff";
    const Case cases[] = {
        {"before the first unit", two, 0xFF, "-/-/-"},
        {"offset 0 below everything", two, 0, "-/-/-"},
        {"the first unit's first byte", two, 0x100, "A/f/10"},
        {"a line's last byte", two, 0x10F, "A/f/10"},
        {"the next line's first byte", two, 0x110, "A/f/11"},
        {"a procedure's last byte", two, 0x17F, "A/f/11"},
        {"the next procedure's first byte", two, 0x180, "A/g/20"},
        {"the unit's last byte", two, 0x1FF, "A/g/20"},
        {"the gap between units", two, 0x200, "-/-/-"},
        {"the gap's last byte", two, 0x2FF, "-/-/-"},
        {"the last unit's last byte", two, 0x3FF, "B/h/30"},
        {"just after the last unit", two, 0x400, "-/-/-"},
        {"far after the last unit", two, 0xFFFFFFFF, "-/-/-"},
        {"overlapping units: the later in the list wins", overlapping, 0x200, "B/h/4"},
        {"the earlier unit outside the later one", overlapping, 0x300, "A/f/2"},
        {"overlapping procedures: the first in the list wins", overlapping, 0x160, "A/f/1"},
        {"overlapping lines: the first in the list wins", overlapping, 0x190, "A/f/1"},
        {"the second line once the first has ended", overlapping, 0x200 + 0x100, "A/f/2"},
        {"a unit whose end wraps past 2^32 to above 0", high, 0xFFFFFF10, "-/-/-"},
        {"nor does it cover the low offsets it wraps to", high, 0x50, "-/-/-"},
        {"an end of exactly 2^32 wraps to 0 and covers nothing", top, 0xFFFFF000, "-/-/-"},
        {"nor its last byte", top, 0xFFFFFFFF, "-/-/-"},
        {"a unit ending just below 2^32 covers its last byte", top, 0xFFFFFFFE, "V/-/-"},
        {"the largest end 0xFFFFFFFF is not inside", tail, 0xFFFFFFFF, "-/-/-"},
        {"the byte below the largest end is", tail, 0xFFFFFFFE, "T/q/2"},
        {"the first byte of a unit reaching the largest end", tail, 0x80000000, "T/q/2"},
        {"a unit at offset 0", "U Z 0 10; P z 0 10; L 5 0 10", 0, "Z/z/5"},
        {"a zero size covers nothing", "U Z 10 0; U Y 10 10", 0x10, "Y/-/-"},
        {"a procedure gap inside a unit", "U A 0 100; P f 0 10; P g 20 10", 0x15, "A/-/-"},
        {"a procedure without lines", "U A 0 100; P f 0 10", 0x5, "A/f/-"},
        {"procedures out of order", "U A 0 100; P g 50 50; L 2 50 50; P f 0 50; L 1 0 50", 0x10, "A/f/1"},
        {"units out of order, later wins where they overlap", "U B 50 50; U A 0 80", 0x60, "A/-/-"},
        {"sorted units overlapping by one byte: the later", "U A 0 10; U B f 10", 0xF, "B/-/-"},
        {"sorted procedures overlapping by one byte: the first", "U A 0 100; P f 0 10; P g f 10", 0xF, "A/f/-"},
        {"sorted lines overlapping by one byte: the first", "U A 0 100; P f 0 100; L 1 0 10; L 2 f 10", 0xF, "A/f/1"},
        {"nested procedure inside an earlier one", "U A 0 100; P f 0 100; P g 20 10", 0x25, "A/f/-"},
        {"nested procedure listed first", "U A 0 100; P g 20 10; P f 0 100", 0x25, "A/g/-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TUnitList units = Layout(c.layout);
        const TELAddressIndex index(units);
        EXPECT_EQ(Text(index.Find(c.offset)), c.found);
        EXPECT_EQ(Text(Scan(units, c.offset)), c.found);
        ExpectIndexEqualsScan(units, index, EdgesOf(units));
    }
}

// Random tables: either ascending records that touch, leave gaps or overlap
// by a byte or two, or records clustered in a few small windows (so they
// overlap freely), some near the top of the range (so ends wrap), with sizes
// from 0 to huge.
TUnitList RandomTable(std::mt19937& random) {
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    static constexpr std::uint32_t windows[] = {0, 0x1000, 0x7FFFFF00, 0xFFFFFF00};
    const auto addr = [&] { return windows[pick(4)] + pick(0x100); };
    const auto size = [&]() -> std::uint32_t {
        switch (pick(6)) {
            case 0:
                return 0;
            case 1:
                return 0x7FFFFFFF;
            case 2:
                return 0xFFFFFFFF - pick(0x200);
            default:
                return 1 + pick(0x80);
        }
    };
    // The step from one sorted record's end to the next one's start: mostly
    // touching or a gap, now and then one or two bytes back (an overlap).
    const auto step = [&]() -> std::uint32_t { return pick(5) == 0 ? 0u - (1 + pick(2)) : pick(3) * pick(0x10); };
    const bool sorted = pick(2) == 0;
    TUnitList units(7001);
    const std::uint32_t unitCount = 1 + pick(6);
    std::uint32_t at = addr();
    for (std::uint32_t u = 0; u < unitCount; ++u) {
        const std::uint32_t ua = sorted ? at : addr();
        const std::uint32_t us = sorted ? 1 + pick(0x60) : size();
        at = ua + us + step();
        TUnitRec& unit = units.Add(u"U" + Utf8ToUtf16(std::to_string(u)), u"", ua, us);
        const std::uint32_t procCount = pick(6);
        std::uint32_t pa = ua;
        for (std::uint32_t p = 0; p < procCount; ++p) {
            const std::uint32_t start = sorted ? pa : addr();
            const std::uint32_t length = sorted ? 1 + pick(0x20) : size();
            pa = start + length + step();
            TProcRec& proc = unit.Procedures.Items().emplace_back();
            proc.Name = u"p" + Utf8ToUtf16(std::to_string(p));
            proc.Addr = start;
            proc.Size = length;
            const std::uint32_t lineCount = pick(6);
            std::uint32_t la = start;
            for (std::uint32_t l = 0; l < lineCount; ++l) {
                const std::uint32_t line = sorted ? la : addr();
                const std::uint32_t lineSize = sorted ? 1 + pick(8) : size();
                la = line + lineSize + step();
                proc.Lines.Items().push_back(TLineRec{static_cast<std::int32_t>(l + 1), line, lineSize});
            }
        }
    }
    return units;
}

TEST(DebugELAddressIndex, AgreesWithTheScansOnRandomTables) {
    std::mt19937 random(20261213);
    for (int table = 0; table < 2000; ++table) {
        const TUnitList units = RandomTable(random);
        const TELAddressIndex index(units);
        std::vector<std::uint32_t> offsets = EdgesOf(units);
        for (int i = 0; i < 64; ++i) offsets.push_back(static_cast<std::uint32_t>(random()));
        SCOPED_TRACE("table " + std::to_string(table));
        ExpectIndexEqualsScan(units, index, offsets);
        if (::testing::Test::HasFailure()) return;
    }
}

// The debug data in a PE image's "ELDATA" resource, loaded as the lookup
// tool loads it (names deciphered under the empty password).
bool LoadImageData(const std::string& file, TELDebugData& data) {
    if (!std::ifstream(file, std::ios::binary)) return false;
    TELPeImage image;
    image.SetFileName(Utf8ToUtf16(file));
    std::string bytes;
    if (!image.StatusOK() || !FindRCDataResource(image, u"ELDATA", bytes)) {
        ADD_FAILURE() << file << " has no \"ELDATA\" resource";
        return false;
    }
    TMemoryStream stream(std::move(bytes));
    TELDataHandlers handlers;
    handlers.AskPassword = [&](std::uintptr_t, std::uint32_t code) {
        return data.IsValidEncryptPassword = IsValidEncryptedMagic(code, u"");
    };
    handlers.LoadDebugInfo = [&](TStream& s, std::int32_t size) {
        data.Stream.resize(static_cast<std::size_t>(size));
        s.ReadBuffer(data.Stream.data(), size);
    };
    double date = 0;
    bool useMain = false;
    LoadELData(stream, 1, handlers, data.EmberVersion, date, useMain);
    data.HasModuleInfo = true;
    data.ModuleName = u"Midlark";
    return true;
}

TEST(DebugELAddressIndex, AgreesWithTheScansOnABuiltProgramsData) {
    int images = 0;
    for (const char* file : {ELDATA_PROGRAM_IMAGES}) {
        TELDebugData data;
        if (!LoadImageData(file, data)) continue;
        ++images;
        SCOPED_TRACE(file);
        TELDebugScanner scanner(data);
        ASSERT_TRUE(scanner.ValidFormat());
        const TUnitList& units = scanner.Units();
        ASSERT_GT(units.Count(), 10);
        // The scans are slow over a program's tables: a sample of the edges
        // and of the offsets up to a little beyond the last unit.
        std::mt19937 random(7);
        const std::vector<std::uint32_t> edges = EdgesOf(units);
        std::vector<std::uint32_t> offsets;
        for (int i = 0; i < 700; ++i) offsets.push_back(edges[random() % edges.size()]);
        const std::uint32_t last = units.Items().back().Addr + 0x10000;
        const std::size_t firstRandom = offsets.size();
        for (int i = 0; i < 700; ++i) offsets.push_back(static_cast<std::uint32_t>(random() % last));
        const TELAddressIndex index(units);
        std::size_t lines = 0;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::uint32_t offset = offsets[i];
            const TELFoundRecords want = Scan(units, offset);
            const TELFoundRecords got = index.Find(offset);
            ASSERT_TRUE(got.Unit == want.Unit && got.Proc == want.Proc && got.Line == want.Line)
                << "offset 0x" << std::hex << offset << ": index " << Text(got) << ", scan " << Text(want);
            // And through the scanner's own lookups, which use its lookup
            // table and the names formed with it.
            ASSERT_EQ(Detail(scanner.Find(offset)), Detail(want)) << offset;
            std::int32_t procOffset = -1, lineOffset = -1;
            const std::u16string proc = scanner.ProcNameFromAddr(offset, procOffset);
            const std::int32_t line = scanner.LineNumberFromAddr(offset, lineOffset);
            ASSERT_EQ(scanner.UnitNameFromAddr(offset), want.Unit ? want.Unit->Name : u"") << offset;
            ASSERT_EQ(scanner.SourceNameFromAddr(offset), want.Unit ? want.Unit->FileName : u"") << offset;
            ASSERT_EQ(scanner.ModuleStartFromAddr(offset), want.Unit ? want.Unit->Addr : 0u) << offset;
            ASSERT_EQ(proc, want.Proc ? want.Proc->Name : u"") << offset;
            ASSERT_EQ(procOffset, want.Proc ? std::int32_t(offset - want.Proc->Addr) : 0) << offset;
            ASSERT_EQ(line, want.Line ? want.Line->No : 0) << offset;
            ASSERT_EQ(lineOffset, want.Line ? std::int32_t(offset - want.Line->Addr) : 0) << offset;
            if (i >= firstRandom && want.Line) ++lines;
        }
        // The program's code is covered: most random offsets below its last
        // unit reach a line.
        EXPECT_GT(lines, (offsets.size() - firstRandom) / 2);
    }
    EXPECT_GT(images, 0) << "no built Midlark.exe found; build a Windows preset first";
}

TEST(DebugELAddressIndex, ThreadsLookingUpTogetherOnAFreshScanner) {
    // 200 units of four procedures of 0x40 bytes with a line each, in the
    // packed format; several threads start looking up at once, before any
    // table exists. Each must see what the scans of the finished tables give.
    const TNameCoding coding{7001};
    std::vector<TUnitFixture> fixtures;
    for (std::uint32_t u = 0; u < 200; ++u) {
        TBytes e;
        for (std::uint32_t p = 0; p < 4; ++p) {
            if (p == 0)
                EntryProc1(e, 1, 1);
            else
                Entry2(e, 0x40, 1, true);
            PutName(e, coding, "p" + std::to_string(p));
            e.I32(1);
        }
        fixtures.push_back(TUnitFixture{"U" + std::to_string(u) + ".c", 1, 0x1000 + u * 0x100, 0x100, 4, e.Data});
    }
    const TELDebugData data = ModuleData(coding, fixtures);
    TELDebugScanner scanner(data);
    ASSERT_TRUE(scanner.ValidFormat());

    const auto walk = [&](auto&& find) {
        std::string s;
        for (std::uint32_t offset = 0; offset < 0x1000 + 200 * 0x100 + 0x10; offset += 0x11)
            s += Detail(find(offset)) + ";";
        return s;
    };
    std::vector<std::string> results(4);
    {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < results.size(); ++t)
            threads.emplace_back([&, t] { results[t] = walk([&](std::uint32_t o) { return scanner.Find(o); }); });
        for (std::thread& t : threads) t.join();
    }
    const TUnitList& units = scanner.Units();
    ASSERT_EQ(units.Count(), 200);
    const std::string want = walk([&](std::uint32_t o) { return Scan(units, o); });
    EXPECT_NE(want.find(";U7|U7.c|5888+256/p2|6017+64|4/4|6017+64;"), std::string::npos);
    for (const std::string& got : results) EXPECT_EQ(got, want);
}

TEST(DebugELAddressIndex, ALookupsNamesAreTheScannersOwnAndStay) {
    // Two units of two procedures; the names a lookup gives are views of
    // the names the scanner formed once: two lookups in one procedure see
    // the same text, and a location kept across other lookups still reads
    // its own names.
    const TNameCoding coding{7001};
    std::vector<TUnitFixture> fixtures;
    for (std::uint32_t u = 0; u < 2; ++u) {
        TBytes e;
        EntryProc1(e, 1, 1);
        PutName(e, coding, "TFirstClass.First" + std::to_string(u));
        e.I32(1);
        Entry2(e, 0x40, 1, true);
        PutName(e, coding, ".Second" + std::to_string(u));
        e.I32(1);
        fixtures.push_back(TUnitFixture{"Unit" + std::to_string(u) + ".cpp", 1, 0x1000 + u * 0x100, 0x100, 2, e.Data});
    }
    const TELDebugData data = ModuleData(coding, fixtures);
    TELDebugScanner scanner(data);
    ASSERT_TRUE(scanner.ValidFormat());

    const TELFoundLocation kept = scanner.Find(0x1042);
    ASSERT_TRUE(kept.HasProc);
    const TELFoundLocation again = scanner.Find(0x1050);
    ASSERT_TRUE(again.HasProc);
    EXPECT_EQ(kept.ProcName.data(), again.ProcName.data());
    EXPECT_EQ(kept.UnitName.data(), again.UnitName.data());
    for (std::uint32_t offset = 0; offset < 0x1300; offset += 3) scanner.Find(offset);
    const TUnitList& units = scanner.Units();
    const TProcRec* proc = units.FindUnit(0x1042)->Procedures.FindProc(0x1042);
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(kept.ProcName, proc->Name);
    EXPECT_EQ(kept.UnitName, units.FindUnit(0x1042)->Name);
    EXPECT_EQ(kept.SourceName, u"Unit0.cpp");
    const TELFoundLocation other = scanner.Find(0x1142);
    EXPECT_EQ(other.ProcName, units.FindUnit(0x1142)->Procedures.FindProc(0x1142)->Name);
    EXPECT_NE(kept.ProcName, other.ProcName);
}

TEST(DebugELAddressIndex, EntriesStoredAlikeTakeTheirOwnUnitAndClass) {
    // Units and entries whose stored names are the same bytes share one
    // formed name; what a name takes from its unit or from the entries
    // before it stays its own: "A.Helper" loses the prefix "A." only in
    // unit A, and ".Stop" takes the class of the entry before it.
    struct TCase {
        std::string Unit;
        std::string First;  // at the unit's start
        std::string Second; // 0x40 further on
        std::string WantFirst;
        std::string WantSecond;
    };
    const TCase cases[] = {
        {"A.cpp", "TOne.Run", ".Stop", "TOne.Run", "TOne.Stop"},
        {"A.cpp", "TTwo.Run", ".Stop", "TTwo.Run", "TTwo.Stop"},
        {"A.cpp", "A.Helper", "TOne.Run", "Helper", "TOne.Run"},
        {"B.cpp", "A.Helper", ".Stop", "A.Helper", "A.Stop"},
        {"B.cpp", "TOne.Run", ".Stop", "TOne.Run", "TOne.Stop"},
    };
    const TNameCoding coding{7001};
    std::vector<TUnitFixture> fixtures;
    std::uint32_t start = 0x1000;
    for (const TCase& c : cases) {
        TBytes e;
        EntryProc1(e, 1, 1);
        PutName(e, coding, c.First);
        e.I32(1);
        Entry2(e, 0x40, 1, true);
        PutName(e, coding, c.Second);
        e.I32(1);
        fixtures.push_back(TUnitFixture{c.Unit, 1, start, 0x100, 2, e.Data});
        start += 0x100;
    }
    const TELDebugData data = ModuleData(coding, fixtures);
    TELDebugScanner scanner(data);
    ASSERT_TRUE(scanner.ValidFormat());
    start = 0x1000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Unit + " " + c.First + " " + c.Second);
        const TELFoundLocation first = scanner.Find(start + 1);
        const TELFoundLocation second = scanner.Find(start + 0x41);
        EXPECT_EQ(Utf16ToUtf8(first.ProcName), c.WantFirst);
        EXPECT_EQ(Utf16ToUtf8(second.ProcName), c.WantSecond);
        EXPECT_EQ(Utf16ToUtf8(first.UnitName), c.Unit.substr(0, 1));
        EXPECT_EQ(Utf16ToUtf8(first.SourceName), c.Unit);
        start += 0x100;
    }
    // The names of units stored alike are one text.
    EXPECT_EQ(scanner.Find(0x1001).UnitName.data(), scanner.Find(0x1101).UnitName.data());
    // And the same as the whole tables give.
    const TUnitList& units = scanner.Units();
    for (std::uint32_t offset = 0x1000; offset < start; offset += 0x20)
        EXPECT_EQ(Detail(scanner.Find(offset)), Detail(Scan(units, offset))) << offset;
}

}  // namespace
