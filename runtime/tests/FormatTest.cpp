/*
 * Checks the formatter against fixed expected texts, against arguments that do not fit, in its
 * bounded-buffer form, and against printf on random numbers. Results are compared as UTF-8, so
 * that a failure prints readable text.
 */
#include "Format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "Exception.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

TEST(Format, EveryDirectiveGivesTheOriginalsText) {
    const void* p = reinterpret_cast<const void*>(std::uintptr_t{0xAB12});
    // Pointers are written at full width in hex digits, so the expected text depends on the build:
    // 16 digits or 8.
    const std::string pointer = sizeof(void*) == 8 ? "000000000000AB12" : "0000AB12";
    struct TCase {
        std::u16string Got;
        std::string Expected;
    };
    // Some cases pin down finer rules. An exact tie goes to the even digit, so 2.5 gives 2 and
    // 2.375 gives 2.38. After %0:s a plain %s takes argument 1. Width counts characters, not
    // bytes, so a two-byte letter at width 4 gets three blanks.
    const TCase cases[] = {
        {Format(u"%s (Routine: %p:%p)", u"ECore.Init", p, nullptr),
         "ECore.Init (Routine: " + pointer + ":" + std::string(sizeof(void*) * 2, '0') + ")"},
        {Format(u"%d|%5d|%-5d|%.3d|%0.2d", -42, 7, 7, 5, 3), "-42|    7|7    |005|03"},
        {Format(u"%u %u", -1, std::uint64_t{18446744073709551615u}), "4294967295 18446744073709551615"},
        {Format(u"%x %X %.4x %x", 255, 255, 10, -1), "FF FF 000A FFFFFFFF"},
        {Format(u"%x", std::int64_t{-1}), "FFFFFFFFFFFFFFFF"},
        {Format(u"%.2f %f %.0f %.3f", 2.375, 1.5, 2.5, -0.0005), "2.38 1.50 2 -0.001"},
        {Format(u"[%s] %s=%d; %s=%d", "EMemoryLeak", u"Leaks", 3, std::string("Bytes"), 96),
         "[EMemoryLeak] Leaks=3; Bytes=96"},
        {Format(u"%6s|%-6s|%.2s", u"ab", "ab", u"abc"), "    ab|ab    |ab"},
        {Format(u"100%% %1:s %0:s %s", u"a", u"b"), "100% b a b"},
        {Format(u"%s", "\xC3\xA4\xE2\x82\xAC"), "\xC3\xA4\xE2\x82\xAC"},
        {Format(u"%4s|", "\xC3\xA4"), "   \xC3\xA4|"},
        {Format(u"no directives"), "no directives"},
    };
    for (const TCase& c : cases) EXPECT_EQ(U8(c.Got), c.Expected);
}

TEST(Format, AMissingOrUnfittingArgumentIsAConversionError) {
    // With the single argument 1, these fail in turn for a missing second argument, an integer
    // given to %s, an unknown letter, a point without digits, and two directives that end before
    // their letter.
    const char16_t* bad[] = {u"%d %d", u"%s", u"%q", u"%.f", u"%", u"%5"};
    for (const char16_t* f : bad) EXPECT_THROW(Format(f, 1), EConvertError) << U8(f);
    EXPECT_THROW(Format(u"%d", u"text"), EConvertError);
    EXPECT_THROW(Format(u"%s", 5), EConvertError);
    EXPECT_THROW(Format(u"%f", 5), EConvertError);
    try {
        Format(u"%d", 1.5);
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), u"Format '%d' invalid or incompatible with argument");
    }
}

TEST(Format, TheBufferFormTruncatesAndNeverOverruns) {
    char16_t buffer[8];
    for (char16_t& c : buffer) c = u'#';
    // Eight units hold seven characters and the closing zero, so the twelve characters of
    // abcdef-12345 are cut after the dash.
    EXPECT_EQ(FormatBuf(buffer, u"%s-%d", u"abcdef", 12345), 7u);
    EXPECT_EQ(std::u16string(buffer), u"abcdef-");
    char16_t stops[32];
    EXPECT_EQ(FormatBuf(stops, u"ok %d then %s", 1, 2), 10u);  // stops at the unfitting argument
    EXPECT_EQ(std::u16string(stops), u"ok 1 then ");
}

// The C library's printf is an independent reading of the same integer and
// fixed-point rules (its %X is our %x).
TEST(Format, AgreesWithPrintfOnNumbers) {
    // The fixed seed lets a failing case be repeated.
    std::mt19937_64 random(19);
    for (int i = 0; i < 2000; ++i) {
        // The random shift of 0 to 63 bits spreads the values from tiny to full 64-bit size, with
        // both signs.
        const std::int64_t v = static_cast<std::int64_t>(random()) >> (random() % 64);
        const int width = static_cast<int>(random() % 24), precision = 1 + static_cast<int>(random() % 21);  // printf writes no digit for 0 at precision 0
        const double f = static_cast<double>(v) / static_cast<double>((random() % 1000) + 1);
        const int fdigits = precision % 10;
        char expected[200];
        std::snprintf(expected, sizeof expected, "%*" PRId64 "|%-*.*" PRId64 "|%.*" PRIX64 "|%" PRIu64 "|%*.*f", width,
                      v, width, precision, v, precision, static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v),
                      width, fdigits, f);
        // Each %% leaves one percent sign, so this first call builds the format under test: width
        // 5 and precision 3 give %5d|%-5.3d|%.3x|%u|%5.3f.
        const std::u16string format = Format(u"%%%dd|%%-%d.%dd|%%.%dx|%%u|%%%d.%df", width, width, precision,
                                             precision, width, fdigits);
        const std::u16string got = Format(format, v, v, v, static_cast<std::uint64_t>(v), f);
        ASSERT_EQ(U8(got), expected) << U8(format);
    }
}

}  // namespace
