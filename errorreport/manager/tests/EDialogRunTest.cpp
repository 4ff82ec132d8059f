// The report run over the recording stand-in for the system: the file names
// of the run, the log step (pre-save, final save, duplicates, sent mark),
// sending and its skip, the outcome messages, the switch to another dialog,
// a failing run, and the end of the program by terminate or restart.
#include <functional>
#include <gtest/gtest.h>

#include <set>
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
#include "EReleaseProfile.h"
#include "ESend.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"
#include "ETools.h"
#include "Exception.h"
#include "ReportFixture.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using testing::FixtureReport;
using testing::TReportFixture;

// Makes a log entry as an earlier run would have left it. Item 2.7 is the bug id, 2.8 the count
// and 2.11 the sent mark. Only a mark other than "0" takes the way through a TLogFile, which sets
// the item and gives the changed text back; otherwise the fixture's report is returned as it is.
std::u16string FixtureLogReport(std::u16string_view bugID, std::u16string_view count = u"1", std::u16string_view sent = u"0") {
    TReportFixture f;
    f.BugID = bugID;
    f.Count = count;
    std::u16string text = FixtureReport(f);
    if (sent != u"0") {
        TLogFile log;
        log.Append(text, -1);
        log.SetItemValue(u"2.11", sent, u"Sent", 0);
        text = log.Entry(0);
    }
    return text;
}

// The report of the exception in the log's own layout, with its bug id.
class TFixtureBuilder final : public TBaseLogBuilder {
public:
    using TBaseLogBuilder::TBaseLogBuilder;
    // The id comes from the exception under test, so the report matches log entries that a test
    // made with BugID(). Count and sent mark keep their defaults, "1" and "0".
    std::u16string BuildReport() override { return FixtureLogReport(GetExceptionInfo()->BugIDStr()); }
};

// What the run told the action handlers, and the actions to veto.
std::vector<int> gActions;
// A vetoed action stays vetoed until the set is cleared. Pre-save and final save share the number
// 2, so a test that wants to stop only the first must clear the set in between.
std::set<int> gVetoes;
// The tests read the numbers in pairs: 0 and 1 stand around showing the dialog, 2 and 3 around a
// save to the log, 4 and 5 around sending. 6 comes in place of 4 and 5 when nothing is sent, 7
// before the program is ended and 8 before it is restarted. A vetoed action is still recorded,
// since the push comes first.
void RecordAction(void*, TEmberExceptionInfo*, std::uint8_t action, const std::u16string&, bool& execute, bool&) {
    gActions.push_back(action);
    if (gVetoes.contains(action)) execute = false;
}

// A sender whose answer the test sets; it keeps what the run handed it.
TResponse gSendAnswer;
std::vector<std::u16string> gSentFiles;
// Filled in the fixed order of the list in SendMessage; tests compare by position, so a new value
// belongs in both places.
std::vector<std::u16string> gSentValues;
std::u16string gSentMessage;
int gSends = 0;
// Set: the sender ends as a mail client's hand-over does, saying it is done
// and then letting the run pump; what the pump meets is counted.
std::function<int()> gPumpCount;
// Stays -1 unless a sender ran with gPumpCount set, so a test that expects 0 also proves that the
// count was taken.
int gPumpsAfterDone = -1;
// The system of the running test, and the end it had noted when the sender ran.
const TRecordingDialogSystem* gSystem = nullptr;
// Holds "nothing" when the sender ran before any end was noted, which differs from an empty string
// for a sender that never ran.
std::u16string gNotedAtSend;
class TRunSender final : public TELUniversalSender {
public:
    // Copies all it was handed into globals, because the run owns the sender and the test has no
    // hold on it. The answer is whatever the test put into gSendAnswer; a failed send is therefore
    // just a different answer, with the same values recorded.
    TResponse SendMessage() override {
        ++gSends;
        gNotedAtSend = gSystem != nullptr && !gSystem->NotedEnds.empty() ? gSystem->NotedEnds.back() : u"nothing";
        gSentFiles.clear();
        for (std::int32_t i = 0; i < AttachedFiles().Count(); ++i) gSentFiles.emplace_back(AttachedFiles().Get(i));
        gSentValues = {GetBugAppVersion(), GetBugID(),  GetBugIDSource(), GetBugText(), GetBugType(),
                       GetAppVersion(),    GetMachineID(), GetOSBuild(),  GetOSType(),  GetPlatforms(),
                       GetUserEMail(),     GetStepsToReproduce()};
        gSentMessage = GetMessage();
        DoProgress(ssSending, 40);
        if (gPumpCount) {
            // Reports itself done first and only then asks for messages to be processed. The
            // difference of the two counts is the number of pumps that still got through after the
            // end.
            DoProgress(ssDone, 100);
            const int before = gPumpCount();
            DoProcessMessages();
            gPumpsAfterDone = gPumpCount() - before;
        }
        return gSendAnswer;
    }
};
// The name is what the SenderClasses option refers to; SetUp selects this sender by the same text,
// so the two must stay equal.
constexpr TELSenderClass kRunSender{u"TRunSender", []() -> std::unique_ptr<TELUniversalSender> {
                                        return std::make_unique<TRunSender>();
                                    }};

