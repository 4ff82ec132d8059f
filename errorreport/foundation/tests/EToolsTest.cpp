/*
 * Checks the string, path, mask and date helpers, then string replacement and the texts and
 * classes of operating system errors. Most tests run a table or a row of literal inputs against
 * expected results, with the edge cases beside the ordinary ones. Positions in strings count from
 * 1 and a search answers 0 when it finds nothing. The tests do not depend on each other; the one
 * piece of global state they change is OSErrorClassHook, which the last test sets and clears
 * again.
 */
#include "ETools.h"

#include <gtest/gtest.h>

#include <optional>

#include "ECompatibility.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// Test messages are narrow streams, so UTF-16 inputs are turned into UTF-8 before they are printed
// with a failure.
std::string Narrow(std::u16string_view s) { return Utf16ToUtf8(s); }

TEST(ETools, WildcardMasks) {
    struct TCase {
        std::u16string_view Mask, Text;
        // Counts from 1: with Start 2, "bc" matches "abc", while the full mask "abc" no longer
        // does.
        std::int64_t Start;
        bool Match;
    };
    const TCase cases[] = {
        {u"*", u"", 1, true},           // "*" against nothing
        {u"**", u"", 1, false},         // only the single "*" matches an empty text
        {u"a*b", u"ab", 1, true},       // a letter, "*" and a letter: first and last letter
        {u"a*b", u"axxxb", 1, true},
        {u"a*b", u"axxxbc", 1, false},
        {u"a*b", u"abab", 1, true},     // the "*" takes the first "b" on backtracking
        {u"a*b", u"ba", 1, false},
        {u"?", u"a", 1, true},          // "?" needs exactly one character
        {u"?", u"ab", 1, false},
        {u"??", u"a", 1, false},
        {u"*?", u"a", 1, true},
        {u"a*", u"abc", 1, true},       // a mask ending in "*" matches any rest
        {u"A*", u"abc", 1, false},      // case-sensitive
        {u"*.txt", u"x.txt.txt", 1, true},
        {u"*x*y", u"axbxcy", 1, true},
        {u"bc", u"abc", 2, true},       // from Start
        {u"abc", u"abc", 2, false},
        {u"*", u"abc", 3, true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(WildcardMatch(c.Mask, c.Text, c.Start), c.Match) << Narrow(c.Mask) << " " << Narrow(c.Text);

    try {
        // A blank mask is an error and not a mismatch; ADD_FAILURE is reached only if nothing was
        // raised.
        WildcardMatch(u"", u"abc");
        ADD_FAILURE();
    } catch (const EElStringError& e) {
        EXPECT_EQ(e.Message(), u"Search string cannot be blank");
    }
    // For a text of three characters the valid starts are 1 to 3, so these lie just below, just
    // above and on the negative side.
    for (const std::int64_t start : {0, 4, -1}) {
        try {
            WildcardMatch(u"a", u"abc", start);
            ADD_FAILURE() << start;
        } catch (const EElStringError& e) {
            EXPECT_EQ(e.Message(), u"Argument out of range");
        }
    }
    EXPECT_FALSE(WildcardMatch(u"a", u"", 7));  // an empty text is no match before the range check
}

TEST(ETools, StrictUtf8DecodingOfNames) {
    struct TCase {
        std::string Bytes;
        std::optional<std::u16string> Text;
    };
    // C0 80, the overlong form of the null character, is accepted as U+0000. A lone continuation
    // byte, a sequence cut short and FE are refused, and so is F4 90 80 80, which would give
    // 0x110000, one above the last code point 0x10FFFF.
    const TCase cases[] = {
        {"", u""},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("\xC0\x80", 2), std::u16string(1, u'\0')},
        {"\x80", std::nullopt},
        {"\xE2\x82", std::nullopt},
        {"\xFE", std::nullopt},
        {"\xF4\x90\x80\x80", std::nullopt},
    };
    for (const TCase& c : cases) {
        // Both outputs start with different leftovers, so a failed decoding passes only if it
        // empties them, and the two functions cannot agree by accident.
        std::u16string text = u"x", text2 = u"y";
        EXPECT_EQ(TryUTF8ToUnicode(c.Bytes, text), c.Text.has_value());
        EXPECT_EQ(text, c.Text.value_or(u""));
        EXPECT_EQ(TryUTF8ToString(c.Bytes, text2), c.Text.has_value());
        EXPECT_EQ(text2, text);
    }
}

TEST(ETools, UncPaths) {
    struct TCase {
        std::u16string_view Path;
        bool Unc;
    };
    // Each backslash is doubled in the literals: the second path reads \\srv-01_a\share.
    const TCase cases[] = {
        {u"\\\\build.example.com\\share\\dir", true},  // letters and dots, with a share
        {u"\\\\srv-01_a\\share", true},
        {u"\\\\srv\\share", true},
        {u"\\\\srv\\sh*re", false},                     // "*" in the share name
        {u"\\\\srv\\a:b", false},
        {u"\\\\srv\\a|b\\x", false},
        {u"\\\\srv\\ok\\a*b", true},                     // only the share segment is checked
        {u"\\srv\\share", false},                        // one leading backslash
        {u"\\\\123\\share", false},                     // digits only
        {u"\\\\1.2\\share", true},                      // the dot is a non-digit
        {u"\\\\sr v\\share", false},
        {u"\\\\srv", false},                            // no "\" after the server
        {u"\\\\?\\UNC\\srv\\share", true},
        {u"\\\\?\\UNC\\s*v\\share", false},             // the share-name test on the first segment
        {u"\\\\?\\UNC", false},
        {u"\\\\?\\UNCx", false},
        {u"\\\\?\\C:\\dir", false},
        {u"\\\\.\\C:\\dir", false},
        {u"C:\\dir", false},
    };
    for (const TCase& c : cases) EXPECT_EQ(IsUNCPath(c.Path), c.Unc) << Narrow(c.Path);
}

TEST(ETools, AbsolutePathsAndNameParts) {
    EXPECT_TRUE(IsAbsolutePath(u"C:\\x"));
    EXPECT_TRUE(IsAbsolutePath(u"\\\\.\\C:\\x"));
    EXPECT_TRUE(IsAbsolutePath(u"\\\\srv\\share"));
    // A drive without a backslash is relative to the current directory of that drive, and "\x"
    // below lacks the drive.
    EXPECT_FALSE(IsAbsolutePath(u"C:x"));
    EXPECT_FALSE(IsAbsolutePath(u"\\x"));
    EXPECT_FALSE(IsAbsolutePath(u"1:\\x"));
    EXPECT_TRUE(HasDevicePrefix(u"\\\\.\\PhysicalDrive0"));
    EXPECT_FALSE(HasDevicePrefix(u"\\\\?\\C:"));

    // An empty path becomes a lone backslash, while a path that already ends in one is left as it
    // is.
    EXPECT_EQ(AddTrailingBackslash(u""), u"\\");
    EXPECT_EQ(AddTrailingBackslash(u"C:\\a"), u"C:\\a\\");
    EXPECT_EQ(AddTrailingBackslash(u"C:\\a\\"), u"C:\\a\\");
    EXPECT_EQ(RemoveTrailingBackslash(u"C:\\a\\\\"), u"C:\\a\\");  // one only
    // Only the last extension goes, and a dot counts only after the last backslash: the one in
    // "dir.x" is never taken for the start of an extension.
    EXPECT_EQ(StripFileExt(u"C:\\dir.x\\name.tar.gz"), u"C:\\dir.x\\name.tar");
    EXPECT_EQ(StripFileExt(u"C:\\dir.x\\name"), u"C:\\dir.x\\name");
    EXPECT_EQ(StripFileExt(u"C:name"), u"C:name");
    EXPECT_EQ(ExtractFileBaseName(u"C:\\dir.x\\report.el"), u"report");
    EXPECT_EQ(ExtractFileBaseName(u"noext"), u"noext");
    EXPECT_EQ(ExtractFilePath(u"C:\\a\\b.txt"), u"C:\\a\\");
    // The colon ends the path part just as a backslash does, and the delimiter stays with the
    // path.
    EXPECT_EQ(ExtractFilePath(u"C:b.txt"), u"C:");
    EXPECT_EQ(ExtractFileName(u"C:\\a\\b.txt"), u"b.txt");
}

TEST(ETools, FileMasks) {
    // An empty mask accepts every name. The last argument turns on case sensitivity, as the two
    // "Report.EL" lines show.
    EXPECT_TRUE(MatchFileMask(u"anything", u"", false));
    EXPECT_TRUE(MatchFileMask(u"anything", u"*.*", true));
    EXPECT_TRUE(MatchFileMask(u"README", u"*.", false));     // a name without "." gets one
    EXPECT_TRUE(MatchFileMask(u"Report.EL", u"*.el", false));
    EXPECT_FALSE(MatchFileMask(u"Report.EL", u"*.el", true));
    EXPECT_FALSE(MatchFileMask(u"a.txt", u"*.el", false));
}

TEST(ETools, TokensSearchesAndCuts) {
    TStringListLowLevel list;
    // A separator ends a token instead of standing between two, so "a,,b," gives "a", "" and "b"
    // but no empty fourth token.
    SplitToStrings(u"a,,b,", u',', &list);  // two separators in a row and one at the end
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Get(0).view(), u"a");
    EXPECT_EQ(list.Get(1).view(), u"");
    EXPECT_EQ(list.Get(2).view(), u"b");
    // The list still holds three tokens here; a count of 0 shows that it is cleared first, even
    // for an empty text.
    SplitToStrings(u"", u',', &list);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_THROW(SplitToStrings(u"a", u',', nullptr), EAssertionFailed);

    std::u16string rest = u"k=v=w", token;
    // rest is both input and output: the token up to the first separator is cut off it, together
    // with the separator. Without a separator the whole text is the token and rest becomes empty,
    // which can end a caller's loop.
    NextToken(rest, u'=', token);
    EXPECT_EQ(token, u"k");
    EXPECT_EQ(rest, u"v=w");
    rest = u"single";
    NextToken(rest, u'=', token);
    EXPECT_EQ(token, u"single");
    EXPECT_EQ(rest, u"");

    // The "b" at 2 lies before the start, so the one at 4 is found; the result counts from the
    // beginning of the text, not from the start position.
    EXPECT_EQ(StrPosFrom(u"b", u"abab", 3), 4u);
    EXPECT_EQ(StrPosFrom(u"b", std::u16string_view(u"a\0b", 3), 1), 0u);  // the search ends at #0
    EXPECT_EQ(StrPosFrom(u"", u"abc", 1), 0u);
    EXPECT_EQ(StrPosFrom(u"a", u"abc", 9), 0u);
    EXPECT_EQ(LastPosFrom(u"ab", u"abab", 99), 3u);  // Start clipped to the last possible place
    // The search runs backwards from 2, where "ba" stands, to the match at 1. The match at 3 lies
    // beyond the start and is not considered.
    EXPECT_EQ(LastPosFrom(u"ab", u"abab", 2), 1u);
    EXPECT_EQ(LastPosFrom(u"ab", u"abab", 0), 0u);
    EXPECT_EQ(LastPosFrom(u"abc", u"ab", 9), 0u);
    EXPECT_EQ(TextAfter(u"=", u"key=a=b"), u"a=b");
    EXPECT_EQ(TextAfter(u"#", u"key"), u"");
    EXPECT_EQ(CopyFromIndex(u"abc", 2), u"bc");
    EXPECT_EQ(CopyFromIndex(u"abc", 4), u"");
    // The length 5 keeps the null and "cd" in the string, so that there is something to cut.
    std::u16string z(u"ab\0cd", 5);
    CutAtNull(z);
    EXPECT_EQ(z, u"ab");
    std::string za("x\0y", 3);
    CutAtNullA(za);
    EXPECT_EQ(za, "x");

    EXPECT_EQ(PosFrom(u"b", u"abab", 3), 4u);
    // A start of 0 finds nothing here, whereas WildcardMatch raises for it.
    EXPECT_EQ(PosFrom(u"b", u"abab", 0), 0u);
    EXPECT_EQ(PosFrom(u"", u"abab", 1), 0u);
}

