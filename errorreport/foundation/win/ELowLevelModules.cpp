// Module services of the low-level services (see the header).
#include "ELowLevelModules.h"

#include <psapi.h>

#include <algorithm>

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

std::u16string ProcessModuleFileName(HMODULE module) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameExW(GetCurrentProcess(), module, buffer, MAX_PATH);
    return length ? std::u16string(reinterpret_cast<const char16_t*>(buffer), length) : std::u16string();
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
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return nullptr;
    const std::size_t count = std::min<std::size_t>(needed / sizeof(HMODULE), std::size(modules));
    for (std::size_t i = 0; i < count; ++i) {
        const std::u16string file = ProcessModuleFileName(modules[i]);
        const std::u16string_view base =
            withFolder ? std::u16string_view(file) : std::u16string_view(file).substr(file.find_last_of(u"\\/") + 1);
        if (same(base, wanted)) return modules[i];
    }
    return nullptr;
}

namespace {

// The loader lock is the critical section the process environment block
// names (LoaderLock, at the same place in every system and in Wine).
CRITICAL_SECTION* LoaderLockSection() noexcept {
    const std::uint8_t* peb = nullptr;
#if defined(__x86_64__)
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
    const std::size_t at = 0x110;
#else
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const std::size_t at = 0xA0;
#endif
    return peb ? *reinterpret_cast<CRITICAL_SECTION* const*>(peb + at) : nullptr;
}

// The calling thread's innermost bounded scope.
constinit TTlsSlot gBoundedScopeSlot;

}  // namespace

DWORD LoaderLockOwner() noexcept {
    const CRITICAL_SECTION* lock = LoaderLockSection();
    if (lock == nullptr) return 0;
    // Written by other threads: read once, as it is now.
    const HANDLE owner = *static_cast<const volatile HANDLE*>(&lock->OwningThread);
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(owner));
}

bool HoldsLoaderLock() noexcept { return LoaderLockOwner() == GetCurrentThreadId(); }

TBoundedLoaderLockScope::TBoundedLoaderLockScope() noexcept
    : outer_(static_cast<TBoundedLoaderLockScope*>(gBoundedScopeSlot.Get())) {
    gBoundedScopeSlot.Set(this);
}

TBoundedLoaderLockScope::~TBoundedLoaderLockScope() { gBoundedScopeSlot.Set(outer_); }

bool TBoundedLoaderLockScope::Refused() noexcept {
    const auto* scope = static_cast<const TBoundedLoaderLockScope*>(gBoundedScopeSlot.Get());
    return scope != nullptr && scope->refused_;
}

TLoaderLockCall::TLoaderLockCall() noexcept {
    auto* const scope = static_cast<TBoundedLoaderLockScope*>(gBoundedScopeSlot.Get());
    if (scope == nullptr) return;
    CRITICAL_SECTION* const lock = LoaderLockSection();
    if (lock == nullptr || HoldsLoaderLock()) return;
    if (!scope->refused_) {
        for (;;) {
            if (TryEnterCriticalSection(lock)) {
                held_ = lock;
                return;
            }
            if (scope->waited_ >= TBoundedLoaderLockScope::kBound) break;
            const DWORD start = GetTickCount();
            Sleep(1);
            // Each sleep counts as one millisecond at least.
            scope->waited_ += std::max<DWORD>(1, GetTickCount() - start);
        }
        scope->refused_ = true;
    }
    allowed_ = false;
}

TLoaderLockCall::~TLoaderLockCall() {
    if (held_ != nullptr) LeaveCriticalSection(held_);
}

}  // namespace tolvane::errorreport
