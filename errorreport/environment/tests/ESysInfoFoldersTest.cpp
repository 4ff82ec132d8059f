// Variables and special folders under Wine: the folders agree with the
// variables Wine's environment carries, CSIDL and known-folder names reach
// the same folder, and a report file that cannot be written moves into the
// library's own folder below the application data.
#include <gtest/gtest.h>
#include <windows.h>

#include "ESysInfo.h"
#include "ETools.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;
using tolvane::Utf16ToUtf8;

namespace {

std::u16string Env(const wchar_t* name) {
    wchar_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
    return n && n < 4096 ? tolvane::FromWide(std::wstring_view(buffer, n)) : std::u16string();
}

std::u16string ExeName() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return ExtractFileName(tolvane::FromWide(exe));
}

}  // namespace

TEST(SpecialFolders, AgreeWithTheEnvironmentOfTheSession) {
    const std::u16string appData = Env(L"APPDATA");
    ASSERT_FALSE(appData.empty());
    EXPECT_EQ(Utf16ToUtf8(GetAppDataFolder()), Utf16ToUtf8(AddTrailingBackslash(appData)));
    EXPECT_EQ(Utf16ToUtf8(GetSpecialFolder(26)), Utf16ToUtf8(GetAppDataFolder()));
    EXPECT_EQ(Utf16ToUtf8(GetKnownFolder(kFOLDERID_RoamingAppData)), Utf16ToUtf8(GetAppDataFolder()));
    EXPECT_EQ(Utf16ToUtf8(GetLibraryDataFolder()), Utf16ToUtf8(AddTrailingBackslash(appData) + u"RudaveRiz u.r.i\\EmberLog\\"));
    EXPECT_EQ(Utf16ToUtf8(GetTempFolder()), Utf16ToUtf8(AddTrailingBackslash(Env(L"TEMP"))));
    EXPECT_EQ(Utf16ToUtf8(GetSpecialFolder(0x24)), Utf16ToUtf8(AddTrailingBackslash(Env(L"windir"))));
    // The three spellings of the Documents folder agree.
    const std::u16string docs = GetDocumentsFolder();
    EXPECT_FALSE(docs.empty());
    for (const char16_t* text : {u"%CSIDL_5%", u"%CSIDL_PERSONAL%", u"%csidl_personal%", u"%FOLDERID_Documents%"})
        EXPECT_EQ(Utf16ToUtf8(ExpandEnvVars(text)), Utf16ToUtf8(docs)) << Utf16ToUtf8(text);
    // Braces are no name characters: a GUID reaches the resolver only when asked directly.
    EXPECT_EQ(Utf16ToUtf8(DefaultGetEnvVariable(u"FOLDERID_{FDD39AD0-238F-46AF-ADB4-6C85480369C7}")), Utf16ToUtf8(docs));
    EXPECT_EQ(Utf16ToUtf8(ExpandEnvVars(u"%FOLDERID_{FDD39AD0-238F-46AF-ADB4-6C85480369C7}%")),
              "%FOLDERID_{FDD39AD0-238F-46AF-ADB4-6C85480369C7}%");
}

TEST(SpecialFolders, VariablesOfTheDefaultResolver) {
    wchar_t cd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cd);
    EXPECT_EQ(Utf16ToUtf8(ExpandEnvVars(u"%CD%\\")), Utf16ToUtf8(AddTrailingBackslash(tolvane::FromWide(cd))));
    EXPECT_EQ(Utf16ToUtf8(ExpandEnvVars(u"[%_MainModuleName%][%_ThisModuleName%]")),
              Utf16ToUtf8(u"[" + ExeName() + u"][" + ExeName() + u"]"));
    EXPECT_EQ(Utf16ToUtf8(ExpandEnvVars(u"%windir%")), Utf16ToUtf8(Env(L"windir")));
    const std::u16string stamp = ExpandEnvVars(u"%DateFmt%%TimeFmt%");
    ASSERT_EQ(stamp.size(), 14u);
    SYSTEMTIME t;
    GetLocalTime(&t);
    EXPECT_EQ(std::stoi(Utf16ToUtf8(stamp.substr(0, 4))), t.wYear);
    const int random = std::stoi(Utf16ToUtf8(ExpandEnvVars(u"%Random%")));
    EXPECT_GE(random, 0);
    EXPECT_LE(random, 32766);
    // A custom resolver replaces the default one.
    EXPECT_EQ(ExpandEnvVars(u"%x%", [](std::u16string_view) { return std::u16string(u"y"); }), u"y");
}

TEST(EnsureAccessibleFileName, KeepsWritableNamesAndMovesTheOthers) {
    const std::u16string reports = GetLibraryDataFolder() + u"Bug Reports\\";

    // Writable: expanded, kept.
    std::u16string name = u"%TEMP%\\tolvane-ensure.el";
    EXPECT_TRUE(EnsureAccessibleFileName(name, false, false));
    EXPECT_EQ(Utf16ToUtf8(name), Utf16ToUtf8(AddTrailingBackslash(Env(L"TEMP")) + u"tolvane-ensure.el"));
    EXPECT_EQ(GetFileAttributesW(tolvane::ToWide(name).c_str()), INVALID_FILE_ATTRIBUTES);  // no file left behind

    // A folder that does not exist cannot take the file: the report folder does.
    name = u"Q:\\no such folder\\report.el";
    EXPECT_TRUE(EnsureAccessibleFileName(name, false, false));
    EXPECT_EQ(Utf16ToUtf8(name), Utf16ToUtf8(reports + u"report.el"));
    name = u"Q:\\no such folder\\report.el";
    EXPECT_TRUE(EnsureAccessibleFileName(name, true, false));
    EXPECT_EQ(Utf16ToUtf8(name), Utf16ToUtf8(reports + ExeName() + u"\\report.el"));
    EXPECT_NE(GetFileAttributesW(tolvane::ToWide(reports + ExeName()).c_str()), INVALID_FILE_ATTRIBUTES);

    // Reading: a file that exists nowhere stays where it was asked for, expanded.
    name = u"%TEMP%\\tolvane-missing-%_LineBreak%.el";
    EXPECT_FALSE(EnsureAccessibleFileName(name, false, true));
    EXPECT_EQ(Utf16ToUtf8(name), Utf16ToUtf8(AddTrailingBackslash(Env(L"TEMP")) + u"tolvane-missing-\r\n.el"));

    // Reading a file that exists only in the report folder finds it there.
    const std::u16string stored = reports + u"stored.el";
    HANDLE f = CreateFileW(tolvane::ToWide(stored).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    name = u"Q:\\elsewhere\\stored.el";
    EXPECT_TRUE(EnsureAccessibleFileName(name, false, true));
    EXPECT_EQ(Utf16ToUtf8(name), Utf16ToUtf8(stored));
    DeleteFileW(tolvane::ToWide(stored).c_str());
}
