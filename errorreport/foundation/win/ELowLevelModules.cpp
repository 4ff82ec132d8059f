// Module services of the low-level services (see the header).
#include "ELowLevelModules.h"

#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>

#include "ELowLevel.h"
#include "ELowLevelProbes.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {
namespace {

constinit std::atomic<HMODULE> gMainModule{nullptr};
constinit std::atomic<HMODULE> gThisModule{nullptr};

std::u16string FileNameOf(HMODULE module, wchar_t* buffer, DWORD size) {
    const TLoaderLockCall call;
    // Without the loader lock the name comes from the process's module list.
    if (!call.Allowed()) return ProcessModuleFileName(module);
    const DWORD length = LoaderModuleFileName(module, buffer, size);
    return length ? std::u16string(reinterpret_cast<const char16_t*>(buffer), length) : std::u16string();
}

}  // namespace

HMODULE FindModuleOfAddress(const void* address) noexcept {
    if (const TModuleLookupHook hook = ModuleLookupHook.load(std::memory_order_acquire)) return hook(address);
    TRegionInfo region;
    if (!TProcessAddressSpace().QueryRegion(reinterpret_cast<std::uintptr_t>(address), region) ||
        region.State != kMemCommit)
        return nullptr;
    return reinterpret_cast<HMODULE>(region.AllocationBase);
}

std::uintptr_t AddressToCodeOffset(const void* address) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(FindModuleOfAddress(address));
    return base != 0 && a > base + 4096 ? a - base - 4096 : a;
}

HMODULE LoaderModuleHandle(const wchar_t* name) noexcept {
    if (name != nullptr) NoteLoaderLockTaking();
    return GetModuleHandleW(name);
}

HMODULE LoaderModuleHandleA(const char* name) noexcept {
    if (name != nullptr) NoteLoaderLockTaking();
    return GetModuleHandleA(name);
}

BOOL LoaderModuleHandleEx(DWORD flags, const void* name, HMODULE* module) noexcept {
    if (name != nullptr) NoteLoaderLockTaking();
    return GetModuleHandleExW(flags, static_cast<LPCWSTR>(name), module);
}

FARPROC LoaderProcAddress(HMODULE module, const char* name) noexcept {
    NoteLoaderLockTaking();
    return GetProcAddress(module, name);
}

DWORD LoaderModuleFileName(HMODULE module, wchar_t* buffer, DWORD size) noexcept {
    NoteLoaderLockTaking();
    return GetModuleFileNameW(module, buffer, size);
}

HMODULE LoaderLoadLibrary(const wchar_t* name, DWORD flags) noexcept {
    NoteLoaderLockTaking();
    return LoadLibraryExW(name, nullptr, flags);
}

BOOL LoaderFreeLibrary(HMODULE module) noexcept {
    NoteLoaderLockTaking();
    return FreeLibrary(module);
}

HMODULE MainModuleHandle() noexcept {
    HMODULE module = gMainModule.load(std::memory_order_relaxed);
    if (module == nullptr) {
        module = GetModuleHandleW(nullptr);
        gMainModule.store(module, std::memory_order_relaxed);
    }
    return module;
}

HMODULE ThisModuleHandle() noexcept {
    HMODULE module = gThisModule.load(std::memory_order_relaxed);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        if (!LoaderModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<const void*>(&ThisModuleHandle), &module))
            module = nullptr;
        SetLastError(error);
        gThisModule.store(module, std::memory_order_relaxed);
    }
    return module;
}

std::u16string LockedModuleFileName(HMODULE module) {
    const TGlobalLock lock;
    return ProcessModuleFileName(module);
}

std::u16string ModuleFileName(HMODULE module) {
    wchar_t buffer[MAX_PATH + 1];
    return FileNameOf(module, buffer, MAX_PATH + 1);
}

