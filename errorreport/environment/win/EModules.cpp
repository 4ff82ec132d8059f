/*
 * Keeps a list of the process's loaded modules in handle order, with their names, versions, sizes
 * and code and data ranges, and answers from it which module holds an address. CurrentModulesList
 * makes, fills and publishes the process-wide list; Refresh matches a list to the loaded modules
 * and ReadModule fills an entry. TEmberModulesListEx adds a lock, the modules' option objects and
 * an array of ranges searched without the lock, which the first lookup after a change rebuilds.
 * The formatters turn a list into a text table. EModulesStop takes the list away but leaves the
 * options' text behind, and EndCheck frees what remains.
 */
#include "EModules.h"

#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "EAppType.h"
#include "EClassesWin.h"
#include "ECore.h"
#include "EDLLs.h"
#include "EHook.h"
#include "EInfoFormat.h"
#include "EInfoFormatWin.h"
#include "ELowLevel.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelText.h"
#include "EMemLeaks.h"
#include "EPEImageWin.h"
#include "EReleaseProfile.h"
#include "EStrConsts.h"
#include "EToolsWin.h"
#include "ETypes.h"
#include "MemoryManager.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Owns the process-wide list. Null until CurrentModulesList publishes one, and again once
// EModulesStop or EndCheck has taken it; both take it by an exchange, so that a list is freed
// once.
constinit std::atomic<TEmberModulesListEx*> gModulesList{nullptr};
// A borrowed pointer to this module's options. ClearItem and OptionsDeleted reset it by compare
// and exchange when the object they handle goes, so a pointer to other options is left alone.
constinit std::atomic<TEmberModuleOptions*> gCurrentModuleOptions{nullptr};
// A GetMem block holding options text saved by EModulesStop. Whoever exchanges it out owns it and
// must release it with FreeMem.
constinit std::atomic<char16_t*> gPendingOptionsText{nullptr};
// This hook and the next hold what was installed before this unit's own; EndCheck and
// PanicRemovesLookup pass the call on to them, which keeps the chain whole.
constinit std::atomic<TMemLeaksCheckProc> gPreviousEndCheck{nullptr};
constinit std::atomic<TPanicProc> gPreviousPanic{nullptr};

// A module's file name as the process's module list holds it: read without
// the loader lock, since the list's lock (and the global one, which some
// readers hold) comes after it.
std::u16string ModuleFileNameW(std::uintptr_t h) { return ProcessModuleFileName(reinterpret_cast<HMODULE>(h)); }

// A listed module's name, read under the list's lock (the process-wide
// list) or by the list's own thread (any other list): never under the
// global critical section, which comes before the module list's lock.
//
// The long form of a path asks the file system for every part of it. While
// a list is refreshed on this thread, the long form of each folder is kept
// from the first module of that folder whose path the system expanded, and
// the other modules of the folder take it with their own file's long name
// (one directory look-up instead of one per part) where the file's name is
// already its long one: the same path the system gives. Paths it would not
// expand, or that a file search would read as a pattern, and short or
// otherwise spelt file names are asked as before.
using TFolderForms = std::map<std::u16string, std::u16string>;
// Null unless a refresh runs on this thread; it then points to a map on that refresh's stack and
// must be reset before the map goes.
thread_local TFolderForms* tRefreshFolders = nullptr;

std::u16string LongPathInKnownFolder(const std::u16string& text, const std::u16string& folder) {
    auto known = tRefreshFolders->find(folder);
    if (known != tRefreshFolders->end()) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(ToWide(text).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return {};
        ::FindClose(search);
        // A file name the search spells otherwise (a short name, another
        // case) is left to the system's own rule.
        const std::u16string file = FromWide(std::wstring_view(found.cFileName));
        if (file != ExtractFileName(text)) return {};
        std::u16string path = known->second + file;
        // The same limit as on the path below, where the buffer holds MAX_PATH characters with the
        // closing zero: a longer path is left to the caller's fallback.
        return path.size() < MAX_PATH ? path : std::u16string();
    }
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetLongPathNameW(ToWide(text).c_str(), buffer, MAX_PATH);
    // GetLongPathNameW gives 0 on failure and the size it needs when the buffer is too small, so a
    // count of MAX_PATH or more means that the buffer holds no path.
    if (n == 0 || n >= MAX_PATH) return {};
    std::u16string path = FromWide(std::wstring_view(buffer, n));
    const std::size_t end = path.find(u'\0');
    if (end != std::u16string::npos || path.empty()) return {};
    // Learned only from a path the system did expand. ExtractFilePath keeps the closing separator,
    // so that a file name can be added directly.
    tRefreshFolders->emplace(folder, ExtractFilePath(path));
    return path;
}

// Outside a refresh tRefreshFolders is null and the name takes the ordinary way through
// NormalizeModulePath. An empty name means that the module is not loaded and is handed back as it
// is.
std::u16string ListedModuleFileName(std::uintptr_t h) {
    const std::u16string name = ModuleFileNameW(h);
    if (name.empty()) return name;
    if (tRefreshFolders) {
        const std::u16string text = NormalizeModulePathText(name);
        const std::u16string folder = ExtractFilePath(text);
        // FindFirstFileW would take an asterisk or a question mark as a pattern and could find
        // another file, so such paths do not use the folder map; a path with a double colon is
        // kept out too.
        if (!folder.empty() && text.find_first_of(u"*?") == std::u16string::npos &&
            text.find(u"::") == std::u16string::npos) {
            std::u16string path = LongPathInKnownFolder(text, folder);
            if (!path.empty()) return path;
        }
    }
    return NormalizeModulePath(name);
}

// The module-lookup hook: the process-wide list's answer, else the system's.
// A library loaded since the list was made (by the system for a hook, or by
// another thread's LoadLibrary) is found by its image mapping, which asks
// for no lock of the loader's; the process's memory map keeps that answer
// (for a report's heap and stack addresses, for that report).
HMODULE LookupModule(const void* address) {
    // Once a list exists the answer comes from it or from the memory map, and the loader is not
    // asked. The loader call at the end serves only the time without a list.
    if (TEmberModulesListEx* list = gModulesList.load(std::memory_order_acquire)) {
        if (const std::uintptr_t handle = list->HandleOfAddress(address)) return reinterpret_cast<HMODULE>(handle);
        // No module lies where the probes refuse every address.
        TRegionInfo region;
        // Only committed memory that is mapped as an image belongs to a module; heap, stack and
        // mapped data files give null. For an image, the base of the allocation is the module's
        // handle.
        if (IsBadAddress(address) ||
            !TMappedProcessSpace().QueryRegion(reinterpret_cast<std::uintptr_t>(address), region) ||
            region.State != kMemCommit || region.Type != kMemImage)
            return nullptr;
        return reinterpret_cast<HMODULE>(region.AllocationBase);
    }
    // Stays null when the call fails. The unchanged-refcount flag matters: without it each lookup
    // would add a reference that nobody releases, and the module could not be unloaded.
    HMODULE module = nullptr;
    const TLoaderLockCall call;
    if (!call.Allowed()) return nullptr;
    LoaderModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module);
    return module;
}

// ---- the library-loading hook (test host's release) ----

using TLoadLibraryExW = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
constinit std::atomic<TLoadLibraryExW> gLoadLibraryExW{nullptr};  // the trampoline
// Counts the refreshes LoadLibraryExHook has made; ModulesRefreshedOnLoad reports it.
constinit std::atomic<std::uint32_t> gRefreshedOnLoad{0};

// Stands in for LoadLibraryExW: passes the call to the trampoline and, when a library is newly
// loaded, brings the process-wide list up to date before the caller gets its handle.
HMODULE WINAPI LoadLibraryExHook(LPCWSTR fileName, HANDLE file, DWORD flags) {
    // Must be asked before the load, since afterwards any library that loaded is found. A library
    // already present only gains a reference, and the list has nothing to learn from that.
    const bool wasLoaded = fileName && LoaderModuleHandle(fileName) != nullptr;
    // The map kept by this thread describes memory as it was before the load. It is dropped here,
    // and again after the refresh, which may have filled it anew.
    if (!wasLoaded) DropThreadMemoryMap();
    const HMODULE result = gLoadLibraryExW.load()(fileName, file, flags);
    // Kept because the refresh makes system calls of its own that would overwrite the error code
    // the caller of LoadLibraryExW may read.
    const DWORD lastError = GetLastError();
    // Not under the loader lock: a thread that holds the list's lock waits
    // for that one to read module names. The library that loaded this one
    // from its DllMain refreshes the list when its own load returns.
    if (result && !wasLoaded && !HoldsLoaderLock()) {
        if (TEmberModulesListEx* list = gModulesList.load(std::memory_order_acquire)) {
            list->Refresh(false);
            gRefreshedOnLoad.fetch_add(1);
            DropThreadMemoryMap();
        }
        SetLastError(lastError);
    }
    return result;
}

// LoadLibraryExW of "Kernelbase.dll" when it is loaded, else of the kernel
// library, hooked once for the process.
bool HookLoadLibraryExW() {
    HMODULE kernel = LoaderModuleHandle(L"Kernelbase.dll");
    if (!kernel) kernel = LoaderModuleHandle(L"kernel32.dll");
    void* const proc = kernel ? reinterpret_cast<void*>(LoaderProcAddress(kernel, "LoadLibraryExW")) : nullptr;
    // A trampoline already stored means that the process is hooked. Hooking twice would overwrite
    // it, and LoadLibraryExHook could end up calling itself.
    if (!proc || gLoadLibraryExW.load()) return false;
    void* const trampoline = SetProcedureHook(proc, reinterpret_cast<void*>(&LoadLibraryExHook));
    // Getting the procedure itself back counts as no hook: there is no trampoline to call through
    // and nothing to remove later.
    if (trampoline == proc) return false;
    gLoadLibraryExW.store(reinterpret_cast<TLoadLibraryExW>(trampoline));
    return true;
}

