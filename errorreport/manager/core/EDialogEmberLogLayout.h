// The standard report dialog's arithmetic (unit EDialogWinAPIEmberLog,
// platform-free part): the height of the check-box panel, the window size
// measured from the message's lines, where each control of the template
// "EL_DIALOG" goes for a client size, the colour bands of the own caption,
// the smallest size while a border is dragged, and the choices the dialog
// keeps when it closes. The window (TEmberLogDialog,
// win/EDialogWinAPIEmberLog.h) measures, applies and paints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

// The control ids of the template.
enum TEmberLogControl : std::int32_t {
    idELMessage = 101,
    idELOK = 102,
    idELTerminate = 103,
    idELDetails = 104,
    idELCustom = 105,
    idELTabs = 1000,
    idELDivider = 2000,
    idELSend = 3000,
    idELScreenshot = 4000,
    idELCopy = 5000,
};

// The sizes the template was designed for (pixels); the layout works with
// the difference between the current client size and the original one.
inline constexpr std::int32_t kELListWidth = 451;
inline constexpr std::int32_t kELListHeight = 131;
inline constexpr std::int32_t kELTextWidth = 410;
inline constexpr std::int32_t kELOriginalWidth = 466;
inline constexpr std::int32_t kELOriginalHeight = 252;

// Window widths of the measured dialog.
inline constexpr std::int32_t kELMinWindowWidth = 340;
inline constexpr std::int32_t kELMaxWindowWidth = 640;

// The background of the own look: RGB(212, 208, 200) as a COLORREF.
inline constexpr std::uint32_t kELOwnLookBackground = 0x00C8D0D4;
// The support link's text colour: RGB(0, 0, 128).
inline constexpr std::uint32_t kELSupportLinkColour = 0x00800000;

struct TELRect {
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TELRect&) const = default;
};

// Height of the bottom check-box panel: 0 without any of its controls, 40
// for two rows (send and screenshot, or copy and support), else 20; the own
// look adds 8 to a panel that is there.
std::int32_t EmberLogPanelHeight(bool showSend, bool showScreenshot, bool showCopy, bool showSupport,
                                 bool ownLook) noexcept;

// The lines the dialog measures: those of the message (split at CR LF, CR
// or LF; an empty line becomes one blank) and one more line made of the
// send text, four blanks and the copy text.
std::vector<std::u16string> EmberLogMeasuredLines(std::u16string_view message, std::u16string_view sendText,
                                                  std::u16string_view copyText);

struct TELLineSize {
    std::int32_t Width = 0, Height = 0;
};

// The window's measured size. FrameAllowance is F = 2 x SM_CXFRAME + 58;
// FrameHeight is SM_CYFRAME and CaptionHeight the caption metric's value.
struct TELWindowSize {
    std::int32_t Width = 0;        // G: widest line + F, within 340 .. 640
    std::int32_t Height = 0;       // D: without the panel
    std::int32_t TextWidth = 0;    // width of the message control (G - F)
    std::int32_t TextHeight = 0;   // lines (with their wrapped parts) times their heights
};
TELWindowSize MeasureEmberLogWindow(const std::vector<TELLineSize>& lines, std::int32_t frameAllowance,
                                    std::int32_t frameHeight, std::int32_t captionHeight) noexcept;

// Whether the terminate/restart button shows and the operation it stands
// for (0 tbNone, 1 tbTerminate, 2 tbRestart): always for a frozen program,
// else for an operation other than tbNone while the exception's number is
// beyond ErrorsNumberToShowTerminateBtn (0: from the first); a tbNone
// operation shown becomes tbRestart.
struct TELTerminateButton {
    bool Show = false;
    std::int32_t Operation = 0;
};
TELTerminateButton ChooseTerminateButton(std::u16string_view exceptionClass, std::int32_t operation,
                                         std::int32_t errorsNumberToShow, std::int32_t exceptionNumber) noexcept;

// What the layout of one client size starts from.
struct TELResizeInput {
    std::int32_t ClientWidth = 0, ClientHeight = 0;
    std::int32_t PanelHeight = 0;  // FDialogHeight
    std::int32_t ListWidth = kELListWidth, ListHeight = kELListHeight;
    std::int32_t OriginalWidth = kELOriginalWidth, OriginalHeight = kELOriginalHeight;
    std::int32_t ButtonWidth = 75;  // at least 75, wide enough for every caption
    std::int32_t SupportWidth = 0, SupportHeight = 0;  // the support text in the link font
    bool ShowTerminate = false;
    bool ShowCustomButton = false;  // edoShowCustomButton
    bool ShowCopy = false;
    bool ShowDetails = false;
};

struct TELPlacement {
    std::int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    bool operator==(const TELPlacement&) const = default;
};

struct TELResizeLayout {
    TELPlacement Tabs;
    TELRect KeepValid;  // the client area outside it is invalidated
    TELPlacement Terminate, Custom, OK, Send, Copy, Screenshot, Details;
    TELRect Support;
};
TELResizeLayout LayOutEmberLogControls(const TELResizeInput& in) noexcept;

// Button width: 75, or the widest caption measure (each measured with one
// letter "O" appended) when that is wider.
std::int32_t EmberLogButtonWidth(const std::vector<std::int32_t>& captionWidths) noexcept;

// The own caption, filled in bands from the outside in: before each band
// every colour component is multiplied by 0.96 (rounded, at most 255); each
// band is 2 pixels shorter at top and bottom than the one before. There are
// caption-height div 5 bands.
struct TELCaptionBand {
    std::uint32_t Colour = 0;  // COLORREF
    std::int32_t Top = 0, Bottom = 0;
    bool operator==(const TELCaptionBand&) const = default;
};
std::vector<TELCaptionBand> EmberLogCaptionBands(std::uint32_t startColour, std::int32_t top,
                                                 std::int32_t captionHeight) noexcept;

// The colours of the own frame.
struct TELFrameColours {
    std::uint32_t Caption, Frame, Border, Text;
};
TELFrameColours EmberLogFrameColours(bool active) noexcept;

// A border drag (WMSZ_* edge, 1 .. 8) kept at least MinWidth x MinHeight:
// a rectangle too narrow moves its left edge when the left edge is dragged,
// else its right one; too low, its top edge when the top is dragged, else
// its bottom one.
TELRect KeepSizingRect(std::int32_t edge, TELRect rect, std::int32_t minWidth, std::int32_t minHeight) noexcept;

// The send result when the dialog closes, and whether the steps-to-
// reproduce dialog runs next.
struct TELCloseInput {
    std::int32_t SendResult = 0;
    bool Send = false;  // the send box is checked
    bool CanSend = false, ShowSendError = false;
    bool Duplicate = false, SaveLogFile = false, ShowAppendDetails = false;
    bool OnlyWhenSending = false;       // loAppendReproduceTextOnlyWhenSending
    std::u16string_view FallbackClass;  // the run-time value "_DetailsFallbackClass"
};
struct TELCloseChoice {
    std::int32_t SendResult = 0;
    bool AskSteps = false;
};
TELCloseChoice ChooseEmberLogClose(const TELCloseInput& in) noexcept;

}  // namespace tolvane::errorreport
