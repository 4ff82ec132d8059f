// The classic error dialog's layout over a fixed-pitch measure (every font a
// character width and a line height; text wraps by characters): the header
// band against the icon both ways, every control of a full dialog, the link
// on its own line, the dialog with every option off, texts of any length;
// the restart box and the check of the typed address.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "EDialogMSClassicLayout.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

namespace {

// Character width and line height per font.
class FixedPitchMeasure final : public ITextMeasure {
public:
    // The four widths all differ, so a control measured with the wrong font gets a different width
    // or wraps differently, and its expected rectangle no longer matches.
    static std::int32_t CharWidth(TMSClassicFont font) {
        switch (font) {
            case TMSClassicFont::Big: return 7;
            case TMSClassicFont::Variable: return 5;
            case TMSClassicFont::Fixed1: return 8;
            case TMSClassicFont::Link2: return 6;
        }
        return 0;
    }
    // Variable and Link2 share a height of 13, so a lead and a link on the same line take up the
    // same line height.
    static std::int32_t LineHeight(TMSClassicFont font) {
        switch (font) {
            case TMSClassicFont::Big: return 16;
            case TMSClassicFont::Variable: return 13;
            case TMSClassicFont::Fixed1: return 15;
            case TMSClassicFont::Link2: return 13;
        }
        return 0;
    }
    // Counts lines as characters times width, divided by the available width and rounded up. 100
    // characters in Big are 700 pixels; at 338 to a line that is (700 + 337) / 338 = 3 lines, or
    // 48 pixels. There is no breaking at words, which keeps the expected numbers easy to work out
    // by hand.
    std::int32_t TextHeight(TMSClassicFont font, std::u16string_view text, std::int32_t width) override {
        const std::int64_t total = std::int64_t(text.size()) * CharWidth(font);
        // A width of zero or less counts as one line, which also avoids dividing by zero. Empty
        // text still takes one line because of the lower bound of 1.
        const std::int64_t lines = width <= 0 ? 1 : std::max<std::int64_t>(1, (total + width - 1) / width);
        return static_cast<std::int32_t>(lines * LineHeight(font));
    }
    // The width on a single line, with no wrapping. The product is 32 bits wide, which is ample
    // for the 200,000 characters of the longest text used here.
    std::int32_t TextWidth(TMSClassicFont font, std::u16string_view text) override {
        return static_cast<std::int32_t>(text.size()) * CharWidth(font);
    }
};

// A 400 x 400 window with a 394 x 371 client area and a 32 x 32 icon, every
// switch on, short texts.
TMSClassicLayoutInput FullDialog() {
    TMSClassicLayoutInput in;
    in.WindowWidth = 400;
    // The window is 400 - 371 = 29 pixels taller than its client area. That frame is the 29 added
    // in the checks of WindowHeight.
    in.WindowHeight = 400;
    // With a margin of 8, controls end at 394 - 8 = 386, which leaves 378 pixels for wrapped text.
    in.ClientWidth = 394;
    in.ClientHeight = 371;
    in.MonitorWidth = 32;
    in.MonitorHeight = 32;
    in.ShowRestart = in.RestartChecked = true;
    in.ShowSendError = in.SendErrorReportChecked = true;
    in.ShowDetails = in.ShowSteps = in.ShowEmail = true;
    in.ShowCustomButton = in.ShowHelpButton = true;
    in.Header = u"Header text";
    in.Message = u"Boom";
    in.RestartCaption = u"Restart App";
    in.Please = u"Please.";
    in.Description = u"Details.";
    // The surrounding blanks are deliberate input: the layout trims the lead and appends one
    // blank, so "To see, " is 8 characters or 40 pixels wide.
    in.SeeDetails = u"  To see,  ";
    in.SeeClick = u"click here.";
    in.HowToReproduce = u"How?";
    in.Email = u"Mail:";
    in.CustomButton = u"&Custom";
    in.HelpButton = u"&Help";
    in.SendButton = u"&Send Error Report";
    in.NoSendButton = u"&Don't Send";
    // Takes the place of the "Don't Send" caption when sending is not offered, so it does not
    // appear in the full dialog.
    in.OKButton = u"&OK";
    return in;
}

std::string Text(const TMSClassicPlacement& c) { return tolvane::Utf16ToUtf8(c.Text); }

// The table follows one running vertical position. Text rectangles are one pixel taller than the
// measured text, but the next control is placed from the text itself: the message starts at 56, is
// 13 high and ends at 70, and the restart box starts at 56 + 13 + 8 = 77. A quarter margin is 2
// pixels, hence 98 + 16 + 2 = 116 for the description. An inserted control shifts every row below
// it.
TEST(MSClassicLayout, EveryControlOfAFullDialogStandsBelowTheOneBefore) {
    FixedPitchMeasure measure;
    const TMSClassicLayout layout = LayOutMSClassic(FullDialog(), measure);
    struct Case {
        std::int32_t id;
        TMSRect rect;
        const char* text;  // nullptr: the template's text stays
    } cases[] = {
        {idMSHeader, {8, 16, 346, 33}, "Header text"},  // centred against the taller icon
        {idMSMessage, {8, 56, 386, 70}, "Boom"},
        {idMSRestart, {8, 77, 386, 91}, "Restart App"},
        {idMSPlease, {8, 98, 386, 115}, "Please."},
        {idMSDescription, {8, 116, 386, 130}, "Details."},  // a quarter margin below
        {idMSSeeDetails, {8, 137, 48, 151}, "To see, "},    // exactly as wide as the trimmed lead and a blank
        {idMSHowToReproduce, {8, 158, 386, 172}, "How?"},
        {idMSSteps, {8, 173, 386, 252}, nullptr},          // five fixed lines and four borders
        {idMSEmail, {46, 260, 386, 277}, nullptr},         // after the label's width and a margin
        {idMSEmailLabel, {8, 260, 386, 274}, "Mail: "},
        {idMSCustom, {8, 281, 83, 304}, "&Custom"},        // at least Scale(75) wide
        {idMSHelp, {91, 281, 166, 304}, "&Help"},
        {idMSNoSend, {311, 281, 386, 304}, "&Don't Send"},
        {idMSSend, {198, 281, 303, 304}, "&Send Error Report"},  // text without "&" + 16 + 4 borders
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const TMSClassicPlacement& p = layout.Control(c.id);
        EXPECT_TRUE(p.Placed);
        EXPECT_TRUE(p.Visible);
        EXPECT_TRUE(p.Enabled);
        EXPECT_EQ(p.Rect, c.rect) << p.Rect.Left << "," << p.Rect.Top << "," << p.Rect.Right << "," << p.Rect.Bottom;
        // False for the two edit boxes alone, whose content must not be overwritten by the layout.
        EXPECT_EQ(p.HasText, c.text != nullptr);
        if (c.text != nullptr) {
            EXPECT_EQ(Text(p), c.text);
        }
    }
    // The taller of icon and sentence, 32, with a margin of 8 above and below.
    EXPECT_EQ(layout.HeaderHeight, 48);
    // The icon stands at the right edge: 394 - 32 - 8 = 354. The header text ends a margin before
    // it, at 346.
    EXPECT_EQ(layout.MonitorLeft, 354);
    EXPECT_EQ(layout.MonitorTop, 8);
    // One pixel behind the lead's right edge of 48, and 11 characters of 6 pixels wide: 49 + 66 =
    // 115. Unlike the text controls it gets no extra pixel of height.
    EXPECT_EQ(layout.ClickLink, (TMSRect{49, 137, 115, 150}));  // behind the lead on its line
    EXPECT_EQ(layout.DefaultButton, idMSSend);
    // The bottom button's edge, a margin and the window frame.
    EXPECT_EQ(layout.WindowHeight, 8 + 304 + 29);
}

// Whichever of the two is taller starts at the margin of 8, and the other is moved down by half
// the difference. Three header lines are 48 high against an icon of 32, so the icon's top is 8 +
// 16 / 2 = 16. An odd difference rounds down: (16 - 13) / 2 = 1 gives 9.
TEST(MSClassicLayout, TheLowerOfIconAndHeaderSentenceIsCentredAgainstTheOther) {
    struct Case {
        const char* name;
        std::int32_t iconHeight;
        std::size_t headerChars;  // 7 pixels each, 338 pixels to a line
        // The header height is the taller one plus 16, for the margins above and below.
        std::int32_t headerHeight, monitorTop, textTop;
    } cases[] = {
        {"icon taller", 32, 11, 48, 8, 16},
        {"same height", 16, 11, 32, 8, 8},
        {"three lines", 32, 100, 64, 16, 8},
        {"odd difference", 13, 11, 32, 9, 8},
    };
    FixedPitchMeasure measure;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMSClassicLayoutInput in = FullDialog();
        in.MonitorHeight = c.iconHeight;
        in.Header = std::u16string(c.headerChars, u'x');
        const TMSClassicLayout layout = LayOutMSClassic(in, measure);
        EXPECT_EQ(layout.HeaderHeight, c.headerHeight);
        EXPECT_EQ(layout.MonitorTop, c.monitorTop);
        EXPECT_EQ(layout.Control(idMSHeader).Rect.Top, c.textTop);
        // The message begins a margin below the header band, so a taller header pushes the rest of
        // the dialog down.
        EXPECT_EQ(layout.Control(idMSMessage).Rect.Top, 8 + c.headerHeight);
    }
}

