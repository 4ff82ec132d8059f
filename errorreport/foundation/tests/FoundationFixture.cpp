// A program whose unit table is the foundation's followed by three fixture
// units, for the tests that watch unit start and stop from outside (its
// standard output, its debugger output, its exit code). The first command
// line argument picks what the third fixture unit does:
//   order         nothing special: every step text is written as it runs
//   stop-throws   its stop step raises EConvertError
//   start-throws  its start step raises EConvertError
//   start-faults  its start step writes to address 0
//   run-error     main ends with run-time error 201
// FixtureUnit1 and FixtureUnit2 each install a unit error handler before
// their start step and put the previous one back before their stop step;
// a handler writes what it saw.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <string>

#include "FoundationUnits.h"
#include "Format.h"
#include "RaisedException.h"
#include "RunError.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// Written straight to the standard output: some lines come before the C
// runtime's streams exist or after they are gone.
void Say(std::u16string_view line) {
    char buffer[512];
    std::size_t n = 0;
    for (char16_t c : line)
        if (n + 2 < sizeof buffer) buffer[n++] = c < 0x80 ? static_cast<char>(c) : '?';
    buffer[n++] = '\n';
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, static_cast<DWORD>(n), &written, nullptr);
}

std::wstring Mode() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring mode = argc > 1 ? argv[1] : L"order";
    LocalFree(argv);
    return mode;
}

// Each step text as the runner hands it on, then SafeExec.
void TracingSafeExec(TUnitProc proc, std::u16string_view text) {
    char16_t line[128];
    FormatBuf(line, u"step %s", text);
    Say(line);
    SafeExec(proc, text);
}

void ReportHandler(const char16_t* name, std::u16string_view text) {
    const TRaisedException* raised = CurrentRaisedException();
    char16_t line[256];
    if (raised && raised->Root)
        FormatBuf(line, u"%s saw %s: %s", name, text, raised->Root->Message());
    else if (raised && raised->Record)
        FormatBuf(line, u"%s saw %s: code %x", name, text, raised->Record->ExceptionCode);
    else
        FormatBuf(line, u"%s saw %s without an exception", name, text);
    Say(line);
}
void Handler1(TUnitProc, std::u16string_view text) { ReportHandler(u"handler 1", text); }
void Handler2(TUnitProc, std::u16string_view text) { ReportHandler(u"handler 2", text); }

TInitDoneErrorProc gSaved1 = nullptr, gSaved2 = nullptr;
void Install1() { gSaved1 = InitDoneErrorHook.exchange(&Handler1); }
void Restore1() { InitDoneErrorHook = gSaved1; }
void Install2() { gSaved2 = InitDoneErrorHook.exchange(&Handler2); }
void Restore2() { InitDoneErrorHook = gSaved2; }

void Quiet() {}
void Raise() { throw EConvertError(u"the third unit failed"); }
// No debugger and no box for the fault: it ends the process with its code.
LONG WINAPI EndWithTheCode(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

void Fault() {
    SetUnhandledExceptionFilter(&EndWithTheCode);
    *static_cast<volatile int*>(nullptr) = 1;
}


constexpr TUnitEntry kOrder[] = {
    {"FixtureUnit1", &Quiet, &Quiet, u"FixtureUnit1.Init", u"FixtureUnit1.Done", &Install1, &Restore1},
    {"FixtureUnit2", &Quiet, &Quiet, u"FixtureUnit2.Init", u"FixtureUnit2.Done", &Install2, &Restore2},
    {"FixtureUnit3", &Quiet, &Quiet, u"FixtureUnit3.Init", u"FixtureUnit3.Done"}};
constexpr TUnitEntry kStopThrows[] = {kOrder[0], kOrder[1],
                                      {"FixtureUnit3", &Quiet, &Raise, u"FixtureUnit3.Init", u"FixtureUnit3.Done"}};
constexpr TUnitEntry kStartThrows[] = {kOrder[0], kOrder[1],
                                       {"FixtureUnit3", &Raise, &Quiet, u"FixtureUnit3.Init", u"FixtureUnit3.Done"}};
constexpr TUnitEntry kStartFaults[] = {kOrder[0], kOrder[1],
                                       {"FixtureUnit3", &Fault, &Quiet, u"FixtureUnit3.Init", u"FixtureUnit3.Done"}};
constexpr auto kOrderTable = JoinUnitTables(kFoundationUnits, kOrder);
constexpr auto kStopThrowsTable = JoinUnitTables(kFoundationUnits, kStopThrows);
constexpr auto kStartThrowsTable = JoinUnitTables(kFoundationUnits, kStartThrows);
constexpr auto kStartFaultsTable = JoinUnitTables(kFoundationUnits, kStartFaults);

std::span<const TUnitEntry> Table() {
    const std::wstring mode = Mode();
    if (mode == L"stop-throws") return kStopThrowsTable;
    if (mode == L"start-throws") return kStartThrowsTable;
    if (mode == L"start-faults") return kStartFaultsTable;
    return kOrderTable;
}

__attribute__((init_priority(101))) TProgramUnits gUnits(Table(), &TracingSafeExec);

// An ordinary static object: the units start before it and stop after it.
struct TOrdinaryStatic {
    TOrdinaryStatic() { Say(u"static constructor"); }
    ~TOrdinaryStatic() { Say(u"static destructor"); }
} gOrdinary;

}  // namespace

int main() {
    Say(u"main");
    if (Mode() == L"run-error") tolvane::RunError(tolvane::reRangeError);
    return 0;
}
