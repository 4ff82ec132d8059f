// The modal dialog-template windows: the run, the window procedure, the
// timers, the copy key, the modal phase, the fonts and the taskbar
// identifier.
#include "EDialogWinAPI.h"

#include <propsys.h>

#include <algorithm>
#include <utility>

#include "EAppType.h"
#include "EClassesOptions.h"
#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "EMLangWin.h"
#include "EReportNesting.h"
#include "ELowLevelModules.h"
#include "ESysInfo.h"
#include "Format.h"
#include "HandlingOffScope.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

// IPropertyStore and System.AppUserModel.ID, spelled out so that no
// import library is needed for them.
constexpr IID kIID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
constexpr PROPERTYKEY kPKEY_AppUserModel_ID = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};
using TSHGetPropertyStoreForWindow = HRESULT(WINAPI*)(HWND, REFIID, void**);

struct TWindowDC {
    HWND Window;
    HDC DC;
    explicit TWindowDC(HWND window) : Window(window), DC(GetDC(window)) {}
    ~TWindowDC() {
        if (DC != nullptr) ReleaseDC(Window, DC);
    }
    TWindowDC(const TWindowDC&) = delete;
    TWindowDC& operator=(const TWindowDC&) = delete;
};

// Selects a font into a DC for a measure and puts the previous one and the
// text alignment back.
struct TSelectedFont {
    HDC DC;
    HGDIOBJ Previous;
    UINT Align;
    // Both calls return the former setting, so each is changed and remembered in one step. Declare
    // this object after its TWindowDC: locals are destroyed in reverse order, and the DC must
    // still be held when the old font goes back.
    TSelectedFont(HDC dc, HFONT font) : DC(dc), Previous(SelectObject(dc, font)), Align(SetTextAlign(dc, 0)) {}
    ~TSelectedFont() {
        SetTextAlign(DC, Align);
        SelectObject(DC, Previous);
    }
    TSelectedFont(const TSelectedFont&) = delete;
    TSelectedFont& operator=(const TSelectedFont&) = delete;
};

// Messages that restart the auto-close count. Keys and clicks in a child control go to that
// control's procedure, so its WM_COMMAND or WM_NOTIFY to the dialog stands in for them. WndProc
// asks only in its default branch: a message given its own case there must reset the count itself.
bool IsUserActivity(UINT msg) {
    switch (msg) {
        case WM_NOTIFY:
        case WM_NCLBUTTONDOWN:
        case WM_NCLBUTTONDBLCLK:
        case WM_NCRBUTTONDOWN:
        case WM_NCRBUTTONDBLCLK:
        case WM_NCMBUTTONDOWN:
        case WM_NCMBUTTONDBLCLK:
        case WM_KEYDOWN:
        case WM_COMMAND:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONDBLCLK:
        case WM_MOUSEWHEEL:
            return true;
        default:
            return false;
    }
}

bool OfThisProcess(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process == GetCurrentProcessId();
}

