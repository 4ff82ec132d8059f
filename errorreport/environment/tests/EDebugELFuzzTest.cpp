// Bounded fuzzing of the library's debug data (natively, under the address
// and undefined-behaviour sanitizers): for every version band a container
// and a side file built from the format's tables are damaged (random bytes,
// extreme 32-bit values, truncation) and read whole: the container through
// LoadELData, the debug bytes and the side file through the scanner's
// validation, table build and lookups (the address index giving the scans'
// records at every edge). A damaged input may be refused with
// one of the library's exceptions; nothing may crash, read outside the
// data, or run away in time or memory.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "EDebugEL.h"
#include "ELDataFixture.h"
#include "Exception.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::eldfixture;

namespace {

constexpr int kRunsPerSeed = 1200;
// Each appended block builds an options object: fewer runs.
constexpr int kAppendedRuns = 100;

std::string DebugTable(std::uint16_t version, bool plain) {
    const TNameCoding c{version, plain};
    TBytes e;
    EntryProc1(e, 1, 1);
    if (version >= 502) {  // continued names from 502 on
        PutNamePiece(e, c, "TGain", true);
        PutNamePiece(e, c, "Apply");
    } else {
        PutName(e, c, "TGain.Apply");
    }
    if (version >= 7000) e.I32(3);
    Entry1(e, 7, 2);
    Entry2(e, 100, 20, true);
    PutName(e, c, ".Reset");
    if (version >= 7000) e.I32(2);
    Entry4Fields(e, 3000, 600, false);
    e.U32(0xFFEFFFEB);
    if (version >= 7000)
        e.I32(4).I32(9);
    else
        e.U16(4).U16(9);
    Entry1(e, 2, 1);
    return UnitTable(c, {TUnitFixture{"src/gain.cpp|gain", 10, 0x100, 0, 2, e.Data},
                         TUnitFixture{"Main", 1, 0x9000, 0x40, 0, std::string(3, '\0')}});
}

void Mutate(std::string& bytes, std::mt19937& random) {
    if (bytes.empty()) return;
    switch (random() % 4) {
        case 0:
            for (int i = int(random() % 4); i >= 0; --i) bytes[random() % bytes.size()] = char(random());
            break;
        case 1: {
            static constexpr std::uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFEFFFEB, 0x10000};
            const std::uint32_t v = extremes[random() % std::size(extremes)];
            const std::size_t at = random() % bytes.size();
            for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) bytes[at + i] = char(v >> (8 * i));
            break;
        }
        case 2:
            bytes.resize(random() % bytes.size());
            break;
        default:
            bytes[random() % bytes.size()] ^= char(1u << (random() % 8));
    }
}

// Damaged tables can overlap, run out of order or wrap: the address index
// must still give, at every record's edges, the records of the scans.
void ExpectIndexEqualsScans(TELDebugScanner& scanner) {
    const TUnitList* units = nullptr;
    try {
        units = &scanner.Units();
    } catch (const EInvalidDebugInformation&) {
        // Refused once; after that the tables are empty.
        EXPECT_TRUE(scanner.Units().Items().empty());
        return;
    }
    std::vector<std::uint32_t> offsets{0, 0xFFFFFFFF};
    const auto edges = [&](std::uint32_t addr, std::uint32_t size) {
        for (std::uint32_t at : {addr, static_cast<std::uint32_t>(addr + size)})
            offsets.insert(offsets.end(), {at - 1, at, at + 1});
    };
    for (const TUnitRec& u : units->Items()) {
        edges(u.Addr, u.Size);
        for (const TProcRec& p : u.Procedures.Items()) {
            edges(p.Addr, p.Size);
            for (const TLineRec& l : p.Lines.Items()) edges(l.Addr, l.Size);
        }
    }
    for (const std::uint32_t offset : offsets) {
        const TELFoundLocation got = scanner.Find(offset);
        const PUnitRec unit = units->FindUnit(offset);
        const PProcRec proc = unit ? unit->Procedures.FindProc(offset) : nullptr;
        const PLineRec line = proc ? proc->Lines.FindLine(offset) : nullptr;
        ASSERT_EQ(got.HasUnit, unit != nullptr) << offset;
        if (unit) {
            ASSERT_EQ(got.UnitName, unit->Name) << offset;
            ASSERT_EQ(got.SourceName, unit->FileName) << offset;
            ASSERT_EQ(got.UnitAddr, unit->Addr) << offset;
            ASSERT_EQ(got.UnitSize, unit->Size) << offset;
        }
        ASSERT_EQ(got.HasProc, proc != nullptr) << offset;
        if (proc) {
            ASSERT_EQ(got.ProcName, proc->Name) << offset;
            ASSERT_EQ(got.ProcAddr, proc->Addr) << offset;
            ASSERT_EQ(got.ProcSize, proc->Size) << offset;
        }
        ASSERT_EQ(got.HasLine, line != nullptr) << offset;
        if (line) {
            ASSERT_EQ(got.LineNo, line->No) << offset;
            ASSERT_EQ(got.LineAddr, line->Addr) << offset;
            ASSERT_EQ(got.LineSize, line->Size) << offset;
        }
    }
}

