// The classic error dialog's decisions (unit EDialogWinAPIMSClassic,
// platform-free part): where each control of the template "EL_MS_DIALOG"
// goes, measured text by text from the top down, which controls show and
// which button is the default; the restart box; what the dialog does with a
// typed e-mail address when it closes. The window (TMSClassicDialog,
// win/EDialogWinAPIMSClassic.h) measures through ITextMeasure and applies
// the result.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "EClassesOptions.h"

namespace tolvane::errorreport {

// The control ids of the template.
enum TMSClassicControl : std::int32_t {
    idMSHeader = 102,
    idMSMessage = 103,
    idMSRestart = 104,
    idMSPlease = 105,
    idMSDescription = 106,
    idMSSeeDetails = 107,
    idMSHowToReproduce = 108,
    idMSSteps = 109,
    idMSEmailLabel = 110,
    idMSEmail = 111,
    idMSSend = 1000,
    idMSNoSend = 1001,
    idMSCustom = 1002,
    idMSHelp = 1003,
};

// The fonts the layout measures in.
enum class TMSClassicFont : std::uint8_t { Big, Variable, Fixed1, Link2 };

// Text measures of the window (pixels): the height of a text wrapped to a
// width, and the width of a text on one line.
class ITextMeasure {
public:
    virtual ~ITextMeasure() = default;
    virtual std::int32_t TextHeight(TMSClassicFont font, std::u16string_view text, std::int32_t width) = 0;
    virtual std::int32_t TextWidth(TMSClassicFont font, std::u16string_view text) = 0;
};

struct TMSRect {
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TMSRect&) const = default;
};

// What the layout starts from: scaled measures, the window as the template
// made it, the icon picture, the switches and the run-time texts.
struct TMSClassicLayoutInput {
    std::int32_t Margin = 8;          // Scale(8)
    std::int32_t Scale6 = 6;          // Scale(6)
    std::int32_t Scale16 = 16;        // Scale(16)
    std::int32_t Scale75 = 75;        // Scale(75)
    std::int32_t Border = 1;          // SM_CYBORDER
    std::int32_t WindowWidth = 0, WindowHeight = 0;
    std::int32_t ClientWidth = 0, ClientHeight = 0;
    std::int32_t MonitorWidth = 0, MonitorHeight = 0;

    bool ShowRestart = false, RestartChecked = false;
    bool ShowSendError = false, SendErrorReportChecked = false;
    bool ShowDetails = false, ShowSteps = false, ShowEmail = false;
    bool ShowCustomButton = false, ShowHelpButton = false;

    std::u16string Header;          // mtMSDialog_ErrorMsgCaption with the application's name
    std::u16string Message;         // the exception message
    std::u16string RestartCaption;  // restart or terminate, with the application's name
    std::u16string Please;          // mtMSDialog_PleaseCaption
    std::u16string Description;     // mtMSDialog_DescriptionCaption with the application's name
    std::u16string SeeDetails;      // mtMSDialog_SeeDetailsCaption
    std::u16string SeeClick;        // mtMSDialog_SeeClickCaption
    std::u16string HowToReproduce;  // mtMSDialog_HowToReproduceCaption
    std::u16string Email;           // mtMSDialog_EmailCaption
    std::u16string CustomButton;    // mtDialog_CustomButtonCaption
    std::u16string HelpButton;      // mtDialog_HelpButtonCaption
    std::u16string SendButton;      // mtMSDialog_SendButtonCaption
    std::u16string NoSendButton;    // mtMSDialog_NoSendButtonCaption
    std::u16string OKButton;        // mtDialog_OKButtonCaption
};

// One control after the layout: its text (absent: the text stays as it
// is), its place in client pixels, whether it shows and takes input.
struct TMSClassicPlacement {
    std::int32_t Id = 0;
    bool Placed = false;
    bool HasText = false;
    std::u16string Text;
    TMSRect Rect;
    bool Visible = true;
    bool Enabled = true;
};

inline constexpr std::array<std::int32_t, 14> kMSClassicControls = {
    idMSHeader, idMSMessage,  idMSRestart, idMSPlease, idMSDescription, idMSSeeDetails, idMSHowToReproduce,
    idMSSteps,  idMSEmailLabel, idMSEmail, idMSSend,   idMSNoSend,      idMSCustom,     idMSHelp};

struct TMSClassicLayout {
    std::array<TMSClassicPlacement, kMSClassicControls.size()> Controls;
    std::int32_t HeaderHeight = 0;  // the white band from the client's top
    std::int32_t MonitorLeft = 0, MonitorTop = 0;
    TMSRect ClickLink;              // where "click here." is drawn
    std::int32_t DefaultButton = idMSNoSend;  // the default push button, which takes the focus
    std::int32_t WindowHeight = 0;  // the window's final height (its width stays)

    const TMSClassicPlacement& Control(std::int32_t id) const;
    TMSClassicPlacement& Control(std::int32_t id);
};

// The layout of the dialog from the top down; the controls it hides keep
// their place and text where the layout set them.
TMSClassicLayout LayOutMSClassic(const TMSClassicLayoutInput& in, ITextMeasure& measure);

// The restart box. Frozen applications always show it, checked; a box that
// shows with the operation tbNone turns it into tbRestart (the caller
// stores it in the options).
struct TMSRestartBox {
    bool Show = false;
    bool Checked = false;
    TTerminateBtnOperation Operation = tbNone;  // decides the caption: terminate or restart
};
inline constexpr std::u16string_view kFrozenApplicationClass = u"EFrozenApplication";
TMSRestartBox ChooseRestartBox(bool showTerminateControl, std::u16string_view exceptionClass,
                               TTerminateBtnOperation operation, bool terminateChecked);

// What the dialog does with the typed address when it closes.
enum class TMSEMailVerdict : std::uint8_t {
    Keep,      // store it as the user's address
    Skip,      // close without storing one
    Warn,      // say "invalid", then close without storing one
    WarnStay,  // say "invalid" and stay open
};
// Address: the trimmed text of the box; cancelled: the send result is
// "cancelled" (no address is asked for then).
TMSEMailVerdict CheckTypedEMail(bool showEmailControl, bool cancelled, std::u16string_view address,
                                bool mandatoryEMail);

}  // namespace tolvane::errorreport