// EnumWindows: the windows of this process go to the list.
BOOL CALLBACK CollectProcessWindow(HWND window, LPARAM list) {
    if (OfThisProcess(window)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

// EnumThreadWindows: a visible, enabled window is disabled and recorded at
// the head of the list.
BOOL CALLBACK DisableThreadWindow(HWND window, LPARAM list) {
    // Hidden or already disabled windows are not recorded, so EndModal does not enable a window
    // that the program had disabled itself.
    if (IsWindowVisible(window) && IsWindowEnabled(window)) {
        EnableWindow(window, FALSE);
        auto& disabled = *reinterpret_cast<std::vector<HWND>*>(list);
        disabled.insert(disabled.begin(), window);
    }
    return TRUE;
}

}  // namespace

// ---- the object ----

TWinAPIDialog::TWinAPIDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
    : TBaseDialog(exceptionInfo, report) {}

// A window still linked here would call back into a destroyed object; with its user data cleared,
// StaticDialogProc answers 0 to later messages. After a normal run WM_DESTROY has already cut the
// link.
TWinAPIDialog::~TWinAPIDialog() {
    FreeFonts();
    if (FDialog != nullptr) {
        SetWindowLongPtrW(FDialog, GWLP_USERDATA, 0);
        FDialog = nullptr;
    }
}

void TWinAPIDialog::ShowDialog(TResponse& response) {
    RunShow(response, StartingSendResult(GetSendErrorReportChecked(), GetCanSend()));
}

void TWinAPIDialog::RunShow(TResponse& response, std::int32_t startingSendResult) {
    FResponse.ErrorCode = 0;
    FResponse.ErrorMessage = UnicodeString();
    FResponse.SendResult = startingSendResult;
    BeforeShow();
    try {
        RunDialog(GetDialogCaption(), GetTemplateName());
    } catch (...) {
        // AfterShow pairs with BeforeShow on both ways out. When RunDialog throws, the caller's
        // response stays as it was, because the copy at the end is not reached.
        AfterShow();
        throw;
    }
    AfterShow();
    if (FResponse.ErrorCode != 0) {
        FResponse.SendResult = kSendFailed;
        FResponse.ErrorMessage = SysErrorMessage(static_cast<std::uint32_t>(FResponse.ErrorCode));
    }
    response = FResponse;
}

std::u16string TWinAPIDialog::GetDialogCaption() { return GetOptions().GetCustomizedExpandedText(mtErrorMsgCaption); }

std::int32_t TWinAPIDialog::MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags) {
    const HWND owner = FDialog != nullptr ? FDialog : reinterpret_cast<HWND>(ParentWnd());
    return LowLevelMessageBox(text, caption, flags, owner);
}

// ---- the run ----

void TWinAPIDialog::RunDialog(std::u16string_view caption, std::u16string_view templateName) {
    // The former caption and window are put back at the end, so a run may start inside another run
    // of the same object. FDialog has to be null meanwhile: StaticDialogProc adopts a window as
    // this run's own only while it is null.
    std::u16string savedCaption = std::exchange(FCaption, std::u16string(caption));
    const HWND savedDialog = std::exchange(FDialog, nullptr);
    const auto restore = [&] {
        // Does nothing when WM_DESTROY has already ended the modal phase. It matters when the box
        // was never made, since the windows disabled by BeginModal would otherwise stay disabled.
        EndModal();
        FCaption = std::move(savedCaption);
        FDialog = savedDialog;
    };
    FPendingException = nullptr;
    try {
        // Comes before the box is made, so that the box's own window is not among those being
        // disabled.
        BeginModal();
        // Resource names are found without regard to case.
        const std::wstring name = ToWide(templateName);
        // The program's windows and timers that the box's loop serves are
        // reported while it runs; the box's own procedure is not.
        const TReportLoopScope loop;
        // Cleared so that a code read after a failure is not left over from an earlier call.
        SetLastError(0);
        const INT_PTR result = FLastBoxResult = DialogBoxParamW(ThisModuleHandle(), name.c_str(), reinterpret_cast<HWND>(ParentWnd()),
                                               StaticDialogProc, reinterpret_cast<LPARAM>(this));
        // DialogBoxParamW answers 0 for an invalid owner and -1 for other failures, so both are
        // read as a box that could not be made. A value given to EndDialog must therefore be
        // neither; results pass through EndDialogValue first.
        if (result == 0 || result == -1) FResponse.ErrorCode = static_cast<std::int32_t>(GetLastError());
    } catch (...) {
        restore();
        throw;
    }
    restore();
    // What the window's procedure could not let out is raised here, with
    // the box gone and the other windows enabled again.
    if (FPendingException) std::rethrow_exception(std::exchange(FPendingException, nullptr));
}

