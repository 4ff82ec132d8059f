// Variables of option texts and the shell's special folders on Windows, and
// the move of a report file that cannot be written into the library's own
// folder below the user's application data.
#include <shlobj.h>

#include <cstdlib>

#include "EAppType.h"
#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "ELowLevelFiles.h"
#include "ELowLevelModules.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "ESysInfoBind.h"
#include "ETools.h"
#include "EToolsWin.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Both calls get a null time, which asks Windows for the current moment, so no time has to be
// passed in. The returned count includes the terminating null, hence n - 1: "14:30:00" comes back
// as 9 and 8 characters are kept. A failed call returns 0 and gives an empty text.
std::u16string LocaleText(bool date) {
    wchar_t buffer[256];
    const int n = date ? GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, buffer, 256)
                       : GetTimeFormatW(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, buffer, 256);
    return n > 0 ? FromWide(std::wstring_view(buffer, static_cast<std::size_t>(n - 1))) : std::u16string();
}

// The system side of ResolveDefaultVariable, which asks this object for the values it needs. It
// holds no state, so DefaultGetEnvVariable can make a new one for each variable.
class TWin32VariableSystem final : public IVariableSystem {
public:
    std::u16string ThisModuleFileName() override { return ModuleFileOf(ThisModuleHandle()); }
    std::u16string MainModuleFileName() override { return ModuleFileOf(MainModuleHandle()); }
    // The remainder keeps the number between 0 and 32766.
    std::int32_t Random() override { return std::rand() % 32767; }
    double Now() override { return NowDateTime(); }
    // The system's formats of the current moment (Now's value is the same moment).
    std::u16string DateText(double) override { return LocaleText(true); }
    std::u16string TimeText(double) override { return LocaleText(false); }
    std::u16string CurrentDirectory() override {
        std::wstring buffer(32768, L'\0');
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        // When the buffer is too small the call returns the size it needs, which is not less than
        // the buffer's, so the second test catches a path that was not written. On success n
        // leaves out the null, and resize cuts the unused rest.
        if (n == 0 || n >= buffer.size()) return {};
        buffer.resize(n);
        return FromWide(std::wstring_view(buffer));
    }
    std::u16string SpecialFolder(std::int32_t csidl) override { return GetSpecialFolder(csidl); }
    std::u16string KnownFolder(const TGUID& folderId) override { return GetKnownFolder(folderId); }
    std::u16string EnvironmentVariable(std::u16string_view name) override {
        const std::wstring wide = ToWide(name);
        std::wstring buffer(32768, L'\0');
        const DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        // A variable that does not exist and one with an empty value both return 0 here, so the
        // caller gets an empty text for either.
        if (n == 0 || n >= buffer.size()) return {};
        buffer.resize(n);
        return FromWide(std::wstring_view(buffer));
    }
};

// Copied field by field, so nothing depends on TGUID having the memory layout of the system's
// GUID.
GUID ToSystemGuid(const TGUID& g) {
    GUID out;
    out.Data1 = g.D1;
    out.Data2 = g.D2;
    out.Data3 = g.D3;
    for (int i = 0; i < 8; ++i) out.Data4[i] = g.D4[i];
    return out;
}

}  // namespace

// A null handle stands for the main module here, so callers need not check what they pass.
std::u16string ModuleFileOf(HMODULE module) {
    std::u16string name;
    ModuleFileNameByHandle(module ? module : MainModuleHandle(), name);
    return name;
}

std::u16string DefaultGetEnvVariable(std::u16string_view name) {
    TWin32VariableSystem system;
    return ResolveDefaultVariable(name, system);
}

// An empty resolver selects DefaultGetEnvVariable; a given one replaces it completely, with no
// second look-up of names it does not know.
std::u16string ExpandEnvVars(std::u16string_view text, const TGetEnvVariableFunc& resolver) {
    if (resolver) return ExpandEnvVarsByMethod(text, resolver);
    return ExpandEnvVarsByMethod(text, [](std::u16string_view name) { return DefaultGetEnvVariable(name); });
}

