// The debug-information registry over a fake process (modules by range,
// file names and kinds) and fake source classes: which source answers,
// how often a module is probed, the completion of a location record and
// the location text in both pointer widths.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "EDebugInfo.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

// One entry in the fake process. The module's base address is not stored here: it is the key of
// the map in TFakeHost.
struct TFakeModule {
    std::uintptr_t Size;
    std::u16string Name;
    TModuleType Type;
};

// Stands in for the operating system's module list. A test edits Modules directly, so it can
// change what is loaded between two lookups without touching real modules.
class TFakeHost final : public IDebugInfoHost {
public:
    std::map<std::uintptr_t, TFakeModule> Modules;
    std::uintptr_t ModuleOfAddress(std::uintptr_t address) override {
        // The range is half-open: with base 0x400000 and size 0x10000, 0x40FFFF belongs to the
        // module and 0x410000 does not. Ranges must not overlap, or the lowest base would win.
        for (const auto& [base, module] : Modules)
            if (address >= base && address < base + module.Size) return base;
        // Zero means no module, so no fake module may be placed at base 0.
        return 0;
    }
    // Expects a base address; an address inside the module is not found.
    bool IsLoadedModule(std::uintptr_t module) override { return Modules.count(module) != 0; }
    std::u16string ModuleFileName(std::uintptr_t module) override {
        const auto it = Modules.find(module);
        return it == Modules.end() ? std::u16string() : it->second.Name;
    }
    // For an unknown base the result is false and the output argument keeps whatever the caller
    // put there.
    bool ModuleType(std::uintptr_t module, TModuleType& type) override {
        const auto it = Modules.find(module);
        if (it == Modules.end()) return false;
        type = it->second.Type;
        return true;
    }
    // The locking and tagging calls can be empty because these tests use a single thread and do
    // not check block tags.
    void Lock() override {}
    void Unlock() override {}
    void BeginWrite() override {}
    void EndWrite() override {}
    void TagBlock(void*, const char*) override {}
};

// The file-name hook is a plain function pointer and cannot carry an object, so the current host
// is reached through this global. It is valid only between SetUp and TearDown.
TFakeHost* gFake = nullptr;
std::u16string FakeFileName(std::uintptr_t module) { return gFake ? gFake->ModuleFileName(module) : u""; }

// What each fake class did, in order: "<class>:<module hex>".
std::vector<std::string> gProbes;

// A source that knows procedures by address: "Proc" at the module's
// 0x2000 with line 40, every address after it with line 40 + (bytes / 16).
template <int Kind>
class TFakeSource final : public TELDebugInfoSource {
public:
    using TELDebugInfoSource::TELDebugInfoSource;
    // Kind is the index into this table, so a new Kind needs a name here as well as its behaviour
    // in the methods below.
    static constexpr const char* kNames[] = {"exact", "guess", "throws", "refuses", "fails"};
    bool InitializeSource() override {
        // Logged before the outcome is decided, so that a probe that throws or refuses is counted
        // too. The base is written in decimal: 0x400000 appears as 4194304 and 0x10000000 as
        // 268435456.
        gProbes.push_back(std::string(kNames[Kind]) + ":" + std::to_string(FModule));
        if (Kind == 2) throw std::runtime_error("damaged data");
        return Kind != 3;
    }
    bool GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) override {
        // Clearing the record first means that neither a refusal nor the exception of Kind 4
        // leaves fields from an earlier lookup in it.
        info = TELLocationInfo{};
        if (Kind == 4) throw std::runtime_error("damaged table");
        // Addresses in the module's first 0x2000 bytes have no procedure. This gives tests an
        // address that lies in a module but gets no answer from its source.
        if (addr < FModule + 0x2000) return false;
        info.Address = addr;
        info.ProcedureName = Kind == 1 ? u"Guessed" : u"Proc";
        info.OffsetFromProcName = std::int32_t(addr - FModule - 0x2000);
        info.LineNumber = 40 + info.OffsetFromProcName / 16;
        info.SourceName = u"Main.cpp";
        info.UnitName = u"Main";
        info.DebugInfo = this;
        return true;
    }
};

// Each Kind yields one object with a fixed address, which the tests pass to register and
// unregister the class. The second field marks Kind 1 as the heuristic one; the last creates a
// source for a module base without initializing it.
template <int Kind>
const TELDebugInfoSourceClass kFakeClass{TFakeSource<Kind>::kNames[Kind], Kind == 1,
                                          [](std::uintptr_t m) -> std::unique_ptr<TELDebugInfoSource> {
                                              return std::make_unique<TFakeSource<Kind>>(m);
                                          }};