// The object's pointer, given to DialogBoxParamW, arrives as lParam of WM_INITDIALOG and is kept
// in the window's user data. Messages sent earlier, such as WM_SETFONT, and those after WM_DESTROY
// find no pointer and get 0, which leaves them to the system's default handling.
INT_PTR CALLBACK TWinAPIDialog::StaticDialogProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
    auto* dialog = reinterpret_cast<TWinAPIDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (dialog == nullptr) return 0;
    if (dialog->FDialog == nullptr) dialog->FDialog = window;
    // A child dialog of another object.
    if (dialog->FDialog != window) return 0;
    const environment::THandlingOffScope ownWork;
    try {
        return dialog->WndProc(msg, wParam, lParam);
    } catch (...) {
        // An exception must not pass through the system's frames between this procedure and
        // DialogBoxParamW, so it is kept here.
        dialog->KeepException(std::current_exception());
        return 0;
    }
}

void TWinAPIDialog::KeepException(std::exception_ptr error) noexcept {
    if (!FPendingException) FPendingException = std::move(error);
    // The box ends; RunDialog raises the kept exception once it returns.
    if (FDialog != nullptr && IsWindow(FDialog)) EndDialog(FDialog, EndDialogValue(kSendFailed));
}

INT_PTR TWinAPIDialog::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_INITDIALOG:
            // The order counts: SetupWindow chooses the caption metric and InitFonts makes the
            // fonts, and a descendant's InitControls may measure with both. StartTimers is last,
            // so a step that throws before it leaves no timer running.
            ApplyAppID();
            SetInitialSize();
            SetupWindow();
            InitFonts();
            InitControls();
            StartTimers();
            return 1;
        case WM_DESTROY:
            DestroyWindowState();
            return 1;
        case WM_CLOSE:
            // EndDialog only marks the box as ended, and the window is taken down after this
            // procedure returns. When CanClose refuses, the answer 1 still keeps the default
            // handling of WM_CLOSE from running.
            if (CanClose()) EndDialog(FDialog, EndDialogValue(FResponse.SendResult));
            return 1;
        case WM_PAINT: {
            if (!GetUpdateRect(FDialog, nullptr, FALSE)) return 0;
            if (wParam != 0) return Paint(reinterpret_cast<HDC>(wParam));
            struct TPaint {
                HWND Window;
                PAINTSTRUCT PS{};
                HDC DC;
                explicit TPaint(HWND window) : Window(window), DC(BeginPaint(window, &PS)) {}
                ~TPaint() { EndPaint(Window, &PS); }
            } paint(FDialog);
            return Paint(paint.DC);
        }
        case WM_PRINTCLIENT: {
            if ((lParam & PRF_CHECKVISIBLE) != 0 && !IsWindowVisible(FDialog)) return 0;
            if ((lParam & PRF_ERASEBKGND) != 0) SendMessageW(FDialog, WM_ERASEBKGND, wParam, 0);
            RECT area{};
            GetWindowRect(FDialog, &area);
            OffsetRect(&area, -area.left, -area.top);
            if (IsRectEmpty(&area)) GetUpdateRect(FDialog, &area, FALSE);
            if (IsRectEmpty(&area)) return 0;
            return Paint(reinterpret_cast<HDC>(wParam));
        }
        case WM_NCCALCSIZE:
            return NCCalcSize(msg, wParam, lParam);
        case WM_NCPAINT:
        case WM_NCACTIVATE:
            return NCPaint(msg, wParam, lParam);
        case WM_TIMER:
            if (wParam == kAutoCloseTimerId) {
                // The timer ticks once a second, so the count is in seconds: with
                // AutoCloseDialogSecs at 30, the 30th tick without user activity sends WM_CLOSE.
                // The count is not reset here, so after a refusal by CanClose the next tick asks
                // again.
                ++FAutoCloseTimer;
                if (FAutoCloseTimer >= GetOptions().GetInt(u"AutoCloseDialogSecs")) SendMessageW(FDialog, WM_CLOSE, 0, 0);
                return 1;
            }
            if (wParam == kKeepInFrontTimerId) {
                KeepInFront();
                return 1;
            }
            return 0;
        case WM_HOTKEY:
            if (wParam == static_cast<WPARAM>(kCopyHotKeyId)) CopyReportToClipboard();
            return 0;
        case WM_ACTIVATE:
            // Ctrl+C copies the report only while this window is the active
            // one; in any other window it stays that window's own key.
            HoldCopyKey(LOWORD(wParam) != WA_INACTIVE);
            return 0;
        default:
            if (IsUserActivity(msg)) ResetAutoClose();
            return 0;
    }
}

