// The detailed report dialog (unit EDialogWinAPIEmberLogDetailed):
// TEmberLogDetailedDialog is the resizable form of the standard dialog.
// Below the message its tab control shows up to six pages, each a child
// dialog of its own template ("EL_TAB_*"): the general, assembler and CPU
// sections as coloured rich text, the call stack, modules and processes in
// owner-drawn lists. It remembers its placement and column widths in the
// settings store ("Coordinates"), and a double click on a call-stack frame
// asks the development environment to open that source line.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "EDialogEmberLogDetailedLayout.h"
#include "EDialogWinAPIEmberLog.h"
#include "ELogBuilder.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

inline constexpr std::u16string_view kDetailedAppID = u"VazideZuz.Dialogs.DetailedReport.7";
// The tab control of the template "EL_DIALOG".
inline constexpr int kDetailedTabControlId = 1000;

class TEmberLogDetailedDialog : public TEmberLogDialog {
    TOLVANE_CLASS(TEmberLogDetailedDialog, TEmberLogDialog)

public:
    // Uses Report when it makes the six sections (a TLogBuilder), else a
    // builder of its own for the exception.
    TEmberLogDetailedDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report);
    ~TEmberLogDetailedDialog() override;

    void Initialize() override;

    // ---- what the window shows (for tests) ----
    HWND ActivePage() const noexcept { return FActivePage; }
    std::int32_t ShownPage() const noexcept { return FShownPage; }
    const TDetailedPageSet& PageSet() const noexcept { return FPageSet; }

protected:
    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void SetInitialSize() override;
    void InitControls() override;
    void DoneControls() override;
    // Saves the placement, then the standard dialog's choices.
    bool CanClose() override;
    void ResizeControls(UINT sizeType, std::int32_t clientWidth, std::int32_t clientHeight) override;
    void ArrangeControls() override;
    void GetTabClientRect(RECT& rect) override;

    // ---- added operations: the pages' messages ----
    // What every page handles first: list drawing, user activity, colours.
    virtual INT_PTR PageProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR GeneralPageProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR CallStackPageProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR ModulesPageProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR ProcessesPageProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR AssemblerPageProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR CPUPageProc(UINT msg, WPARAM wParam, LPARAM lParam);

    // Shows the page of tab N (a negative N: page -N itself) in place of
    // the current one.
    void ShowPage(std::int32_t n);
    // The development environment's door; the call-stack page's double
    // click ends here.
    virtual void OpenInIDE(const TCallStackClick& click, double compilationDate);
    // The section text of a text page, made by the builder on first use
    // and kept.
    std::u16string SectionText(std::int32_t page);

    HWND FActivePage = nullptr;
    std::int32_t FShownPage = -1;
    std::int32_t FRealLeft = 0, FRealTop = 0, FRealWidth = 0, FRealHeight = 0;
    std::array<std::int32_t, TListViewItems::kMaxColumns> ColWidths{};

private:
    template <std::int32_t Page>
    static INT_PTR CALLBACK StaticPageProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
    INT_PTR DispatchPage(std::int32_t page, UINT msg, WPARAM wParam, LPARAM lParam);

    TPlacement LoadPlacement();
    void SavePlacement();
    void SaveSetting(std::u16string_view name, std::int32_t value);

    void InitTextPage(std::int32_t page);
    void InitListPage(std::int32_t page);
    void FillList(std::int32_t page, HWND list);
    void FillModules();
    void FillProcesses();
    void SaveColumnWidths(std::int32_t page);
    INT_PTR CallStackNotify(const NMHDR& header);
    POINT ListCursor(HWND list);

    TLogBuilder* FPageBuilder = nullptr;
    std::unique_ptr<TBaseLogBuilder> FOwnedBuilder;
    std::optional<std::u16string> FGeneralText, FAsmErrorText, FCPUErrorText;
    TDetailedPageSet FPageSet;
    SIZE FPlacedSize{};  // the window's first size, allowed even beyond the screen
};

// The unit's start registers TEmberLogDetailedDialog in the dialog registry
// (the unit's stop does nothing).
void EDialogWinAPIEmberLogDetailedStart();
inline constexpr TUnitEntry kEDialogWinAPIEmberLogDetailedUnit{"EDialogWinAPIEmberLogDetailed",
                                                                &EDialogWinAPIEmberLogDetailedStart};

}  // namespace tolvane::errorreport
