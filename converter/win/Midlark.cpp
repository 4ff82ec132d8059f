// Midlark, the TCP-to-MIDI converter: program entry.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include "Midlark_Main.h"
#include "UnitTable.h"

namespace {

// Sockets for the whole run of the program.
void StartSockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
void StopSockets() { WSACleanup(); }

// Units of the converter, started in this order and stopped in reverse.
constexpr tolvane::TUnitEntry kUnitTable[] = {
    {"Sockets", StartSockets, StopSockets},
};
constexpr std::span<const tolvane::TUnitEntry> kUnits{kUnitTable};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    tolvane::TUnitRunner units(kUnits);
    units.StartAll();

    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    int exitCode = 0;
    {
        tolvane::converter::TMainForm form;
        if (!form.Create(instance)) return 1;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        exitCode = static_cast<int>(msg.wParam);
    }
    units.StopAll();
    return exitCode;
}
