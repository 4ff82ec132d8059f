// The mail-client sender (unit ESendMailShell): opens a new message in the
// user's default mail client through a "mailto:" address with subject and
// body, started from the client's registered command line, else through the
// shell. The address and the command line are built here without the
// system: the registered command keeps its own arguments and receives the
// address as exactly one more (or in place of "%1"), however the report
// text looks. The system is reached through ISenderSystem.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ESendMail.h"

namespace tolvane::errorreport {

// What takes the place of the first "%1" of a registered command until the
// address goes in.
inline constexpr std::u16string_view kMailCommandMarker = u"9B31EBCC-9175-4529-999D-5548C39C4709";
inline constexpr std::size_t kMaxMailCommandLength = 32700;
// The longest address handed to the shell: its handling of a file name is
// good for MAX_PATH characters, and longer ones overrun some shells (Wine's
// shell32 faults past about 500 and takes the process with it).
inline constexpr std::size_t kMaxShellUrlLength = 259;
inline constexpr std::u16string_view kUserChoiceKey =
    u"\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\MAILTO\\UserChoice";
inline constexpr std::u16string_view kProgidCommandKey = u"\\%s\\shell\\open\\command";
inline constexpr std::u16string_view kMailtoCommandKey = u"\\mailto\\shell\\open\\command";

// The arguments a started program reads from its command line by the rules
// of CommandLineToArgvW: the program name first (up to the next quote when
// it begins with one, else up to a blank or tab), then arguments separated
// by blanks and tabs, where quotes group, 2n backslashes before a quote
// give n and the quote, 2n + 1 give n and a literal quote, other
// backslashes stay, and two quotes inside quotes give one literal quote
// and end the quoted part.
std::vector<std::u16string> CommandLineArguments(std::u16string_view commandLine);

// A subject or body after variable expansion: unchanged without Encode (or
// when empty); with it, the UTF-8 bytes (UTF8) or the ANSI bytes (ToAnsi)
// percent-encoded, "%20" then turned back into blanks.
std::u16string EncodeMailFieldValue(std::u16string_view value, bool encode, bool utf8,
                                    const std::function<std::string(std::u16string_view)>& toAnsi);

// "mailto:" + Target + "?Subject=" + Subject, then "&Body=" + Body when the
// body is not empty; every double quote becomes two apostrophes.
std::u16string BuildMailToUrl(std::u16string_view target, std::u16string_view subject, std::u16string_view body);

// The command line that starts the client: Registered (variables expanded,
// its first "%1" already the marker) with the address in the marker's
// place as exactly one argument, quoted where needed, at most MaxLength
// characters. A command that is too long loses the end of the body, never
// part of a "%XX" escape (nor of a UTF-8 sequence of escapes, with
// Utf8Escapes) or of a surrogate pair; Url is the address as inserted.
// Without a marker the command is Registered (cut to MaxLength) and Url
// empty. A marker inside the program name, or a command that cannot hold
// even the address without body, gives an empty command.
struct TMailCommand {
    std::u16string CommandLine;
    std::u16string Url;
};
TMailCommand BuildMailCommand(std::u16string_view registered, std::u16string_view target,
                              std::u16string_view subject, std::u16string_view body, bool utf8Escapes,
                              std::size_t maxLength = kMaxMailCommandLength);

// The address the shell gets: as BuildMailToUrl makes it, at most
// kMaxShellUrlLength characters; a longer one loses the end of its body as
// BuildMailCommand cuts it (never inside an escape), or, when not even the
// address without body fits, is cut there.
std::u16string ShellMailUrl(std::u16string_view target, std::u16string_view subject, std::u16string_view body,
                            bool utf8Escapes);

class TELMailShellSender : public TELMailSender {
    TOLVANE_CLASS(TELMailShellSender, TELMailSender)

public:
    static const TELSenderClass SenderClass;

    // Option SendShellMessage, CR LF and "_Message" (or "_Message" alone).
    std::u16string GetMessage() override;
    TResponse SendMessage() override;
    std::u16string GetAddresses() override { return Options().GetString(u"SendShellTarget"); }
    std::u16string GetSubject() override { return Options().GetString(u"SendShellSubject"); }
    bool GetAppendLog() override { return true; }
    virtual bool GetEncode() { return Options().GetBool(u"SendShellEncode"); }
    virtual bool GetUTF8() { return Options().GetBool(u"SendShellUTF8"); }

    // The mail fields as sent: the option templates expanded, the report
    // text ("_Message") appended as it is, each encoded.
    std::u16string EncodedSubject();
    std::u16string EncodedBody();

private:
    std::u16string EncodeMailField(std::u16string_view expandedText);
    // The registered command of the mail client ("" when none).
    std::u16string RegisteredMailCommand();
};

// The unit's start: registers TELMailShellSender.
void ESendMailShellStart();

}  // namespace tolvane::errorreport
