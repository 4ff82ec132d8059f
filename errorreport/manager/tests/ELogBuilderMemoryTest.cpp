// The sections read from memory, over a fake address space: the listing's
// start search and its ends, unreadable code around the exception, the
// names of called code and of strings behind immediates, and the dump.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "EDebugInfo.h"
#include "ELogBuilder.h"
#include "ELowLevelMemory.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// An address space in which only the bytes put into the map exist. A read succeeds only if every
// byte of it is there, so a test shapes unreadable memory simply by leaving bytes out. Procedures
// have a start but no end.
class TFakeMemory : public IReportMemory {
public:
    std::map<std::uint64_t, std::uint8_t> Bytes;
    std::map<std::uint64_t, TCodeLocation> Procedures;  // start address -> location
    void Put(std::uint64_t at, std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) Bytes[at++] = b;
    }
    void Fill(std::uint64_t at, std::size_t n, std::uint8_t b) {
        for (std::size_t i = 0; i < n; ++i) Bytes[at + i] = b;
    }
    bool Read(std::uint64_t address, void* buffer, std::size_t size) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::size_t i = 0; i < size; ++i) {
            const auto it = Bytes.find(address + i);
            // Bytes before the gap have already been copied by now, so the buffer's content means
            // nothing after a false.
            if (it == Bytes.end()) return false;
            out[i] = it->second;
        }
        return true;
    }
    TCodeLocation Locate(std::uint64_t address) override {
        // Finds the last procedure that starts at or below the address. With starts at A - 70 and
        // A - 2, address A - 3 belongs to the first and A - 2 to the second; anything below A - 70
        // gets an empty location.
        auto it = Procedures.upper_bound(address);
        if (it == Procedures.begin()) return {};
        return std::prev(it)->second;
    }
};

TCodeLocation Proc(std::u16string unit, std::u16string name, int line) {
    TCodeLocation l;
    l.HasProcedure = true;
    l.UnitName = std::move(unit);
    l.ProcedureName = std::move(name);
    l.LineNumber = line;
    l.LineOffset = 0;
    return l;
}

// The addresses of the listing's instruction lines.
std::vector<std::uint64_t> ListedAddresses(const std::u16string& text) {
    std::vector<std::uint64_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(u"\r\n", at);
        const std::u16string line = text.substr(at, end - at);
        at = end + 2;
        // An instruction line has eight hex digits followed by two blanks. Heading lines start
        // with a semicolon and the caption lines lack the blanks at that place, so both are passed
        // over.
        if (line.size() > 10 && line.substr(8, 2) == u"  " && line[0] != u';')
            out.push_back(std::stoull(Utf16ToUtf8(line.substr(0, 8)), nullptr, 16));
    }
    return out;
}

// Both ends are included: Range(A - 50, A, 5) gives eleven addresses.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to, std::uint64_t step = 1) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t a = from; a <= to; a += step) v.push_back(a);
    return v;
}

constexpr std::uint64_t A = 0x401100;

std::u16string Listing(TFakeMemory& m) {
    // The columns for four-byte pointers give the eight-digit addresses that ListedAddresses
    // expects, on any host.
    return AssemblerSectionFromMemory(m, u"Assembler Information", A, u"<-- EXCEPTION", ReportColumns(4), false);
}

