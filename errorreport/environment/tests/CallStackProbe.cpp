// Prints call stacks of real threads for check_callstack_win.py, which names
// the addresses with addr2line:
//   callstack-probe exception  a fault three calls deep, traced in a
//                              vectored handler from the fault's context
//   callstack-probe threads    four workers blocked in known functions,
//                              traced from the main thread, and the main
//                              thread's own stack (first the call that
//                              asked for it, then its caller's call)
//   callstack-probe named-exception, named-threads
//                              the same built as a report builds them: the
//                              default methods and the entries named from
//                              the program's own "ELDATA" resource
//   callstack-probe named-units
//                              named stacks taken in a unit's start step
//                              ("init") and in its stop step ("finalize"),
//                              run by the runtime's unit runner
//   callstack-probe walk <case> <plug-in>
//                              a named report stack of a known chain, and
//                              the system's own back trace taken in it:
//                              a fault four calls deep in the main thread
//                              ("main") or in a second thread ("thread"),
//                              inside an EnumWindows callback ("callback"),
//                              in a window procedure that CreateWindowExW
//                              calls back through the system's dispatcher
//                              of callbacks from the kernel ("create"),
//                              in a plug-in without debug information
//                              ("plugin"), in code without unwind data
//                              and without a frame ("nounwind"), in a
//                              routine that calls nothing ("leaf"), in a
//                              call through a null pointer ("null"), in
//                              the C library's strlen called by a plug-in's
//                              routines without frames ("frameless", the
//                              plug-in given is that one), and another
//                              thread stopped in a wait ("wait")
// Lines: "EXACT <address>", "CALL <function> <line>" (where each call of the
// chain is written), "STACK <name> <address>..." (the entries' addresses),
// and in the named modes "ENTRY <name> <address> <ours 0/1>" followed by
// tab-separated unit, class, procedure and line for each entry. The walk
// adds "TRUTH <address>..." (RtlCaptureStackBackTrace from the function
// that faults or waits, innermost its own return address), "FRAME <return
// address> <stack slot> <methods> <module>" per entry, and "RSP <value>"
// (the fault context's stack pointer); "create" also "OUTER TRUTH
// <address>..." taken in the function that creates the window, before the
// call, "leaf" and "null" "CALL <function> <line>" of the call that leads
// to the fault.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "ECallStackWin.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "ELowLevel.h"
#include "EMemLeaks.h"
#include "EModules.h"
#include "EStackTracing.h"
#include "EStrConsts.h"
#include "Exception.h"
#include "UnicodeText.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr std::uint32_t kMethods = 1u << 7;  // every call site on the stack; needs no names
// Null, which the compiler must not know: a store through a pointer known to
// be null compiles to a bare trap, with no frame of its own.
volatile int* volatile gNowhere = nullptr;
volatile LONG gSink = 0;
// The named modes: the default methods, names from the library data.
bool gNamed = false;

std::uint32_t Methods() { return gNamed ? 0x80000000u : kMethods; }

void PrintStack(const char* name, const TEmberBaseStackList& list) {
    std::printf("STACK %s", name);
    for (const auto& e : list.Entries()) std::printf(" %llx", static_cast<unsigned long long>(e->Location.Address));
    std::printf("\n");
    if (gNamed) {
        const auto own = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
        for (const auto& e : list.Entries()) {
            const TELLocationInfo& l = e->Location;
            std::printf("ENTRY %s %llx %d\t%s\t%s\t%s\t%d\n", name, static_cast<unsigned long long>(l.Address),
                        l.Module == own ? 1 : 0, Utf16ToUtf8(l.UnitName).c_str(), Utf16ToUtf8(l.ClassName).c_str(),
                        Utf16ToUtf8(l.ProcedureName).c_str(), static_cast<int>(l.LineNumber));
        }
    }
    std::fflush(stdout);
}

TOwnedStackList NewList() {
    TOwnedStackList list(new TGenericStackList(7));
    list->AfterConstruction();
    return list;
}

