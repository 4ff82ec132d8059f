// Module services of the low-level services (see the header).
#include "ELowLevelModules.h"

#include <psapi.h>

#include "ELowLevel.h"
#include "ELowLevelProbes.h"

namespace tolvane::errorreport {
namespace {

constinit std::atomic<HMODULE> gMainModule{nullptr};
constinit std::atomic<HMODULE> gThisModule{nullptr};

std::u16string FileNameOf(HMODULE module, wchar_t* buffer, DWORD size) {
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

// The loader lock is the critical section the process environment block
// names (LoaderLock, at the same place in every system and in Wine).
DWORD LoaderLockOwner() noexcept {
    const std::uint8_t* peb = nullptr;
#if defined(__x86_64__)
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
    const std::size_t at = 0x110;
#else
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const std::size_t at = 0xA0;
#endif
    const auto* lock = peb ? *reinterpret_cast<const CRITICAL_SECTION* const*>(peb + at) : nullptr;
    if (lock == nullptr) return 0;
    // Written by other threads: read once, as it is now.
    const HANDLE owner = *static_cast<const volatile HANDLE*>(&lock->OwningThread);
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(owner));
}

bool HoldsLoaderLock() noexcept { return LoaderLockOwner() == GetCurrentThreadId(); }

}  // namespace tolvane::errorreport
