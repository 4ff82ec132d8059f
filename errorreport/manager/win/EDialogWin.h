// The dialogs' door to Windows (unit EDialog, Win32 part): current folder
// and foreground window, the user's temporary folder and the run folder's
// removal, GUIDs, the screen's DPI, message boxes, the shell, the clipboard,
// the error sound, screenshots and the report log under the global lock.
// TBaseDialog reaches all of it through IDialogSystem (EDialog.h).
#pragma once

#include "EDialog.h"

namespace tolvane::errorreport {

// The Win32 answers of IDialogSystem (what DefaultDialogSystem gives on
// Windows).
IDialogSystem& Win32DialogSystem() noexcept;

// Starts the program again as the running report's end would (what it
// noted last, IDialogSystem::NoteReportEnd), for a thread that ends the
// process before the report got there; True when it started. Once: neither
// this nor the report's own end starts it a second time. It takes no lock
// of the report's and waits for the system's loader lock only a bounded
// time (without it nothing is started).
bool StartNotedRestart() noexcept;

// Removes the run folders under the user's temporary folder that belong to
// processes that have ended (a program killed during a report leaves its
// report files there): only folders whose name shows them as the facility's
// and whose owner, by process ID and start time, no longer runs. Run at the
// facility's start.
void RemoveAbandonedRunFolders() noexcept;

}  // namespace tolvane::errorreport
