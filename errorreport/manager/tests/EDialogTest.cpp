// The dialog base over a recording stand-in for the system: the switches the
// user interfaces read from the options, the run folder's name and removal,
// fonts and scaling, the message text, the application name, addresses, the
// cached report text and its rebuild, the e-mail and reproduce setters, the
// switches to the next dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <functional>
#include <string>
#include <vector>

#include "DialogRecordingSystem.h"
#include "DialogTestFixture.h"
#include "ECallStack.h"
#include "EDialog.h"
#include "EEvents.h"
#include "EException.h"
#include "ELogBuilder.h"
#include "ELogManager.h"
#include "EStrConsts.h"
#include "ETools.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

// Turns UTF-16 text into narrow strings for the expectations, so a failed comparison prints
// readable text instead of a list of code units.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// One exception with a call stack, its builder and the recording system.
class DialogBase : public ::testing::Test {
protected:
    void SetUp() override {
        BuildMessageTable();
        SetDialogSystem(&System);
    }
    void TearDown() override { SetDialogSystem(nullptr); }

    // Makes an exception of the fixed type EAccessViolation over the fixture's stack list. Tests
    // that replace Info call this again to start from fresh options, and the default message is
    // the one the expected report texts quote.
    TOwned<TEmberExceptionInfo> MakeInfo(std::u16string_view message = u"Access violation at 0.") {
        TExceptionData data;
        data.ExceptionType = u"EAccessViolation";
        data.ExceptionMessage = std::u16string(message);
        return TEmberExceptionInfo::Create(data, false, Stack.get());
    }
    // Fills in Info and Builder only where the test has not set them, so a test prepares its own
    // exception and options first and then calls this. The builder is made on a raw pointer to
    // Info: whoever replaces Info after a builder exists must also reset Builder, or the dialog
    // would get a builder that belongs to the old exception.
    std::unique_ptr<TTestDialog> MakeDialog() {
        if (!Info) Info = MakeInfo();
        if (!Builder) Builder = std::make_unique<TCountingBuilder>(Info.get());
        return TBaseDialog::Create<TTestDialog>(Info.get(), Builder.get());
    }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // builder goes before the exception it was made on, then the stack list, and the recording
    // system goes last.
    TRecordingDialogSystem System;
    TOwnedStackList Stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> Info;
    std::unique_ptr<TCountingBuilder> Builder;
};

// ---- construction and the run folder ----

TEST_F(DialogBase, RunFolderIsTheTempFolderParentAndTheGUIDWithBraces) {
    auto dialog = MakeDialog();
    // The GUID's text is the one the exception object's marker is known by.
    EXPECT_EQ(U8(dialog->TempDir()), "C:\\Users\\tester\\AppData\\Local\\Temp\\855814E0A56449B389EF22CC37DAC8E6\\"
                                     "{978B5719-7BBE-4277-BD11-2E556420DD87}\\");
}

TEST_F(DialogBase, WithoutAGUIDTheRunFolderIsNamedByTimeProcessAndModule) {
    System.GUIDAvailable = false;
    // The time appears as year to millisecond without separators: 2026-12-13 07:08:09.123 becomes
    // 20261213070809123. The process id follows in decimal as 4242.
    System.LocalTime = EncodeDateTime(2026, 12, 13, 7, 8, 9, 123);
    System.Pid = 4242;
    System.Module = 0x400000;
    auto dialog = MakeDialog();
    // The module address is written in hexadecimal, padded with zeros to the width of a pointer,
    // so the expected text has 16 digits in a 64-bit build and 8 in a 32-bit one.
    const std::string module = sizeof(void*) == 8 ? "0000000000400000" : "00400000";
    EXPECT_EQ(U8(dialog->TempDir()), "C:\\Users\\tester\\AppData\\Local\\Temp\\855814E0A56449B389EF22CC37DAC8E6\\"
                                     "20261213070809123_4242_" + module + "\\");
}

TEST_F(DialogBase, FallbackNamesHoldOnlyFolderSafeCharacters) {
    struct Case {
        double Time;
        std::uint32_t Pid;
        std::uintptr_t Module;
    };
    // The edges of each part: all zero, the first day of year 1 with the largest process id and
    // module address, times far outside the calendar on both sides, and the last millisecond of
    // year 9999.
    const Case cases[] = {
        {0, 0, 0},
        {EncodeDateTime(1, 1, 1), 0xFFFFFFFFu, ~std::uintptr_t(0)},
        {1e300, 7, 0x10000},          // beyond the calendar
        {-1e300, 7, 0x10000},
        {EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), 1, 1},
    };
    for (const Case& c : cases) {
        // Called directly, since a dialog is not needed to form the name. An empty name would make
        // the run folder the same as its parent folder, which is why that check is an ASSERT
        // before the characters are looked at.
        const std::u16string name = FallbackRunName(c.Time, c.Pid, c.Module);
        SCOPED_TRACE(U8(name));
        ASSERT_FALSE(name.empty());
        // Digits, upper case A to F and the underscore are enough for decimal and hexadecimal
        // parts. A minus sign, a decimal point or an exponent from a time like 1e300 would fail
        // here.
        for (const char16_t ch : name)
            EXPECT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F') || ch == u'_') << int(ch);
    }
}

TEST_F(DialogBase, DestructionRemovesOnlyTheRunFolderFromTheSavedFolder) {
    auto dialog = MakeDialog();
    // Copied now because the dialog is gone when the names are compared.
    const std::u16string runFolder = dialog->TempDir();
    System.CurrentDir = u"C:\\Elsewhere\\";  // the run moved on meanwhile
    // Drops the calls recorded during creation, so that the whole list can be compared with the
    // steps of the destruction alone.
    System.Calls.clear();
    dialog.reset();
    ASSERT_EQ(System.DeletedTrees.size(), 1u);
    // The tree is deleted by a name without the trailing backslash, while TempDir ends in one, so
    // it is added back for the comparison.
    EXPECT_EQ(System.DeletedTrees[0] + u"\\", runFolder);
    // Back to the folder of the run's start before removing, and after it.
    const std::vector<std::u16string> expected = {u"SetCurrentDirectory C:\\Work\\", u"DeleteTree " + System.DeletedTrees[0],
                                                  u"SetCurrentDirectory C:\\Work\\"};
    EXPECT_EQ(System.Calls, expected);
}

TEST_F(DialogBase, TheExceptionKnowsTheBuilderOnlyWhileTheDialogLives) {
    auto dialog = MakeDialog();
    // Creating the dialog links the builder to the exception. The fixture's builder is still alive
    // after the reset below, so the null found then can only come from the dialog undoing the
    // link, not from the builder's own end.
    EXPECT_EQ(Info->LogBuilder(), Builder.get());
    dialog.reset();
    EXPECT_EQ(Info->LogBuilder(), nullptr);
}

TEST_F(DialogBase, CreationWithoutBuilderOrCallStackIsAnAssertionFailure) {
    Info = MakeInfo();
    EXPECT_THROW(TBaseDialog::Create<TTestDialog>(Info.get(), nullptr), EAssertionFailed);
    TExceptionData data;
    data.ExceptionType = u"EBoom";
    // Takes away the global hook that could build a postponed call stack, so that an exception
    // marked NoCallStackYet really has none when the dialog is created.
    const auto previous = DeferredCallStackBuilder.exchange(nullptr);
    TOwned<TEmberExceptionInfo> noStack = TEmberExceptionInfo::Create(data, false, TEmberExceptionInfo::NoCallStackYet);
    TCountingBuilder builder(noStack.get());
    EXPECT_THROW(TBaseDialog::Create<TTestDialog>(noStack.get(), &builder), EAssertionFailed);
    // The hook is shared by the whole process and must be put back for the tests that follow.
    // EXPECT_THROW records a failure and goes on, so this line is reached even when the
    // expectation above is not met.
    DeferredCallStackBuilder.store(previous);
    // Neither refused creation may have deleted a folder on its way out.
    EXPECT_TRUE(System.DeletedTrees.empty());
}

