// The send loop, the sender base and the sender registry over a recording
// stand-in for the system.
#include <gtest/gtest.h>

#include "EClassesBase.h"
#include "ESendMailShell.h"
#include "EStrConsts.h"
#include "SendFakeSystem.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TFakeSenderSystem;

namespace {

// The send loop gets its senders from the registered factories, so a test holds no sender object
// to question. The run is read back from this list instead.
std::vector<std::string> gRuns;  // the test senders that ran, in order

// A sender that answers a fixed result and records that it ran.
template <std::int32_t Result, const char16_t* Name>
class TFixedSender : public TELUniversalSender {
public:
    TResponse SendMessage() override {
        gRuns.push_back(Utf16ToUtf8(Name));
        TResponse response;
        response.SendResult = Result;
        response.ErrorMessage = UnicodeString(std::u16string(Name) + u" says so");
        return response;
    }
};

// Named arrays, since a string literal cannot be a template argument, while the address of an
// object with static storage can.
constexpr char16_t kOK[] = u"TTestOK";
constexpr char16_t kClosed[] = u"TTestClosed";
constexpr char16_t kFail[] = u"TTestFail";
constexpr char16_t kFail2[] = u"TTestFail2";

// One descriptor per pair of result and name. It has static storage because the registry hands
// back the address it was given, as the FindSenderClass checks below show, so it must outlive its
// registration.
template <std::int32_t Result, const char16_t* Name>
const TELSenderClass kFixed{Name, []() -> std::unique_ptr<TELUniversalSender> {
                                return std::make_unique<TFixedSender<Result, Name>>();
                            }};

void RegisterTestSenders() {
    RegisterSenderClass(kFixed<kSendOK, kOK>);
    RegisterSenderClass(kFixed<kSendOKBugClosed, kClosed>);
    RegisterSenderClass(kFixed<kSendFailed, kFail>);
    // The second failure answers another result than TTestFail, so a test that expects kSendFailed
    // also proves that the later failure did not replace the first.
    RegisterSenderClass(kFixed<kSendCancelled, kFail2>);
    ESendMailShellStart();
}

class SendLoop : public ::testing::Test {
protected:
    // Once for the suite: the registry outlives the single tests, so registering in SetUp would
    // repeat the registrations for each of them.
    static void SetUpTestSuite() { RegisterTestSenders(); }
    void SetUp() override {
        gRuns.clear();
        gLookups.clear();
        TextTranslationHook = &Translate;
        options = CreateObject<TEmberModuleOptions>();
    }
    void TearDown() override { TextTranslationHook = nullptr; }

    // Returns the text unchanged, so the expected messages can be written out as they stand, and
    // notes each lookup as a sign that the message for an unknown sender was being built.
    static std::u16string Translate(std::u16string_view text) {
        gLookups.emplace_back(text);
        return std::u16string(text);
    }
    static inline std::vector<std::u16string> gLookups;  // unknown names reach the translated text

    TFakeSenderSystem system;
    TOwned<TEmberModuleOptions> options;
};

TEST_F(SendLoop, FirstSuccessWinsElseTheFirstFailure) {
    struct Case {
        const char16_t* classes;
        std::int32_t result;
        std::vector<std::string> runs;
        const char16_t* message;
        bool unknownLookedUp;
    };
    // A success ends the list, so the blank entry and Unknown in the first row are never reached.
    // With two failures the first is kept: TTestFail;TTestFail2 runs both and answers kSendFailed,
    // not kSendCancelled. kSendOKBugClosed counts as a success and keeps TTestOK from running. A
    // list without any name answers kSendNotRegistered and quotes an empty name.
    const Case cases[] = {
        {u"TTestOK; ;Unknown", kSendOK, {"TTestOK"}, u"TTestOK says so", false},
        {u"Unknown;TTestOK", kSendOK, {"TTestOK"}, u"TTestOK says so", true},
        {u"Unknown1;Unknown2", kSendNotRegistered, {}, u"Sender \"Unknown1\" is unsupported: it wasn't registered", true},
        {u"ttestok", kSendOK, {"TTestOK"}, u"TTestOK says so", false},
        {u"TTestFail;TTestOK;TTestFail2", kSendOK, {"TTestFail", "TTestOK"}, u"TTestOK says so", false},
        {u"TTestFail;TTestFail2", kSendFailed, {"TTestFail", "TTestFail2"}, u"TTestFail says so", false},
        {u"TTestClosed;TTestOK", kSendOKBugClosed, {"TTestClosed"}, u"TTestClosed says so", false},
        {u"", kSendNotRegistered, {}, u"Sender \"\" is unsupported: it wasn't registered", true},
        {u" ; ;", kSendNotRegistered, {}, u"Sender \"\" is unsupported: it wasn't registered", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.classes));
        gRuns.clear();
        gLookups.clear();
        options->SetString(u"SenderClasses", c.classes);
        TResponse response;
        // A stale number that the test senders never set. The check for 0 proves that it does not
        // survive the run, even when no sender was found.
        response.IssueID = 77;
        SendBugReportWithSenders(*options, nullptr, response, {});
        EXPECT_EQ(response.SendResult, c.result);
        EXPECT_EQ(std::u16string_view(response.ErrorMessage), std::u16string_view(c.message));
        EXPECT_EQ(response.IssueID, 0);
        EXPECT_EQ(gRuns, c.runs);
        EXPECT_EQ(!gLookups.empty(), c.unknownLookedUp);
    }
}