class DebugInfoRegistry : public ::testing::Test {
protected:
    // The registry is global, so a test starts by dropping what an earlier one registered or
    // cached. Without that, a cached source would hide probes that the tests count.
    void SetUp() override {
        // Two modules of different type, far enough apart that the base in a probe entry tells
        // which one was asked for.
        Host.Modules = {{0x400000, {0x10000, u"C:\\App\\Midlark.exe", mtProgram}},
                        {0x10000000, {0x10000, u"C:\\App\\Plugin.dll", mtLibrary}}};
        gFake = &Host;
        SetDebugInfoHost(&Host);
        DebugInfoModuleFileNameHook = &FakeFileName;
        gProbes.clear();
        FreeDebugInfoList();
        FreeDebugInfoSourceClasses();
    }
    // Host dies with the fixture, so the pointers to it held by the registry and gFake must be
    // withdrawn here. The lists are freed while the host is still installed.
    void TearDown() override {
        FreeDebugInfoList();
        FreeDebugInfoSourceClasses();
        SetDebugInfoHost(nullptr);
        DebugInfoModuleFileNameHook = nullptr;
        gFake = nullptr;
    }
    TFakeHost Host;
};

// Lists the classes in the order they are held. A class list that does not exist gives an empty
// result instead of a null access.
std::vector<std::string> RegisteredNames() {
    std::vector<std::string> names;
    if (TDebugInfoSourceClasses* classes = DebugInfoSourceClasses())
        for (const TELDebugInfoSourceClass* c : *classes) names.push_back(c->Name);
    return names;
}

// The heuristic class is registered first on purpose. The single probe entry shows that it is not
// even initialized once the exact source has accepted the module.
TEST_F(DebugInfoRegistry, ExactSourcesAnswerBeforeHeuristicOnesWhateverTheRegistrationOrder) {
    RegisterDebugInfoSourceClass(&kFakeClass<1>);
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    TELLocationInfo info;
    ASSERT_TRUE(FindLocationInfo(0x402010, info));
    EXPECT_EQ(info.ProcedureName, u"Proc");
    EXPECT_EQ(gProbes, (std::vector<std::string>{"exact:4194304"}));
}

TEST_F(DebugInfoRegistry, RegisteringTwiceKeepsOneEntryAndFirstDoesNotMoveAPresentClass) {
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    RegisterDebugInfoSourceClass(&kFakeClass<1>);
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    // This class is already present, so asking for first place changes nothing; "refuses" below is
    // new and does go to the front.
    RegisterDebugInfoSourceClassFirst(&kFakeClass<1>);
    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"exact", "guess"}));
    RegisterDebugInfoSourceClassFirst(&kFakeClass<3>);
    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"refuses", "exact", "guess"}));
    TELDebugInfoList::UnRegisterDebugInfoSource(&kFakeClass<0>);
    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"refuses", "guess"}));
}

// A refusal is remembered by keeping an empty source for the module. Later rounds find that source
// and do not go through the classes again, hence one probe for three lookups.
TEST_F(DebugInfoRegistry, AModuleNothingServesIsProbedOnceAndAnswersAddressOnly) {
    RegisterDebugInfoSourceClass(&kFakeClass<3>);
    for (int round = 0; round < 3; ++round) {
        TELLocationInfo info;
        EXPECT_FALSE(FindLocationInfo(0x402010, info));
        EXPECT_EQ(info.Address, 0x402010u);
        EXPECT_EQ(info.ProcedureName, u"");
        EXPECT_EQ(info.DebugInfo, nullptr);
        // The lookup returns false, yet the record is still completed from the host. A false
        // result therefore does not mean an empty record.
        EXPECT_EQ(info.DebugDetail, ddModule);  // completed: the module is known
    }
    EXPECT_EQ(gProbes, (std::vector<std::string>{"refuses:4194304"}));
    ASSERT_EQ(DebugInfoList()->Count(), 1u);
    EXPECT_NE(dynamic_cast<TEmptyDebugInfoSource*>(DebugInfoList()->Items(0)), nullptr);
}

