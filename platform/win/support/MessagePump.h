// The calling thread's message pump. ProcessPendingMessages handles the
// window messages that are waiting, the way a program processes its pending
// messages in the middle of some work; HandleMessage handles one, waiting
// for it when none is pending. A quit request met on the way is put back for
// the message loop. RunMessageLoop is a program's main loop: it handles
// messages and the calls other threads hand to the main thread, until the
// quit request, whose exit code it answers.
#pragma once

#include <windows.h>

#include "Classes.h"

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

inline void HandleMessage() {
    MSG msg;
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return;
    if (got == 0) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

inline int RunMessageLoop() {
    const HANDLE sync = SyncEvent();
    for (;;) {
        const DWORD answer = MsgWaitForMultipleObjects(1, &sync, FALSE, INFINITE, QS_ALLINPUT);
        if (answer == WAIT_OBJECT_0) {
            CheckSynchronize();
            continue;
        }
        if (answer == WAIT_FAILED) return 1;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) return static_cast<int>(msg.wParam);
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

}  // namespace tolvane
