// The program's application object: its own window, its main form and the
// message pump of its main thread. The program fills it in as its windows
// come and go; the exception-reporting facility's framework adapter reads
// it from any thread to find the program's windows and pumps messages
// through it while a report waits.
#pragma once

#include <windows.h>

#include <atomic>

#include "MessagePump.h"

namespace tolvane {

class TApplication {
public:
    // The application's own window (a program without one gives its main
    // form's window here too).
    std::atomic<HWND> Handle{nullptr};
    // The main form's window; nil while the main form does not exist.
    std::atomic<HWND> MainForm{nullptr};
    // The main form, not the application window, is the task-bar button.
    std::atomic<bool> MainFormOnTaskBar{true};

    // Handles one message of the calling thread, waiting for one when none
    // is pending.
    void HandleMessage() { tolvane::HandleMessage(); }
};

// The running program's application object; nil where there is none (a
// library, a console program, before the program sets it).
inline constinit std::atomic<TApplication*> Application{nullptr};

}  // namespace tolvane
