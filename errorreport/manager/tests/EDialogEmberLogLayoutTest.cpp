// The standard report dialog's arithmetic: the panel height for every set
// of shown boxes, the measured lines and the window size (short, wrapped,
// many lines), the controls for a client size, the terminate button, the
// caption bands, the dragged border and the choices at closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EDialogEmberLogLayout.h"
#include "ESend.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

namespace {

// The boxes stand in two columns: send above screenshot, copy above support. The height is 20 for
// each row of the fuller column, so send with copy needs 20 but send with screenshot needs 40. A
// box alone in its column counts as one row whichever of the two it is, which is why screenshot
// alone gives 20. The own look adds 8 once, and just when some box is shown: 0 stays 0, 20 becomes
// 28, 40 becomes 48.
TEST(EmberLogLayout, PanelHeightFollowsTheShownBoxes) {
    struct Case {
        const char* Name;
        bool Send, Screenshot, Copy, Support, OwnLook;
        std::int32_t Height;
    } const cases[] = {
        {"nothing", false, false, false, false, false, 0},
        {"nothing, own look", false, false, false, false, true, 0},
        {"send", true, false, false, false, false, 20},
        {"screenshot alone", false, true, false, false, false, 20},
        {"copy", false, false, true, false, false, 20},
        {"support", false, false, false, true, false, 20},
        {"send and screenshot", true, true, false, false, false, 40},
        {"copy and support", false, false, true, true, false, 40},
        {"send and copy", true, false, true, false, false, 20},
        {"screenshot and support", false, true, false, true, false, 20},
        {"send, copy, support", true, false, true, true, false, 40},
        {"send, screenshot, copy", true, true, true, false, false, 40},
        {"all four", true, true, true, true, false, 40},
        {"send, own look", true, false, false, false, true, 28},
        {"all four, own look", true, true, true, true, true, 48},
        {"copy and support, own look", false, false, true, true, true, 48},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmberLogPanelHeight(c.Send, c.Screenshot, c.Copy, c.Support, c.OwnLook), c.Height) << c.Name;
}

// CR LF, a lone CR and a lone LF each end a line. An empty line inside the message becomes a
// single blank, so it still counts as a line to measure, while a terminator at the very end adds
// nothing: "a\r\n" gives "a" and the box line. The box line comes last and joins both captions
// with four blanks; an empty message leaves just that line.
TEST(EmberLogLayout, MeasuredLinesAreTheMessageLinesAndTheBoxLine) {
    struct Case {
        const char16_t* Message;
        std::vector<std::u16string> Lines;
    } const cases[] = {
        {u"one", {u"one", u"Send    Copy"}},
        {u"", {u"Send    Copy"}},
        {u"a\r\nb\rc\nd", {u"a", u"b", u"c", u"d", u"Send    Copy"}},
        {u"a\r\n\r\nb", {u"a", u" ", u"b", u"Send    Copy"}},
        {u"a\r\n", {u"a", u"Send    Copy"}},
        {u"\n", {u" ", u"Send    Copy"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmberLogMeasuredLines(c.Message, u"Send", u"Copy"), c.Lines)
            << tolvane::Utf16ToUtf8(c.Message);
    // Empty captions do not drop the box line; the four joining blanks remain.
    EXPECT_EQ(EmberLogMeasuredLines(u"x", u"", u""), (std::vector<std::u16string>{u"x", u"    "}));
}

// F = 2 x 4 + 58 = 66, wrap limit 574; SM_CYFRAME 4, caption 18.
constexpr std::int32_t kF = 66, kFrameY = 4, kCaption = 18;
// 2 x 4 + 18 + 86 = 112, the window height as long as the measured text is at most 39 pixels high.
constexpr std::int32_t kSmallest = 2 * kFrameY + kCaption + 86;

// The width has three outcomes: 340 as the floor (200 + 16 + 66 = 282 is too narrow), the widest
// line plus 16 plus F, or 640 once a line plus 16 exceeds the limit of 574. The height starts at
// kSmallest and grows by whatever the text needs beyond 39 pixels: five lines of 13 make 65, so 26
// more and 138 in all.
TEST(EmberLogLayout, WindowSizeFromTheMeasuredLines) {
    struct Case {
        const char* Name;
        // Each pair is a line's width, then its height. The order of the lines does not matter for
        // the width, as the widest counts.
        std::vector<TELLineSize> Lines;
        // The sum of the line heights, plus the line's own height again for each wrapped part: 13
        // + 13 + 3 x 13 = 65 for the 2000 pixel line.
        std::int32_t Width, TextHeight, Height;
    } const cases[] = {
        {"short message: never narrower than 340", {{120, 13}, {200, 13}}, 340, 26, kSmallest},
        {"a line that fits: widest + 16 + F", {{400, 13}, {200, 13}}, 400 + 16 + kF, 26, kSmallest},
        // 1000 + 16 > 574: (1000 - 574 + 16) div 574 + 1 = 1 wrapped part.
        {"long line: 640 wide, one wrapped part", {{1000, 13}, {200, 13}}, 640, 39, kSmallest},
        // (2000 - 574 + 16) div 574 + 1 = 3 wrapped parts.
        {"very long line: three wrapped parts", {{2000, 13}, {200, 13}}, 640, 13 * 5, 13 * 5 - 39 + kSmallest},
        {"only the height above 39 counts", {{10, 20}, {10, 20}, {10, 20}}, 340, 60, 60 - 39 + kSmallest},
        // A narrower line after a wide one does not narrow the window.
        {"widest line wins", {{500, 13}, {300, 13}}, 500 + 16 + kF, 26, kSmallest},
        {"no lines", {}, 340, 0, kSmallest},
    };
    for (const Case& c : cases) {
        const TELWindowSize size = MeasureEmberLogWindow(c.Lines, kF, kFrameY, kCaption);
        EXPECT_EQ(size.Width, c.Width) << c.Name;
        // The text area is the window width less F in every branch: 340 leaves 274, and 640 leaves
        // exactly the wrap limit of 574.
        EXPECT_EQ(size.TextWidth, c.Width - kF) << c.Name;
        EXPECT_EQ(size.TextHeight, c.TextHeight) << c.Name;
        EXPECT_EQ(size.Height, c.Height) << c.Name;
    }
}

// Controls are placed in two ways. The tabs and the kept rectangle grow or shrink by the
// difference from a client area of 466 x 252, while the buttons and boxes are computed from the
// client edges and the panel height. TELPlacement holds left, top, width and height; TELRect holds
// left, top, right and bottom, so the numbers of the two must not be compared directly.
TEST(EmberLogLayout, ControlsForAClientSize) {
    TELResizeInput in;
    in.ClientWidth = 400;
    in.ClientHeight = 150;
    // The panel height is an input of its own here, not worked out from the switches below. It has
    // to match the boxes shown, since the button row is placed 32 pixels above the panel.
    in.PanelHeight = 40;
    in.ButtonWidth = 80;
    in.SupportWidth = 120;
    in.SupportHeight = 14;
    // This moves the custom button from 5 to 5 + 80 + 8 = 93, behind the terminate button.
    in.ShowTerminate = true;
    in.ShowCopy = true;
    in.ShowDetails = true;
    const TELResizeLayout out = LayOutEmberLogControls(in);
    // dW = 400 - 466 = -66, dH = 150 - 252 = -102; y = 150 - 40 - 32 = 78.
    EXPECT_EQ(out.Tabs, (TELPlacement{4, 52, 451 - 66 + 7, 131 - 102 - 40 + 31}));
    // Edges, not sizes: 390 is the right edge and 58 the bottom edge for this client area.
    EXPECT_EQ(out.KeepValid, (TELRect{6, 80, 451 - 66 + 5, 131 - 102 - 40 + 69}));
    EXPECT_EQ(out.Terminate, (TELPlacement{5, 78, 80, 25}));
    // The custom button gets a place although ShowCustomButton is left unset. That place reaches
    // to 173, past the left edge of OK at 160, but OK gives way just for a custom button that is
    // switched on.
    EXPECT_EQ(out.Custom, (TELPlacement{93, 78, 80, 25}));
    EXPECT_EQ(out.OK, (TELPlacement{160, 78, 80, 25}));
    // Aligned to the right edge with a gap of 5: 400 - 80 - 5 = 315.
    EXPECT_EQ(out.Details, (TELPlacement{315, 78, 80, 25}));
    // The panel starts at 150 - 40 = 110 and the boxes 2 pixels below. Send and copy share the
    // width in halves, each 400 / 2 - 4 = 196 wide.
    EXPECT_EQ(out.Send, (TELPlacement{4, 112, 196, 16}));
    EXPECT_EQ(out.Copy, (TELPlacement{200, 112, 196, 16}));
    EXPECT_EQ(out.Screenshot, (TELPlacement{23, 128, 200, 16}));
    // Below the copy box.
    EXPECT_EQ(out.Support, (TELRect{276, 128, 396, 142}));
    in.ShowCopy = false;
    // Without the copy box the support link moves up one row of 16 pixels into its place; left and
    // right edges stay.
    EXPECT_EQ(LayOutEmberLogControls(in).Support, (TELRect{276, 112, 396, 126}));
}

// OK is centred until an enabled custom button reaches its left edge; then it is placed 8 pixels
// behind that button. With a width of 75 the custom button ends at 5 + 75 = 80, well before 132,
// so OK does not move.
TEST(EmberLogLayout, ButtonsWithoutPanelAndTheCustomButtonPushingOK) {
    struct Case {
        const char* Name;
        bool Terminate, Custom;
        std::int32_t ButtonWidth;
        std::int32_t CustomLeft, OKLeft;
    } const cases[] = {
        // w = 340: xo = (340 - 75) div 2 = 132.
        {"plain", false, false, 75, 5, 132},
        {"custom fits before OK", false, true, 75, 5, 132},
        // x5 = 88 + 13 = 101, 101 + 88 >= (340 - 88) div 2 = 126: OK at 101 + 88 + 8.
        {"terminate and a wide custom caption", true, true, 88, 101, 197},
        // Without edoShowCustomButton OK stays in the middle.
        {"terminate, no custom", true, false, 88, 101, 126},
    };
    for (const Case& c : cases) {
        TELResizeInput in;
        in.ClientWidth = 340;
        in.ClientHeight = 100;
        // With no panel the button row is measured from the client's bottom edge: top at 100 - 0 -
        // 32 = 68.
        in.PanelHeight = 0;
        in.ButtonWidth = c.ButtonWidth;
        in.ShowTerminate = c.Terminate;
        in.ShowCustomButton = c.Custom;
        const TELResizeLayout out = LayOutEmberLogControls(in);
        EXPECT_EQ(out.OK.Top, 100 - 32) << c.Name;
        // Buttons are 25 high, which leaves 7 pixels free beneath them: 68 + 25 = 93.
        EXPECT_EQ(out.OK.Top + out.OK.Height, 100 - 7) << c.Name;
        EXPECT_EQ(out.Custom.Left, c.CustomLeft) << c.Name;
        EXPECT_EQ(out.OK.Left, c.OKLeft) << c.Name;
    }
}

// One width serves all buttons, so the longest caption sets it. The floor of 75 also covers an
// empty list, where there is no widest caption to take.
TEST(EmberLogLayout, ButtonWidthIsTheWidestCaptionOrAtLeast75) {
    EXPECT_EQ(EmberLogButtonWidth({}), 75);
    EXPECT_EQ(EmberLogButtonWidth({30, 74, 75}), 75);
    EXPECT_EQ(EmberLogButtonWidth({30, 112, 90}), 112);
}

// An operation of 0 means no button, 1 terminates and 2 restarts. Ordinary errors show the button
// once their number is greater than ErrorsToShow: with 3, the third error does not show it and the
// fourth does. EFrozenApplication passes over that count (9 against error 1 still shows it) and
// turns a missing operation into restart, but keeps a chosen terminate. A hidden button leaves the
// operation as it was.
TEST(EmberLogLayout, TerminateButtonShowsForFrozenProgramsAndFromTheChosenError) {
    struct Case {
        const char* Name;
        const char16_t* Class;
        std::int32_t Operation, ErrorsToShow, Number;
        bool Show;
        std::int32_t OperationAfter;
    } const cases[] = {
        {"terminate from the first", u"EAccessViolation", 1, 0, 1, true, 1},
        {"restart from the first", u"EAccessViolation", 2, 0, 1, true, 2},
        {"no operation", u"EAccessViolation", 0, 0, 5, false, 0},
        {"frozen without operation restarts", u"EFrozenApplication", 0, 0, 1, true, 2},
        {"frozen keeps terminate", u"EFrozenApplication", 1, 9, 1, true, 1},
        {"third error: not yet", u"EAccessViolation", 1, 3, 3, false, 1},
        {"from the fourth error on", u"EAccessViolation", 1, 3, 4, true, 1},
    };
    for (const Case& c : cases) {
        const TELTerminateButton b = ChooseTerminateButton(c.Class, c.Operation, c.ErrorsToShow, c.Number);
        EXPECT_EQ(b.Show, c.Show) << c.Name;
        EXPECT_EQ(b.Operation, c.OperationAfter) << c.Name;
    }
}

// Colours are stored with red in the lowest byte, so 0x00C29B82 reads as 130, 155, 194. The first
// band is already darkened once, and each further band starts 2 pixels lower and ends 2 pixels
// higher than the one before.
TEST(EmberLogLayout, CaptionBandsDarkenBy96PercentAndShrink) {
    // RGB(130, 155, 194) times 0.96, rounded, three times.
    const std::vector<TELCaptionBand> bands = EmberLogCaptionBands(0x00C29B82, 5, 18);
    const std::vector<TELCaptionBand> expected = {
        {0x00BA957D, 5, 22},  // 125, 149, 186
        {0x00B38F78, 7, 20},  // 120, 143, 179
        {0x00AC8973, 9, 18},  // 115, 137, 172
    };
    EXPECT_EQ(bands, expected);
    // Inactive grey stays grey; 24 pixels give four bands.
    const std::vector<TELCaptionBand> grey = EmberLogCaptionBands(0x00979797, 0, 24);
    // An assertion that ends the test, because front() on an empty vector is undefined.
    ASSERT_EQ(grey.size(), 4u);
    EXPECT_EQ(grey.front().Colour, 0x00919191u);  // 151 x 0.96 = 144.96
    for (const TELCaptionBand& band : grey) {
        // Comparing the low byte with the two above it shows that each component is rounded alike,
        // so grey picks up no tint.
        EXPECT_EQ(band.Colour & 0xFF, (band.Colour >> 8) & 0xFF);
        EXPECT_EQ(band.Colour & 0xFF, (band.Colour >> 16) & 0xFF);
    }
    // A height of 4 is too small for even one band; the result is an empty list.
    EXPECT_TRUE(EmberLogCaptionBands(0x00C29B82, 0, 4).empty());
    // The same colour the first bands above were derived from.
    EXPECT_EQ(EmberLogFrameColours(true).Caption, 0x00C29B82u);
    EXPECT_EQ(EmberLogFrameColours(false).Text, 0x00E0E0E0u);
}

// The dragged side moves and the opposite side stays put. Dragging the left edge keeps the right
// one at 150, so the left becomes 150 - 300 = -150. An axis that is not being dragged grows to the
// right or downwards, here to a bottom of 100 + 200 = 300. Coordinates may become negative.
TEST(EmberLogLayout, DraggedBorderStopsAtTheSmallestSize) {
    const TELRect small{100, 100, 150, 120};  // 50 x 20, smallest 300 x 200
    struct Case {
        const char* Name;
        // The numbers Windows passes with WM_SIZING, from 1 for left to 8 for bottom right.
        std::int32_t Edge;
        TELRect Kept;
    } const cases[] = {
        {"left", 1, {-150, 100, 150, 300}},
        {"right", 2, {100, 100, 400, 300}},
        {"top", 3, {100, -80, 400, 120}},
        {"top left", 4, {-150, -80, 150, 120}},
        {"top right", 5, {100, -80, 400, 120}},
        {"bottom", 6, {100, 100, 400, 300}},
        {"bottom left", 7, {-150, 100, 150, 300}},
        {"bottom right", 8, {100, 100, 400, 300}},
    };
    for (const Case& c : cases) EXPECT_EQ(KeepSizingRect(c.Edge, small, 300, 200), c.Kept) << c.Name;
    const TELRect big{0, 0, 500, 400};
    // Larger than the minimum on both axes, so the rectangle comes back unchanged even for a
    // corner.
    EXPECT_EQ(KeepSizingRect(4, big, 300, 200), big);
}

// An unchecked send box turns the result into kSendCancelled, but just where the box was offered;
// otherwise the incoming result stays. The steps are asked for when they are wanted, there is
// something to send or log, and none of the exclusions holds: a duplicate, the classic dialog
// shown before, details chosen, or a cancelled send with steps limited to sending.
TEST(EmberLogLayout, ClosingKeepsTheSendChoiceAndAsksForTheSteps) {
    struct Case {
        const char* Name;
        // Filled by position, so a reordered member would silently change the cases. The first
        // value is the result so far, the second the state of the send box, and the text at the
        // end names the dialog shown before.
        TELCloseInput In;
        std::int32_t SendResult;
        bool AskSteps;
    } const cases[] = {
        {"send checked", {0, true, true, true, false, true, true, true, u""}, 0, true},
        {"send unchecked, steps only when sending", {0, false, true, true, false, true, true, true, u""},
         kSendCancelled, false},
        {"send unchecked, steps always", {0, false, true, true, false, true, true, false, u""}, kSendCancelled,
         true},
        {"after the classic dialog", {0, true, true, true, false, true, true, true, u"TMSClassicDialog"}, 0, false},
        {"details chosen", {kSendNotHandled, true, true, true, false, true, true, true, u""}, kSendNotHandled,
         false},
        {"duplicate", {0, true, true, true, true, true, true, true, u""}, 0, false},
        {"no steps wanted", {0, true, true, true, false, true, false, true, u""}, 0, false},
        {"send not offered keeps the result", {kSendCancelled, true, true, false, false, false, true, false, u""},
         kSendCancelled, true},
        {"neither send nor log", {0, true, false, false, false, false, true, false, u""}, 0, false},
        {"log only", {0, false, false, false, false, true, true, false, u""}, 0, true},
    };
    for (const Case& c : cases) {
        const TELCloseChoice choice = ChooseEmberLogClose(c.In);
        EXPECT_EQ(choice.SendResult, c.SendResult) << c.Name;
        EXPECT_EQ(choice.AskSteps, c.AskSteps) << c.Name;
    }
}

}  // namespace
