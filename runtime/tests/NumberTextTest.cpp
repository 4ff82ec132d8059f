/*
 * Pins down how text becomes a number, for 64 bits through a table and for 32 bits at the limits.
 * Each table row gives a text and the value expected, or nullopt where the conversion must refuse
 * it.
 */
#include "NumberText.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace tolvane;

TEST(NumberText, TheRuntimesIntegerRuleAsATable) {
    struct TCase {
        std::u16string_view Text;
        std::optional<std::int64_t> Value;
    };
    const TCase cases[] = {
        {u"0", 0},
        {u"42", 42},
        {u"-42", -42},
        {u"+42", 42},
        {u"   7", 7},                 // blanks in front
        {u"7 ", std::nullopt},         // nothing after the digits
        {u"\t7", std::nullopt},        // only blanks are skipped
        {u"1 2", std::nullopt},
        {u"", std::nullopt},
        {u" ", std::nullopt},
        {u"-", std::nullopt},
        {u"+-1", std::nullopt},
        {u"$ff", 255},
        {u"$FF", 255},
        {u"0x1A", 26},
        {u"0X1a", 26},
        {u"x10", 16},
        {u"X10", 16},
        {u"-$10", -16},
        {u" -0x10", -16},
        {u"$", std::nullopt},
        {u"0x", std::nullopt},
        {u"x", std::nullopt},
        {u"$G", std::nullopt},
        {u"12a", std::nullopt},
        {u"1.5", std::nullopt},
        {u"1e3", std::nullopt},
        {u"9223372036854775807", INT64_MAX},
        {u"9223372036854775808", std::nullopt},
        {u"-9223372036854775808", INT64_MIN},
        {u"-9223372036854775809", std::nullopt},
        {u"$7FFFFFFFFFFFFFFF", INT64_MAX},
        {u"$FFFFFFFFFFFFFFFF", -1},           // hexadecimal: the full pattern
        {u"$10000000000000000", std::nullopt},
        {u"000000000000000000000000000042", 42},
        {u"\uFF11", std::nullopt},           // full-width digit
    };
    for (const TCase& c : cases) {
        // A marker that no row expects: for a refused text, value_or(12345) below checks that the
        // conversion left the output alone.
        std::int64_t value = 12345;
        const bool ok = TryStrToInt64(c.Text, value);
        // The copy to narrow characters only labels a failure; the full-width digit does not
        // survive it.
        EXPECT_EQ(ok, c.Value.has_value()) << std::string(c.Text.begin(), c.Text.end());
        EXPECT_EQ(value, c.Value.value_or(12345)) << std::string(c.Text.begin(), c.Text.end());
    }
}

TEST(NumberText, ThirtyTwoBitValuesKeepTheirOwnLimits) {
    std::int32_t v = 0;
    EXPECT_TRUE(TryStrToInt(u"2147483647", v));
    EXPECT_EQ(v, INT32_MAX);
    EXPECT_FALSE(TryStrToInt(u"2147483648", v));
    EXPECT_TRUE(TryStrToInt(u"-2147483648", v));
    EXPECT_EQ(v, INT32_MIN);
    // Hexadecimal may fill all 32 bits, so $FFFFFFFF is the pattern of -1, while $100000000 needs
    // a 33rd bit and is refused. Decimal text stops at the signed limits.
    EXPECT_TRUE(TryStrToInt(u"$FFFFFFFF", v));
    EXPECT_EQ(v, -1);
    EXPECT_FALSE(TryStrToInt(u"$100000000", v));
    EXPECT_EQ(StrToIntDef(u"12x", -5), -5);
    EXPECT_EQ(StrToIntDef(u" 12", -5), 12);
}

}  // namespace