TEST_F(DialogBase, SaveAndRestoreStateBringBackFolderAndForegroundWindow) {
    // Folder and foreground window are saved when the dialog is created, so both are set before
    // MakeDialog.
    System.CurrentDir = u"D:\\Start";
    System.Foreground = 0x2222;
    auto dialog = MakeDialog();
    System.CurrentDir = u"D:\\Later";
    // Leaves only the folder changes that RestoreState makes. The list of foreground windows is
    // not cleared, so the comparison below also shows that creation itself brings no window to the
    // front.
    System.SetDirs.clear();
    dialog->RestoreState();
    EXPECT_EQ(System.SetDirs, std::vector<std::u16string>{u"D:\\Start"});
    EXPECT_EQ(System.SetForegrounds, std::vector<std::uintptr_t>{0x2222});
}

// ---- fonts and scale ----

TEST_F(DialogBase, FontsAndScaleFollowTheScreenAndTheSystemVersion) {
    struct Case {
        std::int32_t Dpi;
        bool Vista;
        long double Factor;
        std::int32_t FixedSize;
        const char* Caption;
    };
    // The factor is the resolution divided by 96: 120 / 96 = 1.25 and 72 / 96 = 0.75. The fonts
    // depend on the system version alone, Segoe UI with size 9 from Vista on and Tahoma with size
    // 8 before it.
    const Case cases[] = {
        {96, true, 1.0L, 9, "Segoe UI"},
        {120, true, 1.25L, 9, "Segoe UI"},
        {144, false, 1.5L, 8, "Tahoma"},
        {72, false, 0.75L, 8, "Tahoma"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Dpi);
        System.Dpi = c.Dpi;
        System.Vista = c.Vista;
        // Exception and builder from the first round are used again, since only the system's
        // answers change. Each round needs a new dialog because it starts from the values set just
        // above.
        auto dialog = MakeDialog();
        // An exact comparison is fine here because 1.25, 1.5 and 0.75 are held without rounding in
        // binary.
        EXPECT_EQ(dialog->ScaleFactor(), c.Factor);
        EXPECT_EQ(dialog->FixedFontSize(), c.FixedSize);
        EXPECT_EQ(U8(dialog->CaptionFontName()), c.Caption);
        EXPECT_EQ(U8(dialog->FixedFontName1()), "Courier New");
        // The second choice for fixed text is the caption font, so it changes with the system
        // version while the first choice stays Courier New.
        EXPECT_EQ(U8(dialog->FixedFontName2()), c.Caption);
    }
}

TEST_F(DialogBase, ScaleRoundsHalfToEvenAndRefusesResultsBeyond32Bits) {
    System.Dpi = 120;  // 1.25
    auto dialog = MakeDialog();
    struct Case {
        std::int32_t Value, Scaled;
    };
    // With the factor 1.25, a value of 2 gives 2.5 and goes down to 2, 6 gives 7.5 and goes up to
    // 8, 10 gives 12.5 and goes down to 12: halves go to the even neighbour. Negative values
    // mirror this, so -6 gives -8, and 4 gives exactly 5.
    const Case cases[] = {{0, 0}, {2, 2}, {6, 8}, {10, 12}, {-2, -2}, {-6, -8}, {4, 5}, {1000, 1250}};
    for (const Case& c : cases) EXPECT_EQ(dialog->Scale(c.Value), c.Scaled) << c.Value;
    // INT_MAX times 1.25 is about 2.68 billion, more than 32 bits can hold. The result must be an
    // exception and not a wrapped number, which could place a control anywhere.
    EXPECT_THROW(dialog->Scale(INT_MAX), ERangeError);
    EXPECT_THROW(dialog->Scale(INT_MIN), ERangeError);
}

TEST_F(DialogBase, AScreenWithoutDeviceContextFailsTheCreation) {
    // The failure has to leave the creation as an exception instead of being replaced by a default
    // scale.
    System.DpiFails = true;
    EXPECT_THROW(MakeDialog(), EOSError);
}

// ---- switches ----

struct SwitchCase {
    const char* Name;
    // Runs on a fresh exception before the dialog is made, so that creation already sees the
    // options and the expected state.
    std::function<void(TEmberModuleOptions&, TEmberExceptionInfo&)> Setup;
    // Reads one switch through the getter the user interface uses. It takes the dialog by mutable
    // reference and must not depend on an earlier row.
    std::function<bool(TTestDialog&)> Read;
    bool Expected;
};

