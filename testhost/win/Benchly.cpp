// Benchly, the plug-in test host: program entry.
#include <windows.h>

#include "UnitTable.h"

namespace {
// Units of the test host, started in this order and stopped in reverse.
constexpr std::span<const tolvane::TUnitEntry> kUnits{};
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    tolvane::TUnitRunner units(kUnits);
    units.StartAll();
    return 0;
}
