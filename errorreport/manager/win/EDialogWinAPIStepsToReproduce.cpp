// The steps-to-reproduce window.
#include "EDialogWinAPIStepsToReproduce.h"

#include "EClassesOptions.h"
#include "EDialogChain.h"
#include "ESysInfoTexts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

void TRequestDetailsDialog::Initialize() {
    TEmberLogBaseWinAPIDialog::Initialize();
    SetAppID(u"VazideZuz.Dialogs.Reproduce.7");
}

void TRequestDetailsDialog::ShowDialog(TResponse& response) {
    RunShow(response, GetOptions().GetNamedInt(u"_OldSendResult"));
}

std::u16string TRequestDetailsDialog::GetDialogCaption() {
    return GetOptions().GetCustomizedText(mtReproduceDialog_Caption);
}

void TRequestDetailsDialog::InitControls() {
    TEmberLogBaseWinAPIDialog::InitControls();
    TEmberModuleOptions& options = GetOptions();
    const std::u16string request = options.GetCustomizedText(mtReproduceDialog_Request);
    // Id 0 stands for the window itself, whose caption is not a child control and so has no id to
    // address.
    const auto setText = [this](int id, std::u16string_view text) {
        const std::wstring wide = ToWide(text);
        if (id == 0) {
            SetWindowTextW(FDialog, wide.c_str());
        } else {
            SetDlgItemTextW(FDialog, id, wide.c_str());
        }
    };
    setText(0, FCaption);
    setText(kRequestTextId, request);
    setText(kRequestOKId, options.GetCustomizedText(mtReproduceDialog_OKButtonCaption));
    // WM_SETFONT does not hand the font over: the handles stay with the dialog's members and must
    // outlive the controls that draw with them.
    const auto setFont = [this](int id, HFONT font) {
        SendDlgItemMessageW(FDialog, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    };
    setFont(kRequestTextId, FVariableFont.get());
    setFont(kRequestOKId, FVariableFont.get());
    setFont(kRequestStepsId, FFixedFont1.get());
    // The box opens with the steps already stored, so closing it unedited writes the same text
    // back, trimmed.
    setText(kRequestStepsId, ReproduceText());

    RECT r{};
    GetWindowRect(FDialog, &r);
    const std::int32_t width = r.right - r.left;
    // The request is measured in the font its control was given above, at the window's width less
    // 27: a window 400 wide measures it at 373. A change of font or text has to reach both places.
    const TRequestLayout layout =
        LayoutRequestWindow(width, r.bottom - r.top, TextHeight(FVariableFont.get(), request, width - 27));
    // Only the height changes, by Grow; the top left corner and the width stay, so the measured
    // line breaks still hold.
    MoveWindow(FDialog, r.left, r.top, width, r.bottom - r.top + layout.Grow, TRUE);
    const auto place = [this](int id, const TLayoutRect& at) {
        MoveWindow(GetDlgItem(FDialog, id), at.Left, at.Top, at.Width, at.Height, TRUE);
    };
    place(kRequestTextId, layout.Request);
    place(kRequestStepsId, layout.Steps);
    place(kRequestOKId, layout.OK);
}

INT_PTR TRequestDetailsDialog::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The base sees every message first, and its answer stands for all but the OK command.
    const INT_PTR answer = TEmberLogBaseWinAPIDialog::WndProc(msg, wParam, lParam);
    if (msg == WM_COMMAND && LOWORD(wParam) == kRequestOKId) {
        CloseDialog();
        return 1;
    }
    return answer;
}

bool TRequestDetailsDialog::CanClose() {
    // Stored before the base is asked, so the text is kept even when the base refuses to close.
    SetReproduceText(TrimmedText(GetItemText(kRequestStepsId)));
    return TEmberLogBaseWinAPIDialog::CanClose();
}

void EDialogWinAPIStepsToReproduceStart() {
    RegisterDialogClass(RegisteredDialogClass<TRequestDetailsDialog>());
}

}  // namespace tolvane::errorreport
