/*
 * Checks the text made from call stacks: the version-7 and version-6 tables, the one-line forms,
 * thread and leak headers, and the rows handed to a list view. A test creates a TFakePlatform,
 * fills a list by hand and reads the result through the list's own formatter or a separate one.
 * Thread names and parents come from the fake platform while the text is made. Where a test
 * compares whole tables it either fixes the pointer digits or derives the width from the build's
 * pointer size. CallStackServices holds global hooks that some tests replace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallStackFixture.h"
#include "ECallStackFormat.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using testing::TFakePlatform;

// The included text supplies the string literal itself, so the semicolon has to stand on a line of
// its own after it.
const char kExampleTable[] =
#include "CallStackTable7.inc"
    ;

// Builds a running entry of thread 2340, the thread that ExampleList registers. It is no error
// line, and its return address is the same as its location address; a test that needs something
// else overwrites the field afterwards.
TEmberDebugInfo Entry(std::uint32_t methods, std::uintptr_t stack, std::uintptr_t address, const char16_t* unit,
                      const char16_t* cls, const char16_t* proc, std::int32_t line, std::int32_t procLine) {
    TEmberDebugInfo e;
    e.Methods = methods;
    e.StackAddr = stack;
    e.ReturnAddr = address;
    e.Location.Address = address;
    // The table's offset column is the address less this base: 0x0047C2D0 - 0x400000 gives
    // 0007C2D0.
    e.Location.Module = 0x400000;
    e.Location.ModuleName = u"C:\\Program Files\\program.exe";
    e.Location.ModuleType = mtProgram;
    e.Location.UnitName = unit;
    e.Location.ClassName = cls;
    e.Location.ProcedureName = proc;
    e.Location.LineNumber = line;
    e.Location.ProcOffsetLine = procLine;
    e.Location.DebugDetail = line ? ddSourceCode : ddProcedure;
    e.ThreadID = 2340;
    e.RunningThread = true;
    return e;
}

// The two frames of the report's example: the exception thread, main thread.
TOwnedStackList ExampleList(TFakePlatform& platform) {
    platform.Threads[2340] = TCallStackThreadInfo{true, 0, 0, u"", u"", u"MAIN", 0};
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    // The exception's own entry has no stack slot and carries bits 1 to 30, the mask AddAddress
    // gives to an address that was not found on the stack.
    TEmberDebugInfo e0 = Entry(0x7FFFFFFE, 0, 0x004B2A31, u"Main", u"TMainWnd", u"ButtonClick", 52, 4);
    e0.ErrorLine = true;
    list->Add(e0);
    list->Add(Entry(0x20, 0x0018F5A4, 0x0047C2D0, u"Dispatch", u"TRouter", u"Run", 7192, 9));
    return list;
}

// Joins the formatter's lines with a newline after each, the last one included, so a formatter
// without lines gives an empty string.
std::string Lines(TEmberBaseStackFormatter& f) {
    std::string s;
    TStringListLowLevel& lines = f.GetAsStrings();
    for (std::int32_t i = 0; i < lines.Count(); ++i) s += Utf16ToUtf8(lines.Get(i).view()) + "\n";
    return s;
}

TEST(CallStackFormat, ExampleTableByteForByte) {
    TFakePlatform platform;
    TOwnedStackList list = ExampleList(platform);
    // The cast relies on a new list creating a TEmberStackFormatter by default;
    // CallStackToStrRestoresTheListsFormatter checks that class name.
    auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
    f.SetPointerDigits(8);
    f.SetCaptionHeader(u"Call Stack Information");
    EXPECT_EQ(Lines(f), kExampleTable);
    // An empty table is 85 wide. Here Module grows from 6 to 11 for "program.exe", Unit from 4 to
    // 8, Class from 5 to 8 and Line from 4 to 7 for "7192[9]", which adds 15. "ButtonClick" fits
    // the 16 of its column.
    EXPECT_EQ(f.LineLen(), 100);
    // the text is cached until the list changes
    TStringListLowLevel* first = &f.GetAsStrings();
    EXPECT_EQ(first, &f.GetAsStrings());
    list->GetItem(1)->Location.ProcedureName = u"RunLonger";
    // The name was written straight into the record, so the list has to be told before the
    // formatter makes its text anew.
    list->Changed();
    EXPECT_NE(Lines(f), kExampleTable);
}

TEST(CallStackFormat, PointerColumnsOf64BitProcesses) {
    TFakePlatform platform;
    TOwnedStackList list = ExampleList(platform);
    // The value fits 32 bits, so the test also runs on 32-bit builds; the sixteen digits come from
    // SetPointerDigits and not from the value.
    list->GetItem(1)->StackAddr = 0x7FF61234u;
    auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
    f.SetPointerDigits(16);
    const std::string text = Lines(f);
    // Stack and Address each grow by 8 digits: 100 + 2 * 8.
    EXPECT_EQ(f.LineLen(), 116);
    EXPECT_NE(text.find("|Methods |Details|Stack           |Address         |Module     |"), std::string::npos);
    EXPECT_NE(text.find("|00000020|04     |000000007FF61234|000000000047C2D0|program.exe|0007C2D0|"),
              std::string::npos);
}

TEST(CallStackFormat, EmptyStacks) {
    TFakePlatform platform;
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
    f.SetPointerDigits(8);
    // Without frames and without a caption header there is not even a ruler line. The header alone
    // is enough to bring back the header line and one ruler.
    EXPECT_EQ(Lines(f), "");
    f.SetCaptionHeader(u"Stack");
    // captions only: 8+7+8+8+6+8+4+5+16+4 + 11
    EXPECT_EQ(Lines(f), "Stack\n" + std::string(85, '-') + "\n");
}

TEST(CallStackFormat, WhatIsShown) {
    TFakePlatform platform;
    struct Case {
        const char* Name;
        std::uint32_t Methods;
        TEmberDebugDetail Detail;
        std::uint32_t Disabled;
        bool Shown;
    };
    // An entry is shown when it has a method bit that is allowed and not disabled, and its detail
    // reaches the procedure. 0x80000000 as the disabled mask matches no bit of the entries it is
    // used with, so it disables nothing there.
    const Case cases[] = {
        {"a frame of an allowed method", 1u << 5, ddProcedure, 0x80000000u, true},
        {"a disabled method hides it", 1u << 5, ddSourceCode, 1u << 5, false},
        {"bit 0 shows it all the same", (1u << 5) | 1u, ddSourceCode, 1u << 5, true},
        {"a module-only entry is not shown", 1u << 5, ddModule, 0x80000000u, false},
        {"a unit-only entry is not shown", 1u << 5, ddUnit, 0x80000000u, false},
        {"only the top bit is not allowed", 0x80000000u, ddProcedure, 0, false},
    };
    for (const Case& c : cases) {
        TOwnedStackList list(new TEmberStackListV7);
        list->AfterConstruction();
        TEmberDebugInfo e = Entry(c.Methods, 0x100, 0x401000, u"U", u"", u"p", 0, 0);
        e.Location.DebugDetail = c.Detail;
        list->Add(e);
        auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
        f.SetDisabledMethods(c.Disabled);
        EXPECT_EQ(f.IsShown(0), c.Shown) << c.Name;
        TSimpleStackFormatter simple;
        simple.SetCallStack(list.get());
        simple.SetDisabledMethods(c.Disabled);
        // the simple lines know no bit-0 exception
        const bool simpleShown = (c.Detail == ddProcedure || c.Detail == ddSourceCode) &&
                                 (c.Methods & simple.AllowedMethods()) && !(c.Methods & c.Disabled);
        // The two formatters part in the third case: methods 0x21 with 0x20 disabled make a table
        // row through bit 0, but no simple line.
        EXPECT_EQ(simple.GetAsStrings().Count(), simpleShown ? 1 : 0) << c.Name;
    }
}

TEST(CallStackFormat, ThreadHeadersAndLeakLines) {
    TFakePlatform platform;
    // Semicolons separate the fields of a header, so those inside names must come out as dots:
    // "TPool;Worker" is printed as "TPool.Worker".
    platform.Threads[7] = TCallStackThreadInfo{true, 3, -2, u"TPool;Worker", u"", u"pool;1 (jobs)", 0};
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    TEmberBaseStackFormatter& f = list->Formatter();
    struct Case {
        const char* Name;
        std::uint32_t Thread;
        bool Running, ErrorLine, Full;
        TEmberLeakType Leak;
        const char* Expected;
    };
    // A running thread with an error line is the exception thread, without one a running thread; a
    // thread that is not running is a calling thread even when its entry is an error line. Thread
    // 9 is not registered, so its class and name are taken from the entry.
    const Case cases[] = {
        {"full, exception thread", 7, true, true, true, ltNone,
         "*Exception Thread: ID=7; Parent=3; Priority=-2\r\nClass=TPool.Worker; Name=pool.1 (jobs)\r\n"
         "DeadLock=0; Wait Chain=\r\nComment=my.note"},
        {"short form has no line breaks", 7, true, true, false, ltNone,
         "Exception Thread: ID=7; Class=TPool.Worker; Name=pool.1 (jobs); DeadLock=0; Wait Chain="},
        {"a calling thread", 7, false, true, false, ltNone,
         "Calling Thread: ID=7; Class=TPool.Worker; Name=pool.1 (jobs); DeadLock=0; Wait Chain="},
        {"an unregistered running thread takes the entry's names", 9, true, false, false, ltNone,
         "Running Thread: ID=9; Class=TOwn.; Name=own.name; DeadLock=0; Wait Chain="},
        {"a memory leak", 0, true, false, true, ltMemoryLeak, "+Leak #3: Type=Data; Total size=4096; Count=2"},
        {"a resource leak", 0, true, false, false, ltResourceLeak, "Leak #3: Type=Handle; Count=2"},
    };
    for (const Case& c : cases) {
        TEmberDebugInfo e;
        e.ThreadID = c.Thread;
        e.RunningThread = c.Running;
        e.ErrorLine = c.ErrorLine;
        e.ThreadClass = u"TOwn;";
        e.ThreadName = u"own;name";
        e.CustomMsg = u"my;note";
        e.LeakType = c.Leak;
        // The header keeps "Data" and drops the part with the address placeholder.
        e.LeakDescription = c.Leak == ltMemoryLeak ? u"Data at $%x" : u"Handle";
        e.LeakSize = 4096;
        e.LeakCount = 2;
        std::u16string text;
        // The 3 is the section's number, which the leak headers print as "#3" and the thread
        // headers leave out.
        f.FormatSectionHeader(3, text, 0, c.Full, e);
        EXPECT_EQ(Utf16ToUtf8(text), c.Expected) << c.Name;
    }
    // the wait chain and a deadlock
    platform.Threads.clear();
    // The hook hands back the chain and whether it closes into a cycle; the cycle is what turns
    // into DeadLock=1.
    CallStackServices.WaitChainText = [](std::uintptr_t, std::uint32_t, std::u16string& text, bool& cycle) {
        text = u"A -> B -> A";
        cycle = true;
    };
    TEmberDebugInfo e;
    e.ThreadID = 5;
    e.RunningThread = true;
    std::u16string text;
    f.FormatSectionHeader(1, text, 0, false, e);
    EXPECT_EQ(Utf16ToUtf8(text), "Running Thread: ID=5; Class=; Name=; DeadLock=1; Wait Chain=A -> B -> A");
    list->CaptureWCTInfo = false;
    // The string still holds the previous header, so the match also proves that the call replaces
    // its content instead of appending.
    f.FormatSectionHeader(1, text, 0, false, e);
    EXPECT_EQ(Utf16ToUtf8(text), "Running Thread: ID=5; Class=; Name=");
}

TEST(CallStackFormat, SectionsOfSeveralThreads) {
    TFakePlatform platform;
    TOwnedStackList list = ExampleList(platform);
    TEmberDebugInfo other = Entry(0x20, 0x500000, 0x401000, u"Work", u"", u"Loop", 9, 1);
    other.ThreadID = 77;
    list->Add(other);
    auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
    f.SetPointerDigits(8);
    const std::string text = Lines(f);
    // The closing line has bars at both ends, so the dashes fill the table's width less 2.
    const std::string d2 = "|" + std::string(static_cast<std::size_t>(f.LineLen() - 2), '-') + "|";
    const std::string blank = "|" + std::string(static_cast<std::size_t>(f.LineLen() - 2), ' ') + "|";
    // a running thread's section begins after a closing D2 and a blank wrapped line
    EXPECT_NE(text.find("7192[9]|\n" + d2 + "\n" + blank + "\n|Running Thread: ID=77;"), std::string::npos) << text;

    // simple lines: only the first thread's frames
    TSimpleStackFormatter simple;
    simple.SetCallStack(list.get());
    // The prefix shows which formatter asked: the compact one passes true. Loop of thread 77 must
    // be missing from both results.
    CallStackServices.LocationText = [](const TELLocationInfo& l, bool compact) {
        return (compact ? u"c:" : u"s:") + l.ProcedureName;
    };
    EXPECT_EQ(Lines(simple), "s:ButtonClick\ns:Run\n");
    TCompactStackFormatter compact;
    compact.SetCallStack(list.get());
    EXPECT_EQ(Lines(compact), "c:ButtonClick\nc:Run\n");
}

TEST(CallStackFormat, Version6AndFailures) {
    TFakePlatform platform;
    TOwnedStackList list = ExampleList(platform);
    auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
    f.SetPointerDigits(8);
    f.SetTargetVersion(6);
    const std::string text = Lines(f);
    EXPECT_NE(text.find("|Address |Module     |Unit    |Class   |Procedure/Method|Line   |\n"), std::string::npos);
    EXPECT_NE(text.find("|004B2A31|program.exe|Main    |TMainWnd|ButtonClick     |52[4]  |\n"), std::string::npos);
    // Six columns and their seven bars make 65; Methods, Details, Stack and the offset are not
    // part of the version-6 table.
    EXPECT_EQ(f.LineLen(), 8 + 11 + 8 + 8 + 16 + 7 + 7);
    f.SetTargetVersion(5);
    // The version-6 text has just been made, so the throw also shows that the cache does not hide
    // a changed version.
    EXPECT_THROW(f.GetAsStrings(), EAssertionFailed);
    EXPECT_THROW(f.SetText(u"x"), EAssertionFailed);
}

TEST(CallStackFormat, CallStackToStrRestoresTheListsFormatter) {
    TFakePlatform platform;
    TOwnedStackList list = ExampleList(platform);
    list->Formatter().SetCaptionHeader(u"Own");
    CallStackServices.LocationText = [](const TELLocationInfo& l, bool) { return l.ProcedureName; };
    TSimpleStackFormatter simple;
    // The simple formatter is borrowed for this one call. Lines end in CR LF here, unlike the
    // output of Lines, and the list's own formatter and its caption must be back afterwards.
    EXPECT_EQ(Utf16ToUtf8(CallStackToStr(list.get(), u"Head", &simple)), "Head\r\nButtonClick\r\nRun\r\n");
    EXPECT_EQ(list->Formatter().ClassInfo().ClassName(), "TEmberStackFormatter");
    EXPECT_EQ(list->Formatter().CaptionHeader(), u"Own");
    // without a list: an empty list's lines, its two pointer columns as wide
    // as the program's pointers (85 with eight digits each)
    const std::size_t wider = 2 * (2 * sizeof(void*) - 8);
    EXPECT_EQ(Utf16ToUtf8(CallStackToStr(nullptr, u"Nothing")), "Nothing\r\n" + std::string(85 + wider, '-') + "\r\n");
}

TEST(CallStackFormat, ListViewRows) {
    TFakePlatform platform;
    TOwnedStackList list = ExampleList(platform);
    TEmberDebugInfo unitOnly = Entry(0x20, 0x200000, 0x402000, u"Lib", u"", u"", 0, 0);
    // A unit-only entry is hidden in the table but does appear among the list view's rows once
    // packages are asked for.
    unitOnly.Location.DebugDetail = ddUnit;
    unitOnly.Location.ModuleType = mtPackage;
    list->Add(unitOnly);
    TEmberDebugInfo procOnly = Entry(0x20, 0x300000, 0x403000, u"Lib", u"", u"Helper", 0, 0);
    procOnly.Location.ModuleType = mtLibrary;
    list->Add(procOnly);
    // Addresses carry every digit of the build's pointers.
    const std::string z(2 * sizeof(void*) - 8, '0');
    const std::string a = z + "004B2A31/3 " + z + "0047C2D0/3", bpl = " " + z + "00402000/1", dll = " " + z + "00403000/0";
    const struct {
        bool DLLs, BPLs;
        std::string Expected;
    } cases[] = {
        {false, false, "C3:Exception Thread| " + a},
        {true, false, "C3:Exception Thread| " + a + dll},
        {true, true, "C3:Exception Thread| " + a + bpl + dll},
    };
    for (const auto& c : cases) {
        std::string rows;
        CallStackToListView(*list, c.DLLs, c.BPLs,
                            [&](const std::array<std::u16string, 6>& cells, std::int32_t image, std::uint32_t flags,
                                bool caption, std::u16string_view text) {
                                if (!rows.empty()) rows += ' ';
                                if (caption) {
                                    // Only the words before the first colon are kept, so the
                                    // thread's ID and names do not matter to the comparison.
                                    const std::string t = Utf16ToUtf8(text);
                                    rows += "C" + std::to_string(flags) + ":" + t.substr(0, t.find(':')) + "|";
                                } else {
                                    rows += Utf16ToUtf8(cells[0]) + "/" + std::to_string(image);
                                }
                            });
        EXPECT_EQ(rows, c.Expected) << c.DLLs << c.BPLs;
    }
}

}  // namespace
}  // namespace tolvane::errorreport