TEST(ETools, IdentifierCharacters) {
    for (const char16_t c : {u'0', u'Z', u'_', u'z', char16_t(0xB7), char16_t(0xC0), char16_t(0x37F), char16_t(0x200C),
                             char16_t(0x2040), char16_t(0x3001), char16_t(0xFDF0), char16_t(0xFFFD)})
        EXPECT_TRUE(IsIdentifierChar(c)) << int(c);
    // Several of these sit right beside accepted characters: 0x37E before 0x37F, 0x3000 before
    // 0x3001, 0xFFFE after 0xFFFD. 0xD7 and 0xF7 are the multiplication and division signs among
    // the Latin letters.
    for (const char16_t c : {u' ', u'-', u'$', char16_t(0xD7), char16_t(0xF7), char16_t(0x37E), char16_t(0x2000),
                             char16_t(0x3000), char16_t(0xD800), char16_t(0xFDD0), char16_t(0xFFFE)})
        EXPECT_FALSE(IsIdentifierChar(c)) << int(c);
    EXPECT_TRUE(IsAsciiLetter(u'q'));
    EXPECT_FALSE(IsAsciiLetter(char16_t(0xE4)));
    EXPECT_TRUE(IsDigitChar(u'7'));
    // An Arabic-Indic digit: only the ASCII digits count.
    EXPECT_FALSE(IsDigitChar(char16_t(0x0661)));
}