// Each row gets its own exception and dialog: Setup changes the options, the dialog is created,
// sending is allowed by hand, then Read is compared with Expected. A new switch needs at least one
// row where the option decides and, if expected exceptions change it, one row for those.
TEST_F(DialogBase, EverySwitchFollowsItsOptionsAndTheExpectedState) {
    using O = TEmberModuleOptions;
    using E = TEmberExceptionInfo;
    // Changes nothing, so the rows using it pin down the defaults. Changing a default option makes
    // these rows fail first.
    auto none = [](O&, E&) {};
    auto senders = [](O& o, E&) { o.SetString(u"SenderClasses", u"TELMailShellSender"); };
    // Names a sender as well as marking the exception as expected. Without the sender, the rows
    // about sending would be false for lack of one and would prove nothing about the expected
    // state.
    auto expectedURL = [](O& o, E& e) {
        o.SetString(u"SenderClasses", u"TELMailShellSender");
        e.SetExpectedURL(u"https://help.example.org/topic");
    };
    const SwitchCase cases[] = {
        {"CanSend without senders", none, [](TTestDialog& d) { return d.GetCanSend(); }, false},
        {"CanSend with senders", senders, [](TTestDialog& d) { return d.GetCanSend(); }, true},
        {"CanSend expected", expectedURL, [](TTestDialog& d) { return d.GetCanSend(); }, false},
        {"CanAttachScreenshot", senders, [](TTestDialog& d) { return d.GetCanAttachScreenshot(); }, true},
        {"CanAttachScreenshot without screenshot",
         [](O& o, E&) {
             // A sender is named here and in the similar rows below, so that the option switched
             // off next to it is the reason for the false.
             o.SetString(u"SenderClasses", u"X");
             o.SetBool(u"sndSendScreenshot", false);
         },
         [](TTestDialog& d) { return d.GetCanAttachScreenshot(); }, false},
        {"ShowSendErrorControl", senders, [](TTestDialog& d) { return d.GetShowSendErrorControl(); }, true},
        {"ShowSendErrorControl option off",
         [](O& o, E&) {
             o.SetString(u"SenderClasses", u"X");
             o.SetBool(u"edoShowSendErrorReportOption", false);
         },
         [](TTestDialog& d) { return d.GetShowSendErrorControl(); }, false},
        {"ShowAttachScreenshotControl", senders, [](TTestDialog& d) { return d.GetShowAttachScreenshotControl(); },
         true},
        {"ShowAttachScreenshotControl option off",
         [](O& o, E&) {
             o.SetString(u"SenderClasses", u"X");
             o.SetBool(u"edoShowAttachScreenshotOption", false);
         },
         [](TTestDialog& d) { return d.GetShowAttachScreenshotControl(); }, false},
        {"ShowAttachScreenshotControl no sending", none,
         [](TTestDialog& d) { return d.GetShowAttachScreenshotControl(); }, false},
        {"SaveLogFile", none, [](TTestDialog& d) { return d.GetSaveLogFile(); }, true},
        {"SaveLogFile option off", [](O& o, E&) { o.SetBool(u"SaveLogFile", false); },
         [](TTestDialog& d) { return d.GetSaveLogFile(); }, false},
        {"SaveLogFile expected", expectedURL, [](TTestDialog& d) { return d.GetSaveLogFile(); }, false},
        {"ShowCopyControl", none, [](TTestDialog& d) { return d.GetShowCopyControl(); }, true},
        {"ShowCopyControl expected", expectedURL, [](TTestDialog& d) { return d.GetShowCopyControl(); }, false},
        {"ShowDetailsControl", none, [](TTestDialog& d) { return d.GetShowDetailsControl(); }, true},
        {"ShowDetailsControl expected", expectedURL, [](TTestDialog& d) { return d.GetShowDetailsControl(); },
         false},
        {"ShowEmailControl option on", [](O& o, E&) { o.SetBool(u"edoShowEMailControl", true); },
         [](TTestDialog& d) { return d.GetShowEmailControl(); }, true},
        {"ShowEmailControl expected",
         [](O& o, E& e) {
             // The option is switched on first, so the hidden control comes from the expected
             // exception and not from the option.
             o.SetBool(u"edoShowEMailControl", true);
             e.SetExpectedContext(12);
         },
         [](TTestDialog& d) { return d.GetShowEmailControl(); }, false},
        {"ShowSendErrorReportOption expected", expectedURL,
         [](TTestDialog& d) { return d.GetShowSendErrorReportOption(); }, false},
        {"SendErrorReportChecked", none, [](TTestDialog& d) { return d.GetSendErrorReportChecked(); }, true},
        {"SendErrorReportChecked expected", expectedURL, [](TTestDialog& d) { return d.GetSendErrorReportChecked(); },
         false},
        {"AttachScreenshotChecked off", [](O& o, E&) { o.SetBool(u"edoAttachScreenshotChecked", false); },
         [](TTestDialog& d) { return d.GetAttachScreenshotChecked(); }, false},
        {"AttachScreenshotChecked expected", expectedURL,
         [](TTestDialog& d) { return d.GetAttachScreenshotChecked(); }, false},
        {"ShowAppendDetailsControl", [](O& o, E&) { o.SetBool(u"loAppendReproduceText", true); },
         [](TTestDialog& d) { return d.GetShowAppendDetailsControl(); }, true},
        {"ShowAppendDetailsControl expected",
         [](O& o, E& e) {
             o.SetBool(u"loAppendReproduceText", true);
             // A negative context also marks the exception as expected and hides the control. The
             // help button is stricter, as its rows below show: context -3 gives no button, while
             // 3 or a URL does.
             e.SetExpectedContext(-1);
         },
         [](TTestDialog& d) { return d.GetShowAppendDetailsControl(); }, false},
        {"AppendReproduceText even expected",
         [](O& o, E& e) {
             // Only the control for this option is hidden for an expected exception. The value
             // itself stays as set, which is why this row is true where the one above is false.
             o.SetBool(u"loAppendReproduceText", true);
             e.SetExpectedContext(-1);
         },
         [](TTestDialog& d) { return d.GetAppendReproduceText(); }, true},
        {"ShowCustomButtonControl even expected",
         [](O& o, E& e) {
             // Unlike the controls for details, copying or e-mail, the custom button is not
             // affected by the expected state.
             o.SetBool(u"edoShowCustomButton", true);
             e.SetExpectedContext(5);
         },
         [](TTestDialog& d) { return d.GetShowCustomButtonControl(); }, true},
        {"ShowSupportControl blank", [](O& o, E&) { o.SetString(u"SupportURL", u"   "); },
         [](TTestDialog& d) { return d.GetShowSupportControl(); }, false},
        {"ShowSupportControl set", [](O& o, E&) { o.SetString(u"SupportURL", u" https://support.example.org "); },
         [](TTestDialog& d) { return d.GetShowSupportControl(); }, true},
        {"ShowHelpButtonControl not expected", none, [](TTestDialog& d) { return d.GetShowHelpButtonControl(); },
         false},
        {"ShowHelpButtonControl expected URL", expectedURL,
         [](TTestDialog& d) { return d.GetShowHelpButtonControl(); }, true},
        {"ShowHelpButtonControl negative context", [](O&, E& e) { e.SetExpectedContext(-3); },
         [](TTestDialog& d) { return d.GetShowHelpButtonControl(); }, false},
        {"ShowHelpButtonControl positive context", [](O&, E& e) { e.SetExpectedContext(3); },
         [](TTestDialog& d) { return d.GetShowHelpButtonControl(); }, true},
        {"CopyLogInCaseOfError", none, [](TTestDialog& d) { return d.GetCopyLogInCaseOfError(); }, true},
        {"CopyLogInCaseOfError expected", expectedURL, [](TTestDialog& d) { return d.GetCopyLogInCaseOfError(); },
         false},
        {"SaveCompressedCopyInCaseOfError", [](O& o, E&) { o.SetBool(u"boSaveCompressedCopyInCaseOfError", true); },
         [](TTestDialog& d) { return d.GetSaveCompressedCopyInCaseOfError(); }, true},
        {"ShowSuccessMsgNormal default", none, [](TTestDialog& d) { return d.GetShowSuccessMsgNormal(); }, false},
        {"ShowSuccessMsgNormal without closed-only",
         [](O& o, E&) { o.SetBool(u"sndShowSuccessBugClosedOnlyMsg", false); },
         [](TTestDialog& d) { return d.GetShowSuccessMsgNormal(); }, true},
        {"ShowSuccessMsgNormal without success message",
         [](O& o, E&) {
             // With this option alone switched off the row above gives true, so the false here is
             // due to the missing success message.
             o.SetBool(u"sndShowSuccessBugClosedOnlyMsg", false);
             o.SetBool(u"sndShowSuccessMsg", false);
         },
         [](TTestDialog& d) { return d.GetShowSuccessMsgNormal(); }, false},
        {"ShowFailureMsg", [](O& o, E&) { o.SetBool(u"sndShowFailureMsg", true); },
         [](TTestDialog& d) { return d.GetShowFailureMsg(); }, true},
        {"SendEntireLog", [](O& o, E&) { o.SetBool(u"sndSendEntireLog", true); },
         [](TTestDialog& d) { return d.GetSendEntireLog(); }, true},
        {"DeleteLogAtVersionChange", [](O& o, E&) { o.SetBool(u"loDeleteLogAtVersionChange", true); },
         [](TTestDialog& d) { return d.GetDeleteLogAtVersionChange(); }, true},
        {"DeleteLogAfterSuccessfulSend off", [](O& o, E&) { o.SetBool(u"sndDeleteFileAfterSend", false); },
         [](TTestDialog& d) { return d.GetDeleteLogAfterSuccessfulSend(); }, false},
        {"CallRTLExceptionEvent", [](O& o, E&) { o.SetBool(u"boCallRTLExceptionEvent", true); },
         [](TTestDialog& d) { return d.GetCallRTLExceptionEvent(); }, true},
        {"PresaveReport off", [](O& o, E&) { o.SetBool(u"PresaveReport", false); },
         [](TTestDialog& d) { return d.GetPresaveReport(); }, false},
        {"PlaySound", [](O& o, E&) { o.SetNamedBool(u"_PlaySound", true); },
         [](TTestDialog& d) { return d.GetPlaySound(); }, true},
        {"Restarted first dialog", none, [](TTestDialog& d) { return d.GetRestarted(); }, false},
        {"Restarted later dialog", [](O& o, E&) { o.SetNamedBool(u"_Restarted", true); },
         [](TTestDialog& d) { return d.GetRestarted(); }, true},
        {"ShowTerminateControl tbNone", [](O& o, E&) { o.SetInt(u"TerminateBtnOperation", tbNone); },
         [](TTestDialog& d) { return d.GetShowTerminateControl(); }, false},
        {"ShowTerminateControl expected", expectedURL, [](TTestDialog& d) { return d.GetShowTerminateControl(); },
         false},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new exception brings options untouched by the previous row. The builder has to go too,
        // since it was made on the exception being replaced.
        Info = MakeInfo();
        Builder.reset();
        c.Setup(Info->Options(), *Info);
        auto dialog = MakeDialog();
        // What the duplicate test would have found: the report may be sent.
        dialog->SetCanSendForTest(true);
        // The getter runs after sending was allowed by hand, so rows about sending depend on the
        // options and the expected state and not on the search for duplicates.
        EXPECT_EQ(c.Read(*dialog), c.Expected);
    }
}

