// The facility's bootstrap in a program without a data block: it ends up
// not started, with no hooks and empty leak options; its debug-help library
// comes from the user's registry only as a full path; the leak options it
// hands on; the manager's mode from the options.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "EBase.h"
#include "EConfigWin.h"
#include "EDLLs.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerWin.h"
#include "EMemLeaks.h"
#include "EModules.h"
#include "EResLeaksLists.h"
#include "EThreadsManager.h"
#include "ExceptionLog7Bootstrap.h"
#include "ManagerTestUnits.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kBootstrapUnits[] = {kEExceptionHookUnit, kExceptionLog7Unit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kManagerTestUnits, kBootstrapUnits);
// Priority 101 has this object built before globals of default priority, so the joined units are
// already running when such a global or a test uses them; it is likewise destroyed after those
// globals.
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

// The options of this module from here on (the bootstrap ran without);
// the module list keeps what it was once given until its end.
TEmberModuleOptions* gOptions = nullptr;
// Answers for this module alone, and with null until gOptions is set, so installing the hook
// before the options exist would yield no options.
TEmberModuleOptions* TestModuleOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

// Keeps the trailing separator so a file name can be appended directly: "C:\t\a.exe" has its last
// separator at 4, and substr(0, 5) gives "C:\t\". With no separator, npos + 1 wraps to 0 and the
// result is empty.
std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

// Copies unit by unit; wchar_t has 16 bits on Windows, so surrogate pairs pass through unchanged.
std::u16string U16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

TEST(Bootstrap, AProgramWithoutDataBlockIsNotStartedButItsLeakChecksAreConfiguredEmpty) {
    EXPECT_FALSE(IsBootstrapStarted());
    EXPECT_FALSE(ExceptionHooksInstalled());
    EXPECT_EQ(LeakOptions(), TLeakOptions{});
    EXPECT_EQ(ResLeaksOptions(), TLeakOptions{});
    // Its stop step has nothing to undo.
    ExceptionLog7Stop();
    EXPECT_FALSE(ExceptionHooksInstalled());
    // Pairs the explicit stop above with a start, so the cases after this one do not run with the
    // unit stopped.
    ExceptionLog7Start();
}

// A library planted in a folder of its own, a current folder there, and the
// registry value "DbgHelpPath" under the facility's key for one case.
class DebugHelpFromRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test programs running at the same time out of one another's folder.
        // GetTempPathW returns a path that ends in a backslash, so the name can follow at once.
        folder_ = std::wstring(temp) + L"bootstrap_plant_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(folder_.c_str(), nullptr);
        CreateDirectoryW((folder_ + L"sub").c_str(), nullptr);
        // One copy lies below the current folder and a second one in it, so the bare, dot-relative
        // and folder-relative names in the refusal cases do lead to a real library.
        planted_ = folder_ + L"sub\\plantdbg.dll";
        ASSERT_TRUE(CopyFileW((ProgramFolder() + L"host_interface_probe.dll").c_str(), planted_.c_str(), FALSE));
        ASSERT_TRUE(CopyFileW((ProgramFolder() + L"host_interface_probe.dll").c_str(), (folder_ + L"plantdbg.dll").c_str(), FALSE));
        // Must be read before the current folder changes, as TearDown returns to it; the temp
        // buffer is free for reuse because folder_ holds its own copy.
        GetCurrentDirectoryW(MAX_PATH, temp);
        previousCurrent_ = temp;
        SetCurrentDirectoryW(folder_.c_str());
        options_ = CreateObject<TEmberModuleOptions>(u"ExceptionLog7WinTest");
        SetDbgHelpPath(u"");
    }
    void TearDown() override {
        SetDbgHelpPath(u"");
        // The value lives in the user's registry beyond this process, so it has to go, or the next
        // case or run would start with it.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\VazideZuz\\EmberLog\\7.0", L"DbgHelpPath");
        SetCurrentDirectoryW(previousCurrent_.c_str());
    }
    std::wstring folder_, planted_, previousCurrent_;
    TOwned<TEmberModuleOptions> options_;
};

