// The modeless send-progress window and its classic form.
#include "EDialogSendWinAPI.h"

#include <commctrl.h>

#include "EClassesOptions.h"
#include "EListViewWin.h"
#include "ELowLevelModules.h"
#include "EMonitorsWin.h"
#include "EReportNesting.h"
#include "ESysInfo.h"
#include "HandlingOffScope.h"
#include "UnicodeText.h"
#include "ApplicationException.h"

namespace tolvane::errorreport {

// Also handed to the base class as its test of an owner. A null or already destroyed handle fails
// IsWindow and counts as not visible.
bool IsVisibleOwnerWindow(std::uintptr_t window) {
    const HWND hwnd = reinterpret_cast<HWND>(window);
    return IsWindow(hwnd) && IsWindowVisible(hwnd);
}

TSendDialogWinAPI::TSendDialogWinAPI(HWND aParentWnd, TEmberModuleOptions* aOptions)
    : TBaseSendDialog(reinterpret_cast<std::uintptr_t>(aParentWnd), aOptions, IsVisibleOwnerWindow) {}

void TSendDialogWinAPI::CreateAndShow() {
    BeforeCreate();
    FCaption = GetCaption();
    // Zero lets DialogProc adopt the new window: it fills FHandle from the first message it
    // handles, while CreateDialogParamW is still running. A handle left from an earlier window
    // would make it ignore the new one.
    FHandle = 0;
    const std::wstring name = ToWide(GetTemplateName());
    const HWND window = CreateDialogParamW(ThisModuleHandle(), name.c_str(), reinterpret_cast<HWND>(GetParentWindow()),
                                           DialogProc, reinterpret_cast<LPARAM>(this));
    // A failed creation is not raised: FHandle stays 0, and the classic form's updates then skip
    // the controls.
    if (window != nullptr) ShowWindow(window, SW_SHOWNORMAL);
}

TSendDialogWinAPI::~TSendDialogWinAPI() {
    // A class that did not end itself: only what needs no override of it.
    if (FDestroyed) return;
    FDestroyed = true;
    TSendDialogWinAPI::FreeFonts();
    if (FHandle != 0 && IsWindow(Window())) DestroyWindow(Window());
    // After a successful DestroyWindow, WM_DESTROY has already set FHandle to 0. This acts only on
    // a window that is still there, and cuts its link so that later messages do not reach a dead
    // object.
    if (FHandle != 0 && IsWindow(Window())) SetWindowLongPtrW(Window(), GWLP_USERDATA, 0);
    FHandle = 0;
}

// Called from the destructor of the final class, while its overrides such as Close still apply; in
// the base destructor they no longer would. FDestroyed lets the cleanup run once, whichever of the
// two comes first.
void TSendDialogWinAPI::Destroy() {
    if (FDestroyed) return;
    FDestroyed = true;
    try {
        Close();
        ProcessMessages();
        AfterDestroy();
    } catch (...) {
        // The object ends regardless; nothing leaves a destructor.
    }
    FreeFonts();
    // The closed window is only hidden: destroy it, so that its controls,
    // fonts and picture go and the owner it took over is given back.
    if (FHandle != 0 && IsWindow(Window())) DestroyWindow(Window());
    if (FHandle != 0 && IsWindow(Window())) SetWindowLongPtrW(Window(), GWLP_USERDATA, 0);
    FHandle = 0;
}

INT_PTR CALLBACK TSendDialogWinAPI::DialogProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The object arrives as the creation parameter of this message. Messages sent before it find
    // no object and get the default treatment.
    if (msg == WM_INITDIALOG) SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
    auto* dialog = reinterpret_cast<TSendDialogWinAPI*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (dialog == nullptr) return 0;
    if (dialog->FHandle == 0) dialog->FHandle = reinterpret_cast<std::uintptr_t>(window);
    if (dialog->Window() != window) return 0;
    const environment::THandlingOffScope ownWork;
    try {
        return dialog->WndProc(msg, wParam, lParam);
    } catch (...) {
        // No exception crosses the dialog procedure: the application
        // handles it and the message counts as not handled.
        HandleException();
        return 0;
    }
}