TEST_F(SendLoop, WithoutStopAtFirstSuccessEverySenderRuns) {
    TStringListLowLevel names;
    names.Add(u"TTestFail");
    names.Add(u"TTestOK");
    names.Add(u"TTestClosed");
    TResponse response;
    SendBySenderList(names, false, *options, response, {}, nullptr);
    EXPECT_EQ(gRuns, (std::vector<std::string>{"TTestFail", "TTestOK", "TTestClosed"}));
    // The first success stays: it replaces the earlier failure of TTestFail, and the later
    // kSendOKBugClosed does not replace it.
    EXPECT_EQ(response.SendResult, kSendOK);
}

TEST_F(SendLoop, TheShellSenderRunsFirstAndTheUnknownNameIsNeverLookedUp) {
    system.Registry[u"HKCR\\mailto\\shell\\open\\command|"] = u"mail.exe %1";
    // The class name is matched without regard to case. The shell sender succeeds with the mailto
    // command planted above, so the loop stops before the blank entry and Unknown, and no text is
    // looked up.
    options->SetString(u"SenderClasses", u"telmailshellsender; ;Unknown");
    TResponse response;
    SendBugReportWithSenders(*options, nullptr, response, {});
    EXPECT_EQ(response.SendResult, kSendOK);
    EXPECT_EQ(system.Started.size(), 1u);
    EXPECT_TRUE(gLookups.empty());
}

// A sender that moves to another folder and then fails hard.
class TWanderingSender : public TELUniversalSender {
public:
    TResponse SendMessage() override {
        SenderSystem().SetCurrentDirectory(u"D:\\elsewhere");
        throw EAbort(u"gone");
    }
};

TEST_F(SendLoop, ConfigureAndSendPutsTheFolderBackEvenWhenTheSenderRaises) {
    TWanderingSender sender;
    TResponse response;
    // The exception must reach the caller and not be turned into a response; the folder is
    // restored on the way out.
    EXPECT_THROW(sender.ConfigureAndSend(*options, nullptr, response, {}), EAbort);
    EXPECT_EQ(system.Folder, u"C:\\start");
}

TEST_F(SendLoop, ConfigureAndSendHandsOverOptionsFilesAndCallbacks) {
    class TProbe : public TELUniversalSender {
    public:
        TResponse SendMessage() override {
            DoProgress(ssConnecting, 30);
            DoProcessMessages();
            // Index 1 is the second file, as the list counts from zero. The variable is answered
            // by the callback, which puts the name in angle brackets.
            Seen = GetMessage() + u"|" + GetBugID() + u"|" + std::u16string(AttachedFiles().Get(1)) + u"|" +
                   GetEnvVariable(u"Anything");
            return {};
        }
        std::u16string Seen;
    } sender;
    options->SetNamedString(u"_Message", u"the report");
    options->SetNamedString(u"_BugID", u"0A0B0C0D");
    TStringListLowLevel files;
    files.Add(u"a.txt");
    files.Add(u"b.png");
    std::vector<std::pair<TSendState, int>> progress;
    int pumps = 0;
    // The callbacks in order: progress, message processing and variable lookup. The first two
    // write to locals of the test by reference, so they may only be called while those are alive.
    TSendCallbacks callbacks{[&](TSendState s, int p) { progress.emplace_back(s, p); }, [&] { ++pumps; },
                             [](std::u16string_view name) { return u"<" + std::u16string(name) + u">"; }};
    TResponse response;
    sender.ConfigureAndSend(*options, &files, response, callbacks);
    EXPECT_EQ(sender.Seen, u"the report|0A0B0C0D|b.png|<Anything>");
    EXPECT_EQ(progress, (std::vector<std::pair<TSendState, int>>{{ssConnecting, 30}}));
    EXPECT_EQ(pumps, 1);
    // The sender reads its own copy: later changes of the caller's options do not reach it.
    options->SetNamedString(u"_Message", u"changed");
    EXPECT_EQ(sender.GetMessage(), u"the report");
}

