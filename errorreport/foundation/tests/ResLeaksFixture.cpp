// A program with the foundation's units whose ELDATA turns the resource-leak
// filter on, for the tests that watch it from outside. The first argument
// picks what main does:
//   clean     pairs every watched call with its release: nothing is held
//   leaks     leaves a heap, a heap block, a heap lock (taken twice), a
//             memory DC, a display DC and a screen DC; a HeapAlloc and a
//             GetDC fail
//   inplace   a block shrunk in place by HeapReAlloc and then left
//   moved     a block moved by HeapReAlloc and then freed, and a screen DC
//             left
//   threads   8 threads take and give back blocks and DCs; each leaves one
//             block
//   slot RVA:NAME...  whether the executable's import slot at each RVA
//             holds the real function NAME
//   hookapi   registrations that HookWin32API refuses
// Leak reports are written to the standard output as
// "LEAK|text|type|group|api|first call", the report hooks as "BEGIN" and
// "END", the check hooks as "BEGIN CHECK" and "END CHECK"; values the
// reports show as "NAME=value".
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "FoundationUnits.h"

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

template <class T>
void SayValue(std::u16string_view name, T value) {
    Say(std::u16string(name) + u"=" + Hex(reinterpret_cast<std::uintptr_t>(value)));
}

void RecordLeak(std::u16string_view text, std::u16string_view type, std::u16string_view group,
                std::u16string_view api, const std::uintptr_t* stack) {
    Say(u"LEAK|" + std::u16string(text) + u"|" + std::u16string(type) + u"|" + std::u16string(group) + u"|" +
        std::u16string(api) + u"|" + Hex(stack[0]));
}

__attribute__((init_priority(101))) TProgramUnits gUnits(kFoundationUnits, &SafeExec);

// The callers whose names addr2line must find as a leak's first call.
__attribute__((noinline)) HDC LeakScreenDC() {
    HDC dc = GetDC(nullptr);
    asm volatile("" ::: "memory");
    return dc;
}

__attribute__((noinline)) void* LeakHeapBlock(HANDLE heap) {
    void* block = HeapAlloc(heap, HEAP_ZERO_MEMORY, 64);
    asm volatile("" ::: "memory");
    return block;
}

void Clean() {
    const HANDLE heap = HeapCreate(0, 0, 0);
    void* block = HeapAlloc(heap, 0, 100);
    block = HeapReAlloc(heap, 0, block, 5000);
    HeapFree(heap, 0, block);
    HeapLock(heap);
    HeapUnlock(heap);
    HeapDestroy(heap);
    HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 10));
    ReleaseDC(nullptr, GetDC(nullptr));
    DeleteDC(CreateCompatibleDC(nullptr));
    DeleteDC(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr));
    DeleteDC(CreateICA("DISPLAY", nullptr, nullptr, nullptr));
}

void Leaks() {
    const HANDLE heap = HeapCreate(0, 0, 0);
    SayValue(u"HEAP", heap);
    SayValue(u"BLOCK", LeakHeapBlock(heap));
    HeapLock(heap);
    HeapLock(heap);
    // Failed calls (their result is 0) add nothing.
    SayValue(u"FAILEDBLOCK", HeapAlloc(heap, 0, static_cast<SIZE_T>(-1) - 0xFFFF));
    SayValue(u"FAILEDDC", GetDC(reinterpret_cast<HWND>(std::uintptr_t{0x7FFF0})));
    SayValue(u"MEMDC", CreateCompatibleDC(nullptr));
    static const wchar_t kDisplay[] = L"DISPLAY";
    SayValue(u"DISPLAYTEXT", kDisplay);
    SayValue(u"DISPLAYDC", CreateDCW(kDisplay, nullptr, nullptr, nullptr));
    SayValue(u"SCREENDC", LeakScreenDC());
    SayValue(u"SCREENDCCALLER", reinterpret_cast<void*>(&LeakScreenDC));
}

void InPlace() {
    const HANDLE heap = GetProcessHeap();
    void* block = HeapAlloc(heap, 0, 64);
    void* shrunk = HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 32);
    SayValue(u"HEAP", heap);
    SayValue(u"BLOCK", block);
    SayValue(u"SHRUNK", shrunk);
}

