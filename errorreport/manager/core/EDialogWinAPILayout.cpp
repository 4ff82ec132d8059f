// The window arithmetic of the dialog-template windows.
#include "EDialogWinAPILayout.h"

#include "ESend.h"

namespace tolvane::errorreport {

// Plain arithmetic on the caller's values that decides a run's first send result, what counts as
// sending, the window style and the request window's layout.
std::int32_t StartingSendResult(bool sendErrorReportChecked, bool canSend) noexcept {
    if (sendErrorReportChecked) return 0;
    return canSend ? kSendCancelled : 0;
}

bool SendChosen(std::int32_t sendResult) noexcept { return sendResult == 0 || sendResult == kSendNotHandled; }

TWindowStyleChoice ChooseWindowStyle(bool useOwnFrame, bool showDialogsOnTaskbar) noexcept {
    if (!useOwnFrame || showDialogsOnTaskbar) return {true, showDialogsOnTaskbar, 4};
    return {false, false, 51};
}

TRequestLayout LayoutRequestWindow(std::int32_t windowWidth, std::int32_t windowHeight,
                                   std::int32_t requestTextHeight) noexcept {
    const std::int32_t w = windowWidth;
    const std::int32_t a = requestTextHeight;
    // With a height of 300 and 30 pixels of text the steps box takes 187, from 44 to 231, and OK
    // starts at 237, 63 above the height whatever the text takes.
    const std::int32_t rest = windowHeight - a - 83;
    return {a - 10, {10, 10, w - 27, a}, {10, a + 14, w - 27, rest}, {w - 92, a + rest + 20, 75, 23}};
}

}  // namespace tolvane::errorreport
