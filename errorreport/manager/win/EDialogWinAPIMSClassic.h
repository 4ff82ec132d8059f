// The classic error dialog (unit EDialogWinAPIMSClassic): TMSClassicDialog,
// the default exception dialog, looks like the system's own crash dialog. It
// lays out the template "EL_MS_DIALOG" at run time (EDialogMSClassicLayout.h)
// under a white header band with the program's icon, draws the "click here."
// link that hands over to the detailed dialog, and on closing keeps the
// user's send choice, steps, e-mail address and restart choice.
#pragma once

#include "EDialogMSClassicLayout.h"
#include "EDialogWinAPI.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

inline constexpr std::u16string_view kMSClassicAppID = u"VazideZuz.Dialogs.MSClassic.7";

class TMSClassicDialog : public TEmberLogBaseWinAPIDialog {
    TOLVANE_CLASS(TMSClassicDialog, TEmberLogBaseWinAPIDialog)

public:
    TMSClassicDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
        : TEmberLogBaseWinAPIDialog(exceptionInfo, report) {}

    void Initialize() override;

    // The layout of the current run (client pixels), the link rectangle and
    // the white band included.
    const TMSClassicLayout& Layout() const noexcept { return FLayout; }
    const RECT& ClickLinkRect() const noexcept { return FClickLinkRect; }
    std::int32_t HeaderHeight() const noexcept { return FHeaderHeight; }

protected:
    std::u16string GetTemplateName() override { return u"EL_MS_Dialog"; }
    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    INT_PTR Paint(HDC dc) override;
    void SetInitialSize() override;
    void InitControls() override;
    void DoneControls() override;
    // Reads the address, the steps and the restart box; an address that is
    // not usable is refused with a message (and keeps the window open with
    // edoMandatoryEMail).
    bool CanClose() override;

    TGdiHandle<HBITMAP> FMonitor;
    TGdiHandle<HBRUSH> FDialogBackBrush;
    std::int32_t FWndWidth = 0, FWndHeight = 0;
    std::int32_t FWndClientWidth = 0, FWndClientHeight = 0;
    std::int32_t FMonitorWidth = 0, FMonitorHeight = 0;
    std::int32_t FMonitorLeft = 0, FMonitorTop = 0;
    std::int32_t FHeaderHeight = 0;
    RECT FClickLinkRect{};
    bool FClickLinkActive = false;

private:
    std::u16string Text(TMessageType index);
    void LoadMonitor();
    void MeasureWindow();
    TMSClassicLayoutInput LayoutInput();
    void ApplyLayout();

    TMSClassicLayout FLayout;
};

// The unit's start registers TMSClassicDialog in the dialog registry (the
// unit's stop does nothing).
void EDialogWinAPIMSClassicStart();
inline constexpr TUnitEntry kEDialogWinAPIMSClassicUnit{"EDialogWinAPIMSClassic", &EDialogWinAPIMSClassicStart};

}  // namespace tolvane::errorreport