// Undoes what WM_INITDIALOG set up. The link between window and object goes last, because
// releasing the copy key, stopping the timers and clearing the identifier need FDialog. Exceptions
// are kept instead of let out, so the later steps still run.
void TWinAPIDialog::DestroyWindowState() {
    try {
        DoneControls();
    } catch (...) {
        KeepException(std::current_exception());
        // The copy key and the modal phase end whatever the controls did.
        HoldCopyKey(false);
        EndModal();
    }
    StopTimers();
    FreeFonts();
    FAppID.clear();
    try {
        ApplyAppID();
    } catch (...) {
        KeepException(std::current_exception());
    }
    SetWindowLongPtrW(FDialog, GWLP_USERDATA, 0);
    FDialog = nullptr;
}

INT_PTR TWinAPIDialog::NCPaint(UINT, WPARAM, LPARAM) { return 0; }
INT_PTR TWinAPIDialog::NCCalcSize(UINT, WPARAM, LPARAM) { return 0; }
INT_PTR TWinAPIDialog::Paint(HDC) { return 0; }

// ---- controls, closing ----

void TWinAPIDialog::InitControls() {
    BeginModal();
    HoldCopyKey(GetActiveWindow() == FDialog);
}

void TWinAPIDialog::DoneControls() {
    HoldCopyKey(false);
    EndModal();
}

// There are no boxes to read at this level, so the send result decides both stored settings, each
// only if the report allows it. A descendant with a screenshot box of its own has to store its
// values after calling this.
bool TWinAPIDialog::CanClose() {
    TEmberModuleOptions& options = GetOptions();
    const bool send = SendChosen(FResponse.SendResult);
    options.SetBool(u"edoSendErrorReportChecked", GetCanSend() && send);
    options.SetBool(u"edoAttachScreenshotChecked", GetCanAttachScreenshot() && send);
    return true;
}

void TWinAPIDialog::CloseDialog() {
    // SendMessageW returns only after WM_CLOSE has been handled, CanClose included. Callers must
    // therefore set whatever the result depends on before they call this.
    if (FDialog != nullptr) SendMessageW(FDialog, WM_CLOSE, 0, 0);
}

void TWinAPIDialog::HoldCopyKey(bool hold) {
    if (!hold) {
        if (FHotKeySet && FDialog != nullptr) UnregisterHotKey(FDialog, kCopyHotKeyId);
        FHotKeySet = false;
    } else if (!FHotKeySet && FDialog != nullptr) {
        // Fails when the combination is already registered elsewhere; FHotKeySet then stays false
        // and the next activation tries again.
        FHotKeySet = RegisterHotKey(FDialog, kCopyHotKeyId, MOD_CONTROL, 'C') != FALSE;
    }
}

// ---- timers ----

void TWinAPIDialog::StartTimers() {
    TEmberModuleOptions& options = GetOptions();
    if (options.GetInt(u"AutoCloseDialogSecs") >= 1) {
        FAutoCloseTimer = 0;
        FTimer2Set = SetTimer(FDialog, kAutoCloseTimerId, 1000, nullptr) != 0;
    }
    // A topmost window needs no timer to stay in front. For the others the list is a snapshot
    // taken once, before the first tick.
    if (!options.GetBool(u"edoShowInTopMostMode")) {
        FWindowsList.clear();
        EnumWindows(CollectProcessWindow, reinterpret_cast<LPARAM>(&FWindowsList));
        FTimer3Set = SetTimer(FDialog, kKeepInFrontTimerId, 10, nullptr) != 0;
    }
}

