// The low-level services and the tracer table in a real process: the
// exception guard (faults, registers, nesting, other codes), the probes on
// committed, reserved, guard, no-access and spanning memory, 10^5 hostile
// pointers, another thread's guard page, objects and classes, the thread
// memory map and the process's memory map between reports, modules, code
// writing, the stack helpers, files, the tracer runners and the region
// answers a trace keeps.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ELowLevel.h"
#include "EToolsWin.h"
#include "ELowLevelUnwind.h"
#include "EStackTracing.h"
#include "EStackTracingTracers.h"
#include "Exception.h"
#include "MemoryManager.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

// Sets every callee-saved register to garbage and faults (never returns).
extern "C" void TestClobberAndFault(void*) noexcept;
#if defined(__x86_64__)
asm(R"(
    .text
    .globl  TestClobberAndFault
TestClobberAndFault:
    movq    $0x1111, %rbx
    movq    $0x2222, %rsi
    movq    $0x3333, %rdi
    movq    $0x4444, %r12
    movq    $0x5555, %r13
    movq    $0x6666, %r14
    movq    $0x7777, %r15
    movq    $0x8888, %rbp
    pcmpeqd %xmm6, %xmm6
    pcmpeqd %xmm7, %xmm7
    pcmpeqd %xmm8, %xmm8
    pcmpeqd %xmm9, %xmm9
    pcmpeqd %xmm10, %xmm10
    pcmpeqd %xmm11, %xmm11
    pcmpeqd %xmm12, %xmm12
    pcmpeqd %xmm13, %xmm13
    pcmpeqd %xmm14, %xmm14
    pcmpeqd %xmm15, %xmm15
    subq    $0x1000, %rsp
    movq    0x10, %rax
    ret
)");
#else
asm(R"(
    .text
    .globl  _TestClobberAndFault
_TestClobberAndFault:
    movl    $0x1111, %ebx
    movl    $0x2222, %esi
    movl    $0x3333, %edi
    movl    $0x8888, %ebp
    subl    $0x1000, %esp
    movl    0x10, %eax
    ret
)");
#endif

namespace {

// ntdll's own way to take and give back the loader lock, as a library's
// load does.
struct TLoaderLockProcs {
    using TLock = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
    using TUnlock = LONG(NTAPI*)(ULONG, ULONG_PTR);
    TLock Lock = reinterpret_cast<TLock>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
    TUnlock Unlock = reinterpret_cast<TUnlock>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrUnlockLoaderLock")));
    bool Found() const { return Lock != nullptr && Unlock != nullptr; }
};

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
const void* Pointer(std::uintptr_t a) { return reinterpret_cast<const void*>(a); }

// The unit's start and stop around every test (as a deliverable's table runs them).
class LowLevelUnits : public ::testing::Environment {
public:
    void SetUp() override {
        ELowLevelStart();
        EStackTracingStart();
    }
    void TearDown() override { ELowLevelStop(); }
};
const auto* const gUnits = ::testing::AddGlobalTestEnvironment(new LowLevelUnits);

// Pages reserved and given back with their owner.
class TPages {
public:
    TPages(std::size_t pages, DWORD protect, DWORD type = MEM_RESERVE | MEM_COMMIT)
        : base_(static_cast<std::uint8_t*>(VirtualAlloc(nullptr, pages * 4096, type, protect))) {}
    ~TPages() { VirtualFree(base_, 0, MEM_RELEASE); }
    TPages(const TPages&) = delete;
    TPages& operator=(const TPages&) = delete;
    std::uint8_t* Page(std::size_t i) const { return base_ + i * 4096; }
    void Commit(std::size_t i, DWORD protect) const { VirtualAlloc(Page(i), 4096, MEM_COMMIT, protect); }
    void Protect(std::size_t i, DWORD protect) const {
        DWORD old;
        VirtualProtect(Page(i), 4096, protect, &old);
    }

private:
    std::uint8_t* base_;
};

DWORD ProtectionOf(const void* p) {
    MEMORY_BASIC_INFORMATION mbi{};
    VirtualQuery(p, &mbi, sizeof mbi);
    return mbi.Protect;
}

// ---- the guard ----

struct TRead {
    std::uintptr_t From;
    int Value = 0;
};
void ReadInt(void* data) noexcept {
    auto& read = *static_cast<TRead*>(data);
    read.Value = *reinterpret_cast<const volatile int*>(read.From);
}

TEST(LowLevelGuard, AFaultEndsTheCallAndIsReported) {
    TPages pages(1, PAGE_NOACCESS);
    const int good = 1234;
    TRead read{Address(&good)};
    std::uint32_t code = 99;
    EXPECT_TRUE(GuardedCall(&ReadInt, &read, &code));
    EXPECT_EQ(read.Value, 1234);
    EXPECT_EQ(code, 0u);
    for (std::uintptr_t bad : {std::uintptr_t(0), std::uintptr_t(0x10), Address(pages.Page(0)),
                               std::uintptr_t(0xFFFF800000000000ull & UINTPTR_MAX)}) {
        read = TRead{bad};
        EXPECT_FALSE(GuardedCall(&ReadInt, &read, &code)) << std::hex << bad;
        EXPECT_EQ(code, std::uint32_t(EXCEPTION_ACCESS_VIOLATION));
    }
    EXPECT_FALSE(IsGuardActive());
}

// Values kept in callee-saved registers across a guarded call that
// overwrites all of them and faults.
__attribute__((noinline)) double RegistersAfterAFault(int seed) {
    volatile int start = seed;
    long a = start * 3, b = start * 5, c = start * 7, d = start * 11, e = start * 13, f = start * 17, g = start * 19;
    double x = start * 1.5, y = start * 2.5, z = start * 3.5, u = start * 4.5, v = start * 5.5;
    const bool completed = GuardedCall(&TestClobberAndFault, nullptr);
    return completed ? -1.0 : double(a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g) + x * y + z * u - v;
}

TEST(LowLevelGuard, ResumesWithTheCalleeSavedRegistersOfTheCall) {
    for (int seed : {1, 7, 1000}) {
        const double s = seed;
        const double expected = s * (3 + 10 + 21 + 44 + 65 + 102 + 133) + (1.5 * s) * (2.5 * s) + (3.5 * s) * (4.5 * s) - 5.5 * s;
        EXPECT_EQ(RegistersAfterAFault(seed), expected);
    }
}

struct TNested {
    bool InnerCompleted = true;
    bool InnerActive = false;
    bool FaultAfter = false;
};
void NestedCall(void* data) noexcept {
    auto& n = *static_cast<TNested*>(data);
    TRead read{0x10};
    n.InnerCompleted = GuardedCall(&ReadInt, &read);
    n.InnerActive = IsGuardActive();
    if (n.FaultAfter) ReadInt(&read);
}

TEST(LowLevelGuard, GuardsNest) {
    TNested n;
    EXPECT_TRUE(GuardedCall(&NestedCall, &n));
    EXPECT_FALSE(n.InnerCompleted);
    EXPECT_TRUE(n.InnerActive);  // the outer guard is still there
    n = TNested{};
    n.FaultAfter = true;
    EXPECT_FALSE(GuardedCall(&NestedCall, &n));
    EXPECT_FALSE(IsGuardActive());
}

constexpr DWORD kOtherCode = 0xE0424242;
std::atomic<int> otherSeen{0};
std::atomic<bool> guardActiveThere{false};
LONG CALLBACK LaterHandler(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != kOtherCode) return EXCEPTION_CONTINUE_SEARCH;
    ++otherSeen;
    guardActiveThere = IsGuardActive();
    return EXCEPTION_CONTINUE_EXECUTION;
}
struct TRaised {
    bool After = false;
};
void RaiseOther(void* data) noexcept {
    RaiseException(kOtherCode, 0, 0, nullptr);
    static_cast<TRaised*>(data)->After = true;
}

TEST(LowLevelGuard, OtherCodesPassAndLaterHandlersSeeTheGuard) {
    void* handler = AddVectoredExceptionHandler(0, &LaterHandler);
    TRaised raised;
    EXPECT_TRUE(GuardedCall(&RaiseOther, &raised));
    EXPECT_TRUE(raised.After);
    EXPECT_EQ(otherSeen, 1);
    EXPECT_TRUE(guardActiveThere);
    RaiseOther(&raised);  // outside a guard
    EXPECT_EQ(otherSeen, 2);
    EXPECT_FALSE(guardActiveThere);
    RemoveVectoredExceptionHandler(handler);
}