TEST_F(DialogBase, TheTerminateControlShowsFromTheExceptionAfterTheThreshold) {
    struct Case {
        std::int32_t Threshold, Number;
        bool Shown;
    };
    // The control shows when the number is greater than the threshold: with 3 it is hidden for
    // exception 3 and shown for 4. A threshold of 0 shows it for any number tried, even for -1,
    // where a plain comparison would say no.
    const Case cases[] = {{3, 1, false}, {3, 2, false}, {3, 3, false}, {3, 4, true}, {3, 9, true},
                          {0, 1, true},  {0, -1, true}, {1, 1, false}, {1, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Threshold << " " << c.Number);
        Info = MakeInfo();
        Builder.reset();
        // The default threshold is replaced in each round, so the table does not depend on it.
        Info->Options().SetInt(u"ErrorsNumberToShowTerminateBtn", c.Threshold);
        Info->SetExceptionNumber(c.Number);
        auto dialog = MakeDialog();
        EXPECT_EQ(dialog->GetShowTerminateControl(), c.Shown);
    }
}

TEST_F(DialogBase, ParentWindowIsZeroOrAVisibleWindow) {
    // Only 0x3030 counts as visible. The stored 0x4040 therefore reads as 0, which keeps message
    // boxes from being owned by a window the user cannot see.
    System.VisibleWindows = {0x3030};
    struct Case {
        std::uintptr_t Stored, Read;
    };
    const Case cases[] = {{0, 0}, {0x3030, 0x3030}, {0x4040, 0}};
    for (const Case& c : cases) {
        Info = MakeInfo();
        Builder.reset();
        Info->Options().SetParentWnd(c.Stored);
        auto dialog = MakeDialog();
        EXPECT_EQ(dialog->ParentWnd(), c.Read) << c.Stored;
    }
}

TEST_F(DialogBase, ErrorCodeIsTheExceptionCodeAnd31ForNone) {
    struct Case {
        std::uint32_t Code;
        std::int32_t Error;
    };
    // A code of 0 means there is none and gives 31. Codes with the top bit set keep their bits in
    // the signed result, so 0xC0000005 comes back as -1073741819, while 0x0EEDFADE stays positive.
    const Case cases[] = {{0, 31}, {0xC0000005u, static_cast<std::int32_t>(0xC0000005u)}, {0x0EEDFADEu, 0x0EEDFADE}};
    for (const Case& c : cases) {
        Info = MakeInfo();
        Builder.reset();
        // The braces set all other fields to zero, so only the code differs between the rounds.
        TExceptionRecordCopy record{};
        record.ExceptionCode = c.Code;
        Info->SetExceptionRecord(record);
        auto dialog = MakeDialog();
        EXPECT_EQ(dialog->ErrorCode(), c.Error);
    }
}

TEST_F(DialogBase, VersionNumberAndStartupFolderComeFromTheSystemAndTheUnitStart) {
    System.Version = u"7.0.6.0";
    // The folder is kept outside the dialog and is given here without its trailing backslash,
    // which the getter adds.
    SetDialogStartupFolder(u"C:\\Programs\\Midlark");
    auto dialog = MakeDialog();
    EXPECT_EQ(U8(dialog->GetVersionNumber()), "7.0.6.0");
    EXPECT_EQ(U8(dialog->StartupFolder()), "C:\\Programs\\Midlark\\");
    // Empties the shared value for the tests that follow. It also shows that the dialog reads the
    // folder at each call and not once at creation, and that an empty folder stays empty instead
    // of becoming a lone backslash.
    SetDialogStartupFolder(u"");
    EXPECT_EQ(U8(dialog->StartupFolder()), "");
}

TEST_F(DialogBase, AnAlreadySentDuplicateCannotBeSentAgain) {
    Info = MakeInfo();
    Info->Options().SetString(u"SenderClasses", u"TELMailShellSender");
    auto dialog = MakeDialog();
    // The options name a sender and would allow sending, so the answers below are false only
    // because of this flag. The control for sending and the screenshot both depend on it.
    dialog->SetCanSendForTest(false);
    EXPECT_FALSE(dialog->CanSend());
    EXPECT_FALSE(dialog->GetShowSendErrorControl());
    EXPECT_FALSE(dialog->GetCanAttachScreenshot());
}

// ---- the message text ----

