/*
 * Hands the report to the user's mail program as a mailto address. SendMessage encodes subject and
 * body, reads the registered mail command, puts a marker where the address belongs and expands
 * variables; BuildMailCommand then parses the command up to the marker to learn its quoting,
 * inserts the address as a single argument and shortens the body until the line fits. If that
 * program doesn't start, or an option skips it, the shell opens an address with its own length
 * limit. ESendMailShellStart has to run before the sender can be found by name.
 */
#include "ESendMailShell.h"

#include "EEncoding.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

bool IsBlank(char16_t c) noexcept { return c == u' ' || c == u'\t'; }

// Where the first argument (the program name) ends: after its closing
// quote, or at the first blank or tab.
std::size_t ProgramNameEnd(std::u16string_view s, std::u16string* name) {
    // Backslashes have no special meaning in the program name: "C:\a b\m.exe" in quotes gives C:\a
    // b\m.exe and the position after the closing quote. Without a closing quote the name runs to
    // the end.
    std::size_t i = 0;
    if (!s.empty() && s[0] == u'"') {
        i = 1;
        while (i < s.size() && s[i] != u'"') ++i;
        if (name) *name = std::u16string(s.substr(1, i - 1));
        return i < s.size() ? i + 1 : i;
    }
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (name) *name = std::u16string(s.substr(0, i));
    return i;
}

// The parser's state where the marker begins.
struct TMarkerState {
    bool InProgramName = false;
    bool InQuotes = false;
    bool AfterClosingQuote = false;  // the character before is the quote that ended a quoted part
};

