// The standard report dialog (unit EDialogWinAPIEmberLog): TEmberLogDialog
// shows the program's icon and the exception message over a row of buttons
// (terminate or restart, custom, OK, details) and a panel of check boxes
// (send, screenshot, copy) with a link to the support page, on the template
// "EL_DIALOG". With edoUseEmberLogLookAndFeel it paints its own frame and a
// gradient caption on a grey background. The detailed dialog derives from it
// and shows the tab control that this one hides.
#pragma once

#include "EDialogEmberLogLayout.h"
#include "EDialogWinAPI.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

inline constexpr std::u16string_view kEmberLogAppID = u"VazideZuz.Dialogs.EmberLog.7";

class TEmberLogDialog : public TEmberLogBaseWinAPIDialog {
    TOLVANE_CLASS(TEmberLogDialog, TEmberLogBaseWinAPIDialog)

public:
    TEmberLogDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report);

    void Initialize() override;

    // ---- what the window shows (for tests and the detailed dialog) ----
    std::int32_t DialogHeight() const noexcept { return FDialogHeight; }
    const RECT& SupportRect() const noexcept { return FSupportRect; }
    std::uint32_t WindowState() const noexcept { return FWindowState; }

protected:
    std::u16string GetTemplateName() override { return u"EL_Dialog"; }
    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The own frame: WM_NCPAINT and WM_NCACTIVATE paint it (answer 1);
    // without the own look both answer 0 and the system draws the frame.
    INT_PTR NCPaint(UINT msg, WPARAM wParam, LPARAM lParam) override;
    INT_PTR NCCalcSize(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The icon and the support link.
    INT_PTR Paint(HDC dc) override;
    void SetInitialSize() override;
    void InitControls() override;
    void DoneControls() override;
    // Copies the report when the copy box is checked, keeps the send choice
    // and asks for the steps to reproduce next when they are wanted.
    bool CanClose() override;
    bool UseOwnFrame() override;

    // ---- added operations ----
    // Frames both rectangles with the brush (own frame).
    virtual void DrawFrameBorder(HDC dc, const RECT& rect1, HBRUSH brush, const RECT& rect2);
    // Places the controls for a new client size (every WM_SIZE); SizeType
    // is WM_SIZE's wParam.
    virtual void ResizeControls(UINT sizeType, std::int32_t clientWidth, std::int32_t clientHeight);
    // The first arrangement: styles, message text, window size and place.
    virtual void ArrangeControls();
    // The display rectangle of the tab control 1000: its window rectangle
    // moved to 0,0 and passed through TCM_ADJUSTRECT (FALSE).
    virtual void GetTabClientRect(RECT& rect);

    // ---- for the derived dialogs ----
    std::u16string Text(TMessageType index);
    // The width of the buttons for the current captions (at least 75).
    std::int32_t ButtonWidth();
    // The item's rectangle in client pixels.
    RECT ItemRect(int id);
    // Takes BS_FLAT away from the buttons and boxes without the own look.
    void RemoveFlatStyle();
    // Moves an item without z-order change or activation and repaints it
    // without erasing.
    void PlaceItem(int id, const TELPlacement& place);

    TGdiHandle<HBITMAP> FMonitor;
    std::int32_t FMonitorWidth = 0, FMonitorHeight = 0;
    std::int32_t FMonitorLeft = 0, FMonitorTop = 0;
    TGdiHandle<HBRUSH> FDialogBackBrush;
    std::int32_t FDialogHeight = 0;
    // Design constants; the derived dialog may change them in its
    // constructor.
    std::int32_t FListWidth = kELListWidth;
    std::int32_t FListHeight = kELListHeight;
    std::int32_t FTextWidth = kELTextWidth;
    std::int32_t FOriginalWidth = kELOriginalWidth;
    std::int32_t FOriginalHeight = kELOriginalHeight;
    RECT FSupportRect{};
    bool FSupportLinkActive = false;
    std::int32_t FMinWidth = 0, FMinHeight = 0;
    std::uint32_t FWindowState = SW_SHOWNORMAL;  // 1 normal, 3 maximised, 6 minimised

private:
    void LoadMonitor();
    void MeasureMonitor();
    void OpenSupportPage();
    void PaintFrame(HDC dc);
};

// The unit's start registers TEmberLogDialog in the dialog registry (the
// unit's stop does nothing).
void EDialogWinAPIEmberLogStart();
inline constexpr TUnitEntry kEDialogWinAPIEmberLogUnit{"EDialogWinAPIEmberLog", &EDialogWinAPIEmberLogStart};

}  // namespace tolvane::errorreport
