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

#include "ESysInfoIDE.h"
#include "ESysInfoProcesses.h"
#include "ESysInfoVariables.h"
#include "ESysInfoVirtualMachine.h"
#include "UnitTable.h"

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

// ---- Application ----

// The moment the unit's start step ran (local date-time); both names give it.
double GetApplicationStartDate();
double GetApplicationStartTime();
// The command line without the program, trimmed.
std::u16string GetApplicationParameters();
// The ProductVersion string of a file's first translation (empty when none).
std::u16string GetFileProductVersion(std::u16string_view fileName);
// The main module's compilation date in local time; 0 when unknown.
double GetApplicationCompilationDate();
// The file version of the main module's file ("a.b.c.d"; empty when none).
std::u16string GetApplicationVersion();
// The main module's FileDescription and display name, read once and kept
// until the leak check or the unit's stop releases them.
std::u16string GetMainModuleDescription();
std::u16string GetApplicationName();
// The file name of a module path, with its FileDescription as
// "name - (description)" when it has one.
std::u16string GetModuleDisplayName(std::u16string_view path);
// A file's version: empty, or "0.0.0.0", when it has none.
std::u16string GetFileVersionText(std::u16string_view fileName);
std::u16string GetFileVersionOrZero(std::u16string_view fileName);
// Frees the two kept texts (they are read again on the next request).
void ReleaseApplicationTexts() noexcept;
// Chains the release of the kept texts into the memory leak check (after the
// hook that was there), so they are never reported as leaks.
void ChainApplicationTextsRelease() noexcept;

// ---- Operating system ----

// The version index (1 "2000" .. 9 "2012", 0 not recognised).
std::int32_t GetWindowsVersionIndex();
// "Microsoft Windows <name or major.minor> (64 bit)" / "(32 bit)": 64 bit
// for a 64-bit program and under WOW64.
std::u16string GetOSType();
std::u16string GetOSBuildNumber();
std::u16string GetServicePack();
// "Windows x86-64" for a 64-bit program and under WOW64, else "Windows x86-32".
std::u16string GetPlatformName();
// A 32-bit process on 64-bit Windows.
bool IsWow64();
// Windows major version 6 and above.
bool IsWindowsVistaOrLater();
std::u16string GetOSLanguage();
// The GDI character set of the system's default ANSI code page; 0 unknown.
std::int32_t GetOSCharset();
// Days since the system started (no wrap after 49.7 days where the system
// has a 64-bit tick count).
double GetSystemUpTime();

// ---- Hardware ----

std::uint64_t GetTotalMemory();
std::uint64_t GetFreeMemory();
// The drive of the module that holds the library: bytes free to the caller
// and total bytes; 0 when unknown.
std::uint64_t GetFreeDiskSpace();
std::uint64_t GetTotalDiskSpace();
std::u16string GetProcessorName();
// "1280 x 1024, 24 bit".
std::u16string GetDisplayMode();
std::int32_t GetDisplayDPI();
std::u16string GetVideoCard();
std::u16string GetDefaultPrinterText();
// The six lists over all adapters; False when the adapter list could not be read.
bool GetNetworkInfo(std::u16string& ip, std::u16string& mask, std::u16string& gateway, std::u16string& dns1,
                    std::u16string& dns2, std::u16string& dhcp);

// ---- User ----

std::u16string GetComputerNameText();
std::u16string GetUserNameText();
std::u16string GetRegisteredOwner();
std::u16string GetRegisteredOrganization();
// The user's e-mail address in the library's settings store ("User", "Email").
std::u16string LoadUserEMail();
void SaveUserEMail(std::u16string_view value);
// One line per privilege of the process token: name padded to 31, " - ON"/" - OFF", CR LF.
std::u16string GetUserPrivileges();

// ---- Processes (the list itself: ESysInfoProcesses.h) ----

// Enables or disables a privilege of the calling thread's token (else the
// process token). True only when this call changed its state, so that the
// caller undoes exactly its own change.
bool SetPrivilege(std::u16string_view name, bool enable);
// The name of the virtual machine, emulation layer or sandbox the program
// runs in; empty when none is found.
std::u16string GetVirtualMachineName();
// The probes GetVirtualMachineName runs (tests replace single ones).
TVirtualMachineProbes Win32VirtualMachineProbes();

// ---- Development environment ----

// The process id of the development environment the program runs under (its
// parent, else the process the rendezvous mapping names), 0 when none; the
// process must own a top-level window of the environment's class. That
// process may then set the foreground window.
std::uint32_t GetIDEProcessID();
// Asks the environment to open the unit's source at the line (the wide
// record, else the 8-bit one when the line is a number); writes a debug line
// when neither mailslot opens. Nothing is sent without a unit, or without
// both a line number and a procedure.
void OpenFileInIDE(std::u16string_view aLine, std::u16string_view aUnit, std::u16string_view aClass,
                   std::u16string_view aProcedure, std::u16string_view aLineOffset, double aCompilationDate);

// ---- Windows and controls ----

// Class name and text of a window (the foreground window for 0), control
// characters collapsed.
std::u16string GetFormClassName(HWND window);
std::u16string GetFormText(HWND window);
// WM_GETTEXT with a 100 ms limit; the system message of the error on failure.
std::u16string GetWindowTextSafe(HWND window);
// Class name and reported text of a control (the focused window for 0);
// the text is empty for a multi-line edit and asterisks for a password
// edit, class and style read from the window whose text it is.
std::u16string GetControlClassName(HWND window);
std::u16string GetControlText(HWND window);
// The file's first large icon, else the system's error icon (the caller
// destroys it); Size the icon's size.
HICON GetFileIcon(std::u16string_view fileName, bool large, SIZE& size);
// A copy of a system icon at the large or small size (the caller destroys
// it); raises the OS error when the system has none.
HICON LoadSystemIcon(LPCWSTR id, bool large, SIZE& size);

// The bounding rectangle of the visible top-level windows of a process
// (windows of zero or negative width left out); (0, 0, 0, 0) when there are
// none. The screenshot of the application's area is taken of it.
void GetProcessWindowsRect(DWORD processId, RECT& rect);

// ---- Unit ----

// The unit's start step ("ESysInfo.Init"): the start date, the release of
// the kept application texts before the leak check, and the main-window hook
// when none is installed. The stop step releases the kept texts.
void ESysInfoStart();
void ESysInfoStop();
inline constexpr TUnitEntry kESysInfoUnit{"ESysInfo", &ESysInfoStart, &ESysInfoStop, u"ESysInfo.Init",
                                          u"ESysInfo.Done"};

}  // namespace tolvane::errorreport