// Everything a lookup can do with the tables.
void Exercise(TELDebugScanner& scanner) {
    if (!scanner.ValidFormat()) return;
    ExpectIndexEqualsScans(scanner);
    for (std::uint32_t offset : {0u, 0x101u, 0x180u, 0x9000u, 0x9010u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        try {
            std::int32_t o = 0;
            scanner.ModuleNameFromAddr(offset);
            scanner.SourceNameFromAddr(offset);
            scanner.ModuleStartFromAddr(offset);
            scanner.ProcNameFromAddr(offset, o);
            scanner.LineNumberFromAddr(offset, o);
        } catch (const EInvalidDebugInformation&) {
            // Damaged tables are refused as invalid, and only so.
        }
    }
}

TEST(DebugELFuzz, DamagedContainersAndSideFilesOfEveryVersionBand) {
    std::mt19937 random(20261213);
    const std::uint16_t versions[] = {422, 423, 449, 450, 500, 502, 600, 6999, 7000, 7001};
    for (std::uint16_t stored : versions) {
        const std::uint16_t v = stored == 600 ? 6000 : stored;
        TContainerFixture f;
        f.Version = stored;
        f.Routines = std::string(9, '\x02');
        f.Debug = DebugTable(v, false);
        const std::string container = Container(f);
        const std::string side = SideFile(v, u"Midlark", DebugTable(v, true), stored % 2 == 0);
        for (int run = -1; run < kRunsPerSeed; ++run) {
            std::string bytes = container;
            if (run >= 0) Mutate(bytes, random);
            TMemoryStream stream(bytes);
            TELDebugData data;
            data.HasModuleInfo = true;
            data.ModuleName = u"Midlark";
            TELDataHandlers h;
            h.SetOptions = [](TStream& s, std::uint16_t version, bool) {
                if (version < 500) {
                    char skip[7];
                    s.Read(skip, sizeof skip);
                }
            };
            h.AskPassword = [&](std::uintptr_t, std::uint32_t code) {
                return data.IsValidEncryptPassword = IsValidEncryptedMagic(code, u"");
            };
            h.LoadDebugInfo = [&](TStream& s, std::int32_t size) {
                data.Stream.resize(std::size_t(size));
                s.ReadBuffer(data.Stream.data(), size);
            };
            bool flag = false;
            double date = 0;
            try {
                LoadELData(stream, 0x10000000, h, data.EmberVersion, date, flag);
            } catch (const Exception&) {
                EXPECT_GE(run, 0) << "the undamaged seed of " << stored << " was refused";
                continue;
            }
            TELDebugScanner scanner(data);
            if (run < 0) {
                // The undamaged seed resolves.
                std::int32_t offset = 0;
                EXPECT_EQ(scanner.ProcNameFromAddr(0x102, offset), u"TGain.Apply") << stored;
                EXPECT_EQ(offset, 1);
            }
            Exercise(scanner);
        }
        for (int run = 0; run < kRunsPerSeed; ++run) {
            TELDebugData data;
            data.Stream = side;
            Mutate(data.Stream, random);
            TELDebugScanner scanner(data);
            Exercise(scanner);
        }
    }
}

TEST(DebugELFuzz, DamagedAppendedBlocks) {
    // A module file's tail: a block of each version band (its options stand
    // in as bytes the options reader refuses or reads), its length and a
    // signature; damaged, it must be refused or read, never read outside.
    std::mt19937 random(20261214);
    for (std::uint16_t v : {449, 600, 6000, 6999, 7000, 7001}) {
        TBytes file;
        file.Raw("MZ-module-bytes");
        TBytes block;
        block.U16(v).F64(45000).Raw(std::string(40, '\x01')).I32(5).Raw("debug");
        file.Raw(block.Data).I32(std::int32_t(block.Size())).U32(0x100FAB10);
        for (int run = -1; run < kAppendedRuns; ++run) {
            std::string bytes = file.Data;
            if (run >= 0) Mutate(bytes, random);
            TMemoryStream stream(bytes);
            std::uint16_t version = 0;
            double date = 0;
            std::string debug;
            const bool read = LoadAppendedELData(stream, nullptr, version, date, debug);
            // From 7000 on the block is never read (its options run to the end).
            EXPECT_TRUE(!read || version < 7000) << version;
            EXPECT_FALSE(run < 0 && v >= 7000 && read) << v;
        }
    }
}

}  // namespace
