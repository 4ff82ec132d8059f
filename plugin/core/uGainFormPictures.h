// The pictures of the gain window and its slider, made from their
// description: opaque 32-bit ARGB pixels, rows top to bottom.
#pragma once

#include <cstdint>
#include <vector>

#include "uGainForm.h"

namespace tolvane::plugin {

inline constexpr int kStripWidth = 50;
inline constexpr int kStripHeight = 23;
inline constexpr int kValueFieldWidth = 32;  // presses at x >= 32 are on the buttons

inline constexpr uint32_t clBlack32 = 0xFF000000;
inline constexpr uint32_t clValueField32 = 0xFFEFF3EF;
inline constexpr uint32_t clButtonArea32 = 0xFFC6C7C6;
inline constexpr uint32_t clCornerBlue32 = 0xFF0000DE;
inline constexpr uint32_t clRed32 = 0xFFFF0000;
inline constexpr uint32_t clKnob32 = 0xFFFFFF00;
inline constexpr uint32_t clKnobLine32 = 0xFFB6B40E;
inline constexpr uint32_t clKnobDark32 = 0xFF666666;
inline constexpr uint32_t clSliderBack32 = 0xFFBFBFBF;
inline constexpr uint32_t clLinkBar32 = 0xFFFFFF00;

// 50 x 23 strip background.
std::vector<uint32_t> StripBackground(TStripPicture picture);

// 39 x 19 slider knob.
std::vector<uint32_t> KnobPicture();

}  // namespace tolvane::plugin
