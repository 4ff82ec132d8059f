/*
 * Loads system libraries on first use and keeps each handle in an atomic slot, so later calls only
 * read the slot. Threads may load the same library at once: the first to fill the slot wins and
 * the others free their extra reference. The debug-help library has a slot too but is found
 * through a configurable path, and the COM wrappers look up their entries in OLE32 through the
 * same cache. The stop step clears those entries and frees the handles when the code runs in a
 * library module.
 */
#include "EDLLs.h"

#include <atomic>

#include "ELowLevelModules.h"
#include "EMemLeaks.h"
#include "EPChars.h"
#include "EReleaseProfile.h"
#include "EStaticText.h"

// The linker places this symbol at the base of the module that contains this code, so its address
// serves as that module's handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace tolvane::errorreport {

namespace {

// The values index both kNames and gHandles. lDbgHelp has no fixed name and must stay last before
// lCount, so a new system library goes before it, at the same position in kNames.
enum TLibrary { lKernel32, lGdi32, lUser32, lShell32, lAdvApi32, lRichEdit, lPsApi, lImageHlp, lIpHlpApi,
                lWinSpool, lOle32, lNtDll, lDbgHelp, lCount };

constexpr const wchar_t* kNames[lCount - 1] = {
    L"kernel32.dll", L"gdi32.dll",    L"user32.dll",   L"Shell32.dll",  L"advapi32.dll", L"RICHED20.DLL",
    L"PSAPI.DLL",    L"imagehlp.dll", L"iphlpapi.dll", L"winspool.drv", L"OLE32.dll",    L"ntdll.dll"};

constinit std::atomic<HMODULE> gHandles[lCount] = {};
constinit std::atomic<void (*)()> gPreviousBeginCheck{nullptr};

// The debug-help path (outlives the program's static destructors).
constinit TStaticText gDbgHelpPath;

// SetErrorMode replaces the whole process error mode and returns the old one, which the destructor
// puts back on every way out of the scope.
struct TQuietErrors {
    UINT Previous = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    ~TQuietErrors() { SetErrorMode(Previous); }
};

HMODULE LoadFromSystemFolder(const wchar_t* name) {
    TQuietErrors quiet;
    HMODULE h = LoaderLoadLibrary(name, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!h && GetLastError() == ERROR_INVALID_PARAMETER) {
        // A system without the search flags: the full path in the system folder.
        wchar_t path[MAX_PATH + 32];
        const UINT n = GetSystemDirectoryW(path, MAX_PATH);
        // The result is 0 on failure and the needed size when the buffer is too small; only a
        // smaller value is the length of a complete path.
        if (n == 0 || n >= MAX_PATH) return nullptr;
        path[n] = L'\\';
        // The limit of 31 counts the terminating null. With n at most 259 the last index written
        // is 290, inside the 292 elements of path.
        lstrcpynW(path + n + 1, name, 31);
        h = LoaderLoadLibrary(path, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return h;
}

// Accepts "C:\x" and "\\server\x". "C:x" and "\x" do not pass, because they still depend on the
// current folder or drive.
bool IsAbsolute(std::wstring_view p) {
    return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
           (p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/'));
}

HMODULE LoadDebugHelp(const std::wstring& path) {
    TQuietErrors quiet;
    if (IsAbsolute(path)) return LoaderLoadLibrary(path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
    if (path.find_first_of(L"\\/:") == std::wstring::npos)
        return LoaderLoadLibrary(path.c_str(),
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A relative path with folders: below the program's folder.
    wchar_t program[MAX_PATH];
    const DWORD n = LoaderModuleFileName(nullptr, program, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    std::wstring full(program, n);
    // Keeps the last separator: with the program at "C:\App\run.exe", the path ".\sub\d.dll"
    // becomes "C:\App\sub\d.dll".
    full.erase(full.find_last_of(L"\\/") + 1);
    std::wstring_view relative(path);
    while (relative.starts_with(L".\\") || relative.starts_with(L"./")) relative.remove_prefix(2);
    // Tested after the leading ".\" parts are gone, so that ".\C:\x" is refused as well.
    if (relative.starts_with(L"\\") || relative.starts_with(L"/") || relative.find(L':') != std::wstring_view::npos)
        return nullptr;  // drive-relative or root-relative: resolved against the current folder; refused
    full += relative;
    return LoaderLoadLibrary(full.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE Cached(TLibrary which) {
    HMODULE h = gHandles[which].load(std::memory_order_acquire);
    if (h) return h;
    // The object stays alive until the function returns, so it spans the load and the release
    // below.
    const TLoaderLockCall call;
    if (!call.Allowed()) return nullptr;  // not cached: loaded on a later call
    h = LoadFromSystemFolder(kNames[which]);
    HMODULE expected = nullptr;
    // A failed exchange puts the winner's handle into expected, which is what the caller then
    // gets. A failed load leaves the slot null, so the next call tries again.
    if (h && !gHandles[which].compare_exchange_strong(expected, h)) {
        LoaderFreeLibrary(h);  // another thread loaded it first
        h = expected;
    }
    return h;
}

// Finds an OLE32 entry once and keeps its address. A null result is stored too, but null reads as
// not yet resolved, so a missing entry is looked up again on each call. Threads that race here
// store the same address.
template <class F>
F Resolve(std::atomic<FARPROC>& slot, const char* name) {
    FARPROC p = slot.load(std::memory_order_acquire);
    if (!p) {
        if (HMODULE ole = Ole32Handle()) p = LoaderProcAddress(ole, name);
        slot.store(p, std::memory_order_release);
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

constinit std::atomic<FARPROC> gCoInitialize{nullptr}, gCoInitializeEx{nullptr}, gCoUninitialize{nullptr},
    gCoTaskMemFree{nullptr};

}  // namespace

HMODULE Kernel32Handle() { return Cached(lKernel32); }
HMODULE Gdi32Handle() { return Cached(lGdi32); }
HMODULE User32Handle() { return Cached(lUser32); }
HMODULE Shell32Handle() { return Cached(lShell32); }
HMODULE AdvApi32Handle() { return Cached(lAdvApi32); }
HMODULE RichTextLibHandle() { return Cached(lRichEdit); }
HMODULE PsApiHandle() { return Cached(lPsApi); }
HMODULE ImageHlpHandle() { return Cached(lImageHlp); }
HMODULE IpHlpApiHandle() { return Cached(lIpHlpApi); }
HMODULE WinSpoolHandle() { return Cached(lWinSpool); }
HMODULE Ole32Handle() { return Cached(lOle32); }
HMODULE NtDllHandle() { return Cached(lNtDll); }

HMODULE DbgHelpHandle() {
    HMODULE h = gHandles[lDbgHelp].load(std::memory_order_acquire);
    if (h) return h;
    // The path matters only while the slot is empty; once a library is cached, a changed path does
    // not replace it.
    const std::u16string path = DbgHelpPath();
    if (path.empty()) return nullptr;
    h = LoadDebugHelp(std::wstring(path.begin(), path.end()));
    HMODULE expected = nullptr;
    if (h && !gHandles[lDbgHelp].compare_exchange_strong(expected, h)) {
        LoaderFreeLibrary(h);
        h = expected;
    }
    return h;
}

void SetDbgHelpPath(std::u16string_view path) { gDbgHelpPath.Set(path); }

std::u16string DbgHelpPath() { return gDbgHelpPath.Get(); }

void ReleaseLibraryPaths() { SetDbgHelpPath(u""); }

HMODULE LoadLibraryQuiet(const wchar_t* name, UINT mode) {
    const UINT previous = SetErrorMode(mode);
    const HMODULE h = LoaderLoadLibrary(name, 0);
    SetErrorMode(previous);
    return h;
}

HRESULT SafeCoInitialize(void* reserved) {
    using TProc = HRESULT(WINAPI*)(void*);
    const auto proc = Resolve<TProc>(gCoInitialize, "CoInitialize");
    return proc ? proc(reserved) : E_NOTIMPL;
}

HRESULT SafeCoInitializeEx(void* reserved, DWORD coInit) {
    using TProc = HRESULT(WINAPI*)(void*, DWORD);
    const auto proc = Resolve<TProc>(gCoInitializeEx, "CoInitializeEx");
    // With a coInit of -1 the call takes the plain route even though CoInitializeEx was found.
    if (!proc || coInit == static_cast<DWORD>(-1)) return SafeCoInitialize(reserved);
    return proc(reserved, coInit);
}

void SafeCoUninitialize() {
    using TProc = void(WINAPI*)();
    if (const auto proc = Resolve<TProc>(gCoUninitialize, "CoUninitialize")) proc();
}

void SafeCoTaskMemFree(void* p) {
    using TProc = void(WINAPI*)(void*);
    if (const auto proc = Resolve<TProc>(gCoTaskMemFree, "CoTaskMemFree")) proc(p);
}

namespace {
// The leak check's begin step: the one before first, then the cached strings go.
void ReleaseAtBeginCheck() {
    // The exchange empties the saved pointer before the call, so the earlier procedure runs only
    // once.
    if (const auto previous = gPreviousBeginCheck.exchange(nullptr)) previous();
    ReleaseLibraryPaths();
}
}  // namespace

void EDLLsStart() {
    if (ReleaseProfile().DLLsReleaseAtBeginCheck)
        gPreviousBeginCheck.store(MemLeaksBeginCheckHook.exchange(&ReleaseAtBeginCheck));
}

void EDLLsStop() {
    ReleaseLibraryPaths();
    // A program's libraries go with the process; a library gives its own back.
    if (reinterpret_cast<HMODULE>(&__ImageBase) == GetModuleHandleW(nullptr)) return;
    // These addresses point into OLE32, so they are cleared before the loop below frees it; an
    // entry left behind would lead into an unloaded module.
    for (auto* slot : {&gCoInitialize, &gCoInitializeEx, &gCoUninitialize, &gCoTaskMemFree}) slot->store(nullptr);
    for (std::atomic<HMODULE>& handle : gHandles)
        if (HMODULE h = handle.exchange(nullptr)) LoaderFreeLibrary(h);
}

}  // namespace tolvane::errorreport
