// Prints the call-stack table of a fixed stack (an exception thread, a
// running worker with a long procedure name, a leak) for the independent
// checker check_callstack_table.py: "callstack-table-dump <digits> <version>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CallStackFixture.h"
#include "ECallStackFormat.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

namespace {

// Builds one stack entry of the fixed table; all entries share one module. A line of 0 stands for
// a procedure without source position: its line offset is 0 and its detail ddProcedure. Any other
// line, such as 52, gets offset 3 and ddSourceCode.
TEmberDebugInfo Entry(std::uint32_t methods, std::uintptr_t stack, std::uintptr_t address, const char16_t* unit,
                      const char16_t* cls, const char16_t* proc, std::int32_t line, std::uint32_t thread) {
    TEmberDebugInfo e;
    e.Methods = methods;
    e.StackAddr = stack;
    e.ReturnAddr = address;
    e.Location.Address = address;
    e.Location.Module = 0x400000;
    e.Location.ModuleName = u"C:\\Apps\\midlark.exe";
    e.Location.ModuleType = mtProgram;
    e.Location.UnitName = unit;
    e.Location.ClassName = cls;
    e.Location.ProcedureName = proc;
    e.Location.LineNumber = line;
    e.Location.ProcOffsetLine = line ? 3 : 0;
    e.Location.DebugDetail = line ? ddSourceCode : ddProcedure;
    e.ThreadID = thread;
    e.RunningThread = true;
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: callstack-table-dump <8|16> <6|7>\n");
        return 2;
    }
    // Declared before the list, so it is destroyed after it. The keys 2340 and 77 match the thread
    // IDs given to the entries below.
    testing::TFakePlatform platform;
    platform.Threads[2340] = TCallStackThreadInfo{true, 0, 0, u"", u"", u"MAIN", 0};
    platform.Threads[77] = TCallStackThreadInfo{true, 2340, 1, u"TWorker", u"pool", u"pool (midi; out)", 0};
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    TEmberDebugInfo e0 = Entry(0x7FFFFFFE, 0, 0x4B2A31, u"Main", u"TMainWnd", u"ButtonClick", 52, 2340);
    // Entry leaves this flag alone, so it is set on a named copy before Add.
    e0.ErrorLine = true;
    list->Add(e0);
    list->Add(Entry(0x20, 0x18F5A4, 0x47C2D0, u"Dispatch", u"TRouter", u"Run", 7192, 2340));
    list->Add(Entry(0x20, 0x18F600, 0x47D000, u"Dispatch", u"", u"main", 0, 2340));
    list->Add(Entry(0x60, 0x7FF6A000, 0x481234, u"Worker", u"tolvane.TWorker", u"WaitForTheNextMidiPacketOrTimeout", 311, 77));
    list->Add(Entry(0x20, 0x7FF6A040, 0x482000, u"Worker", u"", u"ThreadProc", 12, 77));
    // The leak has thread 0, which has no record in the platform's table, and its leak fields are
    // filled in before it is added.
    TEmberDebugInfo leak = Entry(0x20, 0, 0x490000, u"Alloc", u"", u"GetMem", 5, 0);
    leak.LeakType = ltMemoryLeak;
    leak.LeakDescription = u"Data at $%x";
    leak.LeakSize = 96;
    leak.LeakCount = 3;
    list->Add(leak);
    // The cast is unchecked, so the list's formatter must really be of this type. Digits, version
    // and caption are set before the lines are requested.
    auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
    f.SetPointerDigits(std::atoi(argv[1]));
    f.SetTargetVersion(std::atoi(argv[2]));
    f.SetCaptionHeader(u"Call Stack Information");
    TStringListLowLevel& lines = f.GetAsStrings();
    // Each line is an argument of "%s", so a percent sign in its text, as in the leak description,
    // is not read as a format.
    for (std::int32_t i = 0; i < lines.Count(); ++i) std::printf("%s\n", tolvane::Utf16ToUtf8(lines.Get(i).view()).c_str());
    return 0;
}
