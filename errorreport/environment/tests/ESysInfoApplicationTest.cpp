// The application texts of a report: display names and version texts of
// module files (the fixture libraries carry known version resources), and
// the main module's kept name.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "ESysInfo.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

std::u16string BaseNameOf(const std::u16string& path) { return path.substr(path.find_last_of(u"\\/") + 1); }

// The build tree's file as Windows names it (Wine's drive Z: is the root).
std::u16string WindowsName(const char* unixPath) {
    std::u16string name = u"Z:" + Utf8ToUtf16(unixPath);
    for (char16_t& c : name)
        if (c == u'/') c = u'\\';
    return name;
}

}  // namespace

TEST(ESysInfoApplication, DisplayNamesAndVersionTextsOfFiles) {
    struct Row { std::u16string file; std::u16string display; const char16_t* version; const char16_t* orZero; };
    const std::u16string fixture = WindowsName(MODULES_FIXTURE_DLL), zero = WindowsName(MODULES_ZERO_DLL);
    const Row rows[] = {
        {fixture, BaseNameOf(fixture) + u" - (Modules fixture | list test)", u"1.2.3.4", u"1.2.3.4"},
        {zero, BaseNameOf(zero) + u" - (Zero version)", u"", u"0.0.0.0"},
        {u"C:\\does\\not\\exist.dll", u"exist.dll", u"", u"0.0.0.0"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(GetModuleDisplayName(r.file), r.display) << Utf16ToUtf8(r.file);
        EXPECT_EQ(GetFileVersionText(r.file), r.version) << Utf16ToUtf8(r.file);
        EXPECT_EQ(GetFileVersionOrZero(r.file), r.orZero) << Utf16ToUtf8(r.file);
    }
}

TEST(ESysInfoApplication, ApplicationNameIsTheMainFileAndSurvivesARelease) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    const std::u16string exe = BaseNameOf(FromWide<wchar_t>(std::wstring_view(buffer, n)));
    const std::u16string name = GetApplicationName();
    EXPECT_EQ(name.substr(0, exe.size()), exe);
    ReleaseApplicationTexts();
    EXPECT_EQ(GetApplicationName(), name);
    // The test program has no version resource.
    EXPECT_EQ(GetApplicationVersion(), u"");
    EXPECT_EQ(GetMainModuleDescription(), u"");
}