// The hook is removed before the pointer is cleared. In the other order a call arriving in between
// would go through a null trampoline.
void UnhookLibraryLoading() {
    if (const TLoadLibraryExW trampoline = gLoadLibraryExW.load()) {
        RemoveProcedureHook(reinterpret_cast<void*>(trampoline));
        gLoadLibraryExW.store(nullptr);
    }
}

// Clears the hook only while it is this unit's; a hook that someone else has put in since stays.
void RemoveLookupHook() {
    TModuleLookupHook expected = &LookupModule;
    ModuleLookupHook.compare_exchange_strong(expected, nullptr);
}

// In a panic lookups must no longer depend on the list or its lock, so the hook goes first and the
// earlier panic hook runs after it.
void PanicRemovesLookup() {
    RemoveLookupHook();
    if (TPanicProc previous = gPreviousPanic.load()) previous();
}

// The pointer is taken out before the object is freed, so that a thread loading it from now on
// finds null and not a list being destroyed.
void FreeModulesList() {
    TEmberModulesListEx* list = gModulesList.exchange(nullptr);
    TInterfacedPersistent::Free(list);
}

// The earlier check runs first, while the list and the saved text still exist. Then the lookup
// hook goes before the list it reads, and the text EModulesStop saved is released last, after the
// leak check that was told to expect it.
void EndCheck() {
    if (TMemLeaksCheckProc previous = gPreviousEndCheck.exchange(nullptr)) previous();
    RemoveLookupHook();
    FreeModulesList();
    if (char16_t* text = gPendingOptionsText.exchange(nullptr)) FreeMem(text);
    gCurrentModuleOptions.store(nullptr);
}

// The 32-bit value at the end of a file and the one before it.
bool ReadFileTail(std::u16string_view fileName, std::uint32_t& magic, std::uint32_t& length, std::uint64_t& size) {
    HANDLE file = CreateFileW(ToWide(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    LARGE_INTEGER fileSize{};
    // A file shorter than eight bytes has no such tail. On this and every other failure the three
    // results keep the caller's values.
    if (GetFileSizeEx(file, &fileSize) && fileSize.QuadPart >= 8) {
        LARGE_INTEGER at;
        at.QuadPart = fileSize.QuadPart - 8;
        std::uint32_t tail[2] = {};
        DWORD read = 0;
        if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, tail, 8, &read, nullptr) && read == 8) {
            // The length comes first and the magic last: in a file of 1000 bytes the length is
            // read at offset 992 and the magic at 996.
            length = tail[0];
            magic = tail[1];
            size = static_cast<std::uint64_t>(fileSize.QuadPart);
            ok = true;
        }
    }
    CloseHandle(file);
    return ok;
}

bool ReadFileWord(std::u16string_view fileName, std::uint64_t offset, std::uint16_t& word) {
    HANDLE file = CreateFileW(ToWide(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD read = 0;
    const bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, &word, 2, &read, nullptr) && read == 2;
    CloseHandle(file);
    return ok;
}

// The first bytes of a resource, read without faulting.
bool ReadResourceBytes(HMODULE module, void* out, std::uint32_t count) {
    std::uint32_t size = 0;
    const void* data = LoadModuleResource(module, L"ELDATA", MAKEINTRESOURCEW(10), size);
    // A resource shorter than the bytes asked for counts as absent, so the caller does not get a
    // partly filled header.
    if (!data || size < count) return false;
    TProcessMemoryReader memory;
    return memory.Read(reinterpret_cast<std::uintptr_t>(data), out, count);
}

// The process-wide list's lock for a scope (no lock for other lists): for
// steps of several calls that must see one state of the list.
class TListLock {
public:
    // The cast gives null for a plain TEmberModulesList, which has no lock, and also for a null
    // list; both then pass through without locking.
    explicit TListLock(TEmberModulesList* list) : FList(dynamic_cast<TEmberModulesListEx*>(list)) {
        if (FList) FList->Lock();
    }
    ~TListLock() {
        if (FList) FList->Unlock();
    }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;

private:
    TEmberModulesListEx* FList;
};

std::u16string CellName(const TEmberModuleInfo& m) { return ExtractFileName(m.Name); }
std::u16string CellSize(const TEmberModuleInfo& m) { return FromWide(std::wstring_view(std::to_wstring(m.Size))); }

}  // namespace

// ---- options ----

TEmberModuleOptions* CurrentModuleOptions() noexcept { return gCurrentModuleOptions.load(); }
const char16_t* PendingOptionsText() noexcept { return gPendingOptionsText.load(); }

// Finds a module's options, for this module from the kept pointer first and otherwise from
// ModuleOptionsHook. For this module the result is remembered, and text left by an earlier
// EModulesStop is applied over it, so settings outlive the object that held them.
TEmberModuleOptions* GetModuleOptions(HMODULE module) {
    const bool own = module == ThisModuleHandle();
    TEmberModuleOptions* result = own ? gCurrentModuleOptions.load() : nullptr;
    if (!result)
        if (TModuleOptionsProc hook = ModuleOptionsHook.load()) result = hook(module);
    if (own && !gCurrentModuleOptions.load() && result) gCurrentModuleOptions.store(result);
    // The exchange gives the text to one caller only. A second thread arriving here gets null and
    // does not assign or free it again.
    if (own)
        if (char16_t* text = gPendingOptionsText.exchange(nullptr)) {
            if (TEmberModuleOptions* current = gCurrentModuleOptions.load()) {
                TStringListLowLevel lines;
                lines.SetTextStr(text);
                current->Assign(&lines);
            }
            FreeMem(text);
        }
    return result;
}

// Returns existing options or does not return at all: without any, the process ends with exit code
// 11.
TEmberModuleOptions* CurrentEmberLogOptions() {
    if (TEmberModuleOptions* options = gCurrentModuleOptions.load()) return options;
    if (TEmberModuleOptions* options = GetModuleOptions(ThisModuleHandle())) return options;
    // No options: a fatal message, and the process ends.
    const std::u16string file = GetModuleFileNameStr(ThisModuleHandle());
    // Default options are stored before the message is shown, so a call to this function made
    // while it is shown returns them and does not start the fatal path again.
    auto options = CreateObject<TEmberModuleOptions>(file);
    options->SetToDefaultOptions();
    gCurrentModuleOptions.store(options.release());
    const std::u16string text = u"\r\nCannot use 'CurrentEmberLogOptions' function in module \"" + ExtractFileName(file) +
                                u"\" without activate EmberLog.\r\nTo activate EmberLog use the new IDE "
                                u"\"Project/EmberLog Options...\" menu.";
    DebugDumpString(text);
    FatalLowLevelMessage(text);
    TerminateProcess(GetCurrentProcess(), 11);
    // Reached only if TerminateProcess comes back.
    ExitProcess(11);
}

// ---- library data ----

bool IsModuleKnown(HMODULE module) {
    if (TEmberModulesListEx* list = gModulesList.load()) {
        list->Lock();
        const bool known = list->ModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(module)) != nullptr;
        list->Unlock();
        return known;
    }
    return !ModuleFileNameW(reinterpret_cast<std::uintptr_t>(module)).empty();
}

bool IsLoadedModule(HMODULE module) { return IsModuleKnown(module); }

// The pointer leads into the module's own mapped resources: it needs no freeing, but is good only
// while the module stays loaded. Size is 0 whenever the result is null.
const void* LoadModuleResource(HMODULE module, const wchar_t* name, const wchar_t* type, std::uint32_t& size) {
    size = 0;
    // Asked first so that a stale or foreign handle does not reach FindResourceW, which would read
    // through it.
    if (!IsModuleKnown(module)) return nullptr;
    HRSRC info = FindResourceW(module, name, type);
    if (!info) return nullptr;
    size = SizeofResource(module, info);
    HGLOBAL data = LoadResource(module, info);
    const void* p = data ? LockResource(data) : nullptr;
    if (!p) size = 0;
    return p;
}

bool ModuleHasELDataResource(HMODULE module) {
    std::uint32_t magic = 0;
    return ReadResourceBytes(module, &magic, 4) && IsKnownDataMagic(magic);
}

// Drops a device prefix in front of the drive letter. In \\?\C:\a.dll the question mark is at 2
// and the next colon at 5, so the text from position 4 is kept: C:\a.dll. A name with no colon
// after the question mark stays whole.
std::u16string GetModuleFilePath(HMODULE module) {
    std::u16string name = ModuleFileNameW(reinterpret_cast<std::uintptr_t>(module));
    const std::size_t q = name.find(u'?');
    if (q != std::u16string::npos) {
        const std::size_t colon = name.find(u':', q);
        if (colon != std::u16string::npos && colon > 0) name = name.substr(colon - 1);
    }
    return ExpandLongPathName(name);
}

// Looks for the magic in the last four bytes of the file. An empty file name stands for the
// module's own file.
bool ModuleHasAppendedELData(HMODULE module, std::u16string_view fileName) {
    const std::u16string file = fileName.empty() ? GetModuleFilePath(module) : std::u16string(fileName);
    std::uint32_t magic = 0, length = 0;
    std::uint64_t size = 0;
    return ReadFileTail(file, magic, length, size) && IsKnownDataMagic(magic);
}

