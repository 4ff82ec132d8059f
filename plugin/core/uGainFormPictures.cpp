/*
 * Builds the strip backgrounds and the slider knob as pixel arrays computed from a few geometric
 * rules. Each function fills its array with a base colour and paints over it, so later steps cover
 * earlier ones.
 */
#include "uGainFormPictures.h"

#include <cstdlib>

#include "uSlider.h"

namespace tolvane::plugin {

std::vector<uint32_t> StripBackground(TStripPicture picture) {
    const bool locked = picture == TStripPicture::hgEditLock || picture == TStripPicture::hgEditLocked48;
    const bool phantom = picture == TStripPicture::hgEdit48 || picture == TStripPicture::hgEditLocked48;
    // Whatever is not painted below stays black, which yields the frame and the dividing column.
    std::vector<uint32_t> px(kStripWidth * kStripHeight, clBlack32);
    auto at = [&](int x, int y) -> uint32_t& { return px[std::size_t(y) * kStripWidth + std::size_t(x)]; };

    // Inside the frame: value field (columns 1..32), a black column (33) and
    // the button area (34..48), rows 1..21.
    constexpr int fieldLeft = 1, fieldRight = fieldLeft + kValueFieldWidth - 1;
    constexpr int buttonLeft = fieldRight + 2, buttonRight = kStripWidth - 2;
    constexpr int centre = (buttonLeft + buttonRight) / 2;
    for (int y = 1; y <= kStripHeight - 2; ++y) {
        for (int x = fieldLeft; x <= fieldRight; ++x) {
            // Marks a triangle in the top left of the field: nine pixels in row 1, one fewer in
            // each row below, a single one in row 9.
            const bool corner = (x - fieldLeft) + (y - 1) < 9;
            at(x, y) = corner ? (locked ? clRed32 : clCornerBlue32) : clValueField32;
        }
        for (int x = buttonLeft; x <= buttonRight; ++x) at(x, y) = clButtonArea32;
    }
    // Up arrow on rows 1..7, down arrow on rows 15..21.
    for (int r = 0; r < 7; ++r)
        for (int x = centre - r; x <= centre + r; ++x) {
            // Each row is 2r + 1 pixels wide around column 41, from one pixel at the tip to
            // columns 35..47 at the base. The down arrow mirrors it, with its tip on row 21.
            at(x, 1 + r) = clBlack32;
            at(x, 21 - r) = clBlack32;
        }
    // The middle bar, rows 9..13; red framed black with phantom power.
    if (phantom)
        for (int y = 9; y <= 13; ++y)
            for (int x = buttonLeft + 1; x <= buttonRight - 1; ++x) {
                const bool edge = y == 9 || y == 13 || x == buttonLeft + 1 || x == buttonRight - 1;
                at(x, y) = edge ? clBlack32 : clRed32;
            }
    return px;
}

std::vector<uint32_t> KnobPicture() {
    std::vector<uint32_t> px(kKnobWidth * kKnobHeight, clKnob32);
    for (int y = 0; y < kKnobHeight; ++y) {
        uint32_t c = clKnob32;
        // The coloured rows lie symmetrically around the black row 9, so the knob's middle is
        // marked: 2 pairs with 16, 5 with 13 and 8 with 10.
        if (y == 2 || y == 5 || y == 13 || y == 16) c = clKnobLine32;
        if (y == 8 || y == 10) c = clKnobDark32;
        if (y == 9) c = clBlack32;
        for (int x = 0; x < kKnobWidth; ++x) px[std::size_t(y) * kKnobWidth + std::size_t(x)] = c;
    }
    return px;
}

}  // namespace tolvane::plugin