LONG CALLBACK OnFault(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    const auto exact = reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress);
    std::printf("EXACT %llx\n", static_cast<unsigned long long>(exact));
    TOwnedStackList list = NewList();
    BuildForThread(*list, GetCurrentThread(), GetCurrentThreadId(), exact, 0x1F, gNamed, false, Methods(),
                   info->ContextRecord);
    PrintStack("exception", *list);
    ExitProcess(0);
}

__attribute__((noinline)) void Touch() { gSink = gSink + 1; }
// Not a leaf: GCC gives a 32-bit routine that calls nothing no frame of its
// own, and a walk from the fault's frame pointer would begin at Level2's.
__attribute__((noinline)) void Level3() {
    Touch();
    *gNowhere = 1;
    gSink = gSink + 1;
}
__attribute__((noinline)) void Level2() {
    std::printf("CALL Level2 %d\n", __LINE__ + 1);
    Level3();
    gSink = gSink + 1;
}
__attribute__((noinline)) void Level1() {
    std::printf("CALL Level1 %d\n", __LINE__ + 1);
    Level2();
    gSink = gSink + 1;
}

HANDLE gRelease;
HANDLE gReady[4];

__attribute__((noinline)) void BlockedInWait(int i) {
    SetEvent(gReady[i]);
    WaitForSingleObject(gRelease, INFINITE);
    gSink = gSink + 1;
}
__attribute__((noinline)) void BlockedInSleep(int i) {
    SetEvent(gReady[i]);
    while (WaitForSingleObject(gRelease, 0) == WAIT_TIMEOUT) SleepEx(20, FALSE);
    gSink = gSink + 1;
}
__attribute__((noinline)) void BlockedInMultiple(int i) {
    SetEvent(gReady[i]);
    HANDLE both[2] = {gRelease, gRelease};
    WaitForMultipleObjects(2, both, TRUE, INFINITE);
    gSink = gSink + 1;
}
__attribute__((noinline)) void BlockedInJoin(int i) {
    std::thread inner([] { WaitForSingleObject(gRelease, INFINITE); });
    SetEvent(gReady[i]);
    inner.join();
    gSink = gSink + 1;
}

DWORD WINAPI WaitWorker(void*) {
    BlockedInWait(0);
    return 0;
}
DWORD WINAPI SleepWorker(void*) {
    BlockedInSleep(1);
    return 0;
}
DWORD WINAPI MultipleWorker(void*) {
    BlockedInMultiple(2);
    return 0;
}
DWORD WINAPI JoinWorker(void*) {
    BlockedInJoin(3);
    return 0;
}

__attribute__((noinline)) void SelfCaller() {
    TOwnedStackList list = NewList();
    // the calling thread: never suspended, its own context is taken
    std::printf("CALL SelfCaller %d\n", __LINE__ + 1);
    BuildForThread(*list, GetCurrentThread(), 0, 0, 0x1F, gNamed, false, Methods(), nullptr);
    PrintStack("self", *list);
    gSink = gSink + 1;
}