INT_PTR TSendDialogWinAPI::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    const HWND window = Window();
    switch (msg) {
        case WM_INITDIALOG:
            // The order matters: derived classes use the fonts in InitControls, so CreateFonts has
            // to come first.
            InitSize();
            InitCaption();
            CreateFonts();
            InitControls();
            return 1;
        case WM_DESTROY:
            DoneControls();
            FreeFonts();
            // Both links are cut together. With the user data still set, the next message would
            // find FHandle at 0 and DialogProc would adopt the dying window again.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            FHandle = 0;
            return 1;
        case WM_PAINT: {
            if (!GetUpdateRect(window, nullptr, FALSE)) return 0;
            // A sender that passes its own device context gets the drawing there, without
            // BeginPaint and EndPaint.
            if (wParam != 0) return Paint(reinterpret_cast<HDC>(wParam));
            PAINTSTRUCT ps{};
            const HDC dc = BeginPaint(window, &ps);
            const INT_PTR answer = Paint(dc);
            EndPaint(window, &ps);
            return answer;
        }
        case WM_CLOSE:
            EndDialog(window, 1);
            return 1;
        case WM_PRINTCLIENT: {
            if ((lParam & PRF_CHECKVISIBLE) != 0 && !IsWindowVisible(window)) return 0;
            if ((lParam & PRF_ERASEBKGND) != 0) SendMessageW(window, WM_ERASEBKGND, wParam, 0);
            RECT r{};
            if (GetWindowRect(window, &r)) {
                // Moves the rectangle to the origin, for example (100, 50, 500, 250) to (0, 0,
                // 400, 200). It serves only the test for an empty area below; Paint does not get
                // it.
                OffsetRect(&r, -r.left, -r.top);
            } else {
                SetRectEmpty(&r);
                GetUpdateRect(window, &r, FALSE);
            }
            if (IsRectEmpty(&r)) return 0;
            return Paint(reinterpret_cast<HDC>(wParam));
        }
        default:
            return 0;
    }
}

std::u16string TSendDialogWinAPI::GetCaption() {
    if (FOptions == nullptr) return u"Sending bug report...";
    return FOptions->GetCustomizedExpandedText(mtSendDialog_Caption);
}

// Makes this dialog the parent window in the options while it is open and remembers the earlier
// one, which DoneControls puts back. Overrides call this first and DoneControls last.
void TSendDialogWinAPI::InitControls() {
    if (FOptions == nullptr) return;
    FWindowPrevParent = FOptions->GetParentWnd();
    if (FHandle != 0) FOptions->SetParentWnd(FHandle);
}

void TSendDialogWinAPI::DoneControls() {
    if (FOptions != nullptr) FOptions->SetParentWnd(FWindowPrevParent);
}