// The resource is asked first since it is already in memory; the file is opened only when the
// resource has no known magic.
bool ModuleHasELData(HMODULE module, std::u16string_view fileName) {
    return ModuleHasELDataResource(module) || ModuleHasAppendedELData(module, fileName);
}

bool AppendedBlockVersion(std::uint64_t fileSize, std::uint32_t magic, std::uint32_t length, std::uint64_t& versionAt) {
    // The block holds at least its version word and ends before its length.
    if (!IsKnownDataMagic(magic) || fileSize < 8 || length < 2 || length > fileSize - 8) return false;
    // The block lies right before the eight bytes of length and magic. With a file of 1000 bytes
    // and a length of 100 it covers offsets 892 to 991, and the version word is read at 892.
    versionAt = fileSize - 8 - length;
    return true;
}

// Gives 0 when neither the resource nor the end of the file holds known data, so 0 also serves as
// "no data".
std::uint16_t GetModuleELDataVersion(HMODULE module, std::u16string_view fileName) {
    std::uint8_t header[6] = {};
    if (ReadResourceBytes(module, header, 6)) {
        std::uint32_t magic;
        std::memcpy(&magic, header, 4);
        // The version is the two bytes after the magic, low byte first: 0x34 then 0x12 gives
        // 0x1234. An unknown magic falls through to the file's tail.
        if (IsKnownDataMagic(magic)) return static_cast<std::uint16_t>(header[4] | header[5] << 8);
    }
    const std::u16string file = fileName.empty() ? GetModuleFilePath(module) : std::u16string(fileName);
    std::uint32_t magic = 0, length = 0;
    std::uint64_t size = 0, at = 0;
    std::uint16_t version = 0;
    if (ReadFileTail(file, magic, length, size) && AppendedBlockVersion(size, magic, length, at) &&
        ReadFileWord(file, at, version))
        return version;
    return 0;
}

// ---- version, names, dates ----

namespace {

// FileDescription and "a.b.c.d" of a version block (its buffer writable).
void VersionBlockTexts(std::vector<std::uint8_t>& buffer, std::u16string& description, std::u16string& version) {
    void* p = nullptr;
    UINT len = 0;
    // The translation table may list several pairs of language and code page; only the first four
    // bytes, one pair, are used for the description.
    if (VerQueryValueW(buffer.data(), L"\\VarFileInfo\\Translation", &p, &len) && p && len >= 4) {
        WORD lang[2];
        std::memcpy(lang, p, 4);
        wchar_t query[80];
        // The doubled backslashes are part of the query text as written.
        swprintf(query, 80, L"\\\\StringFileInfo\\\\%04X%04X\\\\FileDescription", lang[0], lang[1]);
        void* text = nullptr;
        UINT chars = 0;
        if (VerQueryValueW(buffer.data(), query, &text, &chars) && text && chars > 1) {
            const wchar_t* w = static_cast<const wchar_t*>(text);
            // The reported length is held to what is left of the buffer, in two-byte characters,
            // so a wrong length in the resource cannot lead the scan past the copy. The scan also
            // stops at the first zero.
            const std::size_t limit = std::min<std::size_t>(chars, (buffer.data() + buffer.size() - static_cast<std::uint8_t*>(text)) / 2);
            std::size_t n = 0;
            while (n < limit && w[n]) ++n;
            description = FromWide(std::wstring_view(w, n));
        }
    }
    if (VerQueryValueW(buffer.data(), L"\\", &p, &len) && p && len >= sizeof(VS_FIXEDFILEINFO)) {
        VS_FIXEDFILEINFO info;
        std::memcpy(&info, p, sizeof info);
        // Each 32-bit half holds two numbers, the high word first: 0x00010002 and 0x00030004 give
        // 1.2.3.4. A version of all zeros is treated as not given and leaves the text empty.
        const std::wstring v = std::to_wstring(HIWORD(info.dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info.dwFileVersionMS)) +
                               L"." + std::to_wstring(HIWORD(info.dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(info.dwFileVersionLS));
        if (v != L"0.0.0.0") version = FromWide(std::wstring_view(v));
    }
}

// The same texts of a loaded module's own version resource, which is its
// file's: the module list reads them under its lock, and reading the file's
// block maps the file through the loader (its lock comes first).
void ModuleVersionInfoText(HMODULE module, std::u16string& description, std::u16string& version) {
    // Both texts are cleared before anything can fail, so a module without a version resource
    // yields empty strings and not those of an earlier call.
    description.clear();
    version.clear();
    const HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
    const DWORD size = info ? SizeofResource(module, info) : 0;
    const HGLOBAL data = size ? LoadResource(module, info) : nullptr;
    const void* bytes = data ? LockResource(data) : nullptr;
    if (!bytes) return;
    // Room behind the block as the file's copy has, for the queries' own use.
    std::vector<std::uint8_t> buffer(2 * static_cast<std::size_t>(size) + 16, 0);
    TProcessMemoryReader memory;
    // The resource is copied without faulting, because the queries need a writable buffer and the
    // module might be unloaded meanwhile.
    if (!memory.Read(reinterpret_cast<std::uintptr_t>(bytes), buffer.data(), size)) return;
    VersionBlockTexts(buffer, description, version);
}

}  // namespace

void GetFileVersionInfoText(std::u16string_view fileName, std::u16string& description, std::u16string& version) {
    description.clear();
    version.clear();
    const std::wstring file = ToWide(fileName);
    // A missing file ends here, before the loader lock comes into play.
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    // The version block is read from the file mapped as a library's data.
    const TLoaderLockCall call;
    if (!call.Allowed()) return;
    NoteLoaderLockTaking();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0) return;
    std::vector<std::uint8_t> buffer(size + 16, 0);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, buffer.data())) return;
    VersionBlockTexts(buffer, description, version);
}

// With a list, the name is copied while its lock is held, since the entry can be deleted once the
// lock is left. A null module or an unknown one gives an empty name.
void ModuleFileNameByHandle(HMODULE module, std::u16string& name) {
    name.clear();
    if (!module) return;
    if (TEmberModulesListEx* list = gModulesList.load()) {
        list->Lock();
        const std::uintptr_t h = reinterpret_cast<std::uintptr_t>(module);
        PEmberModuleInfo info = list->ModuleInfoByHandle(h);
        // Not found may only mean that the module was loaded after the last refresh, so the list
        // is refreshed once and asked again.
        if (!info) {
            list->Refresh(false);
            info = list->ModuleInfoByHandle(h);
        }
        if (info) name = info->Name;
        list->Unlock();
        return;
    }
    name = LockedModuleFileName(module);
}

// Returns a UTC date, or 0 when none can be read. Headers are read without faulting, so a handle
// of an unloaded module also gives 0.
double GetImageCompilationDate(HMODULE module) {
    // The two lowest bits of a handle can be flags, as on modules loaded as data files; the
    // headers begin at the address without them.
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(module) & ~std::uintptr_t{3};
    TProcessMemoryReader memory;
    const int target = ModuleTargetIn(memory, base);
    if (target == 0) return 0;
    const std::uintptr_t nt = ModuleNtHeadersIn(memory, base, target == 2);
    TImageFileHeader file;
    if (!nt || !memory.Read(nt + 4, &file, sizeof file)) return 0;
    // Only a 64-bit image takes its date from the file header. A 32-bit image, or a 64-bit one
    // whose stamp is 0, goes on to the stamp in the resource directory.
    if (target == 2 && file.TimeDateStamp != 0) return UnixTimeToDateTime(file.TimeDateStamp);
    std::uint32_t count = 0;
    TImageDataDirectory resources{};
    // The optional header follows the 4-byte signature and the 20-byte file header, hence 24.
    const std::uintptr_t opt = nt + 24;
    if (target == 1) {
        TImageOptionalHeader32 h;
        if (!memory.Read(opt, &h, sizeof h)) return 0;
        count = h.NumberOfRvaAndSizes;
        resources = h.DataDirectory[2];
    } else {
        TImageOptionalHeader64 h;
        if (!memory.Read(opt, &h, sizeof h)) return 0;
        count = h.NumberOfRvaAndSizes;
        resources = h.DataDirectory[2];
    }
    if (count <= 1 || resources.VirtualAddress == 0 || resources.Size == 0) return 0;
    std::uint32_t stamp = 0;
    // The stamp is the second 32-bit field of the resource directory, four bytes after its start;
    // a stamp of 0 means no date.
    if (!memory.Read(base + resources.VirtualAddress + 4, &stamp, 4) || stamp == 0) return 0;
    // A DOS date-time: the date in the high word, the time in the low word.
    FILETIME local, utc;
    // The stamp holds local time, so it is turned into UTC to match the other source of the date.
    if (!DosDateTimeToFileTime(HIWORD(stamp), LOWORD(stamp), &local) || !LocalFileTimeToFileTime(&local, &utc)) return 0;
    ULARGE_INTEGER v;
    v.LowPart = utc.dwLowDateTime;
    v.HighPart = utc.dwHighDateTime;
    return FileTimeValueToDateTime(v.QuadPart);
}

bool GetModuleCompilationDate(HMODULE module, bool aLocal, double& aDate) {
    aDate = 0;
    if (TEmberModulesListEx* list = CurrentModulesList()) {
        (void)GetModuleOptions(module);
        const TEmberModulesListEx::TScopeLock lock(*list);
        if (PEmberModuleInfoEx entry = list->ModuleInfoByHandleEx(reinterpret_cast<std::uintptr_t>(module)))
            aDate = entry->ExtraInformation.CompilationDate;
    }
    // ReadModule leaves the entry's date at 0, and there may be no list or no entry. In each of
    // these cases the image itself is asked.
    if (aDate == 0) aDate = GetImageCompilationDate(module);
    const bool found = aDate != 0;
    // Converted only when a date was found, because 0 is the mark for none and a time-zone shift
    // would turn it into a seemingly real date.
    if (aLocal && found) aDate = UTCToLocalDateTime(aDate);
    return found;
}