// Tries the known-folder id first and turns to the csidl only when that gave no path. kNullGUID
// skips the first way and a negative csidl the second, which is how GetSpecialFolder and
// GetKnownFolder pick just one. A path that was found ends in a backslash; an empty result means
// no way worked.
std::u16string GetShellFolder(std::int32_t csidl, const TGUID& folderId) {
    using TSHGetKnownFolderPath = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
    using TSHGetFolderLocation = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, PIDLIST_ABSOLUTE*);
    using TSHGetPathFromIDListW = BOOL(WINAPI*)(PCIDLIST_ABSOLUTE, LPWSTR);
    using TSHGetMalloc = HRESULT(WINAPI*)(IMalloc**);
    const HMODULE shell = Shell32Handle();
    std::u16string path;
    if (!(folderId == kNullGUID)) {
        if (const auto getKnown = BoundProc<TSHGetKnownFolderPath>(shell, "SHGetKnownFolderPath")) {
            PWSTR text = nullptr;
            const GUID id = ToSystemGuid(folderId);
            // KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists, so a
            // caller that writes there has to create it.
            if (SUCCEEDED(getKnown(id, KF_FLAG_DONT_VERIFY, nullptr, &text)) && text) {
                path = FromWide(text);
            } else {
                DebugDumpString(u"SHGetKnownFolderPath failed: " + SysErrorMessage(GetLastError()));
            }
            // The shell allocates the text and the caller owns it; it is freed only after FromWide
            // has read it.
            if (text) SafeCoTaskMemFree(text);
        }
    }
    if (path.empty() && csidl >= 0) {
        const auto getLocation = BoundProc<TSHGetFolderLocation>(shell, "SHGetFolderLocation");
        const auto getPath = BoundProc<TSHGetPathFromIDListW>(shell, "SHGetPathFromIDListW");
        PIDLIST_ABSOLUTE list = nullptr;
        // The shell first gives the folder as an item list, which getPath then turns into a file
        // path. A missing routine leaves the path empty.
        if (getLocation && getPath && SUCCEEDED(getLocation(nullptr, csidl, nullptr, 0, &list)) && list) {
            wchar_t buffer[MAX_PATH + 1] = {};
            if (getPath(list, buffer)) path = FromWide(buffer);
            IMalloc* allocator = nullptr;
            const auto getMalloc = BoundProc<TSHGetMalloc>(shell, "SHGetMalloc");
            if (getMalloc && SUCCEEDED(getMalloc(&allocator)) && allocator) {
                // The item list belongs to this function and goes back to the shell's own
                // allocator. DidAlloc answers 1 only for a block of that allocator, and Release
                // balances the reference SHGetMalloc handed out.
                if (allocator->DidAlloc(list) == 1) allocator->Free(list);
                allocator->Release();
            }
        }
    }
    if (!path.empty()) path = AddTrailingBackslash(path);
    return path;
}

std::u16string GetSpecialFolder(std::int32_t csidl) { return GetShellFolder(csidl, kNullGUID); }
std::u16string GetKnownFolder(const TGUID& folderId) { return GetShellFolder(-1, folderId); }
std::u16string GetDocumentsFolder() { return GetShellFolder(kCSIDL_PERSONAL, kFOLDERID_Documents); }
std::u16string GetAppDataFolder() { return GetShellFolder(kCSIDL_APPDATA, kFOLDERID_RoamingAppData); }

std::u16string GetTempFolder() {
    wchar_t buffer[4096];
    const DWORD n = GetTempPathW(4096, buffer);
    // As with the current directory, a count that reaches the buffer's size means the path did not
    // fit and nothing usable was written.
    if (n == 0 || n >= 4096) return {};
    return AddTrailingBackslash(FromWide(std::wstring_view(buffer, n)));
}

std::u16string GetLibraryDataFolder() {
    return GetAppDataFolder() + std::u16string(kLibraryDataSubFolder) + u"\\";
}

// On success fileName names a file that passed the access test: the expanded original, or the same
// file name in the library's data folder. With aSubFolder, a report "a.txt" from module "app.exe"
// ends as "app.exe\a.txt" below the reports folder. On failure fileName stays expanded but is not
// redirected.
bool EnsureAccessibleFileName(std::u16string& fileName, bool aSubFolder, bool aRead) {
    fileName = ExpandEnvVars(fileName);
    const auto accessible = [aRead](std::u16string_view name) { return aRead ? CanReadFile(name) : CanWriteFile(name); };
    if (accessible(fileName)) return true;
    std::u16string folder = GetLibraryDataFolder() + std::u16string(kBugReportsFolder) + u"\\";
    // The folders are created before the test, since a file cannot be written into a folder that
    // does not exist.
    if (!ForceDirectoriesEx(folder)) return false;
    if (aSubFolder) {
        folder += ExtractFileName(ModuleFileOf(ThisModuleHandle())) + u"\\";
        if (!ForceDirectoriesEx(folder)) return false;
    }
    const std::u16string candidate = folder + ExtractFileName(fileName);
    if (!accessible(candidate)) return false;
    fileName = candidate;
    return true;
}

}  // namespace tolvane::errorreport
