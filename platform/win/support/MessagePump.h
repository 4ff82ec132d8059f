// Handles the window messages that are waiting for the calling thread, the
// way a program processes its pending messages in the middle of some work.
// A quit request met on the way is put back for the message loop.
#pragma once

#include <windows.h>

namespace tolvane {

inline void ProcessPendingMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace tolvane