// Each test gets its own recording system, exception and report builder, while the recorders above
// are globals shared by the whole program. SetUp therefore clears them before a test, and TearDown
// takes the handler and the system out again before the members they point to are destroyed.
class DialogRun : public ::testing::Test {
protected:
    // Registered once for all tests of the suite; SetUp runs for each of them.
    static void SetUpTestSuite() { RegisterSenderClass(kRunSender); }
    void SetUp() override {
        BuildMessageTable();
        SetDialogSystem(&System);
        gSystem = &System;
        gNotedAtSend.clear();
        gActions.clear();
        gVetoes.clear();
        gSendAnswer = TResponse();
        gSentFiles.clear();
        gSentValues.clear();
        gSends = 0;
        gPumpCount = nullptr;
        gPumpsAfterDone = -1;
        RegisterEventHandler(TEventList::ExceptionAction, Handler, false);
        TExceptionData data;
        data.ExceptionType = u"EAccessViolation";
        data.ExceptionMessage = u"Access violation at 0.";
        Info = TEmberExceptionInfo::Create(data, false, Stack.get());
        Builder = std::make_unique<TFixtureBuilder>(Info.get());
        // From here on the options are brought to a quiet base: the log is written, while packing,
        // minidump, messages, copies on failure and name suffixes are off. A test then turns on
        // just what it looks at, and the boxes and files it finds come from that.
        TEmberModuleOptions& o = Info->Options();
        o.SetBool(u"SaveLogFile", true);
        o.SetInt(u"ErrorsNumberToSave", 32);
        o.SetBool(u"PresaveReport", false);
        o.SetBool(u"loNoDuplicateErrors", false);
        o.SetBool(u"sndPack", false);
        o.SetBool(u"MiniDumpCreate", false);
        o.SetBool(u"sndSendXMLLogCopy", false);
        o.SetBool(u"sndShowSendDialog", false);
        o.SetBool(u"sndShowSuccessMsg", false);
        o.SetBool(u"sndShowFailureMsg", false);
        o.SetBool(u"boCopyLogInCaseOfError", false);
        o.SetBool(u"boSaveCompressedCopyInCaseOfError", false);
        o.SetBool(u"sndAddBugIDInFileName", false);
        o.SetBool(u"sndAddComputerNameInFileName", false);
        o.SetBool(u"sndAddDateInFileName", false);
        o.SetInt(u"AutoCrashOperation", tbNone);
        o.SetString(u"SenderClasses", u"TRunSender");
    }
    void TearDown() override {
        // Must name the same handler as in SetUp. Left registered, it would record each action of
        // the next test twice.
        UnregisterEventHandler(TEventList::ExceptionAction, Handler);
        gSystem = nullptr;
        SetDialogSystem(nullptr);
    }
    // The dialog works on the fixture's exception and builder through plain pointers, so it must
    // go before they do. A local variable of the test does, since the fixture outlives the test
    // body.
    std::unique_ptr<TTestDialog> MakeDialog() { return TBaseDialog::Create<TTestDialog>(Info.get(), Builder.get()); }
    TEmberModuleOptions& Options() { return Info->Options(); }
    std::u16string BugID() { return Info->BugIDStr(); }
    // An entry that does not exist makes at() throw, which fails the test instead of reading past
    // the list.
    std::u16string LogItem(std::u16string_view id, std::size_t entry) {
        return ReportItemValue(System.LogEntries.at(entry), id);
    }

    const TMethod Handler{reinterpret_cast<void*>(&RecordAction), nullptr};
    TRecordingDialogSystem System;
    // Declared before Info, which is created from it: members are destroyed in reverse order, so
    // the exception goes first and the stack list after it.
    TOwnedStackList Stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> Info;
    std::unique_ptr<TFixtureBuilder> Builder;
};

// ---- file names ----

TEST_F(DialogRun, FileNamesStayInTheRunFolderAndTakeSuffixesByThePackOptions) {
    // This is the "now" of the run, seen as 20261213070809 in a name. The one text entered in
    // Dates is the one that reads as a date; "yesterday" is not there and falls back to now, as an
    // empty time does.
    System.LocalTime = EncodeDateTime(2026, 12, 13, 7, 8, 9);
    System.Dates[u"13.12.2026 10:11:12"] = EncodeDateTime(2026, 12, 13, 10, 11, 12);
    struct Case {
        const char* Name;
        // The suffix goes to the files that leave on their own. With Pack and PackReport set, the
        // report keeps its plain name and the package takes the suffix; a screenshot outside the
        // package takes it as well. Without Pack the package name stays plain.
        bool Pack, PackReport, PackScreenshot, AddComputer, AddDate;
        std::u16string Computer, Time;
        const char* Report;  // names relative to the run folder
        const char* Zip;
        const char* Screenshot;
    };
    const Case cases[] = {
        {"plain names", false, false, false, false, false, u"", u"", "BugReport.el", "BugReport.elp",
         "BugReport.png"},
        {"odd computer name on loose files", false, false, false, true, false, u"..\\a:b/c*?\"<>|", u"",
         "BugReport_.._a_b_c______.el", "BugReport.elp", "BugReport_.._a_b_c______.png"},
        {"a name of dots only", false, false, false, true, false, u"..", u"", "BugReport___.el", "BugReport.elp",
         "BugReport___.png"},
        {"a variable cannot bring a separator", false, false, false, true, false, u"%_ExceptMsg%", u"",
         "BugReport_Access violation at 0..el", "BugReport.elp", "BugReport_Access violation at 0..png"},
        {"packed files keep plain names, the package takes the suffix", true, true, false, true, false, u"PC:1",
         u"", "BugReport.el", "BugReport_PC_1.elp", "BugReport_PC_1.png"},
        {"a date that reads", true, true, true, false, true, u"", u"13.12.2026 10:11:12", "BugReport.el",
         "BugReport_20261213101112.elp", "BugReport.png"},
        {"a text that is no date takes now", false, false, false, false, true, u"", u"yesterday",
         "BugReport_20261213070809.el", "BugReport.elp", "BugReport_20261213070809.png"},
        {"computer then date", false, false, false, true, true, u"PC", u"", "BugReport_PC_20261213070809.el",
         "BugReport.elp", "BugReport_PC_20261213070809.png"},
    };
    for (const Case& c : cases) {
        Options().SetBool(u"sndPack", c.Pack);
        Options().SetBool(u"sndPackReport", c.PackReport);
        Options().SetBool(u"sndPackScreenshot", c.PackScreenshot);
        Options().SetBool(u"sndAddComputerNameInFileName", c.AddComputer);
        Options().SetBool(u"sndAddDateInFileName", c.AddDate);
        Options().SetString(u"OverrideComputerName", c.Computer);
        Options().SetNamedString(u"_ExceptionTime", c.Time);
        auto dialog = MakeDialog();
        dialog->PrepareFileNames();
        // The folder text ends with its separator, so it can be put straight before a name, and
        // the search below can start right behind it. A backslash found from there on would mean a
        // name that reaches into another folder.
        const std::string folder = Utf16ToUtf8(dialog->TempDir());
        EXPECT_EQ(Utf16ToUtf8(dialog->BugReportFileName()), folder + c.Report) << c.Name;
        EXPECT_EQ(Utf16ToUtf8(dialog->ZIPFileName()), folder + c.Zip) << c.Name;
        EXPECT_EQ(Utf16ToUtf8(dialog->ScreenshotFileName()), folder + c.Screenshot) << c.Name;
        for (const std::u16string* name : {&dialog->BugReportFileName(), &dialog->ZIPFileName(),
                                           &dialog->ScreenshotFileName(), &dialog->MiniDumpFileName(),
                                           &dialog->XMLFileName(), &dialog->HTMLPageFileName()})
            EXPECT_EQ(name->find(u'\\', dialog->TempDir().size()), std::u16string::npos) << c.Name;
        // The copy in Documents never has a suffix.
        EXPECT_EQ(Utf16ToUtf8(dialog->ZIPFileNameCopy()), "C:\\Users\\tester\\Documents\\BugReport.elp") << c.Name;
    }
}

