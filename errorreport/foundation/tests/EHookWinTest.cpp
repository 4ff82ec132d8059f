// The code hooks in a real process: an assembly routine with an outward
// short jump and a data load (RIP-relative in 64-bit code), the system's
// LoadLibraryExW, a 32-bit hot patch (and another hook's hot patch already
// in place), an import slot of a fixture library; calls reach the handlers,
// the trampolines reach the routines, and after the unit's stop every byte
// is as it was. Also the last errors of every routine and threads calling a
// routine while it is hooked and unhooked.
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ECompatibilityWin.h"
#include "EHook.h"
#include "ELowLevel.h"

using namespace tolvane::errorreport;

#if defined(__i386__)
#define EHOOK_TEST_SYMBOL(name) __asm__("_" name)
#else
#define EHOOK_TEST_SYMBOL(name) __asm__(name)
#endif

// x == 0 ? -1 : EHookFixtureBase + x, with an outward short jump among the
// first bytes and a load of the base (RIP-relative in 64-bit code).
extern "C" int EHookFixtureRoutine(int x) EHOOK_TEST_SYMBOL("EHookFixtureRoutine");
// x + 42; its first instruction is five bytes long.
extern "C" int EHookThreadRoutine(int x) EHOOK_TEST_SYMBOL("EHookThreadRoutine");
// x + 42 again, its entry five bytes past a 16-byte boundary: the jump
// written over it crosses an aligned 8-byte word.
extern "C" int EHookUnalignedRoutine(int x) EHOOK_TEST_SYMBOL("EHookUnalignedRoutine");
// Refused: a breakpoint, a jump at the entry, and a routine of three bytes.
extern "C" int EHookBreakpointRoutine(int x) EHOOK_TEST_SYMBOL("EHookBreakpointRoutine");
extern "C" int EHookJumpRoutine(int x) EHOOK_TEST_SYMBOL("EHookJumpRoutine");
extern "C" int EHookShortRoutine(int x) EHOOK_TEST_SYMBOL("EHookShortRoutine");

#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl  EHookFixtureRoutine
EHookFixtureRoutine:
    testl   %ecx, %ecx
    jz      1f
    movq    EHookFixtureBase(%rip), %rax
    addl    %ecx, %eax
    ret
1:  movl    $-1, %eax
    ret
    .p2align 3
    .globl  EHookThreadRoutine
EHookThreadRoutine:
    movl    $42, %eax
    addl    %ecx, %eax
    ret
    .p2align 4
    .byte   0xCC, 0xCC, 0xCC, 0xCC, 0xCC
    .globl  EHookUnalignedRoutine
EHookUnalignedRoutine:
    movl    $42, %eax
    addl    %ecx, %eax
    ret
    .p2align 3
    .globl  EHookBreakpointRoutine
EHookBreakpointRoutine:
    int3
    movl    %ecx, %eax
    ret
    .p2align 3
    .globl  EHookJumpRoutine
EHookJumpRoutine:
    .byte   0xE9
    .long   EHookThreadRoutine - . - 4
    .p2align 3
    .globl  EHookShortRoutine
EHookShortRoutine:
    xorl    %eax, %eax
    ret
    pushq   %rbp
    movq    %rsp, %rbp
    popq    %rbp
    ret
    .data
    .p2align 3
EHookFixtureBase:
    .quad   1000
    .text
)");
#else
// x + 7, behind the hot-patch convention: five 90 bytes and 8B FF.
extern "C" int EHookHotPatchRoutine(int x) EHOOK_TEST_SYMBOL("EHookHotPatchRoutine");
asm(R"(
    .text
    .p2align 4
    .globl  _EHookFixtureRoutine
_EHookFixtureRoutine:
    movl    4(%esp), %ecx
    jecxz   1f
    movl    _EHookFixtureBase, %eax
    addl    %ecx, %eax
    ret
1:  movl    $-1, %eax
    ret
    .p2align 3
    .globl  _EHookThreadRoutine
_EHookThreadRoutine:
    movl    $42, %eax
    addl    4(%esp), %eax
    ret
    .p2align 4
    .byte   0xCC, 0xCC, 0xCC, 0xCC, 0xCC
    .globl  _EHookUnalignedRoutine
_EHookUnalignedRoutine:
    movl    $42, %eax
    addl    4(%esp), %eax
    ret
    .p2align 3
    .globl  _EHookBreakpointRoutine
_EHookBreakpointRoutine:
    int3
    movl    4(%esp), %eax
    ret
    .p2align 3
    .globl  _EHookJumpRoutine
_EHookJumpRoutine:
    .byte   0xE9
    .long   _EHookThreadRoutine - . - 4
    .p2align 3
    .globl  _EHookShortRoutine
_EHookShortRoutine:
    xorl    %eax, %eax
    ret
    pushl   %ebp
    movl    %esp, %ebp
    popl    %ebp
    ret
    .p2align 3
    .byte   0x90, 0x90, 0x90, 0x90, 0x90
    .globl  _EHookHotPatchRoutine
_EHookHotPatchRoutine:
    .byte   0x8B, 0xFF
    movl    4(%esp), %eax
    addl    $7, %eax
    ret
    .data
    .p2align 2
_EHookFixtureBase:
    .long   1000
    .text
)");
#endif

