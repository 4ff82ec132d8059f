// The work area of the foreground window's monitor and the centring of the
// 540 x 100 send-progress window in it, over monitors made up by the test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "EMonitors.h"

using namespace tolvane::errorreport;

namespace {

// MonitorWorkRect finds an entry by its handle, so the values in WindowMonitor must be handles
// listed here.
struct FakeMonitor {
    std::uintptr_t Handle;
    TWorkArea Work;
};

// Monitors, the windows on them and the primary work area.
class FakeMonitors final : public IMonitorSystem {
public:
    // With the three flags as they start, the calls answer from the data below. InfoFails and
    // PrimaryFails make their calls return false before the rectangle is touched.
    bool Functions = true;
    bool InfoFails = false;
    bool PrimaryFails = false;
    std::vector<FakeMonitor> Monitors;
    std::map<std::uintptr_t, std::uintptr_t> WindowMonitor;  // window -> monitor
    TWorkArea Primary{0, 0, 1280, 984};
    std::uintptr_t Foreground = 0;
    std::uintptr_t Desktop = 0x10010;

    bool HasMonitorFunctions() override { return Functions; }
    std::uintptr_t NearestMonitor(std::uintptr_t window) override {
        auto it = WindowMonitor.find(window);
        // The nearest monitor of an unknown window: the first one.
        return it != WindowMonitor.end() ? it->second : (Monitors.empty() ? 0 : Monitors[0].Handle);
    }
    // A handle that no entry has, such as the 0 NearestMonitor gives when there are no monitors,
    // also returns false and leaves rect as it was.
    bool MonitorWorkRect(std::uintptr_t monitor, TWorkArea& rect) override {
        if (InfoFails) return false;
        for (const auto& m : Monitors)
            if (m.Handle == monitor) {
                rect = m.Work;
                return true;
            }
        return false;
    }
    bool PrimaryWorkArea(TWorkArea& rect) override {
        if (PrimaryFails) return false;
        rect = Primary;
        return true;
    }
    std::uintptr_t ForegroundWindow() override { return Foreground; }
    std::uintptr_t DesktopWindow() override { return Desktop; }
};

// Each coordinate is the area's near edge plus half the difference between area and window size,
// with the fraction dropped toward zero. The odd shortfall gives (499 - 540) / 2 = -20, where
// rounding down would give -21. The last row gives 2147483000 + (600 - 540) / 2 = 2147483030;
// adding its left and right edges first would leave the signed 32-bit range. An empty area still
// has an origin: 10 - 540 / 2 = -260.
TEST(Monitors, CentredOriginRoundsHalvesTowardZero) {
    struct Case {
        const char* name;
        TWorkArea area;
        std::int32_t width, height;
        TWindowOrigin origin;
    } cases[] = {
        {"full HD work area", {0, 0, 1920, 1040}, 540, 100, {690, 470}},
        {"500 wide: window sticks out by 20 on each side", {100, 0, 600, 400}, 540, 100, {80, 150}},
        {"odd surplus rounds down", {0, 0, 1281, 1025}, 540, 100, {370, 462}},
        {"odd shortfall rounds toward zero, not down", {0, 0, 499, 99}, 540, 100, {-20, 0}},
        {"monitor left of the primary", {-1600, -200, 0, 1000}, 540, 100, {-1070, 350}},
        {"empty area", {10, 20, 10, 20}, 540, 100, {-260, -30}},
        {"extreme coordinates do not overflow", {2147483000, 0, 2147483600, 100}, 540, 100, {2147483030, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CenteredOrigin(c.area, c.width, c.height), c.origin);
    }
}

// The two rows that fall back to the primary work area keep the foreground window on the second
// monitor, while the primary area equals the first monitor's. Taking the monitor's area there by
// mistake would give 1280 to 1780 and fail the comparison.
TEST(Monitors, ForegroundWorkAreaComesFromTheForegroundWindowsMonitor) {
    const TWorkArea first{0, 0, 1280, 984};
    const TWorkArea second{1280, 0, 1780, 700};  // 500 pixels wide, right of the first
    struct Case {
        const char* name;
        std::uintptr_t foreground;
        bool functions, infoFails, primaryFails;
        bool ok;
        TWorkArea area;
    } cases[] = {
        {"foreground window on the second monitor", 0x2002, true, false, false, true, second},
        {"foreground window on the first monitor", 0x1001, true, false, false, true, first},
        {"no foreground window: the desktop's monitor", 0, true, false, false, true, first},
        {"monitor functions missing: primary work area", 0x2002, false, false, false, true, {0, 0, 1280, 984}},
        {"monitor information fails: primary work area", 0x2002, true, true, false, true, {0, 0, 1280, 984}},
        {"every call fails", 0x2002, true, true, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new system for each row, so that flags set by one row do not reach the next.
        FakeMonitors system;
        system.Primary = {0, 0, 1280, 984};
        system.Monitors = {{0x501, first}, {0x502, second}};
        system.WindowMonitor = {{0x1001, 0x501}, {0x2002, 0x502}, {system.Desktop, 0x501}};
        system.Foreground = c.foreground;
        system.Functions = c.functions;
        system.InfoFails = c.infoFails;
        system.PrimaryFails = c.primaryFails;
        TWorkArea area;
        EXPECT_EQ(GetForegroundWorkArea(system, area), c.ok);
        // The row where every call fails has a mere placeholder as its area, so the area is
        // compared after a success alone.
        if (c.ok) {
            EXPECT_EQ(area, c.area);
        }
    }
}

// Runs both steps in a row, as the window placement needs them. Vertically the origin is (700 -
// 100) / 2 = 300. Had the default primary area been used instead, the result would be 370, 442.
TEST(Monitors, SendWindowOnTheSecondMonitorIsCentredThere) {
    FakeMonitors system;
    system.Monitors = {{0x501, {0, 0, 1280, 984}}, {0x502, {1280, 0, 1780, 700}}};
    system.WindowMonitor = {{0x2002, 0x502}};
    system.Foreground = 0x2002;
    TWorkArea area;
    ASSERT_TRUE(GetForegroundWorkArea(system, area));
    // 500 pixels wide: x = R.Left - 20.
    EXPECT_EQ(CenteredOrigin(area, 540, 100), (TWindowOrigin{1260, 300}));
}

}  // namespace