TEST_F(DialogRun, TheBugIDSuffixIsTheExceptionsID) {
    Options().SetBool(u"sndAddBugIDInFileName", true);
    auto dialog = MakeDialog();
    dialog->PrepareFileNames();
    EXPECT_EQ(dialog->BugReportFileName(), dialog->TempDir() + u"BugReport_" + BugID() + u".el");
}

// ---- the whole run ----

TEST_F(DialogRun, ARunLogsSendsTheLooseReportAndMarksItSent) {
    Options().SetBool(u"PresaveReport", true);
    Options().SetString(u"OverrideComputerName", u"STUDIO-PC");
    gSendAnswer.SendResult = kSendOK;
    auto dialog = MakeDialog();
    const TResponse response = dialog->Execute();
    EXPECT_EQ(response.SendResult, kSendOK);
    // Pre-save, show, final save, send.
    EXPECT_EQ(gActions, (std::vector<int>{2, 3, 0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(System.LogEntries.size(), 1u);  // the pre-saved copy was replaced
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.7", 0)), Utf16ToUtf8(BugID()));
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), "1");
    // Each write to the log was made under its lock, and each lock taken was given back by the end
    // of the run.
    EXPECT_EQ(System.UnlockedLogWrites, 0);
    EXPECT_EQ(System.LockDepth, 0);
    // The report went as a UTF-8 file with its mark, ending in three line breaks.
    // The loose report and the screenshot, nothing packed.
    EXPECT_EQ(gSentFiles, (std::vector<std::u16string>{dialog->BugReportFileName(), dialog->ScreenshotFileName()}));
    const std::string& bytes = System.Files.at(gSentFiles[0]);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(bytes.substr(bytes.size() - 6), "\r\n\r\n\r\n");
    // In the order of SendMessage. The version appears twice, once as that of the bug and once as
    // that of the program, and the empty last value is the steps to reproduce, which nobody
    // entered here.
    const std::vector<std::u16string> values = {u"1.2.3.4", BugID(), Info->BugIDSource(), u"Access violation at 0.",
                                                Info->ExceptionClass(), u"1.2.3.4", u"STUDIO-PC", u"19045",
                                                u"Microsoft Windows 10 (64 bit)", u"Windows x86-64",
                                                Options().GetString(u"OverrideUserEMail"), u""};
    EXPECT_EQ(gSentValues, values);
    // The sender's message is the report as it was built. The sent mark is set in the log
    // afterwards and so cannot be in it.
    EXPECT_EQ(Options().GetNamedString(u"_Message"), FixtureLogReport(BugID()));
    EXPECT_EQ(System.SendDialogs, std::vector<std::u16string>{u"silent"});
    EXPECT_TRUE(System.ExitCodes.empty());
}

TEST_F(DialogRun, TheTestHostsReleaseSendsWithoutABugIDSource) {
    gSendAnswer.SendResult = kSendOK;
    auto dialog = MakeDialog();
    SelectReleaseProfile(kTestHostRelease);
    const TResponse response = dialog->Execute();
    // The profile holds for the whole program. It is put back before the checks, because a failing
    // ASSERT leaves the test at once and later tests would then run under the wrong one.
    SelectReleaseProfile(kConverterRelease);
    EXPECT_EQ(response.SendResult, kSendOK);
    ASSERT_EQ(gSends, 1);
    ASSERT_GE(gSentValues.size(), 3u);
    EXPECT_EQ(Utf16ToUtf8(gSentValues[1]), Utf16ToUtf8(BugID()));
    // The exception has a source for its bug id; the macro that would carry it is not set.
    EXPECT_FALSE(Info->BugIDSource().empty());
    EXPECT_EQ(Utf16ToUtf8(gSentValues[2]), "");
    EXPECT_EQ(Utf16ToUtf8(Options().GetNamedString(u"_BugIDSource")), "");
}

// Once a sender is done the report is out of the run's hands: no pump runs
// the program's code (which may end the program) before the log says so.
TEST_F(DialogRun, NoPumpRunsBetweenASendersEndAndTheReportsMark) {
    gSendAnswer.SendResult = kSendOK;
    // Reads the counter of this test's system. SetUp empties the function again, so the captured
    // this is not called by a later test.
    gPumpCount = [this] { return System.Pumps; };
    auto dialog = MakeDialog();
    EXPECT_EQ(dialog->Execute().SendResult, kSendOK);
    EXPECT_EQ(gPumpsAfterDone, 0);
    ASSERT_EQ(System.LogEntries.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), "1");
}

