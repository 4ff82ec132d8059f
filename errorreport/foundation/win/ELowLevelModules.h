// Module services of the low-level services (unit ELowLevel): the module
// that holds an address, code offsets inside a module, the executable's and
// this module's handles and module file names. The module list of the
// environment installs its lookup as the module-lookup hook; the leak
// reports, the hooks and the exception manager ask through here.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::errorreport {

// (Address): the handle of the module that holds it, or 0.
using TModuleLookupHook = HMODULE (*)(const void* address);
inline constinit std::atomic<TModuleLookupHook> ModuleLookupHook{nullptr};

// The hook's answer when set; else the allocation base of the committed
// region that holds A (for code its module's handle); 0 when A is not
// committed.
HMODULE FindModuleOfAddress(const void* address) noexcept;
// A - module - 4096 for an address more than 4096 bytes into its module;
// else A itself.
std::uintptr_t AddressToCodeOffset(const void* address) noexcept;

// The executable's handle (cached).
HMODULE MainModuleHandle() noexcept;
// The handle of the module that holds this code, whose options the facility
// uses (cached).
HMODULE ThisModuleHandle() noexcept;
// The file name of Module (0: the executable), read into a buffer of 260
// characters under the global critical section; empty when the handle is
// no module.
std::u16string LockedModuleFileName(HMODULE module);
// The same without the lock, into a buffer of 261 characters.
std::u16string ModuleFileName(HMODULE module);
// Both read the name with GetModuleFileNameW, which takes the system's
// loader lock. This one reads it from the process's module list as the
// process-query routines read another process's (the same name, at most
// 259 characters), without that lock: for readers that may hold a lock of
// the facility, which comes after the loader lock (ELowLevel.h). The list
// is read in place through the no-fault reader (the system's routine,
// which asks the system for every field, only when the list changed under
// every try). Empty when the handle is no module.
std::u16string ProcessModuleFileName(HMODULE module);
// The handles of the process's loaded modules in the loader's memory order,
// read in one pass the same way (EnumProcessModules without its server
// reads); empty when the list cannot be read.
std::vector<HMODULE> ProcessModuleHandles();

// The handle of the loaded module named Name (a file name, with or without
// its folder; ".dll" when it has no extension) read the same way, without
// the loader lock; 0 when none is loaded.
HMODULE ProcessModuleHandle(std::u16string_view name);

// The system's module routines that take the loader lock, as the facility
// calls them: each notes the loader lock in the order's count
// (NoteLoaderLockTaking) and calls the routine; the routine's answer and
// last error are its own. Under Wine a handle by name or by address, an
// entry look-up and a module's file name all wait for the loader lock; the
// executable's handle (GetModuleHandleW(nullptr)) and the process-query
// routines (ProcessModuleFileName, EnumProcessModules) do not.
HMODULE LoaderModuleHandle(const wchar_t* name) noexcept;       // GetModuleHandleW
HMODULE LoaderModuleHandleA(const char* name) noexcept;         // GetModuleHandleA
// GetModuleHandleExW: Name is the module's name, or with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS an address inside it.
BOOL LoaderModuleHandleEx(DWORD flags, const void* name, HMODULE* module) noexcept;
FARPROC LoaderProcAddress(HMODULE module, const char* name) noexcept;  // GetProcAddress
// The same entry as a pointer of the routine's type F.
template <class F>
F LoaderProc(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<F>(reinterpret_cast<void*>(LoaderProcAddress(module, name)));
}
DWORD LoaderModuleFileName(HMODULE module, wchar_t* buffer, DWORD size) noexcept;  // GetModuleFileNameW
HMODULE LoaderLoadLibrary(const wchar_t* name, DWORD flags) noexcept;  // LoadLibraryExW without a file
BOOL LoaderFreeLibrary(HMODULE module) noexcept;                       // FreeLibrary

// Whether the calling thread holds the system's loader lock: it runs a
// library's DllMain, or loads or unloads a library. No other thread starts
// or ends meanwhile (each one's start and end take that lock).
bool HoldsLoaderLock() noexcept;
// The ID of the thread that holds the loader lock, 0 while none does (a
// glance: the answer may be stale at once). A thread that needs the lock
// while another holds it (to start, to end, to end the process) waits for it.
DWORD LoaderLockOwner() noexcept;
// Whether another thread keeps the loader lock: the calling thread tried to
// take it while one thread held it for TBoundedLoaderLockScope::kBound
// milliseconds without giving it back (it gives it back at once when it got
// it; a lock that is only busy is waited for). False when the calling thread
// holds it. The one rule for a wait that a kept lock would make endless: a
// thread's end, a library's unload and the process's orderly end take it.
// It never waits in the lock (only tries), but it waits for another thread:
// called with no lock of the facility held.
bool LoaderLockKeptByAnotherThread() noexcept;
// Gives the loader lock back as often as the calling thread holds it: for a
// thread that ends inside a library's DllMain, whose end would otherwise
// leave it taken for ever (no thread could start, end or load a library,
// and the process could not end). The library's load stays unfinished.
void ReleaseLoaderLockForThreadEnd() noexcept;

// A report made while the thread that holds the loader lock may wait for
// the reporting one (the report of a stack overflow) waits for that lock a
// bounded time: inside this scope, the report's calls that take the loader
// lock (module names and handles by name, library loads, version blocks,
// GUIDs, the window system's first calls, which may load a driver's
// library) first take it through TLoaderLockCall, which gives up when one
// thread has kept the lock for the bound without letting it go, and after
// one refusal at once while that thread still holds it. A lock that is only
// busy (taken and given back, by one thread or by several, as on a loaded
// machine) is waited for. The report then leaves out what only a refused
// call could give, or reads it another way. Outside the scope nothing
// changes. A scope made inside another one of the same thread is part of
// it: one refusal.
class TBoundedLoaderLockScope {
public:
    static constexpr DWORD kBound = 1000;  // milliseconds one thread may keep the lock
    TBoundedLoaderLockScope() noexcept;
    ~TBoundedLoaderLockScope();
    TBoundedLoaderLockScope(const TBoundedLoaderLockScope&) = delete;
    TBoundedLoaderLockScope& operator=(const TBoundedLoaderLockScope&) = delete;
    // Whether a call inside the calling thread's scope was refused: the
    // report misses what it would have read.
    static bool Refused() noexcept;

private:
    friend class TLoaderLockCall;
    TBoundedLoaderLockScope* outer_;
    DWORD refusedOwner_ = 0;  // the thread that kept the lock when a call was refused
    bool refused_ = false;
};

// Placed before a call that takes the loader lock: inside a bounded scope
// it holds that lock for the call once it got it (the call then takes it
// again, as its owner); when another thread kept it for the bound, Allowed
// is False and the call is not made. Outside such a scope, or when the thread holds the lock
// already, it does nothing and allows the call.
class TLoaderLockCall {
public:
    TLoaderLockCall() noexcept;
    ~TLoaderLockCall();
    TLoaderLockCall(const TLoaderLockCall&) = delete;
    TLoaderLockCall& operator=(const TLoaderLockCall&) = delete;
    bool Allowed() const noexcept { return allowed_; }

private:
    CRITICAL_SECTION* held_ = nullptr;
    bool allowed_ = true;
};

// This facility is linked into each module and never runs from a runtime
// package or inside the development environment: both answer False.
constexpr bool UsesRuntimePackages() noexcept { return false; }
constexpr bool RunsInsideIDE() noexcept { return false; }

}  // namespace tolvane::errorreport
