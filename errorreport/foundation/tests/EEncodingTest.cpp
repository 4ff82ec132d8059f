/*
 * Checks text and byte conversions against fixed expected values: Base64 and its size
 * calculations, URL escaping, bytes that may or may not be UTF-8, byte order marks and small ANSI
 * string helpers. One test instead sends generated bytes through encoding and decoding. Encodings
 * are compared by address, so the tests rely on each TEncoding accessor giving the same object at
 * every call. The tests share no variables.
 */
#include "EEncoding.h"

#include <gtest/gtest.h>

#include <random>

#include "EMLang.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

TEST(EEncoding, Base64OfShortInputsAndItsSizes) {
    struct TCase {
        std::string Data, Text;
    };
    // The last entry needs its length of 3, or the string would end at the leading NUL. Its bits
    // 00000000 11111111 10000000 regroup as 0, 15, 62, 0, which is "AP+A".
    const TCase cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xFF\x80", 3), "AP+A"}};
    for (const TCase& c : cases) {
        EXPECT_EQ(EncodeBase64(c.Data), c.Text);
        EXPECT_EQ(DecodeBase64Ansi(c.Text), c.Data);
        EXPECT_EQ(Base64EncodedSize(std::int64_t(c.Data.size())), std::int64_t(c.Text.size()));
        // The decoded size depends on the padding, so the text goes in with its length: "Zm8=" and
        // "Zm9v" are both 4 characters but hold 2 and 3 bytes.
        EXPECT_EQ(Base64DecodedSize(c.Text, std::int64_t(c.Text.size())), std::int64_t(c.Data.size()));
    }
    EXPECT_EQ(Base64DecodedSize("Zm9", 3), 0);
}

TEST(EEncoding, Base64TextsOutsideTheAlphabetDecodeToNothing) {
    const std::string_view bad[] = {
        "Zm9",            // not a multiple of 4
        "Zm9v\n",
        "Zm9vYg==Zg==",   // padding in a group before the last
        "Zm=v",           // "=" before a character
        "Z===",           // three padding characters
        "====",
        "Zm9\x80",        // a byte from 128 up
        "Zm9\xFF",
        "Zm-_",           // the URL alphabet is not ours
        "Zm 9",
        std::string_view("Zm\0v", 4),
    };
    // One bad group voids the whole text: "Zm9vYg==Zg==" does not give the valid "foob" at its
    // start. An empty result is also the answer for empty text, so it alone does not tell the two
    // apart.
    for (const std::string_view text : bad) EXPECT_EQ(DecodeBase64Ansi(text), "") << text;
    EXPECT_EQ(DecodeBase64(u"Zm9v"), "foo");
    EXPECT_EQ(DecodeBase64(u"Zm9\u0176"), "");  // a character that an ANSI page could map into the alphabet
}

TEST(EEncoding, Base64RoundTripsEveryByteString) {
    std::mt19937 random(11);
    for (int run = 0; run < 300; ++run) {
        // Lengths run from 0 to 69, so every remainder modulo 3, and with it each form of padding,
        // can come up.
        std::string data(random() % 70, '\0');
        for (char& c : data) c = static_cast<char>(random());
        ASSERT_EQ(DecodeBase64Ansi(EncodeBase64(data)), data);
    }
}

TEST(EEncoding, UrlEncoding) {
    EXPECT_EQ(URLEncodeAnsi("AZaz09-._"), "AZaz09-._");
    EXPECT_EQ(URLEncodeAnsi("a b~c"), "a%20b%7Ec");
    EXPECT_EQ(URLEncodeAnsi("\xFF/"), "%FF%2F");
    EXPECT_EQ(URLEncodeUTF8(u"\u00E4@"), "%C3%A4%40");
}