TEST_F(DialogRun, WithoutSendersNothingIsWrittenOrSentAndTheReportIsMarkedNotSent) {
    Options().SetString(u"SenderClasses", u"");
    auto dialog = MakeDialog();
    EXPECT_EQ(dialog->Execute().SendResult, kSendOK);
    // Show and save as usual, then 6 instead of 4 and 5. The result is still kSendOK, so a caller
    // cannot tell from it alone that a report went out.
    EXPECT_EQ(gActions, (std::vector<int>{0, 1, 2, 3, 6}));
    EXPECT_EQ(gSends, 0);
    EXPECT_TRUE(System.Files.empty());
    ASSERT_EQ(System.LogEntries.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), "0");
}

// Both rows end with three entries by different ways. With a pre-save the log grows to older,
// ours, foreign; the final save removes ours from the middle and appends it, leaving older,
// foreign, ours. With the pre-save vetoed it holds older and foreign, and the final save only
// appends. Replacing by bug id alone would have hit the older report instead.
TEST_F(DialogRun, TheFinalSaveReplacesOnlyTheCopyThisRunPreSaved) {
    struct Case {
        const char* Name;
        bool VetoPreSave;
        std::size_t Entries;  // after the run
    };
    const Case cases[] = {
        // Older report of the same bug, another thread's report, then ours.
        {"pre-saved copy replaced although another report came after it", false, 3},
        // The pre-save wrote nothing: the older report of the bug stays.
        {"vetoed pre-save removes nothing", true, 3},
    };
    for (const Case& c : cases) {
        gActions.clear();
        System.LogEntries = {FixtureLogReport(BugID(), u"1", u"1")};
        Options().SetBool(u"PresaveReport", true);
        Options().SetString(u"SenderClasses", u"");
        int saves = 0;
        auto dialog = MakeDialog();
        dialog->OnShow = [&](TTestDialog&, TResponse&) {
            System.LogEntries.push_back(FixtureLogReport(u"0BAD0BAD"));
            // The final save uses the same action number as the pre-save, so the veto is lifted
            // while the dialog shows, which is between the two.
            gVetoes.clear();
        };
        gVetoes = c.VetoPreSave ? std::set<int>{2} : std::set<int>{};
        dialog->Execute();
        saves = System.LogSaves;
        ASSERT_EQ(System.LogEntries.size(), c.Entries) << c.Name;
        EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.7", 0)), Utf16ToUtf8(BugID())) << c.Name;
        EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), "1") << c.Name;  // the older report, untouched
        EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.7", 1)), "0BAD0BAD") << c.Name;
        EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.7", 2)), Utf16ToUtf8(BugID())) << c.Name;
        // No sender is set in this test, so the new report stays unmarked; the "1" of the first
        // entry can only be its own.
        EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 2)), "0") << c.Name;
        EXPECT_GT(saves, 0) << c.Name;
        System.LogSaves = 0;
    }
}

// Two entries have this bug id, with counts 1 and 4. The search ends at the newest, so entry 2
// goes from 4 to 5 and takes the sent mark, while entry 0 keeps its count and its mark. No entry
// is added.
TEST_F(DialogRun, ADuplicateCountsAndIsMarkedOnTheNewestMatchingReport) {
    Options().SetBool(u"loNoDuplicateErrors", true);
    gSendAnswer.SendResult = kSendOK;
    System.LogEntries = {FixtureLogReport(BugID(), u"1"), FixtureLogReport(u"0BAD0BAD"), FixtureLogReport(BugID(), u"4")};
    auto dialog = MakeDialog();
    EXPECT_EQ(dialog->Execute().SendResult, kSendOK);
    EXPECT_TRUE(dialog->IsDuplicate());
    ASSERT_EQ(System.LogEntries.size(), 3u);
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.8", 2)), "5");
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 2)), "1");
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.8", 0)), "1");
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), "0");
    EXPECT_EQ(gSends, 1);
}

TEST_F(DialogRun, ADuplicateAlreadySentIsCountedButNotSentAgain) {
    Options().SetBool(u"loNoDuplicateErrors", true);
    // Sent already and with a count that is not a number. The count is taken as 1 and raised to 2,
    // and the mark keeps the run from sending, which shows as action 6 at the end.
    System.LogEntries = {FixtureLogReport(BugID(), u"x", u"1")};
    auto dialog = MakeDialog();
    dialog->Execute();
    EXPECT_EQ(gSends, 0);
    EXPECT_EQ(gActions.back(), 6);
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.8", 0)), "2");  // a count that is no number counts as 1
}

TEST_F(DialogRun, AFailedSendKeepsTheReportOnTheClipboardAndThePackageInDocuments) {
    Options().SetBool(u"boCopyLogInCaseOfError", true);
    Options().SetBool(u"boSaveCompressedCopyInCaseOfError", true);
    Options().SetBool(u"sndShowFailureMsg", true);
    gSendAnswer.SendResult = kSendFailed;
    gSendAnswer.ErrorMessage = u"<a href=\"file:///C:/Windows/evil.exe\">details</a>";
    auto dialog = MakeDialog();
    // The package of the run (the recording system packs nothing itself).
    dialog->OnShow = [this](TTestDialog& d, TResponse&) { System.Files[d.ZIPFileName()] = "PK"; };
    const TResponse response = dialog->Execute();
    EXPECT_EQ(response.SendResult, kSendFailed);
    EXPECT_EQ(System.Clipboard, std::vector<std::u16string>{FixtureLogReport(BugID())});
    // The package is moved, not copied: its source is the name in the run folder and its target
    // the plain name in Documents.
    ASSERT_EQ(System.Moves.size(), 1u);
    EXPECT_EQ(System.Moves[0].first, dialog->ZIPFileName());
    EXPECT_EQ(Utf16ToUtf8(System.Moves[0].second), "C:\\Users\\tester\\Documents\\BugReport.elp");
    EXPECT_EQ(System.Files.count(u"C:\\Users\\tester\\Documents\\BugReport.elp"), 1u);
    // The answer is no web address: it is shown, never opened.
    EXPECT_TRUE(System.Opened.empty());
    ASSERT_EQ(System.Boxes.size(), 1u);
    // It says that the report was not sent, the sender's text, and where the
    // package is.
    EXPECT_EQ(Utf16ToUtf8(System.Boxes[0].Text),
              "The bug report wasn't sent: " + Utf16ToUtf8(gSendAnswer.ErrorMessage) +
                  "\r\nIts package was kept as C:\\Users\\tester\\Documents\\BugReport.elp.");
    EXPECT_EQ(System.Boxes[0].Flags & 0xF0u, 0x10u);
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), "0");
}

