// The bootstrap unit's report texts and decisions, free of the platform:
// the leak message, the memory-error block text, class and message by kind
// and whether the filter goes on, the crash report's pieces and the stack
// dump's lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ECallStack.h"
#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "ExceptionLog7.h"
#include "FakeOptionsEnvironment.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Keeps the low 8 bits of each unit, so it suits ASCII texts only: U+0142 would come out as 0x42,
// "B".
std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += static_cast<char>(c);
    return out;
}

// An address in the build's pointer width, written by the C library.
std::string Hex(std::uintptr_t value) {
    // The width is two digits per pointer byte: 0x401234 gives "00401234" in a 32-bit build and
    // "0000000000401234" in a 64-bit one. At most 16 digits and the terminator fit the buffer with
    // room to spare.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(value));
    return buffer;
}

TEST(ExceptionLog7, LeakMessageNamesTotalSizeAndCount) {
    // The size of 4000000000 lies above the signed 32-bit range; formatted as signed it would read
    // -294967296. The same row shows that the leading text is the caller's and that numbers carry
    // no digit grouping.
    struct Case {
        const char16_t* leaked;
        std::uint32_t size, count;
        const char* expected;
    } cases[] = {
        {u"Application has leaked memory", 1234, 5, "Application has leaked memory: Total size=1234; Count=5"},
        {u"Application has leaked memory", 16, 1, "Application has leaked memory: Total size=16; Count=1"},
        {u"Speicherleck", 4000000000u, 70000, "Speicherleck: Total size=4000000000; Count=70000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Narrow(MemLeakMessage(c.leaked, u"Total size", c.size, u"Count", c.count)), c.expected);
}

TEST(ExceptionLog7, MemoryBlockTextNamesClassDescriptionTypeAndSize) {
    const std::uintptr_t at = 0x00C0FFEE;
    struct Case {
        const char16_t* className;
        // Null and empty differ: with no description the brackets hold the class alone, while an
        // empty one still adds its parentheses, as in "? ()". An empty class name becomes "?". The
        // size of 5000000000 needs more than 32 bits.
        const char16_t* description;  // nil: none given
        TBlockType type;
        std::int64_t size;
        std::string expected;
    } cases[] = {
        {u"TStringList", nullptr, TBlockType::btObject, 64, "$" + Hex(at) + " OBJECT [TStringList] 64 bytes"},
        {u"TStringList", u"gain names", TBlockType::btObject, 64,
         "$" + Hex(at) + " OBJECT [TStringList (gain names)] 64 bytes"},
        {u"", nullptr, TBlockType::btData, 16, "$" + Hex(at) + " DATA [?] 16 bytes"},
        {u"", u"", TBlockType::btString, 5000000000, "$" + Hex(at) + " STRING [? ()] 5000000000 bytes"},
        {u"", u"peaks", TBlockType::btDynArray, 8, "$" + Hex(at) + " ARRAY [? (peaks)] 8 bytes"},
    };
    // A null pointer must not be converted to a string, so an empty text stands in for it and the
    // separate flag tells whether a description was given.
    for (const Case& c : cases)
        EXPECT_EQ(Narrow(MemoryBlockText(c.className, c.description ? c.description : u"", c.description != nullptr,
                                         at, c.type, c.size)),
                  c.expected);
}

TEST(ExceptionLog7, MemoryErrorsHaveTheirClassTextAndStack) {
    struct Case {
        // Kinds 1 to 7 have entries of their own; 200 shows that a kind outside that range gets
        // the same general heap error as 7. Corruption, kind 1, is the one row without an
        // allocation stack.
        std::uint8_t kind;
        const char* className;
        const char* text;
        bool allocationStack;
    } cases[] = {
        {1, "EBufferOverflowError", "Application has corrupted the memory", false},
        {2, "EDoubleFreeError", "Application made attempt to free the same memory block twice", true},
        {3, "EInvalidPointer", "Application made attempt to free invalid or unknown memory block", true},
        {4, "EMemoryManagerHangError", "Memory manager hang", true},
        {5, "EUseAfterFreeError", "Application made attempt to call method of already deleted object", true},
        {6, "EOutOfMemory", "Out of memory", true},
        {7, "EHeapException", "Exception in memory manager", true},
        {200, "EHeapException", "Exception in memory manager", true},
    };
    for (const Case& c : cases) {
        // The cast makes the trace print a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(int(c.kind));
        const TMemoryErrorKind& kind = MemoryErrorKind(c.kind);
        EXPECT_EQ(kind.Class->ClassName(), c.className);
        EXPECT_EQ(Narrow(kind.Text), c.text);
        EXPECT_EQ(kind.AllocationStack, c.allocationStack);
        // The message is the kind's text, a colon and a blank, then the block text exactly as
        // passed in.
        const auto error = MakeMemoryError(c.kind, kind.Text, u"$0000 DATA [?] 4 bytes");
        EXPECT_EQ(error->ClassName(), c.className);
        EXPECT_EQ(Narrow(error->Message()), std::string(c.text) + ": $0000 DATA [?] 4 bytes");
    }
    // A double free is an invalid pointer too; every one is a heap error.
    EXPECT_TRUE(MakeMemoryError(2, u"x", u"y")->InheritsFrom(EInvalidPointer::StaticClassInfo));
    // The loop covers the whole documented range, so a new kind whose class is not derived from
    // EHeapException fails here once the upper bound is raised to include it.
    for (std::uint8_t kind = 1; kind <= 7; ++kind)
        EXPECT_TRUE(MakeMemoryError(kind, u"x", u"y")->InheritsFrom(EHeapException::StaticClassInfo)) << int(kind);
}

TEST(ExceptionLog7, FilterGoesOnAfterSuccessOrCancelOnly) {
    // The results are HRESULTs, where a set top bit means failure: 0x7FFFFFFF is still a success
    // and goes on. Among the failures only 0x800704C7, the cancelled error, goes on; 0x8007006E
    // has the same facility but another code and does not.
    struct Case {
        std::uint32_t result;
        bool goesOn;
    } cases[] = {{0, true},           {1, true},           {0x800704C7, true}, {0x8007006E, false},
                 {0x8000FFFF, false}, {0x80004002, false}, {0x7FFFFFFF, true}};
    for (const Case& c : cases)
        EXPECT_EQ(MemoryErrorHandled(static_cast<std::int32_t>(c.result)), c.goesOn) << std::hex << c.result;
}

TEST(ExceptionLog7, LanguageExceptionCodesAreTheRuntimes) {
    // The rows probe the edges of two inclusive ranges, 0x0EEDFACE to 0x0EEDFAD5 and 0x0EEDFADE to
    // 0x0EEDFAE5, with the neighbours just outside refused. 0x0EEFFACE is accepted apart from
    // both, and an access violation is not a language exception.
    struct Case {
        std::uint32_t code;
        bool language;
    } cases[] = {{0x0EEDFACD, false}, {0x0EEDFACE, true}, {0x0EEDFAD5, true}, {0x0EEDFAD6, false},
                 {0x0EEDFADD, false}, {0x0EEDFADE, true}, {0x0EEDFAE5, true}, {0x0EEDFAE6, false},
                 {0x0EEFFACE, true},  {0xC0000005, false}};
    for (const Case& c : cases) EXPECT_EQ(IsAnyLanguageExceptionCode(c.code), c.language) << std::hex << c.code;
}

TEST(ExceptionLog7, CrashReportPieces) {
    // Parameters are padded to eight digits, not to the pointer width, so the expected text is the
    // same in 32-bit and 64-bit builds. An empty list leaves no trailing blank after the code.
    const std::uintptr_t parameters[] = {0, 0x1234, 0xDEADBEEF};
    EXPECT_EQ(Narrow(ExternalExceptionText(0xC0000005, parameters)),
              "External exception C0000005 00000000 00001234 DEADBEEF");
    EXPECT_EQ(Narrow(ExternalExceptionText(0xE06D7363, {})), "External exception E06D7363");
    const std::int16_t bytes[] = {0x55, -1, 0x8B, 0x0C};
    EXPECT_EQ(Narrow(CrashDumpText(bytes)), "$55 ??? $8B $0C");
    EXPECT_EQ(Narrow(InternalCrashBoxText(u"report")), "Error: 'report'\r\n\r\nThis is an internal EmberLog bug.");
}

TEST(ExceptionLog7, CrashReportFileTextCarriesBothStacksWhereTheBoxHasPlaceholders) {
    TInternalCrashReport report;
    report.Section = u"StageName";
    report.Descr = u"what went wrong";
    report.ActiveClass = u"EAccessViolation";
    report.ActiveMessage = u"Access violation";
    report.FileName = u"C:\\Programs\\Midlark.log";
    const std::string box = Narrow(InternalCrashReportText(report));
    const std::string placeholder = Narrow(kCallStackCutPlaceholder);
    // The first and last positions differ only if the placeholder occurs more than once; with one
    // or none, find and rfind return the same value and the check fails.
    EXPECT_NE(box.find(placeholder), box.rfind(placeholder)) << "two placeholders";
    EXPECT_NE(box.find("Section       : StageName\r\nDescr         : what went wrong\r\n"), std::string::npos);
    EXPECT_NE(box.find("ActiveObj     : (EAccessViolation) Access violation\r\n"), std::string::npos);
    EXPECT_NE(box.find("Bug report file is located here:\r\nC:\\Programs\\Midlark.log"), std::string::npos);
    // The file text is made from the same report, with the two stacks put in where the box text
    // shows placeholders; the check below makes sure that none is left over.
    const std::string file = Narrow(InternalCrashReportFileText(report, u"STACK-ONE", u"STACK-TWO"));
    EXPECT_EQ(file.find(placeholder), std::string::npos);
    // Searching with the label and the line end shows that each stack sits on its own "Call Stack"
    // line. The positions then tell the two apart: swapped stacks would still be found, but in the
    // wrong order.
    const auto one = file.find("Call Stack    : STACK-ONE\r\n");
    const auto two = file.find("Call Stack    : STACK-TWO\r\n");
    // The order checks below compare positions, and npos is the largest value, so a missing second
    // stack would pass as coming after "LastMessage" without these two stops.
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, file.find("LastAddr")) << "the exception's stack first";
    EXPECT_GT(two, file.find("LastMessage")) << "the last exception's stack second";
}

// The report closes with the page on internal errors where the program set
// one; without it, with the report file's name, never with the heading over
// an empty line. Box and file end alike.
TEST(ExceptionLog7, CrashReportEndsWithTheHelpPageOnlyWhereOneIsSet) {
    struct Case {
        const char* label;
        const char16_t* address;
        const char* ending;
    } cases[] = {
        {"address set", u"docs/internal-errors.md",
         "ActiveAddr    : $1\r\n\r\nBug report file is located here:\r\nC:\\Programs\\Midlark.log\r\n\r\n"
         "Learn more about internal errors (for developers):\r\ndocs/internal-errors.md"},
        {"address empty", u"",
         "ActiveAddr    : $1\r\n\r\nBug report file is located here:\r\nC:\\Programs\\Midlark.log"},
    };
    // The address is a global shared by the whole program, so it is put back after the loop for
    // the tests that follow.
    const std::u16string saved = InternalErrorHelpAddress;
    TInternalCrashReport report;
    report.ActiveAddr = u"$1";
    report.FileName = u"C:\\Programs\\Midlark.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InternalErrorHelpAddress = c.address;
        const std::string ending = c.ending;
        // The list's array lives as long as the loop, and its strings own their text, so binding
        // by reference is fine here.
        for (const std::string& text : {Narrow(InternalCrashReportText(report)),
                                        Narrow(InternalCrashReportFileText(report, u"S1", u"S2"))}) {
            EXPECT_TRUE(text.ends_with(ending)) << text;
            // The ending alone would not notice a heading printed further up, so its presence is
            // compared with whether an address was set.
            EXPECT_EQ(text.find("Learn more") != std::string::npos, *c.address != u'\0');
        }
    }
    InternalErrorHelpAddress = saved;
}

