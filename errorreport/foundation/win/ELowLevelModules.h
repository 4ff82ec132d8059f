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

// Whether the calling thread holds the system's loader lock: it runs a
// library's DllMain, or loads or unloads a library. No other thread starts
// or ends meanwhile (each one's start and end take that lock).
bool HoldsLoaderLock() noexcept;
// The ID of the thread that holds the loader lock, 0 while none does (a
// glance: the answer may be stale at once). A thread that needs the lock
// while another holds it (to start, to end, to end the process) waits for it.
DWORD LoaderLockOwner() noexcept;

// This facility is linked into each module and never runs from a runtime
// package or inside the development environment: both answer False.
constexpr bool UsesRuntimePackages() noexcept { return false; }
constexpr bool RunsInsideIDE() noexcept { return false; }

}  // namespace tolvane::errorreport
