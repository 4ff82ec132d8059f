// The work area a window appears in and the centring of a window in it
// (unit EMonitors, platform-free part). The send-progress window asks for
// the work area of the monitor that shows the foreground window and puts
// itself in its middle; the questions to the system go through
// IMonitorSystem, which the Win32 binding (EMonitorsWin.h) answers and
// tests replace with monitors of their own.
#pragma once

#include <cstdint>

namespace tolvane::errorreport {

struct TWorkArea {
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    std::int32_t Width() const noexcept { return Right - Left; }
    std::int32_t Height() const noexcept { return Bottom - Top; }
    bool operator==(const TWorkArea&) const = default;
};

struct TWindowOrigin {
    std::int32_t X = 0, Y = 0;
    bool operator==(const TWindowOrigin&) const = default;
};

// What the work-area questions ask of the system. Windows and monitors are
// handle values; 0 is none.
class IMonitorSystem {
public:
    virtual ~IMonitorSystem() = default;
    // MonitorFromWindow and GetMonitorInfoW were found in the user-interface library.
    virtual bool HasMonitorFunctions() = 0;
    // The monitor nearest to Window; 0 when the call fails.
    virtual std::uintptr_t NearestMonitor(std::uintptr_t window) = 0;
    // The monitor's work rectangle; False when the call fails.
    virtual bool MonitorWorkRect(std::uintptr_t monitor, TWorkArea& rect) = 0;
    // The primary monitor's work area (SPI_GETWORKAREA); False when the call fails.
    virtual bool PrimaryWorkArea(TWorkArea& rect) = 0;
    virtual std::uintptr_t ForegroundWindow() = 0;
    virtual std::uintptr_t DesktopWindow() = 0;
};

// The work area of the monitor nearest to Window; False without the monitor
// functions or when a call fails.
bool GetMonitorWorkArea(IMonitorSystem& system, std::uintptr_t window, TWorkArea& rect);
// GetMonitorWorkArea, else the primary work area.
bool GetWindowWorkArea(IMonitorSystem& system, std::uintptr_t window, TWorkArea& rect);
// The work area for the foreground window, or for the desktop window when
// no window is in the foreground.
bool GetForegroundWorkArea(IMonitorSystem& system, TWorkArea& rect);
// The top-left corner of a Width x Height window centred in Area; both
// halves are rounded toward zero, so a window wider than its area sticks
// out on both sides.
TWindowOrigin CenteredOrigin(const TWorkArea& area, std::int32_t width, std::int32_t height);

}  // namespace tolvane::errorreport