// An exception during initialization counts as a refusal, and the search moves on to the next
// class. The second round reuses the cached source, so neither class is probed again.
TEST_F(DebugInfoRegistry, ASourceThatFailsWhileLoadingIsRefusedOnceAndTheNextClassServes) {
    RegisterDebugInfoSourceClass(&kFakeClass<2>);
    RegisterDebugInfoSourceClass(&kFakeClass<1>);
    for (int round = 0; round < 2; ++round) {
        TELLocationInfo info;
        ASSERT_TRUE(FindLocationInfo(0x402010, info));
        EXPECT_EQ(info.ProcedureName, u"Guessed");
    }
    EXPECT_EQ(gProbes, (std::vector<std::string>{"throws:4194304", "guess:4194304"}));
}

TEST_F(DebugInfoRegistry, AFailureOnlyForOneModuleLeavesTheOthersServed) {
    RegisterDebugInfoSourceClass(&kFakeClass<2>);
    TELLocationInfo info;
    EXPECT_FALSE(FindLocationInfo(0x402010, info));
    // The same class is tried afresh for the second module: a failure is remembered per module and
    // does not disqualify the class.
    EXPECT_FALSE(FindLocationInfo(0x10002010, info));
    EXPECT_EQ(info.ModuleName, u"C:\\App\\Plugin.dll");
    EXPECT_EQ(gProbes, (std::vector<std::string>{"throws:4194304", "throws:268435456"}));
}

// Here the source loads and the lookup itself throws. Unlike a plain miss, which ends at ddModule,
// the result keeps just the address: no module name and ddNone.
TEST_F(DebugInfoRegistry, AFailingLookupLeavesTheAddressOnly) {
    RegisterDebugInfoSourceClass(&kFakeClass<4>);
    TELLocationInfo info;
    info.UnitName = u"stale";
    EXPECT_FALSE(FindLocationInfo(0x402010, info));
    EXPECT_EQ(info.Address, 0x402010u);
    EXPECT_EQ(info.UnitName, u"");
    EXPECT_EQ(info.ModuleName, u"");
    EXPECT_EQ(info.DebugDetail, ddNone);
    EXPECT_EQ(GetUnitInfo(0x402010), u"");
    // The width follows the pointer size of the build. The module name takes a field of 12
    // characters, blank here, so that columns stay aligned.
    EXPECT_EQ(GetLocationInfoStr(0x402010), sizeof(void*) == 8
                                                ? u"(0000000000000000){            } [0000000000402010]"
                                                : u"(00000000){            } [00402010]");
}

TEST_F(DebugInfoRegistry, AnAddressOutsideEveryModuleGivesTheAddressAndItsText) {
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    TELLocationInfo info;
    EXPECT_FALSE(FindLocationInfo(0x20, info));
    EXPECT_EQ(info.Module, 0u);
    EXPECT_EQ(info.DebugDetail, ddNone);
    // With no module there is nothing to create a source for, so no class is asked.
    EXPECT_TRUE(gProbes.empty());
    EXPECT_EQ(LocationInfoToStr(info, false, true, false, false, true, true, 8), u"(00000000) [00000020]");
}

// A cached source is tied to the module's file name as well as its base. Renaming the entry
// imitates one library unloaded and another loaded at the same address; keeping the old source
// would name procedures of the wrong file.
TEST_F(DebugInfoRegistry, ALibraryReplacedAtTheSameBaseGetsANewSource) {
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    TELLocationInfo info;
    ASSERT_TRUE(FindLocationInfo(0x10002000, info));
    EXPECT_EQ(info.BinaryFileName, u"C:\\App\\Plugin.dll");
    Host.Modules[0x10000000].Name = u"C:\\App\\Other.dll";
    ASSERT_TRUE(FindLocationInfo(0x10002000, info));
    EXPECT_EQ(info.ModuleName, u"C:\\App\\Other.dll");
    EXPECT_EQ(gProbes, (std::vector<std::string>{"exact:268435456", "exact:268435456"}));
    // The name differs only in case: still the same module.
    Host.Modules[0x10000000].Name = u"c:\\app\\OTHER.DLL";
    // The comparison ignores case, so the probe count stays at two. A case-sensitive one would
    // reload the source here.
    ASSERT_TRUE(FindLocationInfo(0x10002000, info));
    EXPECT_EQ(gProbes.size(), 2u);
}

