// A program with the foundation's units whose ELDATA turns the memory-leak
// filter on, for the tests that watch it from outside. The first argument
// picks what main does; "hook" as the second installs a recording memory
// error hook (without it the filter ends the process):
//   clean          allocates and frees, leaks nothing
//   leaks          leaks a data block and an object from named functions
//   threads        8 threads allocate and free, each leaks one block; the
//                  statistics' change over their lives is written out
//   overflow       writes one byte past a block and frees it
//   doublefree     frees a block twice
//   useafterfree   calls a virtual method of a deleted object
//   oom            asks for more memory than there is
//   refused        a unit before the filter's allocates: the filter stays
//                  out and the runtime's manager in place
//   x87full        allocates, resizes and frees, probes memory and marks
//                  a report's nesting with the x87 registers taken by MMX
//                  values (a host that skipped emms), then
//   x87trap        the same with the invalid operation unmasked too; the
//                  answers, the statistics' change and the FPU state
//                  afterwards are written out
//   lasterror      every filter routine, with light and full headers, over
//                  a previous manager that changes the thread's last error:
//                  one line per routine and header, "last error <routine>
//                  <headers> <value> <stack position cleared>"
//   share          (built with ELDATA that publishes the filter) loads the
//                  library that adopts it, leaks 33 bytes through it and
//                  reads the published record back through the mapping
// Leak reports and memory errors are written to the standard output as
// "LEAK|text|size|total|count|first call" and "ERROR|code|text|size|info".
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ELowLevelProbes.h"
#include "EMemLeaks.h"
#include "EReportNesting.h"
#include "FoundationUnits.h"
#include "Format.h"
#include "MemoryManager.h"
#include "TObject.h"

// Outside the unnamed namespace, so that the compiler cannot know every
// class derived from it and keeps its virtual calls virtual.
class TLeakyThing : public tolvane::TObject {
    TOLVANE_CLASS(TLeakyThing, tolvane::TObject)
public:
    virtual void Touch() { ++touched_; }

private:
    int touched_ = 0;
};

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

void Say(std::u16string_view line) {
    std::string buffer;
    for (char16_t c : line) buffer += c < 0x80 ? static_cast<char>(c) : '?';
    buffer += '\n';
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer.data(), static_cast<DWORD>(buffer.size()), &written, nullptr);
}

std::u16string Hex(std::uintptr_t value) {
    std::u16string out;
    for (int shift = static_cast<int>(8 * sizeof value) - 4; shift >= 0; shift -= 4)
        out += u"0123456789ABCDEF"[(value >> shift) & 15];
    return out;
}

std::u16string Number(std::int64_t value) {
    const std::string text = std::to_string(value);
    return {text.begin(), text.end()};
}

void RecordLeak(void*, TBlockType, std::u16string_view text, std::uint32_t size, std::uint32_t total,
                std::uint16_t count, const std::uintptr_t* stack) {
    Say(u"LEAK|" + std::u16string(text) + u"|" + Number(size) + u"|" + Number(total) + u"|" + Number(count) + u"|" +
        Hex(stack[0]));
}

void RecordError(void*, TBlockType, const char* info, std::int64_t size, const std::uintptr_t*, const void*,
                 std::uint8_t code) {
    std::u16string infoText;
    for (int i = 0; info && i < kInfoLength && info[i]; ++i) infoText += static_cast<char16_t>(info[i]);
    Say(u"ERROR|" + Number(code) + u"|" + std::u16string(MemoryErrorText(code)) + u"|" + Number(size) + u"|" +
        infoText);
}

__attribute__((noinline)) void* LeakSomeBytes() {
    void* p = GetMem(40);
    asm volatile("" ::: "memory");
    return p;
}

__attribute__((noinline)) TLeakyThing* LeakAnObject() {
    auto* thing = new TLeakyThing;
    asm volatile("" ::: "memory");
    return thing;
}

__attribute__((noinline)) void ThreadLeak() {
    void* volatile p = GetMem(24);
    (void)p;
}

__attribute__((noinline)) void TouchStale(TLeakyThing* thing) { thing->Touch(); }

void* gHostStateBlock = nullptr;

// The FPU as a host may leave it when it calls in: every x87 register
// holding an MMX value (the register stack full, no emms), and the invalid
// operation unmasked when asked. What the facility does meanwhile must keep
// the registers, their tags and the status word, and raise no
// floating-point fault: one x87 load in it would overwrite mm7 and free its
// tag (the full-system emulator raises nothing, a processor faults or
// loads the indefinite). Faults are counted and masked so that the run
// goes on to say what it saw.
constexpr std::uint64_t kHostMmx[8] = {0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x1111222233334444,
                                       0x5555666677778888, 0x9999AAAABBBBCCCC, 0xDDDDEEEEFFFF0000,
                                       0x0F1E2D3C4B5A6978, 0x8000000000000001};
