// The classic error dialog's layout, restart box and address check.
#include "EDialogMSClassicLayout.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "EClassesOptionTable.h"
#include "ECoreChecks.h"
#include "ESysInfoTexts.h"

namespace tolvane::errorreport {

// Works out the classic dialog's geometry as plain numbers and takes its two small decisions, on
// the restart box and on the typed address. LayOutMSClassic builds a TLayoutRun for a single call,
// and its Run goes from the header down to the buttons. The running y is the bottom of the block
// placed last: a section that is left out does not advance it, so whatever follows moves up. Sizes
// come from the ITextMeasure, and the results collect in Out, whose entries are looked up by
// control id.
const TMSClassicPlacement& TMSClassicLayout::Control(std::int32_t id) const {
    for (const TMSClassicPlacement& c : Controls)
        if (c.Id == id) return c;
    throw std::out_of_range("no such control in the classic dialog");
}

// Reuses the const lookup and its exception; the cast is sound because this overload is only
// called on a layout that is not const.
TMSClassicPlacement& TMSClassicLayout::Control(std::int32_t id) {
    return const_cast<TMSClassicPlacement&>(std::as_const(*this).Control(id));
}

namespace {

// In a button caption the ampersand marks the access key and takes no room of its own, so "&Send"
// has to be measured as "Send".
std::u16string WithoutAmpersands(std::u16string_view caption) {
    std::u16string out;
    for (const char16_t c : caption)
        if (c != u'&') out += c;
    return out;
}

// Keeps references to the input and the measurer, so both must outlive the run. Out is filled step
// by step, so one object serves one layout.
class TLayoutRun {
public:
    TLayoutRun(const TMSClassicLayoutInput& in, ITextMeasure& measure) : In(in), Measure(measure) {
        // The ids must be in place before the first Place, Move or Hide: Control searches by Id
        // and throws when it finds none.
        for (std::size_t i = 0; i < kMSClassicControls.size(); ++i) Out.Controls[i].Id = kMSClassicControls[i];
    }

    // Sets the text, puts the control at (x, y), width x (text height + 1);
    // answers y + text height.
    std::int32_t PlaceText(std::int32_t x, std::int32_t y, TMSClassicFont font, std::u16string_view text,
                           std::int32_t id, std::int32_t width) {
        // The rectangle is one pixel taller than the answer tells: y 10 and height 13 give a
        // bottom of 24, but 23 is returned.
        const std::int32_t h = Measure.TextHeight(font, text, width);
        Place(id, text, {x, y, x + width, y + h + 1});
        return y + h;
    }

    std::int32_t ButtonWidth(std::u16string_view caption) {
        // With Scale16 = 16, Border = 1 and Scale75 = 75, a caption 60 wide gives 60 + 16 + 4 =
        // 80, while one 40 wide gives 60 and is raised to 75.
        return std::max(Measure.TextWidth(TMSClassicFont::Variable, WithoutAmpersands(caption)) + In.Scale16 +
                            4 * In.Border,
                        In.Scale75);
    }

    std::int32_t PlaceButton(std::int32_t id, std::int32_t x, std::int32_t y, std::u16string_view caption,
                             std::int32_t h) {
        Place(id, caption, {x, y, x + ButtonWidth(caption), y + h});
        return y + h;
    }

    // The height of one line of the font.
    std::int32_t LineHeight(TMSClassicFont font, std::int32_t width) {
        // The sample has tall letters and descenders; the width must be large enough to keep it on
        // one line.
        return Measure.TextHeight(font, u"Opd", width);
    }

    void Place(std::int32_t id, std::u16string_view text, TMSRect rect) {
        TMSClassicPlacement& c = Out.Control(id);
        c.Placed = true;
        c.HasText = true;
        c.Text = text;
        c.Rect = rect;
    }

    // Unlike Place, this leaves HasText false, so what the edit boxes contain is not overwritten.
    void Move(std::int32_t id, TMSRect rect) {
        TMSClassicPlacement& c = Out.Control(id);
        c.Placed = true;
        c.Rect = rect;
    }

    // Only visibility changes, and Place never turns it back on, so a control may be hidden before
    // or after it is placed.
    void Hide(std::int32_t id) { Out.Control(id).Visible = false; }

