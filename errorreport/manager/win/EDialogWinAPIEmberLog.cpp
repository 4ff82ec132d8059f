// The standard report dialog on Windows.
#include "EDialogWinAPIEmberLog.h"

#include <windowsx.h>

#include "ECompatibilityWin.h"
#include "ECore.h"
#include "EDialogChain.h"
#include "EException.h"
#include "EEvents.h"
#include "EListViewWin.h"
#include "ELowLevelModules.h"
#include "EMonitors.h"
#include "EMonitorsWin.h"
#include "ESysInfo.h"
#include "ESysInfoTexts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr WORD kErrorIconId = 32513;  // IDI_HAND
// The four flags add up as 0x10 + 0x20 + 0x100 + 0x200 = 0x330. The two redraw flags have the
// whole window redrawn when its width or height changes.
constexpr LRESULT kOwnFrameCalcAnswer = WVR_ALIGNTOP | WVR_ALIGNLEFT | WVR_HREDRAW | WVR_VREDRAW;
static_assert(kOwnFrameCalcAnswer == 0x330);

// The buttons and boxes that are flat only with the own look.
constexpr int kFlatControls[] = {idELOK, idELTerminate, idELDetails, idELCustom, idELSend, idELScreenshot, idELCopy};

void SetItemFont(HWND dialog, int id, HFONT font) {
    SendDlgItemMessageW(dialog, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

void SetItemText(HWND dialog, int id, std::u16string_view text) {
    SetDlgItemTextW(dialog, id, ToWide(text).c_str());
}

// A dialog procedure answers a message whose result is not a Boolean
// through DWLP_MSGRESULT.
INT_PTR Answer(HWND dialog, LRESULT result) {
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
    return TRUE;
}

// GetWindowDC covers the whole window, frame and caption included, with its origin at the window's
// top left corner. PaintFrame relies on that origin. The DC must be released for the same window,
// so both are kept together.
struct TWindowDCOwner {
    HWND Window;
    HDC DC;
    explicit TWindowDCOwner(HWND window) : Window(window), DC(GetWindowDC(window)) {}
    ~TWindowDCOwner() {
        if (DC != nullptr) ReleaseDC(Window, DC);
    }
    TWindowDCOwner(const TWindowDCOwner&) = delete;
    TWindowDCOwner& operator=(const TWindowDCOwner&) = delete;
};

void FillColour(HDC dc, const RECT& rect, COLORREF colour) {
    const TGdiHandle<HBRUSH> brush(CreateSolidBrush(colour));
    FillRect(dc, &rect, brush.get());
}

}  // namespace

TEmberLogDialog::TEmberLogDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
    : TEmberLogBaseWinAPIDialog(exceptionInfo, report) {}

void TEmberLogDialog::Initialize() {
    TEmberLogBaseWinAPIDialog::Initialize();
    // While there is no window yet, this only stores the identifier; the base applies it at
    // WM_INITDIALOG.
    SetAppID(kEmberLogAppID);
}

std::u16string TEmberLogDialog::Text(TMessageType index) { return GetOptions().GetCustomizedExpandedText(index); }

bool TEmberLogDialog::UseOwnFrame() { return GetOptions().GetBool(u"edoUseEmberLogLookAndFeel"); }

void TEmberLogDialog::SetInitialSize() {
    // A provisional size: ArrangeControls sets the final one after it has measured the message.
    // The two minimums below are the limits that WM_SIZING keeps to.
    SetWindowPos(FDialog, nullptr, 0, 0, Scale(400), Scale(400),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOOWNERZORDER);
    FMinWidth = Scale(300);
    FMinHeight = Scale(200);
}

// The program's icon (or the system's error icon) on the dialog's face.
void TEmberLogDialog::LoadMonitor() {
    SIZE size{};
    const HICON icon = GetOptions().GetBool(u"edoUseRealIcon")
                           ? GetFileIcon(LockedModuleFileName(nullptr), true, size)
                           : LoadSystemIcon(MAKEINTRESOURCEW(kErrorIconId), true, size);
    // The icon is needed only until the bitmap has been made from it, and this owner destroys it
    // even if that step throws. The bitmap is drawn over the background brush, so InitControls
    // must create the brush first.
    struct TIconOwner {
        HICON Icon;
        ~TIconOwner() {
            if (Icon != nullptr) DestroyIcon(Icon);
        }
    } owner{icon};
    FMonitor.reset(IconToBitmap(icon, FDialogBackBrush.get(), size.cx, size.cy));
}

void TEmberLogDialog::MeasureMonitor() {
    BITMAP picture{};
    // GetObjectW answers 0 when there is no bitmap, so a picture that could not be made raises an
    // exception here. Raised during WM_INITDIALOG, it ends the box and comes out of ShowDialog.
    if (GetObjectW(FMonitor.get(), sizeof picture, &picture) == 0) RaiseLastOSError();
    FMonitorWidth = picture.bmWidth;
    FMonitorHeight = picture.bmHeight;
    FMonitorLeft = FMonitorTop = Scale(8);
}

void TEmberLogDialog::InitControls() {
    TEmberLogBaseWinAPIDialog::InitControls();
    const bool ownLook = UseOwnFrame();
    // Made before anything else of this window, because LoadMonitor, Paint and the WM_CTLCOLOR
    // answers use it. FDialogHeight likewise has to be known before ArrangeControls adds it to the
    // window's height.
    FDialogBackBrush.reset(
        CreateSolidBrush(ownLook ? static_cast<COLORREF>(kELOwnLookBackground) : GetSysColor(COLOR_BTNFACE)));
    LoadMonitor();
    FDialogHeight = EmberLogPanelHeight(GetShowSendErrorControl(), GetShowAttachScreenshotControl(),
                                        GetShowCopyControl(), GetShowSupportControl(), ownLook);

    TEmberModuleOptions& options = GetOptions();
    for (const int id : {idELMessage, idELOK, idELTerminate, idELDetails, idELCustom})
        SetItemFont(FDialog, id, FVariableFont.get());
    SetItemText(FDialog, idELOK, Text(mtDialog_OKButtonCaption));
    SetItemText(FDialog, idELTerminate,
                Text(options.GetInt(u"TerminateBtnOperation") == tbTerminate ? mtDialog_TerminateButtonCaption
                                                                              : mtDialog_RestartButtonCaption));
    if (GetShowCustomButtonControl())
        SetItemText(FDialog, idELCustom, Text(mtDialog_CustomButtonCaption));
    else
        ShowWindow(GetDlgItem(FDialog, idELCustom), SW_HIDE);
    std::u16string caption;
    if (options.GetBool(u"edoUseRealName")) caption = TrimmedText(GetMainModuleDescription());
    // Also reached with edoUseRealName on, when the description is empty after trimming.
    if (caption.empty()) caption = Text(mtDialog_Caption);
    // This is the title the system knows, for instance on the taskbar. The caption drawn by
    // PaintFrame is a different text, FCaption, which comes from RunDialog.
    SetWindowTextW(FDialog, ToWide(caption).c_str());

    // The screenshot box is enabled only while sending is chosen.
    const bool send = GetCanSend() && GetSendErrorReportChecked();
    CheckDlgButton(FDialog, idELSend, send ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(GetDlgItem(FDialog, idELScreenshot), send);
    if (!GetShowSendErrorControl()) ShowWindow(GetDlgItem(FDialog, idELSend), SW_HIDE);
    if (!GetShowAttachScreenshotControl()) ShowWindow(GetDlgItem(FDialog, idELScreenshot), SW_HIDE);
    // The tick does not depend on whether sending is chosen: the box can be ticked and disabled at
    // once, so the user's choice is still there when sending is switched on again.
    CheckDlgButton(FDialog, idELScreenshot,
                   GetCanAttachScreenshot() && GetAttachScreenshotChecked() ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(FDialog, idELCopy, BST_UNCHECKED);
    if (!GetShowCopyControl()) ShowWindow(GetDlgItem(FDialog, idELCopy), SW_HIDE);

    MeasureMonitor();
    SetFocus(GetDlgItem(FDialog, idELOK));
    ArrangeControls();
    MeasureMonitor();
}

void TEmberLogDialog::DoneControls() {
    // Both belong to one run of the window; InitControls makes them anew.
    FDialogBackBrush.reset();
    FMonitor.reset();
    TEmberLogBaseWinAPIDialog::DoneControls();
}

void TEmberLogDialog::RemoveFlatStyle() {
    for (const int id : kFlatControls) {
        const HWND item = GetDlgItem(FDialog, id);
        SetWindowLongPtrW(item, GWL_STYLE, GetWindowLongPtrW(item, GWL_STYLE) & ~static_cast<LONG_PTR>(BS_FLAT));
    }
}

void TEmberLogDialog::ArrangeControls() {
    const bool ownLook = UseOwnFrame();
    if (!ownLook) RemoveFlatStyle();
    // Not resizable; without the own look no system menu either.
    LONG_PTR style = GetWindowLongPtrW(FDialog, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!ownLook) style &= ~static_cast<LONG_PTR>(WS_SYSMENU);
    SetWindowLongPtrW(FDialog, GWL_STYLE, style);

    const std::u16string message = GetExceptionMessage();
    SetItemText(FDialog, idELMessage, message);

    const std::int32_t frameAllowance = 2 * GetSystemMetrics(SM_CXFRAME) + 58;
    std::vector<TELLineSize> lines;
    // The captions of the send and copy boxes are handed over along with the message, so they take
    // part in the measure that gives the window its size.
    for (const std::u16string& line :
         EmberLogMeasuredLines(message, Text(mtDialog_SendMessage), Text(mtDialog_CopyMessage))) {
        const SIZE size = TextSize(FVariableFont.get(), line);
        lines.push_back({size.cx, size.cy});
    }
    const TELWindowSize window = MeasureEmberLogWindow(lines, frameAllowance, GetSystemMetrics(SM_CYFRAME),
                                                       GetSystemMetrics(static_cast<int>(FCaptionHeight)));
    const HWND text = GetDlgItem(FDialog, idELMessage);
    SetWindowPos(text, nullptr, 56, 8, window.TextWidth, window.TextHeight, SWP_NOACTIVATE | SWP_NOZORDER);
    InvalidateRect(text, nullptr, TRUE);

    ShowWindow(GetDlgItem(FDialog, idELTabs), SW_HIDE);
    RECT area{};
    GetForegroundWorkArea(area);
    const TWindowOrigin at = CenteredOrigin({area.left, area.top, area.right, area.bottom}, window.Width, window.Height);
    // The origin is worked out without the button panel, which then extends the window downwards.
    // With an origin of 100,200, a size of 400 by 150 and a panel of 90, the rectangle is 100,200
    // to 500,440. A changed size sends WM_SIZE, and ResizeControls places the controls.
    SetBounds({at.X, at.Y, at.X + window.Width, at.Y + window.Height + FDialogHeight}, 0);

    SetItemText(FDialog, idELDetails, Text(mtDialog_DetailsButtonCaption) + u" >>");
}

std::int32_t TEmberLogDialog::ButtonWidth() {
    // The buttons share one width. The terminate and restart captions are both measured although
    // only one is shown, so the width does not depend on the chosen operation. The added letter
    // gives each caption some spare room.
    std::vector<std::int32_t> widths;
    for (const TMessageType caption : {mtDialog_OKButtonCaption, mtDialog_TerminateButtonCaption,
                                       mtDialog_RestartButtonCaption, mtDialog_DetailsButtonCaption,
                                       mtDialog_CustomButtonCaption})
        widths.push_back(TextWidth(FVariableFont.get(), Text(caption) + u"O"));
    return EmberLogButtonWidth(widths);
}

RECT TEmberLogDialog::ItemRect(int id) {
    RECT r{};
    const HWND item = GetDlgItem(FDialog, id);
    GetWindowRect(item, &r);
    MapWindowPoints(nullptr, FDialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

void TEmberLogDialog::PlaceItem(int id, const TELPlacement& place) {
    const HWND item = GetDlgItem(FDialog, id);
    SetWindowPos(item, nullptr, place.Left, place.Top, place.Width, place.Height, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(item, nullptr, FALSE);
}

// Collects sizes and options into a TELResizeInput, lets LayOutEmberLogControls work out the
// positions and then applies them. This runs at each WM_SIZE and reads the options again, so it
// must not rely on values from an earlier pass.
void TEmberLogDialog::ResizeControls(UINT sizeType, std::int32_t clientWidth, std::int32_t clientHeight) {
    TEmberModuleOptions& options = GetOptions();
    TELResizeInput in;
    in.ClientWidth = clientWidth;
    in.ClientHeight = clientHeight;
    in.PanelHeight = FDialogHeight;
    in.ListWidth = FListWidth;
    in.ListHeight = FListHeight;
    in.OriginalWidth = FOriginalWidth;
    in.OriginalHeight = FOriginalHeight;
    in.ButtonWidth = ButtonWidth();
    const SIZE support = TextSize(FLinkFont.get(), Text(mtDialog_SupportMessage));
    in.SupportWidth = support.cx;
    in.SupportHeight = support.cy;
    const std::int32_t operation = options.GetInt(u"TerminateBtnOperation");
    // The exception's class and number can lead to another operation than the configured one. That
    // is written back, so later readers of the option get the operation that was chosen here.
    const TELTerminateButton terminate =
        ChooseTerminateButton(FExceptionInfo->ExceptionClass(), operation,
                              options.GetInt(u"ErrorsNumberToShowTerminateBtn"), FExceptionInfo->ExceptionNumber());
    if (terminate.Operation != operation) options.SetInt(u"TerminateBtnOperation", terminate.Operation);
    in.ShowTerminate = terminate.Show;
    in.ShowCustomButton = options.GetBool(u"edoShowCustomButton");
    in.ShowCopy = GetShowCopyControl();
    in.ShowDetails = GetShowDetailsControl();
    const TELResizeLayout layout = LayOutEmberLogControls(in);

    const HWND tabs = GetDlgItem(FDialog, idELTabs);
    SetWindowPos(tabs, nullptr, layout.Tabs.Left, layout.Tabs.Top, layout.Tabs.Width, layout.Tabs.Height,
                 SWP_NOREDRAW | SWP_NOACTIVATE | SWP_NOZORDER);
    RECT client{0, 0, clientWidth, clientHeight};
    const RECT keep{layout.KeepValid.Left, layout.KeepValid.Top, layout.KeepValid.Right, layout.KeepValid.Bottom};
    // Only the area outside KeepValid is marked for repainting, which spares the rest a redraw.
    // With a client area of 400 by 300 and a kept part of 400 by 200 from the top, just the lowest
    // 100 rows are invalidated.
    const TGdiHandle<HRGN> outside(CreateRectRgnIndirect(&client));
    const TGdiHandle<HRGN> inside(CreateRectRgnIndirect(&keep));
    if (outside && inside) {
        CombineRgn(outside.get(), outside.get(), inside.get(), RGN_DIFF);
        InvalidateRgn(FDialog, outside.get(), FALSE);
    }

    PlaceItem(idELTerminate, layout.Terminate);
    ShowWindow(GetDlgItem(FDialog, idELTerminate), terminate.Show ? SW_SHOW : SW_HIDE);
    PlaceItem(idELCustom, layout.Custom);
    PlaceItem(idELOK, layout.OK);

    ShowWindow(GetDlgItem(FDialog, idELDivider), SW_HIDE);
    PlaceItem(idELSend, layout.Send);
    SetItemText(FDialog, idELSend, Text(mtDialog_SendMessage));
    PlaceItem(idELCopy, layout.Copy);
    SetItemText(FDialog, idELCopy, Text(mtDialog_CopyMessage));
    SetItemFont(FDialog, idELCopy, FVariableFont.get());

    // Paint draws the link in this rectangle and WM_MOUSEMOVE tests the pointer against it. As the
    // link may have moved, it counts as not touched until the next mouse movement.
    FSupportRect = {layout.Support.Left, layout.Support.Top, layout.Support.Right, layout.Support.Bottom};
    FSupportLinkActive = false;

    PlaceItem(idELScreenshot, layout.Screenshot);
    SetItemText(FDialog, idELScreenshot, Text(mtDialog_ScreenshotMessage));
    PlaceItem(idELDetails, layout.Details);
    ShowWindow(GetDlgItem(FDialog, idELDetails), in.ShowDetails ? SW_SHOW : SW_HIDE);

    if (sizeType == SIZE_MAXIMIZED) FWindowState = SW_SHOWMAXIMIZED;
    if (sizeType == SIZE_MINIMIZED) FWindowState = SW_SHOWMINIMIZED;
}

void TEmberLogDialog::GetTabClientRect(RECT& rect) {
    const HWND tabs = GetDlgItem(FDialog, idELTabs);
    rect = {};
    GetWindowRect(tabs, &rect);
    // The rectangle is moved to 0,0 first, so the result is relative to the tab control and not to
    // the dialog. TCM_ADJUSTRECT with FALSE turns the control's full area into the area inside the
    // tabs.
    OffsetRect(&rect, -rect.left, -rect.top);
    SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&rect));
}

void TEmberLogDialog::DrawFrameBorder(HDC dc, const RECT& rect1, HBRUSH brush, const RECT& rect2) {
    FrameRect(dc, &rect1, brush);
    FrameRect(dc, &rect2, brush);
}

INT_PTR TEmberLogDialog::NCCalcSize(UINT, WPARAM wParam, LPARAM lParam) {
    if (!UseOwnFrame()) return 0;
    // The rectangle comes in as the window's and goes out as the client area's; with wParam set it
    // is the first of three. For a window of 400 by 300, frames of 4 and a caption of 23, the
    // result is left 4, top 27, right 396, bottom 296.
    RECT& proposed = wParam != 0 ? reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0]
                                 : *reinterpret_cast<RECT*>(lParam);
    const int frameX = GetSystemMetrics(SM_CXFRAME), frameY = GetSystemMetrics(SM_CYFRAME);
    proposed.left += frameX;
    proposed.right -= frameX;
    proposed.bottom -= frameY;
    proposed.top += frameY + GetSystemMetrics(static_cast<int>(FCaptionHeight));
    return Answer(FDialog, wParam != 0 ? kOwnFrameCalcAnswer : 0);
}

INT_PTR TEmberLogDialog::NCPaint(UINT msg, WPARAM wParam, LPARAM) {
    if (!UseOwnFrame()) return 0;
    // Remembered because WM_NCPAINT does not tell whether the window is active, and PaintFrame
    // picks its colours by this field.
    if (msg == WM_NCACTIVATE) FActive = wParam != 0;
    const TWindowDCOwner dc(FDialog);
    if (dc.DC != nullptr) PaintFrame(dc.DC);
    // WM_NCACTIVATE lets the activation change go on.
    return msg == WM_NCACTIVATE ? Answer(FDialog, TRUE) : 1;
}

void TEmberLogDialog::PaintFrame(HDC dc) {
    RECT r{};
    GetWindowRect(FDialog, &r);
    OffsetRect(&r, -r.left, -r.top);
    // One less than the frame's width, as the inner line is part of the frame. With frames of 4 in
    // a window 400 wide, fx is 3, the inner line lies at 3 and the caption runs from 4 to 396,
    // just as wide as the client area left by NCCalcSize.
    const int fx = GetSystemMetrics(SM_CXFRAME) - 1, fy = GetSystemMetrics(SM_CYFRAME) - 1;
    const int captionMetric = GetSystemMetrics(static_cast<int>(FCaptionHeight));
    RECT inner = r;
    InflateRect(&inner, -fx, -fy);
    const RECT caption{r.left + fx + 1, r.top + fy + 1, r.right - fx - 1, r.top + fy + 1 + captionMetric - 1};

    const TELFrameColours colours = EmberLogFrameColours(FActive);
    for (const TELCaptionBand& band : EmberLogCaptionBands(colours.Caption, caption.top, captionMetric))
        FillColour(dc, {caption.left, band.Top, caption.right, band.Bottom}, band.Colour);

    const TGdiHandle<HBRUSH> frame(CreateSolidBrush(colours.Frame));
    FrameRect(dc, &r, frame.get());
    DrawFrameBorder(dc, inner, frame.get(), inner);
    // The strips between the outer frame and the inner one.
    FillColour(dc, {r.left + 1, r.top + 1, inner.left, r.bottom - 1}, colours.Border);
    // FillRect leaves out the right and bottom edge, so these strips fit between the lines without
    // touching them: with fx at 3 the left strip covers columns 1 and 2, between the outer line at
    // 0 and the inner one at 3.
    FillColour(dc, {r.left + 1, r.top + 1, r.right - 1, inner.top}, colours.Border);
    FillColour(dc, {r.left + 1, inner.bottom, r.right - 1, r.bottom - 1}, colours.Border);
    FillColour(dc, {inner.right, r.top + 1, r.right - 1, r.bottom - 1}, colours.Border);

    const std::wstring text = ToWide(FCaption);
    const HGDIOBJ oldFont = SelectObject(dc, FCaptionFont.get());
    // Lets the colour bands of the caption show between the letters.
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldColour = GetTextColor(dc);
    constexpr UINT kFlags = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_LEFT;
    RECT place = caption;
    // The active caption gets a shadow: the same text goes first in a dark colour one pixel
    // further right, at 5, and then at 4 in the caption's colour. The shadow has to be drawn
    // first, or it would cover the text.
    if (FActive) {
        place.left = caption.left + 5;
        SetTextColor(dc, 0x00222222);
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &place, kFlags);
    }
    place.left = caption.left + 4;
    SetTextColor(dc, colours.Text);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &place, kFlags);
    SetTextColor(dc, oldColour);
    SetBkMode(dc, oldMode);
    SelectObject(dc, oldFont);
}

INT_PTR TEmberLogDialog::Paint(HDC dc) {
    DrawTransparentBitmap(dc, FMonitor.get(), FMonitorLeft, FMonitorTop, FMonitorWidth, FMonitorHeight);
    if (GetShowSupportControl()) {
        const HGDIOBJ oldFont = SelectObject(dc, FLinkFont.get());
        const COLORREF oldColour = SetTextColor(dc, kELSupportLinkColour);
        const int oldMode = SetBkMode(dc, TRANSPARENT);
        // The pointer's shape is set while painting: WM_MOUSEMOVE invalidates the link's rectangle
        // when the pointer is over it, and the paint that follows brings the hand.
        ApplyCursor(FSupportLinkActive ? HandCursor() : ArrowCursor());
        RECT link = FSupportRect;
        FillRect(dc, &link, FDialogBackBrush.get());
        const std::wstring text = ToWide(Text(mtDialog_SupportMessage));
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &link, 0);
        SetBkMode(dc, oldMode);
        SetTextColor(dc, oldColour);
        SelectObject(dc, oldFont);
    }
    return 0;
}

