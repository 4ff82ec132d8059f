// The theme handles: the library comes from the system folder at run time
// (never a static import), and theme changes renew the handles, closing the
// old ones also inside a DLL except while it unloads.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "Raster_XPThemes.h"

namespace tolvane::raster {
namespace {

// The copy is changed in place and returned. Windows paths ignore case, so both sides of a path
// comparison go through here first.
std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// Walks the import table of a module already mapped into memory. An HMODULE is the image's base
// address, so each table offset is simply added to it. The list ends at the descriptor whose Name
// is 0; a module without an import directory gives an empty list. Delay-loaded libraries sit in
// another directory and do not appear.
std::vector<std::string> StaticImports(HMODULE module) {
    std::vector<std::string> names;
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress) return names;
    for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d)
        names.emplace_back(reinterpret_cast<const char*>(base + d->Name));
    return names;
}

TEST(Themes, LibraryComesFromTheSystemFolderAtRunTime) {
    const auto imports = StaticImports(GetModuleHandleW(nullptr));
    ASSERT_FALSE(imports.empty());
    for (std::string name : imports) {
        // The cast to unsigned char comes first because tolower is undefined for negative values
        // other than EOF.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(name, "uxtheme.dll");
    }
    ASSERT_NE(GlobalThemeNexus, nullptr);  // started with the units
    if (!LoadThemeLibrary()) GTEST_SKIP() << "no theme library on this system";
    wchar_t path[MAX_PATH], dir[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(ThemeLibraryModule(), path, MAX_PATH), 0u);
    // The returned length leaves out the terminating zero, so the first n characters are exactly
    // the folder.
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    EXPECT_EQ(Lower(path), Lower(std::wstring(dir, n) + L"\\uxtheme.dll"));
}

template <class F>
FARPROC AsProc(F* f) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

// A stand-in theme library that counts its handles.
struct TFakeThemes {
    // Static, because the hooks are plain functions without an object. The values therefore
    // outlive a test: SetUp resets the counters, the list and active, while TearDown resets
    // library.
    static inline int opened = 0, closed = 0, loads = 0, releases = 0;
    static inline bool active = true, library = false;
    static inline std::vector<HANDLE> open;
    static THemeHandle WINAPI Open(HWND, LPCWSTR) {
        ++opened;
        // Handles count up as 0x1001, 0x1002 and so on, with no value reused within a test, so a
        // changed handle value proves that a new one was opened.
        auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1000 + opened));
        open.push_back(h);
        return h;
    }
    static HRESULT WINAPI Close(THemeHandle h) {
        ++closed;
        // An unknown handle would still raise closed but leave the list as it is.
        std::erase(open, h);
        return S_OK;
    }
    static BOOL WINAPI Active() { return active; }
    static HRESULT WINAPI Enable(BOOL) { return S_OK; }
    static HMODULE Load() {
        ++loads;
        // The program's own module serves as a valid non-null handle; Release just counts and
        // frees nothing.
        return GetModuleHandleW(nullptr);
    }
    static FARPROC Resolve(HMODULE, const char* name) {
        const std::string n = name;
        if (n == "OpenThemeData") return AsProc(&Open);
        if (n == "CloseThemeData") return AsProc(&Close);
        if (n == "IsThemeActive" || n == "IsAppThemed") return AsProc(&Active);
        if (n == "EnableTheming") return AsProc(&Enable);
        return nullptr;
    }
    static void Release(HMODULE) { ++releases; }
    static bool IsLibrary() { return library; }
};

class FakeThemes : public ::testing::Test {
protected:
    // The units stop while the previous hooks are still in place, so whatever those opened is also
    // closed through them. Nothing is started here: each test first chooses library or changes a
    // hook, then starts the units itself.
    void SetUp() override {
        saved = ThemeLibraryHooks;
        Raster_XPThemes_Stop();
        TFakeThemes::opened = TFakeThemes::closed = TFakeThemes::loads = TFakeThemes::releases = 0;
        TFakeThemes::open.clear();
        TFakeThemes::active = true;
        ThemeLibraryHooks = {TFakeThemes::Load, TFakeThemes::Resolve, TFakeThemes::Release, TFakeThemes::IsLibrary};
    }
    // Stops through the fake hooks first, with library still as the test left it, and only then
    // puts the saved hooks back. The final start leaves the units running for tests that expect
    // them.
    void TearDown() override {
        Raster_XPThemes_Stop();
        TFakeThemes::library = false;
        ThemeLibraryHooks = saved;
        Raster_XPThemes_Start();
    }
    // SendMessageW returns after the window has handled the message, so a test can check the
    // results on the next line.
    static void ThemeChange() { SendMessageW(GlobalThemeNexus->WindowHandle(), WM_THEMECHANGED, 0, 0); }
    TThemeLibraryHooks saved{};
};

TEST_F(FakeThemes, ChangesRenewTheHandlesInAProgram) {
    TFakeThemes::library = false;
    Raster_XPThemes_Start();
    EXPECT_TRUE(ThemesActive);
    EXPECT_EQ(TFakeThemes::open.size(), 2u);
    const THemeHandle first = ScrollbarTheme;
    ThemeChange();
    // Two handles opened at the start and two more on the change: both old ones are closed and two
    // remain open.
    EXPECT_EQ(TFakeThemes::closed, 2);
    EXPECT_EQ(TFakeThemes::open.size(), 2u);
    EXPECT_NE(ScrollbarTheme, first);
    EXPECT_EQ(TFakeThemes::releases, 1);
    // Themes switched off: the old handles are closed, none opened.
    TFakeThemes::active = false;
    ThemeChange();
    EXPECT_FALSE(ThemesActive);
    EXPECT_TRUE(TFakeThemes::open.empty());
    EXPECT_EQ(ScrollbarTheme, nullptr);
    EXPECT_EQ(GlobalsTheme, nullptr);
    Raster_XPThemes_Stop();
    EXPECT_TRUE(TFakeThemes::open.empty());
}

TEST_F(FakeThemes, InsideADllChangesCloseTheOldHandlesButUnloadingDoesNot) {
    TFakeThemes::library = true;
    Raster_XPThemes_Start();
    for (int i = 0; i < 5; ++i) ThemeChange();
    EXPECT_EQ(TFakeThemes::open.size(), 2u);  // no handles pile up
    EXPECT_EQ(TFakeThemes::releases, 0);      // the library stays loaded
    Raster_XPThemes_Stop();
    EXPECT_EQ(TFakeThemes::open.size(), 2u);  // left open while the library unloads
    EXPECT_EQ(TFakeThemes::releases, 0);
}

TEST_F(FakeThemes, MissingEntryPointLeavesThemesOff) {
    // Refuses one name and passes the others on. A single missing function is enough to leave no
    // module, no handle and themes off.
    ThemeLibraryHooks.Resolve = [](HMODULE m, const char* name) -> FARPROC {
        return std::string(name) == "EnableTheming" ? nullptr : TFakeThemes::Resolve(m, name);
    };
    Raster_XPThemes_Start();
    EXPECT_FALSE(ThemesActive);
    EXPECT_EQ(ScrollbarTheme, nullptr);
    EXPECT_EQ(ThemeLibraryModule(), nullptr);
    EXPECT_EQ(TFakeThemes::opened, 0);
}

}  // namespace
}  // namespace tolvane::raster
