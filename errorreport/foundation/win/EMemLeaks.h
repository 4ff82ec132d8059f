// The memory-leak filter's unit (EMemLeaks) on Windows: its start step reads
// the module's stored leak options and installs the filter in front of the
// runtime's memory manager (or adopts one that another module of the
// process published), and its stop step runs the leak check and the two
// hooks that other units chain to run work just before and just after it.
// A unit that chains a procedure saves the hook's value, installs its own,
// and its procedure calls the saved one first. The block logic and the
// report live in EMemLeaksFilter.h and EMemLeaksCheck.h.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EMemLeaksCheck.h"
#include "EMemLeaksFilter.h"
#include "EMemLeaksOptions.h"

namespace tolvane::errorreport {

using TMemLeaksCheckProc = void (*)();
inline constinit std::atomic<TMemLeaksCheckProc> MemLeaksBeginCheckHook{nullptr};
inline constinit std::atomic<TMemLeaksCheckProc> MemLeaksEndCheckHook{nullptr};

// Releases the system-library unit's cached strings, then clears the begin
// hook and calls what it held.
void DoMemLeaksBeginCheck();
// Clears the end hook and calls what it held.
void DoMemLeaksEndCheck();

// Stores the options, decides whether leaks are caught (switches, debugger),
// shares the filter with the other modules of the process and pins the
// module when others may still free through it.
void ActivateMemoryLeakCheck(const TLeakOptions& options);

// A module's ELDATA resource (empty without one) and the stored leak
// options it holds (none without one).
std::span<const std::uint8_t> ModuleLibraryData(HMODULE module);
TStoredLeakOptions ReadModuleLeakOptions(HMODULE module);

// The program's command-line parameters after its name, for the leak
// switches.
std::vector<std::u16string> LeakSwitchParameters();

// Fills the 36 entries with the return addresses above Frame (the calling
// thread's stack; zero after the last), with the raw tracer when Raw.
void TraceLeaksStack(std::uintptr_t* stack, const void* frame, bool raw);

// A fatal error of a leak unit: Text to the debugger output and in a
// task-modal, topmost error box with Caption; the process ends with 250.
[[noreturn]] void FatalLeaksUnitError(std::u16string_view caption, std::u16string_view text);

// The calling thread's stack position of the memory request the filter is
// serving (nil outside one).
const void* MemLeaksStackPosition() noexcept;

// Whether this module's filter replaced the manager, uses another module's
// filter, or published its own.
bool MemoryFilterInstalled() noexcept;
bool UsesSharedMemoryManager() noexcept;
bool OwnsSharedMemoryManager() noexcept;

// The unit's start step ("EMemLeaks.Init") and stop step ("EMemLeaks.Done").
void EMemLeaksStart();
void EMemLeaksStop();

}  // namespace tolvane::errorreport
