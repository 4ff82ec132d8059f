// The steps-to-reproduce window (unit EDialogWinAPIStepsToReproduce):
// TRequestDetailsDialog asks, in one multi-line box on template
// "EL_REQUEST", what the user did before the error. The standard and
// detailed dialogs ask for it as the next dialog of the chain; it carries on
// their send decision ("_OldSendResult") and hands the text to the report's
// steps-to-reproduce section whatever way the window is closed.
#pragma once

#include "EDialogWinAPI.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

inline constexpr int kRequestTextId = 100;
inline constexpr int kRequestStepsId = 101;
inline constexpr int kRequestOKId = IDCANCEL;  // the OK button, also Esc

class TRequestDetailsDialog : public TEmberLogBaseWinAPIDialog {
    TOLVANE_CLASS(TRequestDetailsDialog, TEmberLogBaseWinAPIDialog)

public:
    TRequestDetailsDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
        : TEmberLogBaseWinAPIDialog(exceptionInfo, report) {}

    void Initialize() override;
    // The run starts from the send result the previous dialog left.
    void ShowDialog(TResponse& response) override;

protected:
    std::u16string GetTemplateName() override { return u"EL_Request"; }
    std::u16string GetDialogCaption() override;
    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void InitControls() override;
    // Stores the trimmed steps, then the base's send choices.
    bool CanClose() override;
};

// The unit's start registers TRequestDetailsDialog in the dialog registry.
void EDialogWinAPIStepsToReproduceStart();
inline constexpr TUnitEntry kEDialogWinAPIStepsToReproduceUnit{"EDialogWinAPIStepsToReproduce",
                                                                &EDialogWinAPIStepsToReproduceStart};

}  // namespace tolvane::errorreport
