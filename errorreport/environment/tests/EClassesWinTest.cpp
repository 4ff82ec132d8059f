// The options' Win32 side under Windows: the list order against
// CompareStringW over every option key, the module-memory stream over real
// memory, the plain Win32 answers of the options' system questions and the
// passwords kept for the user.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "EClassesOptions.h"
#include "EClassesWin.h"
#include "EConfigWin.h"
#include "ELowLevel.h"
#include "EStrConsts.h"
#include "SealedPassword.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

class LowLevelUnits : public ::testing::Environment {
public:
    void SetUp() override { ELowLevelStart(); }
    void TearDown() override { ELowLevelStop(); }
};
const auto* const gUnits = ::testing::AddGlobalTestEnvironment(new LowLevelUnits);

int SystemOrder(const std::u16string& a, const std::u16string& b) {
    const std::wstring wa = ToWide(a), wb = ToWide(b);
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                          static_cast<int>(wb.size())) - 2;
}

// Every key the options store: the option table, the customised texts in
// both forms, the filters' keys, the run-time keys; each also as the start
// of a text line.
std::vector<std::u16string> EveryKey() {
    std::vector<std::u16string> keys;
    for (const auto& d : OptionTable())
        if (!d.Key.empty()) keys.emplace_back(d.Key);
    for (auto name : kMessageTypeNames) {
        keys.emplace_back(name);
        keys.push_back(u"Count " + std::u16string(name));
        keys.push_back(std::u16string(name) + u"0");
    }
    for (int i : {0, 1, 2, 9, 10, 11, 19, 100}) {
        for (auto field : {u"Active", u"Type", u"Message", u"Handled", u"Dialog", u"Handler", u"Action", u"Module",
                           u"Unit", u"Class", u"Routine", u"Context", u"URL", u"BugID", u"Properties"})
            keys.push_back(u"Filters_" + Utf8ToUtf16(std::to_string(i)) + u"_" + field);
    }
    for (auto key : {u"FiltersCount", u"Count", u"EmberLog Version", u"loHide", u"HTMLLayout Count", u"HTMLLine0",
                     u"_AutoCrash", u"_BugID", u"_ParentWnd", u"_EL_MachineID", u"Act1", u"T1", u"NM1", u"M0100", u"Z1",
                     u"don't", u"re-read", u"a-b", u"ab", u"a'b"})
        keys.emplace_back(key);
    const std::size_t n = keys.size();
    for (std::size_t i = 0; i < n; ++i) keys.push_back(keys[i] + u"=1");
    return keys;
}

}  // namespace

TEST(ListOrderWin, EqualsCompareStringWOverEveryKey) {
    BuildMessageTable();
    const auto keys = EveryKey();
    int mismatches = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < keys.size(); ++j) {
            const int ours = CompareListText(keys[i], keys[j]);
            const int system = SystemOrder(keys[i], keys[j]);
            if (ours != system && ++mismatches <= 20)
                ADD_FAILURE() << Utf16ToUtf8(keys[i]) << " vs " << Utf16ToUtf8(keys[j]) << ": ours " << ours
                              << ", CompareStringW " << system;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ModuleStreamWin, SecureReadOverReservedPagesAndTheProgramImage) {
    void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    auto stream = OpenModuleStream(static_cast<HMODULE>(reserved), 0);
    EXPECT_EQ(stream->Size(), 0x7FFFFFFF);  // no module there
    std::uint8_t buffer[16];
    std::memset(buffer, 0xCC, sizeof buffer);
    EXPECT_FALSE(stream->SecureRead(buffer, sizeof buffer));
    for (auto b : buffer) EXPECT_EQ(b, 0);
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), 0);
    VirtualFree(reserved, 0, MEM_RELEASE);

    auto image = OpenModuleStream(GetModuleHandleW(nullptr), 0);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &data));
    EXPECT_EQ(image->Size(), static_cast<std::int64_t>(data.nFileSizeLow));
    char mz[2] = {};
    EXPECT_TRUE(image->SecureRead(mz, 2));
    EXPECT_EQ(std::string(mz, 2), "MZ");
}

