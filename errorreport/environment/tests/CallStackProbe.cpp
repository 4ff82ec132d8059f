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
// Lines: "EXACT <address>", "CALL <function> <line>" (where each call of the
// chain is written), "STACK <name> <address>..." (the entries' addresses),
// and in the named modes "ENTRY <name> <address> <ours 0/1>" followed by
// tab-separated unit, class, procedure and line for each entry.
#include <windows.h>

#include <cstdio>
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
volatile int* gNowhere = nullptr;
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

__attribute__((noinline)) void Level3() {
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

}  // namespace

int main(int argc, char** argv) {
    ELowLevelStart();
    EStackTracingStart();
    ECallStackStart();
    const std::string_view mode = argc == 2 ? argv[1] : "";
    if (mode.starts_with("named-")) {
        // What the units of the names do at a program's start: the message
        // table, the module list, the registry and its first source, the
        // library data of each module.
        gNamed = true;
        BuildMessageTable();
        (void)CurrentModulesList();
        EDebugInfoStart();
        EDebugELStart();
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
    std::fprintf(stderr, "usage: callstack-probe [named-]exception|[named-]threads|named-units\n");
    return 2;
}
