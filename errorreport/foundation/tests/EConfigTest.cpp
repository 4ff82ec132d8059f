#include "EConfig.h"

#include <gtest/gtest.h>

#include "Exception.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

TEST(EConfig, EscapedFormsOfTheStoredValues) {
    struct TCase {
        std::u16string_view Value;
        std::u16string_view Stored;
    };
    const TCase cases[] = {
        {u"42", u"42"},                        // integers stay bare
        {u"-17", u"-17"},
        {u"$1F", u"$1F"},                      // also the runtime's hexadecimal forms
        {u"  0x10", u"  0x10"},
        {u"1 2", u"\"1 2\""},                  // a blank inside: not a number
        {u"12 ", u"\"12 \""},
        {u"", u"\"\""},
        {u"a\\b", u"\"a\\\\b\""},
        {u"a-b", u"\"a-b\""},                  // a single hyphen stays
        {u"a--b", u"\"a\\d\\db\""},
        {u"---", u"\"\\d\\d-\""},
        {u"----", u"\"\\d\\d\\d\\d\""},
        {u"l1\r\nl2", u"\"l1\\r\\nl2\""},
        {u"say \"hi\"", u"\"say \\qhi\\q\""},
        {u"\\--", u"\"\\\\\\d\\d\""},            // the backslash first, then the hyphens
        {u"9223372036854775808", u"\"9223372036854775808\""},  // beyond 64 bits
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(EscapeConfigValue(c.Value), c.Stored);
        EXPECT_EQ(UnescapeConfigValue(c.Stored), c.Value);
    }
}

TEST(EConfig, StoredTextsThatAreNotEscapedComeBackUnchanged) {
    struct TCase {
        std::u16string_view Stored;
        std::u16string_view Value;
    };
    const TCase cases[] = {
        {u"plain \\text", u"plain \\text"},   // no leading quote: raw text, backslashes and all
        {u"\"a\\xb\"", u"\"a\\xb\""},         // an unknown escape: the whole stored text, quotes included
        {u"\"\\t\"", u"\"\\t\""},
        {u"\"ab\\", u"\"ab\\"},               // the last character is never an escape lead
        {u"\"a\"\"b\"", u"a\"b"},              // a doubled quote inside
        {u"\"open\\q", u"\"open\""},             // not properly quoted: the quote stays, escapes are read
        {u"", u""},
    };
    for (const TCase& c : cases) EXPECT_EQ(UnescapeConfigValue(c.Stored), c.Value);
}

TEST(EConfig, MultiLineValuesReadFromANameValueList) {
    TStringListLowLevel list;
    list.SetTextValue(u"Count Text=3\r\nText0=\"first\"\r\nText1=\"say \"\"hi\"\"\"\r\nText2=\"\"\r\n");
    // Only the final CR LF goes: the empty third line leaves its own.
    EXPECT_EQ(ReadMultiLineValue(list, u"Count Text", u"Text", u"dflt"), u"first\r\nsay \"hi\"\r\n");

    TStringListLowLevel single;
    single.SetTextValue(u"Count Text=0\r\nText=\"one\\r\\ntwo\"");
    EXPECT_EQ(ReadMultiLineValue(single, u"Count Text", u"Text", u"dflt"), u"one\r\ntwo");
    TStringListLowLevel noCount;
    noCount.SetTextValue(u"Text=\"a\\\\b\"");
    EXPECT_EQ(ReadMultiLineValue(noCount, u"Count Text", u"Text", u"dflt"), u"a\\b");
    TStringListLowLevel empty;
    EXPECT_EQ(ReadMultiLineValue(empty, u"Count Text", u"Text", u"x--y"), u"x--y");  // the default, escaped and back
    TStringListLowLevel missingLine;
    missingLine.SetTextValue(u"Count Text=2\r\nText0=\"a\"");
    EXPECT_EQ(ReadMultiLineValue(missingLine, u"Count Text", u"Text", u"d\"q"), u"a\r\nd\"q");
}

TEST(EConfig, ACountFromADamagedFileStopsAtTheListsSize) {
    TStringListLowLevel list;
    list.SetTextValue(u"Count Text=2147483647\r\nText0=\"a\"");
    EXPECT_EQ(ReadMultiLineValue(list, u"Count Text", u"Text", u"d"), u"a\r\nd");
}

TEST(EConfig, WrittenEntriesOfAMultiLineValueReadBack) {
    const std::u16string text = u"one\r\ntwo \"quoted\"\nthree\rfour";
    const std::vector<std::u16string> entries = MultiLineEntries(text);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1], u"\"two \"\"quoted\"\"\"");
    TStringListLowLevel list;
    list.Add(u"Count Lines=4");
    for (std::size_t i = 0; i < entries.size(); ++i) list.Add(u"Line" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"=" + entries[i]);
    EXPECT_EQ(ReadMultiLineValue(list, u"Count Lines", u"Line", u""), u"one\r\ntwo \"quoted\"\r\nthree\r\nfour");
    EXPECT_TRUE(MultiLineEntries(u"").empty());
    EXPECT_EQ(MultiLineEntries(u"a\r\n").size(), 1u);  // no line after a final break
}

TEST(EConfig, BadSectionsAndNamesAreAssertionFailures) {
    const std::pair<std::u16string_view, std::u16string_view> bad[] = {
        {u"", u"Name"}, {u"Section", u""}, {u"A\\B", u"Name"}, {u"A/B", u"Name"}};
    for (const auto& [section, name] : bad) {
        try {
            CheckConfigAddress(section, name);
            ADD_FAILURE() << "no assertion";
        } catch (const EAssertionFailed& e) {
            EXPECT_TRUE(e.Message().starts_with(u"Assertion failure (EConfig, line "));
        }
    }
    EXPECT_NO_THROW(CheckConfigAddress(u"Dialogs", u"Left\\Top"));  // the name may hold a backslash
}

}  // namespace