// ---- TEmberModulesList ----

TEmberModulesList::TEmberModulesList() { Changed(); }

// Virtual calls made here reach this class's own ClearItem and DisposeItem. A derived list with
// larger entries must therefore free them and empty FModules in its own destructor.
TEmberModulesList::~TEmberModulesList() {
    for (void* item : FModules) {
        ClearItem(item);
        DisposeItem(item);
    }
    FModules.clear();
}

// NewItem, DisposeItem and ClearItem belong together: they must agree on the entry's real type, so
// a class that overrides one has to override all three.
void* TEmberModulesList::NewItem() { return new TEmberModuleInfo(); }
void TEmberModulesList::DisposeItem(void* item) { delete static_cast<TEmberModuleInfo*>(item); }
void TEmberModulesList::ClearItem(void* item) { *static_cast<TEmberModuleInfo*>(item) = TEmberModuleInfo(); }

std::u16string TEmberModulesList::ItemToString(std::int32_t index) {
    std::u16string line;
    Formatter().GetItemText(index, line);
    return line;
}

std::int32_t TEmberModulesList::GetCount() { return static_cast<std::int32_t>(FModules.size()); }

// Tells the formatter that the list differs, so its next text is made anew. Each path that alters
// FModules or an entry's fields has to end here.
void TEmberModulesList::Changed() {
    if (FFormatter) FFormatter->Changed();
}

PEmberModuleInfo TEmberModulesList::GetItem(std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(FModules.size())) throw ERangeError();
    return static_cast<PEmberModuleInfo>(FModules[static_cast<std::size_t>(index)]);
}

// A binary search that gives the exact entry or, failing that, the last one with a smaller handle,
// and -1 when there is none. With handles 10, 20 and 30, asking for 25 gives 1 and asking for 5
// gives -1. Callers that need a match must compare the handle themselves, as
// FindModuleInfoByHandle does.
std::int32_t TEmberModulesList::IndexOfHandle(std::uintptr_t h) {
    std::int32_t lo = 0, hi = static_cast<std::int32_t>(FModules.size()) - 1, found = -1;
    while (lo <= hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const std::uintptr_t handle = static_cast<PEmberModuleInfo>(FModules[static_cast<std::size_t>(mid)])->Handle;
        if (handle == h) return mid;
        if (handle < h) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found;
}

bool TEmberModulesList::IsModuleLoaded(std::uintptr_t h) { return !ModuleFileNameW(h).empty(); }

// One past the found index is where the handle belongs: 25 goes to index 2 among 10, 20 and 30,
// and 5 goes to index 0. The list takes over the entry, whose Handle must be set already and must
// not change in place.
std::int32_t TEmberModulesList::Add(PEmberModuleInfo module) {
    const std::int32_t index = IndexOfHandle(module->Handle) + 1;
    FModules.insert(FModules.begin() + index, module);
    Changed();
    return index;
}

void TEmberModulesList::Delete(std::int32_t index) {
    void* item = GetItem(index);
    // Clearing before disposal lets a derived list release what the entry owns.
    ClearItem(item);
    DisposeItem(item);
    FModules.erase(FModules.begin() + index);
    Changed();
}

void TEmberModulesList::Clear() {
    // The count is taken once, and the first entry is deleted that many times.
    for (std::int32_t n = Count(); n > 0; --n) Delete(0);
}

// The Find methods only look; the ModuleInfo methods below may also add a loaded module that has
// no entry yet.
PEmberModuleInfo TEmberModulesList::FindModuleInfoByHandle(std::uintptr_t module) {
    const std::int32_t i = IndexOfHandle(module);
    return i >= 0 && GetItem(i)->Handle == module ? GetItem(i) : nullptr;
}

PEmberModuleInfo TEmberModulesList::FindModuleInfoByAddr(const void* addr) {
    return FindModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(FindModuleOfAddress(addr)));
}

PEmberModuleInfo TEmberModulesList::ModuleInfoByHandle(std::uintptr_t module) {
    // Handle 0 marks entries of unloaded modules that Cleanup has kept, so it is refused here and
    // does not match one of them.
    if (module == 0) return nullptr;
    if (PEmberModuleInfo info = FindModuleInfoByHandle(module)) return info;
    return IsModuleLoaded(module) ? AddLoadedModule(module) : nullptr;
}

PEmberModuleInfo TEmberModulesList::ModuleInfoByAddr(const void* addr) {
    return ModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(FindModuleOfAddress(addr)));
}

PEmberModuleInfo TEmberModulesList::AddLoadedModule(std::uintptr_t module) {
    // CanAddModule can forbid the addition; the caller then sees the module as unknown.
    if (!CanAddModule()) return nullptr;
    const std::u16string name = ListedModuleFileName(module);
    return name.empty() ? nullptr : ReadModule(module, name, true);
}

// Fills a new entry or reads an existing one again in place, so pointers to an existing entry stay
// good. Returns null when the module is no longer loaded. Without readImage the type stays unknown
// and the size in memory and the code and data ranges stay empty.
PEmberModuleInfo TEmberModulesList::ReadModule(std::uintptr_t handle, std::u16string_view name, bool readImage) {
    if (!IsModuleLoaded(handle)) return nullptr;
    PEmberModuleInfo entry = FindModuleInfoByHandle(handle);
    const bool isNew = entry == nullptr;
    if (isNew) entry = static_cast<PEmberModuleInfo>(NewItem());
    ClearItem(entry);
    entry->Handle = handle;
    entry->Name = name.empty() ? ListedModuleFileName(handle) : std::u16string(name);
    double modified = 0;
    entry->LastModified = GetFileLastWriteTime(entry->Name, modified) ? modified : 0;
    ModuleVersionInfoText(reinterpret_cast<HMODULE>(handle), entry->Description, entry->Version);
    const std::int64_t size = GetFileSizeByName(entry->Name);
    // The field has 32 bits: a file of 4 GB or more, or one that cannot be asked, is recorded with
    // size 0.
    entry->Size = size >= 0 && size <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(size) : 0;
    entry->ModuleType = readImage ? GetModuleType(reinterpret_cast<HMODULE>(handle)) : mtUnknown;
    if (readImage) {
        // The headers of the image's own target (PE32+ has no BaseOfData).
        TProcessMemoryReader memory;
        const int target = ModuleTargetIn(memory, handle);
        // Target 1 is a 32-bit image and 2 a 64-bit one; 0 means that no headers were recognised
        // and the ranges stay empty.
        const std::uintptr_t nt = target ? ModuleNtHeadersIn(memory, handle, target == 2) : 0;
        TImageFileHeader file;
        if (nt && memory.Read(nt + 4, &file, sizeof file)) {
            std::uint32_t sizeOfImage = 0, baseOfCode = 0, sizeOfCode = 0, baseOfData = 0, dataSize = 0;
            if (target == 1) {
                TImageOptionalHeader32 h;
                if (memory.Read(nt + 24, &h, sizeof h)) {
                    sizeOfImage = h.SizeOfImage, baseOfCode = h.BaseOfCode, sizeOfCode = h.SizeOfCode;
                    baseOfData = h.BaseOfData, dataSize = h.SizeOfInitializedData + h.SizeOfUninitializedData;
                }
            } else {
                TImageOptionalHeader64 h;
                if (memory.Read(nt + 24, &h, sizeof h))
                    sizeOfImage = h.SizeOfImage, baseOfCode = h.BaseOfCode, sizeOfCode = h.SizeOfCode;
            }
            // The range search takes this as the image's length. An entry whose headers could not
            // be read keeps 0 and so does not claim any address.
            entry->VirtualSize = sizeOfImage;
            TImageSectionHeader s[2] = {};
            const std::uintptr_t table = nt + 24 + file.SizeOfOptionalHeader;
            const bool two = file.NumberOfSections >= 2 && memory.Read(table, s, sizeof s);
            // An image may have one section only, or a table whose second header cannot be read;
            // the first is then still used on its own.
            const bool one = two || (file.NumberOfSections >= 1 && memory.Read(table, s, sizeof s[0]));
            const auto base = reinterpret_cast<const std::uint8_t*>(handle);
            // A packed image's first section may lack the code flag, so it is known by its name
            // and its flags with the top bit ignored. The five compared bytes include the closing
            // zero, so a name such as UPX01 does not match.
            const bool upx = one && (s[0].Characteristics & 0x7FFFFFFF) == 0x60000080 && std::memcmp(s[0].Name, "UPX0", 5) == 0;
            if (one && ((s[0].Characteristics & kScnCntCode) || upx)) {
                entry->CodeBegin = base + s[0].VirtualAddress;
                entry->CodeEnd = base + s[0].VirtualAddress + s[0].VirtualSize;
                // When the first two sections both hold code, the range runs to the end of the
                // second. With sections at 0x1000 and 0x6000, the second 0x200 long, the code ends
                // at base plus 0x6200.
                if (two && (s[0].Characteristics & kScnCntCode) && (s[1].Characteristics & kScnCntCode))
                    entry->CodeEnd = base + s[1].VirtualAddress + s[1].VirtualSize;
            } else {
                // The first section is not code or could not be read, so the optional header's own
                // figures are used.
                entry->CodeBegin = base + baseOfCode;
                entry->CodeEnd = base + baseOfCode + sizeOfCode;
            }
            // Stays 0 for a 64-bit image, whose data range is therefore left empty.
            if (baseOfData != 0) {
                entry->DataBegin = base + baseOfData;
                entry->DataEnd = base + baseOfData + dataSize;
            }
        }
    }
    // A new entry joins the list only when it is filled, since its place depends on the handle.
    // One read again keeps its place, but its changed fields still have to be announced.
    if (isNew) Add(entry);
    else Changed();
    return entry;
}