// Runs the argument rules over S; with Stop, records the state at that
// position (which must begin a character the rules take on its own).
std::vector<std::u16string> ParseArguments(std::u16string_view s, std::size_t stop, TMarkerState* state) {
    // The first element is the program name and is present even for an empty line, where it is an
    // empty string.
    std::vector<std::u16string> args;
    std::u16string name;
    std::size_t i = ProgramNameEnd(s, &name);
    args.push_back(name);
    // A marker inside the program name has no argument to become; BuildMailCommand then gives back
    // an empty command.
    if (state && stop < i) state->InProgramName = true;
    const std::size_t n = s.size();
    while (true) {
        while (i < n && IsBlank(s[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool inQuotes = false;
        bool afterClosing = false;
        while (i < n) {
            // Recorded before the character is consumed, so the state describes what precedes the
            // marker.
            if (state && i == stop) {
                state->InQuotes = inQuotes;
                state->AfterClosingQuote = afterClosing;
            }
            const char16_t c = s[i];
            if (IsBlank(c) && !inQuotes) break;
            afterClosing = false;
            if (c == u'\\') {
                std::size_t b = 0;
                while (i + b < n && s[i + b] == u'\\') ++b;
                // Backslashes count in pairs only before a quote. Three and a quote give one
                // backslash and a literal quote; two and a quote give one backslash, and the quote
                // is left for the next round, where it opens or closes a quoted part.
                if (i + b < n && s[i + b] == u'"') {
                    arg.append(b / 2, u'\\');
                    if (b % 2) {
                        arg += u'"';
                        i += b + 1;
                    } else {
                        i += b;
                    }
                } else {
                    // No quote follows, so every backslash stands for itself, as in C:\dir.
                    arg.append(b, u'\\');
                    i += b;
                }
            } else if (c == u'"') {
                if (inQuotes && i + 1 < n && s[i + 1] == u'"') {
                    // A doubled quote inside quotes: one literal quote, and the quoted part ends.
                    arg += u'"';
                    // The text after it is unquoted again: "a""b c" reads as the two arguments a"b
                    // and c.
                    inQuotes = false;
                    i += 2;
                } else {
                    // True just when this quote closes a part; any further character clears it, so
                    // InsertUrl can rely on the quote being the last character before the marker.
                    afterClosing = inQuotes;
                    inQuotes = !inQuotes;
                    ++i;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::size_t TrailingBackslashes(std::u16string_view s) {
    std::size_t b = 0;
    while (b < s.size() && s[s.size() - 1 - b] == u'\\') ++b;
    return b;
}

// True when Rest, after its leading backslashes, begins with a quote: the
// backslashes before it then count together with those before them.
bool QuoteFollows(std::u16string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == u'\\') ++i;
    return i < rest.size() && rest[i] == u'"';
}

bool IsHex(char16_t c) noexcept {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}
// Valid only for characters IsHex accepts. Setting bit 0x20 folds upper case to lower: C becomes
// c, which gives 2 + 10 = 12.
int HexValue(char16_t c) noexcept { return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10; }

// The longest prefix of Body not longer than N that ends neither inside a
// "%XX" escape nor between the halves of a surrogate pair (nor, with
// Utf8Escapes, inside the escapes of one UTF-8 sequence).
std::size_t SafeCut(std::u16string_view body, std::size_t n, bool utf8Escapes) {
    if (n >= body.size()) return body.size();
    // A high surrogate at the end would lose its low half, so it goes too.
    if (n > 0 && body[n - 1] >= 0xD800 && body[n - 1] <= 0xDBFF) --n;
    // A whole escape has its percent sign three places from the end; one or two places means it
    // was split. For "ab%20c" a cut at 4 moves back to 2, while a cut at 5 stays.
    if (n >= 1 && body[n - 1] == u'%') n -= 1;
    else if (n >= 2 && body[n - 2] == u'%') n -= 2;
    if (utf8Escapes) {
        // Escapes of continuation bytes at the end, then their lead byte.
        std::size_t end = n, continuations = 0;
        while (end >= 3 && body[end - 3] == u'%' && IsHex(body[end - 2]) && IsHex(body[end - 1])) {
            const int byte = HexValue(body[end - 2]) * 16 + HexValue(body[end - 1]);
            if ((byte & 0xC0) == 0x80) {
                ++continuations;
                end -= 3;
                // A UTF-8 sequence has at most three continuation bytes; a longer run isn't one,
                // and the cut stays where it is.
                if (continuations > 3) break;
                continue;
            }
            if ((byte & 0xC0) == 0xC0) {
                // The lead byte tells the sequence's length. With "%E2%82%AC" cut at 6, one
                // continuation byte is found and then E2, which needs 3 bytes; 1 + 1 < 3, so the
                // cut moves before E2, to 0.
                const std::size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
                if (continuations + 1 < length) n = end - 3;
            }
            break;
        }
    }
    return n;
}

// The command with Url in the marker's place as one argument; Pre and Post
// are the command's parts around the marker.
std::u16string InsertUrl(std::u16string_view pre, std::u16string_view post, const TMarkerState& state,
                         std::u16string_view url) {
    std::u16string out;
    out.reserve(pre.size() + post.size() + url.size() * 2 + 4);
    // The address must hold no quote, which BuildMailToUrl sees to; only backslashes at its end
    // can then disturb the quoting.
    std::u16string escaped(url);
    if (state.InQuotes) {
        out += pre;
        // A single backslash before the closing quote would turn it into a literal quote and leave
        // the argument open; doubled, it reads as one backslash and the quote still closes.
        if (QuoteFollows(post)) escaped.append(TrailingBackslashes(url), u'\\');
        out += escaped;
        out += post;
        return out;
    }
    if (state.AfterClosingQuote) {
        // Go on inside the quoted part that just ended ('""' would read as
        // a literal quote).
        out += pre.substr(0, pre.size() - 1);
    } else {
        // Backslashes before the marker now stand before a quote: doubled,
        // they still give themselves.
        const std::size_t b = TrailingBackslashes(pre);
        out += pre;
        out.append(b, u'\\');
        out += u'"';
    }
    if (!post.empty() && post[0] == u'"') {
        // The quoted part that follows goes on from here.
        post.remove_prefix(1);
        // With that quote gone, the rest may start with another one, as when two quotes followed
        // the marker, so the backslashes need the same care.
        if (QuoteFollows(post)) escaped.append(TrailingBackslashes(url), u'\\');
        out += escaped;
    } else {
        // The closing quote added here follows directly, so doubling is needed in every case.
        escaped.append(TrailingBackslashes(url), u'\\');
        out += escaped;
        out += u'"';
    }
    out += post;
    return out;
}

std::u16string ToText(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace

std::vector<std::u16string> CommandLineArguments(std::u16string_view commandLine) {
    return ParseArguments(commandLine, std::u16string_view::npos, nullptr);
}

std::u16string EncodeMailFieldValue(std::u16string_view value, bool encode, bool utf8,
                                    const std::function<std::string(std::u16string_view)>& toAnsi) {
    if (!encode || value.empty()) return std::u16string(value);
    // The ANSI conversion runs only for encoded text without UTF-8.
    const std::u16string encoded = ToText(utf8 ? URLEncodeUTF8(value) : URLEncodeAnsi(toAnsi(value)));
    std::u16string result;
    result.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Blanks return as plain spaces, one character instead of three, which leaves more room
        // for the body. The address stays one argument since InsertUrl puts it inside quotes.
        // Skipping 2 here plus the loop's own step passes the whole escape.
        if (encoded.compare(i, 3, u"%20") == 0) {
            result += u' ';
            i += 2;
        } else {
            result += encoded[i];
        }
    }
    return result;
}

std::u16string BuildMailToUrl(std::u16string_view target, std::u16string_view subject, std::u16string_view body) {
    // The subject field is written even when empty, the body field only with a body.
    // BuildMailCommand needs this: the address without a body is then an exact prefix of the one
    // with it.
    std::u16string url = u"mailto:";
    url += target;
    url += u"?Subject=";
    url += subject;
    if (!body.empty()) {
        url += u"&Body=";
        url += body;
    }
    std::u16string result;
    result.reserve(url.size());
    for (const char16_t c : url) {
        if (c == u'"')
            result += u"''";
        else if (c != 0)  // a command line ends at the first NUL
            result += c;
    }
    return result;
}

TMailCommand BuildMailCommand(std::u16string_view registered, std::u16string_view target,
                              std::u16string_view subject, std::u16string_view body, bool utf8Escapes,
                              std::size_t maxLength) {
    // Url is filled only when the address was inserted. Without a marker the registered command is
    // returned, cut to the limit; when even the address without a body is too long, both fields
    // stay empty.
    TMailCommand command;
    const std::size_t at = registered.find(kMailCommandMarker);
    if (at == std::u16string_view::npos) {
        command.CommandLine = std::u16string(registered.substr(0, maxLength));
        return command;
    }
    TMarkerState state;
    ParseArguments(registered, at, &state);
    if (state.InProgramName) return command;
    const std::u16string_view pre = registered.substr(0, at);
    const std::u16string_view post = registered.substr(at + kMailCommandMarker.size());

    // The body in the form the address carries it (quotes as apostrophes).
    const std::u16string fullUrl = BuildMailToUrl(target, subject, body);
    const std::u16string head = BuildMailToUrl(target, subject, {});
    // Characters are replaced one by one, so the head's length is also where the body field starts
    // in the full address.
    std::u16string_view urlBody = std::u16string_view(fullUrl).substr(head.size());
    if (!urlBody.empty()) urlBody.remove_prefix(6);  // "&Body="

    // Each pass builds the real line and measures it, because quoting and doubled backslashes add
    // to its length. An excess of at least one makes keep smaller every time, so the loop ends at
    // 0 at the latest, where "&Body=" is dropped too.
    std::size_t keep = urlBody.size();
    while (true) {
        const std::u16string url = keep > 0 ? head + u"&Body=" + std::u16string(urlBody.substr(0, keep)) : head;
        std::u16string line = InsertUrl(pre, post, state, url);
        if (line.size() <= maxLength) {
            command.CommandLine = std::move(line);
            command.Url = url;
            return command;
        }
        if (keep == 0) return command;
        const std::size_t excess = line.size() - maxLength;
        keep = SafeCut(urlBody, keep > excess ? keep - excess : 0, utf8Escapes);
    }
}

std::u16string ShellMailUrl(std::u16string_view target, std::u16string_view subject, std::u16string_view body,
                            bool utf8Escapes) {
    // Quoted after a one-letter program name, the address goes in
    // unchanged: its length is the line's less four characters.
    const std::u16string line = u"x \"" + std::u16string(kMailCommandMarker) + u"\"";
    // The four extra characters are the x, the blank and the two quotes.
    const TMailCommand command = BuildMailCommand(line, target, subject, body, utf8Escapes, kMaxShellUrlLength + 4);
    if (!command.Url.empty() && command.Url.size() <= kMaxShellUrlLength) return command.Url;
    // Reached when target and subject alone are too long: the address is cut at the limit without
    // regard to escapes.
    return BuildMailToUrl(target, subject, {}).substr(0, kMaxShellUrlLength);
}

// ---- the sender ----

const TELSenderClass TELMailShellSender::SenderClass{
    u"TELMailShellSender", []() -> std::unique_ptr<TELUniversalSender> { return std::make_unique<TELMailShellSender>(); }};

// Replaces the mail base's version, so AppendLogs and EMailMessage play no part here. The template
// is returned unexpanded; SendMessage uses EncodedBody instead.
std::u16string TELMailShellSender::GetMessage() {
    const std::u16string message = Options().GetString(u"SendShellMessage");
    const std::u16string report = RunTimeValue(u"_Message");
    return message.empty() ? report : message + u"\r\n" + report;
}

std::u16string TELMailShellSender::EncodeMailField(std::u16string_view expandedText) {
    return EncodeMailFieldValue(expandedText, GetEncode(), GetUTF8(),
                                [](std::u16string_view text) { return SenderSystem().TextToAnsi(text); });
}

// Expanding comes before encoding, so the variables' values are encoded as well.
std::u16string TELMailShellSender::EncodedSubject() { return EncodeMailField(ExpandEnvVars(GetSubject())); }

std::u16string TELMailShellSender::EncodedBody() {
    // Only the option's template holds variables; the report text is data.
    const std::u16string message = Options().GetString(u"SendShellMessage");
    const std::u16string report = RunTimeValue(u"_Message");
    const std::u16string text = message.empty() ? report : ExpandEnvVars(message) + u"\r\n" + report;
    return EncodeMailField(text);
}

std::u16string TELMailShellSender::RegisteredMailCommand() {
    ISenderSystem& system = SenderSystem();
    std::u16string command;
    // The user's own choice of mail program goes first; the general mailto command serves when
    // there is no choice or its key has no command.
    const std::u16string progid = system.ReadRegistryText(ISenderSystem::TRoot::CurrentUser, kUserChoiceKey, u"Progid");
    if (!progid.empty())
        command = system.ReadRegistryText(ISenderSystem::TRoot::ClassesRoot, Format(kProgidCommandKey, progid), u"");
    if (command.empty()) command = system.ReadRegistryText(ISenderSystem::TRoot::ClassesRoot, kMailtoCommandKey, u"");
    return command;
}

TResponse TELMailShellSender::SendMessage() {
    ISenderSystem& system = SenderSystem();
    TResponse response;
    // Starting as failed lets the shell step below run when the option skips the first way.
    response.SendResult = kSendFailed;
    DoProgress(ssInit, 0);
    Log(u"Init");

    const std::u16string target = GetAddresses();
    const std::u16string subject = EncodedSubject();
    const std::u16string body = EncodedBody();

    if (!Options().GetBool(u"SendShellUseShellExecute")) {
        Log(u"not Options.SendShellUseShellExecute");
        std::u16string cmd = RegisteredMailCommand();
        Log(Format(u"CmdLine = '%s'", cmd));
        if (const std::size_t at = cmd.find(u"%1"); at != std::u16string::npos)
            cmd.replace(at, 2, kMailCommandMarker);
        // Done before the address goes in, so that variable names inside the report text are left
        // alone.
        cmd = ExpandEnvVars(cmd);
        // The UTF-8 rule for cutting applies only to text encoded that way; ANSI escapes of 0x80
        // and above would be misread as parts of sequences.
        const TMailCommand command = BuildMailCommand(cmd, target, subject, body, GetEncode() && GetUTF8());
        Log(Format(u"CmdLine (final) = '%s'", command.CommandLine));
        DoProgress(ssSending, 50);
        Log(u"CreateProcess");
        const ISenderSystem::TStartResult started = system.StartProcess(command.CommandLine);
        // Success means that the program was started; nothing here waits for the mail to be sent.
        if (started.Error == 0) {
            response.ErrorCode = 0;
            response.ErrorMessage = UnicodeString();
            response.SendResult = kSendOK;
        } else {
            response.ErrorCode = static_cast<std::int32_t>(started.Error);
            response.ErrorMessage = UnicodeString(started.Message);
            response.SendResult = kSendFailed;
            Log(Format(u"FAIL (%d): %s", response.ErrorCode, started.Message));
        }
    }

    // The shell's outcome replaces the first one, so when both ways fail the caller gets the
    // shell's error and the first is only in the log.
    if (!SendSucceeded(response.SendResult)) {
        Log(u"ShellExec");
        const std::u16string shellUrl = ShellMailUrl(target, subject, body, GetEncode() && GetUTF8());
        Log(Format(u"CmdLine: '%s'", shellUrl));
        try {
            system.ShellOpen(shellUrl);
            response.ErrorCode = 0;
            response.ErrorMessage = UnicodeString();
            response.SendResult = kSendOK;
        } catch (const Exception& e) {
            // An EOSError carries its own code. For other exceptions the thread's last error is
            // read first, before later calls can change it.
            response.ErrorCode = static_cast<std::int32_t>(e.InheritsFrom(EOSError::StaticClassInfo)
                                                               ? static_cast<const EOSError&>(e).ErrorCode()
                                                               : system.LastError());
            response.ErrorMessage = UnicodeString(e.Message());
            response.SendResult = kSendFailed;
            Log(Format(u"FAIL (%d): %s", response.ErrorCode, e.Message()));
        }
    }

    Log(u"Done");
    // Reported after a failure too, so a progress window sees the end in both cases.
    DoProgress(ssDone, 100);
    return response;
}

// Calling it twice adds a second entry, since the registry keeps duplicates.
void ESendMailShellStart() { RegisterSenderClass(TELMailShellSender::SenderClass); }

}  // namespace tolvane::errorreport
