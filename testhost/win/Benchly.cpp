// Benchly, the plug-in test host: program entry.
#include <windows.h>

#include "UnitTable.h"
#include "main.h"

namespace {
// Units of the test host, started in this order and stopped in reverse.
constexpr std::span<const tolvane::TUnitEntry> kUnits{};
}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    tolvane::TUnitRunner units(kUnits);
    units.StartAll();
    int exitCode = 0;
    {
        tolvane::testhost::TForm1 form;
        if (!form.Create(instance, showCommand)) return 1;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        exitCode = static_cast<int>(msg.wParam);
        // Only now is no handler or message loop of the plug-in on the stack.
        form.UnloadPlugin();
    }
    return exitCode;
}