// The first line starts at the margin and the next is indented by 16 blanks, the length of "Call
// Stack    : ", so that entries line up when the dump follows that label in a crash report.
TEST(ExceptionLog7, StackDumpWritesOneIndentedLinePerEntry) {
    TOwnedStackList list = NewDefaultStackList();
    TEmberDebugInfo named;
    named.Location.Address = 0x401234;
    named.Location.Module = 0x400000;
    named.Location.ModuleName = u"Midlark.exe";
    named.Location.UnitName = u"Midlark_Main";
    named.Location.ClassName = u"TMainForm";
    named.Location.ProcedureName = u"FormCreate";
    named.Location.LineNumber = 120;
    named.Location.OffsetFromProcName = 3;
    // An entry known by module only stops after the module name: no dashes for the empty fields,
    // but one blank before the line end.
    TEmberDebugInfo bare;
    bare.Location.Address = 0x7C801234;
    bare.Location.Module = 0x7C800000;
    bare.Location.ModuleName = u"kernel32.dll";
    list->Add(named);
    list->Add(bare);
    const std::string expected = "00 $" + Hex(0x401234) + " - [" + Hex(0x400000) +
                                 "] Midlark.exe - Midlark_Main - TMainForm - FormCreate - 120[3]\r\n" +
                                 std::string(16, ' ') + "01 $" + Hex(0x7C801234) + " - [" + Hex(0x7C800000) +
                                 "] kernel32.dll \r\n";
    EXPECT_EQ(Narrow(CallStackDumpText(*list)), expected);
    // One entry's description is its dump line without the running number, the indent and the line
    // end.
    EXPECT_EQ(Narrow(AddressDescription(named.Location)),
              "$" + Hex(0x401234) + " - [" + Hex(0x400000) +
                  "] Midlark.exe - Midlark_Main - TMainForm - FormCreate - 120[3]");
    // Here the address is padded with blanks instead of zeros, and the expected text does not
    // depend on the pointer width.
    EXPECT_EQ(Narrow(CallStackDumpFailure(0xABCD, u"Access violation")),
              "\r\n(GetCallStackDump fail)             ABCD: Access violation");
}

}  // namespace

