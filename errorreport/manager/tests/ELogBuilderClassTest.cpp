// The report builder over real information objects: six sections joined by
// one empty line with switched-off sections as headers, empty sections left
// out so that the log file keeps every report, the cached report and
// its build handlers (also after a failed build), the nested chain's
// choice, the builder's variables, custom fields and the builder class.
#include <gtest/gtest.h>

#include "ECallStack.h"
#include "EClassesOptions.h"
#include "EEvents.h"
#include "EException.h"
#include "EInfoFormat.h"
#include "ELogBuilder.h"
#include "ELogManager.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Builds the exception most tests here report on. The address is fixed at 0x401003, so expected
// texts can name it. With oneFrame the stack gets a single frame at that same address, which gives
// the report a call-stack table with a row; without it the stack stays empty. The static
// initialiser runs BuildMessageTable once per process, on the first call and before Create.
TOwned<TEmberExceptionInfo> MakeInfo(std::u16string type, std::u16string message, bool oneFrame = false) {
    // The options take their default texts from the message table.
    static const bool texts = (BuildMessageTable(), true);
    (void)texts;
    TExceptionData data;
    data.ExceptionType = std::move(type);
    data.ExceptionMessage = std::move(message);
    data.ExceptionAddress = 0x401003;
    TOwnedStackList stack = NewDefaultStackList();
    if (oneFrame) {
        TEmberDebugInfo frame;
        frame.Methods = 1u << 5;
        frame.Location.Address = 0x401003;
        frame.Location.Module = 0x400000;
        frame.Location.ModuleName = u"C:\\Apps\\Midlark.exe";
        frame.Location.UnitName = u"Unit1";
        frame.Location.ProcedureName = u"Button1Click";
        frame.Location.DebugDetail = ddSourceCode;
        stack->Add(frame);
    }
    return TEmberExceptionInfo::Create(data, false, stack.get());
}

// Three switches cover four sections, since loSaveAssemblerAndCPUSections governs the assembler
// and the register section together. The general and call-stack sections stay on. A switched-off
// section still leaves its header and rule in the report.
void SectionsOff(TEmberModuleOptions& o) {
    o.SetBool(u"loSaveModulesSection", false);
    o.SetBool(u"loSaveProcessesSection", false);
    o.SetBool(u"loSaveAssemblerAndCPUSections", false);
}

struct THandlerCounts {
    int Start = 0, End = 0;
};

// The handlers are plain functions, so the counter object arrives through the untyped self
// pointer. It must be the THandlerCounts whose address was registered. The bool argument is left
// as it came.
void CountStart(void* self, TBaseLogBuilder*, bool&) { ++static_cast<THandlerCounts*>(self)->Start; }
void CountEnd(void* self, TBaseLogBuilder*, bool&) { ++static_cast<THandlerCounts*>(self)->End; }

// Registers both counters for one test.
struct TCountingHandlers {
    // The event lists hold this member's address from constructor to destructor, so the object has
    // to stay where it was built while it is registered.
    THandlerCounts Counts;
    TCountingHandlers() {
        // The lists have to exist before a handler can be added to them.
        NeedEventLists();
        RegisterReportBuildStartHandler({&CountStart, &Counts}, false);
        RegisterReportBuildEndHandler({&CountEnd, &Counts}, false);
    }
    ~TCountingHandlers() {
        // Removal names the same function and data pointer that were registered. Without it a
        // later build in the same process would count into a destroyed object.
        UnregisterEventHandler(TEventList::ReportBuildStart, TEventHandler<TELReportBuildProc>{&CountStart, &Counts}.AsMethod());
        UnregisterEventHandler(TEventList::ReportBuildEnd, TEventHandler<TELReportBuildProc>{&CountEnd, &Counts}.AsMethod());
    }
};

