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
// entering and leaving do nothing.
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