namespace {

const PEB* CurrentPeb() noexcept { return NtCurrentTeb()->ProcessEnvironmentBlock; }

// No process holds this many modules: a walk that has not come back to the
// list's head by then went astray in a list changed under it.
constexpr std::size_t kMostLoaderEntries = 16384;

// Walks the loader's list of the own process in memory order, as the
// process-query routines walk another process's: without the loader lock,
// every link and entry copied through the no-fault reader, so that a list
// changed meanwhile ends the walk instead of faulting. Visit(base, entry,
// at), at the address of the entry's link in the list, returns false to
// stop. True when the walk came back to the list's head
// or was stopped; false when a link could not be read or led nowhere.
template <class TVisit>
bool WalkLoaderList(const TProcessMemoryReader& memory, TVisit&& visit) {
    const PEB* const peb = CurrentPeb();
    PPEB_LDR_DATA ldr = nullptr;
    if (!peb || !memory.Read(reinterpret_cast<std::uintptr_t>(&peb->Ldr), &ldr, sizeof ldr) || !ldr) return false;
    const auto head = reinterpret_cast<std::uintptr_t>(&ldr->InMemoryOrderModuleList);
    LIST_ENTRY link{};
    if (!memory.Read(head, &link, sizeof link)) return false;
    std::uintptr_t from = head;
    for (std::size_t n = 0; n < kMostLoaderEntries; ++n) {
        const auto at = reinterpret_cast<std::uintptr_t>(link.Flink);
        if (at == head) return true;
        LDR_DATA_TABLE_ENTRY entry{};
        const std::uintptr_t start = at - offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        if (at == 0 || !memory.Read(start, &entry, sizeof entry)) return false;
        // An entry whose back link is not the one we came from was unlinked
        // (and maybe freed) after its predecessor was read.
        if (reinterpret_cast<std::uintptr_t>(entry.InMemoryOrderLinks.Blink) != from) return false;
        if (!visit(reinterpret_cast<std::uintptr_t>(entry.DllBase), entry, at)) return true;
        link = entry.InMemoryOrderLinks;
        from = at;
    }
    return false;
}

// True when the entry copied from `at` is still linked there, unchanged:
// its predecessor still leads to it and it still names the same module by
// the same text.
bool StillLinked(const TProcessMemoryReader& memory, const LDR_DATA_TABLE_ENTRY& entry, std::uintptr_t at) {
    LIST_ENTRY before{};
    if (!memory.Read(reinterpret_cast<std::uintptr_t>(entry.InMemoryOrderLinks.Blink), &before, sizeof before) ||
        reinterpret_cast<std::uintptr_t>(before.Flink) != at)
        return false;
    LDR_DATA_TABLE_ENTRY now{};
    if (!memory.Read(at - offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks), &now, sizeof now)) return false;
    return now.DllBase == entry.DllBase && now.InMemoryOrderLinks.Blink == entry.InMemoryOrderLinks.Blink &&
           now.FullDllName.Buffer == entry.FullDllName.Buffer && now.FullDllName.Length == entry.FullDllName.Length;
}

// The full file name of the entry copied from `at`, at most MAX_PATH - 1
// characters as the process-query routines give it into a buffer of
// MAX_PATH; false when it cannot be read. The library may go while its name
// is read, and the name's memory be reused: the name counts only when the
// entry is still linked where it was afterwards.
bool EntryFileName(const TProcessMemoryReader& memory, const LDR_DATA_TABLE_ENTRY& entry, std::uintptr_t at,
                   std::u16string& name) {
    const UNICODE_STRING& text = entry.FullDllName;
    if (text.Length % 2 != 0 || text.Length > text.MaximumLength || (text.Length != 0 && !text.Buffer)) return false;
    const std::size_t length = std::min<std::size_t>(text.Length / 2, MAX_PATH - 1);
    name.assign(length, u'\0');
    return memory.Read(reinterpret_cast<std::uintptr_t>(text.Buffer), name.data(), length * 2) &&
           StillLinked(memory, entry, at);
}

// A walk that met a list changed under it is made again this often before
// the system's routine is asked.
constexpr int kLoaderListWalks = 3;

}  // namespace

std::u16string ProcessModuleFileName(HMODULE module) {
    const TProcessMemoryReader memory;
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(module);
    const PEB* const peb = CurrentPeb();
    if (base == 0 && !(peb && memory.Read(reinterpret_cast<std::uintptr_t>(&peb->Reserved3[1]), &base, sizeof base)))
        base = 0;
    for (int walk = 0; base != 0 && walk < kLoaderListWalks; ++walk) {
        std::u16string name;
        bool found = false, readable = true;
        const bool whole = WalkLoaderList(memory, [&](std::uintptr_t dllBase, const LDR_DATA_TABLE_ENTRY& entry, std::uintptr_t at) {
            if (dllBase != base) return true;
            found = true;
            readable = EntryFileName(memory, entry, at, name);
            return false;
        });
        if (whole && found && readable && !name.empty()) return name;
        if (whole && !found) return {};
    }
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameExW(GetCurrentProcess(), module, buffer, MAX_PATH);
    return length ? std::u16string(reinterpret_cast<const char16_t*>(buffer), length) : std::u16string();
}

std::vector<HMODULE> ProcessModuleHandles() {
    const TProcessMemoryReader memory;
    std::vector<HMODULE> handles;
    for (int walk = 0; walk < kLoaderListWalks; ++walk) {
        handles.clear();
        const bool whole = WalkLoaderList(memory, [&](std::uintptr_t dllBase, const LDR_DATA_TABLE_ENTRY&, std::uintptr_t) {
            if (dllBase != 0) handles.push_back(reinterpret_cast<HMODULE>(dllBase));
            return true;
        });
        if (whole && !handles.empty()) return handles;
    }
    handles.clear();
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), nullptr, 0, &needed) || needed == 0) return handles;
    handles.assign(needed / sizeof(HMODULE) + 100, nullptr);
    DWORD returned = 0;
    if (EnumProcessModules(GetCurrentProcess(), handles.data(), static_cast<DWORD>(handles.size() * sizeof(HMODULE)),
                           &returned))
        handles.resize(std::min<std::size_t>(returned / sizeof(HMODULE), handles.size()));
    else
        handles.clear();
    return handles;
}