TEST_F(DialogRun, AnEarlierCopyInDocumentsStaysAndTheNewPackageTakesAFreeName) {
    Options().SetBool(u"boSaveCompressedCopyInCaseOfError", true);
    gSendAnswer.SendResult = kSendFailed;
    const std::u16string documents = System.Documents;
    struct Case {
        const char* Name;
        std::vector<std::u16string> Before;  // copies in Documents before the run
        std::u16string Kept;                 // where this run's package went ("": nowhere)
    };
    std::vector<std::u16string> full;
    full.push_back(documents + u"BugReport.elp");
    // Together with the plain name these are 99 names, from BugReport.elp to BugReport_99.elp.
    // With all of them taken the run gives up and reports a shortfall; no earlier copy is
    // overwritten.
    for (int n = 2; n < 100; ++n) full.push_back(documents + u"BugReport_" + Utf8ToUtf16(std::to_string(n)) + u".elp");
    const Case cases[] = {
        {"Documents empty", {}, documents + u"BugReport.elp"},
        {"one earlier copy", {documents + u"BugReport.elp"}, documents + u"BugReport_2.elp"},
        {"two earlier copies", {documents + u"BugReport.elp", documents + u"BugReport_2.elp"},
         documents + u"BugReport_3.elp"},
        {"every name taken", full, u""},
    };
    for (const Case& c : cases) {
        System.Files.clear();
        System.Boxes.clear();
        // The log is emptied for each row, so that entry 0 is the report of this row's run.
        System.LogEntries.clear();
        for (const std::u16string& name : c.Before) System.Files[name] = "OLD";
        auto dialog = MakeDialog();
        dialog->OnShow = [this](TTestDialog& d, TResponse&) { System.Files[d.ZIPFileName()] = "PK"; };
        dialog->Execute();
        for (const std::u16string& name : c.Before) EXPECT_EQ(System.Files.at(name), "OLD") << c.Name;
        if (c.Kept.empty()) {
            // Told, and noted with the report.
            ASSERT_EQ(dialog->Shortfalls().size(), 1u) << c.Name;
            EXPECT_EQ(Utf16ToUtf8(dialog->Shortfalls()[0]), "The package could not be kept in " +
                                                                 Utf16ToUtf8(documents) + ".")
                << c.Name;
            // Searched for and not compared, since the item also carries the note about the failed
            // send.
            EXPECT_NE(LogItem(u"2.10", 0).find(dialog->Shortfalls()[0]), std::u16string::npos) << c.Name;
        } else {
            EXPECT_EQ(System.Files.count(c.Kept), 1u) << c.Name;
            EXPECT_EQ(System.Files[c.Kept], "PK") << c.Name;
            EXPECT_TRUE(dialog->Shortfalls().empty()) << c.Name;
        }
    }
}