__attribute__((noinline)) void CallsCaller() {
    // clang-format off
    const void* own = Caller(0); const int ownLine = __LINE__;
    // clang-format on
    std::printf("CALLER0 %llx %d\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(own)), ownLine);
    const void* outer = Caller(1);
    std::printf("CALLER1 %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(outer)));
    std::printf("CALLERDEEP %llx\n",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(Caller(1000000))));
    try {
        Caller(-1);
        std::printf("CALLERNEG none\n");
    } catch (const tolvane::EAssertionFailed&) {
        std::printf("CALLERNEG assertion\n");
    }
    gSink = gSink + 1;
}

int Threads() {
    gRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LPTHREAD_START_ROUTINE routines[4] = {&WaitWorker, &SleepWorker, &MultipleWorker, &JoinWorker};
    const char* names[4] = {"BlockedInWait", "BlockedInSleep", "BlockedInMultiple", "BlockedInJoin"};
    HANDLE threads[4];
    DWORD ids[4];
    for (int i = 0; i < 4; ++i) {
        gReady[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        threads[i] = CreateThread(nullptr, 0, routines[i], nullptr, 0, &ids[i]);
        WaitForSingleObject(gReady[i], INFINITE);
    }
    Sleep(200);  // let every worker reach its wait
    for (int i = 0; i < 4; ++i) {
        TOwnedStackList list = NewList();
        BuildForThreadByID(*list, ids[i], 0, 0x1F, gNamed, false, Methods());
        PrintStack(names[i], *list);
        // the worker runs on: it was resumed
        const DWORD previous = SuspendThread(threads[i]);
        ResumeThread(threads[i]);
        std::printf("SUSPENDCOUNT %s %lu\n", names[i], previous);
    }
    std::printf("CALL ThreadsSelf %d\n", __LINE__ + 1);
    SelfCaller();
    std::printf("CALL Threads %d\n", __LINE__ + 1);
    CallsCaller();
    SetEvent(gRelease);
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    // after the unit's stop step, the final leak check's run is marked
    ECallStackStop();
    DoMemLeaksBeginCheck();
    const bool during = CallStackLeakCheckActive;
    DoMemLeaksEndCheck();
    std::printf("LEAKCHECK %d %d\n", during ? 1 : 0, CallStackLeakCheckActive ? 1 : 0);
    std::printf("DONE\n");
    return 0;
}

__attribute__((noinline)) void StackOfStep(const char* name) {
    TOwnedStackList list = NewList();
    BuildForThread(*list, GetCurrentThread(), 0, 0, 0x1F, gNamed, false, Methods(), nullptr);
    PrintStack(name, *list);
    gSink = gSink + 1;
}
void UnitStart() { StackOfStep("init"); }
void UnitStop() { StackOfStep("finalize"); }

constexpr TUnitEntry kProbeUnits[] = {{.name = "Probe", .start = &UnitStart, .stop = &UnitStop}};

int Units() {
    TUnitRunner runner(kProbeUnits);
    runner.StartAll();
    std::printf("STARTED %zu\n", runner.StartedCount());
    runner.StopAll();
    std::printf("STOPPED %zu\n", runner.StartedCount());
    std::printf("DONE\n");
    return 0;
}

// ---- the walk's cases (64-bit code walked by its unwind tables, 32-bit
// code by its frames) ----

void PrintFrames(const TEmberBaseStackList& list) {
    for (const auto& e : list.Entries()) {
        wchar_t path[MAX_PATH] = L"";
        const DWORD length =
            e->Location.Module ? GetModuleFileNameW(reinterpret_cast<HMODULE>(e->Location.Module), path, MAX_PATH) : 0;
        std::wstring_view name(path, length);
        name = name.substr(name.find_last_of(L"\\/") == std::wstring_view::npos ? 0 : name.find_last_of(L"\\/") + 1);
        std::printf("FRAME %llx %llx %x %ls\n", static_cast<unsigned long long>(e->ReturnAddr),
                    static_cast<unsigned long long>(e->StackAddr), e->Methods,
                    name.empty() ? L"-" : std::wstring(name).c_str());
    }
    std::fflush(stdout);
}

// The report's text of the stack, each line after "TEXT ".
void PrintText(TEmberBaseStackList& list) {
    const std::string text = Utf16ToUtf8(list.ToString());
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::printf("TEXT %s\n", line.c_str());
        from = end + 1;
    }
    std::fflush(stdout);
}

// The system's own back trace, from the return into the function that called this one.
__attribute__((noinline)) void PrintTruth() {
    void* frames[62];
    const USHORT n = RtlCaptureStackBackTrace(1, 62, frames, nullptr);
    std::printf("TRUTH");
    for (USHORT i = 0; i < n; ++i) std::printf(" %llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
    std::printf("\n");
    std::fflush(stdout);
    asm volatile("" ::: "memory");
}

LONG CALLBACK OnWalkFault(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    const auto exact = reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress);
#if defined(__x86_64__)
    const auto sp = static_cast<unsigned long long>(info->ContextRecord->Rsp);
#else
    const auto sp = static_cast<unsigned long long>(info->ContextRecord->Esp);
#endif
    std::printf("EXACT %llx\nRSP %llx\n", static_cast<unsigned long long>(exact), sp);
    TOwnedStackList list = NewDefaultStackList();
    BuildForThread(*list, GetCurrentThread(), GetCurrentThreadId(), exact, 0x1F, true, false, 0x80000000u,
                   info->ContextRecord);
    PrintStack("walk", *list);
    PrintFrames(*list);
    PrintText(*list);
    ExitProcess(0);
}

__attribute__((noinline)) void Walk4() {
    PrintTruth();
    *gNowhere = 4;
    gSink = gSink + 1;
}
__attribute__((noinline)) void Walk3() {
    Walk4();
    gSink = gSink + 1;
}
__attribute__((noinline)) void Walk2() {
    Walk3();
    gSink = gSink + 1;
}
__attribute__((noinline)) void Walk1() {
    Walk2();
    gSink = gSink + 1;
}

DWORD WINAPI WalkThread(void*) {
    Walk1();
    return 0;
}

BOOL CALLBACK WalkWindow(HWND, LPARAM) {
    PrintTruth();
    *gNowhere = 5;
    gSink = gSink + 1;
    return FALSE;
}
__attribute__((noinline)) void WalkEnum() {
    EnumWindows(&WalkWindow, 0);
    gSink = gSink + 1;
}

// A window procedure that faults on the window's first message, which the
// system sends from inside CreateWindowExW through a callback of its own.
LRESULT CALLBACK WalkWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        PrintTruth();
        *gNowhere = 7;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
// Clears the stack below the caller's frame: the frames that PrintTruth's
// calls left there hold return addresses that a raw scan of a 32-bit
// stack would take for frames of the calls made after them.
__attribute__((noinline)) void ClearStackBelow() {
    volatile unsigned char below[16384];
    for (std::size_t i = 0; i < sizeof below; ++i) below[i] = 0;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void WalkCreate() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &WalkWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"CallStackProbeWalk";
    RegisterClassW(&windowClass);
    // the caller's part of the stack, as the system sees it before the callback
    std::printf("OUTER ");
    PrintTruth();
    std::printf("CALL WalkCreate %d\n", __LINE__ + 2);
    ClearStackBelow();
    CreateWindowExW(0, windowClass.lpszClassName, L"walk", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    gSink = gSink + 1;
}

// Code without unwind data and without a frame pointer whose locals hide
// its return address: a 40-byte frame, its lowest slot zeroed, then a
// write to address 0.
__attribute__((noinline)) void WalkNoUnwind() {
#if defined(__x86_64__)
    static const unsigned char kCode[] = {
        0x48, 0x83, 0xEC, 0x28,                                      // sub rsp, 40
        0x48, 0xC7, 0x04, 0x24, 0x00, 0x00, 0x00, 0x00,              // mov qword [rsp], 0
        0xC7, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x06, 0, 0, 0,     // mov dword [0], 6
    };
#else
    static const unsigned char kCode[] = {
        0x83, 0xEC, 0x28,                                            // sub esp, 40
        0xC7, 0x04, 0x24, 0x00, 0x00, 0x00, 0x00,                    // mov dword [esp], 0
        0xC7, 0x05, 0x00, 0x00, 0x00, 0x00, 0x06, 0, 0, 0,           // mov dword [0], 6
    };
#endif
    void* code = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    std::memcpy(code, kCode, sizeof kCode);
    PrintTruth();
    reinterpret_cast<void (*)()>(code)();
    gSink = gSink + 1;
}

// A plug-in's routines without frames call strlen with a bad pointer; the
// system's trace is taken here, before the call.
__attribute__((noinline)) int WalkFrameless(const char* plugin) {
    const HMODULE module = LoadLibraryA(plugin);
    const auto entry = reinterpret_cast<int (*)(const char*)>(
        reinterpret_cast<void*>(module ? GetProcAddress(module, "FramelessEntry") : nullptr));
    if (!entry) return 3;
    if (TEmberModulesListEx* modules = CurrentModulesList()) modules->Refresh(false);
    std::printf("PLUGIN %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(module)));
    PrintTruth();
    std::printf("CALL WalkFrameless %d\n", __LINE__ + 1);
    const int result = entry(reinterpret_cast<const char*>(std::uintptr_t(0x30)));
    gSink = gSink + result;
    return 1;
}

// A routine that calls nothing: 32-bit code gives it no frame of its own.
__attribute__((noinline)) void WalkLeaf() { *gNowhere = 8; }
__attribute__((noinline)) void WalkCallsLeaf() {
    PrintTruth();
    std::printf("CALL WalkCallsLeaf %d\n", __LINE__ + 1);
    WalkLeaf();
    gSink = gSink + 1;
}

// A call through a pointer that is null.
void (*volatile gNoRoutine)() = nullptr;
__attribute__((noinline)) void WalkCallsNull() {
    PrintTruth();
    std::printf("CALL WalkCallsNull %d\n", __LINE__ + 1);
    gNoRoutine();
    gSink = gSink + 1;
}

HANDLE gWalkReady, gWalkRelease;

__attribute__((noinline)) void WalkBlocked() {
    PrintTruth();
    SetEvent(gWalkReady);
    std::printf("CALL WalkBlocked %d\n", __LINE__ + 1);
    WaitForSingleObject(gWalkRelease, INFINITE);
    gSink = gSink + 1;
}
DWORD WINAPI WalkWaiter(void*) {
    WalkBlocked();
    return 0;
}

int Walk(std::string_view which, const char* plugin) {
    AddVectoredExceptionHandler(1, &OnWalkFault);
    if (which == "main") {
        Walk1();
    } else if (which == "thread") {
        HANDLE thread = CreateThread(nullptr, 0, &WalkThread, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
    } else if (which == "callback") {
        // one window of our own for EnumWindows to call back with
        CreateWindowExW(0, L"STATIC", L"walk", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        WalkEnum();
    } else if (which == "create") {
        WalkCreate();
    } else if (which == "plugin") {
        const HMODULE module = LoadLibraryA(plugin);
        const auto fault = reinterpret_cast<void (*)(void (*)())>(
            reinterpret_cast<void*>(module ? GetProcAddress(module, "PluginFault") : nullptr));
        if (!fault) return 3;
        // the facility's module list learns of a library when it looks again
        if (TEmberModulesListEx* modules = CurrentModulesList()) modules->Refresh(false);
        std::printf("PLUGIN %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(module)));
        fault(&PrintTruth);
    } else if (which == "frameless") {
        return WalkFrameless(plugin);
    } else if (which == "nounwind") {
        WalkNoUnwind();
    } else if (which == "leaf") {
        WalkCallsLeaf();
    } else if (which == "null") {
        WalkCallsNull();
    } else if (which == "wait") {
        gWalkReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        gWalkRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, &WalkWaiter, nullptr, 0, &id);
        WaitForSingleObject(gWalkReady, INFINITE);
        Sleep(200);  // let the waiter reach its wait
        TOwnedStackList list = NewDefaultStackList();
        BuildForThreadByID(*list, id, 0, 0x1F, true, false, 0x80000000u);
        PrintStack("walk", *list);
        PrintFrames(*list);
        PrintText(*list);
        SetEvent(gWalkRelease);
        WaitForSingleObject(thread, INFINITE);
        std::printf("DONE\n");
        return 0;
    }
    return 1;  // no fault
}

}  // namespace

int main(int argc, char** argv) {
    ELowLevelStart();
    EStackTracingStart();
    ECallStackStart();
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (mode.starts_with("named-") || mode == "walk") {
        // What the units of the names do at a program's start: the message
        // table, the module list, the registry and its first source, the
        // library data of each module.
        gNamed = true;
        BuildMessageTable();
        (void)CurrentModulesList();
        EDebugInfoStart();
        EDebugELStart();
        // the walk names system modules and plug-ins by their exports, as a report does
        if (mode == "walk") EDebugExportsStart();
    }
    std::printf("BASE %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr))));
    if (mode == "exception" || mode == "named-exception") {
        AddVectoredExceptionHandler(1, &OnFault);
        std::printf("CALL main %d\n", __LINE__ + 1);
        Level1();
        return 1;  // not reached
    }
    if (mode == "threads" || mode == "named-threads") return Threads();
    if (mode == "named-units") return Units();
    if (mode == "walk" && argc == 4) return Walk(argv[2], argv[3]);
    std::fprintf(stderr, "usage: callstack-probe [named-]exception|[named-]threads|named-units|walk CASE PLUGIN\n");
    return 2;
}