void TSendDialogWinAPI::InitCaption() {
    const std::wstring caption = ToWide(FCaption);
    SetWindowTextW(Window(), caption.c_str());
    if (FOptions != nullptr && FOptions->GetBool(u"edoShowInTopMostMode"))
        SetWindowPos(Window(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void TSendDialogWinAPI::CreateFonts() {
    // Drops fonts from an earlier call, so that repeating it leaks none.
    FreeFonts();
    NONCLIENTMETRICSW metrics{};
    const bool vista = IsWindowsVistaOrLater();
    // The structure grew by one 4-byte field with Vista, and older systems refuse the larger size:
    // hence 504 there and 500 before.
    metrics.cbSize = vista ? 504 : 500;
    // On failure both fonts stay null, and a control that is given a null font uses the system
    // font.
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0)) return;
    FCaptionFont = CreateFontW(metrics.lfCaptionFont.lfHeight, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, DRAFT_QUALITY, VARIABLE_PITCH | FF_ROMAN,
                               vista ? L"Segoe UI" : L"Tahoma");
    FVariableFont = CreateFontIndirectW(&metrics.lfMessageFont);
}

void TSendDialogWinAPI::FreeFonts() {
    if (FCaptionFont != nullptr) DeleteObject(FCaptionFont);
    if (FVariableFont != nullptr) DeleteObject(FVariableFont);
    // The null values make a repeated call harmless; WM_DESTROY, Destroy and the destructor each
    // come through here.
    FCaptionFont = nullptr;
    FVariableFont = nullptr;
}

INT_PTR TSendDialogWinAPI::Paint(HDC) { return 0; }

void TSendDialogWinAPI::SetDialogLabel(std::u16string_view value) {
    // The base only keeps the value and pumps; showing it is up to the override, which must do so
    // before calling this.
    FLabel = value;
    ProcessMessages();
}

void TSendDialogWinAPI::SetProgress(std::int32_t value) {
    FPosition = value;
    ProcessMessages();
}

void TSendDialogWinAPI::ProcessMessages() {
    // While messages are held nothing is dispatched; the stored label and position are kept all
    // the same.
    if (MessagesHeld()) return;
    // The hooks and sent messages the pump runs are the program's: reported;
    // the window's own procedure is not.
    const TReportLoopScope loop;
    try {
        MSG msg;
        while (PeekMessageW(&msg, Window(), 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    } catch (...) {
        // The pump stops at the first failure.
    }
}

// Destroy must run here, where virtual calls still reach this class: its Close sends the message
// that ends the window.
TSendDialogMSClassic::~TSendDialogMSClassic() { Destroy(); }

void TSendDialogMSClassic::InitSize() {
    // Sets only the size; InitControls centres the window afterwards.
    SetWindowPos(Window(), nullptr, 0, 0, kWidth, kHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW);
}

void TSendDialogMSClassic::InitControls() {
    TSendDialogWinAPI::InitControls();
    FSendBmp = static_cast<HBITMAP>(LoadImageW(ThisModuleHandle(), L"EL_SEND", IMAGE_BITMAP, 0, 0, 0));
    SendDlgItemMessageW(Window(), kSendStatusId, WM_SETFONT, reinterpret_cast<WPARAM>(FVariableFont), TRUE);
    CenterWindowInWorkArea(Window(), kWidth, kHeight);
}

void TSendDialogMSClassic::DoneControls() {
    // The picture is freed before the base gives the parent window back, the reverse of
    // InitControls.
    if (FSendBmp != nullptr) DeleteObject(FSendBmp);
    FSendBmp = nullptr;
    TSendDialogWinAPI::DoneControls();
}

INT_PTR TSendDialogMSClassic::Paint(HDC dc) {
    DrawTransparentBitmap(dc, FSendBmp, 8, 8, 32, 32);
    return 0;
}

void TSendDialogMSClassic::SetDialogLabel(std::u16string_view value) {
    if (FHandle != 0 && IsWindow(Window())) {
        const std::wstring text = ToWide(value);
        // The control gets its text before the base class pumps messages, so the new label can be
        // painted within the same call.
        SendDlgItemMessageW(Window(), kSendStatusId, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    TSendDialogWinAPI::SetDialogLabel(value);
}

void TSendDialogMSClassic::SetProgress(std::int32_t value) {
    if (FHandle != 0 && IsWindow(Window()))
        SendDlgItemMessageW(Window(), kSendProgressId, PBM_SETPOS, static_cast<WPARAM>(value), 0);
    TSendDialogWinAPI::SetProgress(value);
}

void TSendDialogMSClassic::Close() {
    // WM_CLOSE would be ignored by this class's WndProc, so the program closes through a message
    // of its own. SendMessage returns only when it has been handled.
    if (FHandle != 0 && IsWindow(Window())) SendMessageW(Window(), kSendDialogCloseMessage, 0, 0);
}

INT_PTR TSendDialogMSClassic::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CLOSE) return 0;  // the user cannot close the window
    // Becomes the WM_CLOSE that the base knows, passed directly to it and so past the refusal
    // above.
    if (msg == kSendDialogCloseMessage) return TSendDialogWinAPI::WndProc(WM_CLOSE, wParam, lParam);
    return TSendDialogWinAPI::WndProc(msg, wParam, lParam);
}

// Without a visible dialog the silent one takes its place with the same owner, options and owner
// test, so the caller works with either through the base class.
std::unique_ptr<TBaseSendDialog> CreateSendDialog(HWND owner, TEmberModuleOptions* options, bool showSendDialog) {
    if (showSendDialog) return TSendDialogMSClassic::Create(owner, options);
    return std::make_unique<TSendDialogSilent>(reinterpret_cast<std::uintptr_t>(owner), options, IsVisibleOwnerWindow);
}

}  // namespace tolvane::errorreport