// What the run could not make as asked: nothing leaves weaker than asked
// without a word; the user is told when failures are to be shown, and the
// report's entry in the log notes it in any case.
TEST_F(DialogRun, WhatCannotBeMadeAsAskedIsToldAndNotedWithTheReport) {
    TFakeOptionsEnvironment environment;
    const std::u16string password =
        u"The bug report wasn't sent: the password kept for its package cannot be read (it is not sealed for this "
        u"user, or it is damaged), and the package is not made without it.";
    const std::u16string noDump = u"The minidump could not be made: no debug-help library";
    const std::u16string noShot = u"The screenshot could not be taken.";
    const std::u16string shotNotSaved =
        u"The screenshot could not be saved: Not enough storage is available to process this command.";
    const std::u16string notFound = u"The system cannot find the file specified.";
    const std::u16string notSent = u"The bug report wasn't sent: " + notFound;
    BuildMessageTable();
    std::u16string failureLine = Options().GetCustomizedText(mtSend_FailureMsg);
    // The message has a line break, and a note in the log takes one line, so the break is expected
    // as a single blank.
    failureLine.replace(failureLine.find(u"\r\n"), 2, u" ");
    struct Case {
        const char* Name;
        bool KeptPasswordUnreadable, MiniDumpWorks, ScreenshotTaken, ScreenshotSaves;
        // What the sender would answer. It can differ from Result: with an unreadable password the
        // sender is never asked, so kSendOK here still ends in kSendFailed with no sends.
        std::int32_t SendAnswer;
        std::u16string SendError;
        bool ShowFailure;
        std::int32_t Result;
        int Sends;
        // A failed send and a shortfall get a box each, the send first. In the note the same two
        // texts stand in the same order with a blank between them.
        std::vector<std::u16string> Boxes;  // texts of the boxes shown, in order
        std::u16string Note;                // item 2.10 of the report in the log
        const char* Sent;                   // item 2.11
    };
    const Case cases[] = {
        {"an unreadable kept password, told", true, true, true, true, kSendOK, u"", true, kSendFailed, 0,
         {password}, password, "0"},
        {"an unreadable kept password, noted", true, true, true, true, kSendOK, u"", false, kSendFailed, 0, {},
         password, "0"},
        {"no minidump, told", false, false, true, true, kSendOK, u"", true, kSendOK, 1, {noDump}, noDump, "1"},
        {"no screenshot, noted", false, true, false, true, kSendOK, u"", false, kSendOK, 1, {}, noShot, "1"},
        {"a screenshot not saved, told", false, true, true, false, kSendOK, u"", true, kSendOK, 1, {shotNotSaved},
         shotNotSaved, "1"},
        {"a failed send and no minidump, told", false, false, true, true, kSendFailed, notFound, true,
         kSendFailed, 1, {notSent, noDump}, notSent + u" " + noDump, "0"},
        {"a failed send, noted", false, true, true, true, kSendFailed, notFound, false, kSendFailed, 1, {},
         notSent, "0"},
        {"a failed send without a text: the failure message, on one line", false, true, true, true, kSendFailed,
         u"", false, kSendFailed, 1, {}, failureLine, "0"},
        {"everything made", false, true, true, true, kSendOK, u"", true, kSendOK, 1, {}, u"", "1"},
    };
    for (const Case& c : cases) {
        System.Files.clear();
        System.Boxes.clear();
        System.LogEntries.clear();
        gSends = 0;
        gSentFiles.clear();
        environment.Unreadable.clear();
        if (c.KeptPasswordUnreadable) environment.Unreadable.insert(u"ZipPassword");
        System.MiniDumpWorks = c.MiniDumpWorks;
        // With 0 as the next shot the system has no picture to give, and the run notes that none
        // could be taken.
        System.NextShot = c.ScreenshotTaken ? 0x5000 : 0;
        System.ScreenshotSaveFails = !c.ScreenshotSaves;
        // Packing is on only in the rows with the unreadable password, the one case that needs it;
        // the other rows send loose files.
        Options().SetBool(u"sndPack", c.KeptPasswordUnreadable);
        Options().SetBool(u"MiniDumpCreate", true);
        Options().SetBool(u"sndShowFailureMsg", c.ShowFailure);
        gSendAnswer = TResponse();
        gSendAnswer.SendResult = c.SendAnswer;
        gSendAnswer.ErrorMessage = UnicodeString(c.SendError);

        auto dialog = MakeDialog();
        const TResponse response = dialog->Execute();
        EXPECT_EQ(response.SendResult, c.Result) << c.Name;
        EXPECT_EQ(gSends, c.Sends) << c.Name;
        std::vector<std::u16string> boxes;
        for (const auto& box : System.Boxes) boxes.push_back(box.Text);
        EXPECT_EQ(boxes, c.Boxes) << c.Name;
        ASSERT_EQ(System.LogEntries.size(), 1u) << c.Name;
        EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.10", 0)), Utf16ToUtf8(c.Note)) << c.Name;
        EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), c.Sent) << c.Name;
        // What could not be made is noted in the report that is sent, not
        // only in the log (which a successful send may delete).
        if (c.Sends > 0) {
            TLogFile sent;
            // The sent text is read back as a log of one entry. Its item 2.10 has the shortfalls
            // but not a failed send, which was not known yet when the report went out. For the row
            // with both, the log says the report was not sent and names the minidump, while the
            // sent report names the minidump only.
            sent.Append(gSentMessage, 1);
            std::u16string shortfalls;
            for (const std::u16string& shortfall : dialog->Shortfalls())
                shortfalls += (shortfalls.empty() ? u"" : u" ") + shortfall;
            EXPECT_EQ(Utf16ToUtf8(sent.GetItemValue(u"2.10", 0)), Utf16ToUtf8(shortfalls)) << c.Name;
        }
        // Nothing cut off or unmade travels, and a refused package leaves no
        // file behind at all.
        for (const std::u16string& file : gSentFiles) EXPECT_EQ(System.Files.count(file), 1u) << c.Name;
        // The minidump file exists just when it could be made and the run did not stop at the
        // password.
        EXPECT_EQ(System.Files.count(dialog->MiniDumpFileName()), c.MiniDumpWorks && !c.KeptPasswordUnreadable ? 1u : 0u)
            << c.Name;
        if (c.KeptPasswordUnreadable) {
            EXPECT_TRUE(System.Files.empty()) << c.Name;
        }
    }
    System.NextShot = 0x5000;
}

TEST_F(DialogRun, TheOutcomeIsToldByResultAndOptions) {
    struct Case {
        const char* Name;
        std::int32_t Result;
        std::u16string Success, Error;
        bool ShowSuccess, ClosedOnly, ShowFailure;
        // Box and Open exclude each other in these rows. An answer that is a web address, or an
        // anchor to one, is opened in place of the box; an anchor to a program on the disk is
        // shown as text. The sender's own text gets the words about the unsent report before it
        // and loses its trailing line end.
        std::u16string Box;   // text of the one box, or empty for none
        std::u16string Open;  // the address opened, or empty
    };
    BuildMessageTable();
    TEmberModuleOptions& o = Options();
    const std::u16string successText = o.GetCustomizedText(mtSend_SuccessMsg);
    const std::u16string closedText = o.GetCustomizedText(mtSend_BugClosedMsg);
    const std::u16string failureText = o.GetCustomizedText(mtSend_FailureMsg);
    const Case cases[] = {
        {"cancelled says nothing", kSendCancelled, u"", u"", true, false, true, u"", u""},
        {"plain success", kSendOK, u"", u"", true, false, false, successText, u""},
        {"success only told for closed bugs", kSendOK, u"", u"", true, true, false, u"", u""},
        {"closed bug, default text", kSendOKBugClosed, u"", u"", true, true, false, closedText, u""},
        {"closed bug with its page", kSendOKBugClosed, u"https://bugs.example.org/7", u"", true, false, false, u"",
         u"https://bugs.example.org/7"},
        {"failure, default text", kSendFailed, u"", u"", false, false, true, failureText, u""},
        {"failure with an anchor to a web page", kSendFailed, u"",
         u"<a href=\"http://example.org/help\">help</a>", false, false, true, u"", u"http://example.org/help"},
        {"failure pointing at a program", kSendFailed, u"", u"<a href=\"C:\\evil.exe\">run</a>", false, false,
         true, u"The bug report wasn't sent: <a href=\"C:\\evil.exe\">run</a>", u""},
        {"failure with the system's text", kSendFailed, u"", u"Invalid name.\r\n", false, false, true,
         u"The bug report wasn't sent: Invalid name.", u""},
        {"failure not told", kSendFailed, u"", u"x", false, false, false, u"", u""},
    };
    // One dialog serves all rows, since ShowSendResult is called directly and no run is needed.
    // Boxes and opened addresses are cleared per row instead.
    auto dialog = MakeDialog();
    for (const Case& c : cases) {
        System.Boxes.clear();
        System.Opened.clear();
        o.SetBool(u"sndShowSuccessMsg", c.ShowSuccess);
        o.SetBool(u"sndShowSuccessBugClosedOnlyMsg", c.ClosedOnly);
        o.SetBool(u"sndShowFailureMsg", c.ShowFailure);
        TResponse response;
        response.SendResult = c.Result;
        response.SuccessMessage = UnicodeString(c.Success);
        response.ErrorMessage = UnicodeString(c.Error);
        dialog->ShowSendResult(response);
        if (c.Box.empty()) {
            EXPECT_TRUE(System.Boxes.empty()) << c.Name;
        } else {
            ASSERT_EQ(System.Boxes.size(), 1u) << c.Name;
            EXPECT_EQ(System.Boxes[0].Text, c.Box) << c.Name;
            EXPECT_EQ(System.Boxes[0].Caption, o.GetCustomizedText(mtInformationMsgCaption)) << c.Name;
        }
        EXPECT_EQ(System.Opened, c.Open.empty() ? std::vector<std::u16string>{}
                                                : std::vector<std::u16string>{c.Open})
            << c.Name;
    }
}

