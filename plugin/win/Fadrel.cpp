// Fadrel, the gain-control plug-in library: library entry and exports.
#include <windows.h>

#include <cstdint>

#include "UnitTable.h"

namespace {
// Units of the plug-in, started at library load and stopped at unload.
constexpr std::span<const tolvane::TUnitEntry> kUnits{};
tolvane::TUnitRunner g_units(kUnits);
}  // namespace

extern "C" {

__declspec(dllexport) int32_t WINAPI FxInit(void* /*hostData*/) { return 0; }
__declspec(dllexport) void WINAPI FxMainHandler(uint32_t /*command*/) {}
__declspec(dllexport) void WINAPI FxProcessBuffer(int32_t /*a*/, int32_t /*b*/) {}
__declspec(dllexport) void WINAPI FxChangePosition() {}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_units.StartAll();
    if (reason == DLL_PROCESS_DETACH) g_units.StopAll();
    return TRUE;
}

}  // extern "C"