TEST(LowLevelGuard, WithoutTheHandlerNothingRunsAndCopiesUseReadProcessMemory) {
    RemoveLowLevelGuard();
    const int good = 55;
    TRead read{Address(&good)};
    std::uint32_t code = 99;
    EXPECT_FALSE(GuardedCall(&ReadInt, &read, &code));
    EXPECT_EQ(read.Value, 0);
    EXPECT_EQ(code, 0u);
    int copy = 0;
    EXPECT_TRUE(GuardedCopy(&good, &copy, sizeof copy));
    EXPECT_EQ(copy, 55);
    // (Wine reads any page the process has reserved through
    // ReadProcessMemory; the first 64 KB are never mapped.)
    EXPECT_FALSE(GuardedCopy(Pointer(0x100), &copy, sizeof copy));
    InstallLowLevelGuard();
    EXPECT_TRUE(GuardedCall(&ReadInt, &read));
    EXPECT_FALSE(GuardedCopy(Pointer(0x100), &copy, sizeof copy));
}

// ---- the probes ----

TEST(Probes, TellCommittedReadableMemoryFromEverythingElse) {
    TPages rw(1, PAGE_READWRITE);
    void* gone = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    VirtualFree(gone, 0, MEM_RELEASE);
    TPages reserved(1, PAGE_NOACCESS, MEM_RESERVE);
    TPages noAccess(1, PAGE_NOACCESS);
    TPages guard(1, PAGE_READWRITE | PAGE_GUARD);
    const int local = 1;

    EXPECT_TRUE(IsReadableMemory(&local, sizeof local));
    EXPECT_TRUE(IsReadableMemory(rw.Page(0), 4096));
    EXPECT_FALSE(IsReadableMemory(rw.Page(0), 4097));
    EXPECT_TRUE(IsReadableMemory(rw.Page(0), 0));  // Len 0 at a good address
    EXPECT_FALSE(IsReadableMemory(nullptr, 0));
    EXPECT_FALSE(IsReadableMemory(Pointer(0xFFFF), 1));
    EXPECT_FALSE(IsReadableMemory(gone, 1));
    EXPECT_FALSE(IsReadableMemory(reserved.Page(0), 1));
    EXPECT_FALSE(IsReadableMemory(noAccess.Page(0), 1));
    EXPECT_FALSE(IsReadableMemory(guard.Page(0), 1));
    EXPECT_EQ(ProtectionOf(guard.Page(0)), DWORD(PAGE_READWRITE | PAGE_GUARD));  // not touched
    EXPECT_TRUE(IsExecutableMemory(reinterpret_cast<const void*>(&IsReadableMemory), 16));
    EXPECT_FALSE(IsExecutableMemory(&local, 1));
    EXPECT_EQ(QueryAccessibleSize(rw.Page(0), 100, PAGE_EXECUTE_READ), 0u);
    EXPECT_EQ(QueryAccessibleSize(rw.Page(0), 100, 0), 100u);
}

TEST(Probes, ARangeOverTwoRegionsIsReadableOnlyWhenBothAre) {
    TPages pages(3, PAGE_NOACCESS, MEM_RESERVE);
    pages.Commit(0, PAGE_READWRITE);
    pages.Commit(1, PAGE_READONLY);  // a second region right after the first
    EXPECT_TRUE(IsReadableMemory(pages.Page(1) - 6, 12));
    EXPECT_EQ(QueryAccessibleSize(pages.Page(1) - 6, 12, 0), 12u);
    EXPECT_FALSE(IsReadableMemory(pages.Page(2) - 6, 12));  // then reserved memory
    EXPECT_EQ(QueryAccessibleSize(pages.Page(2) - 6, 12, 0), 0u);
}

TEST(Probes, TheStartProbeDecidesWhetherExecuteOnlyPagesCount) {
    TPages executeOnly(1, PAGE_EXECUTE);
    int first = 0;
    const bool readable = GuardedCopy(executeOnly.Page(0), &first, sizeof first);
    EXPECT_EQ((ReadableMask() & PAGE_EXECUTE) != 0, readable);
    EXPECT_EQ(IsReadableMemory(executeOnly.Page(0), 4), readable);
    EXPECT_EQ(ReadableMask() & ~DWORD(PAGE_EXECUTE), 0xEEu);
}

std::uintptr_t hookSlotSeen = 0;
bool RecordingHook(std::uintptr_t& slot, const void*, std::size_t len) {
    hookSlotSeen = slot;
    slot = 0x777;  // the hook keeps a state in the thread's slot
    return len == 3;
}

TEST(Probes, TheMemoryHooksAnswerWithTheThreadsSlot) {
    const std::uintptr_t before = SuspendThreadMemoryMap();
    RestoreThreadMemoryMap(0x555);
    ReadableMemoryHook = &RecordingHook;
    const int local = 0;
    EXPECT_TRUE(IsReadableMemory(&local, 3));
    EXPECT_FALSE(IsReadableMemory(&local, 4));
    EXPECT_FALSE(IsReadableMemory(nullptr, 3));  // bad addresses never reach the hook
    EXPECT_EQ(ThreadMemoryMapSlot(), 0x777u);
    ReadableMemoryHook = nullptr;
    ExecutableMemoryHook = &RecordingHook;
    EXPECT_TRUE(IsExecutableMemory(&local, 3));
    EXPECT_EQ(hookSlotSeen, 0x777u);
    ExecutableMemoryHook = nullptr;
    RestoreThreadMemoryMap(before);
}

// A map object of the memory-map slot that counts its destruction.
int mapsFreed = 0;
class TTestMap : public TObject {
public:
    ~TTestMap() override { ++mapsFreed; }
};

TEST(ThreadMemoryMap, NestsByPassingThePreviousStateAndFreesTheMap) {
    ReleaseThreadMemoryMap();
    mapsFreed = 0;
    EXPECT_EQ(BeginThreadMemoryMap(), 0u);
    EXPECT_EQ(ThreadMemoryMapSlot(), 2u);
    EXPECT_EQ(BeginThreadMemoryMap(), 2u);  // nested: nothing changes
    RestoreThreadMemoryMap(Address(new TTestMap));  // the hook made its map
    EXPECT_EQ(BeginThreadMemoryMap(), 2u);  // a map counts as state 2
    EndThreadMemoryMap(2);                  // inner end: nothing
    EXPECT_GT(ThreadMemoryMapSlot(), 2u);
    const std::uintptr_t suspended = SuspendThreadMemoryMap();
    EXPECT_EQ(ThreadMemoryMapSlot(), 1u);
    RestoreThreadMemoryMap(suspended);
    EndThreadMemoryMap(0);  // outer end: released
    EXPECT_EQ(ThreadMemoryMapSlot(), 0u);
    EXPECT_EQ(mapsFreed, 1);
    RestoreThreadMemoryMap(Address(new TTestMap));
    EndThreadMemoryMap(1);  // another state: taken, the map freed
    EXPECT_EQ(ThreadMemoryMapSlot(), 1u);
    EXPECT_EQ(mapsFreed, 2);
    ReleaseThreadMemoryMap();
    std::thread([] { EXPECT_EQ(ThreadMemoryMapSlot(), 0u); }).join();  // per thread
}

// ---- hostile pointers ----

// Addresses around the edges of real memory: a guard page, a no-access
// page, the end of a heap block, code, the stack, the module's start.
std::vector<std::uintptr_t> EdgeAddresses(const TPages& guard, const TPages& noAccess) {
    static const int kLocal = 0;
    std::vector<std::uintptr_t> edges;
    const std::uintptr_t bases[] = {
        Address(guard.Page(0)),      Address(noAccess.Page(0)), Address(noAccess.Page(1)),
        Address(&kLocal),            reinterpret_cast<std::uintptr_t>(&RegistersAfterAFault),  Address(GetModuleHandleW(nullptr)),
        Address(GetModuleHandleW(L"kernel32.dll")), Address(CurrentStackTop()), 0x7FFE0000, 0x10000};
    for (std::uintptr_t base : bases)
        for (std::intptr_t d = -40; d <= 40; ++d) edges.push_back(base + std::uintptr_t(d));
    return edges;
}

