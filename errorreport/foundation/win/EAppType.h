// The facility's link to whatever application hosts it, before and without
// a window framework (unit EAppType): the hooks through which the framework
// adapter and the exception manager plug in, debug output, a message box
// that answers by itself in a console program, the fatal message that ends
// a program, the search for a process's main window and the test whether a
// module is a program, a library or a package. Its unit error handler
// reports failed unit steps until ECore installs its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "EAppTypeLists.h"
#include "ETypes.h"
#include "TObject.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

class TEmberExceptionInfo;  // the exception manager's record of one exception

using TDebugOutputProc = void (*)(std::u16string_view text);
using TMessageBoxProc = int (*)(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                                HWND owner);
using TWindowHookProc = HWND (*)();
using TProcessMessagesProc = void (*)();
using TInfoForObjectProc = TEmberExceptionInfo* (*)(const TObject* object, const void* address);
using TInfoForPointerProc = TEmberExceptionInfo* (*)(const void* info, const void* address);
using TLastThreadExceptionProc = TEmberExceptionInfo* (*)();
using THandleObjectProc = void (*)(const TObject* object, const void* address, TResponse& response);
using THandlePointerProc = void (*)(const void* info, const void* address, TResponse& response);
using THandleInfoProc = void (*)(const TObject* info, TResponse& response);

// Debug output of the facility (EInternalDebug installs the debugger writer).
inline constinit std::atomic<TDebugOutputProc> DebugOutputHook{nullptr};
// Shows a message box in place of MessageBoxW (nothing in the system sets it).
inline constinit std::atomic<TMessageBoxProc> MessageBoxHook{nullptr};
// The window-framework adapter's main window, task-bar window and
// application window.
inline constinit std::atomic<TWindowHookProc> MainWindowHook{nullptr};
inline constinit std::atomic<TWindowHookProc> ApplicationWindowHook{nullptr};
inline constinit std::atomic<TWindowHookProc> ApplicationHandleHook{nullptr};
// Handles one pending message; an empty procedure from the unit's start on,
// until the framework adapter replaces it. Report dialogs and sending threads
// call it while they wait.
inline constinit std::atomic<TProcessMessagesProc> ProcessMessagesHook{nullptr};
// The exception manager's entry points, filled by its start step.
inline constinit std::atomic<TInfoForObjectProc> InfoForObjectHook{nullptr};
inline constinit std::atomic<TInfoForPointerProc> InfoForPointerHook{nullptr};
inline constinit std::atomic<TLastThreadExceptionProc> LastThreadExceptionHook{nullptr};
inline constinit std::atomic<THandleObjectProc> HandleObjectHook{nullptr};
inline constinit std::atomic<THandlePointerProc> HandlePointerHook{nullptr};
inline constinit std::atomic<THandleInfoProc> HandleInfoHook{nullptr};

// The facility's debug output: DebugOutputHook when set, else the debugger.
void LowLevelDebugOutput(std::u16string_view text);
// LowLevelDebugOutput of 'Dump(String): "' + Text + '"': the facility's
// internal traces and notices.
void DebugDumpString(std::u16string_view text);

// A message box that works without a window framework, from any thread:
// writes Caption and Text to the debug output; inside the development
// environment MessageBoxW, task-modal; else the message-box hook's answer
// when one is set (task-modal added); else, in a console program, an empty
// line, the caption, an empty line and the text on the standard output
// (WriteStdOutLine) and the default button's answer without asking; else
// MessageBoxW with the flags as given.
int LowLevelMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND owner);
// Breaks into an attached debugger, shows Text in a system-modal error box
// captioned "EmberLog 7.0.6.0 crash report" and ends a program with exit
// code 31; in a library or package it returns after the box, so that the
// host decides.
void FatalLowLevelMessage(std::u16string_view text);
// The unit error handler of this unit: the fatal message of the step text
// with the footer naming this handler.
void LowLevelInitDoneErrorHandler(TUnitProc proc, std::u16string_view text);

// MainWindowHook's window, 0 without one.
HWND GetApplicationMainWindow();
// The first top-level window of the process that is visible, has an area,
// has no owner (or the desktop) and is no tool window unless it is also an
// application window; 0 when there is none.
HWND FindProcessMainWindow(DWORD processId);

// What kind of module Module is (0: the module that holds the facility);
// malformed or unreadable headers give mtUnknown.
TModuleType GetModuleType(HMODULE module);
// GetModuleType is mtLibrary or mtPackage.
bool IsLibraryModule(HMODULE module = nullptr);
// The executable is a console program (its image's subsystem).
bool IsConsoleApplication();

// Hands an exception to the exception manager (HandleObjectHook); without
// one the response is cleared and says: not handled, pass it on.
void PassExceptionToManager(const TObject* object, const void* address, TResponse& response);

// The unit's steps: before its start it saves the unit error handler in
// force and installs its own (and an empty ProcessMessagesHook when there is
// none); "EAppType|Init" registers "Console" for a console program. Before
// its stop the saved handler goes back; "EAppType|Done" releases the lists.
void EAppTypeInstallHandler();
void EAppTypeRestoreHandler();
void EAppTypeStart();
void EAppTypeStop();

}  // namespace tolvane::errorreport