TEST_F(DebugInfoRegistry, EntriesAndUnitsComeFromTheAnsweringSource) {
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    TEmberDebugInfo entry;
    entry.CustomMsg = u"left over";
    EXPECT_TRUE(FillDebugInfo(0x402040, 7, false, entry, true));
    EXPECT_EQ(entry.Location.LineNumber, 44);
    EXPECT_EQ(entry.Location.ProcOffsetLine, 4);  // the procedure starts on line 40
    EXPECT_EQ(entry.ThreadID, 7u);
    EXPECT_TRUE(entry.ErrorLine);
    EXPECT_FALSE(entry.RunningThread);
    EXPECT_EQ(entry.CustomMsg, u"");
    EXPECT_EQ(GetUnitInfo(0x402040), u"Main");
    EXPECT_EQ(GetUnitInfo(0x20), u"");

    TEmberDebugInfo other;
    // 0x401000 lies below the fake source's first procedure at 0x402000, so the lookup fails but
    // the module is still recorded.
    EXPECT_FALSE(FindDebugInfo(0x401000, other));  // in the module, before any procedure
    EXPECT_EQ(other.Location.DebugDetail, ddModule);
    EXPECT_TRUE(other.RunningThread);
}

// The flag is set before the registration, which must then create no class list; the lookup must
// create no source list either.
TEST_F(DebugInfoRegistry, NothingIsMadeOnceTheLibraryShutsDown) {
    LibraryShuttingDown = true;
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    TELLocationInfo info;
    EXPECT_FALSE(FindLocationInfo(0x402010, info));
    // The flag is global and would spoil later tests if left set. Reading both lists after the
    // reset shows that they were really not made, as SetUp had freed them.
    LibraryShuttingDown = false;
    EXPECT_EQ(DebugInfoList(), nullptr);
    EXPECT_EQ(DebugInfoSourceClasses(), nullptr);
    EXPECT_EQ(info.ModuleName, u"C:\\App\\Midlark.exe");
}