TEST(Probes, SurviveAHundredThousandHostilePointers) {
    TPages guard(1, PAGE_READWRITE | PAGE_GUARD);
    TPages noAccess(2, PAGE_READWRITE);
    noAccess.Protect(1, PAGE_NOACCESS);
    std::memset(noAccess.Page(0), 0xE8, 4096);  // call-like bytes up to the no-access page
    std::vector<std::uintptr_t> pointers = EdgeAddresses(guard, noAccess);
    std::mt19937_64 rng(20261214);
    while (pointers.size() < 100000) {
        std::uintptr_t p = std::uintptr_t(rng());
        switch (rng() % 4) {
            case 0: p &= 0xFFFFFFFF; break;
            case 1: p = Address(noAccess.Page(0)) + (p % 8192); break;
            case 2: p = Address(GetModuleHandleW(nullptr)) + (p % 0x200000); break;
            default: break;
        }
        pointers.push_back(p);
    }
    std::size_t readable = 0;
    for (std::uintptr_t p : pointers) {
        const void* q = Pointer(p);
        readable += IsReadableMemory(q, 8);
        IsExecutableMemory(q, 8);
        IsReadableClass(q);
        IsReadableObject(q);
        ObjectInstanceSize(q);
        ResolveImportStub(q);
        GetCallInstructionStart(q);
        GetCallTarget(q);
        int length = 0;
        IsValidCallSite(q, length);
        InstructionLength(q, length);
        CodeSizeToReturn(q, 64);
        AddressToCodeOffset(q);
    }
    EXPECT_GT(readable, 0u);
    EXPECT_EQ(ProtectionOf(guard.Page(0)), DWORD(PAGE_READWRITE | PAGE_GUARD));
    EXPECT_FALSE(IsGuardActive());
}

TEST(Probes, AnotherThreadsStackGuardPageStaysGuarded) {
    std::atomic<std::uintptr_t> limit{0};
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        const void* low = nullptr;
        const void* high = nullptr;
        CurrentStackBounds(low, high);
        limit = Address(low);
        WaitForSingleObject(go, INFINITE);
    });
    while (limit == 0) Sleep(1);
    // The guard page below the committed part of the other thread's stack.
    std::uintptr_t guardPage = 0;
    for (std::uintptr_t p = limit - 4096; p > limit - 64 * 4096; p -= 4096)
        if (ProtectionOf(Pointer(p)) & PAGE_GUARD) {
            guardPage = p;
            break;
        }
    if (guardPage != 0) {
        for (std::uintptr_t p = guardPage - 64; p < guardPage + 4096 + 64; p += 4) {
            const void* q = Pointer(p);
            EXPECT_FALSE(IsReadableMemory(q, 4) && p >= guardPage && p < guardPage + 4096);
            IsReadableClass(q);
            IsReadableObject(q);
            GetCallInstructionStart(q);
            CodeSizeToReturn(q, 32);
            ResolveImportStub(q);
        }
        EXPECT_TRUE(ProtectionOf(Pointer(guardPage)) & PAGE_GUARD);
    }
    SetEvent(go);
    other.join();
    CloseHandle(go);
    if (guardPage == 0) GTEST_SKIP() << "this system shows no guard page below a thread's stack";
}

// ---- objects and classes ----

class TSmallObject : public TObject {
    TOLVANE_CLASS(TSmallObject, TObject)
public:
    int Value = 5;
};
class TLargeObject : public TObject {
    TOLVANE_CLASS(TLargeObject, TObject)
public:
    char Payload[4000] = {};
};
struct TPlain {
    char Text[32] = "no vtable here, only text......";
};

TEST(Objects, RealObjectsPassAndEverythingElseFails) {
    TSmallObject small;
    const EConvertError error(u"an exception object");
    const TPlain plain;
    const char* text = "A string long enough to point into its middle, more or less.";
    EXPECT_TRUE(IsReadableObject(&small));
    EXPECT_TRUE(IsReadableObject(&error));
    EXPECT_TRUE(IsReadableClass(*reinterpret_cast<void* const*>(&small)));
    EXPECT_FALSE(IsReadableObject(&plain));
    for (int i = 0; i < 40; ++i) {
        EXPECT_FALSE(IsReadableObject(text + i));
        EXPECT_FALSE(IsReadableClass(text + i));
    }
    EXPECT_FALSE(IsReadableObject(nullptr));
    EXPECT_FALSE(IsReadableClass(nullptr));
    EXPECT_FALSE(IsReadableClass(reinterpret_cast<const void*>(&IsReadableClass)));  // code
}

TEST(Objects, AnInstanceAbove1024BytesMustBeReadableWhole) {
    TPages pages(2, PAGE_READWRITE);
    pages.Protect(1, PAGE_NOACCESS);
    // An object whose first bytes lie at the end of the readable page (its
    // class reference copied there from a whole one).
    TLargeObject whole;
    auto* object = pages.Page(1) - 64;
    std::memcpy(object, &whole, 64);
    EXPECT_EQ(ObjectInstanceSize(object), 0);  // not registered yet
    EXPECT_TRUE(IsReadableObject(object));
    ASSERT_TRUE(RegisterObjectClass(whole));
    EXPECT_EQ(ObjectInstanceSize(object), std::int32_t(sizeof(TLargeObject)));
    EXPECT_FALSE(IsReadableObject(object));
    EXPECT_TRUE(IsReadableObject(&whole));
    RegisterInstanceSize(ClassReferenceOf(object), 64);  // a class of 64 bytes fits
    EXPECT_TRUE(IsReadableObject(object));
}

// ---- modules ----

HMODULE LookupAnswer(const void*) { return reinterpret_cast<HMODULE>(0x12340000); }

TEST(Modules, FindTheModuleOfAnAddressAndOffsetsInIt) {
    const HMODULE exe = GetModuleHandleW(nullptr);
    const auto base = Address(exe);
    EXPECT_EQ(FindModuleOfAddress(reinterpret_cast<const void*>(&LookupAnswer)), exe);
    EXPECT_EQ(FindModuleOfAddress(Pointer(0x10)), nullptr);
    EXPECT_EQ(MainModuleHandle(), exe);
    EXPECT_EQ(ThisModuleHandle(), exe);
    EXPECT_EQ(AddressToCodeOffset(Pointer(base + 100)), base + 100);    // in the first 4096 bytes
    EXPECT_EQ(AddressToCodeOffset(Pointer(base + 4096)), base + 4096);
    EXPECT_EQ(AddressToCodeOffset(Pointer(base + 0x1234)), 0x234u);
    EXPECT_EQ(AddressToCodeOffset(nullptr), 0u);
    ModuleLookupHook = &LookupAnswer;
    EXPECT_EQ(FindModuleOfAddress(Pointer(0x10)), reinterpret_cast<HMODULE>(0x12340000));
    ModuleLookupHook = nullptr;
}

TEST(Modules, FileNamesWithAndWithoutTheLock) {
    std::u16string exe = LockedModuleFileName(nullptr);
    ASSERT_GT(exe.size(), 4u);
    EXPECT_EQ(UpperCaseAscii(exe.substr(exe.size() - 4)), u".EXE");
    EXPECT_EQ(ModuleFileName(nullptr), exe);
    EXPECT_FALSE(ModuleFileName(GetModuleHandleW(L"kernel32.dll")).empty());
    EXPECT_TRUE(LockedModuleFileName(reinterpret_cast<HMODULE>(0x12340000)).empty());
    EXPECT_FALSE(UsesRuntimePackages());
    EXPECT_FALSE(RunsInsideIDE());
}

// The module list read without the loader lock against the system's own
// answers: every loaded module with the name GetModuleFileNameW gives, a
// library loaded just before listed and one unloaded just before gone; and
// while another thread loads and frees a library over and over, every list
// still holds every module loaded throughout, each by its own name (a walk
// cut short by the change, or one that followed a freed entry, loses them).
namespace {

std::vector<HMODULE> SystemModuleHandles() {
    std::vector<HMODULE> handles(1024);
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), handles.data(), DWORD(handles.size() * sizeof(HMODULE)), &needed))
        return {};
    handles.resize(std::min<std::size_t>(needed / sizeof(HMODULE), handles.size()));
    std::sort(handles.begin(), handles.end());
    return handles;
}

std::u16string SystemModuleName(HMODULE module) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), std::min<DWORD>(n, MAX_PATH - 1));
}

std::vector<HMODULE> Sorted(std::vector<HMODULE> handles) {
    std::sort(handles.begin(), handles.end());
    return handles;
}

}  // namespace