TEST(ETools, DayNumbersOfTheThreeOrigins) {
    // Day numbers from python's datetime (days since 1899-12-30).
    EXPECT_EQ(UnixTimeToDateTime(0), 25569.0);
    EXPECT_EQ(FileTimeValueToDateTime(0), -109205.0);
    // 86400 + 43200 seconds are one and a half days, added to 25569, the day number of 1970-01-01.
    EXPECT_DOUBLE_EQ(UnixTimeToDateTime(86400 + 43200), 25570.5);
    const TDateTimeParts origin = DecodeDateTime(FileTimeValueToDateTime(0));
    EXPECT_EQ(origin.Year, 1601);
    EXPECT_EQ(origin.Month, 1);
    EXPECT_EQ(origin.Day, 1);
    // 9:07:03 is 32,823 seconds, added as a fraction of the 86,400 in a day.
    const TDateTimeParts p = DecodeDateTime(46027 + (9 * 3600 + 7 * 60 + 3) / 86400.0);
    EXPECT_EQ(p.Year, 2026);
    EXPECT_EQ(p.Month, 1);
    EXPECT_EQ(p.Day, 5);
    EXPECT_EQ(p.Hour, 9);
    EXPECT_EQ(p.Minute, 7);
    EXPECT_EQ(p.Second, 3);
    EXPECT_EQ(p.DayOfWeek, 2);  // Monday
    EXPECT_EQ(EncodeDateTime(2000, 2, 29), 36585.0);
    EXPECT_EQ(EncodeDateTime(1, 1, 1), -693593.0);
    // Before 1899-12-30 the time of day still counts forward: -1.25 is 29 Dec, 06:00.
    const TDateTimeParts before = DecodeDateTime(-1.25);
    EXPECT_EQ(before.Day, 29);
    EXPECT_EQ(before.Hour, 6);
    // The way back must subtract the time from the negative day: 29 December is -1, and 6 hours
    // make it -1.25. Adding them would give -0.75.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
    // 23:59:59.9996 rounds to the next midnight, never to second 60.
    const TDateTimeParts late = DecodeDateTime(46027 + 86399.9996 / 86400);
    // The rounding has to carry into the date, from the 5th to the 6th, and not just reset the
    // hour.
    EXPECT_EQ(late.Day, 6);
    EXPECT_EQ(late.Hour, 0);
}

