// The %Name% scanner and the default resolver's rules over a fixed system:
// what is replaced, what stays, what the built-in names, the CSIDL and
// known-folder names and the environment give.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ESysInfoVariables.h"
#include "Exception.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;
using tolvane::Utf16ToUtf8;

namespace {

// Answers A=1, LONG=long value, Rec=%A%, empty name "<empty>" only when asked.
std::u16string TestResolver(std::u16string_view name) {
    if (name == u"A") return u"1";
    if (name == u"LONG") return u"long value";
    if (name == u"Rec") return u"%A%";
    if (name == u"x_9") return u"ok";
    return {};
}

class TFixedSystem final : public IVariableSystem {
public:
    std::vector<std::int32_t> Csidls;
    std::vector<TGUID> Folders;
    std::u16string ThisModuleFileName() override { return u"C:\\Prog Files\\Tolvane\\Fadrel.dll"; }
    std::u16string MainModuleFileName() override { return u"D:\\Hosts\\Benchly.exe"; }
    std::int32_t Random() override { return 4711; }
    double Now() override { return 46368.5 + (3600.0 * 2 + 60 * 5 + 9) / 86400.0; }  // 2026-12-12 14:05:09
    std::u16string DateText(double) override { return u"12.12.2026"; }
    std::u16string TimeText(double) override { return u"14:05:09"; }
    std::u16string CurrentDirectory() override { return u"E:\\work\\"; }
    std::u16string SpecialFolder(std::int32_t csidl) override {
        Csidls.push_back(csidl);
        return csidl == 5 ? u"C:\\Users\\u\\Documents\\" : u"";
    }
    std::u16string KnownFolder(const TGUID& id) override {
        Folders.push_back(id);
        return id == kFOLDERID_RoamingAppData ? u"C:\\Users\\u\\AppData\\Roaming\\" : u"";
    }
    std::u16string EnvironmentVariable(std::u16string_view name) override {
        static const std::map<std::u16string, std::u16string> env{{u"PATH", u"C:\\bin"},
                                                                   {u"FOLDERID_Nothing", u"env-nothing"}};
        const auto it = env.find(std::u16string(name));
        return it == env.end() ? u"" : it->second;
    }
};

}  // namespace

TEST(ExpandEnvVars, ReplacesWhatClosesAndLeavesTheRest) {
    struct Case {
        const char16_t* text;
        const char16_t* expanded;
    };
    const Case cases[] = {
        {u"", u""},
        {u"plain", u"plain"},
        {u"%A%", u"1"},
        {u"a%A%b%A%c", u"a1b1c"},
        {u"%%", u""},                       // an empty name, unknown: both signs go
        {u"x%%y", u"xy"},
        {u"100%", u"100%"},                 // a single sign at the end stays
        {u"50% off", u"50% off"},           // a blank stops the name
        {u"%A", u"%A"},                     // the name runs to the end
        {u"%A%%", u"1%"},
        {u"%a.b%", u"%a.b%"},               // "." is no name character
        {u"%Rec%", u"%A%"},                 // a value is not scanned again
        {u"%LONG%-%A%", u"long value-1"},
        {u"%unknown%!", u"!"},
        {u"%x_9%", u"ok"},
        {u"% %A%", u"% 1"},
        {u"%A%%A%", u"11"},
        {u"%%A%", u"A%"},                   // "%%" is an empty name, then "A%" stays
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(ExpandEnvVarsByMethod(c.text, TestResolver)), Utf16ToUtf8(c.expanded)) << Utf16ToUtf8(c.text);
}

TEST(ExpandEnvVars, AsksForEachNameInOrderIncludingTheEmptyOne) {
    std::vector<std::u16string> asked;
    ExpandEnvVarsByMethod(u"%one%%%x%two%", [&](std::u16string_view n) {
        asked.emplace_back(n);
        return std::u16string();
    });
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], u"one");
    EXPECT_EQ(asked[1], u"");
    EXPECT_EQ(asked[2], u"two");
}

TEST(ExpandEnvVars, WithoutResolverIsAnAssertionFailure) {
    EXPECT_THROW(ExpandEnvVarsByMethod(u"%A%", TGetEnvVariableFunc{}), tolvane::EAssertionFailed);
}