// An address that cannot be opened is told in a message box; nothing
// leaves the window's procedure.
void TEmberLogDialog::OpenSupportPage() {
    // A topmost report window would cover the browser, so it gives up that place first.
    SetWindowPos(FDialog, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    OpenURL(GetOptions().GetString(u"SupportURL"));
}

INT_PTR TEmberLogDialog::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The base goes first, so at WM_INITDIALOG the controls are already set up, and at WM_DESTROY
    // FDialog is already null when the switch is reached. Code added here for WM_DESTROY therefore
    // cannot use FDialog.
    const INT_PTR answer = TEmberLogBaseWinAPIDialog::WndProc(msg, wParam, lParam);
    switch (msg) {
        case WM_INITDIALOG:
            // The focus stays on OK, set by InitControls.
            return FALSE;
        case WM_SIZE: {
            ResizeControls(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
            RECT tabs{};
            GetTabClientRect(tabs);
            return answer;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                // IDCANCEL is what the Escape key sends, so it closes the window in the same way
                // as OK.
                case IDCANCEL:
                case idELOK:
                    CloseDialog();
                    return 1;
                case idELTerminate:
                    // Set before CloseDialog, which handles WM_CLOSE completely before it returns.
                    // The same holds for the switch to the detailed dialog below.
                    SetTerminateApplication(true);
                    CloseDialog();
                    return 1;
                case idELDetails:
                    SwitchToDetailedDialog();
                    CloseDialog();
                    return 1;
                case idELCustom:
                    // The window stays open unless the handler of the custom button answers true.
                    if (DoCustomButtonClick(FExceptionInfo, this)) CloseDialog();
                    return 1;
                case idELSend:
                    EnableWindow(GetDlgItem(FDialog, idELScreenshot),
                                 IsDlgButtonChecked(FDialog, idELSend) == BST_CHECKED);
                    return 1;
                default:
                    return answer;
            }
        case WM_CTLCOLORDLG:
            // For the WM_CTLCOLOR messages a dialog procedure returns the brush itself, not
            // through DWLP_MSGRESULT. The brush remains the dialog's own; the system does not
            // delete it.
            if (UseOwnFrame()) return reinterpret_cast<INT_PTR>(FDialogBackBrush.get());
            return answer;
        case WM_CTLCOLORSTATIC:
            if (UseOwnFrame()) {
                const HDC dc = reinterpret_cast<HDC>(wParam);
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, RGB(0, 0, 0));
                return reinterpret_cast<INT_PTR>(FDialogBackBrush.get());
            }
            return answer;
        case WM_MOUSEMOVE: {
            // The link reacts only where it is drawn.
            const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            FSupportLinkActive = GetShowSupportControl() && PtInRect(&FSupportRect, at) != FALSE;
            if (FSupportLinkActive) InvalidateRect(FDialog, &FSupportRect, TRUE);
            return answer;
        }
        case WM_LBUTTONUP:
            // Relies on the last mouse movement: the flag tells whether the pointer was over the
            // link then.
            if (FSupportLinkActive) OpenSupportPage();
            return answer;
        case WM_SIZING: {
            auto* dragged = reinterpret_cast<RECT*>(lParam);
            // wParam names the edge or corner being dragged, so the correction can be made on that
            // side. The system takes over the changed rectangle from lParam.
            const TELRect kept = KeepSizingRect(static_cast<std::int32_t>(wParam),
                                                {dragged->left, dragged->top, dragged->right, dragged->bottom},
                                                FMinWidth, FMinHeight);
            *dragged = {kept.Left, kept.Top, kept.Right, kept.Bottom};
            return Answer(FDialog, TRUE);
        }
        default:
            return answer;
    }
}