namespace {

using TIntRoutine = int (*)(int);

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
void* Pointer(std::uintptr_t a) { return reinterpret_cast<void*>(a); }
void* Code(TIntRoutine routine) { return reinterpret_cast<void*>(routine); }

// An entry's bytes (the compiler is told nothing about what lies around it).
[[maybe_unused]] std::uint8_t* EntryBytes(TIntRoutine routine) {
    volatile std::uintptr_t entry = reinterpret_cast<std::uintptr_t>(Code(routine));
    return reinterpret_cast<std::uint8_t*>(entry);
}

template <typename F>
F ProcAddress(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The bytes from 8 before an entry to 24 after it (code memory, not an object).
std::vector<std::uint8_t> BytesAround(const void* entry) {
    volatile std::uintptr_t start = reinterpret_cast<std::uintptr_t>(entry) - 8;
    std::vector<std::uint8_t> bytes(32);
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(start), bytes.size());
    return bytes;
}

// Calls through a pointer the compiler cannot see through.
int CallRoutine(TIntRoutine routine, int x) {
    volatile TIntRoutine call = routine;
    return call(x);
}

std::atomic<int> gHandlerCalls{0};
TIntRoutine gTrampoline = nullptr;
int DoublingHandler(int x) {
    ++gHandlerCalls;
    return 2 * gTrampoline(x);
}
int ConstantHandler(int) { return 1000000; }

// The low-level unit runs for the whole program; EHook starts and stops
// around each test, as a deliverable's table runs it.
class LowLevelUnit : public ::testing::Environment {
public:
    void SetUp() override { ELowLevelStart(); }
    void TearDown() override { ELowLevelStop(); }
};
const auto* const gUnits = ::testing::AddGlobalTestEnvironment(new LowLevelUnit);

class EHook : public ::testing::Test {
protected:
    void SetUp() override {
        EHookStart();
        gHandlerCalls = 0;
        gTrampoline = nullptr;
    }
    void TearDown() override { EHookStop(); }
};

TEST_F(EHook, FixtureRoutineReachesHandlerAndTrampolineReachesRoutine) {
    const std::vector<std::uint8_t> original = BytesAround(Code(&EHookFixtureRoutine));
    ASSERT_EQ(CallRoutine(&EHookFixtureRoutine, 5), 1005);
    ASSERT_EQ(CallRoutine(&EHookFixtureRoutine, 0), -1);

    SetLastError(12345);
    void* trampoline = SetProcedureHook(Code(&EHookFixtureRoutine), reinterpret_cast<void*>(&DoublingHandler));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    ASSERT_NE(trampoline, Code(&EHookFixtureRoutine));
    gTrampoline = reinterpret_cast<TIntRoutine>(trampoline);
    EXPECT_NE(BytesAround(Code(&EHookFixtureRoutine)), original);

    // Every caller reaches the handler; the trampoline runs the routine, the
    // outward short jump (x == 0) and the data load included.
    EXPECT_EQ(CallRoutine(&EHookFixtureRoutine, 5), 2010);
    EXPECT_EQ(CallRoutine(&EHookFixtureRoutine, 0), -2);
    EXPECT_EQ(gHandlerCalls.load(), 2);
    EXPECT_EQ(CallRoutine(gTrampoline, 7), 1007);
    EXPECT_EQ(CallRoutine(gTrampoline, 0), -1);
    EXPECT_EQ(gHandlerCalls.load(), 2);

    // Hooking again hands out the same trampoline and writes nothing.
    const std::vector<std::uint8_t> hooked = BytesAround(Code(&EHookFixtureRoutine));
    EXPECT_EQ(SetProcedureHook(Code(&EHookFixtureRoutine), reinterpret_cast<void*>(&ConstantHandler)), trampoline);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(BytesAround(Code(&EHookFixtureRoutine)), hooked);

    EHookStop();
    EXPECT_EQ(BytesAround(Code(&EHookFixtureRoutine)), original);
    EXPECT_EQ(CallRoutine(&EHookFixtureRoutine, 5), 1005);
}

// Whether P is committed code that can be run.
bool IsRunnable(const void* p) {
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(p, &info, sizeof info) != 0 && info.State == MEM_COMMIT &&
           (info.Protect & 0xFF) == PAGE_EXECUTE_READ;
}

// Removal by the routine, its handler or its trampoline; each puts the bytes
// back. The trampoline still runs the routine afterwards (a handler may reach
// it after the removal), and hooking again with the same handler hands it
// out again instead of new memory.
TEST_F(EHook, RemovalByRoutineHandlerOrTrampoline) {
    const std::vector<std::uint8_t> original = BytesAround(Code(&EHookThreadRoutine));
    void* first = nullptr;
    for (int by = 0; by < 3; ++by) {
        SCOPED_TRACE(by);
        void* trampoline = SetProcedureHook(Code(&EHookThreadRoutine), reinterpret_cast<void*>(&ConstantHandler));
        ASSERT_NE(trampoline, Code(&EHookThreadRoutine));
        if (first == nullptr) first = trampoline;
        EXPECT_EQ(trampoline, first);
        EXPECT_EQ(CallRoutine(&EHookThreadRoutine, 1), 1000000);
        EXPECT_EQ(CallRoutine(reinterpret_cast<TIntRoutine>(trampoline), 1), 43);
        void* key = by == 0 ? Code(&EHookThreadRoutine) : by == 1 ? reinterpret_cast<void*>(&ConstantHandler) : trampoline;
        EXPECT_TRUE(RemoveProcedureHook(key));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(BytesAround(Code(&EHookThreadRoutine)), original);
        EXPECT_EQ(CallRoutine(&EHookThreadRoutine, 1), 43);
        ASSERT_TRUE(IsRunnable(trampoline));
        EXPECT_EQ(CallRoutine(reinterpret_cast<TIntRoutine>(trampoline), 1), 43);
        EXPECT_FALSE(RemoveProcedureHook(key));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    }
}

using TLoadLibraryExW = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
TLoadLibraryExW gLoadLibraryTrampoline = nullptr;
std::atomic<int> gLoadLibraryCalls{0};
HMODULE WINAPI LoadLibraryHandler(LPCWSTR name, HANDLE file, DWORD flags) {
    ++gLoadLibraryCalls;
    return gLoadLibraryTrampoline(name, file, flags);
}

TEST_F(EHook, SystemLoadLibraryExW) {
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    if (kernelbase == nullptr) kernelbase = GetModuleHandleW(L"kernel32.dll");
    auto* routine = ProcAddress<TLoadLibraryExW>(kernelbase, "LoadLibraryExW");
    ASSERT_NE(routine, nullptr);
    const std::vector<std::uint8_t> original = BytesAround(reinterpret_cast<void*>(routine));

    gLoadLibraryTrampoline = SetProcedureHook(routine, &LoadLibraryHandler);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    ASSERT_NE(gLoadLibraryTrampoline, routine);
    gLoadLibraryCalls = 0;
    volatile TLoadLibraryExW call = routine;
    HMODULE loaded = call(L"kernel32.dll", nullptr, 0);
    EXPECT_EQ(loaded, GetModuleHandleW(L"kernel32.dll"));
    EXPECT_GE(gLoadLibraryCalls.load(), 1);
    if (loaded != nullptr) FreeLibrary(loaded);
    // The trampoline alone reaches the routine.
    const int calls = gLoadLibraryCalls.load();
    HMODULE again = gLoadLibraryTrampoline(L"kernel32.dll", nullptr, 0);
    EXPECT_EQ(again, GetModuleHandleW(L"kernel32.dll"));
    EXPECT_EQ(gLoadLibraryCalls.load(), calls);
    if (again != nullptr) FreeLibrary(again);
    // Twice: the same trampoline.
    EXPECT_EQ(SetProcedureHook(routine, &LoadLibraryHandler), gLoadLibraryTrampoline);

    EHookStop();
    EXPECT_EQ(BytesAround(reinterpret_cast<void*>(routine)), original);
}

// kernel32's LoadLibraryExW forwards to kernelbase's (in the 32-bit Wine
// through a stub with an empty frame before its jump): a hook asked for at
// kernel32's entry is placed at the routine itself, so that a call made to
// kernelbase's routine directly reaches the handler too, and the stub is
// left as it was.
TEST_F(EHook, AKernel32ForwarderIsHookedAtTheRoutineItForwardsTo) {
    const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    ASSERT_NE(kernelbase, nullptr);
    auto* const forwarder = ProcAddress<TLoadLibraryExW>(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryExW");
    auto* const routine = ProcAddress<TLoadLibraryExW>(kernelbase, "LoadLibraryExW");
    ASSERT_NE(forwarder, nullptr);
    ASSERT_NE(routine, nullptr);
    const std::vector<std::uint8_t> forwarderBytes = BytesAround(reinterpret_cast<void*>(forwarder));
    const std::vector<std::uint8_t> original = BytesAround(reinterpret_cast<void*>(routine));

    gLoadLibraryTrampoline = SetProcedureHook(forwarder, &LoadLibraryHandler);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    ASSERT_NE(gLoadLibraryTrampoline, forwarder);
    if (forwarder != routine) {
        EXPECT_EQ(BytesAround(reinterpret_cast<void*>(forwarder)), forwarderBytes);
    }
    EXPECT_NE(BytesAround(reinterpret_cast<void*>(routine)), original);
    gLoadLibraryCalls = 0;
    volatile TLoadLibraryExW call = routine;
    HMODULE loaded = call(L"kernel32.dll", nullptr, 0);
    EXPECT_EQ(loaded, GetModuleHandleW(L"kernel32.dll"));
    EXPECT_GE(gLoadLibraryCalls.load(), 1);
    if (loaded != nullptr) FreeLibrary(loaded);

    EXPECT_TRUE(RemoveProcedureHook(reinterpret_cast<void*>(gLoadLibraryTrampoline)));
    EXPECT_EQ(BytesAround(reinterpret_cast<void*>(routine)), original);
}

#if defined(__i386__)
// The routine behind its two-byte prologue is what a hot patch hands out;
// it can be removed by it, by the pad's address, the routine or the handler.
TEST_F(EHook, HotPatch) {
    std::uint8_t* entry = EntryBytes(&EHookHotPatchRoutine);
    const std::vector<std::uint8_t> original = BytesAround(entry);
    void* removeBy[] = {entry + 2, entry - 5, entry, reinterpret_cast<void*>(&DoublingHandler)};
    for (void* key : removeBy) {
        void* trampoline = SetProcedureHook(Code(&EHookHotPatchRoutine), reinterpret_cast<void*>(&DoublingHandler));
        ASSERT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(trampoline, entry + 2);
        EXPECT_EQ(entry[0], 0xEB);
        EXPECT_EQ(entry[1], 0xF9);
        EXPECT_EQ(entry[-5], 0xE9);
        gTrampoline = reinterpret_cast<TIntRoutine>(trampoline);
        EXPECT_EQ(CallRoutine(&EHookHotPatchRoutine, 3), 20);
        EXPECT_EQ(CallRoutine(gTrampoline, 3), 10);
        // Hooking twice hands out the same routine behind the prologue.
        EXPECT_EQ(SetProcedureHook(Code(&EHookHotPatchRoutine), reinterpret_cast<void*>(&ConstantHandler)), trampoline);
        EXPECT_TRUE(RemoveProcedureHook(key));
        EXPECT_EQ(BytesAround(entry), original);
    }
}

// Another module's hot patch in place: ours chains to it, and removal
// leaves the other one in place.
int OtherModuleHandler(int x) { return 100 + reinterpret_cast<TIntRoutine>(Address(Code(&EHookHotPatchRoutine)) + 2)(x); }

TEST_F(EHook, ChainsToAnotherHotPatch) {
    std::uint8_t* entry = EntryBytes(&EHookHotPatchRoutine);
    const std::vector<std::uint8_t> original = BytesAround(entry);
    // The other module's hook, written as it would write it.
    const std::int32_t d = std::int32_t(Address(reinterpret_cast<void*>(&OtherModuleHandler)) - Address(entry));
    std::uint8_t jump[5] = {0xE9};
    std::memcpy(jump + 1, &d, 4);
    const std::uint8_t back[2] = {0xEB, 0xF9};
    ASSERT_TRUE(WriteCodeBytes(entry - 5, jump, 5));
    ASSERT_TRUE(WriteCodeBytes(entry, back, 2));
    const std::vector<std::uint8_t> otherHooked = BytesAround(entry);
    EXPECT_EQ(CallRoutine(&EHookHotPatchRoutine, 3), 110);

    void* trampoline = SetProcedureHook(Code(&EHookHotPatchRoutine), reinterpret_cast<void*>(&DoublingHandler));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(trampoline, reinterpret_cast<void*>(&OtherModuleHandler));
    gTrampoline = reinterpret_cast<TIntRoutine>(trampoline);
    EXPECT_EQ(CallRoutine(&EHookHotPatchRoutine, 3), 220);

    EHookStop();
    EXPECT_EQ(BytesAround(entry), otherHooked);
    EXPECT_EQ(CallRoutine(&EHookHotPatchRoutine, 3), 110);
    const std::uint8_t restore[7] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x8B, 0xFF};
    ASSERT_TRUE(WriteCodeBytes(entry - 5, restore, 7));
    EXPECT_EQ(BytesAround(entry), original);
}
#endif

// The threads test's callers. A handler either answers alone or, as a real
// one that takes a lock or writes a log, gives up the processor before it
// runs the routine through the trampoline, which then happens after the hook
// has gone. A caller that faults records where and ends, so that the test
// fails instead of the process.
constexpr int kCallers = 3;
constexpr int kHandled = 1000000;
std::atomic<TIntRoutine> gThreadTrampoline{nullptr};
int YieldingHandler(int x) {
    SwitchToThread();
    return kHandled + gThreadTrampoline.load()(x);
}

struct TCallers {
    TIntRoutine Routine = nullptr;
    int Plain = 0;    // the routine's answer
    int Hooked = 0;   // the handler's
    std::atomic<bool> Stop{false};
    std::array<std::atomic<DWORD>, kCallers> Ids{};
    std::array<std::atomic<int>, kCallers> Calls{};
    std::atomic<std::int64_t> Wrong{0}, Handled{0}, Unhooked{0};
    std::atomic<std::uintptr_t> Fault{0};
};
TCallers* gCallers = nullptr;

[[noreturn]] void EndFaultedCaller() { ExitThread(1); }

LONG WINAPI CallerFaultHandler(EXCEPTION_POINTERS* info) {
    TCallers* callers = gCallers;
    if (callers == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    const DWORD self = GetCurrentThreadId();
    bool caller = false;
    for (const std::atomic<DWORD>& id : callers->Ids) caller = caller || id.load() == self;
    if (!caller || info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    callers->Fault = Address(info->ExceptionRecord->ExceptionAddress);
    CONTEXT& context = *info->ContextRecord;
#if defined(__x86_64__)
    context.Rsp = (context.Rsp & ~DWORD64(15)) - 8;
    context.Rip = DWORD64(Address(reinterpret_cast<void*>(&EndFaultedCaller)));
#else
    context.Esp = (context.Esp & ~DWORD(15)) - 4;
    context.Eip = DWORD(Address(reinterpret_cast<void*>(&EndFaultedCaller)));
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI CallerMain(void* argument) {
    const int index = int(Address(argument));
    TCallers& c = *gCallers;
    c.Ids[std::size_t(index)] = GetCurrentThreadId();
    while (!c.Stop.load()) {
        const int r = CallRoutine(c.Routine, 1);
        if (r == c.Hooked) ++c.Handled;
        else if (r == c.Plain) ++c.Unhooked;
        else ++c.Wrong;
        ++c.Calls[std::size_t(index)];
    }
    return 0;
}

// Until every caller has made a call since now, or one has faulted: a
// caller stopped inside the hook's code has gone on past the change made.
void AwaitCallers(TCallers& c) {
    std::array<int, kCallers> seen{};
    for (int i = 0; i < kCallers; ++i) seen[std::size_t(i)] = c.Calls[std::size_t(i)].load();
    for (int i = 0; i < kCallers; ++i) {
        while (c.Calls[std::size_t(i)].load() == seen[std::size_t(i)] && c.Fault.load() == 0) SwitchToThread();
    }
}

// The callers' threads; they are stopped and waited for on the way out.
class TCallerThreads {
public:
    explicit TCallerThreads(TCallers& callers) : FCallers(callers) {
        gCallers = &callers;
        for (int i = 0; i < kCallers; ++i) {
            FThreads.emplace_back(CreateThread(nullptr, 0, &CallerMain, Pointer(std::uintptr_t(i)), 0, nullptr));
        }
    }
    ~TCallerThreads() {
        FCallers.Stop = true;
        for (const TOwnedHandle& thread : FThreads) {
            if (thread.Valid()) WaitForSingleObject(thread.Get(), INFINITE);
        }
        gCallers = nullptr;
    }
    TCallerThreads(const TCallerThreads&) = delete;
    TCallerThreads& operator=(const TCallerThreads&) = delete;
    bool Started() const {
        for (const TOwnedHandle& thread : FThreads) {
            if (!thread.Valid()) return false;
        }
        return true;
    }

private:
    TCallers& FCallers;
    std::deque<TOwnedHandle> FThreads;
};

// The process on one processor while it lives: a thread stopped anywhere
// stays there until the others have run.
class TOneProcessor {
public:
    TOneProcessor() {
        DWORD_PTR system = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &FPrevious, &system);
        SetProcessAffinityMask(GetCurrentProcess(), FPrevious & (~FPrevious + 1));
    }
    ~TOneProcessor() { SetProcessAffinityMask(GetCurrentProcess(), FPrevious); }
    TOneProcessor(const TOneProcessor&) = delete;
    TOneProcessor& operator=(const TOneProcessor&) = delete;

private:
    DWORD_PTR FPrevious = 0;
};

struct TVectoredHandler {
    void* Handle;
    explicit TVectoredHandler(PVECTORED_EXCEPTION_HANDLER handler) : Handle(AddVectoredExceptionHandler(1, handler)) {}
    ~TVectoredHandler() { RemoveVectoredExceptionHandler(Handle); }
    TVectoredHandler(const TVectoredHandler&) = delete;
    TVectoredHandler& operator=(const TVectoredHandler&) = delete;
};

// Threads keep calling the routine while it is hooked and unhooked, on one
// processor, and after each change the hooking thread waits until every
// caller has gone on: each call answers either the routine's result or the
// handler's, and no caller meets code that was freed or rewritten under it.
TEST_F(EHook, ThreadsCallWhileHookingAndUnhooking) {
    struct TCase {
        const char* Name;
        TIntRoutine Routine;
        TIntRoutine Handler;
    };
    std::vector<TCase> cases = {{"constant handler", &EHookThreadRoutine, &ConstantHandler},
                                {"handler through the trampoline", &EHookThreadRoutine, &YieldingHandler},
                                {"entry across an 8-byte word", &EHookUnalignedRoutine, &YieldingHandler}};
#if defined(__i386__)
    cases.push_back({"hot patch, constant handler", &EHookHotPatchRoutine, &ConstantHandler});
    cases.push_back({"hot patch, handler through the trampoline", &EHookHotPatchRoutine, &YieldingHandler});
#endif
    const TOneProcessor oneProcessor;
    const TVectoredHandler faults(&CallerFaultHandler);
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::vector<std::uint8_t> original = BytesAround(Code(test.Routine));
        TCallers c;
        c.Routine = test.Routine;
        c.Plain = test.Routine(1);
        c.Hooked = test.Handler == &ConstantHandler ? kHandled : kHandled + c.Plain;
        // Hooked before the callers start: the handler always has a trampoline.
        void* trampoline = SetProcedureHook(Code(test.Routine), reinterpret_cast<void*>(test.Handler));
        ASSERT_NE(trampoline, Code(test.Routine));
        gThreadTrampoline = reinterpret_cast<TIntRoutine>(trampoline);
        {
            const TCallerThreads threads(c);
            ASSERT_TRUE(threads.Started());
            AwaitCallers(c);
            for (int i = 0; i < 50 && c.Fault.load() == 0; ++i) {
                ASSERT_TRUE(RemoveProcedureHook(Code(test.Routine)));
                AwaitCallers(c);
                void* again = SetProcedureHook(Code(test.Routine), reinterpret_cast<void*>(test.Handler));
                ASSERT_NE(again, Code(test.Routine));
                gThreadTrampoline = reinterpret_cast<TIntRoutine>(again);
                AwaitCallers(c);
            }
            EXPECT_TRUE(RemoveProcedureHook(Code(test.Routine)));
            AwaitCallers(c);
        }
        EXPECT_EQ(c.Fault.load(), 0u) << "a caller faulted at 0x" << std::hex << c.Fault.load();
        EXPECT_EQ(c.Wrong.load(), 0);
        EXPECT_GT(c.Unhooked.load(), 0);
        EXPECT_GT(c.Handled.load(), 0);
        EXPECT_EQ(BytesAround(Code(test.Routine)), original);
    }
}

void* LookupFixture(std::uint8_t id) { return id == 7 ? Code(&EHookThreadRoutine) : nullptr; }

// Every routine's last error in one table.
TEST_F(EHook, LastErrors) {
    void* handler = reinterpret_cast<void*>(&ConstantHandler);
    void* routine = Code(&EHookThreadRoutine);
    void* original = reinterpret_cast<void*>(1);
    const std::u16string self[] = {u"kernel32.dll"};
    struct TCase {
        const char* Name;
        bool (*Run)(void* routine, void* handler, void*& result);  // the call; True when it succeeded
        bool Succeeds;
        DWORD Error;
        int Result;  // 0: nil, 1: the routine, 2: something else, -1: not checked
    };
    const std::vector<std::uint8_t> thread = BytesAround(routine);
    const std::vector<std::uint8_t> breakpoint = BytesAround(Code(&EHookBreakpointRoutine));
    const std::vector<std::uint8_t> jump = BytesAround(Code(&EHookJumpRoutine));
    const std::vector<std::uint8_t> shortOne = BytesAround(Code(&EHookShortRoutine));
    const TCase cases[] = {
        {"SetProcedureHook nil routine",
         [](void*, void* h, void*& r) { return (r = SetProcedureHook(nullptr, h)) != nullptr; }, false,
         ERROR_INVALID_PARAMETER, 0},
        {"SetProcedureHook nil handler",
         [](void* p, void*, void*& r) { return (r = SetProcedureHook(p, nullptr)) != p; }, false,
         ERROR_INVALID_PARAMETER, 1},
        {"SetProcedureHook breakpoint",
         [](void*, void* h, void*& r) {
             return (r = SetProcedureHook(Code(&EHookBreakpointRoutine), h)) != Code(&EHookBreakpointRoutine);
         },
         false, ERROR_INVALID_FUNCTION, -1},
        {"SetProcedureHook jump at entry",
         [](void*, void* h, void*& r) {
             return (r = SetProcedureHook(Code(&EHookJumpRoutine), h)) != Code(&EHookJumpRoutine);
         },
         false, ERROR_INVALID_FUNCTION, -1},
        {"SetProcedureHook routine shorter than the jump",
         [](void*, void* h, void*& r) {
             return (r = SetProcedureHook(Code(&EHookShortRoutine), h)) != Code(&EHookShortRoutine);
         },
         false, ERROR_INVALID_FUNCTION, -1},
        {"SetProcedureHook", [](void* p, void* h, void*& r) { return (r = SetProcedureHook(p, h)) != p; }, true,
         ERROR_SUCCESS, 2},
        {"SetMethodHook twice", [](void* p, void* h, void*& r) { return (r = SetMethodHook(nullptr, p, h)) != p; },
         true, ERROR_SUCCESS, 2},
        {"RemoveMethodHook", [](void* p, void*, void*&) { return RemoveMethodHook(p); }, true, ERROR_SUCCESS, -1},
        {"RemoveProcedureHook not hooked", [](void* p, void*, void*&) { return RemoveProcedureHook(p); }, false,
         ERROR_INVALID_FUNCTION, -1},
        {"RemoveProcedureHook nil", [](void*, void*, void*&) { return RemoveProcedureHook(nullptr); }, false,
         ERROR_INVALID_PARAMETER, -1},
        {"SetProcedureHookByName unknown export",
         [](void*, void* h, void*& r) {
             return (r = SetProcedureHookByName(nullptr, u"kernel32.dll", "EHookNoSuchExport", h)) != nullptr;
         },
         false, ERROR_INVALID_FUNCTION, 0},
        {"SetProcedureHookByName module not loaded",
         [](void*, void* h, void*& r) {
             return (r = SetProcedureHookByName(nullptr, u"ehook-not-loaded.dll", "Anything", h)) != nullptr;
         },
         false, ERROR_INVALID_FUNCTION, 0},
        {"SetProcedureHookByName nil handler",
         [](void* p, void*, void*& r) { return (r = SetProcedureHookByName(p, nullptr, nullptr, nullptr)) != p; },
         false, ERROR_INVALID_PARAMETER, 1},
        {"SetProcedureHookByName", [](void* p, void* h, void*& r) {
             return (r = SetProcedureHookByName(p, nullptr, nullptr, h)) != p;
         }, true, ERROR_SUCCESS, 2},
        {"RemoveProcedureHook", [](void* p, void*, void*&) { return RemoveProcedureHook(p); }, true, ERROR_SUCCESS,
         -1},
        {"ProcedureAddressByID without lookup",
         [](void*, void*, void*& r) { return (r = ProcedureAddressByID(7)) != nullptr; }, false,
         ERROR_BAD_ENVIRONMENT, 0},
        {"SetProcedureHookByID without lookup",
         [](void*, void* h, void*& r) { return (r = SetProcedureHookByID(7, h)) != nullptr; }, false,
         ERROR_BAD_ENVIRONMENT, 0},
        {"SetProcedureHookByIDOrName without lookup",
         [](void*, void* h, void*& r) {
             return (r = SetProcedureHookByIDOrName(7, u"kernel32.dll", "GetTickCount", h)) != nullptr;
         },
         false, ERROR_BAD_ENVIRONMENT, 0},
        {"SetDLLProcedureHook unknown export",
         [](void*, void* h, void*& r) {
             const std::u16string modules[] = {u"kernel32.dll"};
             return SetDLLProcedureHook(modules, u"kernel32.dll", r, h, "EHookNoSuchExport");
         },
         false, ERROR_INVALID_PARAMETER, 0},
        {"SetDLLProcedureHook only unloaded importers",
         [](void*, void* h, void*& r) {
             const std::u16string modules[] = {u"ehook-not-loaded.dll"};
             return SetDLLProcedureHook(modules, u"kernel32.dll", r, h, "GetTickCount");
         },
         false, ERROR_INVALID_FUNCTION, 2},
        {"RemoveDLLProcedureHook none", [](void*, void* h, void*&) { return RemoveDLLProcedureHook(h); }, false,
         ERROR_INVALID_FUNCTION, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        void* result = original;
        SetLastError(12345);
        EXPECT_EQ(c.Run(routine, handler, result), c.Succeeds);
        EXPECT_EQ(GetLastError(), c.Error);
        if (c.Result == 0) {
            EXPECT_EQ(result, nullptr);
        } else if (c.Result == 1) {
            EXPECT_EQ(result, routine);
        } else if (c.Result == 2) {
            EXPECT_TRUE(result != nullptr && result != routine && result != original);
        }
    }
    // Refused routines stay untouched.
    EXPECT_EQ(BytesAround(Code(&EHookBreakpointRoutine)), breakpoint);
    EXPECT_EQ(BytesAround(Code(&EHookJumpRoutine)), jump);
    EXPECT_EQ(BytesAround(Code(&EHookShortRoutine)), shortOne);
    EXPECT_EQ(BytesAround(routine), thread);

    // With a lookup: an unknown number, a known one, a name for an unknown number.
    ProcedureLookupHook = &LookupFixture;
    SetLastError(12345);
    EXPECT_EQ(SetProcedureHookByID(8, handler), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(ProcedureAddressByID(7), routine);
    void* trampoline = SetProcedureHookByID(7, handler);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_NE(trampoline, nullptr);
    EXPECT_NE(trampoline, routine);
    EXPECT_EQ(CallRoutine(&EHookThreadRoutine, 1), 1000000);
    EXPECT_EQ(SetProcedureHookByIDOrName(7, nullptr, nullptr, handler), trampoline);
    auto* tick = ProcAddress<void*>(GetModuleHandleW(L"kernel32.dll"), "GetTickCount");
    void* tickTrampoline = SetProcedureHookByIDOrName(8, u"kernel32.dll", "GetTickCount", handler);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_NE(tickTrampoline, tick);
    ProcedureLookupHook = nullptr;

    // Unit stopped: no lists.
    EHookStop();
    EXPECT_EQ(BytesAround(routine), thread);
    SetLastError(12345);
    EXPECT_EQ(SetProcedureHook(routine, handler), routine);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ENVIRONMENT));
    EXPECT_FALSE(RemoveProcedureHook(routine));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ENVIRONMENT));
    void* previous = nullptr;
    EXPECT_FALSE(SetDLLProcedureHook(self, u"kernel32.dll", previous, handler, "GetTickCount"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ENVIRONMENT));
    EXPECT_EQ(previous, tick);
    EXPECT_FALSE(RemoveDLLProcedureHook(handler));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ENVIRONMENT));
}