TEST_F(DialogRun, ADialogThatHandsOverSavesAndSendsNothingAndTheNextDoesNotPreSave) {
    Options().SetBool(u"PresaveReport", true);
    auto first = MakeDialog();
    first->OnShow = [](TTestDialog& d, TResponse& r) {
        d.SwitchToDetailedDialog();
        // The switch puts its result into the dialog's own response. The handler has to carry it
        // over into the one it was given, from which the run learns that the dialog was handed
        // over.
        r.SendResult = d.Response().SendResult;
    };
    EXPECT_EQ(first->Execute().SendResult, kSendNotHandled);
    EXPECT_EQ(System.LogSaves, 1);  // the pre-save only
    EXPECT_EQ(gSends, 0);
    first.reset();

    // Tells the second dialog that a first one went before it. It then skips the pre-save, and its
    // final save replaces the copy the first one left, which is why a single entry remains.
    Options().SetNamedBool(u"_Restarted", true);
    gSendAnswer.SendResult = kSendOK;
    auto second = MakeDialog();
    EXPECT_EQ(second->Execute().SendResult, kSendOK);
    // The counter goes on from the first dialog: 1 for the pre-save, then 2 more. A second
    // pre-save would make it 4.
    EXPECT_EQ(System.LogSaves, 3);  // the final save and the sent mark
    ASSERT_EQ(System.LogEntries.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(LogItem(u"2.11", 0)), "1");
    EXPECT_EQ(System.Shots.size(), 1u);  // taken by the first dialog only
}

TEST_F(DialogRun, AFailureInsideTheRunIsAnsweredAndTheStateRestored) {
    auto dialog = MakeDialog();
    // Thrown in the middle of the run. Execute does not let it out but turns it into a failed
    // response with code 31 and the exception's message, and sends nothing.
    dialog->OnShow = [](TTestDialog&, TResponse&) { throw EConvertError(u"Bad answer."); };
    System.Foreground = 0x2020;
    const TResponse response = dialog->Execute();
    EXPECT_EQ(response.SendResult, kSendFailed);
    EXPECT_EQ(response.ErrorCode, 31);
    EXPECT_EQ(Utf16ToUtf8(response.ErrorMessage), "Bad answer.");
    ASSERT_FALSE(System.SetForegrounds.empty());
    // The window that was in front before the run must be the last one brought forward, also when
    // the run fails.
    EXPECT_EQ(System.SetForegrounds.back(), 0x2020u);
    EXPECT_EQ(gSends, 0);
}

TEST_F(DialogRun, TheProgramEndsOrRestartsAsAskedWithTheExceptionCode) {
    struct Case {
        const char* Name;
        TTerminateBtnOperation Operation;
        // The exception's own code becomes the exit code of the program. A code of 0 would read as
        // success to whoever started it, so 31 takes its place.
        std::uint32_t Code;
        bool VetoRestart;
        std::size_t Restarts;
        std::uint32_t ExitCode;
        std::vector<int> EndActions;
    };
    const Case cases[] = {
        {"terminate", tbTerminate, 0xC0000005u, false, 0, 0xC0000005u, {7}},
        {"code 0 ends with 31", tbTerminate, 0, false, 0, 31, {7}},
        {"restart", tbRestart, 0xE0000001u, false, 1, 0xE0000001u, {8}},
        {"a vetoed restart terminates instead", tbRestart, 0xE0000001u, true, 0, 0xE0000001u, {8, 7}},
    };
    SetDialogStartupFolder(u"C:\\Programs\\Midlark");
    for (const Case& c : cases) {
        System.ExitCodes.clear();
        System.Restarts.clear();
        gActions.clear();
        gVetoes = c.VetoRestart ? std::set<int>{8} : std::set<int>{};
        Options().SetString(u"SenderClasses", u"");
        Options().SetInt(u"TerminateBtnOperation", c.Operation);
        TExceptionRecordCopy record{};
        // The other fields of the record stay zero. It is a local of this row, and the exception
        // data only points to it.
        record.ExceptionCode = c.Code;
        TExceptionData data;
        data.ExceptionType = u"EExternalException";
        data.ExceptionRecord = &record;
        auto info = TEmberExceptionInfo::Create(data, false, Stack.get());
        // Takes over the fixture's options, so that the settings of this row also hold for the new
        // exception.
        info->Options().Assign(&Options());
        TFixtureBuilder builder(info.get());
        auto dialog = TBaseDialog::Create<TTestDialog>(info.get(), &builder);
        dialog->OnShow = [](TTestDialog& d, TResponse&) { d.SetTerminateApplication(true); };
        // The recording system throws TEnded where a real one would end the process, so Execute
        // does not return here.
        EXPECT_THROW(dialog->Execute(), TRecordingDialogSystem::TEnded) << c.Name;
        EXPECT_EQ(System.ExitCodes, std::vector<std::uint32_t>{c.ExitCode}) << c.Name;
        EXPECT_EQ(System.Restarts.size(), c.Restarts) << c.Name;
        if (c.Restarts > 0) {
            EXPECT_EQ(Utf16ToUtf8(System.Restarts[0]), "C:\\Programs\\Midlark\\") << c.Name;
        }
        // Only the end of the list counts; showing and saving come before it. A vetoed restart
        // leaves 8 and then 7, because the restart is asked first and the termination follows in
        // its place.
        const std::vector<int> tail(gActions.end() - static_cast<std::ptrdiff_t>(c.EndActions.size()),
                                    gActions.end());
        EXPECT_EQ(tail, c.EndActions) << c.Name;
    }
    EXPECT_GT(System.LeakStops, 0);
    // The folder is kept outside the fixture and has to be emptied by hand.
    SetDialogStartupFolder(u"");
}

