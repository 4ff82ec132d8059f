// The message-box dialogs over stand-ins for the system: the box's text,
// buttons and default button, the answer turned into a send result, a box
// that cannot be shown, the dialogs without a user interface, and the short
// call stack of the detailed box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DialogChainFakes.h"
#include "ECallStack.h"
#include "ECallStackFormat.h"
#include "EDialogMessageBox.h"
#include "ELogBuilder.h"
#include "ESend.h"
#include "Format.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

// The numbers of the Windows API, so the recorded flags can be compared as a whole. MB_DEFBUTTON2
// makes the second button, No, the one that Enter presses.
constexpr std::uint32_t MB_OK = 0x0, MB_YESNO = 0x4, MB_ICONERROR = 0x10, MB_DEFBUTTON2 = 0x100,
                        MB_TASKMODAL = 0x2000;
constexpr std::int32_t IDOK = 1, IDYES = 6, IDNO = 7;

// Gives access to the base's FCanSend, so that both kinds of box can be tried without a working
// sender. The inherited constructors let TBaseDialog::Create build it like any other dialog.
class TBoxDialog final : public TMessageBoxDialog {
    TOLVANE_CLASS(TBoxDialog, TMessageBoxDialog)

public:
    using TMessageBoxDialog::TMessageBoxDialog;
    // Has to be called before ShowDialog, which picks the question and the buttons from this flag.
    void SetCanSend(bool value) { FCanSend = value; }
};

class MessageBoxDialogs : public DialogChainTest {
protected:
    void SetUp() override {
        // The base goes first, because the builder below is made from its Info.
        DialogChainTest::SetUp();
        Builder = NewLogBuilder(Info.get());
        Options().SetBool(u"edoShowSendErrorReportOption", true);
        Options().SetString(u"SenderClasses", u"TELMailShellSender");
    }
    void TearDown() override {
        // Released before the base is torn down, as the builder was created over the raw pointer
        // to Info.
        Builder.reset();
        DialogChainTest::TearDown();
    }
    std::unique_ptr<TBaseLogBuilder> Builder;
};