TEST(ECompatibility, StringReplacement) {
    // An empty pattern leaves the text unchanged.
    EXPECT_EQ(StringReplaceEx(u"abc", u"", u"x", rfReplaceAll), u"abc");
    EXPECT_EQ(StringReplaceEx(u"", u"a", u"x", rfReplaceAll), u"");
    EXPECT_EQ(StringReplaceEx(u"aXaXa", u"X", u"--", 0), u"a--aXa");  // only the first without replace-all
    EXPECT_EQ(StringReplaceEx(u"aXaXa", u"X", u"--", rfReplaceAll), u"a--a--a");
    const std::u16string run(10000, u'a');
    EXPECT_EQ(StringReplaceEx(run, u"a", u"bb", rfReplaceAll), std::u16string(20000, u'b'));
    EXPECT_EQ(StringReplaceEx(u"One one ONE", u"one", u"1", rfReplaceAll | rfIgnoreCase), u"1 1 1");
    EXPECT_EQ(StringReplaceEx(u"One one ONE", u"one", u"1", rfReplaceAll), u"One 1 ONE");
    EXPECT_EQ(StringReplaceEx(u"aaa", u"aa", u"b", rfReplaceAll), u"ba");  // no overlap
    EXPECT_EQ(StringReplaceEx(u"xab", u"abc", u"-", rfReplaceAll), u"xab");  // a match cut off by the end
}