// Behind this lead the link would run from 364 to 364 + 66 = 430, past the limit of 386. It
// therefore moves to the left on the next line, at 137 + 13 = 150.
TEST(MSClassicLayout, ALinkThatDoesNotFitBehindTheLeadStartsTheNextLine) {
    FixedPitchMeasure measure;
    TMSClassicLayoutInput in = FullDialog();
    in.SeeDetails = std::u16string(70, u'a');  // 71 characters with the blank: 355 pixels
    const TMSClassicLayout layout = LayOutMSClassic(in, measure);
    const TMSRect lead = layout.Control(idMSSeeDetails).Rect;
    EXPECT_EQ(lead, (TMSRect{8, 137, 363, 151}));
    // Its right edge keeps the width measured behind the lead.
    EXPECT_EQ(layout.ClickLink, (TMSRect{9, 150, 430, 163}));
    // The steps label a margin below the link's line.
    EXPECT_EQ(layout.Control(idMSHowToReproduce).Rect.Top, 150 + 13 + 8 + 8);
}

// Hidden controls must leave no gap. The button row follows directly on the message, at 56 + 13 +
// 8 = 77, and the window shrinks with it to 137.
TEST(MSClassicLayout, WithEveryOptionOffOnlyHeaderMessageAndTheDefaultOKButtonShow) {
    FixedPitchMeasure measure;
    TMSClassicLayoutInput in = FullDialog();
    in.ShowRestart = in.ShowSendError = in.ShowDetails = in.ShowSteps = in.ShowEmail = false;
    in.ShowCustomButton = in.ShowHelpButton = false;
    // Left checked on purpose: with sending not offered, the stored choice must not make the
    // hidden send button the default.
    in.SendErrorReportChecked = true;
    const TMSClassicLayout layout = LayOutMSClassic(in, measure);
    for (const std::int32_t id : kMSClassicControls) {
        SCOPED_TRACE(id);
        // The "Don't Send" control doubles as the OK button, so it stays visible although nothing
        // can be sent.
        const bool shown = id == idMSHeader || id == idMSMessage || id == idMSNoSend;
        EXPECT_EQ(layout.Control(id).Visible, shown);
        // Send is the one control that is disabled as well as hidden; the others are merely made
        // invisible.
        EXPECT_EQ(layout.Control(id).Enabled, id != idMSSend);
    }
    const TMSClassicPlacement& ok = layout.Control(idMSNoSend);
    EXPECT_EQ(Text(ok), "&OK");
    // Where "Don't Send" would stand, as wide as "OK" needs, a margin below the message.
    EXPECT_EQ(ok.Rect, (TMSRect{311, 77, 386, 100}));
    EXPECT_EQ(layout.DefaultButton, idMSNoSend);
    EXPECT_EQ(layout.WindowHeight, 8 + 100 + 29);
}