volatile LONG gFpuFaults = 0;

LONG CALLBACK CountFpuFault(EXCEPTION_POINTERS* pointers) {
    switch (pointers->ExceptionRecord->ExceptionCode) {
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
            break;
        default:
            return EXCEPTION_CONTINUE_SEARCH;
    }
    InterlockedIncrement(&gFpuFaults);
    CONTEXT& c = *pointers->ContextRecord;
#if defined(__x86_64__)
    c.FltSave.ControlWord |= 0x3F;
    c.FltSave.StatusWord &= static_cast<WORD>(~0x80FF);
#else
    c.FloatSave.ControlWord |= 0x3F;
    c.FloatSave.StatusWord &= ~0x80FFu;
    // The same words in the extended (fxsave) form.
    c.ExtendedRegisters[0] |= 0x3F;
    c.ExtendedRegisters[2] = 0;
    c.ExtendedRegisters[3] &= 0x7F;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct THostFpu {
    std::uint16_t Saved = 0;  // the program's control word
    std::uint64_t Mmx[8] = {};
    std::uint8_t Tags = 0;  // abridged: a bit for each register in use
    std::uint16_t Status = 0;
};

__attribute__((noinline)) void EnterHostFpu(THostFpu& fpu, bool unmaskInvalid) {
    __asm__ volatile("fnstcw %0" : "=m"(fpu.Saved));
    const std::uint16_t word = unmaskInvalid ? static_cast<std::uint16_t>(fpu.Saved & ~1u) : fpu.Saved;
    __asm__ volatile(
        "fnclex\n\tfldcw %1\n\t"
        "movq 0(%0), %%mm0\n\tmovq 8(%0), %%mm1\n\tmovq 16(%0), %%mm2\n\tmovq 24(%0), %%mm3\n\t"
        "movq 32(%0), %%mm4\n\tmovq 40(%0), %%mm5\n\tmovq 48(%0), %%mm6\n\tmovq 56(%0), %%mm7"
        :
        : "r"(kHostMmx), "m"(word)
        : "memory");
}

__attribute__((noinline)) void LeaveHostFpu(THostFpu& fpu) {
    alignas(16) std::uint8_t area[512];
    __asm__ volatile("fxsave %0" : "=m"(area));
    fpu.Tags = area[4];
    std::memcpy(&fpu.Status, area + 2, sizeof fpu.Status);
    __asm__ volatile(
        "movq %%mm0, 0(%0)\n\tmovq %%mm1, 8(%0)\n\tmovq %%mm2, 16(%0)\n\tmovq %%mm3, 24(%0)\n\t"
        "movq %%mm4, 32(%0)\n\tmovq %%mm5, 40(%0)\n\tmovq %%mm6, 48(%0)\n\tmovq %%mm7, 56(%0)\n\t"
        "emms\n\tfnclex\n\tfldcw %1"
        :
        : "r"(fpu.Mmx), "m"(fpu.Saved)
        : "memory");
}

// The facility's paths that any thread takes at any time, run in the
// host's FPU state: the filter's requests (statistics counted), memory
// probes with and without a report's memory map (region records learnt
// and found, after a change of the map as well), and a report's nesting
// records seen from the thread list. Writes what each answered and what
// the FPU looked like afterwards.
__attribute__((noinline)) void PathsInHostFpu(bool unmaskInvalid) {
    int stack = 0;
    void* const reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_READWRITE);
    const void* const code = reinterpret_cast<const void*>(&PathsInHostFpu);
    void* const handler = AddVectoredExceptionHandler(1, &CountFpuFault);
    constexpr std::uint32_t kReporter = 0xF0000008;
    char answers[16] = {};
    int n = 0;
    const auto probe = [&](const void* p) { answers[n++] = IsReadableMemory(p, 4) ? '1' : '0'; };
    THostFpu fpu;
    const TLeaksStatistics before = LeaksStatistics();

    EnterHostFpu(fpu, unmaskInvalid);
    void* kept = GetMem(100);
    void* freed = GetMem(60);
    ReallocMem(kept, 130);
    FreeMem(freed);
    probe(&stack);
    probe(reserved);
    probe(code);
    probe(code);
    const std::uintptr_t map = BeginThreadMemoryMap();
    probe(kept);
    probe(kept);
    probe(reserved);
    InvalidateProcessMemoryMap();
    probe(kept);
    probe(code);
    EndThreadMemoryMap(map);
    bool seen, seenNested, seenAfter;
    {
        const TThreadReportMark outer(kReporter);
        {
            const TThreadReportMark nested(kReporter);
            seenNested = ThreadReports(kReporter);
        }
        seen = ThreadReports(kReporter);
    }
    seenAfter = ThreadReports(kReporter);
    asm volatile("" ::: "memory");
    LeaveHostFpu(fpu);

    RemoveVectoredExceptionHandler(handler);
    VirtualFree(reserved, 0, MEM_RELEASE);
    gHostStateBlock = kept;
    const TLeaksStatistics after = LeaksStatistics();
    Say(u"host FPU state left " + Number(after.Blocks - before.Blocks) + u" blocks of " +
        Number(after.Bytes - before.Bytes) + u" bytes");
    Say(u"host FPU state readable " + std::u16string(answers, answers + n));
    Say(u"host FPU state reporting " + Number(seenNested) + Number(seen) + Number(seenAfter));
    std::u16string registers;
    for (int i = 0; i < 8; ++i)
        if (fpu.Mmx[i] != kHostMmx[i]) registers += u" mm" + Number(i) + u"=" + Hex(static_cast<std::uintptr_t>(fpu.Mmx[i]));
    Say(u"host FPU state registers" + (registers.empty() ? u" kept" : registers));
    Say(u"host FPU state tags " + Hex(fpu.Tags).substr(sizeof(std::uintptr_t) * 2 - 2) + u" status " +
        Hex(fpu.Status & 0x7Fu).substr(sizeof(std::uintptr_t) * 2 - 2) + u" faults " + Number(gFpuFaults));
}