// ---- leak lists over a recorded set of code locations ----

namespace {

// Return addresses and what the debug information knows at their calls
// (the call starts 5 bytes before).
struct TKnownCall {
    std::uintptr_t Call;
    const char16_t* Procedure;
    TEmberDebugDetail Detail;
};
// The detail decides what a leak list takes: the source code and procedure rows are kept, the
// module row is dropped. "Unreached" would qualify, so it must be absent only because a zero ends
// the stack before it.
constexpr TKnownCall kKnownCalls[] = {
    {0x401000, u"AllocGains", ddSourceCode}, {0x402000, u"CreateStrip", ddProcedure},
    {0x403000, u"", ddModule},               {0x404000, u"FormCreate", ddSourceCode},
    {0x405000, u"Unreached", ddSourceCode},
};

// Only the exact start of a call matches. A collector that looked up the return address 0x401005
// itself, instead of 0x401000, would find nothing.
bool FillKnownCall(TEmberDebugInfo& entry, std::uintptr_t address, std::uint32_t, bool, bool) {
    for (const TKnownCall& k : kKnownCalls)
        if (k.Call == address) {
            entry.Location.Address = address;
            entry.Location.ProcedureName = k.Procedure;
            entry.Location.DebugDetail = k.Detail;
            return true;
        }
    return false;
}

class LeakCollector : public ::testing::Test {
protected:
    // The service table is global, so it is saved whole and replaced by an empty one with just the
    // two services set here; lookups then depend on the recorded calls and not on the running
    // program's debug information.
    void SetUp() override {
        saved_ = CallStackServices;
        CallStackServices = TCallStackServices{};
        CallStackServices.FillDebugInfo = &FillKnownCall;
        // Turns a return address into the start of its call, as 0x401005 into 0x401000, to agree
        // with the recorded table.
        CallStackServices.CallInstructionStart = [](std::uintptr_t r) { return r - 5; };
    }
    void TearDown() override { CallStackServices = saved_; }

