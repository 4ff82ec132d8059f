/*
 * Answers path, file and time questions with Win32 calls and turns their results into the
 * library's strings, lists and day numbers. Long names go either through the shell or through a
 * kernel32 routine whose address sits in an atomic, the one mutable global declared here. DelTree
 * takes its entries from BuildFileList, and the three file-time getters share FindFileRec and
 * FileTimeToLocalDateTime. Time conversions report failure by throwing EElDateTimeError, while
 * most file routines report it in their result.
 */
#include "EToolsWin.h"

#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "ELowLevelModules.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kUnit = u"ETools";

// Joins the halves into one count: high 1 and low 2 give 4294967298. The high half is widened
// before the shift, since shifting 32 bits by 32 would be undefined.
std::uint64_t FileTimeValue(const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

bool IsDotEntry(std::u16string_view name) { return name == u"." || name == u".."; }

using TGetLongPathNameW = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
constinit std::atomic<TGetLongPathNameW> gGetLongPathNameW{nullptr};

// The file's time picked by Which from its directory entry.
bool GetFileTime(std::u16string_view fileName, FILETIME WIN32_FIND_DATAW::*which, double& dateTime) {
    // FindFileRec has already closed the search when FindData is read here, so closing must leave
    // that data in place. dateTime stays untouched when nothing is found.
    TSearchRec rec;
    if (!FindFileRec(fileName, rec)) return false;
    dateTime = FileTimeToLocalDateTime(rec.FindData.*which);
    return true;
}

}  // namespace

FARPROC GetProcAddressStr(HMODULE module, std::u16string_view name) {
    if (!module) return nullptr;
    const std::string narrow(name.begin(), name.end());  // export names are ASCII
    return LoaderProcAddress(module, narrow.c_str());
}

HMODULE Kernel32ModuleHandle() { return Kernel32Handle(); }

std::u16string GetModuleFileNameStr(HMODULE module) {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = LoaderModuleFileName(module, buffer, MAX_PATH + 1);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), std::min<DWORD>(n, MAX_PATH + 1));
}

// The result starts as the path itself, so a step that fails simply falls through to it.
// ParseDisplayName wants a writable buffer, hence the local copy of the name. The item list and
// the desktop interface are both released here.
std::u16string ShellLongPathName(std::u16string_view path) {
    std::u16string result(path);
    IShellFolder* desktop = nullptr;
    if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop) return result;
    std::wstring name = ToWide(path);
    PIDLIST_RELATIVE list = nullptr;
    if (SUCCEEDED(desktop->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &list, nullptr)) && list) {
        wchar_t buffer[MAX_PATH] = {};
        if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(list), buffer)) result = FromWide(buffer);
        SafeCoTaskMemFree(list);
    }
    desktop->Release();
    return result;
}

void BindLongPathName() {
    // Threads that race past this test look up the same export and store the same address, so no
    // lock is needed. A failed lookup stores nothing, and the next call tries again.
    if (gGetLongPathNameW.load(std::memory_order_acquire)) return;
    if (const auto getLong = reinterpret_cast<TGetLongPathNameW>(
            reinterpret_cast<void*>(GetProcAddressStr(Kernel32ModuleHandle(), u"GetLongPathNameW"))))
        gGetLongPathNameW.store(getLong, std::memory_order_release);
}