void TWinAPIDialog::StopTimers() {
    if (FTimer2Set) KillTimer(FDialog, kAutoCloseTimerId);
    FTimer2Set = false;
    if (FTimer3Set) KillTimer(FDialog, kKeepInFrontTimerId);
    FTimer3Set = false;
    FWindowsList.clear();
}

void TWinAPIDialog::KeepInFront() {
    // Only windows that were there before the dialog (the program's main
    // window) give way to it; later ones (message boxes, the send window,
    // the next dialog) stay in front.
    const HWND foreground = GetForegroundWindow();
    // Windows of other processes are left in front. The snapshot can contain the dialog itself, so
    // that case is ruled out before the list is searched.
    if (foreground == nullptr || foreground == FDialog || !OfThisProcess(foreground)) return;
    if (std::find(FWindowsList.begin(), FWindowsList.end(), foreground) != FWindowsList.end())
        SetForegroundWindow(FDialog);
}

// ---- the modal phase ----

void TWinAPIDialog::BeginModal() {
    TEmberModuleOptions& options = GetOptions();
    // A parent that is already set is kept. This choice does not depend on edoShowModal, so it
    // stands before the early return.
    if (options.GetBool(u"edoOwnedWindow") && options.GetParentWnd() == 0)
        options.SetParentWnd(reinterpret_cast<std::uintptr_t>(GetActiveWindow()));
    if (!options.GetBool(u"edoShowModal") || FModalStarted) return;
    FActiveWindow = GetActiveWindow();
    EnumThreadWindows(GetCurrentThreadId(), DisableThreadWindow, reinterpret_cast<LPARAM>(&FTaskWindows));
    FModalStarted = true;
}

void TWinAPIDialog::EndModal() {
    if (!FModalStarted) return;
    // A window may have been destroyed during the run, hence IsWindow. All are enabled before the
    // activation goes back to one of them.
    for (const HWND window : FTaskWindows)
        if (IsWindow(window)) EnableWindow(window, TRUE);
    FTaskWindows.clear();
    if (FActiveWindow != nullptr && IsWindow(FActiveWindow)) SetActiveWindow(FActiveWindow);
    FActiveWindow = nullptr;
    FModalStarted = false;
}

// ---- window style ----