TEST(Modules, TheListReadWithoutTheLoaderLockIsTheSystemsAfterLoadsAndUnloads) {
    const wchar_t* const kStays = L"icmp.dll";
    const wchar_t* const kGoes = L"sensapi.dll";
    ASSERT_EQ(GetModuleHandleW(kStays), nullptr);
    ASSERT_EQ(GetModuleHandleW(kGoes), nullptr);
    const HMODULE goes = LoadLibraryW(kGoes);
    ASSERT_NE(goes, nullptr);
    EXPECT_EQ(ProcessModuleFileName(goes), SystemModuleName(goes));
    const HMODULE stays = LoadLibraryW(kStays);
    ASSERT_NE(stays, nullptr);
    ASSERT_TRUE(FreeLibrary(goes));
    ASSERT_EQ(GetModuleHandleW(kGoes), nullptr);

    const std::vector<HMODULE> handles = Sorted(ProcessModuleHandles());
    EXPECT_EQ(handles, SystemModuleHandles());
    EXPECT_TRUE(std::binary_search(handles.begin(), handles.end(), stays));
    EXPECT_FALSE(std::binary_search(handles.begin(), handles.end(), goes));
    for (const HMODULE module : handles) {
        const std::u16string name = ProcessModuleFileName(module);
        EXPECT_FALSE(name.empty()) << module;
        EXPECT_EQ(name, SystemModuleName(module)) << module;
    }
    EXPECT_EQ(ProcessModuleFileName(nullptr), SystemModuleName(nullptr));
    EXPECT_TRUE(ProcessModuleFileName(goes).empty()) << "a library unloaded";
    EXPECT_TRUE(ProcessModuleFileName(reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(stays) + 0x1000)).empty())
        << "an address inside a module is no module's handle";

    // The same while another thread loads and frees a library (with the
    // libraries it brings along).
    std::vector<std::pair<HMODULE, std::u16string>> steady, churned;
    for (const HMODULE module : SystemModuleHandles()) steady.emplace_back(module, SystemModuleName(module));
    const auto isSteady = [&](HMODULE module) {
        return std::any_of(steady.begin(), steady.end(), [&](const auto& m) { return m.first == module; });
    };
    {
        const HMODULE again = LoadLibraryW(kGoes);
        ASSERT_NE(again, nullptr);
        for (const HMODULE module : SystemModuleHandles())
            if (!isSteady(module)) churned.emplace_back(module, SystemModuleName(module));
        ASSERT_TRUE(FreeLibrary(again));
    }
    ASSERT_FALSE(churned.empty());
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    struct TChurn {
        std::atomic<bool>& Stop;
        std::thread Thread;
        ~TChurn() {
            Stop = true;
            Thread.join();
        }
    } churn{stop, std::thread([&] {
                while (!stop.load()) {
                    if (const HMODULE module = LoadLibraryW(kGoes)) FreeLibrary(module);
                    rounds.fetch_add(1);
                }
            })};
    int lists = 0;
    for (; lists < 200 || rounds.load() < 50; ++lists) {
        const std::vector<HMODULE> listed = Sorted(ProcessModuleHandles());
        for (const auto& [module, name] : steady) {
            ASSERT_TRUE(std::binary_search(listed.begin(), listed.end(), module))
                << "list " << lists << ": a module loaded throughout is missing";
            ASSERT_EQ(ProcessModuleFileName(module), name) << "list " << lists;
        }
        for (const HMODULE module : listed) {
            if (isSteady(module)) continue;
            // A churned library, listed while it was loaded: by its own name,
            // or by none when it went since; nothing else.
            const std::u16string name = ProcessModuleFileName(module);
            const bool churnedName = std::any_of(churned.begin(), churned.end(),
                                                 [&](const auto& m) { return m.second == name; });
            EXPECT_TRUE(name.empty() || churnedName) << "list " << lists << ": " << Utf16ToUtf8(name);
        }
    }
    EXPECT_GE(rounds.load(), 50);
    EXPECT_TRUE(FreeLibrary(stays));
}

// The loader lock comes before every ranked lock. A module name read with
// the system's routine, which takes the loader lock, is counted against the
// order under the global lock (both locks named, the read's stack kept), and
// not without a ranked lock, nor by a thread that holds the loader lock
// already; the name read from the process's module list takes no loader
// lock and is the same under the global lock.
TEST(LockOrder, ANameReadUnderTheGlobalLockIsCountedAgainstTheLoaderLock) {
    ASSERT_EQ(LockOrderViolations(), 0u) << Utf16ToUtf8(FirstLockOrderViolation());
    const std::u16string exe = ModuleFileName(nullptr);
    ASSERT_FALSE(exe.empty());
    {
        const TGlobalLock global;
        EXPECT_EQ(LockedModuleFileName(nullptr), exe);
        EXPECT_FALSE(ProcessModuleFileName(GetModuleHandleW(L"kernel32.dll")).empty());
    }
    EXPECT_EQ(LockOrderViolations(), 0u) << Utf16ToUtf8(FirstLockOrderViolation());

    {
        const TGlobalLock global;
        EXPECT_EQ(ModuleFileName(nullptr), exe);
    }
    EXPECT_EQ(LockOrderViolations(), 1u);
    EXPECT_EQ(Utf16ToUtf8(FirstLockOrderViolation()), "global lock -> loader lock");
    void* frames[4] = {};
    ASSERT_GT(FirstLockOrderViolationStack(frames, 4), 0u);
    EXPECT_EQ(FindModuleOfAddress(frames[0]), GetModuleHandleW(nullptr));

    // Taken first (as by a library's DllMain), the loader lock lets the same
    // read through.
    const TLoaderLockProcs loader;
    ASSERT_TRUE(loader.Found());
    const auto lockLoader = loader.Lock;
    const auto unlockLoader = loader.Unlock;
    EXPECT_FALSE(HoldsLoaderLock());
    ULONG_PTR cookie = 0;
    ASSERT_EQ(lockLoader(0, nullptr, &cookie), 0);
    EXPECT_TRUE(HoldsLoaderLock());
    {
        const TGlobalLock global;
        EXPECT_EQ(ModuleFileName(nullptr), exe);
    }
    EXPECT_EQ(unlockLoader(0, cookie), 0);
    EXPECT_FALSE(HoldsLoaderLock());
    EXPECT_EQ(LockOrderViolations(), 1u);
}

// Every way of the facility into the system's routines that take the loader
// lock notes it: one violation per call under the global lock, with the
// routine's own answer, and none outside a ranked lock. Counting keeps the
// thread's last error.
TEST(LockOrder, EveryCallThatTakesTheLoaderLockIsCountedUnderARankedLock) {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    const FARPROC getLastError = GetProcAddress(kernel32, "GetLastError");
    // The module that holds the entry (kernel32, or the library it forwards to).
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_EQ(VirtualQuery(reinterpret_cast<const void*>(getLastError), &region, sizeof region), sizeof region);
    const auto exporter = static_cast<HMODULE>(region.AllocationBase);
    wchar_t path[MAX_PATH + 1];
    const DWORD pathLength = GetModuleFileNameW(kernel32, path, MAX_PATH + 1);
    ASSERT_GT(pathLength, 0u);
    const std::u16string kernelPath(reinterpret_cast<const char16_t*>(path), pathLength);
    HMODULE loaded = nullptr;  // the library the load row loads and the free row frees
    struct TCase {
        const char* Routine;
        std::function<bool()> Call;
    };
    const TCase cases[] = {
        {"GetModuleHandleW", [&] { return LoaderModuleHandle(L"kernel32.dll") == kernel32; }},
        {"GetModuleHandleA", [&] { return LoaderModuleHandleA("kernel32.dll") == kernel32; }},
        {"GetModuleHandleExW by name",
         [&] {
             HMODULE module = nullptr;
             return LoaderModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"kernel32.dll", &module) &&
                    module == kernel32;
         }},
        {"GetModuleHandleExW from an address",
         [&] {
             HMODULE module = nullptr;
             return LoaderModuleHandleEx(
                        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                        reinterpret_cast<const void*>(getLastError), &module) &&
                    module == exporter;
         }},
        {"GetProcAddress", [&] { return LoaderProcAddress(kernel32, "GetLastError") == getLastError; }},
        {"GetProcAddress by text", [&] { return GetProcAddressStr(kernel32, u"GetLastError") == getLastError; }},
        {"GetModuleFileNameW",
         [&] {
             wchar_t name[MAX_PATH + 1];
             return LoaderModuleFileName(kernel32, name, MAX_PATH + 1) == pathLength;
         }},
        {"GetModuleFileNameW as text", [&] { return GetModuleFileNameStr(kernel32) == kernelPath; }},
        {"LoadLibraryExW", [&] { return (loaded = LoaderLoadLibrary(L"imagehlp.dll", 0)) != nullptr; }},
        {"FreeLibrary", [&] { return LoaderFreeLibrary(loaded) != FALSE; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Routine);
        const std::uint32_t before = LockOrderViolations();
        {
            const TGlobalLock global;
            EXPECT_TRUE(c.Call());
        }
        EXPECT_EQ(LockOrderViolations(), before + 1);
    }
    {
        const std::uint32_t before = LockOrderViolations();
        const TGlobalLock global;
        SetLastError(0x1234);
        NoteLoaderLockTaking();
        EXPECT_EQ(GetLastError(), 0x1234u);
        EXPECT_EQ(LockOrderViolations(), before + 1);
    }
    // Outside every ranked lock the same calls count nothing; the executable's
    // own handle takes no loader lock and counts nothing under a lock.
    const std::uint32_t before = LockOrderViolations();
    for (const TCase& c : cases) EXPECT_TRUE(c.Call()) << c.Routine;
    {
        const TGlobalLock global;
        EXPECT_EQ(LoaderModuleHandle(nullptr), GetModuleHandleW(nullptr));
    }
    EXPECT_EQ(LockOrderViolations(), before);
}