TEST(LogBuilder, SixSectionsWithSwitchedOffOnesAsHeaders) {
    auto info = MakeInfo(u"EAccessViolation", u"Access violation");
    SectionsOff(info->Options());
    TLogBuilder builder(info.get());
    const std::u16string report = builder.Report();
    // The title line has 18 characters, two trailing blanks included, and two CR LF pairs bring
    // the compared length to 22.
    EXPECT_EQ(report.compare(0, 22, u"EmberLog 7.0.6.0  \r\n\r\n"), 0);
    // One empty line between sections, none after the last.
    const std::u16string tail = u"-\r\n\r\nModules Information:\r\n--------------------\r\n"
                                u"\r\nProcesses Information:\r\n----------------------\r\n"
                                u"\r\nAssembler Information:\r\n----------------------\r\n"
                                u"\r\nRegisters:\r\n----------\r\n";
    // The sizes are unsigned, so a report shorter than the tail would make the start position
    // below wrap round and substr throw. The assertion ends the test first.
    ASSERT_GE(report.size(), tail.size());
    // The tail starts with the last dash of the call-stack section, so the empty line between that
    // section and the modules header is checked too. Each header-only section has a rule as long
    // as its header, for example 20 dashes under "Modules Information:".
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << Utf16ToUtf8(report);
    EXPECT_NE(report.find(u"\r\nCall Stack Information:\r\n"), std::u16string::npos);
    EXPECT_EQ(ReportItemValue(report, u"2.5"), u"EAccessViolation");
    // The message was given without a full stop; the report adds one.
    EXPECT_EQ(ReportItemValue(report, u"2.6"), u"Access violation.");
    EXPECT_EQ(ReportItemValue(report, u"2.2"), PointerToHexOrEmpty(0x401003));
    EXPECT_EQ(ReportItemValue(report, u"2.7"), info->BugIDStr());
    EXPECT_EQ(builder.ToString(), report);
}

// Leaves the chosen section empty.
class TEmptySection : public TLogBuilder {
public:
    // The number picks the section to blank: 0 general, 1 call stack, 2 modules, 3 processes, 4
    // assembler, 5 registers. With -1 no override matches and the builder acts like its base
    // class.
    TEmptySection(TEmberExceptionInfo* info, int empty) : TLogBuilder(info), FEmpty(empty) {}
    std::u16string CreateGeneralText() override { return Empty(0) ? u"" : TLogBuilder::CreateGeneralText(); }
    std::u16string CreateCallStackText() override { return Empty(1) ? u"" : TLogBuilder::CreateCallStackText(); }
    std::u16string CreateModulesText() override { return Empty(2) ? u"" : TLogBuilder::CreateModulesText(); }
    std::u16string CreateProcessesText() override { return Empty(3) ? u"" : TLogBuilder::CreateProcessesText(); }
    std::u16string CreateAssemblerText() override { return Empty(4) ? u"" : TLogBuilder::CreateAssemblerText(); }
    std::u16string CreateCPUText() override { return Empty(5) ? u"" : TLogBuilder::CreateCPUText(); }

private:
    bool Empty(int section) const { return FEmpty == section; }
    int FEmpty;
};

// A one-row modules table: with the call stack empty it keeps the report a
// log entry.
class TModulesTable : public TReportEnvironment {
public:
    std::u16string ModulesText(TEmberExceptionInfo&, TEmberModuleOptions&, std::u16string_view caption) override {
        return std::u16string(caption) + u":\r\n------\r\n|00400000|Midlark.exe|\r\n------\r\n";
    }
};

// Every section empty in turn (none here can read memory, so the assembler
// listing is empty every time), with the other sections written or switched
// off to their headers: the report holds no two empty lines in a row, so a
// log of it read back and written again keeps every report byte for byte.
TEST(LogBuilder, EverySectionEmptyInTurnKeepsTheLogsReports) {
    TModulesTable modules;
    SetReportEnvironment(&modules);
    struct TRestore {
        // Runs on each way out, also when an ASSERT returns early. As restore is declared after
        // modules, the environment pointer is cleared before the table it points to is destroyed.
        ~TRestore() { SetReportEnvironment(nullptr); }
    } restore;
    // Two modes times seven values of empty, -1 to 5, give 14 reports. The -1 round is the control
    // with no section blanked.
    for (bool headersOnly : {false, true})
        for (int empty = -1; empty < 6; ++empty) {
            SCOPED_TRACE(::testing::Message() << "empty " << empty << (headersOnly ? " headers only" : ""));
            // One frame: the call-stack table is what makes a report a log entry.
            auto info = MakeInfo(u"EAccessViolation", u"Access violation", true);
            if (headersOnly) SectionsOff(info->Options());
            TEmptySection builder(info.get(), empty);
            const std::u16string report = builder.Report();
            ASSERT_GE(report.size(), 2u);
            // Three CR LF in a row would mean two empty lines. That is what a blanked section
            // would leave if its separator were still written.
            EXPECT_EQ(report.find(u"\r\n\r\n\r\n"), std::u16string::npos) << Utf16ToUtf8(report);
            // With the general section blanked, the next one has to start the report without a
            // leading separator.
            EXPECT_NE(report.compare(0, 2, u"\r\n"), 0);
            EXPECT_EQ(report.substr(report.size() - 2), u"\r\n");
            EXPECT_NE(report.substr(report.size() - 4), u"\r\n\r\n");

            TLogFile written;
            // The report goes in twice so that the border between two entries is tested, not just
            // the end of the file.
            written.Append(report, -1);
            written.Append(report, -1);
            TLogFile read;
            read.LoadFromBytes(written.SaveToBytes());
            // The call stack is blanked and the modules section is down to its header, so neither
            // table is left. With headersOnly false, the row from TModulesTable still makes the
            // report an entry.
            if (headersOnly && empty == 1) {
                // No table at all: no log entry.
                EXPECT_EQ(read.Count(), 0);
                continue;
            }
            ASSERT_EQ(read.Count(), 2) << Utf16ToUtf8(report);
            const std::string again = read.SaveToBytes();
            TLogFile reread;
            reread.LoadFromBytes(again);
            ASSERT_EQ(reread.Count(), 2);
            for (int i = 0; i < 2; ++i) {
                // A loaded entry is the report up to its last line and three CR LF.
                EXPECT_TRUE(read.Entry(i) == report + u"\r\n\r\n") << i;
                EXPECT_TRUE(reread.Entry(i) == read.Entry(i)) << i;
            }
            // Loading and saving must reach a fixed point: the second save gives the same bytes as
            // the first.
            EXPECT_EQ(reread.SaveToBytes(), again);
        }
}

