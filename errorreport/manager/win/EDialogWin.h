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

}  // namespace tolvane::errorreport
