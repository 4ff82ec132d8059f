// Work areas of monitors through the user-interface library.
#include "EMonitorsWin.h"

#include "EDLLs.h"
#include "ELowLevelModules.h"

namespace tolvane::errorreport {

namespace {

// Finds the usable screen area around a window and places windows in it. The free functions at the
// end each build a short-lived TWin32MonitorSystem, pass it to the overload that takes an
// IMonitorSystem, and turn the resulting TWorkArea into a RECT. That object reports a missing
// system function or a failed call as false or 0. No state is kept between calls.
TWorkArea FromRect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
RECT ToRect(const TWorkArea& a) { return {a.Left, a.Top, a.Right, a.Bottom}; }

}  // namespace

// A missing library or function leaves its pointer null instead of failing, so each method checks
// the pointer it needs.
TWin32MonitorSystem::TWin32MonitorSystem() {
    if (HMODULE user32 = User32Handle()) {
        FMonitorFromWindow = reinterpret_cast<TMonitorFromWindow>(
            reinterpret_cast<void*>(LoaderProcAddress(user32, "MonitorFromWindow")));
        FGetMonitorInfoW = reinterpret_cast<TGetMonitorInfoW>(
            reinterpret_cast<void*>(LoaderProcAddress(user32, "GetMonitorInfoW")));
    }
}

bool TWin32MonitorSystem::HasMonitorFunctions() { return FMonitorFromWindow != nullptr && FGetMonitorInfoW != nullptr; }

std::uintptr_t TWin32MonitorSystem::NearestMonitor(std::uintptr_t window) {
    // Here 0 means the function is missing; otherwise the flag below picks the nearest monitor
    // even for a window outside all of them.
    if (FMonitorFromWindow == nullptr) return 0;
    return reinterpret_cast<std::uintptr_t>(
        FMonitorFromWindow(reinterpret_cast<HWND>(window), MONITOR_DEFAULTTONEAREST));
}

bool TWin32MonitorSystem::MonitorWorkRect(std::uintptr_t monitor, TWorkArea& rect) {
    if (FGetMonitorInfoW == nullptr) return false;
    MONITORINFO info{};
    // GetMonitorInfoW fails unless the size is filled in first.
    info.cbSize = sizeof(info);
    if (!FGetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor), &info)) return false;
    // The work area leaves out the taskbar: a 1920 x 1080 primary monitor with a 40-pixel bar at
    // the bottom gives 0, 0, 1920, 1040.
    rect = FromRect(info.rcWork);
    return true;
}

bool TWin32MonitorSystem::PrimaryWorkArea(TWorkArea& rect) {
    RECT r{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return false;
    rect = FromRect(r);
    return true;
}

std::uintptr_t TWin32MonitorSystem::ForegroundWindow() {
    return reinterpret_cast<std::uintptr_t>(GetForegroundWindow());
}

std::uintptr_t TWin32MonitorSystem::DesktopWindow() { return reinterpret_cast<std::uintptr_t>(GetDesktopWindow()); }

namespace {

// One work-area question over the Win32 monitors, answered as a RECT.
template <class Question>
bool AskWorkArea(RECT& rect, Question question) {
    TWin32MonitorSystem system;
    TWorkArea area;
    // On failure the caller's rect keeps its old contents.
    if (!question(system, area)) return false;
    rect = ToRect(area);
    return true;
}

}  // namespace

bool GetMonitorWorkArea(HWND window, RECT& rect) {
    // The three arguments select the IMonitorSystem overload, so this is not a recursive call.
    return AskWorkArea(rect, [&](IMonitorSystem& s, TWorkArea& a) {
        return GetMonitorWorkArea(s, reinterpret_cast<std::uintptr_t>(window), a);
    });
}

bool GetWindowWorkArea(HWND window, RECT& rect) {
    return AskWorkArea(rect, [&](IMonitorSystem& s, TWorkArea& a) {
        return GetWindowWorkArea(s, reinterpret_cast<std::uintptr_t>(window), a);
    });
}

bool GetForegroundWorkArea(RECT& rect) {
    return AskWorkArea(rect, [](IMonitorSystem& s, TWorkArea& a) { return GetForegroundWorkArea(s, a); });
}

void CenterWindowInWorkArea(HWND window, int width, int height) {
    TWin32MonitorSystem system;
    TWorkArea area;
    GetForegroundWorkArea(system, area);  // an empty area when every call fails
    const TWindowOrigin origin = CenteredOrigin(area, width, height);
    // With no flags and a null insert-after handle, the call also raises the window to the top and
    // activates it.
    SetWindowPos(window, nullptr, origin.X, origin.Y, width, height, 0);
}

}  // namespace tolvane::errorreport
