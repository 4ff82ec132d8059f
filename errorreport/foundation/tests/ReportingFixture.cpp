// A console program with the foundation's units, for the tests that watch
// boxes, fatal messages, unit error handlers and internal errors from
// outside (its standard output, its debugger output, its full exit code).
// The first argument picks the case:
//   boxes                every button type with every default button through
//                        LowLevelMessageBox; one "flags answer" line each
//   fatal                FatalLowLevelMessage
//   ecore-stop-throws    a unit after ECore whose stop step raises; the
//                        program's base address first ("base <address>")
//   apptype-done-throws  EAppType's stop step raises; a handler installed
//                        before EAppType started writes what it saw
//   apptype-handler      a unit between EAppType and ECore whose start raises
//   internal-error       ReportInternalError while an exception is handled
//   default-report       the same with the message boxes recorded, the
//                        program's base address first
//   load-library PATH    loads a library and writes whether it loaded
//   library-report PATH  loads the library so that its units start and
//                        calls its ReportFromLibrary
//   clipboard            puts a text outside the ANSI code page on the
//                        clipboard, writes "copied" and waits for its input
//                        to end
//   windows              makes a tool window, an owned window and a main
//                        window, writes the title of the one that
//                        FindProcessMainWindow finds, and waits for its
//                        input to end
// Every case but "boxes" and "internal-error" records message boxes through
// MessageBoxHook: "box <flags> <caption>" and the text on the next lines.
// With "--debugger" as the second argument the program plays its own
// debugger: from just before the call under test on, the process says a
// debugger is attached, and each breakpoint writes "break" and is stepped
// over.
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

#include <array>
#include <string>

#include "EAppType.h"
#include "EBaseInternalError.h"
#include "ECore.h"
#include "FoundationUnits.h"
#include "Format.h"
#include "RaisedException.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

void Say(std::u16string_view line) {
    const std::string bytes = Utf16ToUtf8(line) + "\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring Argument(int index) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring value = argc > index ? argv[index] : L"";
    LocalFree(argv);
    return value;
}

int RecordBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND) {
    Say(Format(u"box %x %s", flags, caption));
    Say(text);
    return IDOK;
}
void InstallRecorder() { MessageBoxHook = &RecordBox; }
void Quiet() {}
void Raise() { throw EConvertError(u"the unit failed"); }

TInitDoneErrorProc gSaved0 = nullptr;
void Handler0(TUnitProc, std::u16string_view text) {
    const TRaisedException* raised = CurrentRaisedException();
    Say(Format(u"handler 0 saw %s: %s", text, raised && raised->Root ? raised->Root->Message() : u"?"));
}
void Install0() { gSaved0 = InitDoneErrorHook.exchange(&Handler0); }
void Restore0() { InitDoneErrorHook = gSaved0; }

constexpr TUnitEntry kRecorder{"FixtureRecorder", &InstallRecorder};
constexpr TUnitEntry kNothing{"FixtureNothing"};
constexpr TUnitEntry kStopThrows{"FixtureUnit", &Quiet, &Raise, u"FixtureUnit.Init", u"FixtureUnit.Done"};
constexpr TUnitEntry kStartThrows{"FixtureUnit", &Raise, &Quiet, u"FixtureUnit.Init", u"FixtureUnit.Done"};
constexpr TUnitEntry kHandler0{"FixtureHandler0", &Quiet, &Quiet, u"FixtureHandler0.Init", u"FixtureHandler0.Done",
                               &Install0, &Restore0};

// The foundation's table, after First, with Entry inserted after the unit
// named After, and EAppType's stop step replaced when one is given.
constexpr auto Table(TUnitEntry first, const char* after, TUnitEntry entry, TUnitProc appTypeStop = nullptr) {
    std::array<TUnitEntry, std::size(kFoundationUnits) + 2> table{};
    std::size_t out = 0;
    table[out++] = first;
    for (const TUnitEntry& unit : kFoundationUnits) {
        table[out] = unit;
        if (appTypeStop && std::string_view(unit.name) == "EAppType") table[out].stop = appTypeStop;
        ++out;
        if (std::string_view(unit.name) == after) table[out++] = entry;
    }
    return table;
}

constexpr auto kRecorded = Table(kRecorder, "EInternalDebug", kNothing);
constexpr auto kPlain = Table(kNothing, "EInternalDebug", kNothing);
constexpr auto kECoreStopThrows = Table(kRecorder, "EInternalDebug", kStopThrows);
constexpr auto kAppTypeDoneThrows = Table(kRecorder, "EStrConsts", kHandler0, &Raise);
constexpr auto kAppTypeHandler = Table(kRecorder, "EAppType", kStartThrows);