void TWinAPIDialog::SetupWindow() {
    FActive = true;
    TEmberModuleOptions& options = GetOptions();
    const TWindowStyleChoice style = ChooseWindowStyle(UseOwnFrame(), options.GetBool(u"ShowDialogsOnTaskbar"));
    if (style.RemoveToolWindow) {
        LONG_PTR exStyle = GetWindowLongPtrW(FDialog, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW);
        if (style.AppWindow) exStyle |= WS_EX_APPWINDOW;
        SetWindowLongPtrW(FDialog, GWL_EXSTYLE, exStyle);
    }
    // This is an index for GetSystemMetrics, not a height in pixels; the code that draws and
    // measures the caption looks the metric up with it. It must be set before the height is
    // corrected below.
    FCaptionHeight = style.CaptionMetric;
    if (options.GetBool(u"edoShowInTopMostMode"))
        SetWindowPos(FDialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    RECT r{};
    GetWindowRect(FDialog, &r);
    MoveWindow(FDialog, r.left, r.top, r.right - r.left,
               HeightForCaption(r.bottom - r.top, GetSystemMetrics(static_cast<int>(FCaptionHeight))), TRUE);
}

// ---- fonts ----

void TWinAPIDialog::InitFonts() {
    FreeFonts();
    TBaseDialog::InitFonts();
    if (FDialog == nullptr) return;
    NONCLIENTMETRICSW metrics{};
    // The system call refuses a size it does not know: the structure has 504 bytes since Windows
    // Vista and 500 before.
    metrics.cbSize = NonClientMetricsSize(IsWindowsVistaOrLater());
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0)) return;
    const TWindowDC dc(FDialog);
    const std::wstring captionFace = ToWide(FCaptionFontName);
    FCaptionFont.reset(CreateFontW(metrics.lfCaptionFont.lfHeight, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE,
                                   DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, DRAFT_QUALITY,
                                   VARIABLE_PITCH | FF_SWISS, captionFace.c_str()));
    // One LOGFONTW is changed step by step, so each font depends on the lines before it: plain,
    // bold and underlined, underlined with weight 0 (the default weight), bold without underline.
    // The height stays the same in all four, FBigFont included.
    LOGFONTW message = metrics.lfMessageFont;
    FVariableFont.reset(CreateFontIndirectW(&message));
    message.lfWeight = FW_BOLD;
    message.lfUnderline = TRUE;
    FLinkFont.reset(CreateFontIndirectW(&message));
    message.lfWeight = 0;
    FLinkFont2.reset(CreateFontIndirectW(&message));
    message.lfWeight = FW_BOLD;
    message.lfUnderline = FALSE;
    FBigFont.reset(CreateFontIndirectW(&message));
    // Converts points to pixels at 72 points to the inch: size 9 gives -12 at 96 DPI and -18 at
    // 144 DPI. The negative sign asks CreateFontW for a character height instead of a cell height.
    const int fixedHeight = -MulDiv(FFixedFontSize, GetDeviceCaps(dc.DC, LOGPIXELSY), 72);
    const auto fixedFont = [&](const std::u16string& face) {
        const std::wstring name = ToWide(face);
        return CreateFontW(fixedHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DRAFT_QUALITY, FIXED_PITCH | FF_MODERN, name.c_str());
    };
    FFixedFont1.reset(fixedFont(FFixedFontName1));
    FFixedFont2.reset(fixedFont(FFixedFontName2));
}

void TWinAPIDialog::FreeFonts() {
    for (TGdiHandle<HFONT>* font :
         {&FCaptionFont, &FVariableFont, &FFixedFont1, &FFixedFont2, &FLinkFont, &FLinkFont2, &FBigFont})
        font->reset();
}

// ---- taskbar identifier ----

void TWinAPIDialog::SetAppID(std::u16string_view id) {
    // Before the window exists the identifier is only stored; WM_INITDIALOG applies it later.
    FAppID = id;
    ApplyAppID();
}

void TWinAPIDialog::ApplyAppID() {
    if (FDialog == nullptr) return;
    const HMODULE shell = Shell32Handle();
    if (shell == nullptr) return;
    const auto getStore = reinterpret_cast<TSHGetPropertyStoreForWindow>(
        reinterpret_cast<void*>(LoaderProcAddress(shell, "SHGetPropertyStoreForWindow")));
    if (getStore == nullptr) return;
    IPropertyStore* store = nullptr;
    const HRESULT got = getStore(FDialog, kIID_IPropertyStore, reinterpret_cast<void**>(&store));
    if (FAILED(got) || store == nullptr) {
        DebugDumpString(Format(u"SHGetPropertyStoreForWindow failed: %8x", static_cast<std::int32_t>(got)));
        return;
    }
    std::wstring id = ToWide(FAppID);
    // The value borrows the buffer of id, so id must live until SetValue has returned, and
    // PropVariantClear must not be used here because it would free memory that the string owns.
    // VT_EMPTY takes the identifier off the window.
    PROPVARIANT value{};
    if (id.empty()) {
        value.vt = VT_EMPTY;
    } else {
        value.vt = VT_LPWSTR;
        value.pwszVal = id.data();
    }
    const HRESULT set = store->SetValue(kPKEY_AppUserModel_ID, value);
    // Released before the result is checked, so the throw does not leak the store.
    store->Release();
    if (FAILED(set)) throw EOleSysError(SysErrorMessage(static_cast<std::uint32_t>(set)), set);
}

