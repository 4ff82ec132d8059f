// A minimal gain window that stands in until the real one exists: a window
// of the gain window's class and client size with its caption, MIDI colour
// and two-panel status bar, placed and shown as the host commands ask. It
// draws no strips.
#pragma once

#include <windows.h>

#include "GainWindow.h"

namespace tolvane::plugin {

// The stand-in as a child of the host window; null when it cannot be made.
TGainWindowPtr CreateGainWindowStandIn(HWND parent, HINSTANCE module);

}  // namespace tolvane::plugin