    // Reads the names in list order, so the comparisons check the order of the calls as well as
    // which ones were kept.
    static std::vector<std::string> Procedures(const TEmberBaseStackList& list) {
        std::vector<std::string> names;
        for (const auto& e : list.Entries()) names.push_back(Narrow(e->Location.ProcedureName));
        return names;
    }

private:
    TCallStackServices saved_;
};

TEST_F(LeakCollector, MemoryLeakKeepsItsProcedureLevelCallsWithTheLeakFields) {
    // Repeated address, a call below procedure level, a nil end before the last.
    std::uintptr_t stack[kLeakStackDepth] = {0x401005, 0x401005, 0x403005, 0x402005, 0x404005, 0, 0x405005};
    TLeakCollector leaks(ltMemoryLeak);
    leaks.Begin();
    TLeakFields fields{0xB10C, TBlockType::btObject, u"TGainStrip", 48, 2};
    EXPECT_TRUE(leaks.Add(stack, fields, false));
    const TEmberBaseStackList& list = *leaks.List();
    EXPECT_EQ(Procedures(list), (std::vector<std::string>{"AllocGains", "CreateStrip", "FormCreate"}));
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        const TEmberDebugInfo& e = *list.GetItem(i);
        // Only the first entry of a leak is marked, so the mark also shows where one leak's calls
        // begin in a list that holds several.
        EXPECT_EQ(e.ErrorLine, i == 0) << i;
        EXPECT_EQ(e.LeakType, ltMemoryLeak);
        EXPECT_EQ(e.LeakBlock, 0xB10Cu);
        EXPECT_EQ(e.LeakMemoryType, TBlockType::btObject);
        EXPECT_EQ(Narrow(e.LeakDescription), "TGainStrip");
        EXPECT_EQ(e.LeakSize, 48u);
        EXPECT_EQ(e.LeakCount, 2u);
        EXPECT_EQ(e.Methods, 2u);
    }
    // Totals count the leak once, not once per entry: 48 and 2, although three entries carry these
    // values.
    EXPECT_EQ(leaks.TotalSize(), 48u);
    EXPECT_EQ(leaks.TotalCount(), 2u);
    // The report address is the stack's first address as passed in, not the start of the call that
    // the entry holds.
    EXPECT_EQ(leaks.ReportAddress(), 0x401005u);