// ---- measures and small window steps ----

std::int32_t TWinAPIDialog::TextHeight(HFONT font, std::u16string_view text, std::int32_t width) {
    const TWindowDC dc(FDialog);
    const TSelectedFont selected(dc.DC, font);
    const std::wstring wide = ToWide(text);
    RECT r{0, 0, width, 1};
    DrawTextW(dc.DC, wide.c_str(), static_cast<int>(wide.size()), &r, DT_CALCRECT | DT_WORDBREAK);
    return r.bottom - r.top;
}

std::int32_t TWinAPIDialog::TextWidth(HFONT font, std::u16string_view text) { return TextSize(font, text).cx; }

SIZE TWinAPIDialog::TextSize(HFONT font, std::u16string_view text) {
    const TWindowDC dc(FDialog);
    const TSelectedFont selected(dc.DC, font);
    const std::wstring wide = ToWide(text);
    // Remains 0 by 0 if the measure fails. Line breaks are not acted on, so a text of several
    // lines has to be measured line by line.
    SIZE size{};
    GetTextExtentPoint32W(dc.DC, wide.c_str(), static_cast<int>(wide.size()), &size);
    return size;
}

std::u16string TWinAPIDialog::GetItemText(int id) {
    const LRESULT length = SendDlgItemMessageW(FDialog, id, WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0) return {};
    // WM_GETTEXT counts the closing null in the buffer size but not in its answer: a text of 5
    // characters needs 6 here and is answered with 5. The clamp below then cuts the string to what
    // was copied, also when the text has changed since its length was asked.
    std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT copied = SendDlgItemMessageW(FDialog, id, WM_GETTEXT, buffer.size(),
                                               reinterpret_cast<LPARAM>(buffer.data()));
    buffer.resize(static_cast<std::size_t>(std::clamp<LRESULT>(copied, 0, length)));
    return FromWide(std::wstring_view(buffer));
}

void TWinAPIDialog::SetBounds(const RECT& rect, UINT showCmd) {
    SetWindowPos(FDialog, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOZORDER | SWP_NOOWNERZORDER);
    if (showCmd != 0) SetShowCmd(showCmd);
}

void TWinAPIDialog::SetShowCmd(UINT showCmd) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (!GetWindowPlacement(FDialog, &placement)) return;
    placement.showCmd = showCmd;
    SetWindowPlacement(FDialog, &placement);
}

bool TWinAPIDialog::IsEscapePressed() {
    // The state follows the messages this thread has taken from its queue, not the key at this
    // very moment. Bit 0x80 means the key is down; the lowest bit is only the toggle state.
    BYTE keys[256] = {};
    if (!GetKeyboardState(keys)) return false;
    return (keys[VK_ESCAPE] & 0x80) != 0;
}

// ---- the library's own windows ----

TEmberLogBaseWinAPIDialog::~TEmberLogBaseWinAPIDialog() = default;

void TEmberLogBaseWinAPIDialog::BeforeShow() {
    // Has to run before the box is made, because a template control whose window class is not
    // registered can make the creation of the whole box fail.
    RichTextLibHandle();
    for (const DWORD classes : {DWORD{ICC_TAB_CLASSES}, DWORD{ICC_LISTVIEW_CLASSES}}) {
        INITCOMMONCONTROLSEX init{sizeof(init), classes};
        if (!InitCommonControlsEx(&init)) InitCommonControls();
    }
}

void TEmberLogBaseWinAPIDialog::AddListRow(const std::vector<std::u16string>& cells, std::u16string_view header,
                                           bool isParent, std::uintptr_t param, std::int32_t bmp) {
    // A row that arrives while there is no list is dropped.
    if (FListViewItems) FListViewItems->AddRow(cells, header, isParent, param, bmp);
}

}  // namespace tolvane::errorreport