// The start-up locks come after the loader lock and before the global lock,
// the leaf locks after every other: each sequence of takes counts the
// violations it holds, left in reverse.
TEST(LockOrder, TheStartUpLocksAndTheLeafLocksHaveTheirPlaceInTheOrder) {
    TRankedMutex<TLockRank::HookInstall> install;
    TRankedMutex<TLockRank::FreezeWatcher> watcher;
    TRankedMutex<TLockRank::Leaf> leaf, otherLeaf;
    enum TStep { Install, Watcher, Global, ModuleList, Leaf, OtherLeaf, Loader };
    struct TCase {
        const char* Order;
        std::vector<TStep> Steps;
        std::uint32_t Violations;
    };
    const TCase cases[] = {
        {"installation, global lock, module list", {Install, Global, ModuleList}, 0},
        {"installation, watcher", {Install, Watcher}, 0},
        {"watcher, global lock", {Watcher, Global}, 0},
        {"global lock, installation", {Global, Install}, 1},
        {"global lock, watcher", {Global, Watcher}, 1},
        {"watcher, installation", {Watcher, Install}, 1},
        {"module list, watcher, installation", {ModuleList, Watcher, Install}, 2},
        {"installation, loader lock", {Install, Loader}, 1},
        {"watcher, loader lock", {Watcher, Loader}, 1},
        {"installation, global lock, module list, leaf", {Install, Global, ModuleList, Leaf}, 0},
        {"leaf, global lock", {Leaf, Global}, 1},
        {"leaf, module list", {Leaf, ModuleList}, 1},
        {"leaf, installation", {Leaf, Install}, 1},
        {"leaf, loader lock", {Leaf, Loader}, 1},
        {"leaf, another leaf", {Leaf, OtherLeaf}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Order);
        const std::uint32_t before = LockOrderViolations();
        std::vector<TStep> held;
        for (const TStep step : c.Steps) {
            switch (step) {
                case Install: install.lock(); break;
                case Watcher: watcher.lock(); break;
                case Global: EnterGlobalLock(); break;
                case ModuleList: NoteLockTaking(TLockRank::ModuleList); break;
                case Leaf: leaf.lock(); break;
                case OtherLeaf: otherLeaf.lock(); break;
                case Loader: NoteLoaderLockTaking(); continue;
            }
            held.push_back(step);
        }
        for (auto step = held.rbegin(); step != held.rend(); ++step) {
            switch (*step) {
                case Install: install.unlock(); break;
                case Watcher: watcher.unlock(); break;
                case Global: LeaveGlobalLock(); break;
                case ModuleList: NoteLockLeft(TLockRank::ModuleList); break;
                case Leaf: leaf.unlock(); break;
                case OtherLeaf: otherLeaf.unlock(); break;
                case Loader: break;
            }
        }
        EXPECT_EQ(LockOrderViolations() - before, c.Violations);
    }
    // All left: a ranked lock is taken again without a count.
    const std::uint32_t before = LockOrderViolations();
    { const TGlobalLock global; NoteLoaderLockTaking(); }
    EXPECT_EQ(LockOrderViolations(), before + 1);
    { const std::lock_guard lock(install); const TGlobalLock global; }
    { const TGlobalLock global; const std::lock_guard lock(leaf); }
    EXPECT_EQ(LockOrderViolations(), before + 1);
}

// The loader lock held by another thread until the holder is released.
class TOtherLoaderLockHolder {
public:
    TOtherLoaderLockHolder() {
        held_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] {
            const TLoaderLockProcs loader;
            ULONG_PTR cookie = 0;
            if (!loader.Found() || loader.Lock(0, nullptr, &cookie) != 0) return;
            SetEvent(held_);
            WaitForSingleObject(release_, INFINITE);
            loader.Unlock(0, cookie);
        });
    }
    ~TOtherLoaderLockHolder() {
        SetEvent(release_);
        thread_.join();
        CloseHandle(held_);
        CloseHandle(release_);
    }
    bool Held() const { return WaitForSingleObject(held_, 10000) == WAIT_OBJECT_0; }

private:
    HANDLE held_ = nullptr;
    HANDLE release_ = nullptr;
    std::thread thread_;
};

// Inside a bounded scope a call that takes the loader lock holds it for the
// call while it is free; while another thread keeps it, the call is refused
// (and every later one of the scope), and a module's name and handle are
// read from the process's module list instead, the same as the system's.
// Outside a scope the calls are left alone.
TEST(BoundedLoaderLock, CallsAreRefusedWhileAnotherThreadKeepsTheLoaderLock) {
    const std::u16string exe = ModuleFileName(nullptr);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_FALSE(exe.empty());
    {
        const TLoaderLockCall call;
        EXPECT_TRUE(call.Allowed());
        EXPECT_FALSE(HoldsLoaderLock());
    }
    {
        const TBoundedLoaderLockScope scope;
        {
            const TLoaderLockCall call;
            EXPECT_TRUE(call.Allowed());
            EXPECT_TRUE(HoldsLoaderLock());
        }
        EXPECT_FALSE(HoldsLoaderLock());
        EXPECT_FALSE(TBoundedLoaderLockScope::Refused());
    }

    const TOtherLoaderLockHolder other;
    ASSERT_TRUE(other.Held());
    {
        const TBoundedLoaderLockScope scope;
        {
            const TLoaderLockCall call;
            EXPECT_FALSE(call.Allowed());
            EXPECT_FALSE(HoldsLoaderLock());
        }
        EXPECT_TRUE(TBoundedLoaderLockScope::Refused());
        const TLoaderLockCall later;
        EXPECT_FALSE(later.Allowed());
        EXPECT_EQ(ModuleFileName(nullptr), exe);
        {
            // A part of the report with a scope of its own waits no second
            // bound, and its end leaves the report's refusal.
            const TBoundedLoaderLockScope inner;
            EXPECT_TRUE(TBoundedLoaderLockScope::Refused());
        }
        EXPECT_TRUE(TBoundedLoaderLockScope::Refused());
    }
    EXPECT_FALSE(TBoundedLoaderLockScope::Refused());
    EXPECT_EQ(ProcessModuleHandle(u"KERNEL32"), kernel32);
    EXPECT_EQ(ProcessModuleHandle(u"kernel32.dll"), kernel32);
    EXPECT_EQ(ProcessModuleHandle(exe), GetModuleHandleW(nullptr));
    EXPECT_EQ(ProcessModuleHandle(u"no_such_module.dll"), nullptr);
}

// A lock that is only busy is no kept lock: another thread takes it for a
// while (a library's load on a loaded machine), gives it back and takes it
// again, round after round, for longer in all than the bound. Each call of
// the scope waits for its turn and none is refused.
TEST(BoundedLoaderLock, ALockTakenAndGivenBackIsWaitedForRoundAfterRound) {
    const TLoaderLockProcs loader;
    ASSERT_TRUE(loader.Found());
    constexpr int kRounds = 10;
    constexpr DWORD kHold = 150;  // milliseconds a round; all rounds well past the bound
    static_assert(kRounds * kHold > TBoundedLoaderLockScope::kBound);
    using TEvent = std::unique_ptr<void, decltype(&CloseHandle)>;
    const TEvent heldEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr), &CloseHandle);
    const TEvent doneEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr), &CloseHandle);
    const HANDLE held = heldEvent.get();
    const HANDLE done = doneEvent.get();
    ASSERT_NE(held, nullptr);
    ASSERT_NE(done, nullptr);
    // Joined before the events go, also when a check below gives up.
    std::jthread holder([&] {
        for (int round = 0; round < kRounds; ++round) {
            ULONG_PTR cookie = 0;
            if (loader.Lock(0, nullptr, &cookie) != 0) return;
            SetEvent(held);
            Sleep(kHold);
            loader.Unlock(0, cookie);
            if (WaitForSingleObject(done, 60000) != WAIT_OBJECT_0) return;
        }
    });
    {
        const TBoundedLoaderLockScope scope;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(WaitForSingleObject(held, 60000), WAIT_OBJECT_0);
            {
                const TLoaderLockCall call;
                EXPECT_TRUE(call.Allowed());
                EXPECT_TRUE(HoldsLoaderLock());
            }
            SetEvent(done);
        }
        EXPECT_FALSE(TBoundedLoaderLockScope::Refused());
    }
}