void TEmberModulesList::Refresh(bool aFullRefresh) {
    // Modules may be added for as long as the refresh runs; the destructor withdraws that on every
    // way out, an exception included.
    struct TFlag {
        bool& flag;
        ~TFlag() { flag = false; }
    } reset{FCanAddModule};
    FCanAddModule = true;
    // The folders' long forms of this refresh (a refresh within it keeps
    // the outer one's).
    TFolderForms folders;
    // Declared after the map, so it is destroyed first: the thread's pointer is put back before
    // the map it may point to is gone.
    struct TFolders {
        TFolderForms* Outer = tRefreshFolders;
        ~TFolders() { tRefreshFolders = Outer; }
    } restore;
    if (!tRefreshFolders) tRefreshFolders = &folders;
    // The loaded modules as the process-query routines list them, which
    // read the system's list without the loader lock (this list's lock may
    // be held here, and it comes after that one).
    const std::vector<HMODULE> handles = ProcessModuleHandles();
    std::vector<std::uintptr_t> loaded;
    for (const HMODULE handle : handles) loaded.push_back(reinterpret_cast<std::uintptr_t>(handle));
    // Sorted for the binary search below; modules are then also added in handle order.
    std::sort(loaded.begin(), loaded.end());
    // An entry of a module no longer in the system's list goes (handle 0
    // names the executable, which stays); without the list each entry is
    // asked on its own.
    const auto isLoaded = [&](std::uintptr_t h) {
        // An empty list from the system means that it could not be read, not that nothing is
        // loaded. Trusting it would delete every entry.
        if (h == 0 || loaded.empty()) return IsModuleLoaded(h);
        return std::binary_search(loaded.begin(), loaded.end(), h);
    };
    // A full refresh reads each module anew. Otherwise entries of modules still loaded keep their
    // data and their addresses, and only the difference is worked out.
    if (aFullRefresh) {
        Clear();
    } else {
        // Deleting moves the next entry to index i, so the index advances only past an entry that
        // stays.
        for (std::int32_t i = 0; i < Count();)
            if (!isLoaded(GetItem(i)->Handle)) Delete(i);
            else ++i;
    }
    // Finds the entry or adds one. A module unloaded since the handles were taken has no name any
    // more and is passed over.
    for (const std::uintptr_t handle : loaded) ModuleInfoByHandle(handle);
}

void TEmberModulesList::Assign(const TObject* source) {
    // Options carry captions, not modules, so they go to the formatter and the entries stay as
    // they are.
    if (source && source->ClassInfo().InheritsFrom("TEmberModuleOptions")) {
        Formatter().Assign(source);
        return;
    }
    const auto* list = dynamic_cast<const TEmberModulesList*>(source);
    if (!list) {
        TInterfacedPersistent::Assign(source);
        return;
    }
    Clear();
    auto* from = const_cast<TEmberModulesList*>(list);
    const TListLock lock(from);
    for (std::int32_t i = 0; i < from->Count(); ++i) {
        // The copy goes through the TEmberModuleInfo type, so nothing a derived entry adds is
        // taken over; an options object thus keeps a single owner.
        auto* item = static_cast<PEmberModuleInfo>(NewItem());
        *item = *from->GetItem(i);
        // Added at the end without a search, since the source is already in handle order.
        FModules.push_back(item);
    }
    Changed();
}

std::u16string TEmberModulesList::ToString() { return Formatter().Text(); }

// Made on first use and tied to this list, from which it reads the rows. Callers get a reference
// to an object the list keeps.
TModulesFormatter& TEmberModulesList::Formatter() {
    if (!FFormatter) {
        FFormatter = CreateObject<TEmberModulesFormatter>();
        FFormatter->SetModulesList(this);
    }
    return *FFormatter;
}

void TEmberModulesList::SetFormatter(const TModulesFormatter& value) {
    // A formatter of the same class is kept. In either case only the settings of the given one are
    // copied, and the list holds no reference to it.
    if (!FFormatter || &FFormatter->ClassInfo() != &value.ClassInfo()) {
        FFormatter = CreateObject<TEmberModulesFormatter>();
        FFormatter->SetModulesList(this);
    }
    FFormatter->Assign(&value);
}

// ---- TEmberModulesListEx ----

TEmberModulesListEx::TEmberModulesListEx() : FOwnLock(ReleaseProfile().OwnListLocks) {
    // Without a lock of its own the list runs under the global one, and FLock stays uninitialised
    // and must not be touched.
    if (FOwnLock) InitializeCriticalSection(&FLock);
    // Bound before the list's lock is ever held: binding takes the loader lock.
    (void)PsApiHandle();
    BindLongPathName();
}

void TEmberModulesListEx::HookLibraryLoading() {
    // FHooksLoading records that this very list put the hook in; a list that found the process
    // already hooked does not remove it later.
    if (ReleaseProfile().RefreshModulesOnLoad && !FHooksLoading) FHooksLoading = HookLoadLibraryExW();
}

// The entries must go here, while this class's ClearItem and DisposeItem still apply. With
// FModules left empty, the base destructor has nothing to delete as the wrong type.
TEmberModulesListEx::~TEmberModulesListEx() {
    if (FHooksLoading) UnhookLibraryLoading();
    {
        const TScopeLock lock(*this);
        for (void* item : FModules) {
            ClearItem(item);
            DisposeItem(item);
        }
        FModules.clear();
    }
    // The scope above has left the lock by now; a critical section must not be deleted while it is
    // held.
    if (FOwnLock) DeleteCriticalSection(&FLock);
}

// The methods below call one another with the lock held, so it has to be one that its own thread
// can enter again. The rank is noted before entering, which lets the order of locks be checked
// before a thread would wait.
void TEmberModulesListEx::Lock() {
    if (!FOwnLock) return EnterGlobalLock();
    NoteLockTaking(TLockRank::ModuleList);
    EnterCriticalSection(&FLock);
}
void TEmberModulesListEx::Unlock() {
    if (!FOwnLock) return LeaveGlobalLock();
    LeaveCriticalSection(&FLock);
    // Noted after leaving, the mirror image of Lock, so the rank is on record for as long as the
    // section is held.
    NoteLockLeft(TLockRank::ModuleList);
}

void* TEmberModulesListEx::NewItem() { return new TEmberModuleInfoEx(); }
void TEmberModulesListEx::DisposeItem(void* item) { delete static_cast<TEmberModuleInfoEx*>(item); }

// Releases what the entry owns and resets it. Each pointer is emptied before its object is
// deleted, so code running during the deletion does not find it through the entry.
void TEmberModulesListEx::ClearItem(void* item) {
    auto* entry = static_cast<TEmberModuleInfoEx*>(item);
    if (TEmberFunctionsList* functions = entry->FunctionsList) {
        entry->FunctionsList = nullptr;
        delete functions;
    }
    if (TEmberModuleOptions* options = entry->ExtraInformation.Options) {
        entry->ExtraInformation.Options = nullptr;
        // Without this the options would call OptionsDeleted while being freed, and that would
        // search the list in the middle of a change.
        options->_DeleteNotify = {};
        // This module's entry read anew (Purge) is asked for its options again.
        TEmberModuleOptions* current = options;
        gCurrentModuleOptions.compare_exchange_strong(current, nullptr);
        TInterfacedPersistent::Free(options);
    }
    *entry = TEmberModuleInfoEx();
}

// This and the following overrides, down to SetFormatter, each take the lock and run the base
// method. A returned entry pointer is not protected once the method is left: a caller that goes on
// reading the entry must hold the lock around both the call and the use.
std::u16string TEmberModulesListEx::ItemToString(std::int32_t index) {
    const TScopeLock lock(*this);
    return TEmberModulesList::ItemToString(index);
}
std::int32_t TEmberModulesListEx::GetCount() {
    const TScopeLock lock(*this);
    return TEmberModulesList::GetCount();
}
std::int32_t TEmberModulesListEx::Add(PEmberModuleInfo module) {
    const TScopeLock lock(*this);
    return TEmberModulesList::Add(module);
}
void TEmberModulesListEx::Delete(std::int32_t index) {
    const TScopeLock lock(*this);
    TEmberModulesList::Delete(index);
}
void TEmberModulesListEx::Clear() {
    const TScopeLock lock(*this);
    TEmberModulesList::Clear();
}
void TEmberModulesListEx::Assign(const TObject* source) {
    const TScopeLock lock(*this);
    TEmberModulesList::Assign(source);
}
PEmberModuleInfo TEmberModulesListEx::GetItem(std::int32_t index) {
    const TScopeLock lock(*this);
    return TEmberModulesList::GetItem(index);
}
std::int32_t TEmberModulesListEx::IndexOfHandle(std::uintptr_t h) {
    const TScopeLock lock(*this);
    return TEmberModulesList::IndexOfHandle(h);
}
PEmberModuleInfo TEmberModulesListEx::ModuleInfoByHandle(std::uintptr_t module) {
    const TScopeLock lock(*this);
    return TEmberModulesList::ModuleInfoByHandle(module);
}
PEmberModuleInfo TEmberModulesListEx::ModuleInfoByAddr(const void* addr) {
    const TScopeLock lock(*this);
    return TEmberModulesList::ModuleInfoByAddr(addr);
}
PEmberModuleInfo TEmberModulesListEx::FindModuleInfoByHandle(std::uintptr_t module) {
    const TScopeLock lock(*this);
    return TEmberModulesList::FindModuleInfoByHandle(module);
}
PEmberModuleInfo TEmberModulesListEx::FindModuleInfoByAddr(const void* addr) {
    const TScopeLock lock(*this);
    return TEmberModulesList::FindModuleInfoByAddr(addr);
}
std::u16string TEmberModulesListEx::ToString() {
    const TScopeLock lock(*this);
    return TEmberModulesList::ToString();
}
TModulesFormatter& TEmberModulesListEx::Formatter() {
    const TScopeLock lock(*this);
    return TEmberModulesList::Formatter();
}
void TEmberModulesListEx::SetFormatter(const TModulesFormatter& value) {
    const TScopeLock lock(*this);
    TEmberModulesList::SetFormatter(value);
}