TEST(DefaultVariables, BuiltInNamesFoldersAndEnvironment) {
    TFixedSystem system;
    struct Case {
        const char16_t* name;
        const char16_t* value;
    };
    const Case cases[] = {
        {u"_ThisModulePath", u"C:\\Prog Files\\Tolvane"},
        {u"_thismodulename", u"Fadrel.dll"},
        {u"_MainModulePath", u"D:\\Hosts"},
        {u"_MAINMODULENAME", u"Benchly.exe"},
        {u"Random", u"4711"},
        {u"date", u"12.12.2026"},
        {u"Time", u"14:05:09"},
        {u"DateFmt", u"20261212"},
        {u"TimeFmt", u"140509"},
        {u"CD", u"E:\\work"},
        {u"_LineBreak", u"\r\n"},
        {u"CSIDL_5", u"C:\\Users\\u\\Documents\\"},
        {u"CSIDL_PERSONAL", u"C:\\Users\\u\\Documents\\"},
        {u"csidl_personal", u"C:\\Users\\u\\Documents\\"},
        {u"CSIDL_MYDOCUMENTS", u"C:\\Users\\u\\Documents\\"},
        {u"CSIDL_NOSUCH", u""},
        {u"FOLDERID_RoamingAppData", u"C:\\Users\\u\\AppData\\Roaming\\"},
        {u"folderid_roamingappdata", u"C:\\Users\\u\\AppData\\Roaming\\"},
        {u"FOLDERID_{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}", u"C:\\Users\\u\\AppData\\Roaming\\"},
        {u"FOLDERID_{3eb685db-65f9-4cf6-a03a-e3ef65729f3d}", u"C:\\Users\\u\\AppData\\Roaming\\"},
        {u"FOLDERID_Nothing", u"env-nothing"},  // not a known folder: the environment
        {u"PATH", u"C:\\bin"},
        {u"path", u""},                          // the fixed environment is case-sensitive
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(ResolveDefaultVariable(c.name, system)), Utf16ToUtf8(c.value)) << Utf16ToUtf8(c.name);
}

TEST(DefaultVariables, MalformedGuidInBracesIsLookedUpByName) {
    TFixedSystem system;
    // 38 characters in braces, not a GUID: no known folder of that name.
    EXPECT_EQ(ResolveDefaultVariable(u"FOLDERID_{3EB685DB-65F9-4CF6-A03A-E3EF65729FXX}", system), u"");
    EXPECT_TRUE(system.Folders.empty());
    // A well-formed unknown GUID is asked for as it stands.
    ResolveDefaultVariable(u"FOLDERID_{00000000-0000-0000-0000-000000000001}", system);
    ASSERT_EQ(system.Folders.size(), 1u);
    EXPECT_EQ(GuidToText(system.Folders[0]), u"{00000000-0000-0000-0000-000000000001}");
    // CSIDL numbers go to the system as numbers.
    ResolveDefaultVariable(u"CSIDL_62", system);
    ResolveDefaultVariable(u"CSIDL_PROFILES", system);
    ASSERT_EQ(system.Csidls.size(), 2u);
    EXPECT_EQ(system.Csidls[0], 62);
    EXPECT_EQ(system.Csidls[1], 0x3E);
}

TEST(DefaultVariables, GuidTextRoundTripsAndRejectsBadForms) {
    const char16_t* bad[] = {u"", u"{}", u"3EB685DB-65F9-4CF6-A03A-E3EF65729F3D",
                             u"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D",
                             u"{3EB685DB+65F9-4CF6-A03A-E3EF65729F3D}", u"{3EB685DB-65F9-4CF6-A03AE-3EF65729F3D}",
                             u"{3EB685DG-65F9-4CF6-A03A-E3EF65729F3D}"};
    for (const char16_t* b : bad) EXPECT_TRUE(GuidFromText(b) == kNullGUID) << Utf16ToUtf8(b);
    for (const auto& row : kKnownFolderNames) EXPECT_TRUE(GuidFromText(GuidToText(row.Value)) == row.Value);
    EXPECT_TRUE(GuidFromText(u"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}") == kFOLDERID_Documents);
}