// The lock counts as kept only while another thread holds it beyond the
// bound: not while it is free or the calling thread's own, and not because
// a report's bounded scope of the calling thread was refused before.
TEST(BoundedLoaderLock, OnlyAnotherThreadsHoldCountsAsKept) {
    EXPECT_FALSE(LoaderLockKeptByAnotherThread());
    EXPECT_FALSE(HoldsLoaderLock());
    {
        const TLoaderLockProcs loader;
        ASSERT_TRUE(loader.Found());
        ULONG_PTR cookie = 0;
        ASSERT_EQ(loader.Lock(0, nullptr, &cookie), 0);
        EXPECT_FALSE(LoaderLockKeptByAnotherThread());
        EXPECT_TRUE(HoldsLoaderLock());
        EXPECT_EQ(loader.Unlock(0, cookie), 0);
    }
    const TBoundedLoaderLockScope scope;
    {
        const TOtherLoaderLockHolder other;
        ASSERT_TRUE(other.Held());
        EXPECT_TRUE(LoaderLockKeptByAnotherThread());
        EXPECT_FALSE(HoldsLoaderLock());
        const TLoaderLockCall call;
        EXPECT_FALSE(call.Allowed());
    }
    ASSERT_TRUE(TBoundedLoaderLockScope::Refused());
    EXPECT_FALSE(LoaderLockKeptByAnotherThread());
    EXPECT_FALSE(HoldsLoaderLock());
}

// ---- code ----

__attribute__((noinline)) int Seven() {
    asm volatile("");
    return 7;
}

TEST(Code, WriteCodeBytesKeepsTheProtectionAndReportsThroughTheLastError) {
    TPages code(1, PAGE_EXECUTE_READ);
    const std::uint8_t ret[] = {0xB8, 42, 0, 0, 0, 0xC3};  // mov eax, 42; ret
    SetLastError(12345);
    ASSERT_TRUE(WriteCodeBytes(code.Page(0), ret, sizeof ret));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(ProtectionOf(code.Page(0)), DWORD(PAGE_EXECUTE_READ));
    EXPECT_EQ(reinterpret_cast<int (*)()>(code.Page(0))(), 42);

    TPages reserved(1, PAGE_NOACCESS, MEM_RESERVE);
    EXPECT_FALSE(WriteCodeBytes(reserved.Page(0), ret, sizeof ret));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteCodeBytes(reinterpret_cast<void*>(0x10), ret, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    TPages noAccess(1, PAGE_NOACCESS);
    EXPECT_FALSE(WriteCodeBytes(code.Page(0), noAccess.Page(0), 4));  // the source faults
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOACCESS));
    EXPECT_EQ(ProtectionOf(code.Page(0)), DWORD(PAGE_EXECUTE_READ));

    // A heap block passes: trampolines live there.
    void* block = GetMem(64);
    EXPECT_TRUE(WriteCodeBytes(block, ret, sizeof ret));
    EXPECT_EQ(std::memcmp(block, ret, sizeof ret), 0);
    FreeMem(block);
}

// A committed page within reach of a rel32 jump to Target.
class TNearPage {
public:
    explicit TNearPage(const void* target) {
        const std::uintptr_t from = (Address(target) & ~std::uintptr_t(0xFFFF)) + 0x1000000;
        for (std::uintptr_t at = from; !page_ && at < from + 0x70000000; at += 0x10000)
            page_ = static_cast<std::uint8_t*>(
                VirtualAlloc(reinterpret_cast<void*>(at), 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ));
    }
    ~TNearPage() { VirtualFree(page_, 0, MEM_RELEASE); }
    TNearPage(const TNearPage&) = delete;
    TNearPage& operator=(const TNearPage&) = delete;
    std::uint8_t* Page(int) const { return page_; }

private:
    std::uint8_t* page_ = nullptr;
};

TEST(Code, RelativeJumpsAndCallsReachTheirTarget) {
    TNearPage code(reinterpret_cast<const void*>(&Seven));
    ASSERT_NE(code.Page(0), nullptr);
    ASSERT_TRUE(WriteRelativeJump(code.Page(0), reinterpret_cast<const void*>(&Seven), false));
    EXPECT_EQ(code.Page(0)[0], 0xE9);
    EXPECT_EQ(reinterpret_cast<int (*)()>(code.Page(0))(), 7);
    ASSERT_TRUE(WriteRelativeJump(code.Page(0), reinterpret_cast<const void*>(&Seven), true));
    EXPECT_EQ(code.Page(0)[0], 0xE8);
    EXPECT_EQ(GetCallTarget(code.Page(0)), reinterpret_cast<const void*>(&Seven));
#if defined(__x86_64__)
    const std::uint8_t before = code.Page(0)[0];
    EXPECT_FALSE(WriteRelativeJump(code.Page(0), code.Page(0) + 0x90000000ull, false));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(code.Page(0)[0], before);
#endif
}

TEST(Code, LengthsSizesAndStubsOnRealCode) {
    TPages code(1, PAGE_EXECUTE_READWRITE);
    const std::uint8_t routine[] = {0x55, 0x8B, 0xEC, 0x5D, 0xC3};
    std::memcpy(code.Page(0), routine, sizeof routine);
    EXPECT_EQ(CodeSizeToReturn(code.Page(0), 64), 5);
    EXPECT_EQ(CodeSizeToReturn(code.Page(0), 0), 0);
    int length = 0;
    EXPECT_TRUE(InstructionLength(code.Page(0) + 1, length));
    EXPECT_EQ(length, 2);  // mov ebp, esp
    // An import stub jumping through a slot to Seven.
    std::uint8_t* stub = code.Page(0) + 0x100;
    void** slot = reinterpret_cast<void**>(code.Page(0) + 0x200);
    *slot = reinterpret_cast<void*>(&Seven);
    stub[0] = 0xFF;
    stub[1] = 0x25;
    const auto operand = std::uint32_t(sizeof(void*) == 8 ? Address(slot) - Address(stub + 6) : Address(slot));
    std::memcpy(stub + 2, &operand, 4);
    EXPECT_EQ(ResolveImportStub(stub), reinterpret_cast<const void*>(&Seven));
    EXPECT_EQ(ResolveImportStub(code.Page(0)), code.Page(0));
}

TEST(Code, AllocPageAlignedGivesAZeroedPageBoundaryInsideItsBlock) {
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(AllocPageAligned(0, block), nullptr);
    EXPECT_EQ(block, nullptr);
    auto* p = static_cast<std::uint8_t*>(AllocPageAligned(5000, block));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Address(p) % 4096, 0u);
    EXPECT_GE(Address(p), Address(block));
    EXPECT_LT(Address(p) - Address(block), 4096u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 8192);  // two whole pages lie inside the block
    FreeMem(block);
}

// ---- stack ----

__attribute__((noinline)) const void* LevelFrom(int level, const void** ownReturn) {
    *ownReturn = __builtin_return_address(0);
    const void* found = CallerAddressOfLevel(level);
    asm volatile("" ::: "memory");
    return found;
}
__attribute__((noinline)) const void* LevelTwoUp(const void** outerReturn, const void** innerReturn) {
    *outerReturn = __builtin_return_address(0);
    const void* found = LevelFrom(2, innerReturn);
    asm volatile("" ::: "memory");
    return found;
}

