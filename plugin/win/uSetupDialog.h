// TGainSetup: the setup dialog as a modal window built in code.
#pragma once

#include <windows.h>

#include "uSetup.h"

namespace tolvane::plugin {

// Shows the dialog filled with `values`, owned by `owner`, and waits. True
// when the user confirmed with OK; `values` then holds the controls' state.
bool RunSetupDialog(HINSTANCE module, HWND owner, TSetupValues& values);

}  // namespace tolvane::plugin