TEST(AssemblerFromMemory, StartSearchAndEnds) {
    struct Case {
        const char* Name;
        std::function<void(TFakeMemory&)> Setup;
        std::vector<std::uint64_t> Expected;
    };
    const Case cases[] = {
        {"ten one-byte instructions before, a return after",
         [](TFakeMemory& m) {
             m.Fill(A - 70, 70, 0x90);
             m.Put(A, {0xA1, 0, 0, 0, 0});  // mov eax,[0]
             m.Fill(A + 5, 5, 0x90);
             m.Put(A + 10, {0xC3});
             // The code after the return is readable, so the listing ends because of the return
             // and not for lack of bytes.
             m.Fill(A + 11, 80, 0x90);
         },
         [] {
             // Ten one-byte instructions lead up to A. The one at A is five bytes long, so the
             // next address is A + 5, and the return at A + 10 is still listed.
             auto v = Range(A - 10, A);
             for (auto a : Range(A + 5, A + 10)) v.push_back(a);
             return v;
         }()},
        {"five-byte instructions from 70 back: the first four dropped",
         [](TFakeMemory& m) {
             // Fourteen instructions fit into the 70 bytes, and the last ten are kept, from A - 50
             // on. The operand bytes are valid one-byte instructions themselves, so decoding from
             // a wrong start would show up as different addresses.
             for (std::uint64_t a = A - 70; a < A; a += 5) m.Put(a, {0xB8, 0x90, 0x90, 0x90, 0x90});
             m.Put(A, {0x90, 0xC3, 0x90, 0x90});
         },
         [] {
             auto v = Range(A - 50, A, 5);
             v.push_back(A + 1);
             return v;
         }()},
        {"unreadable memory before: the start moves up",
         [](TFakeMemory& m) {
             m.Fill(A - 3, 3, 0x90);
             // The return with an operand, three bytes long, ends the listing just like the plain
             // one.
             m.Put(A, {0x90, 0xC2, 0x04, 0x00});
         },
         {A - 3, A - 2, A - 1, A, A + 1}},
        {"ten instructions after the exception at most",
         [](TFakeMemory& m) { m.Fill(A, 40, 0x40); },  // inc eax
         Range(A, A + 10)},
        {"the end stops at unreadable memory",
         [](TFakeMemory& m) { m.Fill(A, 4, 0x90); },
         Range(A, A + 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeMemory m;
        c.Setup(m);
        const std::u16string text = Listing(m);
        EXPECT_EQ(ListedAddresses(text), c.Expected) << Utf16ToUtf8(text);
        EXPECT_NE(text.find(u"00401100  "), std::u16string::npos);
        EXPECT_NE(text.find(u"; <-- EXCEPTION\r\n"), std::u16string::npos);
    }
}

TEST(AssemblerFromMemory, UnreadableExceptionAddressGivesNoSection) {
    TFakeMemory m;
    // Readable code in front of the exception doesn't help. The last case of the test above has
    // exactly four bytes at A and does get a listing.
    m.Fill(A - 70, 70, 0x90);
    m.Fill(A, 3, 0x90);  // only 3 of the 4 bytes at A
    EXPECT_EQ(Listing(m), u"");
}

TEST(AssemblerFromMemory, HeadingsCutAtTheLastProcedureBeforeTheException) {
    TFakeMemory m;
    m.Fill(A - 70, 70, 0x90);
    m.Fill(A, 3, 0x90);
    m.Put(A + 3, {0xC3});
    m.Procedures[A - 70] = Proc(u"Other.cpp", u"Before", 10);
    // Ten instructions back would be A - 10, inside Before. The listing is cut to start at A - 2,
    // where the procedure holding the exception begins.
    m.Procedures[A - 2] = Proc(u"Unit1.cpp", u"Crash", 20);
    const std::u16string text = Listing(m);
    // Listing starts at the heading of the procedure that holds A.
    EXPECT_EQ(text.find(u"Assembler Information:\r\n"), 0u);
    // The unit is shown without its .cpp ending.
    EXPECT_NE(text.find(u"\r\n; Unit1.Crash (Line=20 - Offset=0)\r\n; "), std::u16string::npos) << Utf16ToUtf8(text);
    EXPECT_EQ(text.find(u"Before"), std::u16string::npos);
    EXPECT_EQ(ListedAddresses(text), Range(A - 2, A + 3));
}

TEST(AssemblerFromMemory, NamesOfCalledCodeAndOfStrings) {
    TFakeMemory m;
    m.Put(A, {0xB9, 0x00, 0x20, 0x40, 0x00});  // mov ecx,$00402000
    // The displacement counts from the next instruction, A + 10 = 0x40110A; adding 0xEF6 gives
    // 0x402000.
    m.Put(A + 5, {0xE8, 0xF6, 0x0E, 0x00, 0x00});  // call A + 10 + 0xEF6 = 0x402000 ... see below
    m.Put(A + 10, {0xC3});
    // The same bytes are read in two ways: as the letters 'ab', and as one UTF-16 unit, 0x6261
    // with the low byte first. The two zeros end the string in both readings. The address is also
    // the start of Helper.Go, which names the call target.
    m.Put(0x402000, {'a', 'b', 0, 0});
    m.Procedures[0x402000] = Proc(u"Helper.cpp", u"Go", 5);
    const std::u16string text = Listing(m);
    EXPECT_NE(text.find(u"; ANSI: 'ab'; UNICODE: '\u6261'"), std::u16string::npos) << Utf16ToUtf8(text);
    EXPECT_NE(text.find(u"Helper.Go"), std::u16string::npos) << Utf16ToUtf8(text);
}

TEST(CpuDumpFromMemory, ValueSourceAndCodeReadability) {
    struct Case {
        const char* Name;
        bool StackReadable, CodeReadable, WithDump;
        bool Written;
    };
    const Case cases[] = {
        {"live stack and code", true, true, false, true},
        {"copy taken at capture, live stack gone", false, true, true, true},
        {"no stack", false, true, false, false},
        {"code not readable", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeMemory m;
        const std::uint64_t sp = 0x12FF00;
        if (c.StackReadable)
            for (int k = 0; k < 16; ++k) m.Put(sp + 4 * k, {std::uint8_t(k), 0x10, 0x20, 0x30});
        // The code part needs all 256 bytes; a single missing one leaves the dump unwritten.
        if (c.CodeReadable) m.Fill(A, 256, 0x90); else m.Fill(A, 255, 0x90);
        // Sixteen stack values of four bytes, filled with a byte that can't be mistaken for the
        // live stack.
        std::vector<std::uint8_t> dump(64, 0xEE);
        TCpuSectionData d;
        d.ExceptionAddress = A;
        d.StackPoint = sp - 0x40;
        FillCpuDump(m, d, ReportColumns(4), true, sp, c.WithDump ? &dump : nullptr);
        EXPECT_EQ(d.DumpReadable, c.Written);
        EXPECT_EQ(d.StackBase, sp);  // the context's stack pointer is higher than the stack point
        if (!c.Written) continue;
        // Value number 3 was stored as the bytes 03 10 20 30, which read low byte first give
        // 0x30201003. With a captured copy the value comes from there.
        EXPECT_EQ(*d.StackValues[3], c.WithDump ? 0xEEEEEEEEu : 0x30201003u);
        EXPECT_EQ(*d.CodeBytes[255], 0x90);
    }
}

// ---- the listing's names from the debug-information registry ----

// One module at 0x10000000: below its 0x2000 code named only by an export
// ("Exported" at 0x1000, no line), from 0x2000 on a procedure with lines.
class TLocateModuleHost final : public IDebugInfoHost {
public:
    static constexpr std::uintptr_t kBase = 0x10000000;
    std::uintptr_t ModuleOfAddress(std::uintptr_t address) override {
        // The module covers 0x10000 bytes from kBase; every other address belongs to no module.
        return address >= kBase && address < kBase + 0x10000 ? kBase : 0;
    }
    bool IsLoadedModule(std::uintptr_t module) override { return module == kBase; }
    std::u16string ModuleFileName(std::uintptr_t module) override {
        return module == kBase ? u"C:\\sys\\system.dll" : u"";
    }
    bool ModuleType(std::uintptr_t module, TModuleType& type) override {
        type = mtLibrary;
        return module == kBase;
    }
    void Lock() override {}
    void Unlock() override {}
    void BeginWrite() override {}
    void EndWrite() override {}
    void TagBlock(void*, const char*) override {}
};

class TLocateSource final : public TELDebugInfoSource {
public:
    using TELDebugInfoSource::TELDebugInfoSource;
    bool InitializeSource() override { return true; }
    bool GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) override {
        info = TELLocationInfo{};
        const std::uintptr_t r = addr - FModule;
        if (r < 0x1000) return false;
        info.Address = addr;
        info.DebugInfo = this;
        if (r < 0x2000) {
            // as the export table answers: a name, no line, the line offset not known
            info.UnitName = u"system";
            info.ProcedureName = u"Exported";
            info.OffsetFromProcName = std::int32_t(r - 0x1000);
            // An unknown line offset is marked by -1 here and has to come out of Locate as 0.
            info.ProcOffsetLine = -1;
            return true;
        }
        info.UnitName = u"Main";
        info.SourceName = u"Main.cpp";
        info.ProcedureName = u"Proc";
        info.OffsetFromProcName = std::int32_t(r - 0x2000);
        info.LineNumber = 40 + info.OffsetFromProcName / 16;
        return true;
    }
};

const TELDebugInfoSourceClass kLocateSourceClass{
    "locate", false, [](std::uintptr_t m) -> std::unique_ptr<TELDebugInfoSource> {
        return std::make_unique<TLocateSource>(m);
    }};

class TNoMemory final : public TMemoryReader {
public:
    TNoMemory() : TMemoryReader(int(sizeof(void*))) {}
    // Every read fails, so the names found by Locate can only come from the registered
    // debug-information source.
    bool Read(std::uintptr_t, void*, std::size_t) const noexcept override { return false; }
    bool IsReadable(std::uintptr_t, std::size_t) const noexcept override { return false; }
    bool IsExecutable(std::uintptr_t, std::size_t) const noexcept override { return false; }
};

TEST(AssemblerFromMemory, ProcedureHeadingsCountLinesFromTheProcedureStartAndNeverBelowZero) {
    TLocateModuleHost host;
    SetDebugInfoHost(&host);
    // Both lists are emptied first, so that the source registered below is the only one that can
    // answer.
    FreeDebugInfoList();
    FreeDebugInfoSourceClasses();
    RegisterDebugInfoSourceClass(&kLocateSourceClass);
    struct Case {
        const char* Name;
        std::uintptr_t Offset;
        bool HasProcedure;
        std::int32_t Line, LineOffset;
    };
    const Case cases[] = {
        {"a routine named by its export: no line, no lines from its start", 0x1234, true, 0, 0},
        {"the export's own start", 0x1000, true, 0, 0},
        {"a procedure with lines: lines from its first", 0x2040, true, 44, 4},
        {"before every name", 0x800, false, 0, 0},
    };
    TNoMemory reader;
    TReportMemory memory(reader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCodeLocation loc = memory.Locate(TLocateModuleHost::kBase + c.Offset);
        // The checks are EXPECTs, which let the test run on to its clean-up even after a mismatch.
        EXPECT_EQ(loc.HasProcedure, c.HasProcedure);
        EXPECT_EQ(loc.LineNumber, c.Line);
        EXPECT_EQ(loc.LineOffset, c.LineOffset);
    }
    FreeDebugInfoList();
    FreeDebugInfoSourceClasses();
    // The host is a local object, so the global pointer to it is cleared before it goes out of
    // scope, after the lists have been freed.
    SetDebugInfoHost(nullptr);
}

}  // namespace
