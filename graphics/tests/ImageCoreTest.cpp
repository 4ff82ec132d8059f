// Platform-free logic of the controls: buffer sizing.
#include <gtest/gtest.h>

#include "Raster_ImageCore.h"

namespace tolvane::raster {
namespace {

TEST(ImageCore, BufferSizeFollowsTheViewportWithTheOversize) {
    struct Case {
        TSize32 buffer, view;
        std::int32_t oversize;
        TSize32 expected;
    };
    const Case cases[] = {
        {{0, 0}, {192, 192}, 40, {232, 232}},    // grows with the margin
        {{232, 232}, {100, 50}, 40, {100, 50}},  // more than the margin smaller: shrinks
        {{100, 50}, {120, 60}, 40, {160, 100}},
        {{160, 100}, {150, 90}, 40, {160, 100}},  // within the margin: kept
        {{160, 100}, {120, 60}, 40, {160, 100}},  // exactly the margin smaller: kept
        {{160, 100}, {119, 59}, 40, {119, 59}},
        {{10, 10}, {0, 0}, 0, {1, 1}},            // never below 1
        {{10, 10}, {-5, -5}, 0, {1, 1}},          // a negative viewport counts as 0
        {{0, 0}, {0, 0}, 40, {1, 1}},
    };
    for (const Case& c : cases) {
        const TSize32 got = FitBufferSize(c.buffer, c.view, c.oversize);
        EXPECT_EQ(got, c.expected) << c.buffer.cx << "x" << c.buffer.cy << " view " << c.view.cx << "x" << c.view.cy;
    }
}

}  // namespace
}  // namespace tolvane::raster
