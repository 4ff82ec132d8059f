// The facility's bootstrap (unit ExceptionLog7, the last of the facility's
// units): reads this module's options, chooses the call-stack tracer, finds
// the debug-help library, installs the hooks, switches reporting on or off,
// configures leak detection, sets the manager's mode and ends the start-up
// (InInitialization goes back to False); its stop step takes
// hang detection and the hooks out again. Run by the program's unit table.
#pragma once

#include <windows.h>

#include <atomic>
#include <string_view>

#include "EBase.h"
#include "EClassesOptions.h"
#include "EExceptionManagerWin.h"
#include "EMemLeaksFilter.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// Where the user's registry keeps the facility's own settings.
inline constexpr std::u16string_view kEmberLogRegistryKey = u"\\Software\\VazideZuz\\EmberLog\\7.0";

// The steps of hang detection, which lives in a unit (and library) of its
// own: its unit sets them when it starts; the bootstrap calls them when set.
struct TBootstrapParts {
    std::atomic<void (*)(DWORD mainThreadID)> InitCheckFreeze{nullptr};
    std::atomic<void (*)()> DoneCheckFreeze{nullptr};
};
inline constinit TBootstrapParts BootstrapParts;

// Whether the bootstrap found options and a data block and installed the facility.
bool IsBootstrapStarted() noexcept;

// The debug-help library's path when none is set yet: the option DbgHelpDLL,
// else the user's registry value "DbgHelpPath", taken only when it is an
// absolute path; then the library is loaded once.
void ConfigureDebugHelp(TEmberModuleOptions& options);

// The leak options the leak checkers get: empty unless started with options;
// all of the options' set while handling is on in the calling thread, else
// only its two sharing bits.
TLeakOptions BootstrapLeakOptions(bool started, TEmberModuleOptions* options);

// The manager's mode, safecall hook and deferred call stacks from the
// options; nothing for a nil manager.
void SetExceptionMode(TExceptionManager* manager);

void ExceptionLog7Start();
void ExceptionLog7Stop();
inline constexpr TUnitEntry kExceptionLog7Unit{"ExceptionLog7", &ExceptionLog7Start, &ExceptionLog7Stop,
                                               u"ExceptionLog7.Init", u"ExceptionLog7.Done"};

}  // namespace tolvane::errorreport
