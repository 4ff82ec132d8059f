// Code hooking (unit EHook): redirects calls in this process to handlers of
// the exception-reporting facility, either by patching a routine's entry
// (every caller reaches the handler; the handler reaches the routine's own
// code through the returned trampoline) or by patching one module's import
// slots (only that module's calls are redirected). The manager hooks
// runtime and system routines, the thread tracking hooks thread creation in
// chosen import tables, the resource-leak filter its watched calls and the
// test host's release LoadLibraryExW. Every hook is recorded so that it can
// be removed; "EHook.Done" removes whatever is left.
//
// Nothing here raises. Every routine reports through the thread's last
// error: 0; ERROR_INVALID_FUNCTION (cannot be hooked, nothing found);
// ERROR_INVALID_PARAMETER (nil argument, unknown export); ERROR_BAD_ENVIRONMENT
// (unit not started, no lookup installed); ERROR_BAD_FORMAT (no PE headers or
// no imports); ERROR_GEN_FAILURE (an exception or a refused hook). A failed
// entry hook leaves the routine unchanged and hands back the routine itself,
// so calling the result always reaches the routine.
//
// Hook lists and patching run under the global critical section.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

// Patches the entry of Procedure (after ResolveImportStub, as is Handler)
// so that every call reaches Handler. The result is the trampoline through
// which the routine's own code is called (the same one when the routine is
// already hooked), or Procedure on failure (see the last error).
void* SetProcedureHook(void* procedure, void* handler) noexcept;
// Removes the entry hook whose routine, handler or trampoline is P and puts
// the routine's bytes back. The trampoline stays valid for the life of the
// process: a thread may still be on its way through it.
bool RemoveProcedureHook(void* p) noexcept;
// The same for a method; the class argument is not used.
void* SetMethodHook(const void* aClass, void* method, void* handler) noexcept;
bool RemoveMethodHook(void* p) noexcept;

// When Procedure is nil and both names are given, Procedure :=
// GetProcAddress(GetModuleHandleW(ModuleName), ProcedureName) (nil when the
// module is not loaded). Nil handler: ERROR_INVALID_PARAMETER, result
// Procedure; nil procedure: ERROR_INVALID_FUNCTION, result nil; else
// SetProcedureHook.
void* SetProcedureHookByName(void* procedure, const char16_t* moduleName, const char* procedureName,
                             void* handler) noexcept;

// Answers the address of an internal runtime routine by its number; nil
// when it is unknown. Installed by the manager's start-up; nil before.
using TProcedureLookupProc = void* (*)(std::uint8_t id);
inline constinit std::atomic<TProcedureLookupProc> ProcedureLookupHook{nullptr};
// The lookup's answer; nil with ERROR_BAD_ENVIRONMENT without a lookup.
void* ProcedureAddressByID(std::uint8_t id) noexcept;
// No lookup: ERROR_BAD_ENVIRONMENT, nil; the lookup answers nil:
// ERROR_INVALID_FUNCTION, nil; else SetProcedureHook of the answer.
void* SetProcedureHookByID(std::uint8_t id, void* handler) noexcept;
// No lookup: ERROR_BAD_ENVIRONMENT, nil; else SetProcedureHookByName of the
// lookup's answer with the names, which serve when the number is unknown.
void* SetProcedureHookByIDOrName(std::uint8_t id, const char16_t* moduleName, const char* procedureName,
                                 void* handler) noexcept;

// Resolves ProcedureName in the loaded ExportModule (Original := the
// routine, nil when it is missing: ERROR_INVALID_PARAMETER) and replaces it
// by Handler in the first import slot holding it in each loaded module named
// in ImportModules (unloaded ones are skipped). True when at least one
// module was patched; else ERROR_INVALID_FUNCTION (Original is still set).
bool SetDLLProcedureHook(std::span<const std::u16string> importModules, std::u16string_view exportModule,
                         void*& original, void* handler, const char* procedureName) noexcept;
// Removes the first import hook whose handler or original routine is P: the
// original goes back into the slot that holds the handler. No such hook, or
// its slot no longer holds the handler (or its module is gone): the record
// is dropped, nothing is written, ERROR_INVALID_FUNCTION and False.
bool RemoveDLLProcedureHook(void* p) noexcept;

// The modules whose import tables get the thread-creation hooks: the one
// holding the runtime's root class, the one of this code, and a third that
// is always empty.
std::u16string RTLModuleFileName();
std::u16string ThisModuleFileName();
std::u16string ExtraModuleFileName();

// Typed forms for function pointers: the trampoline comes back in the
// routine's own type.
template <typename F>
F* SetProcedureHook(F* procedure, F* handler) noexcept {
    return reinterpret_cast<F*>(
        SetProcedureHook(reinterpret_cast<void*>(procedure), reinterpret_cast<void*>(handler)));
}
template <typename F>
bool RemoveProcedureHook(F* p) noexcept {
    return RemoveProcedureHook(reinterpret_cast<void*>(p));
}
template <typename F>
bool SetDLLProcedureHook(std::span<const std::u16string> importModules, std::u16string_view exportModule,
                         F*& original, F* handler, const char* procedureName) noexcept {
    void* previous = nullptr;
    const bool hooked = SetDLLProcedureHook(importModules, exportModule, previous,
                                            reinterpret_cast<void*>(handler), procedureName);
    original = reinterpret_cast<F*>(previous);
    return hooked;
}
template <typename F>
bool RemoveDLLProcedureHook(F* p) noexcept {
    return RemoveDLLProcedureHook(reinterpret_cast<void*>(p));
}

// The unit's steps: "EHook.Init" creates the two hook lists; "EHook.Done"
// removes every import hook from the last to the first, then every entry
// hook from the last to the first, and frees both lists.
void EHookStart();  // "EHook.Init"
void EHookStop();   // "EHook.Done"

}  // namespace tolvane::errorreport