// Compare with the full dialog, where the checked box makes Send the default. Unchecking moves the
// default to "Don't Send" and changes nothing about the send button itself, which can still be
// pressed.
TEST(MSClassicLayout, TheDefaultButtonFollowsTheSendChoice) {
    FixedPitchMeasure measure;
    TMSClassicLayoutInput in = FullDialog();
    in.SendErrorReportChecked = false;
    const TMSClassicLayout layout = LayOutMSClassic(in, measure);
    EXPECT_EQ(layout.DefaultButton, idMSNoSend);
    EXPECT_TRUE(layout.Control(idMSSend).Visible);
    EXPECT_TRUE(layout.Control(idMSSend).Enabled);
}

// The buttons on the right are laid out from the right edge inwards: 386 - 155 = 231 for "Don't
// Send", then a margin of 8, so Send ends at 223 and starts 105 pixels before that. The buttons on
// the left run the other way, and help takes the place at 8 that custom leaves free.
TEST(MSClassicLayout, ButtonsGrowWithTheirCaptionAndTheHelpButtonMovesLeftWithoutCustom) {
    FixedPitchMeasure measure;
    TMSClassicLayoutInput in = FullDialog();
    in.ShowCustomButton = false;
    in.NoSendButton = u"&Do not send this report now";  // 27 characters: 135 + 20
    const TMSClassicLayout layout = LayOutMSClassic(in, measure);
    EXPECT_FALSE(layout.Control(idMSCustom).Visible);
    EXPECT_EQ(layout.Control(idMSHelp).Rect.Left, 8);
    EXPECT_EQ(layout.Control(idMSNoSend).Rect, (TMSRect{231, 281, 386, 304}));
    EXPECT_EQ(layout.Control(idMSSend).Rect, (TMSRect{118, 281, 223, 304}));
}

