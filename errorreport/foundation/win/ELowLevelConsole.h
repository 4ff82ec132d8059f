// The console writer and the command-line switches of the low-level
// services (unit ELowLevel): text to the standard output without the
// runtime's text files, as UTF-16 to a console, and to a redirected output
// as raw UTF-16LE (no byte-order mark) with "--el_UnicodeOutput", else in
// the ANSI code page; and the "--el_" switches of the program's command
// line. Console programs' messages, the leak reports in a console and the
// start-up options use them.
#pragma once

#include <atomic>
#include <string_view>

#include "ELowLevelText.h"

namespace tolvane::errorreport {

// When set, called with every text before the console writer writes it.
using TConsoleOutputHook = void (*)(std::u16string_view text);
inline constinit std::atomic<TConsoleOutputHook> ConsoleOutputHook{nullptr};

// Writes Text to the standard output, taken anew each time: nothing and
// True without one. The first write that reaches no console fixes the mode
// for the process: UTF-16LE bytes with "--el_UnicodeOutput", else the ANSI
// code page. The output is flushed. False when writing failed.
bool WriteStdOut(std::u16string_view text);
// The same with CR LF appended.
bool WriteStdOutLine(std::u16string_view text);

// HasSwitchIn over the program's command line: a parameter "--el_" + Name
// (prefix exact, the rest compared in ASCII upper case).
bool HasCommandLineSwitch(std::u16string_view name);

}  // namespace tolvane::errorreport