TEST(ECompatibility, OperatingSystemErrorTexts) {
    // Code 0 means there is no error to describe, so a general sentence without a code comes back.
    EXPECT_EQ(BuildOSErrorMessage(0, u"", {}, u""), u"Ein Aufruf einer Betriebssystemfunktion ist fehlgeschlagen");
    EXPECT_EQ(BuildOSErrorMessage(5, u"Access is denied.", {}, u""), u"Systemfehler.  Code: 5.\r\nAccess is denied.");
    const TFormatArg args[] = {TFormatArg(u"C:"), TFormatArg(u"D:")};
    // Arguments are numbered from 1 and may be used more than once, as %1 is here.
    EXPECT_EQ(BuildOSErrorMessage(1, u"From %1 to %2, %1.", args, u""), u"Systemfehler.  Code: 1.\r\nFrom C: to D:, C:.");
    // A context without a placeholder goes on a line of its own in front; with "%s", as in the
    // next case, the message is put in its place.
    EXPECT_EQ(BuildOSErrorMessage(2, u"Gone.", {}, u"Opening x"), u"Opening x\r\nSystemfehler.  Code: 2.\r\nGone.");
    EXPECT_EQ(BuildOSErrorMessage(2, u"Gone.", {}, u"[%s]"), u"[Systemfehler.  Code: 2.\r\nGone.]");
    // The code is printed as a signed 32-bit number: 0x80070005 is 2147942405, and less 2^32 that
    // is -2147024891.
    EXPECT_EQ(BuildOSErrorMessage(0x80070005u, u"Denied.", {}, u""), u"Systemfehler.  Code: -2147024891.\r\nDenied.");
}

TEST(ECompatibility, TheOSErrorClassComesFromTheHookWhenSet) {
    EXPECT_EQ(OSErrorClass(5).Class, &EOSError::StaticClassInfo);
    try {
        OSErrorClass(5).Raise(u"m", 5, nullptr);
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), 5u);
        EXPECT_EQ(e.Message(), u"m");
    }
    // Pairs a class with the function that throws it. It is static because the hook returns a
    // pointer to it and the lambda has no capture.
    static const TOSErrorClass kAbort{&EAbort::StaticClassInfo, [](std::u16string message, std::uint32_t, const void*) {
                                          throw EAbort(std::move(message));
                                      }};
    OSErrorClassHook = [](std::uint32_t code) -> const TOSErrorClass* { return code == 995 ? &kAbort : nullptr; };
    EXPECT_EQ(OSErrorClass(995).Class, &EAbort::StaticClassInfo);
    EXPECT_EQ(OSErrorClass(5).Class, &EOSError::StaticClassInfo);  // nil answer: EOSError
    // No fixture clears the hook, so it is done here; otherwise later callers in the same process
    // would still get EAbort for code 995.
    OSErrorClassHook = nullptr;
}

}  // namespace