    // A second leak: totals add up, the report address stays the first's;
    // raw tracing marks its entries.
    std::uintptr_t other[kLeakStackDepth] = {0x404005};
    EXPECT_TRUE(leaks.Add(other, TLeakFields{0xB20C, TBlockType::btString, u"", 16, 1}, true));
    // Three entries from the first leak and one from the second, which is therefore item 3 and the
    // marked start of its own set.
    EXPECT_EQ(leaks.List()->Count(), 4);
    EXPECT_EQ(leaks.List()->GetItem(3)->Methods, 4u);
    EXPECT_TRUE(leaks.List()->GetItem(3)->ErrorLine);
    // 48 + 16 bytes and 2 + 1 blocks.
    EXPECT_EQ(leaks.TotalSize(), 64u);
    EXPECT_EQ(leaks.TotalCount(), 3u);
    EXPECT_EQ(leaks.ReportAddress(), 0x401005u);

    // Begin again: totals and address reset, the list kept.
    leaks.Begin();
    EXPECT_EQ(leaks.TotalSize(), 0u);
    EXPECT_EQ(leaks.TotalCount(), 0u);
    EXPECT_EQ(leaks.ReportAddress(), 0u);
    EXPECT_EQ(leaks.List()->Count(), 4);
}

TEST_F(LeakCollector, OneBlockReportedTwiceGivesOneSetAndOtherBlocksTheirOwn) {
    // The second address is known at module level only, so a leak with this stack adds a single
    // entry.
    std::uintptr_t stack[kLeakStackDepth] = {0x402005, 0x403005};
    TLeakCollector leaks(ltMemoryLeak);
    leaks.Begin();
    EXPECT_TRUE(leaks.Add(stack, TLeakFields{0xB10C, TBlockType::btData, u"", 8, 1}, false));
    // A repeated block is refused as a whole: Add returns false, and neither the list nor the
    // totals change.
    EXPECT_FALSE(leaks.Add(stack, TLeakFields{0xB10C, TBlockType::btData, u"", 8, 1}, false));
    EXPECT_EQ(leaks.List()->Count(), 1);
    EXPECT_EQ(leaks.TotalSize(), 8u);
    // The same stack with another block is a leak of its own, so the block and not the place
    // decides for memory leaks.
    EXPECT_TRUE(leaks.Add(stack, TLeakFields{0xB20C, TBlockType::btData, u"", 8, 1}, false));
    EXPECT_EQ(leaks.List()->Count(), 2);
    EXPECT_EQ(leaks.TotalSize(), 16u);
    EXPECT_EQ(leaks.TotalCount(), 2u);
}