TEST(Stack, CallerAddressesUpTheChain) {
    const void* ownReturn = nullptr;
    const void* level0 = LevelFrom(0, &ownReturn);
    EXPECT_EQ(GetCallTarget(GetCallInstructionStart(level0)), reinterpret_cast<const void*>(
                                                                   static_cast<const void* (*)(int)>(&CallerAddressOfLevel)));
    EXPECT_EQ(LevelFrom(1, &ownReturn), ownReturn);
    const void* outer = nullptr;
    EXPECT_EQ(LevelTwoUp(&outer, &ownReturn), outer);
    EXPECT_EQ(LevelFrom(-1, &ownReturn), nullptr);
    EXPECT_EQ(LevelFrom(100000, &ownReturn), nullptr);  // the chain ends first
}

#if defined(__x86_64__)
TEST(Stack, FunctionEntriesOfThisModuleAreTheSystemLookUpsAnswers) {
    const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<DWORD>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    const auto* first = reinterpret_cast<const RUNTIME_FUNCTION*>(base + directory.VirtualAddress);
    const std::size_t count = directory.Size / sizeof(RUNTIME_FUNCTION);
    ASSERT_GT(count, 1000u);
    std::size_t found = 0;
    const auto expectSame = [&](std::uintptr_t address) {
        std::uintptr_t ourBase = 0;
        DWORD64 systemBase = 0;
        const void* ours = FunctionEntryOf(address, ourBase);
        const void* system = RtlLookupFunctionEntry(address, &systemBase, nullptr);
        EXPECT_EQ(ours, system) << std::hex << address;
        if (system) {
            EXPECT_EQ(ourBase, systemBase) << std::hex << address;
            ++found;
        }
    };
    // Each routine's first, middle and last byte, and the byte after it
    // (often a gap between routines).
    for (std::size_t i = 0; i < count; ++i) {
        const RUNTIME_FUNCTION& f = first[i];
        expectSame(base + f.BeginAddress);
        expectSame(base + (f.BeginAddress + f.EndAddress) / 2);
        expectSame(base + f.EndAddress - 1);
        expectSame(base + f.EndAddress);
    }
    EXPECT_GE(found, 3 * count);
    // Outside this module the system answers.
    expectSame(reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")));
    expectSame(base - 0x1000);
    expectSame(base + nt->OptionalHeader.SizeOfImage);
}
#endif

__attribute__((optimize("no-omit-frame-pointer"), noinline)) bool FramePointerIsOwnFrame() {
    const void* fp = CurrentFramePointer();
    return fp == __builtin_frame_address(0);
}

TEST(Stack, CurrentPositions) {
    const int local = 0;
    const void* code = CurrentCodeAddress();
    EXPECT_EQ(GetCallInstructionStart(code), static_cast<const std::uint8_t*>(code) - 5);
    EXPECT_EQ(GetCallTarget(GetCallInstructionStart(code)), reinterpret_cast<const void*>(&CurrentCodeAddress));
    const auto sp = Address(CurrentStackPointer());
    EXPECT_LE(sp, Address(&local));
    EXPECT_LT(Address(&local) - sp, 4096u);
    EXPECT_TRUE(FramePointerIsOwnFrame());
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    EXPECT_EQ(base, CurrentStackTop());
    EXPECT_LT(Address(limit), Address(&local));
    EXPECT_GT(Address(base), Address(&local));
    EXPECT_FALSE(DebuggerAttached());
}

// ---- files ----

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        const std::wstring pid = std::to_wstring(GetCurrentProcessId());
        name_ = FromWide(std::wstring_view(dir)) + u"elowlevel_" + FromWide(std::wstring_view(pid)) + u".txt";
        Clear();
    }
    void TearDown() override { Clear(); }
    void Clear() {
        SetFileAttributesW(Wide(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(Wide());
    }
    const wchar_t* Wide() {
        wide_ = ToWide(name_);
        return wide_.c_str();
    }
    void Create(DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
        HANDLE h = CreateFileW(Wide(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(h, "data", 4, &written, nullptr);
        // Old times, so that a change would show.
        FILETIME old{0x2AC3A000, 0x01C00000};  // in the 1990s
        SetFileTime(h, &old, &old, &old);
        CloseHandle(h);
        SetFileAttributesW(Wide(), attributes);
    }
    bool Exists() { return GetFileAttributesW(Wide()) != INVALID_FILE_ATTRIBUTES; }
    FILETIME LastAccess() {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        GetFileAttributesExW(Wide(), GetFileExInfoStandard, &data);
        return data.ftLastAccessTime;
    }
    std::u16string name_;
    std::wstring wide_;
};

TEST_F(Files, ForceDeleteFileRemovesAReadOnlyHiddenSystemFile) {
    Create(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_FALSE(DeleteFileW(Wide()));
    EXPECT_TRUE(ForceDeleteFile(name_));
    EXPECT_FALSE(Exists());
    EXPECT_FALSE(ForceDeleteFile(name_));
}

TEST_F(Files, TimesAreSavedAndRestored) {
    Create();
    const TFileTimes times = SaveFileTimes(name_);
    ASSERT_TRUE(times.Success);
    HANDLE h = CreateFileW(Wide(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, "more", 4, &written, nullptr);
    CloseHandle(h);
    RestoreFileTimes(name_, times);
    const TFileTimes after = SaveFileTimes(name_);
    EXPECT_EQ(CompareFileTime(&after.LastWriteTime, &times.LastWriteTime), 0);
    EXPECT_EQ(CompareFileTime(&after.CreationTime, &times.CreationTime), 0);
    EXPECT_FALSE(SaveFileTimes(name_ + u".missing").Success);
    RestoreFileTimes(name_ + u".missing", TFileTimes{});  // nothing happens
}

TEST_F(Files, CanReadAndCanWriteLeaveFilesAsTheyWere) {
    EXPECT_FALSE(CanReadFile(name_));
    EXPECT_TRUE(CanWriteFile(name_));  // made and deleted again
    EXPECT_FALSE(Exists());
    Create();
    const FILETIME before = LastAccess();
    EXPECT_TRUE(CanReadFile(name_));
    EXPECT_TRUE(CanWriteFile(name_));
    const FILETIME after = LastAccess();
    EXPECT_EQ(CompareFileTime(&before, &after), 0);
    HANDLE locked = CreateFileW(Wide(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);  // shares nothing
    EXPECT_FALSE(CanWriteFile(name_));
    EXPECT_FALSE(CanReadFile(name_));
    CloseHandle(locked);
    EXPECT_FALSE(CanWriteFile(name_ + u".dir\\x.txt"));  // no such folder
}

// ---- the console writer ----

std::u16string hooked;
void ConsoleHook(std::u16string_view text) { hooked += text; }

TEST(Console, NoOutputIsSuccessAndTheHookSeesEveryTextFirst) {
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    ConsoleOutputHook = &ConsoleHook;
    hooked.clear();
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    EXPECT_TRUE(WriteStdOut(u"lost"));
    EXPECT_EQ(hooked, u"");  // no output: nothing at all

    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring file = std::wstring(dir) + L"elowlevel_console_" + std::to_wstring(GetCurrentProcessId());
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    EXPECT_TRUE(WriteStdOut(u"abc"));
    EXPECT_TRUE(WriteStdOutLine(u"d"));
    EXPECT_TRUE(WriteStdOut(u""));
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(out);
    ConsoleOutputHook = nullptr;
    EXPECT_EQ(hooked, u"abcd\r\n");
    HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char bytes[16] = {};
    DWORD read = 0;
    ReadFile(in, bytes, sizeof bytes, &read, nullptr);
    CloseHandle(in);
    DeleteFileW(file.c_str());
    EXPECT_EQ(std::string(bytes, read), "abcd\r\n");  // redirected, no switch: the ANSI code page
}

// ---- the tracer table ----

struct TRecorder {
    std::vector<std::uintptr_t> Addresses;
    static bool Collect(std::uintptr_t, std::uintptr_t address, void* data, bool) {
        static_cast<TRecorder*>(data)->Addresses.push_back(address);
        return true;
    }
};

// A return address of this module: where the call of this routine returns.
__attribute__((noinline)) std::uintptr_t ReturnAddressHere() {
    return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

// The scanning tracers keep the system's region answers for one trace:
// they find what the same tracers asking the system for every read find,
// among values of this module's code, the system's code, the stack, the
// heap, free space and a page that is made executable between two traces,
// which the second trace finds.
TEST(TracerTable, TracesKeepRegionAnswersForOneTraceOnly) {
    constexpr std::size_t kPage = 0x1000;
    auto* page = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(page, nullptr);
    std::memset(page, 0xCC, kPage);
    page[0x100] = 0xE8;  // CALL rel32 ending at +0x105
    std::memset(page + 0x101, 0, 4);
    const std::uintptr_t late = reinterpret_cast<std::uintptr_t>(page) + 0x105;
    const std::unique_ptr<int> heap = std::make_unique<int>(7);
    const std::uintptr_t own = ReturnAddressHere();
    const auto system = reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "Sleep"));

    volatile std::uintptr_t slots[12] = {own, reinterpret_cast<std::uintptr_t>(heap.get()), late, system + 0x10,
                                         reinterpret_cast<std::uintptr_t>(&slots[3]), 0x12345678, own + 1, late,
                                         reinterpret_cast<std::uintptr_t>(page) + kPage, 0, own, system};
    const void* start = const_cast<const std::uintptr_t*>(&slots[0]);
    const void* end = const_cast<const std::uintptr_t*>(&slots[12]);
    using TCore = void (*)(const TTraceMemory&, TTraceCollector, void*, std::uintptr_t, std::uintptr_t);
    const struct {
        int Number;
        TCore Core;
    } tracers[] = {{3, &TraceRawV6}, {5, &TraceRawV7}, {7, &TraceJclRaw}};
    const auto traced = [&](int number) {
        TRecorder r;
        RunStackTracerWith(number, nullptr, start, end, &r, &TRecorder::Collect);
        return r.Addresses;
    };
    // Every read and probe asked of the system (a reader without a cache).
    const auto asked = [&](TCore core) {
        TRecorder r;
        const TProcessMemoryReader memory;
        const TProcessAddressSpace space;
        core(TTraceMemory{memory, &space, nullptr, 0}, &TRecorder::Collect, &r, reinterpret_cast<std::uintptr_t>(start),
             reinterpret_cast<std::uintptr_t>(end));
        return r.Addresses;
    };
    const auto has = [](const std::vector<std::uintptr_t>& v, std::uintptr_t a) {
        return std::find(v.begin(), v.end(), a) != v.end();
    };
    for (const auto& t : tracers) {
        const std::vector<std::uintptr_t> first = traced(t.Number);
        EXPECT_EQ(first, asked(t.Core)) << t.Number;
        EXPECT_TRUE(has(first, own)) << t.Number;
        EXPECT_FALSE(has(first, late)) << t.Number;
    }
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page, kPage, PAGE_EXECUTE_READ, &old));
    for (const auto& t : tracers) {
        const std::vector<std::uintptr_t> second = traced(t.Number);
        EXPECT_EQ(second, asked(t.Core)) << t.Number;
        EXPECT_TRUE(has(second, late)) << t.Number;
    }
    VirtualFree(page, 0, MEM_RELEASE);
}

// The process's memory map between reports (the thread's memory-map scope):
// a loaded module's code is known from one report to the next, an unloaded
// module's is not trusted any more, and code that appears later, a library
// loaded or a page made executable, is found.
TEST(ProcessMemoryMap, UnloadedCodeIsNotTrustedAndLaterCodeIsFound) {
    // A system library with no other user in this program.
    const wchar_t* const kLibrary = L"sensapi.dll";
    ASSERT_EQ(GetModuleHandleW(kLibrary), nullptr);
    const auto entryOf = [](HMODULE module) {
        const auto base = reinterpret_cast<const std::uint8_t*>(module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        return static_cast<const void*>(base + nt->OptionalHeader.AddressOfEntryPoint);
    };
    const auto mappedCode = [](const void* p) {
        MEMORY_BASIC_INFORMATION mbi{};
        return VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT &&
               (mbi.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE)) != 0;
    };
    ASSERT_EQ(ReadableMemoryHook.load(), nullptr);
    ASSERT_EQ(ExecutableMemoryHook.load(), nullptr);
    ASSERT_EQ(BeginThreadMemoryMap(), std::uintptr_t(mmNoCache));
    HMODULE library = LoadLibraryW(kLibrary);
    ASSERT_NE(library, nullptr);
    const void* code = entryOf(library);
    EXPECT_TRUE(IsExecutableMemory(code, 1));
    ASSERT_TRUE(FreeLibrary(library));
    ASSERT_FALSE(mappedCode(code)) << "the library stayed mapped: nothing to judge";
    EXPECT_FALSE(IsExecutableMemory(code, 1)) << "an unloaded module's code";
    EXPECT_FALSE(IsReadableMemory(code, 1)) << "an unloaded module's code";
    // Loaded again in the same report, where the report learnt free space.
    library = LoadLibraryW(kLibrary);
    ASSERT_NE(library, nullptr);
    code = entryOf(library);
    EXPECT_TRUE(IsExecutableMemory(code, 1)) << "a module loaded during the report";
    EndThreadMemoryMap(mmNoCache);
    // The next report still knows it; once it is gone, nothing does.
    BeginThreadMemoryMap();
    EXPECT_TRUE(IsExecutableMemory(code, 1));
    EndThreadMemoryMap(mmNoCache);
    ASSERT_TRUE(FreeLibrary(library));
    if (!mappedCode(code)) {
        EXPECT_FALSE(IsExecutableMemory(code, 1)) << "outside a report";
    }

    // A page made executable between two reports.
    const TPages page(1, PAGE_READWRITE);
    BeginThreadMemoryMap();
    EXPECT_TRUE(IsReadableMemory(page.Page(0), 16));
    EXPECT_FALSE(IsExecutableMemory(page.Page(0), 16));
    EndThreadMemoryMap(mmNoCache);
    page.Protect(0, PAGE_EXECUTE_READ);
    BeginThreadMemoryMap();
    EXPECT_TRUE(IsExecutableMemory(page.Page(0), 16)) << "a page made executable since the last report";
    EndThreadMemoryMap(mmNoCache);
    // And one taken away: outside a report every answer is the system's.
    page.Protect(0, PAGE_NOACCESS);
    EXPECT_FALSE(IsReadableMemory(page.Page(0), 16));
}

// A reader kept in a static is made on one thread and used by all: the
// stack of the thread that made it is read without the guard only on that
// thread, since elsewhere that thread may have ended and its stack be gone.
TEST(Memory, AReaderReadsItsMakersStackUnguardedOnlyOnThatThread) {
    std::unique_ptr<TProcessMemoryReader> reader;
    std::uintptr_t slot = 0;
    std::thread maker([&] {
        volatile std::uintptr_t local = 0x5A5A;
        reader = std::make_unique<TProcessMemoryReader>();
        slot = reinterpret_cast<std::uintptr_t>(&local);
        std::uintptr_t value = 0;
        EXPECT_TRUE(reader->Read(slot, &value, sizeof value));
        EXPECT_EQ(0x5A5Au, value);
    });
    maker.join();
    // The thread has ended. A thread cannot free the stack it runs on: the
    // system releases it once a later thread has ended too.
    MEMORY_BASIC_INFORMATION info{};
    for (int i = 0; i < 20; ++i) {
        if (VirtualQuery(reinterpret_cast<const void*>(slot), &info, sizeof info) == 0 || info.State != MEM_COMMIT)
            break;
        std::thread([] {}).join();
        Sleep(5);
    }
    ASSERT_NE(DWORD(MEM_COMMIT), info.State) << "the ended thread's stack was not released";
    std::uintptr_t value = 0;
    EXPECT_FALSE(reader->Read(slot, &value, sizeof value));
}

TEST(TracerTable, BadNumbersEmptySlotsAndMissingArgumentsAreAssertions) {
    TTraceEntryArrayStorage storage(1);
    TTraceCollectorData data{storage.data(), &storage, -1, 0};
    const void* top = CurrentStackTop();
    const void* sp = CurrentStackPointer();
    for (int number : {-1, 32, 1000, 0, 4, 9, 11, 12, 31}) {
        try {
            RunStackTracer(number, nullptr, sp, top, data);
            ADD_FAILURE() << number;
        } catch (const EAssertionFailed& e) {
            EXPECT_NE(e.Message().find(u"EStackTracing"), std::u16string::npos);
        }
    }
    for (int number : {1, 2, 3, 5, 6, 7, 8, 10}) {
        EXPECT_NE(StackTracer(number), nullptr);
        EXPECT_THROW(RunStackTracerWith(number, nullptr, sp, top, &data, nullptr), EAssertionFailed) << number;
        EXPECT_THROW(RunStackTracerWith(number, nullptr, sp, top, nullptr, &CollectTraceEntry), EAssertionFailed);
    }
    for (int number : {1, 2, 3, 5, 6, 7, 8})
        EXPECT_THROW(RunStackTracer(number, nullptr, nullptr, top, data), EAssertionFailed) << number;
    EXPECT_EQ(data.Count, 0);
}

}  // namespace