// Another thread may have to end the process while the run still sends (a
// stack overflow's report past its bound): the end the run would make is
// noted before the dialog shows (the automatic-crash rule) and again once
// the user answered, and taken back when the run ends without ending the
// program.
TEST_F(DialogRun, TheEndTheRunWouldMakeIsNotedBeforeItSends) {
    struct Case {
        const char* Name;
        TTerminateBtnOperation Operation, AutoCrash;
        bool Answer;  // the user asks to end or restart the program
        // The first end noted comes from the automatic-crash rule alone, before anyone answered.
        // In the first row it is "end", although the button is set to restart, and becomes the
        // restart once the user asked for it. For an automatic crash its own operation counts from
        // the start, whatever the button says.
        const char16_t* NotedFirst;
        const char16_t* NotedAtSend;
        bool Ends;
    };
    const Case cases[] = {
        {"the user asks for a restart", tbRestart, tbNone, true, u"end", u"restart C:\\Programs\\Midlark\\", true},
        {"the user asks to end", tbTerminate, tbNone, true, u"end", u"end", true},
        {"the user keeps the program", tbRestart, tbNone, false, u"end", u"end", false},
        {"an automatic crash that restarts", tbTerminate, tbRestart, false, u"restart C:\\Programs\\Midlark\\",
         u"restart C:\\Programs\\Midlark\\", true},
        {"an automatic crash that ends", tbRestart, tbTerminate, true, u"end", u"end", true},
    };
    SetDialogStartupFolder(u"C:\\Programs\\Midlark");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        System.NotedEnds.clear();
        gSends = 0;
        gNotedAtSend.clear();
        Options().SetInt(u"TerminateBtnOperation", c.Operation);
        Options().SetInt(u"AutoCrashOperation", c.AutoCrash);
        // The text marks the exception as an automatic crash; an empty one leaves
        // AutoCrashOperation without effect.
        Options().SetNamedString(u"_AutoCrash", c.AutoCrash != tbNone ? u"1" : u"");
        TExceptionData data;
        data.ExceptionType = u"EAccessViolation";
        auto info = TEmberExceptionInfo::Create(data, false, Stack.get());
        info->Options().Assign(&Options());
        TFixtureBuilder builder(info.get());
        auto dialog = TBaseDialog::Create<TTestDialog>(info.get(), &builder);
        const bool answer = c.Answer;
        dialog->OnShow = [answer](TTestDialog& d, TResponse&) { d.SetTerminateApplication(answer); };
        if (c.Ends) {
            EXPECT_THROW(dialog->Execute(), TRecordingDialogSystem::TEnded);
        } else {
            EXPECT_NO_THROW(dialog->Execute());
            ASSERT_FALSE(System.NotedEnds.empty());
            // A run that returns must leave a plain "end" as the last note, or a later end of the
            // process could still follow this run's wishes.
            EXPECT_EQ(Utf16ToUtf8(System.NotedEnds.back()), "end");
        }
        ASSERT_FALSE(System.NotedEnds.empty());
        EXPECT_EQ(Utf16ToUtf8(System.NotedEnds.front()), Utf16ToUtf8(c.NotedFirst));
        EXPECT_EQ(gSends, 1);
        // Taken by the sender while it ran, so it shows what another thread would have found at
        // that moment and not what was noted later.
        EXPECT_EQ(Utf16ToUtf8(gNotedAtSend), Utf16ToUtf8(c.NotedAtSend));
    }
    SetDialogStartupFolder(u"");
}

TEST_F(DialogRun, AnAutoCrashTakesTheAutoCrashOperation) {
    Options().SetString(u"SenderClasses", u"");
    Options().SetInt(u"AutoCrashOperation", tbTerminate);
    Options().SetInt(u"TerminateBtnOperation", tbRestart);
    Options().SetNamedString(u"_AutoCrash", u"1");
    // No OnShow is set, so nobody asks for the end. The program ends all the same, by the
    // automatic operation.
    auto dialog = MakeDialog();
    EXPECT_THROW(dialog->Execute(), TRecordingDialogSystem::TEnded);
    EXPECT_TRUE(System.Restarts.empty());
    EXPECT_EQ(System.ExitCodes.size(), 1u);
    // The automatic operation is written over the button's own, tbRestart before the run, so
    // whatever reads that option later finds the operation that was carried out.
    EXPECT_EQ(Options().GetInt(u"TerminateBtnOperation"), tbTerminate);
}

}  // namespace
}  // namespace tolvane::errorreport