TEST_F(LeakCollector, LeakWithoutProcedureLevelCallsAddsNothing) {
    // Both ways of being left out: 0x403005 is known only by module, and 0x999999 leads to
    // 0x999994, which is not in the table at all.
    std::uintptr_t stack[kLeakStackDepth] = {0x403005, 0x999999};
    TLeakCollector leaks(ltMemoryLeak);
    leaks.Begin();
    // With no entry added, the size of 8 must not reach the totals either, or there would be a
    // total without a leak to show.
    EXPECT_FALSE(leaks.Add(stack, TLeakFields{0xB10C, TBlockType::btData, u"", 8, 1}, false));
    EXPECT_EQ(leaks.List()->Count(), 0);
    EXPECT_EQ(leaks.TotalSize(), 0u) << "a report with total size 0 shows nothing";
}

TEST_F(LeakCollector, ResourceLeaksSkipTheLastAddressWhateverTheBlockAndKeepNoTotals) {
    std::uintptr_t stack[kLeakStackDepth] = {0x401005, 0x404005};
    TLeakCollector leaks(ltResourceLeak);
    leaks.Begin();
    EXPECT_TRUE(leaks.Add(stack, TLeakFields{0, TBlockType::btData, u"Brush - API: CreateSolidBrush", 0, 1}, false));
    // The first leak ended the list with the call at 0x404000 and this one begins with the same
    // call, so nothing is added, even though its block is 0x1234 and not 0.
    std::uintptr_t again[kLeakStackDepth] = {0x404005};
    EXPECT_FALSE(leaks.Add(again, TLeakFields{0x1234, TBlockType::btData, u"Pen", 0, 1}, false));
    // Stops the test if the list is shorter, as the next line reads item 1.
    ASSERT_EQ(leaks.List()->Count(), 2);
    const TEmberDebugInfo& e = *leaks.List()->GetItem(1);
    EXPECT_EQ(e.LeakType, ltResourceLeak);
    EXPECT_EQ(e.LeakBlock, 0u);
    EXPECT_EQ(e.LeakSize, 0u);
    // The entry keeps its own count of 1, while the collector's totals below stay at 0 for
    // resource leaks.
    EXPECT_EQ(e.LeakCount, 1u);
    EXPECT_EQ(Narrow(e.LeakDescription), "Brush - API: CreateSolidBrush");
    EXPECT_EQ(leaks.TotalSize(), 0u);
    EXPECT_EQ(leaks.TotalCount(), 0u);
}