void Moved() {
    const HANDLE heap = GetProcessHeap();
    void* block = HeapAlloc(heap, 0, 16);
    void* neighbour = HeapAlloc(heap, 0, 16);
    void* moved = HeapReAlloc(heap, 0, block, 1 << 20);
    Say(moved && moved != block ? u"block moved" : u"block stayed");
    HeapFree(heap, 0, moved);
    HeapFree(heap, 0, neighbour);
    LeakScreenDC();
}

void Threads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            const HANDLE heap = GetProcessHeap();
            for (int i = 0; i < 300; ++i) {
                HeapFree(heap, 0, HeapAlloc(heap, 0, 16 + static_cast<SIZE_T>(i)));
                ReleaseDC(nullptr, GetDC(nullptr));
            }
            HeapAlloc(heap, 0, 24);
        });
    for (auto& thread : threads) thread.join();
}

// Each "RVA:NAME" token: whether the executable's import slot at RVA holds
// the real function NAME.
void Slots(const std::vector<std::wstring>& tokens) {
    const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    for (const std::wstring& token : tokens) {
        const std::size_t colon = token.find(L':');
        if (colon == std::wstring::npos) continue;
        const auto slot = reinterpret_cast<void* const*>(base + std::stoul(token.substr(0, colon), nullptr, 16));
        const std::string name(token.begin() + static_cast<std::ptrdiff_t>(colon) + 1, token.end());
        void* real = nullptr;
        for (const wchar_t* library : {L"kernel32.dll", L"gdi32.dll", L"user32.dll"})
            if (!real) real = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(library), name.c_str()));
        Say(u"SLOT|" + std::u16string(name.begin(), name.end()) + (*slot == real ? u"|real" : u"|other"));
    }
}

void HookApi() {
    struct Case {
        std::u16string_view Library, Api;
        int HandleParam;
        const void* FailValue;
        std::uint8_t Kind;
        bool IsAlloc;
        int Params;
    };
    const Case cases[] = {
        {u"user32.dll", u"FailValueKind3", 0, reinterpret_cast<const void*>(1), 3, true, 1},
        {u"user32.dll", u"Kind4NoParam", -1, nullptr, 4, true, 1},
        {u"user32.dll", u"ReleaseFromResult", -1, nullptr, 1, false, 1},
        {u"nosuch.dll", u"GetDC", -1, nullptr, 1, true, 1},
        {u"user32.dll", u"NoSuchCallW", -1, nullptr, 1, true, 1},
        {u"user32.dll", u"GetDCEx", -1, nullptr, 1, true, 3},
        {u"user32.dll", u"GetDC", -1, nullptr, 1, true, 2},
    };
    for (const Case& c : cases) {
        const void* result =
            HookWin32API(c.Library, c.Api, u"Test", c.HandleParam, c.FailValue, c.Kind, c.IsAlloc, c.Params, u"Test");
        Say(u"HOOK|" + std::u16string(c.Api) + u"|" + (result ? u"address" : u"nil") + u"|" +
            Hex(GetLastError()).substr(sizeof(std::uintptr_t) * 2 - 8));
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring mode = argc > 1 ? argv[1] : L"clean";
    std::vector<std::wstring> rest;
    for (int i = 2; i < argc; ++i) rest.emplace_back(argv[i]);
    LocalFree(argv);
    ResLeakFoundHook = &RecordLeak;
    ResLeaksBeginHook = [] { Say(u"BEGIN"); };
    ResLeaksEndHook = [] { Say(u"END"); };
    ResLeaksBeginCheckHook = [] { Say(u"BEGIN CHECK"); };
    ResLeaksEndCheckHook = [] { Say(u"END CHECK"); };
    Say(ResourceLeakTrackingEnabled() ? u"tracking on" : u"tracking off");

    if (mode == L"clean") Clean();
    else if (mode == L"leaks") Leaks();
    else if (mode == L"inplace") InPlace();
    else if (mode == L"moved") Moved();
    else if (mode == L"threads") Threads();
    else if (mode == L"slot") Slots(rest);
    else if (mode == L"hookapi") HookApi();
    Say(u"main done");
    return 0;
}