// The layout puts no upper limit on the height, neither the monitor's nor that of a 16-bit
// coordinate, and the order of the controls must survive it.
TEST(MSClassicLayout, TextsOfAnyLengthMakeATallerWindowInOrder) {
    FixedPitchMeasure measure;
    TMSClassicLayoutInput in = FullDialog();
    in.Message = std::u16string(200000, u'm');  // 2,646 lines
    in.Description = std::u16string(5000, u'd');
    // Empty texts still take up one line in this measure, so the rows below keep their distance.
    in.Header.clear();
    in.SeeClick.clear();
    const TMSClassicLayout layout = LayOutMSClassic(in, measure);
    // Rounded up by hand: 1,000,000 pixels at 378 to a line are 2,646 lines. The extra pixel added
    // below is the one every text rectangle carries.
    const std::int32_t messageLines = (200000 * 5 + 377) / 378;
    EXPECT_EQ(layout.Control(idMSMessage).Rect.Bottom - layout.Control(idMSMessage).Rect.Top,
              messageLines * 13 + 1);
    std::int32_t previousTop = 0;
    // Just controls that each start a row of their own. The e-mail box shares its top with its
    // label and the other buttons share theirs with Send, so a strict comparison would fail for
    // them.
    for (const std::int32_t id : {idMSHeader, idMSMessage, idMSRestart, idMSPlease, idMSDescription,
                                  idMSSeeDetails, idMSHowToReproduce, idMSSteps, idMSEmailLabel, idMSSend}) {
        SCOPED_TRACE(id);
        EXPECT_GT(layout.Control(id).Rect.Top, previousTop);
        previousTop = layout.Control(id).Rect.Top;
    }
    EXPECT_EQ(layout.WindowHeight, 8 + layout.Control(idMSSend).Rect.Bottom + 29);
    EXPECT_GT(layout.WindowHeight, 30000);
}

// The box shows when the option is on or the class is exactly EFrozenApplication, compared with
// case. For a frozen program the box is checked whatever was stored, and a missing operation
// becomes restart while terminate is kept. A box that is not shown comes back unchecked even if
// the stored choice was checked, as the first case shows.
TEST(MSClassicRestartBox, FrozenApplicationsAlwaysShowItChecked) {
    struct Case {
        const char* name;
        bool showTerminate;
        const char16_t* exceptionClass;
        TTerminateBtnOperation operation;
        bool checked;
        TMSRestartBox box;
    } cases[] = {
        {"hidden", false, u"EAccessViolation", tbNone, true, {false, false, tbNone}},
        {"shown unchecked", true, u"EAccessViolation", tbTerminate, false, {true, false, tbTerminate}},
        {"shown checked", true, u"EAccessViolation", tbRestart, true, {true, true, tbRestart}},
        {"frozen, option off", false, u"EFrozenApplication", tbNone, false, {true, true, tbRestart}},
        {"frozen terminates", false, u"EFrozenApplication", tbTerminate, false, {true, true, tbTerminate}},
        {"frozen case differs", false, u"efrozenapplication", tbNone, false, {false, false, tbNone}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TMSRestartBox box = ChooseRestartBox(c.showTerminate, c.exceptionClass, c.operation, c.checked);
        EXPECT_EQ(box.Show, c.box.Show);
        EXPECT_EQ(box.Checked, c.box.Checked);
        EXPECT_EQ(box.Operation, c.box.Operation);
    }
}

// A hidden box or a declined send is decided first, so the address is not judged at all, mandatory
// or not. After that an unusable address has two outcomes when optional: empty text and the exact
// placeholder are skipped quietly, anything else warns. The placeholder is matched with case but
// its domain without, so the capital spelling warns instead of being skipped.
TEST(MSClassicEMail, TheTypedAddressIsKeptOnlyWhenUsable) {
    using V = TMSEMailVerdict;
    struct Case {
        const char* name;
        bool shown, cancelled;
        const char16_t* address;
        // The same address judged twice. When an address is mandatory, every unusable one gives
        // WarnStay, including the two that are quietly skipped otherwise.
        V optional, mandatory;
    } cases[] = {
        {"usable", true, false, u"ann@example.com", V::Keep, V::Keep},
        {"empty", true, false, u"", V::Skip, V::WarnStay},
        {"the placeholder", true, false, u"support@example.org", V::Skip, V::WarnStay},
        {"placeholder domain", true, false, u"me@EXAMPLE.org", V::Warn, V::WarnStay},
        {"placeholder in capitals", true, false, u"SUPPORT@EXAMPLE.ORG", V::Warn, V::WarnStay},
        {"no at sign", true, false, u"not an address", V::Warn, V::WarnStay},
        {"box hidden", false, false, u"not an address", V::Skip, V::Skip},
        {"declined to send", true, true, u"", V::Skip, V::Skip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckTypedEMail(c.shown, c.cancelled, c.address, false), c.optional);
        EXPECT_EQ(CheckTypedEMail(c.shown, c.cancelled, c.address, true), c.mandatory);
    }
}

}  // namespace
