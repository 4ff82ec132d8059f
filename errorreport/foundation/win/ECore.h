// The facility's own error classes, the unit error handler that most of its
// units start under, small Windows routines (clipboard, cursors, icon to
// bitmap, running a file) and the facility's global reader/writer lock
// (unit ECore).
//
// The reader/writer lock: many readers or one
// writer; it guards the registries and event lists that the facility creates
// on first use (debug-information sources, module list, report dialogs,
// event handler lists). The writing thread may take the lock again for
// writing or reading; a thread that holds it for reading must not ask to
// write (an assertion failure). The lock lives in static storage for the
// whole process, so no first use races and no release pulls it from under a
// waiting thread. In the order of the facility's locks (ELowLevel.h) it
// comes after the global critical section and the lists' locks: a thread
// that holds it, for reading or writing, takes none of them (a registry is
// made before and freed after its write lock, an event list is copied
// under the read lock and its handlers are called after it).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "ECoreChecks.h"
#include "ECoreErrors.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

void BeginGlobalRead();
void EndGlobalRead();
void BeginGlobalWrite();
void EndGlobalWrite();

class TGlobalRead {
public:
    TGlobalRead() { BeginGlobalRead(); }
    ~TGlobalRead() { EndGlobalRead(); }
    TGlobalRead(const TGlobalRead&) = delete;
    TGlobalRead& operator=(const TGlobalRead&) = delete;
};
class TGlobalWrite {
public:
    TGlobalWrite() { BeginGlobalWrite(); }
    ~TGlobalWrite() { EndGlobalWrite(); }
    TGlobalWrite(const TGlobalWrite&) = delete;
    TGlobalWrite& operator=(const TGlobalWrite&) = delete;
};

// The unit error handler installed before "ECore.Init": the fatal message
// of the failure (its message or "General internal error.", the step text
// with the failure's address and code offset, the footer naming this
// handler), which ends a program with exit code 31. In a library it then
// raises EEmberLogInitDoneFailure with the report, so that the library's
// unit runner fails its load (inside the development environment it ends
// the process with exit code 31 instead).
void BasicInitDoneErrorHandler(TUnitProc proc, std::u16string_view text);
// Before the start step: save the handler in force and install the one
// above; before the stop step: put the saved one back.
void ECoreInstallHandler();
void ECoreRestoreHandler();

// The unit's start step ("ECore.Init"): loads the standard arrow, hand and
// hourglass cursors, kept for the whole process.
void ECoreStart();
HCURSOR ArrowCursor() noexcept;
HCURSOR HandCursor() noexcept;
HCURSOR WaitCursor() noexcept;

// Puts Text on the clipboard as Unicode text, as text in the ANSI code page
// and with the user's default locale; an empty text only empties the
// clipboard. Nothing happens when the clipboard cannot be opened.
void CopyTextToClipboard(std::u16string_view text);
// Hands a copy of Size bytes to the open clipboard in Format; False (and the
// copy freed) when the clipboard does not take it.
bool SetClipboardBuffer(UINT format, const void* data, std::size_t size);
// X in the low 16 bits, Y in the high 16 bits.
LPARAM PointToLParam(POINT point) noexcept;
// Makes Cursor current. For the standard arrow over a window of the calling
// thread, that window is asked to set its own cursor instead.
void ApplyCursor(HCURSOR cursor);
// A new screen-compatible bitmap of Width x Height filled with Brush and the
// icon drawn over it at its own size; the caller owns it. A failing drawing
// call raises the last operating-system error (RaiseOSErrorEx) at the caller.
HBITMAP IconToBitmap(HICON icon, HBRUSH brush, int width, int height);
// Opens a file or address with the shell, owned by the application's main
// window; a failure raises the last operating-system error at the caller.
void ShellExecuteChecked(std::u16string_view fileName, std::u16string_view parameters, int showCmd);

// The unit's stop step ("ECore.Done"): chains the lock's release procedures
// into the leak check's begin and end hooks, where they keep their place in
// the chain; the lock itself is static, so each only calls the procedure it
// replaced.
void ECoreStop();

}  // namespace tolvane::errorreport