TEST_F(DialogBase, TheMessageFollowsCommentsExpectationAndTheNestedRule) {
    // A chain of three: outer -> middle -> inner.
    TOwned<TEmberExceptionInfo> middle = MakeInfo(u"Middle failed.");
    // Middle and inner are shared by all rounds. Each round makes only a new outer exception and
    // links it to the middle one.
    TOwned<TEmberExceptionInfo> inner = MakeInfo(u"Inner failed.");
    middle->SetInnerException(inner.get());
    struct Case {
        const char* Name;
        std::int32_t Rule;
        const char16_t* Comment;
        bool Expected;
        const char* Message;
    };
    // The rule chooses among the chain: merging joins all messages from the outermost to the
    // innermost with line breaks, sekFirst takes the innermost, as it was raised first, and
    // sekLast the outermost. A comment comes before the rule, and an expected exception shows only
    // its own message in spite of sekMerge.
    const Case cases[] = {
        {"merge", sekMerge, u"", false, "Outer failed.\r\nMiddle failed.\r\nInner failed."},
        {"first", sekFirst, u"", false, "Inner failed."},
        {"last", sekLast, u"", false, "Outer failed."},
        {"custom", sekCustom, u"", false, "EAccessViolation: Outer failed. Please restart."},
        {"comment wins", sekMerge, u"Saving the preset", false, "Saving the preset"},
        {"expected", sekMerge, u"", true, "Outer failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Info = MakeInfo(u"Outer failed.");
        Builder.reset();
        Info->SetInnerException(middle.get());
        // An empty comment counts as no comment, so the rows with u"" still go through the rule.
        Info->SetAdditionalInfo(c.Comment);
        if (c.Expected) Info->SetExpectedContext(4);
        Info->Options().SetInt(u"NestedExceptionMessage", c.Rule);
        // The report's variables describe the outermost exception here.
        Info->Options().SetInt(u"NestedExceptionStack", sekLast);
        // Set in every round but only used by sekCustom. The names between percent signs are
        // replaced, so the text starts with "EAccessViolation: Outer failed." and the rest is kept
        // as written.
        Info->Options().SetString(u"CustomExceptionMessage", u"%_ExceptType%: %_ExceptMsg% Please restart.");
        auto dialog = MakeDialog();
        EXPECT_EQ(U8(dialog->GetExceptionMessage()), c.Message);
    }
}

TEST_F(DialogBase, CommentsAreIgnoredWhenTheOptionIsOff) {
    Info = MakeInfo(u"Outer failed.");
    Info->SetAdditionalInfo(u"Saving the preset");
    // The comment is still stored in the exception. Only its use for the message is switched off,
    // and the text falls back to the rule set in the next line.
    Info->Options().SetBool(u"UseExceptionComments", false);
    Info->Options().SetInt(u"NestedExceptionMessage", sekLast);
    auto dialog = MakeDialog();
    EXPECT_EQ(U8(dialog->GetExceptionMessage()), "Outer failed.");
}

TEST_F(DialogBase, TheCallStackIsTheInnermostOrTheOwnByTheOption) {
    // The inner exception gets a stack list of its own, so that its call stack is not made from
    // the same list as the outer one.
    TOwnedStackList innerStack = NewDefaultStackList();
    TExceptionData data;
    data.ExceptionType = u"EInner";
    TOwned<TEmberExceptionInfo> inner = TEmberExceptionInfo::Create(data, false, innerStack.get());
    Info = MakeInfo();
    Info->SetInnerException(inner.get());
    auto dialog = MakeDialog();
    // The option is changed after the dialog exists, which shows that the choice is made at every
    // call and not stored at creation.
    Info->Options().SetInt(u"NestedExceptionStack", sekFirst);
    // The addresses are compared, not the contents: the dialog must hand out the exception's own
    // stack object, because two stacks could look alike.
    EXPECT_EQ(&dialog->CallStack(), &inner->CallStack());
    Info->Options().SetInt(u"NestedExceptionStack", sekLast);
    EXPECT_EQ(&dialog->CallStack(), &Info->CallStack());
}

// ---- the application name ----

TEST_F(DialogBase, FormatAppNameFillsTheFirstPlaceholder) {
    struct Case {
        const char* Name;
        bool RealName;
        const char16_t* Description;
        const char16_t* Text;
        const char* Result;
    };
    // At the start of the text the default name has its article and capital, "The application".
    // Later in the text only "application" is filled in, since the sentence brings its own
    // article. A real name is trimmed and used unchanged in both places, and a blank one falls
    // back to the default. A text without a placeholder is returned as it is, even with a lone
    // percent sign.
    const Case cases[] = {
        {"no placeholder", true, u"Midlark", u"Nothing to fill 100%", "Nothing to fill 100%"},
        {"at the start", false, u"Midlark", u"%s has stopped.", "The application has stopped."},
        {"later", false, u"Midlark", u"Restart the %s now.", "Restart the application now."},
        {"real name", true, u"  Midlark converter ", u"%s has stopped.", "Midlark converter has stopped."},
        {"real name later", true, u"Midlark", u"Restart %s now.", "Restart Midlark now."},
        {"blank real name", true, u"   ", u"%s has stopped.", "The application has stopped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Info = MakeInfo();
        Builder.reset();
        Info->Options().SetBool(u"edoUseRealName", c.RealName);
        System.Description = c.Description;
        auto dialog = MakeDialog();
        EXPECT_EQ(U8(dialog->FormatAppName(c.Text)), c.Result);
    }
}

TEST_F(DialogBase, FormatAppNameUsesTheCustomizedDefaultNames) {
    Info = MakeInfo();
    // The first text is the name for the start of a sentence and the second the one for later
    // places. "Das %s wurde beendet." therefore becomes "Das Programm wurde beendet." and not "Das
    // Das Programm wurde beendet."
    Info->Options().SetCustomizedText(mtApplication1, u"Das Programm");
    Info->Options().SetCustomizedText(mtApplication2, u"Programm");
    auto dialog = MakeDialog();
    EXPECT_EQ(U8(dialog->FormatAppName(u"%s wurde beendet.")), "Das Programm wurde beendet.");
    EXPECT_EQ(U8(dialog->FormatAppName(u"Das %s wurde beendet.")), "Das Programm wurde beendet.");
}

TEST_F(DialogBase, FormatAppNameRefusesATextWithMorePlaceholdersThanNames) {
    auto dialog = MakeDialog();
    // There is only one name to fill in, so the second placeholder has no value. The text is
    // refused instead of being shown half filled.
    EXPECT_THROW(dialog->FormatAppName(u"%s and %s"), EConvertError);
}

// ---- addresses ----

TEST(DialogAddresses, IsURLKnowsWebAddressesAndAnchorsWithCaseIgnored) {
    struct Case {
        const char16_t* Text;
        bool URL;
    };
    // The text has to begin with an http or https address or with an anchor whose address is in
    // quotes. A leading space, an anchor without the quote, another scheme or an incomplete
    // "http:/" makes it plain text.
    const Case cases[] = {
        {u"http://example.org", true},
        {u"HTTPS://EXAMPLE.ORG/BUG", true},
        {u"<A HREF=\"http://example.org\">x</a>", true},
        {u" http://example.org", false},
        {u"<a href=http://example.org>", false},
        {u"ftp://example.org", false},
        {u"http:/", false},
        {u"", false},
        {u"Bug closed.", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsURL(c.Text), c.URL) << U8(c.Text);
}

TEST(DialogAddresses, ExtractURLTakesTheAddressOutOfAnAnchor) {
    struct Case {
        const char16_t* Text;
        const char* Address;
    };
    const Case cases[] = {
        {u"http://example.org/a\"b", "http://example.org/a\"b"},
        {u"HTTPS://EXAMPLE.ORG", "HTTPS://EXAMPLE.ORG"},
        {u"<a href=\"https://bugs.example.org/view?id=7\">Bug 7</a>", "https://bugs.example.org/view?id=7"},
        {u"<a href=\"https://bugs.example.org/7&lt;/a&gt;\">", "https://bugs.example.org/7"},
        {u"<A HREF=\"https://bugs.example.org/8</a>", "https://bugs.example.org/8"},
        {u"<a href=\"https://bugs.example.org/9&LT;x\"", "https://bugs.example.org/9"},
        {u"<a href=\"https://bugs.example.org/unterminated", "https://bugs.example.org/unterminated"},
        {u"<a href=\"", ""},
        {u"<a href=", ""},
        {u"plain text", "plain text"},
    };
    for (const Case& c : cases) EXPECT_EQ(U8(ExtractURL(c.Text)), c.Address) << U8(c.Text);
}

// A text a sender's answer could hold: pieces of anchors and addresses in
// any order, cases mixed, with noise between them.
std::u16string RandomAnswer(std::mt19937& rng) {
    // The pieces include half prefixes such as "https:/", end marks in both cases, a character
    // outside ASCII and an empty piece, so that joining them gives nearly right addresses as well
    // as right ones.
    static constexpr std::u16string_view kPieces[] = {
        u"<a href=\"", u"<A HREF=", u"href=", u"HrEf=\"", u"http://", u"HTTPS://", u"https:/", u"file:///C:/x.exe",
        u"\"", u"&lt;", u"&LT;", u"</", u"</a>", u">", u"example.org/bug?id=7", u" ", u"\r\n", u"javascript:",
        u"mailto:a@b", u"\\\\server\\share", u"%", u"\u00e4", u"",
    };
    std::u16string text;
    // Gives 0 to 6 pieces, so empty texts occur too. The remainder is used instead of a standard
    // distribution because the engine's numbers are fixed by the language standard while a
    // distribution's are not, which keeps the texts the same with every library.
    const int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
    return text;
}

// Folds only A to Z on copies of both texts. That is enough because the marks searched for are
// plain ASCII, and other letters pass through unchanged.
bool ContainsIgnoringCase(std::u16string_view text, std::u16string_view sub) {
    std::u16string a(text), b(sub);
    for (char16_t& c : a) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    for (char16_t& c : b) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    return a.find(b) != std::u16string::npos;
}

TEST_F(DialogBase, AddressesFromAnyAnswerStayInsideItAndOnlyWebAddressesAreOpened) {
    auto dialog = MakeDialog();
    // A fixed seed repeats the same 3000 texts in each run, so a failure can be reproduced.
    // Changing the seed or the list of pieces changes all of them.
    std::mt19937 rng(38);
    for (int run = 0; run < 3000; ++run) {
        const std::u16string text = RandomAnswer(rng);
        SCOPED_TRACE(U8(text));
        const std::u16string address = ExtractURL(text);
        // The address must be one unbroken part of the answer, with nothing added or rewritten. An
        // empty address passes too, since an empty text is found in any other.
        ASSERT_NE(text.find(address), std::u16string::npos);
        // A text that is already a web address is not cut, so quotes and end marks may remain in
        // it. For all others none of the three end marks may be left in the result.
        if (IsWebAddress(text)) {
            EXPECT_EQ(address, text);
        } else {
            EXPECT_EQ(address.find(u'"'), std::u16string::npos);
            EXPECT_FALSE(ContainsIgnoringCase(address, u"&lt;"));
            EXPECT_FALSE(ContainsIgnoringCase(address, u"</"));
        }
        dialog->OpenURL(text);
    }
    for (const std::u16string& opened : System.Opened) {
        const std::u16string lower = [&] {
            std::u16string l = opened;
            for (char16_t& c : l) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
            return l;
        }();
        // A search from the end limited to position 0 only matches at the start, so this is a
        // prefix test. It runs on a lower case copy because addresses are opened with their case
        // unchanged.
        EXPECT_TRUE(lower.rfind(u"http://", 0) == 0 || lower.rfind(u"https://", 0) == 0) << U8(opened);
    }
    // Both kinds occurred: some answers were opened, some were shown.
    EXPECT_FALSE(System.Opened.empty());
    EXPECT_FALSE(System.Boxes.empty());
}

TEST_F(DialogBase, OpenURLHandsOnlyWebAddressesToTheShell) {
    auto dialog = MakeDialog();
    dialog->OpenURL(u"<a href=\"https://bugs.example.org/view?id=7\">Bug 7</a>");
    // The upper case scheme is accepted, and the address reaches the shell exactly as written.
    dialog->OpenURL(u"HTTP://EXAMPLE.ORG");
    const std::vector<std::u16string> opened = {u"https://bugs.example.org/view?id=7", u"HTTP://EXAMPLE.ORG"};
    EXPECT_EQ(System.Opened, opened);
    EXPECT_TRUE(System.Boxes.empty());

    // An anchor to a program or another scheme is shown, never opened.
    const char16_t* unsafe[] = {u"<a href=\"file:///C:/Windows/System32/calc.exe\">details</a>",
                                u"<a href=\"C:\\Windows\\notepad.exe\">x</a>", u"<a href=\"javascript:alert(1)\">x</a>",
                                u"<a href=\" https://example.org\">x</a>"};
    for (const char16_t* text : unsafe) {
        // Each round starts with no boxes, so a count of 1 means that this very text was shown.
        System.Boxes.clear();
        dialog->OpenURL(text);
        ASSERT_EQ(System.Boxes.size(), 1u) << U8(text);
        // The box shows the whole answer including its anchor, not the extracted address. This
        // also holds for the last text, whose address is refused only because of the space before
        // https.
        EXPECT_EQ(System.Boxes[0].Text, text);
        EXPECT_EQ(U8(System.Boxes[0].Caption), "Information.");
    }
    // Still the two addresses from the start of the test, so none of the texts in the loop reached
    // the shell.
    EXPECT_EQ(System.Opened.size(), 2u);
}

TEST_F(DialogBase, AFailedOpenIsShownWithTheErrorAndItsClass) {
    System.ShellFails = true;
    // The parent window has to be visible, or the box would get 0 as its owner and the last check
    // would fail.
    System.VisibleWindows = {0x7070};
    Info = MakeInfo();
    Info->Options().SetParentWnd(0x7070);
    auto dialog = MakeDialog();
    dialog->OpenURL(u"https://example.org");
    ASSERT_EQ(System.Boxes.size(), 1u);
    EXPECT_EQ(U8(System.Boxes[0].Text), "No application is associated with the specified file.");
    EXPECT_EQ(U8(System.Boxes[0].Caption), "EOSError");
    EXPECT_EQ(System.Boxes[0].Flags, 0x10u);  // MB_ICONERROR
    EXPECT_EQ(System.Boxes[0].Owner, 0x7070u);
}

// ---- the report text ----

TEST_F(DialogBase, TheReportIsTakenFromTheBuilderOnceAndCached) {
    auto dialog = MakeDialog();
    // The counting builder writes the number of the build into the text. "Report 1" at every call
    // therefore shows that the text came from the dialog's copy. Nothing follows "steps=" because
    // no reproduce text is set.
    EXPECT_EQ(U8(dialog->BugReport()), "Report 1 of Access violation at 0. steps=");
    EXPECT_EQ(U8(dialog->BugReport()), "Report 1 of Access violation at 0. steps=");
    Builder->Invalidate();  // the builder would build again, the dialog keeps its copy
    EXPECT_EQ(U8(dialog->BugReport()), "Report 1 of Access violation at 0. steps=");
    EXPECT_EQ(Builder->Builds, 1);
}

TEST_F(DialogBase, RebuildRefreshesTheCachedReport) {
    auto dialog = MakeDialog();
    EXPECT_EQ(U8(dialog->BugReport()), "Report 1 of Access violation at 0. steps=");
    // The dialog already holds a text here, so that text has to be replaced and the next read
    // shows the second build.
    dialog->RebuildBugReport();
    EXPECT_EQ(U8(dialog->BugReport()), "Report 2 of Access violation at 0. steps=");
    EXPECT_EQ(Builder->Builds, 2);
}

TEST_F(DialogBase, RebuildWhileTheBuilderIsPendingOnlyInvalidatesIt) {
    auto dialog = MakeDialog();
    // Asks the builder directly, so the builder has a report while the dialog has not stored one
    // yet.
    EXPECT_EQ(U8(Builder->Report()), "Report 1 of Access violation at 0. steps=");
    dialog->RebuildBugReport();
    // With no copy in the dialog to refresh, the rebuild only marks the builder's text as
    // outdated. The second build happens when the dialog is next asked for the report.
    EXPECT_EQ(Builder->Builds, 1);
    EXPECT_EQ(U8(dialog->BugReport()), "Report 2 of Access violation at 0. steps=");
}

TEST_F(DialogBase, TheReproduceTextIsTrimmedPassedToHandlersAndRebuildsTheReport) {
    // Static because a lambda that is turned into a plain function pointer cannot capture locals.
    // It is cleared next in case the test runs more than once in the same process.
    static std::vector<std::u16string> seen;
    seen.clear();
    auto handler = [](void*, TEmberExceptionInfo*, std::u16string& text, bool&) {
        seen.push_back(text);
        if (text == u"shout") text = u"SHOUT";
    };
    // The plus sign turns the lambda into a function pointer, which TMethod stores as an untyped
    // address. The signature must therefore match what the event expects, since the compiler
    // cannot check it here.
    const TMethod method{reinterpret_cast<void*>(+handler), nullptr};
    RegisterEventHandler(TEventList::ReproduceText, method, true);
    auto dialog = MakeDialog();
    (void)dialog->BugReport();
    // Spaces and the line break at the ends are removed before the handler sees the text, so it is
    // recorded as "Move strip 3".
    dialog->SetReproduceText(u"  Move strip 3 \r\n");
    EXPECT_EQ(U8(Info->ReproduceText()), "Move strip 3");
    EXPECT_EQ(U8(dialog->BugReport()), "Report 2 of Access violation at 0. steps=Move strip 3");
    dialog->SetReproduceText(u"Move strip 3");  // unchanged: no rebuild
    EXPECT_EQ(Builder->Builds, 2);
    // The handler may change the text through its reference, and the changed text is what gets
    // stored.
    dialog->SetReproduceText(u"shout");
    EXPECT_EQ(U8(dialog->ReproduceText()), "SHOUT");
    // The third build is counted without asking for the report again, so the setter itself rebuilt
    // the text the dialog had stored.
    EXPECT_EQ(Builder->Builds, 3);
    // Handlers are registered for the whole process. Left in place, this one would also run in
    // later tests.
    UnregisterEventHandler(TEventList::ReproduceText, method);
    // Three calls for three settings: the handler is asked even when the text turns out to be
    // unchanged, and only the rebuild is skipped.
    const std::vector<std::u16string> expected = {u"Move strip 3", u"Move strip 3", u"shout"};
    EXPECT_EQ(seen, expected);
}

TEST_F(DialogBase, TheEntireLogIsSentWithThisReportAppendedUnderTheLock) {
    System.LogEntries = {u"EmberLog first\r\n", u"EmberLog second\r\n"};
    Info = MakeInfo();
    auto dialog = MakeDialog();
    EXPECT_EQ(dialog->GetBugReportForSend(), dialog->BugReport());
    // With the option off only this report is sent, and the log is not read at all.
    EXPECT_EQ(System.LockedLogReads, 0);
    Info->Options().SetBool(u"sndSendEntireLog", true);
    // The expected text is put together by the same log class, so the test depends on the order of
    // the entries, old ones first and this report last, and not on how the class separates them.
    TLogFile expected;
    expected.Append(u"EmberLog first\r\n", -1);
    expected.Append(u"EmberLog second\r\n", -1);
    expected.Append(dialog->BugReport(), -1);
    EXPECT_EQ(U8(dialog->GetBugReportForSend()), U8(expected.Text()));
    EXPECT_EQ(System.LockedLogReads, 1);
    // A depth of 0 means that the lock taken for reading was released again. If it stayed locked,
    // others could not get at the log.
    EXPECT_EQ(System.LockDepth, 0);
}

TEST_F(DialogBase, VariablesComeFromTheBuilderThenTheExceptionThenTheLibrary) {
    auto dialog = MakeDialog();
    EXPECT_EQ(U8(dialog->GetEnvVariable(u"_BugReport")), U8(Builder->Report()));
    EXPECT_EQ(U8(dialog->GetEnvVariable(u"_ExceptType")), "EAccessViolation");
    // An unknown variable becomes an empty text, so the last field ends up with nothing in it
    // instead of "%Unknown%".
    EXPECT_EQ(U8(dialog->ExpandEnvVars(u"[%_ExceptType%|%_ExceptMsg%|%Unknown%]")),
              "[EAccessViolation|Access violation at 0.|]");
}

// ---- the e-mail address ----

TEST_F(DialogBase, ANewAddressGoesToTheStoreOrTheOptionAndTheSMTPSenders) {
    struct Case {
        const char* Name;
        const char16_t* Stored;
        const char16_t* Override;
        bool ClientReal, ServerReal;
        bool Saved;
    };
    // When the override equals the stored address, it counts as the remembered one: the new
    // address goes to the store and the option stays. When the two differ, the option is an
    // override of its own and takes the new address, while the store is left alone. An empty store
    // with an override set is treated the same way.
    const Case cases[] = {
        {"remembered address", u"old@example.org", u"old@example.org", false, false, true},
        {"own override", u"old@example.org", u"boss@example.org", true, false, false},
        {"server mirror", u"", u"boss@example.org", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        System.StoredEMail = c.Stored;
        System.SavedEMails.clear();
        Info = MakeInfo();
        Builder.reset();
        TEmberModuleOptions& options = Info->Options();
        options.SetString(u"OverrideUserEMail", c.Override);
        options.SetBool(u"SendSMTPClientUseRealEMail", c.ClientReal);
        options.SetBool(u"SendSMTPServerUseRealEMail", c.ServerReal);
        // The senders' addresses are read before the change, because a sender that does not use
        // the real address has to keep exactly this value.
        const std::u16string clientFrom = options.GetString(u"SendSMTPClientFrom");
        const std::u16string serverFrom = options.GetString(u"SendSMTPServerFrom");
        auto dialog = MakeDialog();
        (void)dialog->BugReport();
        dialog->SetUserEMail(u"new@example.org");
        if (c.Saved) {
            EXPECT_EQ(System.SavedEMails, std::vector<std::u16string>{u"new@example.org"});
            EXPECT_EQ(options.GetString(u"OverrideUserEMail"), c.Override);
        } else {
            EXPECT_TRUE(System.SavedEMails.empty());
            EXPECT_EQ(U8(options.GetString(u"OverrideUserEMail")), "new@example.org");
        }
        // Only the sender whose flag is set takes over the new address. The rows switch on one
        // flag at a time or none, so a mix-up of client and server would be noticed.
        EXPECT_EQ(U8(options.GetString(u"SendSMTPClientFrom")), c.ClientReal ? "new@example.org" : U8(clientFrom));
        EXPECT_EQ(U8(options.GetString(u"SendSMTPServerFrom")), c.ServerReal ? "new@example.org" : U8(serverFrom));
        // The report was built once before the change and is not asked for again, so the second
        // build comes from the setter itself.
        EXPECT_EQ(Builder->Builds, 2);
    }
}

TEST_F(DialogBase, TheSameAddressChangesNothing) {
    Info = MakeInfo();
    Info->Options().SetString(u"OverrideUserEMail", u"same@example.org");
    Info->Options().SetBool(u"SendSMTPClientUseRealEMail", true);
    auto dialog = MakeDialog();
    (void)dialog->BugReport();
    dialog->SetUserEMail(u"same@example.org");
    EXPECT_TRUE(System.SavedEMails.empty());
    // Even with the client's flag on, the sender's address is not brought up to date. The setter
    // stops as soon as the address is the same, before it touches store, senders or report.
    EXPECT_NE(U8(Info->Options().GetString(u"SendSMTPClientFrom")), "same@example.org");
    EXPECT_EQ(Builder->Builds, 1);
}

// ---- small steps ----

TEST_F(DialogBase, SwitchesToTheNextDialogNameItKeepTheFallbackAndTheOldResult) {
    struct Case {
        bool Detailed;
        const char* Next;
    };
    for (const Case& c : {Case{true, "TEmberLogDetailedDialog"}, Case{false, "TRequestDetailsDialog"}}) {
        Info = MakeInfo();
        Builder.reset();
        auto dialog = MakeDialog();
        // A result other than the default, so that the checks below can tell it was moved and not
        // just left alone.
        dialog->MutableResponse().SendResult = kSendCancelled;
        if (c.Detailed)
            dialog->SwitchToDetailedDialog();
        else
            dialog->SwitchToReproduceDialog();
        TEmberModuleOptions& options = Info->Options();
        EXPECT_EQ(U8(options.GetString(u"ExceptionDialogType")), c.Next);
        // The name of the dialog being left is stored in the options, so that the next one knows
        // which class to fall back to.
        EXPECT_EQ(U8(options.GetNamedString(u"_DetailsFallbackClass")), "TTestDialog");
        EXPECT_EQ(options.GetNamedInt(u"_OldSendResult"), kSendCancelled);
        // The result is copied to _OldSendResult before it is reset. The other order would lose
        // it.
        EXPECT_EQ(dialog->Response().SendResult, kSendNotHandled);
    }
}

TEST_F(DialogBase, ScreenshotsAreTakenOfTheChosenAreaAndTheOldOneFreed) {
    Info = MakeInfo();
    Info->Options().SetInt(u"sndScreenshot", 3);
    auto dialog = MakeDialog();
    dialog->TakeScreenshot();
    // Kept because the next picture replaces this handle in the dialog, and the test has to
    // recognise it among the freed ones.
    const std::uintptr_t first = dialog->Screenshot();
    ASSERT_EQ(System.Shots.size(), 1u);
    EXPECT_EQ(System.Shots[0].Mode, 3);
    // Window and cursor come from the exception, not from the state of the screen at the time the
    // picture is taken.
    EXPECT_EQ(System.Shots[0].Window, Info->ActiveControl());
    EXPECT_EQ(System.Shots[0].Cursor, Info->Cursor());
    dialog->TakeScreenshot();
    EXPECT_EQ(System.FreedShots, std::vector<std::uintptr_t>{first});
    const std::uintptr_t second = dialog->Screenshot();
    dialog.reset();
    // Each picture is freed exactly once: the first when the second was taken, the second when the
    // dialog was destroyed.
    EXPECT_EQ(System.FreedShots, (std::vector<std::uintptr_t>{first, second}));
}

TEST_F(DialogBase, OnlyAReportWithTextGoesToTheClipboard) {
    auto dialog = MakeDialog();
    dialog->CopyReportToClipboard();
    EXPECT_EQ(System.Clipboard, std::vector<std::u16string>{dialog->BugReport()});
}

TEST_F(DialogBase, TheErrorSoundFollowsTheRunTimeValue) {
    auto dialog = MakeDialog();
    dialog->PlayErrorSound();
    EXPECT_EQ(System.Beeps, 0);
    // Set on a living dialog, as the value is read at each call. Without it the first call stayed
    // silent.
    Info->Options().SetNamedBool(u"_PlaySound", true);
    dialog->PlayErrorSound();
    EXPECT_EQ(System.Beeps, 1);
}

TEST_F(DialogBase, TerminateRequestIsARunTimeValue) {
    auto dialog = MakeDialog();
    // The request is stored in the exception's options, so it can be read there without the
    // dialog. Setting false takes it back.
    dialog->SetTerminateApplication(true);
    EXPECT_TRUE(Info->Options().GetNamedBool(u"_TerminateApplication"));
    dialog->SetTerminateApplication(false);
    EXPECT_FALSE(Info->Options().GetNamedBool(u"_TerminateApplication"));
}

TEST_F(DialogBase, HelpButtonAndCustomFieldsReachTheirHandlers) {
    // The handlers leave what they were given in these statics, because they are called as plain
    // function pointers and cannot reach the test's locals.
    static TBaseDialog* helped = nullptr;
    static TBaseLogBuilder* fieldsBuilder = nullptr;
    auto help = [](void*, TEmberExceptionInfo*, TBaseDialog* dialog, bool&) { helped = dialog; };
    auto fields = [](void*, TEmberExceptionInfo*, TBaseLogBuilder* builder, TEventStrings& list, bool&) {
        fieldsBuilder = builder;
        list.push_back(u"Preset=Studio A");
    };
    const TMethod helpMethod{reinterpret_cast<void*>(+help), nullptr};
    const TMethod fieldsMethod{reinterpret_cast<void*>(+fields), nullptr};
    RegisterEventHandler(TEventList::HelpButton, helpMethod, true);
    RegisterEventHandler(TEventList::CustomFields, fieldsMethod, true);
    auto dialog = MakeDialog();
    dialog->HelpButtonClick();
    dialog->RequestCustomFields();
    // The handlers are removed before the expectations, so they do not stay registered whatever
    // the checks find.
    UnregisterEventHandler(TEventList::HelpButton, helpMethod);
    UnregisterEventHandler(TEventList::CustomFields, fieldsMethod);
    EXPECT_EQ(helped, dialog.get());
    EXPECT_EQ(fieldsBuilder, Builder.get());
    // The line the handler adds to its list has to end up in the builder, which is where the
    // report can take it from.
    EXPECT_EQ(Builder->CustomFields(), std::vector<std::u16string>{u"Preset=Studio A"});
}

TEST_F(DialogBase, ProcessMessagesRunsTheLibraryHook) {
    auto dialog = MakeDialog();
    dialog->ProcessMessages();
    dialog->ProcessMessages();
    // One run of the hook for each call, with nothing skipped or gathered.
    EXPECT_EQ(System.Pumps, 2);
}

TEST_F(DialogBase, TheSendersCallbacksReachThisDialog) {
    auto dialog = MakeDialog();
    const TSendCallbacks callbacks = dialog->SendCallbacks();
    // An ASSERT, so a missing callback ends the test here instead of being called below.
    ASSERT_TRUE(callbacks.Progress && callbacks.ProcessMessages && callbacks.GetEnvVariable);
    callbacks.ProcessMessages();
    EXPECT_EQ(System.Pumps, 1);
    EXPECT_EQ(U8(callbacks.GetEnvVariable(u"_ExceptType")), "EAccessViolation");
    // The callback goes through the dialog's own search for variables, so the senders see the same
    // report as the dialog shows.
    EXPECT_EQ(U8(callbacks.GetEnvVariable(u"_BugReport")), U8(dialog->BugReport()));
}

TEST_F(DialogBase, ABoxGoesToTheParentWindow) {
    System.VisibleWindows = {0x6060};
    Info = MakeInfo();
    Info->Options().SetParentWnd(0x6060);
    auto dialog = MakeDialog();
    EXPECT_EQ(dialog->MessageBox(u"Text", u"Caption", 0x24), 1);
    ASSERT_EQ(System.Boxes.size(), 1u);
    // The flags reach the system unchanged, and the owner is the parent window because it is
    // visible.
    EXPECT_EQ(System.Boxes[0].Flags, 0x24u);
    EXPECT_EQ(System.Boxes[0].Owner, 0x6060u);
}

TEST_F(DialogBase, TheDialogIsNotThreadSafeAndKnownByItsClassName) {
    EXPECT_FALSE(TBaseDialog::ThreadSafe());
    // Describes a dialog class by its name, its thread rule and a function that creates it, so
    // that a dialog can be made without knowing its type at compile time.
    const TDialogClass dialogClass = DialogClassOf<TTestDialog>();
    EXPECT_EQ(U8(dialogClass.Name), "TTestDialog");
    EXPECT_FALSE(dialogClass.ThreadSafe());
    Info = MakeInfo();
    // Made by hand because this test goes around MakeDialog and calls the class description's own
    // creation function.
    Builder = std::make_unique<TCountingBuilder>(Info.get());
    std::unique_ptr<TBaseDialog> made = dialogClass.Create(Info.get(), Builder.get());
    EXPECT_EQ(made->ClassName(), "TTestDialog");
    EXPECT_EQ(made->FixedFontName1(), u"Courier New");  // initialised
}

}  // namespace
}  // namespace tolvane::errorreport