// Mode "lasterror": the previous manager's routines set the thread's last
// error, as a system heap may; the filter's routines must give the caller
// back the value it had, and clear the stack position they published.
TMemoryManager gWrapped{};
void* TOLVANE_MMCALL SpoilingGetMem(NativeInt size) {
    SetLastError(0xBAD1);
    return gWrapped.GetMem(size);
}
int TOLVANE_MMCALL SpoilingFreeMem(void* p) {
    SetLastError(0xBAD2);
    return gWrapped.FreeMem(p);
}
void* TOLVANE_MMCALL SpoilingReallocMem(void* p, NativeInt size) {
    SetLastError(0xBAD3);
    return gWrapped.ReallocMem(p, size);
}
void* TOLVANE_MMCALL SpoilingAllocMem(NativeInt size) {
    SetLastError(0xBAD4);
    return gWrapped.AllocMem(size);
}

void LastErrorKept() {
    gWrapped = PreviousMemoryManager();
    TMemoryManager spoiling = gWrapped;
    spoiling.GetMem = &SpoilingGetMem;
    spoiling.FreeMem = &SpoilingFreeMem;
    spoiling.ReallocMem = &SpoilingReallocMem;
    spoiling.AllocMem = &SpoilingAllocMem;
    SetPreviousMemoryManager(spoiling);
    const bool tracking = MemoryLeakTrackingEnabled();
    for (const bool full : {false, true}) {
        if (full) EnableMemoryLeakTracking();
        else DisableMemoryLeakTracking();
        const char16_t* headers = full ? u"full" : u"light";
        void* p = nullptr;
        void* q = nullptr;
        const struct {
            const char16_t* Name;
            DWORD Value;
            void (*Run)(void*& p, void*& q);
        } steps[] = {
            {u"GetMem", 1001, [](void*& p, void*&) { p = LeaksGetMem(40); }},
            {u"AllocMem", 1002, [](void*&, void*& q) { q = LeaksAllocMem(24); }},
            {u"ReallocMem", 1003, [](void*& p, void*&) { p = LeaksReallocMem(p, 4000); }},
            {u"FreeMem", 1004, [](void*& p, void*&) { LeaksFreeMem(p); }},
            {u"FreeMem", 1005, [](void*&, void*& q) { LeaksFreeMem(q); }},
        };
        for (const auto& step : steps) {
            SetLastError(step.Value);
            step.Run(p, q);
            const DWORD after = GetLastError();
            Say(u"last error " + std::u16string(step.Name) + u" " + headers + u" " +
                (after == step.Value ? u"kept" : u"changed to " + Number(after)) +
                (MemLeaksStackPosition() == nullptr ? u" cleared" : u" left"));
        }
    }
    if (tracking) EnableMemoryLeakTracking();
    else DisableMemoryLeakTracking();
    SetPreviousMemoryManager(gWrapped);
}

// Mode "refused": a unit before the filter's takes memory from the default
// manager, so that the filter refuses to install.
void* gEarlyBlock = nullptr;
void AllocateEarly() { gEarlyBlock = GetMem(100); }
constexpr TUnitEntry kAllocateFirst[] = {{"AllocateFirst", &AllocateEarly}};
constexpr auto kRefusedTable = JoinUnitTables(kAllocateFirst, kFoundationUnits);