TEST(EEncoding, BytesThatMayBeUtf8) {
    EXPECT_EQ(DecodeUTF8OrAnsi(""), u"");
    EXPECT_EQ(DecodeUTF8OrAnsi("plain"), u"plain");
    EXPECT_EQ(DecodeUTF8OrAnsi("Gr\xC3\xBC\xC3\x9F"), u"Gr\u00FC\u00DF");
    // Not UTF-8: the ANSI reading (ISO 8859-1 natively).
    EXPECT_EQ(DecodeUTF8OrAnsi("Gr\xFC\xDF"), u"Gr\u00FC\u00DF");
    EXPECT_EQ(DecodeUTF8WithBOM("\xEF\xBB\xBF\xE2\x82\xAC"), u"\u20AC");
    EXPECT_EQ(DecodeUTF8WithBOM("\xEF\xBB\xBF"), u"");
    EXPECT_EQ(DecodeUTF8WithBOM("\xEF\xBB"), u"\u00EF\u00BB");  // too short for the mark
    EXPECT_EQ(DecodeUTF8WithBOM("\xC3\xA4"), u"\u00C3\u00A4");  // UTF-8 without its mark reads as ANSI
}

TEST(EEncoding, ByteOrderMarksAreRecognisedInOrder) {
    struct TCase {
        std::string Bytes;
        const TEncoding* Expected;
        std::size_t Length;
    };
    const TCase cases[] = {
        {std::string("\xFF\xFE\x00\x00", 4), &TEncoding::Unicode(), 2},  // UTF-16 LE even before 00 00
        {"\xFE\xFFx", &TEncoding::BigEndianUnicode(), 2},
        {"\xEF\xBB\xBFx", &TEncoding::UTF8(), 3},
        {"\xEF\xBB", &TEncoding::Default(), 0},  // shorter than the mark
        {"\xFF", &TEncoding::Default(), 0},
        {"", &TEncoding::Default(), 0},
    };
    for (const TCase& c : cases) {
        const TEncoding* found = nullptr;
        EXPECT_EQ(DetectBufferEncoding(c.Bytes, found), c.Length);
        EXPECT_EQ(found, c.Expected);
    }
    const TEncoding* given = &TEncoding::UTF8();
    EXPECT_EQ(DetectBufferEncoding("\xFF\xFEx", given), 0u);  // a given encoding stays
    EXPECT_EQ(given, &TEncoding::UTF8());
    // The assignment yields given itself, so it is cleared and passed by reference in one step.
    // Without a mark, the fallback encoding is stored and the length is 0.
    EXPECT_EQ(DetectBufferEncodingDef("x", given = nullptr, &TEncoding::UTF8()), 0u);
    EXPECT_EQ(given, &TEncoding::UTF8());
}

TEST(EEncoding, TextBuffersCarryTheirMark) {
    const std::u16string text = u"a\u20AC\U0001F600";
    for (const TEncoding* e : {&TEncoding::Unicode(), &TEncoding::BigEndianUnicode(), &TEncoding::UTF8()}) {
        const std::string bytes = EncodeTextBuffer(text, e);
        EXPECT_TRUE(bytes.starts_with(e->Preamble()));
        EXPECT_EQ(DecodeTextBuffer(bytes, nullptr), text);
        EXPECT_EQ(DecodeTextBuffer(bytes, e), text);
    }
    // The literal is split because "\x00a" would be read as one hex escape.
    EXPECT_EQ(EncodeTextBuffer(u"a\u20AC", &TEncoding::BigEndianUnicode()), std::string("\xFE\xFF\x00" "a\x20\xAC", 6));
    EXPECT_EQ(EncodeTextBuffer(u"abc", nullptr), "abc");
    EXPECT_EQ(DecodeTextBuffer(std::string("\xFF\xFE" "a\x00" "b", 5), nullptr), u"a");  // an odd last byte
}

TEST(EMLang, AnsiHelpers) {
    EXPECT_EQ(TrimAnsiString(" \t\x01x y\r\n "), "x y");
    EXPECT_EQ(TrimAnsiString("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 32 stay
    EXPECT_EQ(TrimAnsiString("   "), "");
    // Positions count from 1 and 0 means not found: "b" stands at 2 and 4, so a search from 3
    // gives 4.
    EXPECT_EQ(AnsiPosFrom("b", "abab", 3), 4u);
    EXPECT_EQ(AnsiPosFrom("b", "abab", 0), 0u);
    EXPECT_EQ(AnsiPosFrom("", "abab", 1), 0u);
    EXPECT_EQ(AnsiPosFrom("c", "abab", 1), 0u);
}

}  // namespace
