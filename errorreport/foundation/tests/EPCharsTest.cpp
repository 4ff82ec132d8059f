/*
 * Pins down how the text helpers treat null, empty, unterminated and too short input, where a
 * caller is most likely to rely on an exact answer. Searches answer with a pointer into the text
 * or a one-based position, and with null or 0 when nothing is found. The quoting and allocation
 * tests pair each routine with its counterpart, so a change to one side has to keep the other
 * working.
 */
#include "EPChars.h"

#include <gtest/gtest.h>

#include <cstring>

#include "EConsts.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

TEST(EPChars, TheEdgeCasesOfTheTextRoutines) {
    EXPECT_EQ(PCharPos(u"abc", u""), nullptr);
    EXPECT_EQ(PCharPos(nullptr, u"a"), nullptr);
    EXPECT_EQ(PCharPos(u"ab", u"abc"), nullptr);
    const char16_t* abc = u"abcbc";
    EXPECT_EQ(PCharPos(abc, u"bc"), abc + 1);
    EXPECT_EQ(PosOfString(u"c", u"abc"), 3u);
    EXPECT_EQ(PosOfString(u"x", u"abc"), 0u);
    EXPECT_EQ(PosOfString(u"", u"abc"), 0u);
    // Searching for the zero character finds the terminator itself, at abc + 5, instead of
    // reporting no match.
    EXPECT_EQ(PCharScan(abc, 0), abc + 5);
    EXPECT_EQ(PCharScan(abc, u'z'), nullptr);
    EXPECT_EQ(PCharLength(nullptr), 0u);
    EXPECT_EQ(PCharEnd(abc), abc + 5);
    EXPECT_LT(CompareStrOrdinal(u"ab", u"abc"), 0);
    EXPECT_EQ(CompareStrOrdinal(u"abc", u"abc"), 0);
    EXPECT_GT(CompareStrOrdinal(u"b", u"abc"), 0);
    EXPECT_EQ(PCharCompareN(u"abX", u"abY", 2), 0);
    EXPECT_LT(PCharCompareN(u"abX", u"abY", 3), 0);
    EXPECT_EQ(PCharCompareN(u"ab", u"ab", 10), 0);  // a common terminator
}

TEST(EPChars, PCharPosNSkipsZerosAndStaysInsideLen) {
    const char16_t text[] = {u'a', 0, u'b', u'c', u'b', u'c'};
    EXPECT_EQ(PCharPosN(text, u"bc", 6, 2), text + 2);
    // With a length of 3 only the "b" at index 2 is inside, as its "c" sits at index 3.
    EXPECT_EQ(PCharPosN(text, u"bc", 3, 2), nullptr);  // "bc" would end beyond Len
    EXPECT_EQ(PCharPosN(text, u"bc", 6, 0), nullptr);
    EXPECT_EQ(PCharPosN(text, u"bcbcbcb", 6, 7), nullptr);
}

TEST(EPChars, QuotingRoundTripsAndTheCursorStopsAfterTheClosingQuote) {
    const UnicodeString quoted = QuoteString(u"it's", u'\'');
    EXPECT_EQ(quoted.view(), u"'it''s'");
    const std::u16string text = quoted.str() + u" more";
    const char16_t* cursor = text.c_str();
    EXPECT_EQ(ExtractQuotedString(cursor, u'\'').view(), u"it's");
    EXPECT_EQ(*cursor, u' ');
    // Not at a quote: nothing, cursor unchanged. Unterminated: up to the end.
    const char16_t* plain = u"abc";
    const char16_t* at = plain;
    EXPECT_TRUE(ExtractQuotedString(at, u'"').empty());
    EXPECT_EQ(at, plain);
    const char16_t* open = u"\"ab\"\"c";
    EXPECT_EQ(ExtractQuotedString(open, u'"').view(), u"ab\"c");
    EXPECT_EQ(*open, 0);
}

TEST(EPChars, PCharAllocKeepsItsBlockSizeInAFourBytePrefix) {
    char16_t* p = PCharNew(u"hello");
    std::uint32_t stored;
    std::memcpy(&stored, reinterpret_cast<unsigned char*>(p) - 4, 4);
    // Five letters and the terminator take 12 bytes and the prefix 4, so the stored size is 16 and
    // counts the prefix itself.
    EXPECT_EQ(stored, 6 * sizeof(char16_t) + 4);
    EXPECT_EQ(std::u16string_view(p), u"hello");
    PCharFree(p);
    EXPECT_EQ(PCharNew(nullptr), nullptr);
}

TEST(EPChars, ByteSetsAndByteOrderMarks) {
    const TByteSet set{0, 34, 255};
    EXPECT_TRUE(IsByteInSet(34, set));
    EXPECT_FALSE(IsByteInSet(35, set));
    EXPECT_TRUE(IsCharInByteSet(255, set));
    // The low byte of 0x122 is 34, which is a member, so cutting the character down to a byte
    // before the test would wrongly answer true.
    EXPECT_FALSE(IsCharInByteSet(0x122, set));  // only characters below 256 can be members
    // Member 34 is 4 * 8 + 2, hence bit 2 of byte 4.
    EXPECT_EQ(set.Bits[4], 0x04);
    EXPECT_EQ(BOM_UTF8, "\xEF\xBB\xBF");
    EXPECT_EQ(BOM_UTF32_BE.size(), 4u);
    EXPECT_EQ(BOM_WIDE, 0xFEFF);
}

}  // namespace