TEST(LogBuilder, CpuSectionWithoutContextShowsUnknownRegisters) {
    auto info = MakeInfo(u"EAccessViolation", u"x");
    // No register context is set, only a stack point. EXP below therefore shows the exception
    // address and STK this value, while the general registers show the unknown mark.
    info->SetStackPoint(0x12FF80);
    TLogBuilder builder(info.get());
    const std::u16string cpu = builder.CreateCPUText();
    const TReportColumns& c = NativeReportColumns();
    EXPECT_NE(cpu.find(u"AX: " + c.UnknownRegister() + u"   "), std::u16string::npos) << Utf16ToUtf8(cpu);
    EXPECT_NE(cpu.find(u"EXP: " + HexDigits(0x401003, c.Digits) + u"   STK: " + HexDigits(0x12FF80, c.Digits)),
              std::u16string::npos);
    // No memory is readable here: no assembler listing, no dump lines.
    EXPECT_EQ(builder.CreateAssemblerText(), u"");
    // The section has to end with its closing rule: CodeRule dashes and the two characters of CR
    // LF, with nothing after them.
    EXPECT_EQ(cpu.substr(cpu.size() - 2 - std::size_t(c.CodeRule)), std::u16string(std::size_t(c.CodeRule), u'-') + u"\r\n");
}

TEST(LogBuilder, BuiltOnceUntilInvalidated) {
    TCountingHandlers handlers;
    auto info = MakeInfo(u"EFirst", u"one");
    SectionsOff(info->Options());
    TLogBuilder builder(info.get());
    const std::u16string first = builder.Report();
    // The exception changes after the first build. An equal second report therefore proves that
    // the text was kept, and the counters stay at 1 because no build took place.
    info->SetExceptionClass(u"ESecond");
    EXPECT_EQ(builder.Report(), first);
    EXPECT_EQ(handlers.Counts.Start, 1);
    EXPECT_EQ(handlers.Counts.End, 1);
    // Only now is the new class name picked up, by a second full build with its own start and end
    // call.
    builder.Invalidate();
    EXPECT_EQ(ReportItemValue(builder.Report(), u"2.5"), u"ESecond");
    EXPECT_EQ(handlers.Counts.Start, 2);
    EXPECT_EQ(handlers.Counts.End, 2);
}

class TFailingOnce : public TLogBuilder {
public:
    using TLogBuilder::TLogBuilder;
    int Failures = 1;
    std::u16string CreateProcessesText() override {
        // The first call sees 1, throws and leaves 0; the next sees 0 and goes on to the base
        // class. So just one build fails.
        if (Failures-- > 0) throw EConvertError(u"value source failed");
        return TLogBuilder::CreateProcessesText();
    }
};

TEST(LogBuilder, AFailedBuildRunsTheEndHandlersAndStaysUnbuilt) {
    TCountingHandlers handlers;
    auto info = MakeInfo(u"EFirst", u"one");
    SectionsOff(info->Options());
    TFailingOnce builder(info.get());
    EXPECT_THROW(builder.Report(), EConvertError);
    EXPECT_EQ(handlers.Counts.Start, 1);
    // The end handler has run although the exception left Report, so start and end calls stay
    // paired.
    EXPECT_EQ(handlers.Counts.End, 1);
    // The failed build must not count as built: this call builds again and returns a report with
    // the section that threw, and the end count rises to 2.
    const std::u16string again = builder.Report();
    EXPECT_NE(again.find(u"Processes Information:"), std::u16string::npos);
    EXPECT_EQ(handlers.Counts.End, 2);
}

