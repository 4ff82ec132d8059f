// Real windows for the control tests: a top-level host window, a message
// pump that runs until the queue is idle, and a capture of what the window
// shows (read back from its device context).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Controls.h"

namespace tolvane::raster::test {

class THostWindow : public TCustomControl {
public:
    THostWindow(std::int32_t width, std::int32_t height);
    // Fills the client area with this colour (0x00BBGGRR) when painted.
    COLORREF Background = RGB(0x40, 0x40, 0x40);

protected:
    void Paint() override;
    LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
};

// Dispatches messages until none arrived for a while.
void PumpMessages(int idleMs = 60);

// The client pixels of a window as 0x00RRGGBB, row-major.
struct TCapture {
    std::int32_t Width = 0, Height = 0;
    std::vector<std::uint32_t> Pixels;
    std::uint32_t At(std::int32_t x, std::int32_t y) const { return Pixels[y * Width + x]; }
};
TCapture CaptureClient(HWND window);

}  // namespace tolvane::raster::test
