/*
 * Checks the conversions between UTF-8 and UTF-16. Utf8ToUtf16 and Utf16ToUtf8 go on past bad
 * input and put U+FFFD in its place, while TryUtf8ToUtf16 answers false for broken sequences yet
 * lets through overlong forms and encoded surrogates. TUtf8Decoder gives its text piece by piece
 * into a caller's buffer.
 */
#include "UnicodeText.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvane;

TEST(UnicodeText, ValidTextsRoundTrip) {
    const std::u16string texts[] = {u"", u"ASCII", u"\u00E4\u00F6\u00FC\u00DF", u"\u20AC\uFFFD\uFFFF",
                                    u"\U0001F600\U0010FFFF"};
    for (const std::u16string& t : texts) EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(t)), t);
    EXPECT_EQ(Utf16ToUtf8(u"\u20AC"), "\xE2\x82\xAC");
}

TEST(UnicodeText, EveryBadByteAndLoneSurrogateBecomesTheReplacementCharacter) {
    struct TCase {
        std::string Bytes;
        std::u16string Text;
    };
    const TCase cases[] = {
        {"a\x80z", u"a\uFFFDz"},                   // stray continuation byte
        {"\xC3", u"\uFFFD"},                        // cut off at the end
        {"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xFF", u"\uFFFD"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const TCase& c : cases) EXPECT_EQ(Utf8ToUtf16(c.Bytes), c.Text);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    // The hexadecimal escape ends at x, which is no hex digit, so the text is the lone low
    // surrogate DC00 followed by the letter x.
    EXPECT_EQ(Utf16ToUtf8(u"\xDC00x"), "\xEF\xBF\xBDx");
}

TEST(UnicodeText, TheDecoderNeverSplitsASurrogatePair) {
    TUtf8Decoder decoder("a\xF0\x9F\x98\x80");
    char16_t out[4];
    // There is room for two units, but only the letter is written: U+1F600 needs a pair and one
    // place is left. With room for one, the next call gives 0 although text remains, so 0 means
    // the end only when there was room for two.
    EXPECT_EQ(decoder.Next(out, 2), 1u);
    EXPECT_EQ(decoder.Next(out, 1), 0u);
    EXPECT_EQ(decoder.Next(out, 2), 2u);
    // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits are 0x3D, and 0xD800 + 0x3D = 0xD83D.
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(decoder.Next(out, 2), 0u);
}

TEST(UnicodeText, TheCheckedDecoderAcceptsWholeSequencesOnly) {
    struct TCase {
        std::string Bytes;
        bool Ok;
        std::u16string Text;
    };
    const TCase cases[] = {
        {"", true, u""},
        {"abc", true, u"abc"},
        {"\xE2\x82\xAC", true, u"\u20AC"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        {std::string("\xC0\x80", 2), true, std::u16string(1, char16_t(0))},  // overlong forms pass
        {"\xED\xA0\x80", true, std::u16string(1, char16_t(0xD800))},        // so do encoded surrogates
        {"\xF8\x80\x88\x80\x80", true, u"\U00008000"},                     // a five-byte form below the limit
        {"\xFC\x80\x80\x80\x80\x81", true, u"\u0001"},                   // six bytes
        {"\x80", false, u""},
        {"a\xBF", false, u""},
        {"\xE2\x82", false, u""},             // cut off
        {"\xE2\x82" "a", false, u""},            // continuation expected
        {"\xFE", false, u""},
        {"\xFF\x80", false, u""},
        {"\xF4\x90\x80\x80", false, u""},   // above U+10FFFF
        {"\xF8\x88\x80\x80", false, u""},   // five-byte lead with four bytes
        {"\xFD\xBF\xBF\xBF\xBF\xBF", false, u""},  // 31 bits, far above the limit
    };
    for (const TCase& c : cases) {
        // Starts with a text in it to show that a refused input empties the output: "a\xBF" leaves
        // neither "old" nor "a".
        std::u16string text = u"old";
        EXPECT_EQ(TryUtf8ToUtf16(c.Bytes, text), c.Ok) << c.Bytes;
        EXPECT_EQ(text, c.Text) << c.Bytes;
    }
}

}  // namespace