bool TEmberLogDialog::CanClose() {
    if (GetShowCopyControl() && IsDlgButtonChecked(FDialog, idELCopy) == BST_CHECKED) CopyReportToClipboard();
    const bool send = IsDlgButtonChecked(FDialog, idELSend) == BST_CHECKED;
    const bool shot = IsDlgButtonChecked(FDialog, idELScreenshot) == BST_CHECKED;
    TEmberModuleOptions& options = GetOptions();
    const std::u16string fallback = options.GetNamedString(u"_DetailsFallbackClass");
    TELCloseInput in;
    in.SendResult = FResponse.SendResult;
    in.Send = send;
    in.CanSend = GetCanSend();
    in.ShowSendError = GetShowSendErrorControl();
    in.Duplicate = FDuplicate;
    in.SaveLogFile = GetSaveLogFile();
    in.ShowAppendDetails = GetShowAppendDetailsControl();
    in.OnlyWhenSending = options.GetBool(u"loAppendReproduceTextOnlyWhenSending");
    in.FallbackClass = fallback;
    const TELCloseChoice choice = ChooseEmberLogClose(in);
    // Must be set before the base's CanClose, which derives the stored settings from it; WM_CLOSE
    // afterwards hands it to EndDialog.
    FResponse.SendResult = choice.SendResult;
    if (choice.AskSteps) SwitchToReproduceDialog();

    // The base stores both settings from the send result, and the two lines after it replace them
    // with the state of the boxes, so the order matters. With the screenshot box ticked but
    // sending off, the base stores false for the screenshot and the last line stores true,
    // provided screenshots are possible.
    const bool closes = TEmberLogBaseWinAPIDialog::CanClose();
    options.SetBool(u"edoSendErrorReportChecked", send && GetCanSend());
    options.SetBool(u"edoAttachScreenshotChecked", shot && GetCanAttachScreenshot());
    return closes;
}

void EDialogWinAPIEmberLogStart() {
    RegisterDialogClass(RegisteredDialogClass<TEmberLogDialog>());
}

}  // namespace tolvane::errorreport
