// The arithmetic of the dialog-template windows (unit EDialogWinAPI) that
// needs no window: the first send result of a run, the value a closing box
// ends with, the send choices the base keeps at closing, the caption metric
// and height of the window style, and the layout of the steps-to-reproduce
// window. The Win32 windows (win/EDialogWinAPI.h) apply them; tests read
// them natively.
#pragma once

#include <cstdint>

namespace tolvane::errorreport {

// NONCLIENTMETRICSW as the system is asked for it: the whole structure on
// Windows Vista and later, without iPaddedBorderWidth before.
inline constexpr std::uint32_t kNonClientMetricsSize = 504;
inline constexpr std::uint32_t kNonClientMetricsSizeBeforeVista = 500;
constexpr std::uint32_t NonClientMetricsSize(bool vistaOrLater) noexcept {
    return vistaOrLater ? kNonClientMetricsSize : kNonClientMetricsSizeBeforeVista;
}

// The send result a run starts with: 0 (send) when sending is checked,
// else cancelled when sending is possible, else 0.
std::int32_t StartingSendResult(bool sendErrorReportChecked, bool canSend) noexcept;

// The value EndDialog gets for a send result: the result plus one, computed
// in 32 bits and sign-extended to the pointer width, so that a result of 0
// does not end the box with its failure value 0.
constexpr std::intptr_t EndDialogValue(std::int32_t sendResult) noexcept {
    return static_cast<std::intptr_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(sendResult) + 1u));
}
static_assert(EndDialogValue(static_cast<std::int32_t>(0x8007006E)) ==
              static_cast<std::intptr_t>(static_cast<std::int32_t>(0x8007006F)));
static_assert(EndDialogValue(0) == 1);
static_assert(EndDialogValue(-1) == 0);

// What the base keeps of a closing run: a send result of 0 or "next dialog"
// (0x8007006E) counts as sending.
bool SendChosen(std::int32_t sendResult) noexcept;

// The window style of a run.
struct TWindowStyleChoice {
    bool RemoveToolWindow;    // take WS_EX_TOOLWINDOW away
    bool AppWindow;           // add WS_EX_APPWINDOW (a taskbar button)
    std::uint32_t CaptionMetric;  // GetSystemMetrics index: 4 (SM_CYCAPTION) or 51 (SM_CYSMCAPTION)
};
TWindowStyleChoice ChooseWindowStyle(bool useOwnFrame, bool showDialogsOnTaskbar) noexcept;

// The window's height once its caption metric is known (the templates are
// laid out for an 18-pixel caption).
constexpr std::int32_t HeightForCaption(std::int32_t height, std::int32_t captionHeight) noexcept {
    return height + captionHeight - 18;
}

struct TLayoutRect {
    std::int32_t Left, Top, Width, Height;
    friend bool operator==(const TLayoutRect&, const TLayoutRect&) = default;
};

// The steps-to-reproduce window laid out in pixels from its window width
// and height and the height of its wrapped request text: how much the
// window grows, and where the request line, the steps box and OK go.
struct TRequestLayout {
    std::int32_t Grow;
    TLayoutRect Request, Steps, OK;
};
TRequestLayout LayoutRequestWindow(std::int32_t windowWidth, std::int32_t windowHeight,
                                   std::int32_t requestTextHeight) noexcept;

}  // namespace tolvane::errorreport