// The argument is not used: entries of modules still loaded are kept whatever the caller passes,
// so their options objects live on.
void TEmberModulesListEx::Refresh(bool) {
    // Another thread's refresh is waited for; only this thread's own returns.
    const TScopeLock lock(*this);
    // The lock lets its own thread in again, so it cannot stop a refresh started from within a
    // refresh; the flag does. Being read and set under the lock, it needs no atomic.
    if (FInRefresh) return;
    FInRefresh = true;
    struct TReset {
        bool& flag;
        ~TReset() { flag = false; }
    } reset{FInRefresh};
    TEmberModulesList::Refresh(false);
}

// Adds to the base entry the version of the module's EmberLog data and, when there is such data,
// an options object that the entry owns. ClearItem has freed the earlier options by then, so
// reading a module again does not leave two.
PEmberModuleInfo TEmberModulesListEx::ReadModule(std::uintptr_t handle, std::u16string_view name, bool readImage) {
    const TScopeLock lock(*this);
    PEmberModuleInfo base = TEmberModulesList::ReadModule(handle, name, readImage);
    if (!base) return nullptr;
    auto* entry = reinterpret_cast<PEmberModuleInfoEx>(base);
    const HMODULE module = reinterpret_cast<HMODULE>(handle);
    entry->ExtraInformation.EmberVersion = GetModuleELDataVersion(module, base->Name);
    entry->ExtraInformation.CompilationDate = 0;
    if (ModuleHasELData(module, base->Name)) {
        auto options = CreateObject<TEmberModuleOptions>(base->Name, handle);
        // If the options are deleted by someone else, the entry has to learn of it, or ClearItem
        // would free them a second time.
        options->_DeleteNotify = TNotifyEvent::Of<&TEmberModulesListEx::OptionsDeleted>(this);
        entry->ExtraInformation.Options = options.release();
    }
    return base;
}

void TEmberModulesListEx::OptionsDeleted(TObject* sender) {
    auto* options = static_cast<TEmberModuleOptions*>(sender);
    // A failed exchange overwrites the local pointer with the current value, which is why the loop
    // below compares with sender.
    gCurrentModuleOptions.compare_exchange_strong(options, nullptr);
    const TScopeLock lock(*this);
    for (void* item : FModules) {
        auto* entry = static_cast<PEmberModuleInfoEx>(item);
        if (entry->ExtraInformation.Options == sender) entry->ExtraInformation.Options = nullptr;
    }
}

PEmberModuleInfoEx TEmberModulesListEx::ModuleInfoByHandleEx(std::uintptr_t module) {
    const TScopeLock lock(*this);
    return reinterpret_cast<PEmberModuleInfoEx>(ModuleInfoByHandle(module));
}

PEmberModuleInfoEx TEmberModulesListEx::ModuleInfoByAddrEx(const void* addr) {
    const TScopeLock lock(*this);
    return reinterpret_cast<PEmberModuleInfoEx>(ModuleInfoByAddr(addr));
}

PEmberModuleInfo TEmberModulesListEx::LockedItem(std::int32_t index) {
    const TScopeLock lock(*this);
    return GetItem(index);
}

// Keeps the entries of unloaded modules but sets their handle to 0 and moves them to the front,
// where 0 belongs in handle order. Removing at i and inserting at the front leaves the entries
// after i where they were, so the loop can simply go on.
void TEmberModulesListEx::Cleanup() {
    const TScopeLock lock(*this);
    for (std::size_t i = 0; i < FModules.size(); ++i) {
        auto* entry = static_cast<PEmberModuleInfo>(FModules[i]);
        if (entry->Handle != 0 && !IsModuleLoaded(entry->Handle)) {
            entry->Handle = 0;
            FModules.erase(FModules.begin() + static_cast<std::ptrdiff_t>(i));
            FModules.insert(FModules.begin(), entry);
        }
    }
    Changed();
}

// Drops the entries whose file has a different time now than when they were read, then lets
// Refresh read those modules again. A file that is gone gives time 0, which also differs from a
// recorded time.
void TEmberModulesListEx::Purge() {
    const TScopeLock lock(*this);
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(FModules.size());) {
        PEmberModuleInfo entry = GetItem(i);
        double t = 0;
        if (!GetFileLastWriteTime(entry->Name, t)) t = 0;
        if (t != entry->LastModified) Delete(i);
        else ++i;
    }
    Refresh(false);
}

void TEmberModulesListEx::Changed() {
    // Sends the next lookups to the slow path, where one of them rebuilds the ranges under the
    // lock. Several changes in a row thus cost one rebuild.
    FRangesStale.store(true, std::memory_order_release);
    TEmberModulesList::Changed();
}

// The last range whose start is not above Address (the list is in handle
// order), when its image holds Address. The span is a power of two, so the
// halving steps are fixed: up to 128 images they are written out (an
// offset and a select each, no loop), and each picks its half by a select,
// not a branch: addresses from all over the images would mispredict about
// every second step.
[[gnu::always_inline]] inline const TEmberModulesListEx::TRangeSlot* TEmberModulesListEx::FindRange(
    const TRangeSlot* ranges, std::uint32_t half, std::uintptr_t address) noexcept {
    // Halves the span at each step. With starts 0x10, 0x40 and 0x90 in four slots, half is 2. For
    // address 0x50, slot 2 starts at 0x90, too high, so the search stays at slot 0; slot 1 starts
    // at 0x40, not above, so it ends there.
    const TRangeSlot* at = ranges;
    const auto step = [&](std::uint32_t h) {
        at = at[h].Base.load(std::memory_order_relaxed) <= address ? at + h : at;
    };
    switch (half) {
        default:
            // For more than 128 slots the larger steps run here. Half is a power of two, so the
            // loop stops at exactly 64 and falls into the written-out steps.
            for (; half > 64; half /= 2) step(half);
            [[fallthrough]];
        case 64: step(64); [[fallthrough]];
        case 32: step(32); [[fallthrough]];
        case 16: step(16); [[fallthrough]];
        case 8: step(8); [[fallthrough]];
        case 4: step(4); [[fallthrough]];
        case 2: step(2); [[fallthrough]];
        case 1: step(1); [[fallthrough]];
        case 0: break;
    }
    return at;
}

[[gnu::always_inline]] inline std::uintptr_t TEmberModulesListEx::SearchRanges(const TRangeSlot* ranges,
                                                                               std::uint32_t half,
                                                                               std::uintptr_t address) noexcept {
    const TRangeSlot* at = FindRange(ranges, half, address);
    // Below the first start the difference wraps past any size; a slot
    // past the images has no size, an entry without a handle gives 0. A
    // mask, not a branch: a gap between images is as likely as an image.
    const std::uintptr_t handle = at->Base.load(std::memory_order_relaxed);
    // For an image at 0x400000 of size 0x5000, address 0x404FFF differs by 0x4FFF and gives 1, and
    // the mask becomes all ones and keeps the handle. Address 0x405000 differs by 0x5000 and gives
    // 0, so the result is 0.
    const std::uintptr_t inside = address - handle < at->Size.load(std::memory_order_relaxed);
    return handle & (0 - inside);
}

bool TEmberModulesListEx::ReadExtents(const TRangeSlot* ranges, std::uint32_t half, std::uintptr_t address,
                                      TExtents& extents) noexcept {
    const TRangeSlot* at = FindRange(ranges, half, address);
    const std::uintptr_t handle = at->Base.load(std::memory_order_relaxed);
    // The same test as in SearchRanges, but as a branch, since there are fields to copy. The
    // fields are read one by one and may come from two states of the array, so a caller without
    // the lock must check the sequence before using them.
    if (address - handle >= at->Size.load(std::memory_order_relaxed) || handle == 0) return false;
    extents.Handle = handle;
    extents.CodeBegin = at->CodeBegin.load(std::memory_order_relaxed);
    extents.CodeEnd = at->CodeEnd.load(std::memory_order_relaxed);
    extents.DataBegin = at->DataBegin.load(std::memory_order_relaxed);
    extents.DataEnd = at->DataEnd.load(std::memory_order_relaxed);
    return true;
}

