// TSlider: the pop-up gain slider window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "uSlider.h"

namespace tolvane::raster {
// Declared only, so the destructor must stay in the source file, where unique_ptr sees the
// complete types.
class TBitmap32;
class TPaintBox32;
}

namespace tolvane::plugin {

class TSliderWindow {
public:
    explicit TSliderWindow(HINSTANCE module);
    ~TSliderWindow();
    // Not copyable: the window and the paint box's handler both hold this object's address.
    TSliderWindow(const TSliderWindow&) = delete;
    TSliderWindow& operator=(const TSliderWindow&) = delete;

    HWND Handle() const { return hwnd_; }
    bool Visible() const { return hwnd_ && IsWindowVisible(hwnd_); }
    int Width() const { return kSliderWidth; }
    int Height() const { return kSliderHeight; }
    int ClientHeight() const { return scale_.clientHeight; }

    void setRange(int low, int high) { scale_.setRange(low, high); }
    // Moves the knob to the step; with `moveMouse` the pointer goes onto it.
    void setPos(int step, bool moveMouse);
    void ShowAt(int left, int top);
    void Hide();

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void psPaintBuffer();

    HINSTANCE module_;
    HWND hwnd_ = nullptr;
    TSliderScale scale_;
    // The knob's top in client pixels, set by setPos and read by psPaintBuffer.
    int DrawPos = 0;
    RECT lineRect{};
    // The cursor that ShowAt replaced; null makes Hide fall back to the arrow.
    HCURSOR oldCursor = nullptr;
    std::unique_ptr<raster::TBitmap32> knopf;
    std::unique_ptr<raster::TPaintBox32> ps;
};

}  // namespace tolvane::plugin