// With a sender, the answer alone decides the result: Yes gives 0 and No gives kSendCancelled. The
// stored check merely chooses the default button, so an unchecked option makes No the default.
// Without a sender there is nothing to ask, the box has just OK, and the stored check becomes the
// result.
TEST_F(MessageBoxDialogs, TheAnswerAndTheSendSwitchesGiveButtonsDefaultAndResult) {
    const std::string message = "Access violation at address 00401000.";
    // The question is set apart from the message by a blank line and appears just when sending is
    // possible.
    const std::string question = message + "\r\n\r\nDo you want to send report to developers about this problem?";
    struct Case {
        const char* Name;
        bool CanSend, Checked;
        std::int32_t Answer;
        std::uint32_t Buttons;
        std::int32_t Result;
    };
    const Case cases[] = {
        {"asked, unchecked, Enter takes No", true, false, IDNO, MB_YESNO | MB_DEFBUTTON2, kSendCancelled},
        {"asked, unchecked, Yes", true, false, IDYES, MB_YESNO | MB_DEFBUTTON2, 0},
        {"asked, checked, Yes", true, true, IDYES, MB_YESNO, 0},
        {"asked, checked, No", true, true, IDNO, MB_YESNO, kSendCancelled},
        {"no senders, checked: OK only", false, true, IDOK, MB_OK, 0},
        {"no senders, unchecked: OK only", false, false, IDOK, MB_OK, kSendCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fake's record lasts for the whole test, so it is emptied to let each case find
        // exactly one box.
        Dialogs.Boxes.clear();
        Dialogs.BoxAnswer = c.Answer;
        Options().SetBool(u"edoSendErrorReportChecked", c.Checked);
        auto dialog = TBaseDialog::Create<TBoxDialog>(Info.get(), Builder.get());
        dialog->SetCanSend(c.CanSend);
        TResponse response;
        // Stale values from an earlier dialog; ShowDialog has to clear both even when nothing goes
        // wrong.
        response.ErrorCode = 99;
        response.ErrorMessage = u"left over";
        dialog->ShowDialog(response);
        EXPECT_EQ(response.SendResult, c.Result);
        EXPECT_EQ(response.ErrorCode, 0);
        EXPECT_EQ(Utf16ToUtf8(response.ErrorMessage), "");
        // Ends the test before Boxes[0] is read from an empty list.
        ASSERT_EQ(Dialogs.Boxes.size(), 1u);
        // An exact comparison, so a flag too many fails as well. The error icon and task modality
        // belong to every variant.
        EXPECT_EQ(Dialogs.Boxes[0].Flags, c.Buttons | MB_ICONERROR | MB_TASKMODAL);
        EXPECT_EQ(Utf16ToUtf8(Dialogs.Boxes[0].Text), c.CanSend ? question : message);
        EXPECT_EQ(Utf16ToUtf8(Dialogs.Boxes[0].Caption), "Error occurred");
    }
}

TEST_F(MessageBoxDialogs, ABoxThatCannotBeShownFailsWithTheSystemsText) {
    // MessageBox returns 0 when it could not be shown, which is no button's answer. The dialog
    // then reports kSendFailed with the system's last error and its text, not a cancelled send.
    Dialogs.BoxAnswer = 0;
    Chain.LastErrorCode = 1400;
    auto dialog = TBaseDialog::Create<TBoxDialog>(Info.get(), Builder.get());
    TResponse response;
    dialog->ShowDialog(response);
    EXPECT_EQ(response.SendResult, kSendFailed);
    EXPECT_EQ(response.ErrorCode, 1400);
    EXPECT_EQ(Utf16ToUtf8(response.ErrorMessage), "System error 1400.");
}

// With the option off the box goes through the other fake, Chain, and the answer is still turned
// into a result in the same way: Yes gives 0.
TEST_F(MessageBoxDialogs, WithoutTheNativeBoxTheSystemsOwnBoxIsShown) {
    Options().SetBool(u"edoUseNativeMessageBox", false);
    Chain.SystemBoxAnswer = IDYES;
    auto dialog = TBaseDialog::Create<TBoxDialog>(Info.get(), Builder.get());
    dialog->SetCanSend(true);
    TResponse response;
    dialog->ShowDialog(response);
    // Shows that the request did not go through both routes.
    EXPECT_TRUE(Dialogs.Boxes.empty());
    ASSERT_EQ(Chain.SystemBoxes.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(Chain.SystemBoxes[0].Caption), "Error occurred");
    EXPECT_EQ(response.SendResult, 0);
}

// Neither dialog asks anybody, so both answer 0, which means send, and replace whatever the
// response held before.
TEST_F(MessageBoxDialogs, TheDialogsWithoutAUserInterfaceAnswerSendAndPassTheStepsOnce) {
    Info->SetReproduceText(u"  open the file twice  ");
    auto null = TBaseDialog::Create<TNullDialog>(Info.get(), Builder.get());
    TResponse response;
    response.SendResult = kSendCancelled;
    response.ErrorCode = 5;
    response.ErrorMessage = u"left over";
    null->ShowDialog(response);
    EXPECT_EQ(response.SendResult, 0);
    EXPECT_EQ(response.ErrorCode, 0);
    EXPECT_EQ(Utf16ToUtf8(response.ErrorMessage), "");
    // The setter ran: the stored steps are the trimmed ones.
    EXPECT_EQ(Utf16ToUtf8(Info->ReproduceText()), "open the file twice");
    null.reset();

    Info->SetReproduceText(u" again ");
    auto rtl = TBaseDialog::Create<TRTLHandlerDialog>(Info.get(), Builder.get());
    // Set again because the first dialog left 0 here, which would hide a second dialog that does
    // not write its result.
    response.SendResult = kSendCancelled;
    rtl->ShowDialog(response);
    EXPECT_EQ(response.SendResult, 0);
    EXPECT_EQ(Utf16ToUtf8(Info->ReproduceText()), "again");
    EXPECT_TRUE(Dialogs.Boxes.empty());
}

// The flag is read from the class description, so a caller can learn it before creating a dialog.
// It is stated for each class by itself: the box dialogs may run in any thread, the RTL handler
// may not.
TEST(MessageBoxDialogClasses, ThreadSafetyIsDeclaredPerClass) {
    EXPECT_TRUE(DialogClassOf<TNullDialog>().ThreadSafe());
    EXPECT_TRUE(DialogClassOf<TMessageBoxDialog>().ThreadSafe());
    EXPECT_TRUE(DialogClassOf<TMessageBoxDetailedDialog>().ThreadSafe());
    EXPECT_FALSE(DialogClassOf<TRTLHandlerDialog>().ThreadSafe());
    EXPECT_EQ(Utf16ToUtf8(DialogClassOf<TMessageBoxDetailedDialog>().Name), "TMessageBoxDetailedDialog");
}

// ---- the detailed box's call stack ----

TEmberDebugInfo Entry(std::u16string_view unit, std::u16string_view cls, std::u16string_view proc, std::int32_t line,
                      std::int32_t offsetLine, TEmberDebugDetail detail = ddSourceCode, std::uint32_t thread = 1,
                      std::u16string_view module = u"C:\\Program Files\\App\\app.exe") {
    TEmberDebugInfo e;
    // Any value but zero will do; an entry whose module is zero produces no line.
    e.Location.Module = 0x400000;
    // A full path, of which the formatted line keeps just the file name, app.exe.
    e.Location.ModuleName = module;
    e.Location.UnitName = unit;
    e.Location.ClassName = cls;
    e.Location.ProcedureName = proc;
    e.Location.LineNumber = line;
    // Printed in square brackets after the line number, as in "42[3]".
    e.Location.ProcOffsetLine = offsetLine;
    e.Location.DebugDetail = detail;
    e.ThreadID = thread;
    return e;
}

std::string Lines(const std::vector<TEmberDebugInfo>& entries) {
    // The list and the formatter are held here until the text is made, since CallStackToStr
    // receives plain pointers to both.
    const TOwned<TEmberStackListV7> list = CreateObject<TEmberStackListV7>();
    for (const TEmberDebugInfo& e : entries) list->Add(e);
    const TOwned<TMessageBoxDetailedFormatter> formatter = CreateObject<TMessageBoxDetailedFormatter>();
    return Utf16ToUtf8(CallStackToStr(list.get(), {}, formatter.get()));
}

// A line reads module, unit, class and procedure joined by dots, with empty parts left out, then
// the line number and offset if there are any. Entries of threads other than the first entry's are
// passed over. A line is dropped just when it equals the one directly before it: Fact, Fact, Run,
// Fact becomes Fact, Run, Fact.
TEST(MessageBoxDetailedFormatter, OneLinePerEntryOfTheFirstThreadWithAtLeastAUnit) {
    TEmberDebugInfo noModule = Entry(u"Main", u"", u"Run", 0, 0);
    // Everything else about this entry is complete, so the missing module alone must suppress the
    // line.
    noModule.Location.Module = 0;
    struct Case {
        const char* Name;
        std::vector<TEmberDebugInfo> Entries;
        std::string Text;
    };
    const Case cases[] = {
        {"unit, class, procedure and line", {Entry(u"Main", u"TForm1", u"Button1Click", 42, 3)},
         "app.exe.Main.TForm1.Button1Click,42[3]\r\n"},
        {"the unit named like the module is left out",
         {Entry(u"Midlark", u"", u"WinMain", 0, 0, ddProcedure, 1, u"C:\\Apps\\Midlark.exe")},
         "Midlark.exe.WinMain\r\n"},
        {"a unit alone", {Entry(u"Main", u"", u"", 0, 0, ddUnit)}, "app.exe.Main\r\n"},
        {"no debug details or only the module: no line",
         {Entry(u"Main", u"", u"A", 1, 0, ddNone), Entry(u"Main", u"", u"B", 2, 0, ddModule)}, ""},
        {"no module: no line", {noModule}, ""},
        {"only the first entry's thread",
         {Entry(u"Main", u"", u"A", 1, 0, ddSourceCode, 7), Entry(u"Work", u"", u"B", 2, 0, ddSourceCode, 8),
          Entry(u"Main", u"", u"C", 3, 1, ddSourceCode, 7)},
         "app.exe.Main.A,1[0]\r\napp.exe.Main.C,3[1]\r\n"},
        {"a repeated line (recursion) once",
         {Entry(u"Main", u"", u"Fact", 9, 2), Entry(u"Main", u"", u"Fact", 9, 2), Entry(u"Main", u"", u"Run", 4, 1),
          Entry(u"Main", u"", u"Fact", 9, 2)},
         "app.exe.Main.Fact,9[2]\r\napp.exe.Main.Run,4[1]\r\napp.exe.Main.Fact,9[2]\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Lines(c.Entries), c.Text);
    }
}

// The limit of fifteen belongs to the box's text, not to the stack. GetExceptionMessage builds
// that text, so no box has to be shown here.
TEST_F(MessageBoxDialogs, TheDetailedBoxListsTheFirstFifteenEntriesUnderTheMessage) {
    const TOwned<TEmberStackListV7> stack = CreateObject<TEmberStackListV7>();
    // Each entry has its own name and line number; equal neighbours would be merged and the count
    // of fifteen would no longer be plain to see.
    for (int i = 1; i <= 40; ++i) stack->Add(Entry(u"Main", u"", Format(u"P%d", i), i, 0));
    TExceptionData data;
    data.ExceptionMessage = u"Division by zero.";
    TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, false, stack.get());
    const std::unique_ptr<TBaseLogBuilder> builder = NewLogBuilder(info.get());
    auto dialog = TBaseDialog::Create<TMessageBoxDetailedDialog>(info.get(), builder.get());

    std::string expected = "Division by zero.\r\n\r\n";
    // P1 to P15 in the order they were added; nothing follows to tell that 25 more entries exist.
    for (int i = 1; i <= 15; ++i) expected += Utf16ToUtf8(Format(u"app.exe.Main.P%d,%d[0]\r\n", i, i));
    EXPECT_EQ(Utf16ToUtf8(dialog->GetExceptionMessage()), expected);
    EXPECT_EQ(info->CallStack().Count(), 40) << "the exception's own stack stays whole";
}

}  // namespace
}  // namespace tolvane::errorreport
