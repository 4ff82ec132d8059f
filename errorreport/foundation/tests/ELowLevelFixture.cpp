// A program with the foundation's units for the low-level tests that look
// from outside: its standard output redirected to a file, its call chain
// named by addr2line. The first argument picks the command:
//   trace         main calls f1, f1 calls f2, f2 calls f3, which runs every
//                 installed tracer from its own stack position and writes
//                 "tracer N:" and the entries' addresses as offsets into
//                 the executable (hexadecimal), one line per tracer
//   write         the console writer with a text of non-ASCII characters
//                 (WriteStdOut, then WriteStdOutLine)
//   acp           the ANSI code page's number
//   canread PATH  CanReadFile, then CanWriteFile of PATH: "1" or "0" each
#include <windows.h>

#include <dbghelp.h>

#include <charconv>
#include <string>

#include "EDLLs.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

__attribute__((init_priority(101))) TProgramUnits gUnits(kFoundationUnits, &SafeExec);

void Say(const std::string& line) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), DWORD(line.size()), &written, nullptr);
}

std::string Hex(std::uintptr_t value) {
    char digits[32];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value, 16).ptr);
}

template <class T>
T DbgHelpEntry(HMODULE library, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The debug-help library for tracer 10, with its symbol handler started
// (the tracer leaves that to its caller). The walker needs the modules'
// bases and unwind tables only: with deferred loads the handler lists the
// modules without reading the debug information of every one of them at
// once (seconds of processor time under Wine, many times that on a busy
// machine).
void StartDbgHelp() {
    SetDbgHelpPath(u"dbghelp.dll");
    using TSymSetOptions = DWORD(WINAPI*)(DWORD);
    using TSymInitialize = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
    const HMODULE library = DbgHelpHandle();
    if (library == nullptr) return;
    if (auto setOptions = DbgHelpEntry<TSymSetOptions>(library, "SymSetOptions"))
        setOptions(SYMOPT_DEFERRED_LOADS);
    if (auto init = DbgHelpEntry<TSymInitialize>(library, "SymInitialize")) init(GetCurrentProcess(), nullptr, TRUE);
}

}  // namespace

extern "C" {

__attribute__((noinline)) int f3(int tracer) {
    TTraceEntryArrayStorage storage(1);
    TTraceCollectorData data{storage.data(), &storage, -1, 0};
#if defined(__x86_64__)
    const void* start = CurrentStackPointer();  // 64-bit frames do not chain: the stack position
#else
    const void* start = CurrentFramePointer();
#endif
    RunStackTracer(tracer, nullptr, start, CurrentStackTop(), data);
    const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    std::string line = "tracer " + std::to_string(tracer) + ":";
    for (int i = 0; i < data.Count; ++i) line += " " + Hex(data.Items[i].ReturnAddress - base);
    Say(line + "\n");
    asm volatile("" ::: "memory");
    return data.Count;
}

__attribute__((noinline)) int f2(int tracer) {
    const int count = f3(tracer);
    asm volatile("" ::: "memory");
    return count + 1;
}

__attribute__((noinline)) int f1(int tracer) {
    const int count = f2(tracer);
    asm volatile("" ::: "memory");
    return count + 1;
}

}  // extern "C"

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    int total = 0;
    if (command == "trace") {
        StartDbgHelp();
        for (int tracer : {1, 2, 3, 5, 6, 7, 8, 10}) total += f1(tracer);
    } else if (command == "write") {
        WriteStdOut(u"Grüße aus Köln: 1 € — «fertig»");
        WriteStdOutLine(u" ±½");
    } else if (command == "canread" && argc > 2) {
        const std::u16string path = Utf8ToUtf16(argv[2]);
        Say(std::string(CanReadFile(path) ? "1" : "0") + (CanWriteFile(path) ? "1" : "0") + "\n");
    } else if (command == "acp") {
        Say(std::to_string(GetACP()) + "\n");
    } else {
        return 2;
    }
    asm volatile("" ::: "memory");
    return total >= 0 ? 0 : 1;
}
