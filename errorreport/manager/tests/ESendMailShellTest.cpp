// The mail-client sender over a recording stand-in for the system: field
// encoding, the "mailto:" address, the registered command and where the
// address goes into it, the length limit, the shell fallback, progress and
// debugger lines.
#include <gtest/gtest.h>

#include "EClassesBase.h"
#include "ESendMailShell.h"
#include "SendFakeSystem.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TFakeSenderSystem;

namespace {

// A string object rather than the constant itself, so that the tables below can join it to
// literals with +.
const std::u16string M(kMailCommandMarker);

// Trace messages take narrow text, so UTF-16 case names pass through here first.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

TEST(MailField, EncodingKeepsSafeCharactersAndBlanks) {
    TFakeSenderSystem system;
    // The encoder gets its ANSI conversion as a function; the rows with utf8 false depend on what
    // the fake system's conversion returns.
    const auto ansi = [&](std::u16string_view t) { return system.TextToAnsi(t); };
    struct Case {
        const char16_t* value;
        bool encode, utf8;
        const char16_t* expected;
    };
    // The escapes are made from bytes, so their number depends on the charset: the euro sign is
    // three bytes in UTF-8, %E2%82%AC, but one in the ANSI rows, %80. Blanks stay as they are,
    // while "~" is escaped. With encode false the value comes back unchanged, whatever utf8 says.
    const Case cases[] = {
        {u"ä", true, true, u"%C3%A4"},
        {u"ä", true, false, u"%E4"},
        {u"€ 5", true, false, u"%80 5"},
        {u"€", true, true, u"%E2%82%AC"},
        {u"a b-c.d_e~f", true, true, u"a b-c.d_e%7Ef"},
        {u"100% \"x\"&y=z+\r\n", true, true, u"100%25 %22x%22%26y%3Dz%2B%0D%0A"},
        {u"C:\\dir\\", true, false, u"C%3A%5Cdir%5C"},
        {u"", true, true, u""},
        {u"100% \"x\" ä", false, true, u"100% \"x\" ä"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.value));
        EXPECT_EQ(EncodeMailFieldValue(c.value, c.encode, c.utf8, ansi), c.expected);
    }
}

// An empty subject still leaves "?Subject=" in the address, whereas an empty body drops the whole
// "&Body=" part. Each double quote turns into two apostrophes, so that it cannot end the quoted
// argument the address is later put into.
TEST(MailToUrl, SubjectAlwaysBodyOnlyWhenNotEmptyQuotesAsApostrophes) {
    struct Case {
        const char16_t *target, *subject, *body, *url;
    };
    const Case cases[] = {
        {u"dev@example.org", u"Bug 1", u"text", u"mailto:dev@example.org?Subject=Bug 1&Body=text"},
        {u"dev@example.org", u"Bug 1", u"", u"mailto:dev@example.org?Subject=Bug 1"},
        {u"a@b;c@d", u"", u"", u"mailto:a@b;c@d?Subject="},
        {u"a@b", u"say \"hi\"", u"\"", u"mailto:a@b?Subject=say ''hi''&Body=''"},
    };
    for (const Case& c : cases) EXPECT_EQ(BuildMailToUrl(c.target, c.subject, c.body), c.url);
}