std::span<const TUnitEntry> UnitsOf(const std::wstring& mode) {
    if (mode == L"ecore-stop-throws") return kECoreStopThrows;
    if (mode == L"apptype-done-throws") return kAppTypeDoneThrows;
    if (mode == L"apptype-handler") return kAppTypeHandler;
    if (mode == L"boxes" || mode == L"internal-error") return kPlain;
    return kRecorded;
}

__attribute__((init_priority(101))) TProgramUnits gUnits(UnitsOf(Argument(1)), &SafeExec);

void Boxes() {
    for (std::uint32_t type = 0; type < 16; ++type)
        for (std::uint32_t button : {0x000u, 0x100u, 0x200u, 0x300u}) {
            const std::uint32_t flags = type | button | MB_ICONQUESTION;
            Say(Format(u"%x %d", flags, LowLevelMessageBox(u"Shall we?", u"Question", flags, nullptr)));
        }
}

bool gPlaysDebugger = false;

// Sets the flag of the process environment block that IsDebuggerPresent
// reads, when the program plays its own debugger. Raised only once the
// program's own C++ exception is caught: while it is set, Wine hands every
// raised exception to the debugger path, whose dispatcher frame does not
// give the raising frame's RBP back to the unwinder, so unwinding a throw
// through a frame that keeps its frame pointer would fault.
void ClaimDebugger() {
    if (!gPlaysDebugger) return;
    using TQuery = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<TQuery>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (!query || query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) {
        Say(u"no process environment block");
        return;
    }
    basic.PebBaseAddress->BeingDebugged = TRUE;
}

void InternalError() {
    try {
        throw EConvertError(u"inner failure");
    } catch (...) {
        ClaimDebugger();
        SetLastError(1234);
        ReportInternalError(u"stage-1", u"the message");
    }
}

// Stands in for a debugger: each breakpoint instruction is reported and
// stepped over.
LONG CALLBACK OnBreakpoint(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_BREAKPOINT ||
        *static_cast<const unsigned char*>(record.ExceptionAddress) != 0xCC)
        return EXCEPTION_CONTINUE_SEARCH;
    Say(u"break");
    const auto next = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress) + 1;
#if defined(__x86_64__)
    pointers->ContextRecord->Rip = next;
#else
    pointers->ContextRecord->Eip = next;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Steps over breakpoints; ClaimDebugger says a debugger is attached.
void PlayDebugger() {
    gPlaysDebugger = true;
    AddVectoredExceptionHandler(1, &OnBreakpoint);
}

// Keeps the process (and what it put on the screen or the clipboard) until
// the standard input ends.
void WaitForInputEnd() {
    char byte;
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
}

HWND MakeWindow(const wchar_t* title, DWORD exStyle, HWND owner) {
    return CreateWindowExW(exStyle, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 200, 120, owner,
                           nullptr, nullptr, nullptr);
}

void Windows() {
    const HWND main = MakeWindow(L"Tolvane main", 0, nullptr);
    MakeWindow(L"Tolvane tool", WS_EX_TOOLWINDOW, nullptr);
    MakeWindow(L"Tolvane owned", 0, main);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    wchar_t title[64] = L"";
    GetWindowTextW(FindProcessMainWindow(GetCurrentProcessId()), title, 64);
    Say(FromWide(title));
    WaitForInputEnd();
}

}  // namespace

int main() {
    const std::wstring mode = Argument(1);
    Say(u"main");
    if (Argument(2) == L"--debugger") PlayDebugger();
    if (mode == L"ecore-stop-throws" || mode == L"default-report")
        Say(Format(u"base %p", static_cast<const void*>(GetModuleHandleW(nullptr))));
    if (mode == L"boxes") Boxes();
    if (mode == L"fatal") {
        ClaimDebugger();
        FatalLowLevelMessage(u"fatal text");
    }
    if (mode == L"internal-error" || mode == L"default-report") InternalError();
    if (mode == L"load-library") {
        const HMODULE library = LoadLibraryW(Argument(2).c_str());
        Say(library ? u"loaded" : Format(u"failed %u", GetLastError()));
    }
    if (mode == L"library-report") {
        SetEnvironmentVariableW(L"REPORTING_LIBRARY_LOADS", L"1");
        const HMODULE library = LoadLibraryW(Argument(2).c_str());
        const auto report = library ? reinterpret_cast<void (*)()>(
                                          reinterpret_cast<void*>(GetProcAddress(library, "ReportFromLibrary")))
                                    : nullptr;
        if (!report) return 2;
        report();
    }
    if (mode == L"clipboard") {
        CopyTextToClipboard(u"Gr\u00FC\u00DFe \u2713 \u6F22\u5B57");
        Say(u"copied");
        WaitForInputEnd();
    }
    if (mode == L"windows") Windows();
    return 0;
}
