// Path, file and time tools of the exception-reporting library that need the
// system (unit ETools, Win32 part): long path names, folder listings and
// recursive searches, tree deletion, file sizes and times, module names, and
// conversions between UTC, local time and FILETIME. Users: the option files,
// the module and process lists, the system information and the dialogs. The
// platform-free part is in core/ETools.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ETools.h"
#include "FileSearch.h"

namespace tolvane::errorreport {

// The entry of Name in Module; nil for a nil module.
FARPROC GetProcAddressStr(HMODULE module, std::u16string_view name);
// The cached handle of kernel32.dll.
HMODULE Kernel32ModuleHandle();
// GetModuleFileNameW of Module (up to 260 characters).
std::u16string GetModuleFileNameStr(HMODULE module);

// Binds the system's long-name routine, which GetLongPathNameDyn binds on
// first use: for a caller that expands names under a lock of the facility
// later (the binding takes the system's loader lock, which comes first).
void BindLongPathName();

// Path through the shell namespace (its file-system path); Path itself when
// any step fails.
std::u16string ShellLongPathName(std::u16string_view path);
// GetLongPathNameW's long form (ShellLongPathName where the system lacks it);
// Path itself when it fails or the result does not fit 260 characters.
std::u16string GetLongPathNameDyn(std::u16string_view path);
// The shell form for a path with "::", else GetLongPathNameDyn; Path itself
// when that gives nothing.
std::u16string ExpandLongPathName(std::u16string_view path);

// Names (without folder) of the entries of the folder of PathWithMasks whose
// attribute bits within faAnyFile all lie in Attr and whose name matches one
// of the ";"-separated masks after the folder (case-insensitive). True when
// the folder was read to its end. A nil List is an assertion failure.
bool BuildFileList(std::u16string_view pathWithMasks, std::uint32_t attr, TStringsLowLevel* list);

// SearchFiles options and attribute modes.
inline constexpr std::uint32_t sfoFullPath = 1;     // add folder + name, not the bare name
inline constexpr std::uint32_t sfoRecursive = 2;    // every subfolder, breadth-first
inline constexpr std::uint32_t sfoDirMask = 4;      // only folders whose path matches DirMask
enum TAttrMode : std::uint8_t { amAny, amExact, amAll, amOnly, amCustom };
using TSearchFilesCallback = std::function<bool(std::uint32_t attr, const TSearchRec& rec)>;
// The entries matching the file mask of Path in its folder (and with
// sfoRecursive in every subfolder), kept by AttrMode: amAny always, amExact
// attributes = Attr, amAll every bit of Attr present, amOnly no bit outside
// Attr, amCustom when Callback says so. Added inside one update. A nil List
// is an assertion failure.
bool SearchFiles(std::u16string_view path, std::uint32_t attr, TStringsLowLevel* list, TAttrMode attrMode,
                 std::uint32_t options, std::u16string_view dirMask = {}, const TSearchFilesCallback& callback = {});

// Asked before each file DelTree deletes (full name, attributes); False keeps it.
using TDelTreeCallback = std::function<bool(std::u16string_view fileName, std::uint32_t attributes)>;
// Deletes the folder Path with its files and subfolders (attributes cleared
// first); True when everything went. A junction or other reparse point is
// removed itself, never followed. StopOnError ends the walk at the first
// failure. An empty Path is an assertion failure.
bool DelTree(std::u16string_view path, bool stopOnError, const TDelTreeCallback& callback = {});

// The size of a file (critical-error boxes suppressed meanwhile); -1 when it
// cannot be queried.
std::int64_t GetFileSizeByName(std::u16string_view fileName);
// The size of a file; the OS error when it cannot be read.
std::int64_t GetFileSizeChecked(std::u16string_view fileName);
// FindFirst of Path with the attributes faAnyFile & 0xFF, closed again; True when found.
bool FindFileRec(std::u16string_view path, TSearchRec& rec);
// A file's time as local day number; False when the file is not found.
bool GetFileLastWriteTime(std::u16string_view fileName, double& dateTime);
bool GetFileLastAccessTime(std::u16string_view fileName, double& dateTime);
bool GetFileCreationTime(std::u16string_view fileName, double& dateTime);

// EElDateTimeError "Error illegal date or time format" when Ok is False.
void CheckDateTimeResult(bool ok);
// The zone's bias in force now in minutes (UTC = local + bias); EElDateTimeError
// when the time zone cannot be determined.
std::int32_t CurrentTimeZoneBias();
double UTCToLocalDateTime(double dateTime);
double LocalToUTCDateTime(double dateTime);
double FileTimeToLocalDateTime(const FILETIME& fileTime);
void LocalDateTimeToFileTime(double dateTime, FILETIME& fileTime);
// The local time now as a day number.
double NowDateTime();

}  // namespace tolvane::errorreport