TEST_F(EHook, ModuleFileNames) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::u16string exe(reinterpret_cast<const char16_t*>(path));
    EXPECT_EQ(RTLModuleFileName(), exe);
    EXPECT_EQ(ThisModuleFileName(), exe);
    EXPECT_EQ(ExtraModuleFileName(), u"");
}

using TCallImported = int (*)(int);
TIntRoutine gImportOriginal = nullptr;
int ImportHandler(int x) { return 10000 + gImportOriginal(x); }

// The first aligned pointer in Module's image that holds Value.
void** FindSlotHolding(HMODULE module, void* value) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
    auto** p = reinterpret_cast<void**>(module);
    const std::size_t count = nt->OptionalHeader.SizeOfImage / sizeof(void*);
    for (std::size_t i = 0; i < count; ++i) {
        MEMORY_BASIC_INFORMATION info{};
        if ((i * sizeof(void*)) % 4096 == 0 &&
            (VirtualQuery(p + i, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
             (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)) {
            i += 4096 / sizeof(void*) - 1;
            continue;
        }
        if (p[i] == value) return p + i;
    }
    return nullptr;
}

// An import slot of the fixture library: only that library's calls reach
// the handler; removal by handler or by original; the module gone.
TEST_F(EHook, ImportSlot) {
    HMODULE importer = LoadLibraryExW(EHOOK_IMPORTER_DLL, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(importer, nullptr);
    auto* callImported = ProcAddress<TCallImported>(importer, "EHookCallImported");
    auto* exported = ProcAddress<TIntRoutine>(GetModuleHandleW(L"ehook_exporter.dll"), "EHookFixtureValue");
    ASSERT_NE(callImported, nullptr);
    ASSERT_NE(exported, nullptr);
    ASSERT_EQ(callImported(2), 7);
    const std::u16string importers[] = {u"ehook-not-loaded.dll", u"EHOOK_IMPORTER.DLL"};

    for (int by = 0; by < 2; ++by) {
        SCOPED_TRACE(by);
        void* previous = nullptr;
        SetLastError(12345);
        ASSERT_TRUE(SetDLLProcedureHook(importers, u"EHook_Exporter.dll", previous,
                                        reinterpret_cast<void*>(&ImportHandler), "EHookFixtureValue"));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(previous, reinterpret_cast<void*>(exported));
        gImportOriginal = reinterpret_cast<TIntRoutine>(previous);
        EXPECT_EQ(callImported(2), 10007);
        // The routine itself is untouched: direct callers reach it.
        EXPECT_EQ(CallRoutine(exported, 2), 6);
        EXPECT_TRUE(RemoveDLLProcedureHook(by == 0 ? reinterpret_cast<void*>(&ImportHandler) : previous));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(callImported(2), 7);
        EXPECT_FALSE(RemoveDLLProcedureHook(reinterpret_cast<void*>(&ImportHandler)));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    }

    // Left to the unit's stop.
    void* previous = nullptr;
    ASSERT_TRUE(SetDLLProcedureHook(importers, u"ehook_exporter.dll", previous,
                                    reinterpret_cast<void*>(&ImportHandler), "EHookFixtureValue"));
    EXPECT_EQ(callImported(2), 10007);
    EHookStop();
    EXPECT_EQ(callImported(2), 7);
    EHookStart();

    // The slot no longer holds the handler (someone put the routine back):
    // the record goes and nothing is written.
    ASSERT_TRUE(SetDLLProcedureHook(importers, u"ehook_exporter.dll", previous,
                                    reinterpret_cast<void*>(&ImportHandler), "EHookFixtureValue"));
    void** slot = FindSlotHolding(importer, reinterpret_cast<void*>(&ImportHandler));
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(WriteCodeBytes(slot, &previous, sizeof previous));
    ASSERT_TRUE(SetDLLProcedureHook(importers, u"ehook_exporter.dll", previous,
                                    reinterpret_cast<void*>(&ConstantHandler), "EHookFixtureValue"));
    EXPECT_EQ(callImported(2), 1000001);
    ASSERT_TRUE(WriteCodeBytes(slot, &previous, sizeof previous));
    EXPECT_FALSE(RemoveDLLProcedureHook(reinterpret_cast<void*>(&ImportHandler)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(RemoveDLLProcedureHook(reinterpret_cast<void*>(&ConstantHandler)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(*slot, previous);
    EXPECT_FALSE(RemoveDLLProcedureHook(previous));  // both records are gone
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));

    ASSERT_TRUE(SetDLLProcedureHook(importers, u"ehook_exporter.dll", previous,
                                    reinterpret_cast<void*>(&ImportHandler), "EHookFixtureValue"));
    // The module gone: the record is dropped, ERROR_INVALID_FUNCTION.
    FreeLibrary(importer);
    ASSERT_EQ(GetModuleHandleW(L"ehook_importer.dll"), nullptr);
    EXPECT_FALSE(RemoveDLLProcedureHook(reinterpret_cast<void*>(&ImportHandler)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(RemoveDLLProcedureHook(previous));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
}

}  // namespace
