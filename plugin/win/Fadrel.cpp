// Fadrel, the gain-control plug-in library: library entry and exports.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <exception>
#include <string_view>

#include "EAppDLL.h"
#include "Fadrel.h"
#include "FoundationUnits.h"
#include "PluginGuard.h"
#include "TolvaneLink.h"
#include "Raster_ControlUnits.h"
#include "Raster_WinUnits.h"
#include "UnitTable.h"
#include "uGainFormWindow.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using namespace tolvane::plugin;

HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// The one place where the plug-in converts between the system code page and UTF-16.
std::string ToSystemCodePage(const std::u16string& text) {
    if (text.empty()) return {};
    const auto* w = reinterpret_cast<const wchar_t*>(text.data());
    const int wn = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_ACP, 0, w, wn, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w, wn, out.data(), n, nullptr, nullptr);
    return out;
}

std::u16string FromSystemCodePage(const std::string& text) {
    if (text.empty()) return {};
    const int bn = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), bn, nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), bn, reinterpret_cast<wchar_t*>(out.data()), n);
    return out;
}

TFadrel& Plugin();

TPluginServices Services() {
    TPluginServices s;
    s.CreateWindow = [](THostHandle parent) {
        TGainWindowServices ws;
        ws.Module = ThisModule();
        ws.State = &Plugin().State();
        ws.PostRequest = [](uint32_t code, intptr_t param) {
            if (TTolvane* client = Plugin().Client()) client->PostRequest(code, param);
        };
        ws.CodePage = Plugin().CodePage();
        return CreateGainWindow(static_cast<HWND>(parent), ws);
    };
    s.CreateLink = [](TTolvane& owner) -> std::unique_ptr<IClientLink> {
        return std::make_unique<TTolvaneLink>(owner, ThisModule());
    };
    s.CodePage.Narrow = &ToSystemCodePage;
    s.CodePage.Widen = &FromSystemCodePage;
    return s;
}

// The plug-in instance of this library, made on the host's first call.
TFadrel& Plugin() {
    static TFadrel plugin(Services());
    return plugin;
}

// The exception-reporting units the plug-in carries: only the low-level ones
// (start and stop, low-level services, application types, system
// libraries), no manager, reports or dialogs of its own; then the link to
// the manager of the program that loads it.
namespace reporting {
using tolvane::errorreport::kFoundationUnits;
constexpr bool Named(const tolvane::TUnitEntry& unit, std::string_view name) { return unit.name == name; }
static_assert(Named(kFoundationUnits[0], "ETypes") && Named(kFoundationUnits[1], "EDLLs") &&
              Named(kFoundationUnits[3], "ELowLevel") && Named(kFoundationUnits[7], "EAppType"));
constexpr tolvane::TUnitEntry kUnits[] = {kFoundationUnits[0], kFoundationUnits[1], kFoundationUnits[3],
                                          kFoundationUnits[7], tolvane::errorreport::kEAppDLLUnit};
}  // namespace reporting
tolvane::TLibraryUnits g_reportingUnits(reporting::kUnits, &tolvane::errorreport::SafeExec);

// Units of the plug-in, started at library load after the reporting units
// and stopped at unload before them: the graphics units, then those of its
// controls.
tolvane::TUnitRunner g_units(tolvane::raster::RasterWinUnits());
tolvane::TUnitRunner g_controlUnits(tolvane::raster::RasterControlUnits());

}  // namespace

extern "C" {

__declspec(dllexport) int32_t WINAPI FxInit(void* hostData) {
    try {
        return Plugin().FxInit(static_cast<TSAC_DATA*>(hostData));
    } catch (...) {
        PassCaughtException();
        return 0;  // FxInit always reports 0
    }
}

__declspec(dllexport) void WINAPI FxMainHandler(uint32_t command) {
    try {
        Plugin().FxMainHandler(command);
    } catch (...) {
        // Only the host's exception manager hears of it; the command is dropped.
        PassCaughtException();
    }
}

__declspec(dllexport) void WINAPI FxProcessBuffer(int32_t /*a*/, int32_t /*b*/) {}
__declspec(dllexport) void WINAPI FxChangePosition() {}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (!g_reportingUnits.Attach()) return FALSE;
        g_units.StartAll();
        g_controlUnits.StartAll();
    }
    if (reason == DLL_PROCESS_DETACH) {
        g_controlUnits.StopAll();
        g_units.StopAll();
        g_reportingUnits.Detach();
    }
    return TRUE;
}

}  // extern "C"
