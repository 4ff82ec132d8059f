// Module handles of the system libraries that the exception-reporting
// facility uses, loaded on first use without the system's box for a missing
// file, and the COM start-up functions resolved by name (unit EDLLs). A
// handle is 0 while its library cannot be loaded, and loading is tried again
// on the next call. The fixed system libraries load from the system folder
// only, never from the program's or the current folder.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tolvane::errorreport {

HMODULE Kernel32Handle();
HMODULE Gdi32Handle();
HMODULE User32Handle();
HMODULE Shell32Handle();
HMODULE AdvApi32Handle();
HMODULE RichTextLibHandle();  // "RICHED20.DLL": registers the RichEdit20W class
HMODULE PsApiHandle();
HMODULE ImageHlpHandle();
HMODULE IpHlpApiHandle();
HMODULE WinSpoolHandle();
HMODULE Ole32Handle();
HMODULE NtDllHandle();
// The debug-help library of the configured path; 0 while the path is empty.
// A bare file name loads from the program's folder or the system folder, a
// relative path from the program's folder, never from the current folder.
HMODULE DbgHelpHandle();

// The debug-help library path (set by the facility's start-up from the
// options or the registry). A new path applies from the next load.
void SetDbgHelpPath(std::u16string_view path);
std::u16string DbgHelpPath();
// Releases the cached path strings (the leak check's begin step).
void ReleaseLibraryPaths();

// LoadLibraryW with the error mode Mode for the call (the previous mode put back).
HMODULE LoadLibraryQuiet(const wchar_t* name, UINT mode);

// COM start-up through OLE32's entries resolved on first use.
// E_NOTIMPL when CoInitialize is missing.
HRESULT SafeCoInitialize(void* reserved);
// CoInitializeEx, or SafeCoInitialize when it is missing or CoInit is -1
// (a configured model of -1 means plain initialisation).
HRESULT SafeCoInitializeEx(void* reserved, DWORD coInit);
// CoUninitialize; nothing when it is missing.
void SafeCoUninitialize();
void SafeCoTaskMemFree(void* p);

// The unit's start step: in the test host's release, the leak check's begin
// step releases the cached strings (after the procedure chained before).
void EDLLsStart();
// The unit's stop step: in a library module, the COM entries are cleared and
// every cached library is freed.
void EDLLsStop();

}  // namespace tolvane::errorreport
