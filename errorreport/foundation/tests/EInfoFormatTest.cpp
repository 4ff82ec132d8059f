/*
 * Checks the text formatters by comparing their results with literal expected strings: time spans,
 * byte sizes, small text forms, list splitting, module paths and dates. The tests share no state
 * and can run in any order. The two table-driven ones push each row through a single function and
 * stream the input into the failure message, which tells the rows apart.
 */
#include "EInfoFormat.h"

#include <gtest/gtest.h>

#include "ETools.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

TEST(EInfoFormat, TimeSpans) {
    struct TCase {
        double Span;
        std::u16string_view Text;
    };
    // Spans are counted in days, so a number of seconds is written as a fraction of 86400. Units
    // that are zero are left out, except the seconds: one hour gives "1 hour(s), 0 second(s)".
    const TCase cases[] = {
        {0, u"0 second(s)"},
        {1, u"1 day(s), 0 second(s)"},
        {1.5, u"1 day(s), 12 hour(s), 0 second(s)"},
        {61 / 86400.0, u"1 minute(s), 1 second(s)"},  // a product of fractions used to lose this second
        {59.7 / 86400.0, u"59 second(s)"},            // part seconds are cut
        {(3 * 86400 + 4 * 3600 + 5 * 60 + 6) / 86400.0, u"3 day(s), 4 hour(s), 5 minute(s), 6 second(s)"},
        {3600 / 86400.0, u"1 hour(s), 0 second(s)"},
    };
    for (const TCase& c : cases) EXPECT_EQ(FormatTimeSpan(c.Span), c.Text) << c.Span;
}

TEST(EInfoFormat, ByteSizes) {
    struct TCase {
        std::int64_t Bytes;
        std::u16string_view Text;
    };
    // The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it stays in Kb,
    // and 1023.999 is then rounded to 1024.00. Tb is the largest unit reached, even for 2^63 - 1
    // bytes.
    const TCase cases[] = {
        {0, u"0 b"},
        {1023, u"1023 b"},
        {1024, u"1.00 Kb"},
        {1536, u"1.50 Kb"},
        {1048575, u"1024.00 Kb"},
        {1048576, u"1.00 Mb"},
        {5 * 1073741824LL + 536870912, u"5.50 Gb"},
        {1099511627776LL, u"1.00 Tb"},
        {INT64_MAX, u"8388608.00 Tb"},
        {-1, u"18446744073709551615 b"},  // signed comparisons: below 1024, shown unsigned
    };
    for (const TCase& c : cases) EXPECT_EQ(FormatByteSize(c.Bytes), c.Text) << c.Bytes;
    EXPECT_EQ(FormatByteSizeFull(2048), u"2048 (2.00 Kb)");
}

TEST(EInfoFormat, SmallTextForms) {
    EXPECT_EQ(PadRight(u"abc", 5), u"abc  ");
    EXPECT_EQ(PadRight(u"abcdef", 3), u"abcdef");
    EXPECT_EQ(VersionToMask(u"7.0.6.0"), u"7.0.x");
    EXPECT_EQ(VersionToMask(u"7.0"), u"7.0");
    // The second dot decides where the x goes, even when the part before it is empty. With a
    // single dot, as in the line above, the text is left as it is.
    EXPECT_EQ(VersionToMask(u"7..1"), u"7..x");
    // The length 8 is passed because the literal holds a NUL, at which the constructor without a
    // length would stop. Each special character becomes one space, so the size is kept.
    const std::u16string withBreaks(u"a\r\nb|c\0d", 8);
    EXPECT_EQ(SafeStrForLog(withBreaks), u"a  b c d");
    EXPECT_EQ(SafeStrForLog(withBreaks).size(), withBreaks.size());
    EXPECT_EQ(PriorityClassToStr(0x20), u"Normal");
    EXPECT_EQ(PriorityClassToStr(0x8000), u"Above-Normal");
    EXPECT_EQ(PriorityClassToStr(0), u"");
    EXPECT_EQ(PriorityClassToStr(1), u"00000001");  // a 32-bit value keeps 8 digits
    EXPECT_EQ(IntToStrOrEmpty(0), u"");
    // The largest 32-bit value shows that the number is not read as signed, which would print -1.
    EXPECT_EQ(IntToStrOrEmpty(4294967295u), u"4294967295");
    EXPECT_EQ(IntToStrOrUnknown(0), u"??");
    EXPECT_EQ(PointerToHex(std::uintptr_t{0xABC}), sizeof(void*) == 8 ? u"0000000000000ABC" : u"00000ABC");
    EXPECT_EQ(PointerToHexOrEmpty(0), u"");
    EXPECT_EQ(DWordToHex(0xDEADBEEF), u"DEADBEEF");
}