std::u16string GetLongPathNameDyn(std::u16string_view path) {
    BindLongPathName();
    const TGetLongPathNameW getLong = gGetLongPathNameW.load(std::memory_order_acquire);
    if (!getLong) return ShellLongPathName(path);
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = getLong(ToWide(path).c_str(), buffer, MAX_PATH);
    // On success the count excludes the terminator, so at most 259 characters fit. A larger count
    // is the size the routine would need, and the buffer then holds no usable name.
    if (n == 0 || n >= MAX_PATH) return std::u16string(path);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

std::u16string ExpandLongPathName(std::u16string_view path) {
    std::u16string result =
        path.find(u"::") != std::u16string_view::npos ? ShellLongPathName(path) : GetLongPathNameDyn(path);
    // The cut comes before the empty test, so a result that is empty after it also falls back to
    // the path.
    CutAtNull(result);
    return result.empty() ? std::u16string(path) : result;
}

// For C:\Logs\*.txt;*.log the folder is listed once in full and each name is tested against both
// masks here, instead of one system search per mask.
bool BuildFileList(std::u16string_view pathWithMasks, std::uint32_t attr, TStringsLowLevel* list) {
    if (!list) AssertionFailure(kUnit, __LINE__);
    const std::u16string dir = AddTrailingBackslash(ExtractFilePath(pathWithMasks));
    TStringListLowLevel masks;
    SplitToStrings(ExtractFileName(pathWithMasks), u';', &masks);
    const TStringsUpdateScope update(*list);
    TSearchRec rec;
    std::uint32_t result = FindFirst(dir + u"*", 0xFF, rec);
    while (result == 0) {
        // A bit outside attr excludes the entry: with attr = faDirectory (0x10), a read-only
        // folder (0x11) leaves 0x01 and is skipped.
        if (!IsDotEntry(rec.Name) && (rec.Attr & faAnyFile & ~attr) == 0) {
            for (std::int32_t i = 0; i < masks.Count(); ++i) {
                if (MatchFileMask(rec.Name, masks.Get(i), false)) {
                    list->Add(rec.Name);
                    // Stopping at the first match keeps a name that fits several masks from being
                    // added twice.
                    break;
                }
            }
        }
        result = FindNext(rec);
    }
    // The loop ends on any nonzero code, and only this one means the listing was complete; a
    // folder that cannot be opened gives False.
    return result == ERROR_NO_MORE_FILES;
}

bool SearchFiles(std::u16string_view path, std::uint32_t attr, TStringsLowLevel* list, TAttrMode attrMode,
                 std::uint32_t options, std::u16string_view dirMask, const TSearchFilesCallback& callback) {
    if (!list) AssertionFailure(kUnit, __LINE__);
    const std::u16string mask = ExtractFileName(path);
    std::vector<std::u16string> dirs{ExtractFilePath(path)};
    if (options & sfoRecursive) {
        for (std::size_t i = 0; i < dirs.size(); ++i) {  // the list grows while it is walked
            TSearchRec rec;
            for (std::uint32_t r = FindFirst(dirs[i] + u"*.*", faDirectory, rec); r == 0; r = FindNext(rec))
                if ((rec.Attr & faDirectory) != 0 && !IsDotEntry(rec.Name)) dirs.push_back(dirs[i] + rec.Name + u"\\");
        }
    }
    // amAll and amCustom can accept entries with bits outside attr, so they must see everything;
    // amExact and amOnly refuse such entries in the switch below anyway.
    const std::uint32_t filter = attrMode == amExact || attrMode == amOnly ? attr : faAnyFile;
    const TStringsUpdateScope update(*list);
    for (const std::u16string& dir : dirs) {
        // The mask is tested against the full folder path, the starting folder included. A skipped
        // folder's subfolders were already collected above and are still tested on their own.
        if ((options & sfoDirMask) != 0 && !WildcardMatch(dirMask, dir)) continue;
        TSearchRec rec;
        for (std::uint32_t r = FindFirst(dir + mask, filter, rec); r == 0; r = FindNext(rec)) {
            bool keep = false;
            // With attr 0x21, an entry of 0x23 is kept by amAll but not by amExact or amOnly,
            // while an entry of 0x20 is kept by amOnly alone of these three. amCustom without a
            // callback keeps nothing.
            switch (attrMode) {
            case amAny: keep = true; break;
            case amExact: keep = rec.Attr == attr; break;
            case amAll: keep = (rec.Attr & attr) == attr; break;
            case amOnly: keep = (rec.Attr & ~attr) == 0; break;
            case amCustom: keep = callback && callback(attr, rec); break;
            }
            if (keep) list->Add((options & sfoFullPath) ? dir + rec.Name : rec.Name);
        }
    }
    return true;
}

bool DelTree(std::u16string_view path, bool stopOnError, const TDelTreeCallback& callback) {
    if (path.empty()) AssertionFailure(kUnit, __LINE__, u"DelTree: Path is empty");
    const std::u16string dir = RemoveTrailingBackslash(path);
    const std::wstring wideDir = ToWide(dir);
    // A junction or symbolic link names a folder elsewhere: only the link goes.
    const DWORD own = GetFileAttributesW(wideDir.c_str());
    if (own != INVALID_FILE_ATTRIBUTES && (own & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        SetFileAttributesW(wideDir.c_str(), FILE_ATTRIBUTE_NORMAL);
        return (own & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wideDir.c_str()) : DeleteFileW(wideDir.c_str());
    }
    // All names are gathered before the first deletion, so deleting does not disturb the listing.
    // BuildFileList leaves out the dot entries, without which the recursion would never end or
    // would climb to the parent.
    TStringListLowLevel entries;
    BuildFileList(dir + u"\\*.*", faAnyFile, &entries);
    bool ok = true;
    for (std::int32_t i = 0; i < entries.Count(); ++i) {
        const std::u16string full = dir + u"\\" + entries.Get(i).str();
        const std::wstring wideFull = ToWide(full);
        const DWORD attributes = GetFileAttributesW(wideFull.c_str());
        bool done;
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            done = false;
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            done = DelTree(full, stopOnError, callback);  // a reparse point is removed there, not entered
        } else if (callback && !callback(full, attributes)) {
            // A file kept by the callback is not counted as a failure here, but it leaves the
            // folder non-empty, so the final RemoveDirectoryW fails and the result is False. For a
            // subfolder, the calling level then sees a failure, which ends its walk under
            // stopOnError.
            continue;
        } else {
            // DeleteFileW refuses read-only files, so the attributes are cleared first.
            SetFileAttributesW(wideFull.c_str(), FILE_ATTRIBUTE_NORMAL);
            done = DeleteFileW(wideFull.c_str());
        }
        if (!done) {
            ok = false;
            if (stopOnError) return false;
        }
    }
    if (!ok) return false;
    SetFileAttributesW(wideDir.c_str(), FILE_ATTRIBUTE_NORMAL);
    return RemoveDirectoryW(wideDir.c_str());
}

std::int64_t GetFileSizeByName(std::u16string_view fileName) {
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
    WIN32_FILE_ATTRIBUTE_DATA data;
    const BOOL ok = GetFileAttributesExW(ToWide(fileName).c_str(), GetFileExInfoStandard, &data);
    // The error mode belongs to the whole process, so it is put back before either return.
    SetErrorMode(previous);
    if (!ok) return -1;
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

std::int64_t GetFileSizeChecked(std::u16string_view fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(ToWide(fileName).c_str(), GetFileExInfoStandard, &data))
        RaiseOSErrorEx(GetLastError(), {}, __builtin_return_address(0));
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

bool FindFileRec(std::u16string_view path, TSearchRec& rec) {
    const bool found = FindFirst(path, faAnyFile & 0xFF, rec) == 0;
    FindClose(rec);
    return found;
}

bool GetFileLastWriteTime(std::u16string_view fileName, double& dateTime) {
    return GetFileTime(fileName, &WIN32_FIND_DATAW::ftLastWriteTime, dateTime);
}
bool GetFileLastAccessTime(std::u16string_view fileName, double& dateTime) {
    return GetFileTime(fileName, &WIN32_FIND_DATAW::ftLastAccessTime, dateTime);
}
bool GetFileCreationTime(std::u16string_view fileName, double& dateTime) {
    return GetFileTime(fileName, &WIN32_FIND_DATAW::ftCreationTime, dateTime);
}

void CheckDateTimeResult(bool ok) {
    if (!ok) throw EElDateTimeError(u"Error illegal date or time format");
}

std::int32_t CurrentTimeZoneBias() {
    TIME_ZONE_INFORMATION zone{};
    // In a zone one hour ahead of UTC with Bias -60, StandardBias 0 and DaylightBias -60, this
    // gives -60 in winter and -120 in summer.
    switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_UNKNOWN:
    case TIME_ZONE_ID_STANDARD: return zone.Bias + zone.StandardBias;
    case TIME_ZONE_ID_DAYLIGHT: return zone.Bias + zone.DaylightBias;
    default: throw EElDateTimeError(u"Error converting UTC<->Local time. Time zone could not be determined");
    }
}

// A bias of -60 adds 60/1440 of a day, so 12:00 UTC becomes 13:00. The bias is today's, even for a
// date in the other half of the year.
double UTCToLocalDateTime(double dateTime) { return dateTime - CurrentTimeZoneBias() / double(MinutesPerDay); }

double LocalToUTCDateTime(double dateTime) { return dateTime + CurrentTimeZoneBias() / double(MinutesPerDay); }

double FileTimeToLocalDateTime(const FILETIME& fileTime) {
    FILETIME local;
    CheckDateTimeResult(FileTimeToLocalFileTime(&fileTime, &local));
    return FileTimeValueToDateTime(FileTimeValue(local));
}

void LocalDateTimeToFileTime(double dateTime, FILETIME& fileTime) {
    // Rounds to the nearest unit because a binary day fraction is seldom exact, and cutting it off
    // could lose a unit.
    const long double units =
        std::nearbyint((static_cast<long double>(dateTime) + FileTimeDateDelta) * FileTimeUnitsPerDay);
    // Must precede the cast, since converting a negative or too large floating value to an integer
    // is undefined. A NaN fails both comparisons and throws as well.
    CheckDateTimeResult(units >= 0 && units < 9.2e18L);  // FILETIME holds no earlier or later instants
    const auto value = static_cast<std::uint64_t>(units);
    const FILETIME local{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    CheckDateTimeResult(LocalFileTimeToFileTime(&local, &fileTime));
}

double NowDateTime() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return EncodeDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

}  // namespace tolvane::errorreport