TEST(MailCommand, TheAddressIsExactlyOneArgumentHoweverTheRegisteredCommandLooks) {
    // The address ends in a backslash and holds a blank: both need care.
    const std::u16string url = u"mailto:a@b?Subject=S&Body=x y\\";
    struct Case {
        std::u16string registered, command;
        std::vector<std::u16string> args;
    };
    // A backslash is doubled just where a quote that opens or closes an argument follows it. The
    // address ends in one, so a closing quote right after it needs two, but in the ".txt" and "b"
    // rows another character follows and it stays single. In the "dir\" row the backslash before
    // the newly opened quote is doubled as well. In the row with an escaped quote, three
    // backslashes stand before that quote: two for the address's own and one for the quote.
    const Case cases[] = {
        {u"\"C:\\mail.exe\" \"" + M + u"\"", u"\"C:\\mail.exe\" \"" + url + u"\\\"", {u"C:\\mail.exe", url}},
        {u"C:\\mail.exe " + M, u"C:\\mail.exe \"" + url + u"\\\"", {u"C:\\mail.exe", url}},
        {u"C:\\mail.exe -compose " + M + u" -x", u"C:\\mail.exe -compose \"" + url + u"\\\" -x",
         {u"C:\\mail.exe", u"-compose", url, u"-x"}},
        {u"C:\\mail.exe /mailurl:" + M, u"C:\\mail.exe /mailurl:\"" + url + u"\\\"",
         {u"C:\\mail.exe", u"/mailurl:" + url}},
        {u"C:\\mail.exe dir\\" + M, u"C:\\mail.exe dir\\\\\"" + url + u"\\\"", {u"C:\\mail.exe", u"dir\\" + url}},
        {u"C:\\mail.exe \"a\"" + M, u"C:\\mail.exe \"a" + url + u"\\\"", {u"C:\\mail.exe", u"a" + url}},
        {u"C:\\mail.exe " + M + u"\"b\"", u"C:\\mail.exe \"" + url + u"b\"", {u"C:\\mail.exe", url + u"b"}},
        {u"C:\\mail.exe \"" + M + u"\\\"\"", u"C:\\mail.exe \"" + url + u"\\\\\"\"",
         {u"C:\\mail.exe", url + u"\""}},
        {u"C:\\mail.exe \"" + M + u".txt\"", u"C:\\mail.exe \"" + url + u".txt\"", {u"C:\\mail.exe", url + u".txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.registered));
        const TMailCommand command = BuildMailCommand(c.registered, u"a@b", u"S", u"x y\\", false);
        EXPECT_EQ(command.CommandLine, c.command);
        EXPECT_EQ(command.Url, url);
        // Splitting the command again proves the quoting by its effect: the address comes back
        // whole, joined to whatever text touched the marker.
        EXPECT_EQ(CommandLineArguments(command.CommandLine), c.args);
    }
}

// The shell gets at most kMaxShellUrlLength characters: a short address
// whole, a long body cut between escapes, an address too long for any body
// cut itself.
TEST(ShellMailUrl, TheShellGetsAnAddressItCanHandle) {
    // 200 times nine characters, 1800 in all, so that the body has to be cut.
    std::u16string escapes;
    for (int i = 0; i < 200; ++i) escapes += u"%E2%82%AC";
    const std::u16string longTarget(400, u'a');
    struct Case {
        const char* name;
        std::u16string target, body;
        std::u16string expected;  // empty: checked by its rules below
    };
    const Case cases[] = {
        {"short, whole", u"a@b", u"Steps%3A x", u"mailto:a@b?Subject=S&Body=Steps%3A x"},
        {"no body", u"a@b", u"", u"mailto:a@b?Subject=S"},
        {"a long body, cut between whole sequences", u"a@b", escapes, u""},
        {"an address too long", longTarget, u"x",
         (u"mailto:" + longTarget).substr(0, kMaxShellUrlLength)},
    };
    for (const Case& c : cases) {
        const std::u16string url = ShellMailUrl(c.target, u"S", c.body, true);
        EXPECT_LE(url.size(), kMaxShellUrlLength) << c.name;
        if (!c.expected.empty()) {
            EXPECT_EQ(url, c.expected) << c.name;
            continue;
        }
        // Just the row with the long body gets here, as the others compare the whole address and
        // continue.
        const std::u16string head = u"mailto:a@b?Subject=S&Body=";
        ASSERT_TRUE(url.starts_with(head)) << c.name;
        const std::u16string kept = url.substr(head.size());
        EXPECT_EQ(kept, c.body.substr(0, kept.size())) << c.name;
        // One "%E2%82%AC" is nine characters, so a remainder would mean a cut inside a letter's
        // bytes, even if it fell between two escapes.
        EXPECT_EQ(kept.size() % 9, 0u) << c.name;
        // Guards against cutting too much: one more sequence of nine would have passed the limit.
        EXPECT_GT(kept.size() + 9, kMaxShellUrlLength - head.size()) << c.name;
    }
}

// A command without the marker is returned as it is, but with an empty Url, which tells the caller
// that the address did not go in. With the marker in the program name, quoted or not, there is no
// command at all, since the address would then choose the program to start.
TEST(MailCommand, WithoutMarkerOrWithItInTheProgramNameNoAddressGoesIn) {
    struct Case {
        std::u16string registered, command;
    };
    const Case cases[] = {
        {u"\"C:\\mail.exe\" -new", u"\"C:\\mail.exe\" -new"},
        {M + u" -x", u""},
        {u"\"C:\\" + M + u".exe\" -x", u""},
        {u"", u""},
    };
    for (const Case& c : cases) {
        const TMailCommand command = BuildMailCommand(c.registered, u"a@b", u"S", u"body", false);
        EXPECT_EQ(command.CommandLine, c.command);
        EXPECT_EQ(command.Url, u"");
    }
}

TEST(MailCommand, ALongBodyIsCutWholeEscapesAndWholeSequencesFirst) {
    const std::u16string registered = u"\"C:\\mail.exe\" \"" + M + u"\"";
    // Three-byte UTF-8 letters as escapes; letters of two UTF-16 units raw.
    struct Case {
        std::u16string body;
        // Goes to BuildMailCommand as its encode argument: true for the body made of percent
        // escapes, false for raw text, where surrogate pairs must stay whole.
        bool utf8;
        std::size_t unit;  // the body is kept in whole units of this length
    };
    std::u16string escapes, pairs;
    for (int i = 0; i < 50; ++i) escapes += u"%E2%82%AC";
    for (int i = 0; i < 50; ++i) pairs += u"\U0001F600";
    const Case cases[] = {{escapes, true, 9}, {pairs, false, 2}};
    for (const Case& c : cases) {
        // The length without any body, so room is what the limit leaves beyond it. "&Body=" takes
        // six of that, hence the start at 7, the first room with space for one body character.
        const std::size_t fixed = BuildMailCommand(registered, u"a@b", u"S", u"", false).CommandLine.size();
        // The range passes two whole units. For the escapes, rooms 7 to 14 keep nothing, 15 to 23
        // keep one sequence of nine, and 24 to 26 keep two. For the pairs, room 7 keeps nothing
        // and room 8 keeps the first pair.
        for (std::size_t room = 7; room < 7 + 2 * c.unit + 2; ++room) {
            SCOPED_TRACE(room);
            const TMailCommand command = BuildMailCommand(registered, u"a@b", u"S", c.body, c.utf8, fixed + room);
            ASSERT_LE(command.CommandLine.size(), fixed + room);
            // Without a kept character the address has no body part at all.
            const std::u16string head = u"mailto:a@b?Subject=S&Body=";
            const std::u16string kept =
                command.Url == u"mailto:a@b?Subject=S" ? std::u16string() : command.Url.substr(head.size());
            ASSERT_TRUE(kept.empty() || command.Url.starts_with(head));
            EXPECT_EQ(kept, c.body.substr(0, kept.size()));
            EXPECT_EQ(kept.size() % c.unit, 0u);
            // Nothing that would fit is given away.
            EXPECT_GT(kept.size() + c.unit, room - 6);
        }
    }
    // A megabyte of report in the real limit.
    const std::u16string huge(1 << 20, u'x');
    const TMailCommand command = BuildMailCommand(registered, u"a@b", u"S", huge, false);
    // The body consists of single characters without escapes, so the cut can use up the limit
    // exactly.
    EXPECT_EQ(command.CommandLine.size(), kMaxMailCommandLength);
    EXPECT_EQ(CommandLineArguments(command.CommandLine).back(), command.Url);
    // Not even the address without body fits: no command.
    EXPECT_EQ(BuildMailCommand(registered, std::u16string(40000, u'a'), u"S", u"b", false).CommandLine, u"");
}

// Sets up options and callbacks for a whole send and records the progress. A test fills the fake
// system's registry, calls Send and then looks at what was started, opened or written to the
// debugger.
class MailShellSender : public ::testing::Test {
protected:
    void SetUp() override {
        options = CreateObject<TEmberModuleOptions>();
        options->SetString(u"SendShellTarget", u"dev@example.org");
        // The names between percent signs are resolved on sending. The callback knows _ExceptType
        // and App, while %_Reproduce% gets its "click" from the named string _EL_StepsToReproduce.
        options->SetString(u"SendShellSubject", u"%_ExceptType% in %App%");
        options->SetString(u"SendShellMessage", u"Steps: %_Reproduce%");
        options->SetBool(u"SendShellEncode", true);
        options->SetBool(u"SendShellUTF8", true);
        // Not needed to start a mail client; it is here so that the debugger test can check that
        // it does not show up in the lines.
        options->SetString(u"SMTPPassword", u"hunter2-secret");
        options->SetNamedString(u"_EL_StepsToReproduce", u"click");
        // The report text holds what could go wrong on the way: a lone percent sign, a variable
        // name, quotes and a final backslash. The callback has an answer for PATH, so expanding
        // the report by mistake would put SECRET-PATH into the address.
        options->SetNamedString(u"_Message", u"Zähler 100% kaputt %PATH% \"q\" C:\\dir\\");
        callbacks.GetEnvVariable = [](std::u16string_view name) -> std::u16string {
            if (name == u"App") return u"Midlark";
            if (name == u"_ExceptType") return u"EDivByZero";
            if (name == u"PATH") return u"SECRET-PATH";
            if (name == u"ProgramFiles") return u"C:\\Program Files";
            return {};
        };
        callbacks.Progress = [this](TSendState s, int p) { progress.emplace_back(s, p); };
    }

    // Makes a new sender for each call, so no sender state passes between the rows of a table. The
    // fake system and the progress list do persist, and tests that send repeatedly clear what they
    // compare.
    TResponse Send() {
        TResponse response;
        TELMailShellSender sender;
        sender.ConfigureAndSend(*options, nullptr, response, callbacks);
        return response;
    }

    // The "%0D%0A" is the line break put between the expanded message template and the report.
    // Since the final backslash is escaped as "%5C", the closing quote after this address needs no
    // doubled backslash.
    static constexpr const char16_t* kUrl =
        u"mailto:dev@example.org?Subject=EDivByZero in Midlark&Body=Steps%3A click%0D%0AZ%C3%A4hler 100%25 kaputt "
        u"%25PATH%25 %22q%22 C%3A%5Cdir%5C";

    TFakeSenderSystem system;
    TOwned<TEmberModuleOptions> options;
    TSendCallbacks callbacks;
    std::vector<std::pair<TSendState, int>> progress;
};

TEST_F(MailShellSender, OnlyTheTemplatesAreExpandedTheReportTextTravelsUnchanged) {
    // In the fake's registry keys the value name follows the bar; nothing after it means the
    // default value.
    system.Registry[u"HKCR\\mailto\\shell\\open\\command|"] = u"mail.exe %1";
    const TResponse response = Send();
    EXPECT_EQ(response.SendResult, kSendOK);
    ASSERT_EQ(system.Started.size(), 1u);
    EXPECT_EQ(system.Started[0], u"mail.exe \"" + std::u16string(kUrl) + u"\"");
    EXPECT_TRUE(system.Opened.empty());
    EXPECT_EQ(progress, (std::vector<std::pair<TSendState, int>>{{ssInit, 0}, {ssSending, 50}, {ssDone, 100}}));
}

TEST_F(MailShellSender, TheCommandComesFromTheUserChoiceThenFromMailto) {
    const std::u16string choice =
        u"HKCU\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\MAILTO\\UserChoice|Progid";
    struct Case {
        const char16_t *progid, *progidCommand, *mailtoCommand, *started;
    };
    // Row by row: the user's choice has a command, has an empty one, names no program, or names
    // one that is not registered. Everything but the first falls back to mailto. The expected text
    // stops where the address begins; the loop adds the address and the closing quote. The first
    // row also shows that variables in the registered command are expanded.
    const Case cases[] = {
        {u"Tolvane.Mail", u"\"%ProgramFiles%\\Mail\\tm.exe\" \"%1\"", u"mail.exe %1",
         u"\"C:\\Program Files\\Mail\\tm.exe\" \""},
        {u"Tolvane.Mail", u"", u"mail.exe %1", u"mail.exe \""},
        {u"", u"tm.exe %1", u"mail.exe -c \"%1\"", u"mail.exe -c \""},
        {u"Missing.Progid", nullptr, u"mail.exe %1", u"mail.exe \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.progid));
        system.Registry.clear();
        system.Started.clear();
        system.Registry[choice] = c.progid;
        // A null command leaves the key out, which differs from the empty string that makes a key
        // with an empty value; both must lead to the fallback.
        if (c.progidCommand) system.Registry[u"HKCR\\" + std::u16string(c.progid) + u"\\shell\\open\\command|"] = c.progidCommand;
        system.Registry[u"HKCR\\mailto\\shell\\open\\command|"] = c.mailtoCommand;
        EXPECT_EQ(Send().SendResult, kSendOK);
        ASSERT_EQ(system.Started.size(), 1u);
        EXPECT_EQ(system.Started[0], c.started + std::u16string(kUrl) + u"\"");
    }
}

TEST_F(MailShellSender, DebuggerLinesOfAStartedClientAndOfTheShellFallback) {
    system.Debugger = true;
    system.Registry[u"HKCR\\mailto\\shell\\open\\command|"] = u"mail.exe %1";
    struct Case {
        std::uint32_t startError;
        bool useShell;
        std::vector<std::u16string> lines;
        std::vector<std::pair<TSendState, int>> progress;
    };
    const std::u16string url(kUrl);
    const std::u16string started = u"mail.exe \"" + url + u"\"";
    // In the second row the process start fails with code 2 and the shell takes over, yet the
    // progress is the same as for a started client and the result is still a success. In the third
    // row the shell is asked for from the beginning, so no registered command is read and
    // ssSending is not reported.
    const Case cases[] = {
        {0, false,
         {u"Init", u"not Options.SendShellUseShellExecute", u"CmdLine = 'mail.exe %1'",
          u"CmdLine (final) = '" + started + u"'", u"CreateProcess", u"Done"},
         {{ssInit, 0}, {ssSending, 50}, {ssDone, 100}}},
        {2, false,
         {u"Init", u"not Options.SendShellUseShellExecute", u"CmdLine = 'mail.exe %1'",
          u"CmdLine (final) = '" + started + u"'", u"CreateProcess", u"FAIL (2): start failed", u"ShellExec",
          u"CmdLine: '" + url + u"'", u"Done"},
         {{ssInit, 0}, {ssSending, 50}, {ssDone, 100}}},
        {0, true, {u"Init", u"ShellExec", u"CmdLine: '" + url + u"'", u"Done"}, {{ssInit, 0}, {ssDone, 100}}},
    };
    for (const Case& c : cases) {
        // The fake system lives through the whole loop, so its records must be emptied before each
        // send, or the exact comparisons below would see the previous row's entries.
        system.DebugLines.clear();
        system.Started.clear();
        system.Opened.clear();
        progress.clear();
        system.StartError = c.startError;
        options->SetBool(u"SendShellUseShellExecute", c.useShell);
        EXPECT_EQ(Send().SendResult, kSendOK);
        std::vector<std::u16string> own;
        for (const std::u16string& line : system.DebugLines) {
            ASSERT_TRUE(line.starts_with(u"TELMailShellSender: "));
            // Checked before the filter below, so the lines about variables are covered too.
            EXPECT_EQ(line.find(u"hunter2-secret"), std::u16string::npos);
            // The prefix "TELMailShellSender: " is 20 characters long. Lines about looking up and
            // expanding variables are left out, so the expected lists hold just the steps of
            // sending.
            const std::u16string text = line.substr(20);
            if (!text.starts_with(u"GetEnvVariable(") && !text.starts_with(u"ExpandEnvVars(")) own.push_back(text);
        }
        EXPECT_EQ(own, c.lines);
        EXPECT_EQ(progress, c.progress);
        // The shell gets the bare address, without program or quotes, and it gets it once: after a
        // failed start or when the options ask for it.
        EXPECT_EQ(system.Opened, (c.startError || c.useShell ? std::vector<std::u16string>{url}
                                                             : std::vector<std::u16string>{}));
    }
}

TEST_F(MailShellSender, AFailingShellGivesItsCodeAndText) {
    system.ShellError = 1155;  // no association
    const TResponse response = Send();  // nothing registered: the start fails first
    // Without a registered command the start is still tried, with an empty command line, which the
    // fake records before the shell gets its turn.
    EXPECT_EQ(system.Started, (std::vector<std::u16string>{u""}));
    EXPECT_EQ(response.SendResult, kSendFailed);
    // The code and text belong to the shell, the last step that failed, and not to the process
    // start before it.
    EXPECT_EQ(response.ErrorCode, 1155);
    EXPECT_EQ(std::u16string_view(response.ErrorMessage), u"shell failed");
}

TEST_F(MailShellSender, MessageGettersFollowTheirOptions) {
    TELMailShellSender shell;
    shell.SetOptions(*options);
    // The getter joins template and report but leaves the names unexpanded; expanding them is part
    // of sending.
    EXPECT_EQ(shell.GetMessage(), u"Steps: %_Reproduce%\r\nZähler 100% kaputt %PATH% \"q\" C:\\dir\\");
    EXPECT_TRUE(shell.GetAppendLog());
    EXPECT_EQ(shell.GetAddresses(), u"dev@example.org");

    // Answers SendMessage with an empty response, so the getters of the base class can be tried
    // without sending anything.
    class TPlainMail : public TELMailSender {
        TResponse SendMessage() override { return {}; }
    } mail;
    struct Case {
        const char16_t *report, *message;
        bool append;
        const char16_t* expected;
    };
    // A full report is dropped while append is false, but the line break after the message stays,
    // as in "Hello\r\n". The short note is kept although append is false. Without a message, the
    // report stands alone with no break before it.
    const Case cases[] = {
        {u"EmberLog 7.0.6.0\r\nrest", u"", false, u""},
        {u"EmberLog 7.0.6.0\r\nrest", u"", true, u"EmberLog 7.0.6.0\r\nrest"},
        {u"EmberLog 7.0.6.0\r\nrest", u"Hello", false, u"Hello\r\n"},
        {u"short note", u"Hello", false, u"Hello\r\nshort note"},
    };
    for (const Case& c : cases) {
        options->SetNamedString(u"_Message", c.report);
        options->SetString(u"EMailMessage", c.message);
        options->SetBool(u"AppendLogs", c.append);
        // The options are handed over again after each change, so that the getters answer for the
        // current row.
        mail.SetOptions(*options);
        EXPECT_EQ(mail.GetMessage(), c.expected);
    }
    EXPECT_EQ(mail.GetPassword(), u"hunter2-secret");
}

}  // namespace