// Under the list's lock.
void TEmberModulesListEx::RebuildRanges() {
    // The span is the smallest power of two that holds all modules, at least 1: five modules give
    // 8 slots and a half of 4.
    const std::size_t count = FModules.size();
    std::size_t span = 1;
    while (span < count) span *= 2;
    TRangeSlot* ranges = FRanges.load(std::memory_order_relaxed);
    // A larger array is added and the old ones are kept, because a lookup without the lock may
    // still be reading one of them. Growing to at least twice the size keeps the number of arrays
    // small.
    if (span > FRangeCapacity) {
        FRangeCapacity = std::max(span, 2 * FRangeCapacity);
        FRangeArrays.push_back(std::make_unique<TRangeSlot[]>(FRangeCapacity));
        ranges = FRangeArrays.back().get();
    }
    const std::uint32_t sequence = FRangeSequence.load(std::memory_order_relaxed);
    // An odd sequence tells lookups that the slots are being written. The fence after it keeps the
    // slot writes from becoming visible before the odd number does.
    FRangeSequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < span; ++i) {
        const auto* item = i < count ? static_cast<PEmberModuleInfo>(FModules[i]) : nullptr;
        // Unused slots start at the highest address, so they keep the array in order, and their
        // size of 0 means that they hold no address.
        ranges[i].Base.store(item ? item->Handle : UINTPTR_MAX, std::memory_order_relaxed);
        ranges[i].Size.store(item ? item->VirtualSize : 0, std::memory_order_relaxed);
        const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
        ranges[i].CodeBegin.store(item ? at(item->CodeBegin) : 0, std::memory_order_relaxed);
        ranges[i].CodeEnd.store(item ? at(item->CodeEnd) : 0, std::memory_order_relaxed);
        ranges[i].DataBegin.store(item ? at(item->DataBegin) : 0, std::memory_order_relaxed);
        ranges[i].DataEnd.store(item ? at(item->DataEnd) : 0, std::memory_order_relaxed);
    }
    // The array before its span: a lookup that reads the new span reads
    // the array that holds it (an array only grows into a new one).
    FRanges.store(ranges, std::memory_order_relaxed);
    FRangeHalf.store(static_cast<std::uint32_t>(span / 2), std::memory_order_release);
    FRangesStale.store(false, std::memory_order_relaxed);
    // Even again, and two higher than before: a lookup that began earlier sees a different number
    // and discards its result. The release makes the slot writes visible to whoever reads this
    // number.
    FRangeSequence.store(sequence + 2, std::memory_order_release);
}

// The fast path saves no registers and calls nothing: one read of the
// ranges under their sequence. A rebuild that is due or runs, or a
// rebuild that overtook the read, takes the slow path.
std::uintptr_t TEmberModulesListEx::HandleOfAddress(const void* address) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    const std::uint32_t sequence = FRangeSequence.load(std::memory_order_acquire);
    if ((sequence & 1) == 0 && !FRangesStale.load(std::memory_order_acquire)) {
        const std::uint32_t half = FRangeHalf.load(std::memory_order_acquire);
        const std::uintptr_t handle = SearchRanges(FRanges.load(std::memory_order_relaxed), half, a);
        // Keeps the second reading of the sequence after the slot reads. Without it a change made
        // during the search could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (FRangeSequence.load(std::memory_order_relaxed) == sequence) return handle;
    }
    return HandleOfAddressSlow(a);
}

// A lookup overtaken by a rebuild tries twice more without the lock, as the rebuild is probably
// over. If a change is waiting or a rebuild is running, retrying is no use, and it goes to the
// lock.
[[gnu::noinline]] std::uintptr_t TEmberModulesListEx::HandleOfAddressSlow(std::uintptr_t address) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint32_t sequence = FRangeSequence.load(std::memory_order_acquire);
        if ((sequence & 1) != 0 || FRangesStale.load(std::memory_order_acquire)) break;
        const std::uint32_t half = FRangeHalf.load(std::memory_order_acquire);
        const std::uintptr_t handle = SearchRanges(FRanges.load(std::memory_order_relaxed), half, address);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (FRangeSequence.load(std::memory_order_relaxed) == sequence) return handle;
    }
    const TScopeLock lock(*this);
    // Asked again under the lock, since another thread may have rebuilt the ranges during the
    // wait. Rebuilds happen only under this lock, so the search that follows needs no sequence
    // check.
    if (FRangesStale.load(std::memory_order_relaxed)) RebuildRanges();
    return SearchRanges(FRanges.load(std::memory_order_relaxed), FRangeHalf.load(std::memory_order_relaxed),
                        address);
}

// Reads as HandleOfAddress does, but delivers the code and data ranges too. The extents are
// meaningful only when the result is true: a discarded attempt may already have written to them.
bool TEmberModulesListEx::ExtentsOfAddress(const void* address, TExtents& extents) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    const std::uint32_t sequence = FRangeSequence.load(std::memory_order_acquire);
    if ((sequence & 1) == 0 && !FRangesStale.load(std::memory_order_acquire)) {
        const std::uint32_t half = FRangeHalf.load(std::memory_order_acquire);
        const bool found = ReadExtents(FRanges.load(std::memory_order_relaxed), half, a, extents);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (FRangeSequence.load(std::memory_order_relaxed) == sequence) return found;
    }
    return ExtentsOfAddressSlow(a, extents);
}

// Goes straight to the lock, with no further attempts without it.
[[gnu::noinline]] bool TEmberModulesListEx::ExtentsOfAddressSlow(std::uintptr_t address, TExtents& extents) {
    const TScopeLock lock(*this);
    if (FRangesStale.load(std::memory_order_relaxed)) RebuildRanges();
    return ReadExtents(FRanges.load(std::memory_order_relaxed), FRangeHalf.load(std::memory_order_relaxed), address,
                       extents);
}

// ---- the process-wide list ----

TEmberModulesListEx* PeekCurrentModulesList() noexcept { return gModulesList.load(std::memory_order_acquire); }

std::uint32_t ModulesRefreshedOnLoad() noexcept { return gRefreshedOnLoad.load(); }

// Returns the list, making it on first use; null once shutdown has begun, so a late caller cannot
// bring the list back. The list is filled completely before it is published, so other threads do
// not see it half made.
TEmberModulesListEx* CurrentModulesList() {
    if (TEmberModulesListEx* list = gModulesList.load(std::memory_order_acquire)) return list;
    if (LibraryShuttingDown.load()) return nullptr;
    InstallWin32PeImageHost();
    // Made outside the write lock, which comes after the list's own lock in
    // the order of the facility's locks (in the converter's release the
    // global critical section): the lock only publishes it. Of two threads
    // that made one at once, the second frees its own.
    auto list = CreateObject<TEmberModulesListEx>();
    // Without options this passes null, which gives the default captions. The header is emptied
    // because GetModulesListText sets one for each text.
    list->Formatter().Assign(GetModuleOptions(ThisModuleHandle()));
    list->Formatter().CaptionHeader.clear();
    list->Refresh(true);
    TEmberModulesListEx* made = nullptr;
    {
        TGlobalWrite write;
        // Asked again under the write lock: another thread may have published its list meanwhile.
        // Only the winner installs the panic hook, otherwise the hook would be recorded as its own
        // predecessor and call itself.
        if (!gModulesList.load()) {
            gPreviousPanic.store(PanicHook.exchange(&PanicRemovesLookup));
            made = list.release();
            gModulesList.store(made, std::memory_order_release);
        }
    }
    // Frees the list of the thread that lost. The winner released its pointer, so nothing happens
    // there.
    list.reset();
    // A library loaded before the hook is in is added when it is asked for.
    if (made) made->HookLibraryLoading();
    TEmberModuleOptions* options = GetModuleOptions(ThisModuleHandle());
    // With SlowAndSafe set, the hook stays out and module lookups do not go through this list.
    if (!options || !options->GetNamedBool(u"SlowAndSafe")) ModuleLookupHook.store(&LookupModule);
    return gModulesList.load();
}

// ---- the report table ----

TModulesFormatter::TModulesFormatter() {
    // Only peeks at the list. Asking CurrentModulesList would make one, whose formatter would come
    // back here and make another, without end.
    Assign(PeekCurrentModulesList() ? GetModuleOptions(ThisModuleHandle()) : nullptr);
    if (!PeekCurrentModulesList()) {
        CaptionHandle.clear(), CaptionName.clear(), CaptionDescription.clear(), CaptionVersion.clear();
        CaptionSize.clear(), CaptionLastModified.clear(), CaptionPath.clear();
    }
    CaptionHeader.clear();
}

// Accepts four kinds of source: null for the default texts, another formatter for a copy, module
// options for their customised texts, and anything else for the base class alone. The base class
// is called in every case.
void TModulesFormatter::Assign(const TObject* source) {
    if (!source) {
        CaptionHeader = DefaultMessageText(mtDialog_ModulesHeader);
        CaptionHandle = DefaultMessageText(mtModules_Handle);
        CaptionName = DefaultMessageText(mtModules_Name);
        CaptionDescription = DefaultMessageText(mtModules_Description);
        CaptionVersion = DefaultMessageText(mtModules_Version);
        CaptionSize = DefaultMessageText(mtModules_Size);
        CaptionLastModified = DefaultMessageText(mtModules_LastModified);
        CaptionPath = DefaultMessageText(mtModules_Path);
    } else if (const auto* other = dynamic_cast<const TModulesFormatter*>(source)) {
        if (other != this) {
            CaptionHeader = other->CaptionHeader, CaptionHandle = other->CaptionHandle, CaptionName = other->CaptionName;
            CaptionDescription = other->CaptionDescription, CaptionVersion = other->CaptionVersion;
            CaptionSize = other->CaptionSize, CaptionLastModified = other->CaptionLastModified, CaptionPath = other->CaptionPath;
        }
    } else if (source->ClassInfo().InheritsFrom("TEmberModuleOptions")) {
        auto* options = const_cast<TEmberModuleOptions*>(static_cast<const TEmberModuleOptions*>(source));
        CaptionHeader = options->GetCustomizedExpandedText(mtDialog_ModulesHeader);
        CaptionHandle = options->GetCustomizedExpandedText(mtModules_Handle);
        CaptionName = options->GetCustomizedExpandedText(mtModules_Name);
        CaptionDescription = options->GetCustomizedExpandedText(mtModules_Description);
        CaptionVersion = options->GetCustomizedExpandedText(mtModules_Version);
        CaptionSize = options->GetCustomizedExpandedText(mtModules_Size);
        CaptionLastModified = options->GetCustomizedExpandedText(mtModules_LastModified);
        CaptionPath = options->GetCustomizedExpandedText(mtModules_Path);
    }
    TBaseFormatter::Assign(source);
}

