// The plug-in's link to the exception manager of the program that loads it
// (unit EAppDLL). At load it finds the program's export GetEmberLog and
// routes the runtime's stack-information hooks and the facility's manager
// entry hooks to the manager's two interfaces; a program without the export
// gets nothing routed. Either way the activation handlers run once.
#pragma once

#include "EHostInterface.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// The unit's start: looks the export up in the process's program module
// (nothing is loaded, nothing waited for: it runs from DllMain), takes the
// interfaces the manager offers, installs the forwarders of each and runs
// the activation handlers.
void AttachToHostReporter();
// The unit's stop: runs the deactivation handlers, clears the hooks and
// releases both interface references.
void DetachFromHostReporter();

// The references kept while the library is loaded; nil when not offered.
IStackInfoProvider* HostStackInfo() noexcept;
IExceptionHandling* HostExceptionHandler() noexcept;

inline constexpr TUnitEntry kEAppDLLUnit{"EAppDLL", &AttachToHostReporter, &DetachFromHostReporter, u"EAppDLL.Init",
                                         u"EAppDLL.Done"};

}  // namespace tolvane::errorreport
