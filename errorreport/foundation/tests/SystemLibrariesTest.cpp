// The system libraries of the facility in a real process: fixed names load
// from the system folder even when a library of that name is planted in the
// program's and the current folder; a missing library gives 0 without a box
// and is tried again; the debug-help path never loads from the current
// folder. This program runs from a folder of its own.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "EDLLs.h"

namespace {

using namespace tolvane::errorreport;

std::wstring Folder(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

std::wstring SystemFolder() {
    wchar_t path[MAX_PATH];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path, n) + L"\\";
}

// The planted library sits next to this program as planted.dll (built so).
class Planted : public testing::Test {
protected:
    void SetUp() override {
        program_ = Folder(ModulePath(nullptr));
        const std::wstring planted = program_ + L"planted.dll";
        ASSERT_NE(GetFileAttributesW(planted.c_str()), INVALID_FILE_ATTRIBUTES);
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        current_ = std::wstring(temp) + L"tolvane_planted_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(current_.c_str(), nullptr);
        for (const std::wstring& folder : {program_, current_})
            ASSERT_TRUE(CopyFileW(planted.c_str(), (folder + L"psapi.dll").c_str(), FALSE));
        CopyFileW(planted.c_str(), (current_ + L"plantdbg.dll").c_str(), FALSE);
        GetCurrentDirectoryW(MAX_PATH, temp);
        previousCurrent_ = temp;
        SetCurrentDirectoryW(current_.c_str());
    }
    void TearDown() override {
        SetCurrentDirectoryW(previousCurrent_.c_str());
        DeleteFileW((program_ + L"psapi.dll").c_str());
        DeleteFileW((current_ + L"psapi.dll").c_str());
        DeleteFileW((current_ + L"plantdbg.dll").c_str());
        RemoveDirectoryW(current_.c_str());
    }
    std::wstring program_, current_, previousCurrent_;
};

TEST_F(Planted, AFixedNameLoadsFromTheSystemFolderOnly) {
    const HMODULE psapi = PsApiHandle();
    ASSERT_NE(psapi, nullptr);
    EXPECT_EQ(GetProcAddress(psapi, "PlantedLibraryMarker"), nullptr);
    EXPECT_EQ(Lower(Folder(ModulePath(psapi))), Lower(SystemFolder()));
    EXPECT_EQ(GetModuleHandleW((program_ + L"psapi.dll").c_str()), nullptr);
    EXPECT_EQ(GetModuleHandleW((current_ + L"psapi.dll").c_str()), nullptr);
    EXPECT_EQ(PsApiHandle(), psapi);  // cached
}

TEST_F(Planted, ARelativeDebugHelpPathNeverLoadsFromTheCurrentFolder) {
    SetDbgHelpPath(u"plantdbg.dll");  // only in the current folder
    EXPECT_EQ(DbgHelpHandle(), nullptr);
    SetDbgHelpPath(u".\\plantdbg.dll");
    EXPECT_EQ(DbgHelpHandle(), nullptr);
    EXPECT_EQ(GetModuleHandleW((current_ + L"plantdbg.dll").c_str()), nullptr);
    // Given in full, the configured library loads.
    const std::wstring full = current_ + L"plantdbg.dll";
    SetDbgHelpPath(std::u16string(full.begin(), full.end()));
    const HMODULE loaded = DbgHelpHandle();
    EXPECT_NE(loaded, nullptr);
    EXPECT_NE(GetProcAddress(loaded, "PlantedLibraryMarker"), nullptr);
    FreeLibrary(loaded);
    SetDbgHelpPath(u"");
}

// Runs this program again for one test, with riched20 disabled for this
// program in Wine's loader (an application default in the registry, read
// when a process starts): "RICHED20.DLL" is then missing for that process.
DWORD RunWithoutRichEdit(const wchar_t* filter) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path(self, n);
    const std::wstring key = L"Software\\Wine\\AppDefaults\\" + path.substr(path.find_last_of(L"\\/") + 1) +
                             L"\\DllOverrides";
    HKEY overrides;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &overrides, nullptr))
        return 998;
    RegSetValueExW(overrides, L"riched20", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    RegCloseKey(overrides);
    SetEnvironmentVariableW(L"TOLVANE_RICHEDIT_MISSING", L"1");
    std::wstring command = L"\"" + path + L"\" --gtest_filter=" + filter;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD code = 999;
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    SetEnvironmentVariableW(L"TOLVANE_RICHEDIT_MISSING", nullptr);
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    return code;
}

TEST(SystemLibraries, AMissingLibraryGivesNilWithoutABoxAndIsTriedAgain) {
    if (!GetEnvironmentVariableW(L"TOLVANE_RICHEDIT_MISSING", nullptr, 0)) {
        EXPECT_EQ(RunWithoutRichEdit(L"SystemLibraries.AMissingLibraryGivesNilWithoutABoxAndIsTriedAgain"), 0u);
        return;
    }
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SetLastError(0);
        EXPECT_EQ(RichTextLibHandle(), nullptr);
        EXPECT_NE(GetLastError(), 0u) << "attempt " << attempt;  // it was tried again
        const UINT now = SetErrorMode(0);
        SetErrorMode(now);
        EXPECT_EQ(now, mode);  // the quiet error mode was only for the load
    }
}

TEST(SystemLibraries, TheNamedHandlesAndCom) {
    EXPECT_EQ(Kernel32Handle(), GetModuleHandleW(L"kernel32.dll"));
    EXPECT_EQ(NtDllHandle(), GetModuleHandleW(L"ntdll.dll"));
    EXPECT_NE(Ole32Handle(), nullptr);
    EXPECT_EQ(DbgHelpHandle(), nullptr);  // no path configured
    const HRESULT plain = SafeCoInitializeEx(nullptr, static_cast<DWORD>(-1));
    EXPECT_TRUE(SUCCEEDED(plain));
    // Plain CoInitialize is the single-threaded model: asking for the
    // multithreaded one now is a change of mode.
    EXPECT_EQ(SafeCoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    SafeCoUninitialize();
}

}  // namespace
