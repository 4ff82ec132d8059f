/*
 * Keeps the global theme state (ThemesActive, two theme handles and the ThemeApi entry points) in
 * step with the system. The start step creates a TThemeNexus, whose hidden window receives
 * WM_THEMECHANGED; each such message closes the handles, drops the library, then loads and opens
 * everything again. The library is reached through ThemeLibraryHooks, and the state is set without
 * any locking.
 */
#include "Raster_XPThemes.h"
#include "ApplicationException.h"

#include <memory>
#include <string>

namespace tolvane::raster {

bool ThemesActive = false;
THemeHandle ScrollbarTheme = nullptr;
THemeHandle GlobalsTheme = nullptr;
TThemeApi ThemeApi;
TThemeNexus* GlobalThemeNexus = nullptr;

namespace {

HMODULE gThemeLibrary = nullptr;
constexpr wchar_t kNexusClass[] = L"TolvaneThemeNexus";

// Looks up the module by an address inside it, so in a DLL this gives the DLL and not the program.
// The reference count is unchanged, so the handle must not be freed.
HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

HMODULE LoadFromSystemFolder() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not a length written, so dir would hold no
    // usable path.
    if (n == 0 || n >= MAX_PATH) return nullptr;
    const std::wstring path = std::wstring(dir, n) + L"\\uxtheme.dll";
    return LoadLibraryW(path.c_str());
}

FARPROC ResolveByName(HMODULE module, const char* name) { return GetProcAddress(module, name); }

void ReleaseModule(HMODULE module) { FreeLibrary(module); }

// Reads the DLL flag from the PE headers, which lie at the module's base address once it is
// mapped.
bool IsLibraryModule() {
    const auto* base = reinterpret_cast<const BYTE*>(ThisModule());
    if (!base) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0;
}

// An entry point that is not found leaves its slot null; LoadThemeLibrary decides which ones are
// indispensable.
template <class F>
void Bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(ThemeLibraryHooks.Resolve(gThemeLibrary, name)));
}

}  // namespace

TThemeLibraryHooks DefaultThemeLibraryHooks() {
    return {LoadFromSystemFolder, ResolveByName, ReleaseModule, IsLibraryModule};
}

TThemeLibraryHooks ThemeLibraryHooks = DefaultThemeLibraryHooks();

HMODULE ThemeLibraryModule() { return gThemeLibrary; }

// Does nothing but return true when the library is already loaded. Otherwise it loads and binds,
// and gives the library up again if one of the five required entry points is missing. The drawing,
// metric and SetWindowTheme slots may stay null after success, so callers must test them.
bool LoadThemeLibrary() {
    if (!gThemeLibrary) {
        gThemeLibrary = ThemeLibraryHooks.Load();
        if (gThemeLibrary) {
            Bind(ThemeApi.OpenThemeData, "OpenThemeData");
            Bind(ThemeApi.CloseThemeData, "CloseThemeData");
            Bind(ThemeApi.DrawThemeBackground, "DrawThemeBackground");
            Bind(ThemeApi.DrawThemeEdge, "DrawThemeEdge");
            Bind(ThemeApi.GetThemeColor, "GetThemeColor");
            Bind(ThemeApi.GetThemeMetric, "GetThemeMetric");
            Bind(ThemeApi.GetThemeMargins, "GetThemeMargins");
            Bind(ThemeApi.SetWindowTheme, "SetWindowTheme");
            Bind(ThemeApi.IsThemeActive, "IsThemeActive");
            Bind(ThemeApi.IsAppThemed, "IsAppThemed");
            Bind(ThemeApi.EnableTheming, "EnableTheming");
            if (!ThemeApi.OpenThemeData || !ThemeApi.CloseThemeData || !ThemeApi.IsThemeActive ||
                !ThemeApi.IsAppThemed || !ThemeApi.EnableTheming)
                FreeThemeLibrary();
        }
    }
    return gThemeLibrary != nullptr;
}

// Both answers must be yes: themes on for the system and for this application. Without the library
// the result is false and nothing is called.
bool ThemesUsable() {
    return gThemeLibrary && ThemeApi.IsAppThemed && ThemeApi.IsThemeActive && ThemeApi.IsAppThemed() &&
           ThemeApi.IsThemeActive();
}

void FreeThemeLibrary() {
    if (!gThemeLibrary) return;
    // Inside a DLL the library stays loaded until the process ends.
    if (!ThemeLibraryHooks.ModuleIsLibrary()) ThemeLibraryHooks.Release(gThemeLibrary);
    // Forgotten even when not released, so the next LoadThemeLibrary loads and binds afresh.
    gThemeLibrary = nullptr;
    ThemeApi = TThemeApi{};
}

TThemeNexus::TThemeNexus() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ThemeMessageHandler;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kNexusClass;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    // A hidden top-level window: theme changes are broadcast to those.
    FWindowHandle = CreateWindowExW(WS_EX_TOOLWINDOW, kNexusClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    ThisModule(), this);
    // Comes after the window is created, as OpenThemes passes its handle to OpenThemeData.
    OpenThemes();
}

TThemeNexus::~TThemeNexus() {
    CloseThemes(true);
    if (FWindowHandle) {
        // Cleared before the window is destroyed, so a message handled during destruction no
        // longer finds this object.
        SetWindowLongPtrW(FWindowHandle, GWLP_USERDATA, 0);
        DestroyWindow(FWindowHandle);
    }
}

void TThemeNexus::OpenThemes() {
    // Reset first, so a failed load leaves themes reported as off.
    ThemesActive = false;
    if (LoadThemeLibrary()) {
        ThemesActive = ThemesUsable();
        if (ThemesActive) {
            ScrollbarTheme = ThemeApi.OpenThemeData(FWindowHandle, L"SCROLLBAR");
            GlobalsTheme = ThemeApi.OpenThemeData(FWindowHandle, L"GLOBALS");
        }
    }
}

void TThemeNexus::CloseThemes(bool unloading) {
    // Only unloading can skip the closing; a theme change closes the handles inside a DLL too.
    const bool skip = unloading && ThemeLibraryHooks.ModuleIsLibrary();
    if (!skip && ThemeApi.CloseThemeData) {
        // Every open handle is closed, also when the change turned themes off.
        if (ScrollbarTheme) ThemeApi.CloseThemeData(ScrollbarTheme);
        if (GlobalsTheme) ThemeApi.CloseThemeData(GlobalsTheme);
    }
    if (!skip) {
        ScrollbarTheme = nullptr;
        GlobalsTheme = nullptr;
    }
    // Must follow the closing above, because it clears the CloseThemeData pointer.
    FreeThemeLibrary();
}

LRESULT CALLBACK TThemeNexus::ThemeMessageHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        // WM_NCCREATE arrives while CreateWindowExW is still running; the pointer given there as
        // last argument is stored for later messages.
        auto* self = static_cast<TThemeNexus*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else if (msg == WM_THEMECHANGED) {
        if (auto* self = reinterpret_cast<TThemeNexus*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
            // An exception must not leave a window procedure, since its caller is system code.
            try {
                self->CloseThemes(false);
                self->OpenThemes();
            } catch (...) {
                tolvane::HandleException();
            }
        }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void Raster_XPThemes_Start() {
    if (!GlobalThemeNexus) GlobalThemeNexus = new TThemeNexus();  // freed by the stop step
}

void Raster_XPThemes_Stop() {
    // The local owner deletes the nexus on return, when the global is already null. Without a
    // nexus this does nothing.
    std::unique_ptr<TThemeNexus> nexus(GlobalThemeNexus);
    GlobalThemeNexus = nullptr;
}

}  // namespace tolvane::raster