TEST(EInfoFormat, SplittingAndJoining) {
    TStringListLowLevel list;
    EXPECT_TRUE(SplitByChars(u"  a, b;;c ,  ", list, u",;"));
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(JoinStrings(list, u'|'), u"a|b|c");
    // Emptied so that the next count speaks for the next call alone.
    list.Clear();
    EXPECT_FALSE(SplitByChars(u" , ; ", list, u",;"));
    EXPECT_EQ(list.Count(), 0);

    EXPECT_TRUE(SplitTrimmed(u",", u",, a ,, b , ", list));
    ASSERT_EQ(list.Count(), 3);  // leading separators skipped, inner empty part kept, empty last part dropped
    EXPECT_EQ(list.Get(0).view(), u"a");
    EXPECT_EQ(list.Get(1).view(), u"");
    EXPECT_EQ(list.Get(2).view(), u"b");
    list.Clear();
    // Nothing but separators leaves no part, hence false; a text without any separator is its own
    // single part.
    EXPECT_FALSE(SplitTrimmed(u",", u",,,", list));
    EXPECT_TRUE(SplitTrimmed(u",", u"x", list));
    EXPECT_EQ(JoinStrings(list, u','), u"x");
}

TEST(EInfoFormat, ModulePathsLoseTheirObjectManagerPrefixes) {
    EXPECT_EQ(NormalizeModulePathText(u"\\??\\C:\\Windows\\System32\\drivers\\x.sys"), u"C:\\Windows\\System32\\drivers\\x.sys");
    EXPECT_EQ(NormalizeModulePathText(u"\\\\?\\C:\\a\\b.dll"), u"C:\\a\\b.dll");
    EXPECT_EQ(NormalizeModulePathText(u"\\SystemRoot\\??\\D:\\x.dll"), u"D:\\x.dll");
    EXPECT_EQ(NormalizeModulePathText(u"C:\\a\\.\\b\\.\\c.dll"), u"C:\\a\\b\\c.dll");
    EXPECT_EQ(NormalizeModulePathText(u"C:\\plain.dll"), u"C:\\plain.dll");
}

TEST(EInfoFormat, LogAndMailDates) {
    const double at = EncodeDateTime(2026, 1, 5, 9, 7, 3);
    EXPECT_EQ(DateTimeToLogStr(at), u"2026-01-05 09:07:03");
    // The bias is in minutes to add to local time to get UTC, so its sign is the reverse of the
    // printed one: -60 becomes 100 and prints as +0100. The clock time is printed as given, not
    // shifted.
    EXPECT_EQ(DateTimeToRFC822(at, TimeZoneBiasHHMM(-60)), u"Mon, 5 Jan 2026 09:07:03 +0100");
    EXPECT_EQ(DateTimeToRFC822(at, TimeZoneBiasHHMM(330)), u"Mon, 5 Jan 2026 09:07:03 -0530");
    EXPECT_EQ(DateTimeToRFC822(at, TimeZoneBiasHHMM(0)), u"Mon, 5 Jan 2026 09:07:03 +0000");
    // Whole minutes: Kathmandu's +0545 is not rounded to +0540.
    EXPECT_EQ(TimeZoneBiasHHMM(-345), 545);
    EXPECT_EQ(TimeZoneBiasHHMM(-525), 845);
    // 570 minutes are 9 hours 30 minutes, so the decimal digits read as HHMM and the sign turns:
    // -930.
    EXPECT_EQ(TimeZoneBiasHHMM(570), -930);
    // The second argument is already in HHMM form, not in minutes.
    EXPECT_EQ(DateTimeToRFC822(at, 545), u"Mon, 5 Jan 2026 09:07:03 +0545");
    EXPECT_EQ(DateTimeToRFC822(EncodeDateTime(1999, 12, 31, 23, 59, 59), 1400), u"Fri, 31 Dec 1999 23:59:59 +1400");
}

}  // namespace
