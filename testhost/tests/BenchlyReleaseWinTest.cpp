// The test host's release of the facility in process: with its profile
// selected, the process-wide module list hooks the loading of libraries and
// refreshes itself once after a new module, never for one already loaded
// nor under the loader lock, and leaves the caller a failing load's last
// error; and names of the
// "_Z" form stay as they are (the converter's release unmangles them).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "EHook.h"
#include "ELowLevel.h"
#include "EModules.h"
#include "EReleaseProfile.h"
#include "EUnmangling.h"

using namespace tolvane::errorreport;

namespace {

std::wstring FromBuildPath(const char* unixPath) {
    std::wstring p = L"Z:";
    for (const char* c = unixPath; *c; ++c) p.push_back(*c == '/' ? L'\\' : wchar_t(*c));
    return p;
}

class BenchlyReleaseWin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SelectReleaseProfile(kTestHostRelease);
        ELowLevelStart();
        EHookStart();
    }
};

TEST_F(BenchlyReleaseWin, LoadingANewLibraryRefreshesTheModuleListOnceAndAKnownOneNot) {
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    const std::wstring fixture = FromBuildPath(MODULES_FIXTURE_DLL);
    ASSERT_EQ(GetModuleHandleW(fixture.c_str()), nullptr);
    const std::uint32_t before = ModulesRefreshedOnLoad();

    const HMODULE loaded = LoadLibraryW(fixture.c_str());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(ModulesRefreshedOnLoad(), before + 1);
    // The list knows the module without being asked to look.
    list->Lock();
    EXPECT_GE(list->IndexOfHandle(reinterpret_cast<std::uintptr_t>(loaded)), 0);
    EXPECT_NE(list->FindModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(loaded)), nullptr);
    list->Unlock();

    const HMODULE again = LoadLibraryW(fixture.c_str());
    EXPECT_EQ(again, loaded);
    EXPECT_EQ(ModulesRefreshedOnLoad(), before + 1);
    FreeLibrary(again);
    FreeLibrary(loaded);
}

// A library whose DllMain loads another one: the inner load runs under the
// system's loader lock, where the list must not wait for its own lock (a
// thread holding that one waits for the loader lock to read module names),
// so only the outer load refreshes the list, which then holds both.
TEST_F(BenchlyReleaseWin, ALibraryLoadedFromDllMainIsListedByItsLoadersRefresh) {
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(GetModuleHandleW(L"usp10.dll"), nullptr) << "the library's DllMain loads nothing new";
    const std::uint32_t before = ModulesRefreshedOnLoad();
    const HMODULE loading = LoadLibraryW(FromBuildPath(LOADING_LIBRARY_DLL).c_str());
    ASSERT_NE(loading, nullptr);
    const HMODULE inner = GetModuleHandleW(L"usp10.dll");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(ModulesRefreshedOnLoad(), before + 1);
    list->Lock();
    EXPECT_NE(list->FindModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(loading)), nullptr);
    EXPECT_NE(list->FindModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(inner)), nullptr);
    list->Unlock();
    FreeLibrary(loading);
}

TEST_F(BenchlyReleaseWin, AFailingLoadKeepsItsLastErrorAndRefreshesNothing) {
    ASSERT_NE(CurrentModulesList(), nullptr);
    const std::uint32_t before = ModulesRefreshedOnLoad();
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"benchly_no_such_module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(ModulesRefreshedOnLoad(), before);
}

TEST_F(BenchlyReleaseWin, TheModuleListLocksWithItsOwnCriticalSection) {
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    // Another thread holds the facility's global lock the whole time.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        EnterGlobalLock();
        held = true;
        while (!release) Sleep(1);
        LeaveGlobalLock();
    });
    while (!held) Sleep(1);
    std::atomic<std::int32_t> count{-1};
    std::thread reader([&] { count = list->Count(); });
    for (int i = 0; i < 500 && count < 0; ++i) Sleep(10);
    const std::int32_t seen = count;
    release = true;
    holder.join();
    reader.join();
    EXPECT_GT(seen, 0) << "the list waited for the global lock";
}

TEST_F(BenchlyReleaseWin, NamesOfTheZFormStayMangledOnlyInTheTestHostsRelease) {
    struct Case {
        const TReleaseProfile* profile;
        std::u16string_view expected;
    };
    constexpr std::u16string_view kMangled = u"_ZN7tolvane8testhost6TForm110FormCreateEv";
    const Case cases[] = {
        {&kTestHostRelease, kMangled},
        {&kConverterRelease, u"tolvane::testhost::TForm1::FormCreate"},
    };
    for (const Case& c : cases) {
        SelectReleaseProfile(*c.profile);
        std::u16string unit, routine;
        tolvane::environment::UnmangleName(kMangled, unit, routine, nullptr);
        EXPECT_EQ(routine, c.expected) << c.profile->Name;
    }
    SelectReleaseProfile(kTestHostRelease);
}

}  // namespace