    TMSClassicLayout Run();

private:
    const TMSClassicLayoutInput& In;
    ITextMeasure& Measure;
    TMSClassicLayout Out;
};

TMSClassicLayout TLayoutRun::Run() {
    const std::int32_t M = In.Margin;
    const std::int32_t Q = M / 4;
    const std::int32_t B = In.Border;

    // The header: the bold sentence at the left, the icon at the right, the
    // lower of the two centred against the taller one.
    const std::int32_t w1 = In.ClientWidth - 3 * M - In.MonitorWidth;
    const std::int32_t h = Measure.TextHeight(TMSClassicFont::Big, In.Header, w1);
    std::int32_t textTop;
    // With margin 8, a text 20 high beside an icon 32 high gives a band of 48 and a text top of 8
    // + 6 = 14; a text 50 high gives a band of 66 and an icon top of 8 + 9 = 17.
    if (In.MonitorHeight < h) {
        Out.MonitorTop = M + (h - In.MonitorHeight) / 2;
        Out.HeaderHeight = 2 * M + h;
        textTop = M;
    } else {
        Out.MonitorTop = M;
        Out.HeaderHeight = 2 * M + In.MonitorHeight;
        textTop = M + (In.MonitorHeight - h) / 2;
    }
    // For a client width of 400, margin 8 and an icon 32 wide, w1 is 344 and the icon starts at
    // 360, so it ends at 392, one margin from the edge.
    Out.MonitorLeft = M + w1 + M;
    PlaceText(M, textTop, TMSClassicFont::Big, In.Header, idMSHeader, w1);

    const std::int32_t W = In.ClientWidth - 2 * M;
    // Starts from the band's height, not from the header text's bottom, because the icon may reach
    // lower than the text.
    std::int32_t y = PlaceText(M, M + Out.HeaderHeight, TMSClassicFont::Variable, In.Message, idMSMessage, W);

    if (In.ShowRestart)
        y = PlaceText(M, M + y, TMSClassicFont::Variable, In.RestartCaption, idMSRestart, W);
    else
        Hide(idMSRestart);

    if (In.ShowSendError) {
        const std::int32_t y1 = PlaceText(M, M + y, TMSClassicFont::Big, In.Please, idMSPlease, W);
        y = PlaceText(M, y1 + Q, TMSClassicFont::Variable, In.Description, idMSDescription, W);
    } else {
        Hide(idMSPlease);
        Hide(idMSDescription);
    }

    // The lead text is exactly as wide as itself; the link follows it on
    // its line, or starts the next line when it does not fit there.
    if (In.ShowDetails) {
        const std::u16string lead = TrimmedText(In.SeeDetails) + u" ";
        const std::int32_t w = Measure.TextWidth(TMSClassicFont::Variable, lead);
        TMSRect& link = Out.ClickLink;
        link.Left = M + w + 1;
        // Taken before y moves on, so that the link shares the top of the lead text.
        link.Top = M + y;
        y = PlaceText(M, M + y, TMSClassicFont::Variable, lead, idMSSeeDetails, w);
        const std::int32_t lw = Measure.TextWidth(TMSClassicFont::Link2, In.SeeClick);
        const std::int32_t lh = Measure.TextHeight(TMSClassicFont::Link2, In.SeeClick, lw);
        link.Right = link.Left + lw;
        // With width 400 and margin 8 the limit is 384: a lead 300 wide puts the link at 309, and
        // a link 80 wide would end at 389, so it drops to the next line.
        if (link.Right > In.ClientWidth - 2 * M) {
            link.Left = M + 1;
            link.Top = y;
            link.Bottom = y + lh;
            y = y + lh + M;
        } else {
            link.Bottom = link.Top + lh;
        }
    } else {
        Hide(idMSSeeDetails);
    }

    // Five lines of the fixed font for the steps.
    if (In.ShowSteps) {
        y = PlaceText(M, M + y, TMSClassicFont::Variable, In.HowToReproduce, idMSHowToReproduce, W);
        const std::int32_t boxHeight = 4 * B + 5 * LineHeight(TMSClassicFont::Fixed1, W);
        // With a line height of 13 and a border of 1 the box is 4 + 65 = 69 high.
        Move(idMSSteps, {M, y + Q, M + W, y + Q + boxHeight});
        y = y + Q + boxHeight;
    } else {
        Hide(idMSHowToReproduce);
        Hide(idMSSteps);
    }

    if (In.ShowEmail) {
        const std::u16string label = In.Email + u" ";
        const std::int32_t lw = Measure.TextWidth(TMSClassicFont::Variable, label);
        const std::int32_t x = M + lw + M;
        // The box is placed before its label because both need the old y, which the label's
        // PlaceText then replaces.
        Move(idMSEmail,
             {x, M + y, In.ClientWidth - M, M + y + LineHeight(TMSClassicFont::Variable, W) + 4 * B});
        y = PlaceText(M, M + y, TMSClassicFont::Variable, label, idMSEmailLabel, W);
    } else {
        Hide(idMSEmailLabel);
        Hide(idMSEmail);
    }

    // The button row: custom and help at the left, send and don't send (or
    // OK alone) at the right.
    const std::int32_t bh = LineHeight(TMSClassicFont::Variable, W) + In.Scale6 + 4 * B;
    y = y + M;
    PlaceButton(idMSCustom, M, y, In.CustomButton, bh);
    // Help takes the custom button's place at the left margin when that button is hidden.
    std::int32_t nextX = M;
    if (In.ShowCustomButton)
        nextX = M + ButtonWidth(In.CustomButton) + M;
    else
        Hide(idMSCustom);
    PlaceButton(idMSHelp, nextX, y, In.HelpButton, bh);
    if (!In.ShowHelpButton) Hide(idMSHelp);
    // The right button is fixed first, since the send button is set off from it: at width 400,
    // margin 8 and two buttons of 75, x3 is 317 and send starts at 234.
    const std::int32_t x3 = In.ClientWidth - ButtonWidth(In.NoSendButton) - M;
    PlaceButton(idMSNoSend, x3, y, In.ShowSendError ? In.NoSendButton : In.OKButton, bh);

    if (In.ShowSendError) {
        Out.DefaultButton = In.SendErrorReportChecked ? idMSSend : idMSNoSend;
    } else {
        Hide(idMSSend);
        // Disabled as well as hidden, and the default moves to the button that remains, so the
        // default is never an invisible one.
        Out.Control(idMSSend).Enabled = false;
        Out.DefaultButton = idMSNoSend;
    }
    const std::int32_t bottom =
        PlaceButton(idMSSend, x3 - M - ButtonWidth(In.SendButton), y, In.SendButton, bh);

    // The last term is the window's caption and frame: bottom 300, margin 8 and a difference of 30
    // give 338.
    Out.WindowHeight = M + bottom + (In.WindowHeight - In.ClientHeight);
    return Out;
}

}  // namespace

TMSClassicLayout LayOutMSClassic(const TMSClassicLayoutInput& in, ITextMeasure& measure) {
    return TLayoutRun(in, measure).Run();
}

TMSRestartBox ChooseRestartBox(bool showTerminateControl, std::u16string_view exceptionClass,
                               TTerminateBtnOperation operation, bool terminateChecked) {
    const bool frozen = exceptionClass == kFrozenApplicationClass;
    TMSRestartBox box;
    box.Operation = operation;
    // Returns the operation as it came, even tbNone, so a box that stays hidden does not change
    // the option.
    if (!showTerminateControl && !frozen) return box;
    box.Show = true;
    if (box.Operation == tbNone) box.Operation = tbRestart;
    box.Checked = frozen || terminateChecked;
    return box;
}

TMSEMailVerdict CheckTypedEMail(bool showEmailControl, bool cancelled, std::u16string_view address,
                                bool mandatoryEMail) {
    // No address is asked for when its box is hidden or the user declined
    // to send; the dialog must still close then.
    if (!showEmailControl || cancelled) return TMSEMailVerdict::Skip;
    // Tested first, so a usable address is kept whether or not one is mandatory.
    if (IsUsableEMail(address)) return TMSEMailVerdict::Keep;
    // The option's default text left in the box counts as nothing typed. The null test covers an
    // option that is not found; then only an empty box is skipped.
    const TOptionDescriptor* placeholder = FindOptionProperty(u"EMailAddresses");
    if (!mandatoryEMail && (address.empty() || (placeholder != nullptr && address == placeholder->Default)))
        return TMSEMailVerdict::Skip;
    return mandatoryEMail ? TMSEMailVerdict::WarnStay : TMSEMailVerdict::Warn;
}

}  // namespace tolvane::errorreport
