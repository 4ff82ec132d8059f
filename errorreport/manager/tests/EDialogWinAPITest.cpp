// The dialog-template window base in one process: a window on "EL_REQUEST"
// that leaves a send result and closes itself; what the run answers, what
// the base keeps in the options at closing, and a window that refuses to
// close until asked a third time by the auto-close timer.
#include <windows.h>
#undef MessageBox

#include <gtest/gtest.h>

#include <optional>

#include "DialogTestFixture.h"
#include "ECallStack.h"
#include "EClassesOptions.h"
#include "EDialogWinAPI.h"

namespace tolvane::errorreport {
namespace {

class TClosingWindow final : public TWinAPIDialog {
    TOLVANE_CLASS(TClosingWindow, TWinAPIDialog)

public:
    TClosingWindow(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TWinAPIDialog(info, report) {}
    std::optional<std::int32_t> LeaveResult;  // none: the run's starting result stays
    int Refusals = 0;  // CanClose answers False this often first
    // Counts refused asks as well as the one that is let through.
    int CloseAsks = 0;
    // When false, the test itself posts no close message, so closing is left to the auto-close
    // timer.
    bool PostClose = true;
    void AllowSending() { FCanSend = true; }

protected:
    std::u16string GetTemplateName() override { return u"EL_REQUEST"; }
    void InitControls() override {
        TWinAPIDialog::InitControls();
        // Written after the base has set up its controls, so it replaces the result the run
        // started with and nothing in the base's InitControls can overwrite it.
        if (LeaveResult) FResponse.SendResult = *LeaveResult;
        // Posted, not sent: the message waits in the queue until InitControls has returned,
        // whereas SendMessage would close the window in the middle of its own set-up.
        if (PostClose) PostMessageW(FDialog, WM_CLOSE, 0, 0);
    }
    bool CanClose() override {
        // Counted before the comparison, so with Refusals = 2 the first and second asks answer
        // false and the third reaches the base.
        ++CloseAsks;
        if (CloseAsks <= Refusals) return false;
        return TWinAPIDialog::CanClose();
    }
};

class DialogWinAPI : public ::testing::Test {
protected:
    // Each call replaces Info and Builder. The options belong to the new Info, so a test must set
    // its own options after this call and before ShowDialog.
    std::unique_ptr<TClosingWindow> MakeWindow(bool withSender) {
        TExceptionData data;
        data.ExceptionType = u"EAccessViolation";
        data.ExceptionMessage = u"Access violation.";
        Info = TEmberExceptionInfo::Create(data, false, Stack.get());
        Builder = std::make_unique<TCountingBuilder>(Info.get());
        auto window = TBaseDialog::Create<TClosingWindow>(Info.get(), Builder.get());
        TEmberModuleOptions& options = Info->Options();
        options.SetBool(u"edoShowModal", false);
        options.SetBool(u"edoOwnedWindow", false);
        options.SetBool(u"sndSendScreenshot", true);
        if (withSender) {
            options.AddSenderClass(u"TEmberLogMailSender");
            window->AllowSending();
        }
        return window;
    }

    // Members are destroyed in reverse order: the builder goes before the exception info it was
    // made from, and the info before the stack list it was given.
    TOwnedStackList Stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> Info;
    std::unique_ptr<TCountingBuilder> Builder;
};

// The first and last rows leave the same result, 0, yet only the one with a sender ends checked: a
// good result alone does not keep the choices.
TEST_F(DialogWinAPI, ClosingKeepsTheSendAndScreenshotChoicesOfTheResult) {
    struct Case {
        std::int32_t result;
        bool sender;
        bool checked;
    } cases[] = {
        {0, true, true},
        {kSendNotHandled, true, true},
        {kSendCancelled, true, false},
        {0, false, false},
    };
    for (const Case& c : cases) {
        auto window = MakeWindow(c.sender);
        window->LeaveResult = c.result;
        TEmberModuleOptions& options = Info->Options();
        // Both options start as the opposite of what the row expects, so the checks below pass
        // only if the run really wrote them. This also shifts the starting result: in the first
        // row the box is unchecked with a sender, which would start as kSendCancelled, and
        // LeaveResult puts 0 in its place.
        options.SetBool(u"edoSendErrorReportChecked", !c.checked);
        options.SetBool(u"edoAttachScreenshotChecked", !c.checked);
        TResponse response;
        window->ShowDialog(response);
        EXPECT_EQ(response.SendResult, c.result) << std::hex << c.result;
        EXPECT_EQ(response.ErrorCode, 0);
        // The box result is one above the send result, so the rows with result 0 expect 1 here.
        EXPECT_EQ(window->LastBoxResult(), EndDialogValue(c.result));
        EXPECT_EQ(options.GetBool(u"edoSendErrorReportChecked"), c.checked) << std::hex << c.result;
        EXPECT_EQ(options.GetBool(u"edoAttachScreenshotChecked"), c.checked) << std::hex << c.result;
        // The window and its link to the object are gone.
        EXPECT_EQ(window->GetWindowHandle(), 0u);
        EXPECT_FALSE(window->CopyKeyRegistered());
        EXPECT_FALSE(window->ModalStarted());
    }
}

TEST_F(DialogWinAPI, TheRunStartsFromTheSendOptions) {
    struct Case {
        bool checked, sender;
        std::int32_t start;
    } cases[] = {{true, true, 0}, {false, true, kSendCancelled}, {false, false, 0}};
    // LeaveResult stays empty in these rows, so the response still holds the starting result when
    // the posted close message ends the window.
    for (const Case& c : cases) {
        auto window = MakeWindow(c.sender);
        Info->Options().SetBool(u"edoSendErrorReportChecked", c.checked);
        TResponse response;
        window->ShowDialog(response);
        EXPECT_EQ(response.SendResult, c.start) << c.checked << c.sender;
        EXPECT_EQ(window->LastBoxResult(), EndDialogValue(c.start));
    }
}

TEST_F(DialogWinAPI, AWindowThatRefusesIsAskedAgainAtTheNextTick) {
    auto window = MakeWindow(false);
    window->PostClose = false;
    window->Refusals = 2;
    // With no close message posted, the timer is what the test relies on to end the window;
    // without this option ShowDialog would not return by itself.
    Info->Options().SetInt(u"AutoCloseDialogSecs", 1);
    TResponse response;
    window->ShowDialog(response);
    // Two refusals and the ask that succeeds. The result below is still the starting one, 0,
    // because this window has no sender.
    EXPECT_EQ(window->CloseAsks, 3);
    EXPECT_EQ(response.SendResult, 0);
}

}  // namespace
}  // namespace tolvane::errorreport