// No source class is registered, so what is filled in comes from the record's own text and the
// module data of the host.
TEST_F(DebugInfoRegistry, RecordsAreCompletedStepByStep) {
    struct Case {
        const char* Name;
        TELLocationInfo In;
        TELLocationInfo Out;  // the fields compared below
    };
    // Fields not passed keep their defaults. No line number is set, so the cases stay below
    // ddSourceCode.
    const auto loc = [](std::uintptr_t address, std::u16string unit, std::u16string cls, std::u16string proc,
                        std::u16string source) {
        TELLocationInfo i;
        i.Address = address;
        i.UnitName = std::move(unit);
        i.ClassName = std::move(cls);
        i.ProcedureName = std::move(proc);
        i.SourceName = std::move(source);
        return i;
    };
    // The split depends on what is known. Without a unit, "Main.TForm1.Button1Click" gives its
    // first part to the unit and its last to the method. With the unit known, the text before the
    // last dot is the class, so "ns::C::m" becomes "ns.C" and "m". A name equal to the unit
    // becomes "Initialization" unless the source is a C or C++ file or another class is given.
    const Case cases[] = {
        {"address only", loc(0x401234, u"", u"", u"", u""), loc(0x401234, u"", u"", u"", u"")},
        {"unit, class and method in one name", loc(0x401234, u"", u"", u"Main.TForm1.Button1Click", u""),
         loc(0x401234, u"Main", u"TForm1", u"Button1Click", u"Main.pas")},
        {"parts are trimmed", loc(0x401234, u"", u"", u" Main . Run ", u""), loc(0x401234, u"Main", u"", u"Run", u"Main.pas")},
        {"C++ scopes become dots, the namespace goes with the class", loc(0x401234, u"Main", u"", u"ns::C::m", u"Main.cpp"),
         loc(0x401234, u"Main", u"ns.C", u"m", u"Main.cpp")},
        {"a qualified name splits at its last dot",
         loc(0x401234, u"ClientServer", u"", u"tolvane.converter.TClientServer.AcceptLoop", u"ClientServer.cpp"),
         loc(0x401234, u"ClientServer", u"tolvane.converter.TClientServer", u"AcceptLoop", u"ClientServer.cpp")},
        {"a bare routine takes the module's file", loc(0x401234, u"", u"", u"Run", u""),
         loc(0x401234, u"Midlark", u"", u"Run", u"Midlark.exe")},
        {"unit from the source", loc(0x401234, u"", u"", u"", u"Main.cpp"), loc(0x401234, u"Main", u"", u"", u"Main.cpp")},
        {"unit equal to a .cpp source", loc(0x401234, u"Main.cpp", u"", u"", u"Main.cpp"),
         loc(0x401234, u"Main", u"", u"", u"Main.cpp")},
        {"extensions are exact case", loc(0x401234, u"Main.CPP", u"", u"", u"Main.CPP"),
         loc(0x401234, u"Main.CPP", u"", u"", u"Main.CPP")},
        {"a header is no unit source", loc(0x401234, u"x.h", u"", u"", u"x.h"), loc(0x401234, u"x.h", u"", u"", u"x.h")},
        {"unit body", loc(0x401234, u"Main", u"", u"Main", u"Main.pas"),
         loc(0x401234, u"Main", u"", u"Initialization", u"Main.pas")},
        {"unit body with the unit as class", loc(0x401234, u"Main", u"Main", u"Main", u"Main.pas"),
         loc(0x401234, u"Main", u"", u"Initialization", u"Main.pas")},
        {"unit body of a unit without source", loc(0x401234, u"Main", u"", u"Main", u""),
         loc(0x401234, u"Main", u"", u"Initialization", u"Main.pas")},
        {"a class of the unit's name", loc(0x401234, u"Main", u"Other", u"Main", u"Main.pas"),
         loc(0x401234, u"Main", u"Other", u"Main", u"Main.pas")},
        // A C or C++ file has no unit initialization: its function named
        // like the file is that function.
        {"a C function named like its file", loc(0x401234, u"feclearexcept", u"", u"feclearexcept", u"feclearexcept.c"),
         loc(0x401234, u"feclearexcept", u"", u"feclearexcept", u"feclearexcept.c")},
        {"a C++ function named like its file", loc(0x401234, u"Main", u"", u"Main", u"Main.cpp"),
         loc(0x401234, u"Main", u"", u"Main", u"Main.cpp")},
        {"a C++ constructor named like its file", loc(0x401234, u"Main", u"Main", u"Main", u"Main.cpp"),
         loc(0x401234, u"Main", u"Main", u"Main", u"Main.cpp")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TELLocationInfo info = c.In;
        CompleteLocationInfo(info);
        EXPECT_EQ(info.Module, 0x400000u);
        // Offsets count from 0x1000 past the module base, not from the base itself: 0x401234 -
        // 0x400000 - 0x1000 = 0x234.
        EXPECT_EQ(info.Offset, 0x234u);
        EXPECT_EQ(info.ModuleName, u"C:\\App\\Midlark.exe");
        EXPECT_EQ(info.BinaryFileName, u"C:\\App\\Midlark.exe");
        EXPECT_EQ(info.ModuleType, mtProgram);
        EXPECT_EQ(info.UnitName, c.Out.UnitName);
        EXPECT_EQ(info.ClassName, c.Out.ClassName);
        EXPECT_EQ(info.ProcedureName, c.Out.ProcedureName);
        EXPECT_EQ(info.SourceName, c.Out.SourceName);
        // The expected detail is derived from the expected names, the most specific one present
        // deciding: procedure, then unit, then module.
        EXPECT_EQ(info.DebugDetail, !c.Out.ProcedureName.empty() ? ddProcedure
                                    : !c.Out.UnitName.empty()    ? ddUnit
                                                                 : ddModule);
    }
}

TEST_F(DebugInfoRegistry, TheLineOffsetIsCountedFromTheProcedureStart) {
    RegisterDebugInfoSourceClass(&kFakeClass<0>);
    struct Case {
        std::uintptr_t Address;
        std::int32_t OffsetFromProcName;
        bool ThroughSource;
        std::int32_t Expected;
    };
    const Case cases[] = {
        {0x402040, 0x40, true, 4},    // start 0x402000: line 40
        {0x402040, 0x40, false, 4},   // the same through the registry
        {0x402040, 0x1040, true, 0},  // start before every procedure
        {0x20, 0, false, 0},          // outside every module
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Address);
        // Usable without InitializeSource, since its lookup needs just the module base. The record
        // points to it for this one pass of the loop.
        TFakeSource<0> source(0x400000);
        TELLocationInfo info;
        info.Address = c.Address;
        info.LineNumber = 44;
        info.OffsetFromProcName = c.OffsetFromProcName;
        info.ProcedureName = u"Proc";
        if (c.ThroughSource) info.DebugInfo = &source;
        CompleteLocationInfo(info);
        EXPECT_EQ(info.ProcOffsetLine, c.Expected);
        // The detail rests on the line number and names in the record, so even the address outside
        // the modules reaches ddSourceCode.
        EXPECT_EQ(info.DebugDetail, ddSourceCode);
    }
}

