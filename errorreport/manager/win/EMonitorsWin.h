// The Win32 answers to the work-area questions (unit EMonitors):
// MonitorFromWindow and GetMonitorInfoW looked up in the user-interface
// library at run time, SPI_GETWORKAREA, the foreground and desktop windows;
// and the centring of a window in the foreground window's work area, which
// the send-progress window uses.
#pragma once

#include <windows.h>

#include "EMonitors.h"

namespace tolvane::errorreport {

static_assert(sizeof(MONITORINFO) == 40, "MONITORINFO is 40 bytes in both builds");

class TWin32MonitorSystem final : public IMonitorSystem {
public:
    TWin32MonitorSystem();
    bool HasMonitorFunctions() override;
    std::uintptr_t NearestMonitor(std::uintptr_t window) override;
    bool MonitorWorkRect(std::uintptr_t monitor, TWorkArea& rect) override;
    bool PrimaryWorkArea(TWorkArea& rect) override;
    std::uintptr_t ForegroundWindow() override;
    std::uintptr_t DesktopWindow() override;

private:
    using TMonitorFromWindow = HMONITOR(WINAPI*)(HWND, DWORD);
    using TGetMonitorInfoW = BOOL(WINAPI*)(HMONITOR, LPMONITORINFO);
    TMonitorFromWindow FMonitorFromWindow = nullptr;
    TGetMonitorInfoW FGetMonitorInfoW = nullptr;
};

bool GetMonitorWorkArea(HWND window, RECT& rect);
bool GetWindowWorkArea(HWND window, RECT& rect);
bool GetForegroundWorkArea(RECT& rect);
// Moves and sizes Window to Width x Height in the middle of the foreground
// window's work area.
void CenterWindowInWorkArea(HWND window, int width, int height);

}  // namespace tolvane::errorreport
