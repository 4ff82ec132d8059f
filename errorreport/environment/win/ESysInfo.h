// System information of exception reporting (unit ESysInfo): what a report
// says about the application, the machine, the session, the running
// processes and the process's windows; the variables of option texts and the
// special folders; the link to the development environment. The report
// builder, the dialogs and the options' environment binding call these.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ESysInfoVariables.h"

namespace tolvane::errorreport {

// ---- Variables and special folders ----

// ExpandEnvVarsByMethod with Resolver (DefaultGetEnvVariable when empty).
std::u16string ExpandEnvVars(std::u16string_view text, const TGetEnvVariableFunc& resolver = {});
// The library's default resolver: built-in names, special folders by CSIDL
// or known-folder name, then the process environment.
std::u16string DefaultGetEnvVariable(std::u16string_view name);
// The folder of a known-folder id (when not null and the system has known
// folders), else of a CSIDL (when >= 0); with a trailing "\"; empty when
// neither gives one.
std::u16string GetShellFolder(std::int32_t csidl, const TGUID& folderId);
std::u16string GetSpecialFolder(std::int32_t csidl);
std::u16string GetKnownFolder(const TGUID& folderId);
std::u16string GetDocumentsFolder();
std::u16string GetAppDataFolder();
// The temporary folder with a trailing "\"; empty on failure.
std::u16string GetTempFolder();
// <roaming application data>\RudaveRiz u.r.i\EmberLog\.
std::u16string GetLibraryDataFolder();
// Expands FileName; when the file cannot be written (read, with ARead) it
// moves into <library data folder>\Bug Reports\ (plus the library module's
// file name with ASubFolder) when that works. False when no place works
// (FileName then keeps the expanded text).
bool EnsureAccessibleFileName(std::u16string& fileName, bool aSubFolder, bool aRead);

// The file of a module. (Kept in one place: the module list's own query
// takes it over.)
std::u16string ModuleFileOf(HMODULE module);

// The bounding rectangle of the visible top-level windows of a process
// (windows of zero or negative width left out); (0, 0, 0, 0) when there are
// none. The screenshot of the application's area is taken of it.
void GetProcessWindowsRect(DWORD processId, RECT& rect);

}  // namespace tolvane::errorreport