// The chain runs outer, middle, inner, and the builder is always given the outer one. sekFirst and
// sekMerge describe the innermost exception, sekLast the outer. The choice and the item labels
// both come from the outer options, so "Kind" appears even when the values are those of the inner
// exception.
TEST(LogBuilder, NestedChainDescribesTheChosenExceptionWithTheOuterLabels) {
    auto inner = MakeInfo(u"EInnermost", u"deep");
    auto middle = MakeInfo(u"EMiddle", u"mid");
    auto outer = MakeInfo(u"EOuter", u"top");
    middle->SetInnerException(inner.get());
    outer->SetInnerException(middle.get());
    SectionsOff(outer->Options());
    outer->Options().SetCustomizedText(mtLog_ExcType, u"Kind");
    inner->Options().SetCustomizedText(mtLog_ExcType, u"Inner label");
    struct Case {
        int Kind;
        std::u16string Type;
    };
    for (const Case& c : {Case{sekFirst, u"EInnermost"}, Case{sekLast, u"EOuter"}, Case{sekMerge, u"EInnermost"}}) {
        outer->Options().SetInt(u"NestedExceptionStack", c.Kind);
        TLogBuilder builder(outer.get());
        const std::u16string report = builder.Report();
        EXPECT_NE(report.find(u"  2.5 Kind"), std::u16string::npos) << c.Kind;
        EXPECT_EQ(ReportItemValue(report, u"2.5"), c.Type) << c.Kind;
        // After the build, ExceptionInfo gives the chosen exception, which need not be the one
        // passed to the constructor.
        EXPECT_EQ(builder.ExceptionInfo()->ExceptionClass(), c.Type);
    }
}

TEST(LogBuilder, VariablesAndCustomFields) {
    auto info = MakeInfo(u"EDemo", u"demo");
    SectionsOff(info->Options());
    info->Options().SetBool(u"soCustomData", true);
    TLogBuilder builder(info.get());
    // A field is split at its first "=". The second value holds ": " itself and must still read
    // back whole as "7: left". Fields are numbered 9.1, 9.2 in the order given.
    builder.SetCustomFields({u"Build=42", u"Channel=7: left"});
    const std::u16string report = builder.Report();
    EXPECT_EQ(builder.GetVariable(u"_BUGREPORT"), report);
    EXPECT_EQ(builder.GetVariable(u"_bugreport"), report);
    // Variable names are matched without regard to case, and bugid works without a leading
    // underscore. Text outside the percent signs stays as it is.
    EXPECT_EQ(builder.ExpandVariables(u"[%_ExceptType%|%bugid%]"), u"[EDemo|" + info->BugIDStr() + u"]");
    EXPECT_NE(report.find(u"\r\nCustom Information:\r\n"), std::u16string::npos) << Utf16ToUtf8(report);
    EXPECT_EQ(ReportItemValue(report, u"9.1"), u"42");
    EXPECT_EQ(ReportItemValue(report, u"9.2"), u"7: left");
}

TEST(LogBuilder, TheBuilderClassMakesTheDialogsBuilders) {
    static int made = 0;
    struct TMarked : TLogBuilder {
        using TLogBuilder::TLogBuilder;
        std::u16string CreateGeneralText() override { return u"marked\r\n"; }
    };
    // LogBuilderClass holds a plain pointer to the descriptor, so the descriptor is static. The
    // static counter lets the lambda do without a capture.
    static const TLogBuilderClass marked{"TMarked", [](TEmberExceptionInfo* i) -> std::unique_ptr<TBaseLogBuilder> {
                                             ++made;
                                             return std::make_unique<TMarked>(i);
                                         }};
    auto info = MakeInfo(u"EDemo", u"demo");
    SectionsOff(info->Options());
    EXPECT_EQ(LogBuilderClass.load(), &kLogBuilderClass);
    EXPECT_EQ(NewLogBuilder(info.get())->Report().compare(0, 16, u"EmberLog 7.0.6.0"), 0);
    LogBuilderClass.store(&marked);
    const std::u16string report = NewLogBuilder(info.get())->Report();
    // The global class is put back before the checks, so a failed check can't leave later tests
    // with the marked builder.
    LogBuilderClass.store(&kLogBuilderClass);
    // Two builders were made, but only the second through the marked class.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(report.compare(0, 8, u"marked\r\n"), 0);
}

}  // namespace