// The text is derived from the list and cannot be set; any call ends in an assertion failure.
void TModulesFormatter::SetText(std::u16string_view) { AssertionFailure(u"EModules", 0, u"Unsuppported"); }

namespace {

// The folder of a module's file in its long form. The long form asks the
// file system for every part of the path; within one table it is asked once
// per folder, since existing files of one folder share its long form (a
// file that is gone leaves its path as it was given and is asked alone).
std::u16string ModuleFolder(const std::u16string& name, std::map<std::u16string, std::u16string>* folders) {
    // Without a map, as for a single row, the folder is worked out directly. With one, a table of
    // fifty modules from the same folder asks for its long form once.
    if (!folders) return NormalizedFileDir(name);
    const std::u16string text = NormalizeModulePathText(name);
    const std::u16string folder = ExtractFilePath(text);
    const DWORD attributes = GetFileAttributesW(ToWide(text).c_str());
    if (folder.empty() || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return NormalizedFileDir(name);
    auto known = folders->find(folder);
    if (known == folders->end()) known = folders->emplace(folder, NormalizedFileDir(name)).first;
    return known->second;
}

}  // namespace

// The order of the cells is the order of the columns: CalculateWidths and Row go by these
// positions, and the captions in GetAsStrings follow it too.
TEmberModulesFormatter::TCells TEmberModulesFormatter::Cells(const TEmberModuleInfo& m, TFolders* folders) {
    return {PointerToHex(m.Handle), CellName(m), m.Description, m.Version, CellSize(m),
            DateTimeToLogStr(m.LastModified), ModuleFolder(m.Name, folders)};
}

// Each column is as wide as its caption or its longest cell, whichever is longer. The handle
// column is not widened by rows, because an address fits its fixed minimum.
void TEmberModulesFormatter::CalculateWidths(const std::vector<TCells>& rows) {
    // The handle column holds an address: 8 digits, 16 in the 64-bit build.
    FMaxHandle = std::max<std::int32_t>(static_cast<std::int32_t>(CaptionHandle.size()), 2 * sizeof(void*));
    FMaxName = static_cast<std::int32_t>(CaptionName.size());
    FMaxDescription = static_cast<std::int32_t>(CaptionDescription.size());
    FMaxVersion = static_cast<std::int32_t>(CaptionVersion.size());
    FMaxSize = static_cast<std::int32_t>(CaptionSize.size());
    FMaxLastModified = static_cast<std::int32_t>(CaptionLastModified.size());
    FMaxPath = static_cast<std::int32_t>(CaptionPath.size());
    for (const TCells& cells : rows) {
        auto widen = [](std::int32_t& w, const std::u16string& s) { w = std::max(w, static_cast<std::int32_t>(s.size())); };
        widen(FMaxName, cells[1]);
        widen(FMaxDescription, cells[2]);
        widen(FMaxVersion, cells[3]);
        widen(FMaxSize, cells[4]);
        widen(FMaxLastModified, cells[5]);
        widen(FMaxPath, cells[6]);
    }
    // Seven columns have eight bars around them, so a separator of this length matches a row.
    FLineLen = FMaxHandle + FMaxName + FMaxDescription + FMaxVersion + FMaxSize + FMaxLastModified + FMaxPath + 8;
    FCalculated = true;
}

// Measures all rows even for the text of one, since its columns have to line up with the others.
// The folders are asked for singly here.
void TEmberModulesFormatter::Calculate() {
    if (FCalculated) return;
    std::vector<TCells> rows;
    if (FModulesList)
        for (std::int32_t i = 0; i < FModulesList->Count(); ++i) rows.push_back(Cells(*FModulesList->GetItem(i)));
    CalculateWidths(rows);
}

// Each cell is padded to its width before it is made fit for the log, and followed by a bar. The
// widths must have been worked out beforehand.
std::u16string TEmberModulesFormatter::Row(const std::u16string cells[7]) const {
    const std::int32_t widths[7] = {FMaxHandle, FMaxName, FMaxDescription, FMaxVersion, FMaxSize, FMaxLastModified, FMaxPath};
    std::u16string line = u"|";
    for (int i = 0; i < 7; ++i) line += SafeStrForLog(PadRight(cells[i], widths[i])) + u"|";
    return line;
}

// An index outside the list raises ERangeError from GetItem.
void TEmberModulesFormatter::GetItemText(std::int32_t index, std::u16string& text) {
    Calculate();
    text = Row(Cells(*FModulesList->GetItem(index)).data());
}

// Returns lines that are kept until FModified is set, so asking twice for an unchanged table costs
// nothing. The reference is to the formatter's own object.
TStringListLowLevel& TEmberModulesFormatter::GetAsStrings() {
    if (!FStr) {
        FStr = std::make_unique<TStringListLowLevel>();
        FModified = true;
    }
    if (FModified) {
        // Each module's cells are made once for the widths and its row.
        const std::int32_t count = FModulesList ? FModulesList->Count() : 0;
        std::vector<TCells> rows;
        rows.reserve(static_cast<std::size_t>(count));
        TFolders folders;
        for (std::int32_t i = 0; i < count; ++i) rows.push_back(Cells(*FModulesList->GetItem(i), &folders));
        if (!FCalculated) CalculateWidths(rows);
        TStringListLowLevel& lines = *FStr;
        lines.BeginUpdate();
        lines.Clear();
        // Must follow the measuring, which sets the length of the line.
        const std::u16string separator(static_cast<std::size_t>(FLineLen), u'-');
        if (!CaptionHeader.empty()) lines.Add(CaptionHeader);
        if (count > 0) {
            const std::u16string captions[7] = {CaptionHandle, CaptionName, CaptionDescription, CaptionVersion,
                                                CaptionSize, CaptionLastModified, CaptionPath};
            lines.Add(separator);
            lines.Add(Row(captions));
            lines.Add(separator);
        }
        for (const TCells& cells : rows) lines.Add(Row(cells.data()));
        // Closes the table or underlines a header standing alone. With neither rows nor header the
        // text stays empty.
        if (count > 0 || !CaptionHeader.empty()) lines.Add(separator);
        lines.EndUpdate();
        FModified = false;
    }
    return *FStr;
}

void GetModulesListText(TEmberModulesList* list, std::u16string_view header, std::u16string& text) {
    if (list) {
        // Held until the header is back, so another thread does not get a text with this call's
        // header.
        const TListLock lock(list);
        TModulesFormatter& formatter = list->Formatter();
        const std::u16string saved = formatter.CaptionHeader;
        // Puts the old header back on every way out. The call to Changed is needed as well, since
        // the lines kept by the formatter still contain the temporary header.
        struct TRestore {
            TModulesFormatter& f;
            const std::u16string& s;
            ~TRestore() { f.CaptionHeader = s; f.Changed(); }
        } restore{formatter, saved};
        if (!header.empty()) {
            formatter.CaptionHeader = header;
            formatter.Changed();
        }
        text = list->ToString();
        return;
    }
    // Without a list the text comes from a new one that is not refreshed, so it has no module
    // rows.
    auto fresh = CreateObject<TEmberModulesList>();
    if (!header.empty()) {
        fresh->Formatter().CaptionHeader = header;
        fresh->Formatter().Changed();
    }
    text = fresh->ToString();
}

// ---- unit steps ----

void EModulesStart() {
    InstallWin32PeImageHost();
    InstallWin32OptionsEnvironment();
    // The earlier check is kept, and EndCheck calls it before it frees this unit's data.
    gPreviousEndCheck.store(MemLeaksEndCheckHook.exchange(&EndCheck));
}

void EModulesStop() {
    // Set before anything is taken down, so that CurrentModulesList does not make a new list while
    // this one goes.
    LibraryShuttingDown.store(true);
    RemoveLookupHook();
    TEmberModulesListEx* list = nullptr;
    {
        TGlobalWrite write;
        if (TEmberModuleOptions* options = gCurrentModuleOptions.exchange(nullptr)) {
            // The options object may go with the list entry that owns it, so its text is saved for
            // options made later; GetModuleOptions applies it.
            const std::u16string text = options->GetStorage().Text();
            auto* block =
                static_cast<char16_t*>(GetMem(static_cast<std::int32_t>((text.size() + 1) * sizeof(char16_t))));
            std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(char16_t));
            if (char16_t* old = gPendingOptionsText.exchange(block)) FreeMem(old);
            // The block is meant to outlive this unit and be freed by EndCheck after the leak
            // check, which would otherwise report it.
            RegisterExpectedLeak(block);
        }
        list = gModulesList.exchange(nullptr);
    }
    // Freed after the write lock: its hook's removal takes the global
    // critical section, and its entries go under the list's lock.
    TInterfacedPersistent::Free(list);
}

}  // namespace tolvane::errorreport