TEST(OptionsEnvironmentWin, AnswersFromWindows) {
    BuildMessageTable();
    InstallWin32OptionsEnvironment();
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::u16string exeName = FromWide(exe);
    exeName = exeName.substr(exeName.find_last_of(u'\\') + 1);

    auto options = CreateObject<TEmberModuleOptions>(exeName);
    EXPECT_EQ(options->ModuleHandle(), reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
    EXPECT_EQ(options->GetString(u"OverrideComputerName"), FromWide(computer));
    EXPECT_FALSE(options->GetString(u"OverrideUserName").empty());
    const std::u16string expanded = options->ExpandVariables(u"%_ThisModuleName%|%_LineBreak%");
    EXPECT_EQ(expanded, exeName + u"|\r\n");
    EXPECT_TRUE(OptionsEnvironment().AppDataFolder().ends_with(u"\\"));
    SetOptionsEnvironment(nullptr);
}

TEST(OptionsEnvironmentWin, KeptPasswordsAreReadOnlyInTheirSealedForm) {
    // A key of this test's own: other test programs use the facility's keys
    // in the same Wine prefix.
    const std::u16string key = u"Software\\Tolvane\\EClassesWinTest";
    RegDeleteTreeW(HKEY_CURRENT_USER, ToWide(key).c_str());
    SetConfigStorage(true, u"\\" + key);
    InstallWin32OptionsEnvironment();
    IOptionsEnvironment& env = OptionsEnvironment();

    const std::u16string sealed = errorreport::testing::SealForUser(u"Geheim \u20ac 42");
    ASSERT_FALSE(sealed.empty());
    WriteConfigString(kPasswordsSection, u"ZipPassword", sealed);
    EXPECT_EQ(env.StoredPassword(u"ZipPassword").Text, u"Geheim \u20ac 42");
    EXPECT_FALSE(env.StoredPassword(u"ZipPassword").Unreadable);
    EXPECT_EQ(env.StoredPassword(u"SMTPPassword").Text, u"");  // none kept
    EXPECT_FALSE(env.StoredPassword(u"SMTPPassword").Unreadable);
    WriteConfigString(kPasswordsSection, u"SMTPPassword", errorreport::testing::SealForUser(u""));
    EXPECT_EQ(env.StoredPassword(u"SMTPPassword").Text, u"");
    EXPECT_FALSE(env.StoredPassword(u"SMTPPassword").Unreadable);  // an empty password, sealed

    // The options of a module take the kept password for an empty secret.
    auto options = CreateObject<TEmberModuleOptions>(u"");
    EXPECT_EQ(options->GetString(u"ZipPassword"), u"Geheim \u20ac 42");

    // A password in the clear, a damaged or cut blob, text that is not
    // hexadecimal, an empty value (no sealed empty password): nothing is read, and the options know that a password
    // was kept that cannot be used.
    std::u16string damaged = sealed;
    damaged[damaged.size() - 10] = damaged[damaged.size() - 10] == u'0' ? u'1' : u'0';
    for (const std::u16string& stored : {std::u16string(u"Geheim 42"), damaged, sealed.substr(0, sealed.size() - 2),
                                         sealed.substr(0, sealed.size() - 1), u"zz" + sealed.substr(2),
                                         std::u16string()}) {
        WriteConfigString(kPasswordsSection, u"ZipPassword", stored);
        EXPECT_EQ(env.StoredPassword(u"ZipPassword").Text, u"") << Utf16ToUtf8(stored.substr(0, 40));
        EXPECT_TRUE(env.StoredPassword(u"ZipPassword").Unreadable) << Utf16ToUtf8(stored.substr(0, 40));
        EXPECT_EQ(options->GetString(u"ZipPassword"), u"");
        EXPECT_TRUE(options->KeptPasswordUnreadable(u"ZipPassword"));
    }
    WriteConfigString(kPasswordsSection, u"ZipPassword", sealed);
    EXPECT_FALSE(options->KeptPasswordUnreadable(u"ZipPassword"));

    SetOptionsEnvironment(nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, ToWide(key).c_str());
    EConfigStart();
}