// Needs no fixture: the text is made from the record alone, and the digit count is an argument, so
// both widths are checked in any build.
TEST(DebugInfoText, LocationTextsInBothPointerWidths) {
    TELLocationInfo full;
    full.Address = 0x401234;
    full.Offset = 0x234;
    full.ModuleName = u"C:\\App\\Midlark.exe";
    full.UnitName = u"Main";
    full.ClassName = u"TForm1";
    full.ProcedureName = u"Button1Click";
    full.OffsetFromProcName = 0x1A;
    full.LineNumber = 42;
    full.OffsetFromLineNumber = 6;
    full.ProcOffsetLine = 3;
    full.SourceName = u"Main.cpp";
    full.DebugDetail = ddSourceCode;
    TELLocationInfo before = full;
    // A negative distance must come out as "- $5", with the sign before the dollar and not as a
    // large hexadecimal number.
    before.OffsetFromLineNumber = -5;
    TELLocationInfo noUnit = full;
    noUnit.UnitName.clear();
    noUnit.LineNumber = 0;
    noUnit.DebugDetail = ddProcedure;
    TELLocationInfo prefixed = full;
    prefixed.ClassName.clear();
    // The name already starts with the unit, which must not be printed twice as "Main.Main.Run".
    prefixed.ProcedureName = u"Main.Run";
    TELLocationInfo unknown;
    unknown.Address = 0x20;

    struct Case {
        const TELLocationInfo* Info;
        bool Module, Offsets, ProcLine, Relative, Address, Lines;
        const char16_t* Text32;
        const char16_t* Text64;
    };
    // The trailing offset is measured from the line when a line is shown ($6) and from the
    // procedure otherwise ($1A). These offsets are not padded, while addresses and module offsets
    // are. The last two rows differ only in Relative: with it an unknown address still prints a
    // zero offset, without it the text is empty.
    const Case cases[] = {
        {&full, true, true, true, true, true, true,
         u"(00000234){Midlark.exe } [00401234] Main.TForm1.Button1Click (Line 42, \"Main.cpp\" + 3) + $6",
         u"(0000000000000234){Midlark.exe } [0000000000401234] Main.TForm1.Button1Click (Line 42, \"Main.cpp\" + 3) + $6"},
        {&full, true, false, false, false, true, true,
         u"{Midlark.exe }[00401234] Main.TForm1.Button1Click (Line 42, \"Main.cpp\")",
         u"{Midlark.exe }[0000000000401234] Main.TForm1.Button1Click (Line 42, \"Main.cpp\")"},
        {&full, false, true, false, false, false, false, u"Main.TForm1.Button1Click + $1A",
         u"Main.TForm1.Button1Click + $1A"},
        {&before, false, true, false, false, false, true, u"Main.TForm1.Button1Click (Line 42, \"Main.cpp\") - $5",
         u"Main.TForm1.Button1Click (Line 42, \"Main.cpp\") - $5"},
        {&noUnit, false, true, false, false, true, true, u"[00401234] TForm1.Button1Click + $1A",
         u"[0000000000401234] TForm1.Button1Click + $1A"},
        {&prefixed, false, false, false, false, false, true, u"Main.Run (Line 42, \"Main.cpp\")",
         u"Main.Run (Line 42, \"Main.cpp\")"},
        {&unknown, true, true, true, false, true, true, u"(00000000){            } [00000020]",
         u"(0000000000000000){            } [0000000000000020]"},
        {&unknown, false, true, true, true, false, true, u"(00000000) ", u"(0000000000000000) "},
        {&unknown, false, true, true, false, false, true, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.Text32));
        EXPECT_EQ(LocationInfoToStr(*c.Info, c.Module, c.Offsets, c.ProcLine, c.Relative, c.Address, c.Lines, 8), c.Text32);
        EXPECT_EQ(LocationInfoToStr(*c.Info, c.Module, c.Offsets, c.ProcLine, c.Relative, c.Address, c.Lines, 16),
                  c.Text64);
    }
}

}  // namespace
}  // namespace tolvane::errorreport