TEST_F(SendLoop, VariablesComeFromTheCallbackExceptTheStepsToReproduce) {
    TWanderingSender sender;
    options->SetNamedString(u"_EL_StepsToReproduce", u"click twice");
    options->SetNamedString(u"_BugID", u"DEADBEEF");
    options->SetNamedString(u"_BugType", u"EAccessViolation");
    options->SetNamedString(u"_BugText", u"Access violation");
    sender.SetOptions(*options);
    std::vector<std::u16string> lines;
    sender.SetLogProc([&](std::u16string_view line) { lines.emplace_back(line); });
    struct Case {
        const char16_t* name;
        const char16_t* withCallback;
        const char16_t* withoutCallback;
    };
    // Without a callback the names are read from the options: case and the leading underscore of
    // BugID do not matter, _ExceptType reads _BugType, _ExceptMsg reads _BugText, and an unknown
    // name gives an empty text. With a callback, only the steps to reproduce still come from the
    // options.
    const Case cases[] = {
        {u"_Reproduce", u"click twice", u"click twice"},
        {u"_REPRODUCE", u"click twice", u"click twice"},
        {u"BugID", u"cb:BugID", u"DEADBEEF"},
        {u"_bugid", u"cb:_bugid", u"DEADBEEF"},
        {u"_ExceptType", u"cb:_ExceptType", u"EAccessViolation"},
        {u"_ExceptMsg", u"cb:_ExceptMsg", u"Access violation"},
        {u"Other", u"cb:Other", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        // Drops the callback the previous row left behind, so this first query has only the
        // options to read.
        sender.SetGetEnvVariableProc({});
        lines.clear();
        EXPECT_EQ(sender.GetEnvVariable(c.name), c.withoutCallback);
        EXPECT_EQ(lines, (std::vector<std::u16string>{u"GetEnvVariable('" + std::u16string(c.name) + u"') = '" +
                                                      c.withoutCallback + u"'"}));
        sender.SetGetEnvVariableProc([](std::u16string_view name) { return u"cb:" + std::u16string(name); });
        EXPECT_EQ(sender.GetEnvVariable(c.name), c.withCallback);
    }
}

TEST_F(SendLoop, ExpansionLogCutsLongTextsTo253CharactersAndDots) {
    TWanderingSender sender;
    sender.SetOptions(*options);
    std::vector<std::u16string> lines;
    sender.SetLogProc([&](std::u16string_view line) { lines.emplace_back(line); });
    sender.SetGetEnvVariableProc([](std::u16string_view) { return std::u16string(10, u'v'); });
    const std::u16string exact(256, u'x');
    // The input has 253 characters and is logged whole. Its expansion has 250 + 10 = 260, above
    // the limit of 256, so the log keeps 253 of them, 250 y and 3 v, and adds three dots, 256 in
    // all.
    const std::u16string longer = std::u16string(250, u'y') + u"%A%";
    EXPECT_EQ(sender.ExpandEnvVars(exact), exact);
    EXPECT_EQ(lines.back(), u"ExpandEnvVars('" + exact + u"') = '" + exact + u"'");
    EXPECT_EQ(sender.ExpandEnvVars(longer), std::u16string(250, u'y') + std::u16string(10, u'v'));
    EXPECT_EQ(lines.back(), u"ExpandEnvVars('" + longer + u"') = '" + std::u16string(250, u'y') + u"vvv...'");
    EXPECT_EQ(ShortenForLog(std::u16string(257, u'z')), std::u16string(253, u'z') + u"...");
}

TEST_F(SendLoop, LogLinesReachOnlyAnAttachedDebuggerWithTheClassName) {
    TELMailShellSender sender;
    sender.SetOptions(*options);
    sender.Log(u"quiet");
    EXPECT_TRUE(system.DebugLines.empty());
    system.Debugger = true;
    sender.Log(u"Init");
    EXPECT_EQ(system.DebugLines, (std::vector<std::u16string>{u"TELMailShellSender: Init"}));
}

TEST(SenderRegistry, IgnoresRegistrationsWhileShuttingDownAndIsFreedByTheEndCheck) {
    TFakeSenderSystem system;
    SenderRegistryEndCheck();  // from a fresh registry
    static const TELSenderClass late{u"TLateSender", nullptr};
    LibraryShuttingDown = true;
    // Must leave no trace, neither an entry nor a list; the single block description below
    // confirms the latter.
    RegisterSenderClass(late);
    LibraryShuttingDown = false;
    EXPECT_EQ(FindSenderClass(u"TLateSender"), nullptr);
    RegisterSenderClass(late);
    EXPECT_EQ(FindSenderClass(u"tlatesender"), &late);
    // The list is made by the first registration and described for the leak report.
    ASSERT_EQ(system.BlockInfos.size(), 1u);
    EXPECT_EQ(system.BlockInfos[0].second, "Sender classes");
    // A filled list and its item array stay for the end check as expected leaks.
    SenderRegistryBeginCheck();
    ASSERT_EQ(system.ExpectedLeaks.size(), 2u);
    EXPECT_EQ(system.ExpectedLeaks[0], system.BlockInfos[0].first);
    EXPECT_NE(system.ExpectedLeaks[1], nullptr);
    // The begin check only marks the two blocks; the list can still be searched until the end
    // check frees it.
    EXPECT_EQ(FindSenderClass(u"TLateSender"), &late);
    SenderRegistryEndCheck();
    EXPECT_EQ(FindSenderClass(u"TLateSender"), nullptr);
    RegisterTestSenders();  // for the tests that follow in this process
}

}  // namespace
