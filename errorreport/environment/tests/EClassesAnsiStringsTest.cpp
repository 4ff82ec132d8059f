// The 8-bit string lists: the text, delimited and comma forms with their
// lazy separator defaults, sorting with the duplicates rule, growth, change
// events and the errors with their texts and addresses; under Windows the
// comparator against CompareStringA.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "EClassesAnsiStrings.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Copies the list out through Count and Get, so that a test can compare the whole content with one
// expectation and a failure prints both sides.
std::vector<std::string> Items(TAnsiStrings& list) {
    std::vector<std::string> items;
    for (std::int32_t i = 0; i < list.Count(); ++i) items.push_back(list.Get(i));
    return items;
}

// With the default line break a CR, an LF and a CR LF pair end a line alike, so "a\rb\nc\r\n"
// gives three items. Once a break is set, that string is what splits, and "a\r\nb" stays one item
// under "|". A break at the end closes the last line without adding an empty one, two in a row
// give an empty item, and a zero byte ends the text.
TEST(AnsiStrings, TextIsSplitAtLineBreaks) {
    struct Case {
        const char* lineBreak;  // nullptr: the default
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr, "a\rb\nc\r\n", {"a", "b", "c"}},
        {nullptr, "a\r\n", {"a"}},
        {nullptr, "a\r\n\r\nb", {"a", "", "b"}},
        {nullptr, "", {}},
        {nullptr, std::string("x\0y", 3), {"x"}},
        {"|", "a||b", {"a", "", "b"}},
        {"|", "a|", {"a"}},
        {"|", "a\r\nb", {"a\r\nb"}},
        {"<>", "1<>2<>", {"1", "2"}},
    };
    for (const Case& c : cases) {
        TAnsiStringList list;
        // A nullptr skips the setter, so the case runs on a list whose line break was never set.
        if (c.lineBreak) list.SetLineBreak(c.lineBreak);
        list.SetTextValue(c.text);
        EXPECT_EQ(Items(list), c.lines) << c.text;
    }
    TAnsiStringList list;
    list.SetLineBreak("|");
    list.SetTextValue("a||b");
    // Text puts the break after the last item too, so the string gains a "|" against the input
    // while the items stay the same.
    EXPECT_EQ(list.Text(), "a||b|");
}

// Each row is checked in both directions, items to comma text and back. A lone empty item has to
// be written as a pair of quotes, because an empty text reads back as no items; two empty items
// need no quotes, as the comma between them is enough.
TEST(AnsiStrings, DelimitedAndCommaForms) {
    struct Case {
        std::vector<std::string> items;
        bool strict;
        std::string comma;
    } cases[] = {
        {{"x y", "z"}, false, "\"x y\",z"},
        {{""}, false, "\"\""},
        {{"", ""}, false, ","},
        {{"a\"b", "c,d", "\t"}, false, "\"a\"\"b\",\"c,d\",\"\t\""},
        {{"x y", "z"}, true, "x y,z"},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        TAnsiStringList list;
        list.SetStrictDelimiter(c.strict);
        for (const std::string& s : c.items) list.Add(s);
        EXPECT_EQ(list.CommaText(), c.comma);
        TAnsiStringList back;
        // The reader needs the same flag as the writer. Without strict mode a blank outside quotes
        // separates items too, so "x y,z" would come back as three items instead of two.
        back.SetStrictDelimiter(c.strict);
        back.SetCommaText(c.comma);
        EXPECT_EQ(Items(back), c.items) << c.comma;
    }
    // These rows are checked for reading alone. A delimiter at the end adds an empty item, blanks
    // outside quotes separate items and are dropped around them, a doubled quote inside quotes
    // stands for one, and a quote left open runs to the end of the text.
    struct Parse {
        std::string text;
        std::vector<std::string> items;
    } parses[] = {
        {"a,", {"a", ""}},
        {"  a b , \"c \"\"d\"\"\" ,e", {"a", "b", "c \"d\"", "e"}},
        {"\"open", {"open"}},
        {",", {"", ""}},
    };
    for (const Parse& p : parses) {
        TAnsiStringList list;
        list.SetDelimitedText(p.text);
        EXPECT_EQ(Items(list), p.items) << p.text;
    }
    // The comma form leaves the list's own separators as they were.
    TAnsiStringList semi;
    semi.SetDelimiter(';');
    semi.SetQuoteChar('\'');
    semi.Add("a b");
    semi.Add("c");
    EXPECT_EQ(semi.CommaText(), "\"a b\",c");
    // Read after CommaText on purpose: it would show a comma or a double quote here if the call
    // before had left its own separators in the list.
    EXPECT_EQ(semi.DelimitedText(), "'a b';c");
}

