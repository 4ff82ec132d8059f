// The classic error dialog on Windows.
#include "EDialogWinAPIMSClassic.h"

#include <windowsx.h>

#include <array>

#include "ECompatibilityWin.h"
#include "ECore.h"
#include "EDialogChain.h"
#include "EException.h"
#include "EEvents.h"
#include "EListViewWin.h"
#include "ELowLevelModules.h"
#include "EMonitorsWin.h"
#include "ESend.h"
#include "ESysInfo.h"
#include "ESysInfoTexts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr WORD kErrorIconId = 32513;  // IDI_HAND

// The zero last argument tells the control not to redraw at once. WM_SETFONT hands over no
// ownership, so each font must live as long as the controls that use it.
void SetItemFont(HWND dialog, int id, HFONT font) {
    SendDlgItemMessageW(dialog, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

// The window's fonts as the layout knows them.
class TDialogMeasure final : public ITextMeasure {
public:
    // The order of the four handles is a contract with TMSClassicFont, because Font() uses the
    // enumerator's value as the index. The handles are borrowed and never freed here.
    TDialogMeasure(TWinAPIDialog& dialog, HFONT big, HFONT variable, HFONT fixed1, HFONT link2)
        : Dialog(dialog), Fonts{big, variable, fixed1, link2} {}
    std::int32_t TextHeight(TMSClassicFont font, std::u16string_view text, std::int32_t width) override {
        return Dialog.TextHeight(Font(font), text, width);
    }
    std::int32_t TextWidth(TMSClassicFont font, std::u16string_view text) override {
        return Dialog.TextWidth(Font(font), text);
    }

private:
    // There is no range check, so a new enumerator in TMSClassicFont needs a further entry in the
    // array and in the constructor.
    HFONT Font(TMSClassicFont font) const { return Fonts[static_cast<std::size_t>(font)]; }
    TWinAPIDialog& Dialog;
    std::array<HFONT, 4> Fonts;
};

}  // namespace

void TMSClassicDialog::Initialize() {
    TEmberLogBaseWinAPIDialog::Initialize();
    SetAppID(kMSClassicAppID);
}

std::u16string TMSClassicDialog::Text(TMessageType index) { return GetOptions().GetCustomizedExpandedText(index); }

// Only a starting size: InitControls keeps the width it finds, while the height gives way to the
// one the layout computes. SWP_NOMOVE makes the two zero coordinates meaningless.
void TMSClassicDialog::SetInitialSize() {
    SetWindowPos(FDialog, nullptr, 0, 0, Scale(400), Scale(400),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOOWNERZORDER);
}

// The program's icon (or the system's error icon) on the button face.
void TMSClassicDialog::LoadMonitor() {
    SIZE size{};
    const HICON icon = GetOptions().GetBool(u"edoUseRealIcon")
                           ? GetFileIcon(LockedModuleFileName(nullptr), true, size)
                           : LoadSystemIcon(MAKEINTRESOURCEW(kErrorIconId), true, size);
    // Frees the icon on every way out of the method, including an exception from IconToBitmap. The
    // bitmap is what remains, and FMonitor owns it.
    struct TIconOwner {
        HICON Icon;
        ~TIconOwner() {
            if (Icon != nullptr) DestroyIcon(Icon);
        }
    } owner{icon};
    // Needs FDialogBackBrush, so InitControls creates the brush before it calls this method.
    FMonitor.reset(IconToBitmap(icon, FDialogBackBrush.get(), size.cx, size.cy));
}

// Runs twice in InitControls: first to give LayoutInput the current sizes, then again once the
// window has its final height. The bitmap must exist by then, since GetObjectW returns 0 for a
// null handle and that raises an error here.
void TMSClassicDialog::MeasureWindow() {
    RECT window{}, client{};
    BITMAP picture{};
    if (!GetWindowRect(FDialog, &window) || !GetClientRect(FDialog, &client) ||
        GetObjectW(FMonitor.get(), sizeof picture, &picture) == 0)
        RaiseLastOSError();
    FWndWidth = window.right - window.left;
    FWndHeight = window.bottom - window.top;
    FWndClientWidth = client.right - client.left;
    FWndClientHeight = client.bottom - client.top;
    FMonitorWidth = picture.bmWidth;
    FMonitorHeight = picture.bmHeight;
}

// Gathers sizes, switches and texts into plain values, so that the layout needs nothing from the
// dialog but the text measurement. It is not a pure read: it can also change the option
// TerminateBtnOperation.
TMSClassicLayoutInput TMSClassicDialog::LayoutInput() {
    TEmberModuleOptions& options = GetOptions();
    TMSClassicLayoutInput in;
    in.Margin = Scale(8);
    in.Scale6 = Scale(6);
    in.Scale16 = Scale(16);
    in.Scale75 = Scale(75);
    in.Border = GetSystemMetrics(SM_CYBORDER);
    in.WindowWidth = FWndWidth;
    in.WindowHeight = FWndHeight;
    in.ClientWidth = FWndClientWidth;
    in.ClientHeight = FWndClientHeight;
    in.MonitorWidth = FMonitorWidth;
    in.MonitorHeight = FMonitorHeight;

    const auto operation = static_cast<TTerminateBtnOperation>(options.GetInt(u"TerminateBtnOperation"));
    const TMSRestartBox restart = ChooseRestartBox(GetShowTerminateControl(), FExceptionInfo->ExceptionClass(),
                                                   operation, options.GetBool(u"TerminateBtnChecked"));
    // ChooseRestartBox may settle on another operation than the configured one. Writing it back
    // keeps the option in step with the caption chosen below.
    if (restart.Operation != operation) options.SetInt(u"TerminateBtnOperation", restart.Operation);
    in.ShowRestart = restart.Show;
    in.RestartChecked = restart.Checked;
    if (restart.Show)
        in.RestartCaption = FormatAppName(
            Text(restart.Operation == tbTerminate ? mtMSDialog_TerminateCaption : mtMSDialog_RestartCaption));

    in.ShowSendError = GetShowSendErrorControl();
    in.SendErrorReportChecked = GetSendErrorReportChecked();
    in.ShowDetails = GetShowDetailsControl();
    in.ShowSteps = GetShowAppendDetailsControl();
    in.ShowEmail = GetShowEmailControl();
    in.ShowCustomButton = GetShowCustomButtonControl();
    in.ShowHelpButton = GetShowHelpButtonControl();

    in.Header = FormatAppName(Text(mtMSDialog_ErrorMsgCaption));
    in.Message = GetExceptionMessage();
    in.Please = Text(mtMSDialog_PleaseCaption);
    in.Description = FormatAppName(Text(mtMSDialog_DescriptionCaption));
    in.SeeDetails = Text(mtMSDialog_SeeDetailsCaption);
    in.SeeClick = Text(mtMSDialog_SeeClickCaption);
    in.HowToReproduce = Text(mtMSDialog_HowToReproduceCaption);
    in.Email = Text(mtMSDialog_EmailCaption);
    in.CustomButton = Text(mtDialog_CustomButtonCaption);
    in.HelpButton = Text(mtDialog_HelpButtonCaption);
    in.SendButton = Text(mtMSDialog_SendButtonCaption);
    in.NoSendButton = Text(mtMSDialog_NoSendButtonCaption);
    in.OKButton = Text(mtDialog_OKButtonCaption);
    return in;
}

// Only hides and disables, never the reverse, so a control that should be visible or enabled must
// already be so before this runs. Controls without text or placement in the layout keep what they
// had.
void TMSClassicDialog::ApplyLayout() {
    for (const TMSClassicPlacement& c : FLayout.Controls) {
        const HWND item = GetDlgItem(FDialog, c.Id);
        if (c.HasText) SetWindowTextW(item, ToWide(c.Text).c_str());
        if (c.Placed)
            SetWindowPos(item, nullptr, c.Rect.Left, c.Rect.Top, c.Rect.Right - c.Rect.Left, c.Rect.Bottom - c.Rect.Top,
                         SWP_NOZORDER);
        if (!c.Visible) ShowWindow(item, SW_HIDE);
        if (!c.Enabled) EnableWindow(item, FALSE);
    }
}

// The order matters: the brush comes before the picture, the picture before MeasureWindow, and the
// measured sizes before the layout. The window is centred only when its final height is known.
void TMSClassicDialog::InitControls() {
    TEmberLogBaseWinAPIDialog::InitControls();
    FDialogBackBrush.reset(CreateSolidBrush(GetSysColor(COLOR_BTNFACE)));
    LoadMonitor();

    for (const int id : {idMSHeader, idMSPlease}) SetItemFont(FDialog, id, FBigFont.get());
    SetItemFont(FDialog, idMSSteps, FFixedFont1.get());
    for (const int id : {idMSMessage, idMSRestart, idMSDescription, idMSSeeDetails, idMSHowToReproduce,
                         idMSEmailLabel, idMSEmail, idMSSend, idMSNoSend, idMSCustom, idMSHelp})
        SetItemFont(FDialog, id, FVariableFont.get());
    // The e-mail address and the steps start from the stored values; CanClose reads both boxes
    // again and stores what the user left there.
    SetDlgItemTextW(FDialog, idMSEmail, ToWide(UserEMail()).c_str());
    SetDlgItemTextW(FDialog, idMSSteps, ToWide(ReproduceText()).c_str());
    std::u16string caption;
    // The description is trimmed before the test, so one made only of blanks also falls back to
    // the standard caption.
    if (GetOptions().GetBool(u"edoUseRealName")) caption = TrimmedText(GetMainModuleDescription());
    if (caption.empty()) caption = Text(mtDialog_Caption);
    SetWindowTextW(FDialog, ToWide(caption).c_str());

    MeasureWindow();
    const TMSClassicLayoutInput in = LayoutInput();
    // Measures with the same fonts that the controls received above, so that the computed
    // rectangles fit the text as drawn. FLinkFont2 belongs to no control here; Paint uses it for
    // the link.
    TDialogMeasure measure(*this, FBigFont.get(), FVariableFont.get(), FFixedFont1.get(), FLinkFont2.get());
    FLayout = LayOutMSClassic(in, measure);
    FHeaderHeight = FLayout.HeaderHeight;
    FMonitorLeft = FLayout.MonitorLeft;
    FMonitorTop = FLayout.MonitorTop;
    // The link is not a control: Paint draws it in this rectangle and WndProc tests the mouse
    // against the same one, so both must use this single copy.
    FClickLinkRect = {FLayout.ClickLink.Left, FLayout.ClickLink.Top, FLayout.ClickLink.Right, FLayout.ClickLink.Bottom};
    ApplyLayout();
    CheckDlgButton(FDialog, idMSRestart, in.ShowRestart && in.RestartChecked ? BST_CHECKED : BST_UNCHECKED);

    // The default push button takes the focus; the other one is a plain one.
    const int other = FLayout.DefaultButton == idMSSend ? idMSNoSend : idMSSend;
    SendDlgItemMessageW(FDialog, FLayout.DefaultButton, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    SendDlgItemMessageW(FDialog, other, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    // BM_SETSTYLE changes only the button's look and kind; this message tells the dialog manager
    // which button the Enter key presses.
    SendMessageW(FDialog, DM_SETDEFID, FLayout.DefaultButton, 0);
    SetFocus(GetDlgItem(FDialog, FLayout.DefaultButton));

    CenterWindowInWorkArea(FDialog, FWndWidth, FLayout.WindowHeight);
    // The height has changed since the first measurement, so the stored window and client sizes
    // are read afresh.
    MeasureWindow();
    FClickLinkActive = false;
}

// Releases this class's own bitmap and brush first and lets the base class finish last, the
// reverse of InitControls.
void TMSClassicDialog::DoneControls() {
    FMonitor.reset();
    FDialogBackBrush.reset();
    TEmberLogBaseWinAPIDialog::DoneControls();
}

INT_PTR TMSClassicDialog::Paint(HDC dc) {
    const RECT band{0, 0, FWndClientWidth, FHeaderHeight};
    FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    FrameRect(dc, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    DrawTransparentBitmap(dc, FMonitor.get(), FMonitorLeft, FMonitorTop, FMonitorWidth, FMonitorHeight);
    if (GetShowDetailsControl()) {
        // The old font, colour and background mode are kept and put back below, since the device
        // context belongs to the caller.
        const HGDIOBJ oldFont = SelectObject(dc, FLinkFont2.get());
        const COLORREF oldColour = SetTextColor(dc, RGB(0, 0, 255));
        const int oldMode = SetBkMode(dc, TRANSPARENT);
        // WM_MOUSEMOVE invalidates the link's rectangle while the pointer is over it, so the hand
        // cursor is applied through the repaint that follows.
        ApplyCursor(FClickLinkActive ? HandCursor() : ArrowCursor());
        // A copy, because DrawTextW takes a rectangle it may modify, while FClickLinkRect must
        // stay intact for the mouse test. The fill clears the earlier text, which transparent
        // drawing would otherwise leave beneath the new one.
        RECT link = FClickLinkRect;
        FillRect(dc, &link, FDialogBackBrush.get());
        const std::wstring text = ToWide(Text(mtMSDialog_SeeClickCaption));
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &link, 0);
        SetBkMode(dc, oldMode);
        SetTextColor(dc, oldColour);
        SelectObject(dc, oldFont);
    }
    return 0;
}

INT_PTR TMSClassicDialog::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The base class sees every message first. Its answer is returned wherever the cases below
    // have none of their own.
    const INT_PTR answer = TEmberLogBaseWinAPIDialog::WndProc(msg, wParam, lParam);
    switch (msg) {
        case WM_INITDIALOG:
            // The focus stays on the default button set by InitControls.
            return FALSE;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            const int code = HIWORD(wParam);
            const bool sendShown = GetCanSend() && GetShowSendErrorControl();
            switch (id) {
                case IDCANCEL:
                    CloseDialog();
                    return 1;
                // Both buttons always close; the choice counts only where
                // sending is possible and offered (else the lone OK).
                case idMSSend:
                    if (sendShown) FResponse.SendResult = 0;
                    CloseDialog();
                    return 1;
                case idMSNoSend:
                    // Must be set before CloseDialog, because CanClose reads SendResult to decide
                    // how strictly to check the e-mail address.
                    if (sendShown) FResponse.SendResult = kSendCancelled;
                    CloseDialog();
                    return 1;
                case idMSCustom:
                    // The button closes the dialog only if the handler returns true; otherwise the
                    // window stays open.
                    if (DoCustomButtonClick(FExceptionInfo, this)) CloseDialog();
                    return 1;
                case idMSHelp:
                    HelpButtonClick();
                    return 1;
                case idMSMessage:
                case idMSSteps:
                    // Esc typed in a multi-line box closes the dialog.
                    if (code == EN_KILLFOCUS && IsEscapePressed()) CloseDialog();
                    return 1;
                default:
                    return answer;
            }
        }
        case WM_CTLCOLORSTATIC:
            // The header lies on the white band that Paint draws, so it gets a white brush and
            // transparent text background. Stock brushes need no release. Other static controls
            // keep the base class's colours.
            if (reinterpret_cast<HWND>(lParam) == GetDlgItem(FDialog, idMSHeader)) {
                SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
                return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
            }
            return answer;
        case WM_MOUSEMOVE: {
            // These macros keep the sign, so a position left of or above the client area stays
            // negative instead of becoming a large number.
            const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            // PtInRect leaves out the right and bottom edges: with Left 10 and Right 50, x = 49
            // hits the link and x = 50 does not.
            FClickLinkActive = PtInRect(&FClickLinkRect, at) != FALSE;
            if (FClickLinkActive) InvalidateRect(FDialog, &FClickLinkRect, TRUE);
            return answer;
        }
        case WM_LBUTTONUP:
            // Relies on the state from the last mouse move, not on the coordinates of this
            // message.
            if (FClickLinkActive) {
                SwitchToDetailedDialog();
                CloseDialog();
            }
            return answer;
        default:
            return answer;
    }
}

bool TMSClassicDialog::CanClose() {
    // All three inputs are read before any message box appears. The address is trimmed, whereas
    // the steps keep the user's spacing.
    const std::u16string address = TrimmedText(GetItemText(idMSEmail));
    const std::u16string steps = GetItemText(idMSSteps);
    const bool restart = IsDlgButtonChecked(FDialog, idMSRestart) == BST_CHECKED;
    const TMSEMailVerdict verdict = CheckTypedEMail(GetShowEmailControl(), FResponse.SendResult == kSendCancelled,
                                                    address, GetOptions().GetBool(u"edoMandatoryEMail"));
    // Only Keep stores the address; Skip and Warn close without changing the stored one. WarnStay
    // shows the same message as Warn but returns false before the steps and the restart choice are
    // saved, so the window stays open with nothing stored.
    switch (verdict) {
        case TMSEMailVerdict::Keep:
            SetUserEMail(address);
            break;
        case TMSEMailVerdict::Skip:
            break;
        case TMSEMailVerdict::Warn:
        case TMSEMailVerdict::WarnStay:
            MessageBox(Text(mtInvalidEmailMsg), Text(mtErrorMsgCaption), FMessageBoxFlags | MB_ICONERROR);
            if (verdict == TMSEMailVerdict::WarnStay) return false;
            break;
    }
    SetReproduceText(steps);
    // A restart box that was not shown was left unchecked by InitControls, so this passes false
    // for it.
    SetTerminateApplication(restart);
    // The base class has the last word and can still refuse to close, after the values above have
    // been stored.
    return TEmberLogBaseWinAPIDialog::CanClose();
}

// Makes the class known to the dialog registry, so it must run before this dialog is looked up
// there.
void EDialogWinAPIMSClassicStart() {
    RegisterDialogClass(RegisteredDialogClass<TMSClassicDialog>());
}

}  // namespace tolvane::errorreport
