// The window arithmetic of the dialog-template windows: the first send
// result, the value a closing box ends with in 32 bits, the choices kept at
// closing, the window style and the steps-to-reproduce layout.
#include <gtest/gtest.h>

#include "EDialogWinAPILayout.h"
#include "ESend.h"

using namespace tolvane::errorreport;

namespace {

// Only an unchecked box on a window that can send starts as kSendCancelled. Where nothing can be
// sent, the start is 0 whether the box is checked or not.
TEST(DialogWinAPILayout, TheRunStartsFromTheSendOptions) {
    struct Case {
        bool checked, canSend;
        std::int32_t start;
    } cases[] = {
        {true, true, 0},
        {true, false, 0},
        {false, true, kSendCancelled},
        {false, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StartingSendResult(c.checked, c.canSend), c.start) << c.checked << c.canSend;
}

// The sum is taken in 32 bits and only then widened with its sign: 0x8007006E + 1 = 0x8007006F,
// which reads as -0x7FF8FF91. A result of -1 therefore ends the box with 0, and a result of 0 ends
// it with 1.
TEST(DialogWinAPILayout, TheBoxEndsWithTheSendResultPlusOneIn32Bits) {
    struct Case {
        std::uint32_t result;
        std::int64_t ends;
    } cases[] = {
        {0, 1},
        {0x8007006E, -0x7FF8FF91},  // 0x8007006F sign-extended
        {0x800704C7, -0x7FF8FB38},  // 0x800704C8
        {0x8000FFFF, -0x7FFF0000},  // 0x80010000
        {0xFFFFFFFF, 0},
        {0x7FFFFFFF, -0x80000000LL},  // wraps in 32 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<std::int64_t>(EndDialogValue(static_cast<std::int32_t>(c.result))), c.ends)
            << std::hex << c.result;
}

// A positive result such as 1 counts as not chosen, just like a failure code, so the sign alone
// does not decide.
TEST(DialogWinAPILayout, SendingAndTheNextDialogKeepTheSendChoice) {
    struct Case {
        std::int32_t result;
        bool chosen;
    } cases[] = {{0, true}, {kSendNotHandled, true}, {kSendCancelled, false}, {kSendFailed, false}, {1, false}};
    for (const Case& c : cases) EXPECT_EQ(SendChosen(c.result), c.chosen) << std::hex << c.result;
}

TEST(DialogWinAPILayout, TheToolWindowStyleStaysOnlyForOwnFramesOffTheTaskbar) {
    struct Case {
        bool ownFrame, taskbar;
        bool removeTool, appWindow;
        std::uint32_t metric;
    } cases[] = {
        {false, false, true, false, 4},
        {false, true, true, true, 4},
        {true, true, true, true, 4},
        {true, false, false, false, 51},
    };
    for (const Case& c : cases) {
        // The metric follows the tool window style, not the taskbar flag: 51 goes with the one row
        // that keeps the style, 4 with the rows that remove it.
        const TWindowStyleChoice s = ChooseWindowStyle(c.ownFrame, c.taskbar);
        EXPECT_EQ(s.RemoveToolWindow, c.removeTool) << c.ownFrame << c.taskbar;
        EXPECT_EQ(s.AppWindow, c.appWindow) << c.ownFrame << c.taskbar;
        EXPECT_EQ(s.CaptionMetric, c.metric) << c.ownFrame << c.taskbar;
    }
    // Both results fit a base caption of 18: 23 adds 23 - 18 = 5 to the height, 18 adds nothing.
    EXPECT_EQ(HeightForCaption(300, 23), 305);
    EXPECT_EQ(HeightForCaption(300, 18), 300);
    EXPECT_EQ(NonClientMetricsSize(true), 504u);
    EXPECT_EQ(NonClientMetricsSize(false), 500u);
}

TEST(DialogWinAPILayout, TheRequestWindowGrowsByTheRequestTextsExtraLines) {
    // A 640 x 300 window; one line of 13 pixels, then three lines of 39.
    const TRequestLayout one = LayoutRequestWindow(640, 300, 13);
    // Grow is the text height less 10, here 13 - 10 = 3. The steps box starts 4 below the text (10
    // + 13 + 4 = 27) and ends at 231, and OK follows 6 lower at 237. The text, the steps box and
    // OK all end at 623, which is 640 - 17.
    EXPECT_EQ(one.Grow, 3);
    EXPECT_EQ(one.Request, (TLayoutRect{10, 10, 613, 13}));
    EXPECT_EQ(one.Steps, (TLayoutRect{10, 27, 613, 204}));
    EXPECT_EQ(one.OK, (TLayoutRect{548, 237, 75, 23}));

    const TRequestLayout three = LayoutRequestWindow(640, 300, 39);
    // The extra growth is exactly the extra text height, 39 - 13.
    EXPECT_EQ(three.Grow - one.Grow, 26);
    EXPECT_EQ(three.Request.Height, 39);
    EXPECT_EQ(three.Steps.Top, 10 + 39 + 4);
    // OK stays the same distance below the steps box.
    EXPECT_EQ(three.OK.Top - (three.Steps.Top + three.Steps.Height), one.OK.Top - (one.Steps.Top + one.Steps.Height));
    EXPECT_EQ(three.OK.Left + three.OK.Width, 640 - 17);
}

}  // namespace