// Defined is a set of flags for the separators that have a value, and reading a separator sets its
// flag. The getters therefore change the list, and the order of these expectations matters: the
// check for 0 has to come before the first read.
TEST(AnsiStrings, SeparatorsTakeTheirDefaultsWhenFirstRead) {
    TAnsiStringList list;
    EXPECT_EQ(list.Defined(), 0);
    EXPECT_EQ(list.NameValueSeparator(), '=');
    EXPECT_EQ(list.Defined(), sdNameValueSeparator);
    EXPECT_EQ(list.LineBreak(), "\r\n");
    EXPECT_EQ(list.Delimiter(), ',');
    EXPECT_EQ(list.QuoteChar(), '"');
    EXPECT_FALSE(list.StrictDelimiter());
    EXPECT_EQ(list.Defined(), sdNameValueSeparator | sdLineBreak | sdDelimiter | sdQuoteChar | sdStrictDelimiter);
    list.Add("Key=Value");
    list.Add("Other");
    EXPECT_EQ(list.IndexOfName("KEY"), 0);
    // "Other" is an item but has no "=", so it has no name to be found by.
    EXPECT_EQ(list.IndexOfName("Other"), -1);

    TAnsiStringList copy;
    list.SetLineBreak("|");
    // Assign has to carry the separators along with the items; the "|" in the copy's Text shows
    // that the line break came over.
    copy.Assign(list);
    EXPECT_TRUE(copy.Equals(list));
    EXPECT_EQ(copy.Text(), "Key=Value|Other|");
}

TEST(AnsiStrings, SortedListsFindAndKeepTheDuplicatesRule) {
    TAnsiStringList list;
    for (const char* s : {"pear", "Apple", "fig", "apple", "banana", "cherry", "date", "Fig"}) list.Add(s);
    list.SetSorted(true);
    const std::vector<std::string> sorted = Items(list);
    // Neighbours may compare as 0, because the list still ignores case and holds both "Apple" and
    // "apple"; they were added before sorting was on, when duplicates were not looked for.
    for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(list.CompareStrings(sorted[i - 1], sorted[i]), 0);
    const std::int32_t count = list.Count();
    std::int32_t at = -1;
    ASSERT_TRUE(list.Find("BANANA", at));
    EXPECT_EQ(list.Add("Banana"), at);  // dupIgnore: the found index, nothing added
    EXPECT_EQ(list.Count(), count);
    // On a miss Find sets the index where the text would belong. "coconut" falls between "cherry"
    // at 3 and "date" at 4, so the index is 4 and the item before it is "cherry".
    EXPECT_FALSE(list.Find("coconut", at));
    EXPECT_EQ(sorted[std::size_t(at - 1)], "cherry");

    list.SetDuplicates(dupAccept);
    list.Add("banana");
    EXPECT_EQ(list.Count(), count + 1);

    list.SetDuplicates(dupError);
    try {
        list.Add("PEAR");
        ADD_FAILURE() << "no error";
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), u"In der Stringliste sind Duplikate nicht erlaubt");
    }
    // The unary plus turns each lambda into a plain function pointer; without it the two have
    // different types and the braced list can't be deduced. Index 0 exists, so the error comes
    // from the sorting and not from the index.
    for (auto change : {+[](TAnsiStringList& l) { l.Insert(0, "x"); }, +[](TAnsiStringList& l) { l.Put(0, "x"); }}) {
        try {
            change(list);
            ADD_FAILURE() << "no error";
        } catch (const EStringListError& e) {
            EXPECT_EQ(e.Message(), u"Operation für sortierte Listen nicht zulässig");
        }
    }
    // Case-sensitive sorting sorts again.
    list.SetCaseSensitive(true);
    const std::vector<std::string> again = Items(list);
    for (std::size_t i = 1; i < again.size(); ++i) EXPECT_LE(list.CompareStrings(again[i - 1], again[i]), 0);
}