std::span<const TUnitEntry> Table() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const bool refused = argc > 1 && std::wstring(argv[1]) == L"refused";
    LocalFree(argv);
    if (refused) return kRefusedTable;
    return kFoundationUnits;
}

__attribute__((init_priority(101))) TProgramUnits gUnits(Table(), &SafeExec);

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring mode = argc > 1 ? argv[1] : L"clean";
    const bool hook = argc > 2 && std::wstring(argv[2]) == L"hook";
    LocalFree(argv);
    LeakFoundHook = &RecordLeak;
    if (hook) MemLeaksErrorHook = &RecordError;
    Say(MemoryFilterInstalled() ? u"filter installed" : u"filter not installed");

    if (mode == L"clean") {
        std::vector<std::string> texts;
        for (int i = 0; i < 100; ++i) texts.push_back(std::string(static_cast<std::size_t>(i) * 10, 'x'));
        delete new TLeakyThing;
        FreeMem(GetMem(10));
    } else if (mode == L"leaks") {
        LeakSomeBytes();
        LeakAnObject();
    } else if (mode == L"threads") {
        std::vector<std::thread> threads;
        threads.reserve(8);
        const TLeaksStatistics before = LeaksStatistics();
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 500; ++i) {
                    std::vector<char> block(16 + static_cast<std::size_t>(i) % 4096);
                    block[0] = 1;
                }
                ThreadLeak();
            });
        for (auto& thread : threads) thread.join();
        const TLeaksStatistics after = LeaksStatistics();
        Say(u"threads left " + Number(after.Blocks - before.Blocks) + u" blocks of " +
            Number(after.Bytes - before.Bytes) + u" bytes");
    } else if (mode == L"x87full" || mode == L"x87trap") {
        PathsInHostFpu(mode == L"x87trap");
        FreeMem(gHostStateBlock);
    } else if (mode == L"overflow") {
        auto* volatile p = static_cast<std::uint8_t*>(GetMem(16));
        SetBlockInfo(p, "overflowed");
        p[16] = 0x55;
        FreeMem(p);
    } else if (mode == L"doublefree") {
        void* volatile p = GetMem(16);
        FreeMem(p);
        FreeMem(p);
    } else if (mode == L"useafterfree") {
        TLeakyThing* volatile thing = new TLeakyThing;
        delete thing;
        TouchStale(thing);
    } else if (mode == L"oom") {
        TMemoryManager manager;
        GetMemoryManager(manager);
        void* p = manager.GetMem(PTRDIFF_MAX / 2);
        Say(p ? u"got memory" : u"got nil");
    } else if (mode == L"lasterror") {
        LastErrorKept();
    } else if (mode == L"refused") {
        TMemoryManager manager;
        GetMemoryManager(manager);
        Say(manager.GetMem == DefaultMemoryManager().GetMem ? u"default manager in place" : u"manager replaced");
        FreeMem(gEarlyBlock);
    } else if (mode == L"share") {
        // The library's own units hold blocks until it stops, after this
        // program: every leak is reported.
        MemLeaksMaxCount = 0;
        const HMODULE library = LoadLibraryW(L"memleaks_library.dll");
        using TLeak = void* (*)(int);
        using TFlags = int (*)();
        const auto leak = reinterpret_cast<TLeak>(reinterpret_cast<void*>(GetProcAddress(library, "LibraryLeak")));
        const auto flags =
            reinterpret_cast<TFlags>(reinterpret_cast<void*>(GetProcAddress(library, "LibraryFilterFlags")));
        if (!leak || !flags) {
            Say(u"library not loaded");
            return 1;
        }
        void* leaked = leak(33);
        Say(CheckBlockHeader(leaked) == TBlockKind::Full ? u"library block has this program's header"
                                                         : u"library block is foreign");
        Say(u"library flags " + Number(flags()));
        Say(u"program flags " + Number((UsesSharedMemoryManager() ? 1 : 0) | (OwnsSharedMemoryManager() ? 2 : 0) |
                                       (MemoryFilterInstalled() ? 4 : 0)));
        const std::u16string name = OwnMappingName(GetCurrentProcessId());
        Say(u"mapping " + name);
        if (const HANDLE mapping =
                OpenFileMappingW(FILE_MAP_READ, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()))) {
            if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(void*))) {
                const TMemoryManager* record;
                std::memcpy(&record, view, sizeof record);
                if (record->GetMem == &LeaksGetMem && record->FreeMem == &LeaksFreeMem)
                    Say(u"mapping holds this program's filter");
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
        }
    }
    Say(u"main done");
    return 0;
}
