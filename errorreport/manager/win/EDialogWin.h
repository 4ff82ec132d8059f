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

// Removes the run folders under the user's temporary folder that belong to
// processes that have ended (a program killed during a report leaves its
// report files there): only folders whose name shows them as the facility's
// and whose owner, by process ID and start time, no longer runs. Run at the
// facility's start.
void RemoveAbandonedRunFolders() noexcept;

}  // namespace tolvane::errorreport