TEST(AnsiStrings, ListGrowsByTheRuleAndReportsChanges) {
    TAnsiStringList list;
    std::vector<std::int32_t> capacities;
    for (int i = 0; i < 80; ++i) {
        list.Add(std::to_string(i));
        if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
    }
    // The capacity grows by 4 up to 12, then by 16 up to 76, and then by a quarter: 76 + 19 = 95,
    // which holds the 80 items.
    EXPECT_EQ(capacities, (std::vector<std::int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));

    struct TCounter {
        int changing = 0, changed = 0;
        void Changing(TObject*) { ++changing; }
        void Changed(TObject*) { ++changed; }
    } counter;
    // The events are attached after the 80 additions, so the counters start with SetTextValue.
    list.OnChanging = TNotifyEvent::Of<&TCounter::Changing>(&counter);
    list.OnChange = TNotifyEvent::Of<&TCounter::Changed>(&counter);
    list.SetTextValue("a\r\nb\r\nc");  // one update
    EXPECT_EQ(counter.changing, 1);
    EXPECT_EQ(counter.changed, 1);
    // From a, b, c the exchange gives c, b, a and the move then b, c, a. One change event each
    // brings the counter from 1 to 3.
    list.Exchange(0, 2);
    list.Move(0, 1);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(counter.changed, 3);
    list.Delete(1);
    EXPECT_EQ(list.Text(), "b\r\na\r\n");

    // The list holds two items here, so 2 is the first index past them. Insert is tried with 3,
    // one beyond the place where an item could be appended.
    struct Bad {
        const char* name;
        void (*call)(TAnsiStringList&);
        const char16_t* message;
    } bad[] = {
        {"Get", [](TAnsiStringList& l) { (void)l.Get(2); }, u"Listenindex überschreitet das Maximum (2)"},
        {"Get -1", [](TAnsiStringList& l) { (void)l.Get(-1); }, u"Listenindex überschreitet das Maximum (-1)"},
        {"Delete", [](TAnsiStringList& l) { l.Delete(5); }, u"Listenindex überschreitet das Maximum (5)"},
        {"Insert", [](TAnsiStringList& l) { l.Insert(3, "x"); }, u"Listenindex überschreitet das Maximum (3)"},
        {"Exchange", [](TAnsiStringList& l) { l.Exchange(0, 7); }, u"Listenindex überschreitet das Maximum (7)"},
        {"PutObject", [](TAnsiStringList& l) { l.PutObject(2, nullptr); }, u"Listenindex überschreitet das Maximum (2)"},
    };
    for (const Bad& b : bad) {
        try {
            b.call(list);
            ADD_FAILURE() << b.name;
        } catch (const EStringListError& e) {
            EXPECT_EQ(e.Message(), b.message) << b.name;
        }
    }
    // The refused calls must leave the items alone, even Exchange, whose first index was valid.
    EXPECT_EQ(Items(list), (std::vector<std::string>{"b", "a"}));
}

TEST(AnsiStrings, StreamsCarryTheBytesOfText) {
    TAnsiStringList list;
    // The bytes pass through without any conversion: the UTF-8 mark stays part of the first item,
    // and the single byte F6, which is not valid UTF-8, survives the way back out.
    TMemoryStream in(std::string("\xEF\xBB\xBFone\r\ntw\xF6\r\n"));
    list.LoadFromStream(in);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"\xEF\xBB\xBFone", "tw\xF6"}));
    TMemoryStream out;
    list.SaveToStream(out);
    EXPECT_EQ(out.Bytes(), "\xEF\xBB\xBFone\r\ntw\xF6\r\n");
    EXPECT_STREQ(list.GetText().get(), "\xEF\xBB\xBFone\r\ntw\xF6\r\n");
}

#ifdef _WIN32
// Kept out of line so that the call of Get has a return address inside this small function, which
// the next test measures against its start.
__attribute__((noinline)) void CallGet(TAnsiStringList& list) { (void)list.Get(9); }

TEST(AnsiStrings, ErrorsAreRaisedAtTheCallersAddress) {
    TAnsiStringList list;
    try {
        CallGet(list);
        FAIL();
    } catch (const EStringListError& e) {
        const char* at = static_cast<const char*>(e.RaiseAddress());
        const char* start = reinterpret_cast<const char*>(&CallGet);
        EXPECT_GT(at, start);
        // The bound of 64 bytes assumes that CallGet stays this short; more code in it could move
        // the call past the limit.
        EXPECT_LT(at, start + 64);
    }
}

// Our comparators against the system's 8-bit comparison (CompareStringA
// with the user's default locale), on texts with bytes of the ANSI code page.
TEST(AnsiStrings, ComparatorsAgreeWithCompareStringA) {
    const std::string texts[] = {"a", "A", "b", "B", "ab", "a-b", "ab-", "\xE4", "\xC4", "ae", "z", "\xDF", "ss",
                                 "", "1", "10", "9", "x y", "X Y", "\xE9t\xE9", "ete"};
    // Just the signs are compared, since the size of a comparator's result carries no meaning
    // here.
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    for (const std::string& a : texts)
        for (const std::string& b : texts) {
            for (bool caseSensitive : {false, true}) {
                TAnsiStringList list;
                list.SetCaseSensitive(caseSensitive);
                // CompareStringA returns 1, 2 or 3 for less, equal and greater, so taking 2 away
                // gives the usual -1, 0 or 1.
                const int system = CompareStringA(LOCALE_USER_DEFAULT, caseSensitive ? 0 : NORM_IGNORECASE, a.data(),
                                                  int(a.size()), b.data(), int(b.size())) - 2;
                EXPECT_EQ(sign(list.CompareStrings(a, b)), sign(system)) << a << " / " << b << " " << caseSensitive;
            }
        }
}
#endif

}  // namespace