TEST_F(LeakCollector, OneBlockReportedTwiceWithALongStackAddsItsEntriesOnce) {
    // Every call of the stack at procedure level: a check against the last
    // entry alone would add the second report's first calls again.
    std::uintptr_t stack[kLeakStackDepth] = {0x401005, 0x402005, 0x404005};
    TLeakCollector leaks(ltMemoryLeak);
    leaks.Begin();
    EXPECT_TRUE(leaks.Add(stack, TLeakFields{0xB10C, TBlockType::btData, u"", 8, 1}, false));
    EXPECT_FALSE(leaks.Add(stack, TLeakFields{0xB10C, TBlockType::btData, u"", 8, 1}, false));
    EXPECT_EQ(Procedures(*leaks.List()), (std::vector<std::string>{"AllocGains", "CreateStrip", "FormCreate"}));
    EXPECT_EQ(leaks.TotalSize(), 8u);
    EXPECT_EQ(leaks.TotalCount(), 1u);
    // Another block leaked from the same place has entries of its own.
    EXPECT_TRUE(leaks.Add(stack, TLeakFields{0xB20C, TBlockType::btData, u"", 8, 1}, false));
    // Three entries for each of the two blocks; the refused repeat added none.
    EXPECT_EQ(leaks.List()->Count(), 6);
    EXPECT_EQ(leaks.TotalSize(), 16u);
}

TEST_F(LeakCollector, StackOfCallAddressesIsLocatedAsGiven) {
    // The filter's end check hands over the calls themselves.
    std::uintptr_t calls[kLeakStackDepth] = {0x402000, 0x404000};
    TLeakCollector leaks(ltMemoryLeak);
    leaks.Begin();
    // The last argument says that the addresses are calls already. Stepping back 5 bytes from
    // 0x402000 would give 0x401FFB, which the table does not know, and the leak would be lost.
    EXPECT_TRUE(leaks.Add(calls, TLeakFields{0xB10C, TBlockType::btData, u"", 8, 1}, false, true));
    EXPECT_EQ(Procedures(*leaks.List()), (std::vector<std::string>{"CreateStrip", "FormCreate"}));
    EXPECT_EQ(leaks.ReportAddress(), 0x402000u);
}

TEST(LeakReportOptions, SectionsScreenshotAndEndChoicesOffPageCaptionedLeaks) {
    BuildMessageTable();
    // Declared before the options, so it is destroyed after them and is there for as long as they
    // are.
    TFakeOptionsEnvironment env;
    TOwned<TEmberModuleOptions> options = CreateObject<TEmberModuleOptions>(u"");
    options->SetUnsigned(u"csoAllowedRenderMethods", 32);
    // Starts from a value other than tbNone, so that the check below proves the choice was really
    // reset.
    options->SetInt(u"TerminateBtnOperation", tbRestart);
    ApplyLeakReportOptions(*options);
    for (const char16_t* name : {u"loSaveAssemblerAndCPUSections", u"loSaveModulesAndProcessesSections",
                                 u"sndSendScreenshot", u"edoAttachScreenshotChecked", u"edoShowAttachScreenshotOption",
                                 u"edoRestartChecked", u"TerminateBtnChecked"})
        EXPECT_FALSE(options->GetBool(name)) << Narrow(name);
    EXPECT_EQ(options->GetInt(u"TerminateBtnOperation"), tbNone);
    EXPECT_EQ(Narrow(options->GetCustomizedText(mtDialog_CallStackCaption)), "Leaks");
    EXPECT_EQ(Narrow(options->GetCustomizedText(mtDialog_CallStackHeader)), "Leaks Information");
    // The bits are added to those already allowed instead of replacing them: 32 | 6 is 38.
    EXPECT_EQ(options->GetUnsigned(u"csoAllowedRenderMethods"), 32u | 6u);
}

}  // namespace
