// Bounded fuzzing of the mail client's command line (natively, under the
// sanitizers): random registered commands with the marker somewhere in
// them, random subjects and bodies (quotes, "%", backslashes, blanks, tabs,
// line breaks, NUL, lone and paired surrogates) and random limits. Read back
// by the CommandLineToArgvW rules, the command must give the registered
// arguments with the address in the marker's place, the address a prefix
// of the full one that never ends inside an escape or a surrogate pair,
// and no more characters than the limit.
#include <gtest/gtest.h>

#include <random>

#include "ESendMailShell.h"

using namespace tolvane::errorreport;

namespace {

constexpr int kRuns = 4000;

std::u16string Pick(std::mt19937& rng, std::initializer_list<std::u16string_view> items) {
    return std::u16string(items.begin()[rng() % items.size()]);
}

std::u16string Noise(std::mt19937& rng, std::size_t maxLength) {
    static constexpr char16_t kChars[] = {u'a', u'Z', u'0', u' ', u'\t', u'"', u'\\', u'%', u'\r', u'\n',
                                          u'&', u'?', u'=', 0,    0xD83D, 0xDE00, u'\'', u'2', u'F', 0xE4};
    std::u16string s;
    const std::size_t n = rng() % (maxLength + 1);
    for (std::size_t i = 0; i < n; ++i) s += kChars[rng() % std::size(kChars)];
    return s;
}

std::u16string Registered(std::mt19937& rng, const std::u16string& marker) {
    std::u16string cmd = Pick(rng, {u"\"C:\\Program Files\\Mail\\mail.exe\"", u"C:\\mail.exe", u"mail", u"\"m\"x"});
    const int args = static_cast<int>(rng() % 4);
    const int markerAt = static_cast<int>(rng() % (args + 1));
    for (int i = 0; i <= args; ++i) {
        cmd += Pick(rng, {u" ", u"  ", u"\t"});
        std::u16string arg = Noise(rng, 6);
        if (i == markerAt) {
            const std::size_t at = arg.empty() ? 0 : rng() % (arg.size() + 1);
            arg.insert(at, marker);
        }
        cmd += arg;
    }
    return cmd;
}

TEST(MailCommandFuzz, TheAddressIsAlwaysOneArgumentInTheMarkersPlace) {
    std::mt19937 rng(37);
    const std::u16string marker(kMailCommandMarker);
    for (int run = 0; run < kRuns; ++run) {
        const std::u16string registered = Registered(rng, marker);
        const std::u16string subject = Noise(rng, 8);
        const std::u16string body = Noise(rng, rng() % 4 ? 40 : 4000);
        const bool encode = rng() % 2;
        const auto ansi = [](std::u16string_view t) { return std::string(t.size(), 'x'); };
        const std::u16string encodedSubject = EncodeMailFieldValue(subject, encode, true, ansi);
        const std::u16string encodedBody = EncodeMailFieldValue(body, encode, true, ansi);
        const std::size_t limit = rng() % 3 ? kMaxMailCommandLength : 60 + rng() % 400;
        const TMailCommand command =
            BuildMailCommand(registered, u"a@b", encodedSubject, encodedBody, encode, limit);
        SCOPED_TRACE(run);

        std::vector<std::u16string> expected = CommandLineArguments(registered);
        const bool inProgramName = expected[0].find(marker) != std::u16string::npos;
        if (inProgramName || command.CommandLine.empty()) {
            EXPECT_TRUE(command.CommandLine.empty());
            continue;
        }
        ASSERT_LE(command.CommandLine.size(), limit);
        const std::u16string full = BuildMailToUrl(u"a@b", encodedSubject, encodedBody);
        ASSERT_TRUE(full.starts_with(command.Url));
        const std::u16string head = BuildMailToUrl(u"a@b", encodedSubject, u"");
        ASSERT_GE(command.Url.size(), head.size());
        if (command.Url.size() < full.size() && command.Url.size() > head.size()) {
            const char16_t last = command.Url.back();
            EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF && full[command.Url.size()] >= 0xDC00 &&
                         full[command.Url.size()] <= 0xDFFF);
            if (encode) {
                const std::size_t n = command.Url.size();
                EXPECT_NE(command.Url[n - 1], u'%');
                EXPECT_NE(command.Url[n - 2], u'%');
            }
        }
        for (std::u16string& arg : expected) {
            const std::size_t at = arg.find(marker);
            if (at != std::u16string::npos) {
                arg.replace(at, marker.size(), command.Url);
                break;
            }
        }
        ASSERT_EQ(CommandLineArguments(command.CommandLine), expected);
    }
}

}  // namespace
