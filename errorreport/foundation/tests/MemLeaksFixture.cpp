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
//   x87full        allocates, resizes and frees with the x87 registers
//                  taken by MMX state (a host that skipped emms), then
//   x87trap        the same with the invalid operation unmasked too; the
//                  statistics' change is written out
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

// Requests made while the FPU is in a host's state: every x87 register in
// use (MMX state), and the invalid operation unmasked when asked. The
// state is put back before anything else runs.
__attribute__((noinline)) void RequestsInHostFPUState(bool unmaskInvalid) {
    std::uint16_t saved;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    const std::uint16_t word = unmaskInvalid ? static_cast<std::uint16_t>(saved & ~1u) : saved;
    __asm__ volatile("fldcw %0\n\tpxor %%mm0, %%mm0" : : "m"(word));
    void* kept = GetMem(100);
    void* freed = GetMem(60);
    ReallocMem(kept, 130);
    FreeMem(freed);
    asm volatile("" ::: "memory");
    __asm__ volatile("emms\n\tfnclex\n\tfldcw %0" : : "m"(saved));
    gHostStateBlock = kept;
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
        const TLeaksStatistics before = LeaksStatistics();
        RequestsInHostFPUState(mode == L"x87trap");
        const TLeaksStatistics after = LeaksStatistics();
        Say(u"host FPU state left " + Number(after.Blocks - before.Blocks) + u" blocks of " +
            Number(after.Bytes - before.Bytes) + u" bytes");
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