TEST_F(DebugHelpFromRegistry, OnlyAFullPathIsTaken) {
    // The drive-relative case takes the first two characters of folder_, for example "C:", and
    // gives "C:plantdbg.dll", which Windows resolves against the current folder of that drive.
    struct TCase {
        const char* name;
        std::wstring value;
    } const refused[] = {
        {"bare name in the current folder", L"plantdbg.dll"},
        {"relative to the current folder", L".\\plantdbg.dll"},
        {"folder relative to the current folder", L"sub\\plantdbg.dll"},
        {"root of the current drive", L"\\plantdbg.dll"},
        {"drive-relative", folder_.substr(0, 2) + L"plantdbg.dll"},
    };
    for (const TCase& c : refused) {
        // A path set earlier wins over the registry, so without this reset a value wrongly taken
        // in one case would also spoil the next ones.
        SetDbgHelpPath(u"");
        WriteRegistryValue(HKEY_CURRENT_USER, kEmberLogRegistryKey, u"DbgHelpPath", U16(c.value));
        ConfigureDebugHelp(*options_);
        EXPECT_EQ(DbgHelpPath(), u"") << c.name;
        // An empty path alone would not prove that nothing was loaded, so both planted copies are
        // looked up by full path as well.
        EXPECT_EQ(GetModuleHandleW((folder_ + L"plantdbg.dll").c_str()), nullptr) << c.name;
        EXPECT_EQ(GetModuleHandleW(planted_.c_str()), nullptr) << c.name;
    }

    SetDbgHelpPath(u"");
    WriteRegistryValue(HKEY_CURRENT_USER, kEmberLogRegistryKey, u"DbgHelpPath", U16(planted_));
    ConfigureDebugHelp(*options_);
    EXPECT_EQ(DbgHelpPath(), U16(planted_));
    // GetModuleHandleW finds a module but never loads one, so a non-null result means the library
    // was already mapped by this point.
    const HMODULE loaded = GetModuleHandleW(planted_.c_str());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(DbgHelpHandle(), loaded);
    EXPECT_NE(GetProcAddress(loaded, "ProbeAttach"), nullptr);
}

// Shows the precedence: a path already set beats the option, and the option beats the registry.
// The registry value and the option both stay in place for the second call, so only the preset
// path can explain its result.
TEST_F(DebugHelpFromRegistry, TheOptionAndAPathSetBeforeComeFirst) {
    WriteRegistryValue(HKEY_CURRENT_USER, kEmberLogRegistryKey, u"DbgHelpPath", u"C:\\registry\\dbghelp.dll");
    options_->SetString(u"DbgHelpDLL", u"C:\\option\\dbghelp.dll");
    ConfigureDebugHelp(*options_);
    EXPECT_EQ(DbgHelpPath(), u"C:\\option\\dbghelp.dll");
    SetDbgHelpPath(u"C:\\before\\dbghelp.dll");
    ConfigureDebugHelp(*options_);
    EXPECT_EQ(DbgHelpPath(), u"C:\\before\\dbghelp.dll");
}

TEST(BootstrapLeaks, TheSetFollowsStartOptionsAndThreadState) {
    TOwned<TEmberModuleOptions> options = CreateObject<TEmberModuleOptions>(u"ExceptionLog7WinTest");
    // Clears the whole set first, so that defaults cannot add bits to the exact byte values
    // expected below.
    for (std::u16string_view element : kLeakCheckElements) options->SetBool(element, false);
    options->SetBool(u"loCatchLeaks", true);
    options->SetBool(u"loRAWTracing", true);
    options->SetBool(u"loShareMM", true);
    options->SetBool(u"loAttemptToUseSharedMM", true);
    MarkHandlingStarted();
    SetHandlingActive(true);
    struct TCase {
        const char* name;
        bool started;
        bool withOptions;
        bool threadActive;
        // Expected set bytes, lowest elements first. The four options switched on give bits 0 and
        // 7 of byte 0, bit 0 of byte 1 and bit 1 of byte 2; an inactive thread keeps just 0x80 and
        // 0x01, the two sharing options.
        std::uint8_t byte0, byte1, byte2;
    } const cases[] = {
        {"not started", false, true, true, 0, 0, 0},
        {"no options", true, false, true, 0, 0, 0},
        {"active thread: every option", true, true, true, 0x81, 0x01, 0x02},
        {"inactive thread: the two sharing bits", true, true, false, 0x80, 0x01, 0},
    };
    for (const TCase& c : cases) {
        SetHandlingActiveInThread(0, c.threadActive);
        const TLeakOptions set = BootstrapLeakOptions(c.started, c.withOptions ? options.get() : nullptr);
        // Handling is switched back on right after the call, so the inactive case affects nothing
        // but the set it computes.
        SetHandlingActiveInThread(0, true);
        TLeakOptions expected;
        expected.Bytes[0] = c.byte0;
        expected.Bytes[1] = c.byte1;
        expected.Bytes[2] = c.byte2;
        EXPECT_EQ(set, expected) << c.name;
    }
    SetHandlingActive(false);
}

TEST(BootstrapMode, DeferredCallStacksFollowTheOption) {
    TExceptionManager* manager = GetExceptionManager();
    ASSERT_NE(manager, nullptr);
    // Ownership is released here because the module list holds on to the options past the end of
    // this test; an owning local would leave it with a dangling pointer.
    TEmberModuleOptions* options = CreateObject<TEmberModuleOptions>(u"ExceptionLog7WinTest").release();
    gOptions = options;
    ModuleOptionsHook.store(&TestModuleOptions);
    // Going false, true, false covers both changes, so a mode that could be switched on but not
    // off again would fail.
    for (const bool deferred : {false, true, false}) {
        options->WriteOptionBool(u"DeferredCallStacks", deferred);
        SetExceptionMode(manager);
        EXPECT_EQ(manager->DeferredCallStacks(), deferred);
        EXPECT_NE(manager->Mode(), TExceptionNotifyMode::emUnknown);
    }
    // A null manager must be accepted; the check is simply that the call returns.
    SetExceptionMode(nullptr);
}

}  // namespace
