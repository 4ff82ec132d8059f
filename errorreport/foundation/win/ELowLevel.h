// Unit start and stop of the exception-reporting facility (unit ELowLevel):
// SafeExec, which runs every unit step of the facility under a name and
// reports a failing one; the two hooks it calls; and the facility's global
// critical section. Called by the unit runner (SafeExec is the step runner of
// every deliverable's table) and by units that guard short sections across
// threads (module file names, module, thread and debug-information lists,
// the exception manager, the saving of the report log). The unit's other
// services, which work in a damaged process, have headers of their own,
// included here: the exception guard, the memory probes, modules, code,
// stack, files, and the console writer with the command-line switches.
#pragma once

#include <atomic>
#include <string_view>

#include "ELowLevelCodeWrite.h"
#include "ELowLevelConsole.h"
#include "ELowLevelFiles.h"
#include "ELowLevelGuard.h"
#include "ELowLevelLockOrder.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// Called with the step text before each step, when set (the internal-debug
// unit installs an empty procedure between its start and stop).
using TInitDoneTraceProc = void (*)(std::u16string_view text);
// Called with a failing step and its text, when set. A chain: a unit that
// installs its handler keeps the previous one and puts it back before its
// stop step (TUnitEntry::beforeStart / beforeStop). While it runs,
// CurrentRaisedException() is the failure (a C++ object, or the OS record
// of a hardware fault). It may end the process or raise an exception of its
// own, which then replaces the failure.
using TInitDoneErrorProc = void (*)(TUnitProc proc, std::u16string_view text);
inline constinit std::atomic<TInitDoneTraceProc> InitDoneTraceHook{nullptr};
inline constinit std::atomic<TInitDoneErrorProc> InitDoneErrorHook{nullptr};

// Runs one unit step named Text: calls the trace hook; a text containing
// "Init" (case-sensitive) marks InInitialization, else one containing "Done"
// marks InFinalization; runs Proc (nil: nothing more). When Proc raises, the
// debugger output gets "SafeExec fails" and then Text, the error hook is
// called, and the same exception goes on. A hardware fault is reported the
// same way while the system searches for its handler, and then goes on (it
// is not turned into a C++ exception). Allocates nothing itself.
void SafeExec(TUnitProc proc, std::u16string_view text);

// The global critical section, re-entrant for the thread that holds it. It
// lives from the ELowLevel start step to its stop step; outside that time
// entering and leaving do nothing. It guards the module file names, the
// thread list (whose lock it is), the hook lists, the exception manager and
// the saving of the report log; in the converter's release also the module
// list and the debug-information list, which in the test host's release
// have critical sections of their own.
//
// The order of the facility's locks, the same in every release and build:
// a thread that holds a lock of this list takes only locks further down
// (or one it holds already, again), never one further up.
//   L. the system's loader lock, which a library's DllMain runs under and
//      which the system takes to read or change the loaded modules (module
//      file names through GetModuleFileNameW, module handles by name or
//      address, LoadLibrary, FreeLibrary, GetProcAddress, a file's version
//      block, thread starts and ends). It comes first, since a report made
//      inside a DllMain takes the facility's locks; the facility's locks do
//      not take it, so their holders call none of these routines (a module
//      name under a lock is read from the process's module list, which takes
//      no loader lock: ProcessModuleFileName, EnumProcessModules; entries
//      and handles are looked up before the lock is taken);
//   0. the start-up locks, held only by unit steps that start or stop a
//      part of the facility, which may take any lock below: the exception
//      hooks' installation (EExceptionHookWin), then the hang watcher's
//      (EFreeze);
//   1. the global critical section (below), also the thread list's lock
//      (EThreadsManager.h);
//   2. the debug-information list's own critical section (EDebugInfoWin);
//   3. the process-wide module list's own critical section (EModules.h);
//   4. the global reader/writer lock (ECore.h): what it guards is made and
//      freed outside it, copied or looked up under it;
//   5. the leaf locks, each held only around its own data: the running
//      dialog of a dialog chain (EDialogChain.h), the application texts
//      (ESysInfoApplication), the live checked objects (EClassesBase), the
//      exception class descriptors (EClassesFilters), the throw sites
//      (EExceptionHookThrowSite), the kept text settings (EStaticText.h);
//      the debug data's table build, then its password, then the cipher's
//      key (EDebugEL, EEncrypt), in this order;
//   6. the resource-leak lists (EResLeaksLists), then the memory filter's
//      block list and expected leaks (EMemLeaksFilter), which every
//      allocation takes.
// In the converter's release locks 2 and 3 are the global critical section
// itself. The options objects and the report log take no lock of their
// own: a module's options live in its module-list entry and are loaded
// under the module list's lock; the report log is read and saved under the
// global critical section.
// No lock of the facility is held while the thread waits for another
// thread: not across a message pump, a dialog, a SendMessage to another
// thread's window or the end of a thread. The start-up locks, locks 1 to 4
// and the leaf locks of the Windows units (the application texts, the throw
// sites, the kept text settings; the leaf locks of the platform-free units
// are not counted) note their holds (ELowLevelLockOrder.h), and the
// facility calls the system's routines that take the loader lock through
// the wrappers that note it (ELowLevelModules.h), so that a test finds a
// lock taken against the order without the deadlock having to happen. The
// run-time library below the facility (runtime/: the throw wrapper's
// terminate handler, the application exception) calls the loader's
// routines itself: the facility is built on it, so it cannot reach the
// count. The module list does not refresh itself inside a DllMain (a
// library loaded there is listed by the outer load's refresh), and a
// library's own unit steps, which run in its DllMain, take only the locks
// of its own copy of the facility, which no other thread holds then.
void EnterGlobalLock() noexcept;
void LeaveGlobalLock() noexcept;
class TGlobalLock {
public:
    TGlobalLock() noexcept { EnterGlobalLock(); }
    ~TGlobalLock() { LeaveGlobalLock(); }
    TGlobalLock(const TGlobalLock&) = delete;
    TGlobalLock& operator=(const TGlobalLock&) = delete;
};

// The unit's steps. Before each step the error hook is cleared, so that a
// failure of the first steps only reaches the debugger output. The start
// step creates the global critical section, reads the system values,
// installs the exception guard and probes whether execute-only pages can be
// read; the stop step removes the guard and the critical section.
void ELowLevelClearErrorHook();
void ELowLevelStart();  // "ELowLevel.Init"
void ELowLevelStop();   // "ELowLevel.Done"

}  // namespace tolvane::errorreport
