// Faults whose call chains this program knows, reported through the
// exception manager for check_known_chains.py: each row of the table below
// makes one fault and names the frames the report must begin with. The
// vectored handler hands the fault's record and context to the manager, as
// the hooks do, and writes the report the builder makes of it (UTF-8) to
// the file named by the second argument.
//
//   known-chains-probe --list          every row: "CASE <name> <chain>"
//   known-chains-probe NAME REPORT     makes the fault of row NAME
//
// A chain is a row of frame names separated by blanks, innermost first:
// our own routines by their bare names (the checker names them with
// addr2line -f -C -i), a system routine as "module!name" (named by the
// module's exports), "-" for a frame without a name (address 0).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ELogBuilderWin.h"
#include "ManagerProbeUnits.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kProbeUnits[] = {kELogBuilderUnit};
constexpr auto kUnitTable = JoinUnitTables(kFoundationUnits, kManagerTestUnits, kProbeUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kUnitTable, &SafeExec);

const wchar_t* gReportFile = nullptr;
volatile long long gSink = 0;

LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    int code = 2;
    try {
        TExceptionManager* manager = GetExceptionManager();
        TEmberExceptionInfo* info = manager ? manager->Info(record, pointers->ContextRecord, false, false) : nullptr;
        if (info) {
            const std::string text = Utf16ToUtf8(NewLogBuilder(info)->Report());
            HANDLE file = CreateFileW(gReportFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD written = 0;
            if (file != INVALID_HANDLE_VALUE) {
                if (WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size())
                    code = 0;
                CloseHandle(file);
            }
        }
    } catch (...) {
        code = 3;
    }
    std::fflush(stdout);
    ExitProcess(code);
}

}  // namespace

// The routines of the chains: a named namespace, so that addr2line and the
// report name them alike.
namespace chains {

const char* volatile gBadName = reinterpret_cast<const char*>(0x10);
void (*volatile gNoRoutine)() = nullptr;
int* volatile gNowhere = nullptr;

// A runtime routine without a frame of its own, given a bad pointer: the
// caller's frame is found by its return address on top of the stack.
__attribute__((noinline)) std::size_t LengthOfName(const char* name) {
    const std::size_t n = std::strlen(name);
    gSink = gSink + static_cast<long long>(n);  // no tail call: this frame stays
    return n;
}

__attribute__((noinline)) void StartLeafCase() {
    LengthOfName(gBadName);
    gSink = gSink + 1;
}

// A call through a null pointer: the fault is at address 0.
__attribute__((noinline)) void CallThroughNull() {
    gNoRoutine();
    gSink = gSink + 1;
}

// Two routines inlined into a third: the fault is in the innermost.
__attribute__((always_inline)) inline void StoreThrough(int* where, int value) {
    *where = value;
}
__attribute__((always_inline)) inline void StoreTwice(int* where) {
    StoreThrough(where, 1);
    gSink = gSink + 1;
}
__attribute__((noinline)) void InlinedStores() {
    StoreTwice(gNowhere);
    gSink = gSink + 2;
}

// A thread that starts at the runtime routine itself.
__attribute__((noinline)) void StartThreadAtLeaf() {
    HANDLE thread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(&std::strlen)),
                                 const_cast<char*>(gBadName), 0, nullptr);
    if (thread) WaitForSingleObject(thread, 60000);
    gSink = gSink + 1;
}

}  // namespace chains

namespace {

// The table of known chains: one fault each.
struct TKnownChain {
    const char* Name;
    void (*Run)();
    const char* Chain;
};
constexpr TKnownChain kKnownChains[] = {
    {"leaf-runtime-routine", &chains::StartLeafCase, "msvcrt.dll!strlen LengthOfName StartLeafCase RunCase"},
    {"null-pointer-call", &chains::CallThroughNull, "- CallThroughNull RunCase"},
    {"inlined-routine", &chains::InlinedStores, "StoreThrough StoreTwice InlinedStores RunCase"},
    {"thread-started-at-leaf", &chains::StartThreadAtLeaf,
     "msvcrt.dll!strlen kernel32.dll!BaseThreadInitThunk ntdll.dll!RtlUserThreadStart"},
};

}  // namespace

__attribute__((noinline)) int RunCase(const TKnownChain& row) {
    row.Run();
    gSink = gSink + 1;
    return 4;  // the fault never came
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring_view(argv[1]) == L"--list") {
        for (const TKnownChain& row : kKnownChains) std::printf("CASE %s %s\n", row.Name, row.Chain);
        return 0;
    }
    if (argc < 3) return 5;
    probes::UseProbeOptions(u"known-chains-probe");
    gReportFile = argv[2];
    const std::string name = Utf16ToUtf8(FromWide<wchar_t>(argv[1]));
    for (const TKnownChain& row : kKnownChains) {
        if (name != row.Name) continue;
        AddVectoredExceptionHandler(1, &OnFault);
        return RunCase(row);
    }
    return 6;
}