HMODULE ProcessModuleHandle(std::u16string_view name) {
    std::u16string wanted(name);
    const auto slash = wanted.find_last_of(u"\\/");
    if (wanted.find(u'.', slash == std::u16string::npos ? 0 : slash) == std::u16string::npos) wanted += u".dll";
    const bool withFolder = slash != std::u16string::npos;
    const auto same = [](std::u16string_view a, std::u16string_view b) {
        return a.size() == b.size() &&
               CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                                    reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                                    TRUE) == CSTR_EQUAL;
    };
    for (const HMODULE module : ProcessModuleHandles()) {
        const std::u16string file = ProcessModuleFileName(module);
        const std::u16string_view base =
            withFolder ? std::u16string_view(file) : std::u16string_view(file).substr(file.find_last_of(u"\\/") + 1);
        if (same(base, wanted)) return module;
    }
    return nullptr;
}

namespace {

// The loader lock is the critical section the process environment block
// names (LoaderLock, at the same place in every system and in Wine).
CRITICAL_SECTION* LoaderLockSection() noexcept {
    const auto* peb = reinterpret_cast<const std::uint8_t*>(CurrentPeb());
#if defined(__x86_64__)
    const std::size_t at = 0x110;
#else
    const std::size_t at = 0xA0;
#endif
    return peb ? *reinterpret_cast<CRITICAL_SECTION* const*>(peb + at) : nullptr;
}

// The calling thread's innermost bounded scope.
constinit TTlsSlot gBoundedScopeSlot;

// Takes Lock unless one thread keeps it: the bound runs while one thread
// holds it without giving it back; a new holder, or the lock seen free
// between two holds, starts it again. The thread named Kept (0: none) is
// given up on at once while it still holds it. False: not taken, *Keeper
// the thread that kept it.
bool TakeLoaderLockUnlessKept(CRITICAL_SECTION* lock, DWORD kept, DWORD* keeper) noexcept {
    DWORD owner = LoaderLockOwner();
    DWORD since = GetTickCount();
    for (;;) {
        if (TryEnterCriticalSection(lock)) return true;
        const DWORD now = LoaderLockOwner();
        if (now != owner) {
            owner = now;
            since = GetTickCount();
        } else if ((kept != 0 && owner == kept) || GetTickCount() - since >= TBoundedLoaderLockScope::kBound) {
            *keeper = owner;
            return false;
        }
        Sleep(1);
    }
}

}  // namespace

DWORD LoaderLockOwner() noexcept {
    const CRITICAL_SECTION* lock = LoaderLockSection();
    if (lock == nullptr) return 0;
    // Written by other threads: read once, as it is now.
    const HANDLE owner = *static_cast<const volatile HANDLE*>(&lock->OwningThread);
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(owner));
}

bool HoldsLoaderLock() noexcept { return LoaderLockOwner() == GetCurrentThreadId(); }

bool LoaderLockKeptByAnotherThread() noexcept {
    CRITICAL_SECTION* const lock = LoaderLockSection();
    if (lock == nullptr || HoldsLoaderLock()) return false;
    DWORD keeper = 0;
    if (!TakeLoaderLockUnlessKept(lock, 0, &keeper)) return true;
    LeaveCriticalSection(lock);
    return false;
}

void ReleaseLoaderLockForThreadEnd() noexcept {
    CRITICAL_SECTION* const lock = LoaderLockSection();
    if (lock == nullptr) return;
    while (HoldsLoaderLock()) LeaveCriticalSection(lock);
}

TBoundedLoaderLockScope::TBoundedLoaderLockScope() noexcept
    : outer_(static_cast<TBoundedLoaderLockScope*>(gBoundedScopeSlot.Get())) {
    if (outer_ == nullptr) gBoundedScopeSlot.Set(this);
}

TBoundedLoaderLockScope::~TBoundedLoaderLockScope() {
    if (outer_ == nullptr) gBoundedScopeSlot.Set(nullptr);
}

bool TBoundedLoaderLockScope::Refused() noexcept {
    const auto* scope = static_cast<const TBoundedLoaderLockScope*>(gBoundedScopeSlot.Get());
    return scope != nullptr && scope->refused_;
}

TLoaderLockCall::TLoaderLockCall() noexcept {
    auto* const scope = static_cast<TBoundedLoaderLockScope*>(gBoundedScopeSlot.Get());
    if (scope == nullptr) return;
    CRITICAL_SECTION* const lock = LoaderLockSection();
    if (lock == nullptr || HoldsLoaderLock()) return;
    DWORD keeper = 0;
    if (TakeLoaderLockUnlessKept(lock, scope->refused_ ? scope->refusedOwner_ : 0, &keeper)) {
        held_ = lock;
        return;
    }
    scope->refused_ = true;
    scope->refusedOwner_ = keeper;
    allowed_ = false;
}

TLoaderLockCall::~TLoaderLockCall() {
    if (held_ != nullptr) LeaveCriticalSection(held_);
}

}  // namespace tolvane::errorreport
