// The work area of a window's monitor and the centring arithmetic.
#include "EMonitors.h"

namespace tolvane::errorreport {

bool GetMonitorWorkArea(IMonitorSystem& system, std::uintptr_t window, TWorkArea& rect) {
    if (!system.HasMonitorFunctions()) return false;
    const std::uintptr_t monitor = system.NearestMonitor(window);
    if (monitor == 0) return false;
    return system.MonitorWorkRect(monitor, rect);
}

bool GetWindowWorkArea(IMonitorSystem& system, std::uintptr_t window, TWorkArea& rect) {
    if (GetMonitorWorkArea(system, window, rect)) return true;
    return system.PrimaryWorkArea(rect);
}

bool GetForegroundWorkArea(IMonitorSystem& system, TWorkArea& rect) {
    std::uintptr_t window = system.ForegroundWindow();
    if (window == 0) window = system.DesktopWindow();
    return GetWindowWorkArea(system, window, rect);
}

namespace {

// Start + (Extent - Size) / 2 with the division truncating toward zero,
// computed wide so that no operand overflows.
std::int32_t CentredStart(std::int32_t start, std::int32_t end, std::int32_t size) {
    const std::int64_t extent = static_cast<std::int64_t>(end) - start;
    return static_cast<std::int32_t>(start + (extent - size) / 2);
}

}  // namespace

TWindowOrigin CenteredOrigin(const TWorkArea& area, std::int32_t width, std::int32_t height) {
    return {CentredStart(area.Left, area.Right, width), CentredStart(area.Top, area.Bottom, height)};
}

}  // namespace tolvane::errorreport
