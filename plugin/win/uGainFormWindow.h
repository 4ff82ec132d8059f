// TTolvaneDuvo: the plug-in's gain window on Win32. It draws and routes the
// user's input; what the input does is TGainForm's.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "GainWindow.h"
#include "Tolvane.h"
#include "gainVars.h"

namespace tolvane::plugin {

struct TGainWindowServices {
    HINSTANCE Module = nullptr;
    TPluginState* State = nullptr;
    // Posts a request to the converter client's window.
    std::function<void(uint32_t code, intptr_t param)> PostRequest;
    TCodePage CodePage;
};

// The gain window owned by `parent`; null when it cannot be made.
TGainWindowPtr CreateGainWindow(HWND parent, const TGainWindowServices& services);

}  // namespace tolvane::plugin
