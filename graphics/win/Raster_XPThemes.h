// Whether the Windows visual styles are in use, and two open theme handles
// ("SCROLLBAR" and "GLOBALS") kept current across theme changes by a hidden
// window. The theme library is loaded at run time from the system folder
// only, so the program also runs where it does not exist.
#pragma once

#include <windows.h>

namespace tolvane::raster {

using THemeHandle = HANDLE;

extern bool ThemesActive;
extern THemeHandle ScrollbarTheme;
extern THemeHandle GlobalsTheme;

// The entry points resolved from the theme library (nullptr when absent).
struct TThemeApi {
    THemeHandle(WINAPI* OpenThemeData)(HWND, LPCWSTR) = nullptr;
    HRESULT(WINAPI* CloseThemeData)(THemeHandle) = nullptr;
    HRESULT(WINAPI* DrawThemeBackground)(THemeHandle, HDC, int, int, const RECT*, const RECT*) = nullptr;
    HRESULT(WINAPI* DrawThemeEdge)(THemeHandle, HDC, int, int, const RECT*, UINT, UINT, RECT*) = nullptr;
    HRESULT(WINAPI* GetThemeColor)(THemeHandle, int, int, int, COLORREF*) = nullptr;
    HRESULT(WINAPI* GetThemeMetric)(THemeHandle, HDC, int, int, int, int*) = nullptr;
    HRESULT(WINAPI* GetThemeMargins)(THemeHandle, HDC, int, int, int, RECT*, void*) = nullptr;
    HRESULT(WINAPI* SetWindowTheme)(HWND, LPCWSTR, LPCWSTR) = nullptr;
    BOOL(WINAPI* IsThemeActive)() = nullptr;
    BOOL(WINAPI* IsAppThemed)() = nullptr;
    HRESULT(WINAPI* EnableTheming)(BOOL) = nullptr;
};
extern TThemeApi ThemeApi;

// How the library is reached; tests replace these.
struct TThemeLibraryHooks {
    HMODULE (*Load)();  // "uxtheme.dll" from the system folder
    FARPROC (*Resolve)(HMODULE module, const char* name);
    void (*Release)(HMODULE module);
    bool (*ModuleIsLibrary)();  // whether this code runs inside a DLL
};
extern TThemeLibraryHooks ThemeLibraryHooks;
TThemeLibraryHooks DefaultThemeLibraryHooks();

bool LoadThemeLibrary();
bool ThemesUsable();
void FreeThemeLibrary();
HMODULE ThemeLibraryModule();

class TThemeNexus {
public:
    TThemeNexus();
    ~TThemeNexus();
    TThemeNexus(const TThemeNexus&) = delete;
    TThemeNexus& operator=(const TThemeNexus&) = delete;
    HWND WindowHandle() const { return FWindowHandle; }
    void OpenThemes();
    // Closes the open handles; inside a DLL that is unloading the handles
    // stay (no calls into another library while the loader holds its lock).
    void CloseThemes(bool unloading);

private:
    static LRESULT CALLBACK ThemeMessageHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    HWND FWindowHandle = nullptr;
};

extern TThemeNexus* GlobalThemeNexus;

void Raster_XPThemes_Start();
void Raster_XPThemes_Stop();

}  // namespace tolvane::raster
