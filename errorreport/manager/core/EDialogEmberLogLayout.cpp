// The standard report dialog's arithmetic.
#include "EDialogEmberLogLayout.h"

#include <algorithm>
#include <cmath>

#include "ESend.h"

namespace tolvane::errorreport {

// The panel has a left column (send, screenshot) and a right one (copy, support). Two rows are
// needed only when one column holds both of its controls: send with copy takes 20, send with
// screenshot 40. The extra 8 is added only to a panel that exists.
std::int32_t EmberLogPanelHeight(bool showSend, bool showScreenshot, bool showCopy, bool showSupport,
                                 bool ownLook) noexcept {
    if (!showSend && !showScreenshot && !showCopy && !showSupport) return 0;
    const std::int32_t height = (showSend && showScreenshot) || (showCopy && showSupport) ? 40 : 20;
    return ownLook ? height + 8 : height;
}

std::vector<std::u16string> EmberLogMeasuredLines(std::u16string_view message, std::u16string_view sendText,
                                                  std::u16string_view copyText) {
    std::vector<std::u16string> lines;
    const auto add = [&lines](std::u16string_view line) {
        // An empty line is passed on as one space, so no entry of the result is empty.
        lines.emplace_back(line.empty() ? std::u16string_view(u" ") : line);
    };
    // A line ends at CR LF, CR or LF; a break at the very end opens no line.
    std::size_t start = 0;
    while (start < message.size()) {
        const std::size_t end = message.find_first_of(u"\r\n", start);
        if (end == std::u16string_view::npos) {
            add(message.substr(start));
            break;
        }
        add(message.substr(start, end - start));
        // CR LF is skipped as one break, with the bounds test guarding a CR at the very end. "a",
        // CR LF, CR LF, "b" gives "a", " " and "b".
        start = end + (message[end] == u'\r' && end + 1 < message.size() && message[end + 1] == u'\n' ? 2 : 1);
    }
    // The send and copy captions share one row, so they are measured together as a further line
    // and can widen the window like message text.
    std::u16string last(sendText);
    last += u"    ";
    last += copyText;
    add(last);
    return lines;
}

TELWindowSize MeasureEmberLogWindow(const std::vector<TELLineSize>& lines, std::int32_t frameAllowance,
                                    std::int32_t frameHeight, std::int32_t captionHeight) noexcept {
    // This value is a divisor below, so frameAllowance must stay under kELMaxWindowWidth.
    const std::int32_t limit = kELMaxWindowWidth - frameAllowance;
    std::int32_t widest = 0, height = 0;
    for (const TELLineSize& line : lines) {
        if (line.Width > widest) {
            widest = line.Width + 16;
            if (widest > limit) {
                // The line wraps; its further parts add line heights.
                height += ((line.Width - limit + 16) / limit + 1) * line.Height;
                widest = limit;
            }
        }
        height += line.Height;
    }
    TELWindowSize size;
    size.Width = std::max(widest + frameAllowance, kELMinWindowWidth);
    // Taken from the final width, so the text also fills a window that was raised to the minimum.
    size.TextWidth = size.Width - frameAllowance;
    size.TextHeight = height;
    // The first 39 pixels of text add nothing to the window: a text height of 32 adds 0, one of 64
    // adds 25.
    size.Height = std::max(height - 39, 0) + 2 * frameHeight + captionHeight + 86;
    return size;
}

TELTerminateButton ChooseTerminateButton(std::u16string_view exceptionClass, std::int32_t operation,
                                         std::int32_t errorsNumberToShow, std::int32_t exceptionNumber) noexcept {
    constexpr std::int32_t tbNoneValue = 0, tbRestartValue = 2;
    TELTerminateButton button;
    button.Operation = operation;
    // A limit of 0 shows the button from the first exception, a limit of 3 from the fourth.
    // EFrozenApplication bypasses both the limit and the operation, which is why the next line may
    // have to supply an operation.
    button.Show = exceptionClass == u"EFrozenApplication" ||
                  (operation != tbNoneValue && (errorsNumberToShow == 0 || errorsNumberToShow < exceptionNumber));
    if (button.Show && button.Operation == tbNoneValue) button.Operation = tbRestartValue;
    return button;
}

std::int32_t EmberLogButtonWidth(const std::vector<std::int32_t>& captionWidths) noexcept {
    std::int32_t width = 75;
    for (const std::int32_t w : captionWidths) width = std::max(width, w);
    return width;
}

TELResizeLayout LayOutEmberLogControls(const TELResizeInput& in) noexcept {
    const std::int32_t w = in.ClientWidth, h = in.ClientHeight;
    // The growth since the original size is added to the list's size, so the list area follows the
    // window while the buttons are placed from the client size.
    const std::int32_t dW = w - in.OriginalWidth, dH = h - in.OriginalHeight;
    const std::int32_t bw = in.ButtonWidth;
    TELResizeLayout out;
    out.Tabs = {4, 52, in.ListWidth + dW + 7, in.ListHeight + dH - in.PanelHeight + 31};
    out.KeepValid = {6, 80, in.ListWidth + dW + 5, in.ListHeight + dH - in.PanelHeight + 69};

    // The button row starts 32 above the panel. The panel's rows at y + 34 and y + 50 therefore
    // lie 2 and 18 pixels inside it, which fits the heights 20 and 40 of EmberLogPanelHeight.
    const std::int32_t y = h - in.PanelHeight - 32;
    std::int32_t xo = (w - bw) / 2;
    out.Terminate = {5, y, bw, 25};
    const std::int32_t x5 = in.ShowTerminate ? bw + 13 : 5;
    // A wide custom button pushes OK to the right, 8 pixels away.
    if (in.ShowCustomButton && x5 + bw >= xo) xo = x5 + bw + 8;
    out.Custom = {x5, y, bw, 25};
    out.OK = {xo, y, bw, 25};

    const std::int32_t cw = (w - 8) / 2;
    out.Send = {4, y + 34, cw, 16};
    out.Copy = {w - cw - 4, y + 34, cw, 16};
    const std::int32_t supportTop = in.ShowCopy ? y + 34 + 16 : y + 34;
    const std::int32_t supportLeft = w - in.SupportWidth - 4;
    // The last two values are right and bottom edges here, unlike the buttons' entries, which end
    // in width and height.
    out.Support = {supportLeft, supportTop, supportLeft + in.SupportWidth, supportTop + in.SupportHeight};
    out.Screenshot = {23, y + 50, w / 2, 16};
    out.Details = {w - bw - 5, y, bw, 25};
    return out;
}

std::vector<TELCaptionBand> EmberLogCaptionBands(std::uint32_t startColour, std::int32_t top,
                                                 std::int32_t captionHeight) noexcept {
    std::vector<TELCaptionBand> bands;
    std::int32_t r = startColour & 0xFF, g = (startColour >> 8) & 0xFF, b = (startColour >> 16) & 0xFF;
    const auto darker = [](std::int32_t component) {
        // Rounding to the nearest integer stops the darkening at low values: 200 becomes 192, but
        // 12 gives 11.52 and stays 12.
        return std::min<std::int32_t>(static_cast<std::int32_t>(std::nearbyint(component * 0.96)), 255);
    };
    std::int32_t bandTop = top, bandBottom = top + captionHeight - 1;
    // Each band lies inside the one before, so they must be painted in list order. A caption 20
    // high at top 0 gives four: 0 to 19, 2 to 17, 4 to 15 and 6 to 13. Below a height of 5 there
    // is none.
    for (std::int32_t step = captionHeight / 5; step > 0; --step) {
        r = darker(r);
        g = darker(g);
        b = darker(b);
        bands.push_back({static_cast<std::uint32_t>(r | (g << 8) | (b << 16)), bandTop, bandBottom});
        bandTop += 2;
        bandBottom -= 2;
    }
    return bands;
}

TELFrameColours EmberLogFrameColours(bool active) noexcept {
    if (active) return {0x00C29B82, 0x00404040, 0x00808080, 0x00FFFFFF};
    return {0x00979797, 0x00303030, 0x00606060, 0x00E0E0E0};
}

// The edge numbers are those of the Windows WM_SIZING message. The dragged side gives way and the
// opposite one stays put: dragging the left edge of 100 to 250 with a minimum of 200 sets Left to
// 50. Edges not listed move the right or bottom side.
TELRect KeepSizingRect(std::int32_t edge, TELRect rect, std::int32_t minWidth, std::int32_t minHeight) noexcept {
    constexpr std::int32_t kLeft = 1, kTop = 3, kTopLeft = 4, kTopRight = 5, kBottomLeft = 7;
    if (rect.Right - rect.Left < minWidth) {
        if (edge == kLeft || edge == kTopLeft || edge == kBottomLeft)
            rect.Left = rect.Right - minWidth;
        else
            rect.Right = rect.Left + minWidth;
    }
    if (rect.Bottom - rect.Top < minHeight) {
        if (edge == kTop || edge == kTopLeft || edge == kTopRight)
            rect.Top = rect.Bottom - minHeight;
        else
            rect.Bottom = rect.Top + minHeight;
    }
    return rect;
}

TELCloseChoice ChooseEmberLogClose(const TELCloseInput& in) noexcept {
    TELCloseChoice choice;
    choice.SendResult = in.SendResult;
    const bool nextDialog = in.SendResult == kSendNotHandled;
    // The user's choice replaces the result only if sending was possible and ShowSendError is set.
    // A request for the next dialog passes through unchanged.
    if (!nextDialog && in.CanSend && in.ShowSendError) choice.SendResult = in.Send ? 0 : kSendCancelled;
    // The classic dialog, when it came first, already asked for the steps.
    choice.AskSteps = !nextDialog && !in.Duplicate && (in.CanSend || in.SaveLogFile) && in.ShowAppendDetails &&
                      (in.Send || !in.OnlyWhenSending) && in.FallbackClass != u"TMSClassicDialog";
    return choice;
}

}  // namespace tolvane::errorreport
