// uSlider: the arithmetic of the pop-up gain slider and of its drag.
#pragma once

#include <cmath>

namespace tolvane::plugin {

inline constexpr int kSliderWidth = 43;
inline constexpr int kSliderHeight = 200;
inline constexpr int kKnobWidth = 39;
inline constexpr int kKnobHeight = 19;
inline constexpr int kSliderTrackInset = 15;  // track ends above the bottom and below the top

// The slider's range and knob position.
struct TSliderScale {
    int offset = 0;
    int full = 0;
    double dy = 1;
    int clientHeight = kSliderHeight;

    void setRange(int low, int high) {
        offset = low;
        full = high;
        dy = low < high ? double(clientHeight - 30) / double(high - low) : 1.0;
    }
    // Top edge of the knob for a step.
    int DrawPos(int step) const {
        return static_cast<int>(std::nearbyint(clientHeight - 24 - (step - offset) * dy));
    }
};

// The drag of a strip's pointer over the open slider.
struct TSliderDrag {
    int sliderTop = 0;      // top of the track, measured from the strip's top
    double sliderDY = 0;    // steps per pixel

    // `sliderScreenTop` the slider's top, `stripScreenTop` the strip's top.
    void Open(int sliderScreenTop, int stripScreenTop, int clientHeight) {
        sliderTop = sliderScreenTop + kSliderTrackInset - stripScreenTop;
        sliderDY = 19.0 / double(clientHeight - 30);
    }
    // The step for a pointer at y (relative to the strip), always 0..19,
    // wherever the pointer is.
    int StepAt(int y) const {
        const double raw = 19.0 - std::nearbyint((y - sliderTop) * sliderDY);
        if (!(raw > 0)) return 0;
        if (raw > 19) return 19;
        return static_cast<int>(raw);
    }
};

// Keeps a slider of w x h at (left, top) on a screen of sw x sh.
inline void FitOnScreen(int& left, int& top, int w, int h, int sw, int sh) {
    if (left + w > sw) left = sw - w;
    if (top + h > sh) top = sh - h;
}

}  // namespace tolvane::plugin
