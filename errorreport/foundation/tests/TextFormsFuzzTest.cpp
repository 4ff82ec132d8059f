// Bounded fuzzing of the string lists' three text forms, which read option
// texts from outside: any text (unterminated quotes, #0, control characters,
// surrogates) parses without fault, and parse-build-parse gives the same
// items. The native build runs it under the address and undefined-behaviour
// sanitizers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ELowLevelClasses.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

constexpr int kRuns = 3000;

std::u16string RandomText(std::mt19937& random) {
    static constexpr char16_t kAlphabet[] = {u'a', u'b', u' ', u',', u'"', u'\'', u';', u'\t', u'\r', u'\n',
                                             0,    u'=', u'\u00E4', 0xD800, 0xDC00, u'\u20AC', 1, 31, 32, 33};
    std::u16string text;
    for (int n = random() % 40; n > 0; --n) text += kAlphabet[random() % std::size(kAlphabet)];
    return text;
}

std::vector<std::u16string> Items(TStringsLowLevel& list) {
    std::vector<std::u16string> items;
    for (std::int32_t i = 0; i < list.Count(); ++i) items.push_back(list.Get(i).str());
    return items;
}

TEST(TextFormsFuzz, DelimitedTextsSurviveAnyInputAndRoundTrip) {
    std::mt19937 random(2027);
    for (int run = 0; run < kRuns; ++run) {
        const std::u16string text = RandomText(random);
        TStringListLowLevel first;
        first.SetStrictDelimiter(random() % 2);
        if (random() % 3 == 0) first.SetDelimiter(u';');
        if (random() % 3 == 0) first.SetQuoteChar(u'\'');
        first.SetDelimitedText(text);
        const UnicodeString built = first.DelimitedText();

        TStringListLowLevel second;
        second.Assign(first);
        second.SetDelimitedText(built);
        ASSERT_EQ(Items(second), Items(first)) << "run " << run;

        TStringListLowLevel comma;
        comma.SetCommaText(text);
        TStringListLowLevel again;
        again.SetCommaText(comma.CommaText());
        ASSERT_EQ(Items(again), Items(comma)) << "run " << run;
    }
}

TEST(TextFormsFuzz, LineTextsSurviveAnyInputAndRoundTrip) {
    std::mt19937 random(31);
    const std::u16string breaks[] = {u"\r\n", u"\n", u";;", u""};
    for (int run = 0; run < kRuns; ++run) {
        const std::u16string text = RandomText(random);
        TStringListLowLevel first;
        const std::u16string& lineBreak = breaks[random() % std::size(breaks)];
        first.SetLineBreak(lineBreak);
        first.SetTextValue(text);
        TStringListLowLevel second;
        second.Assign(first);
        second.SetTextValue(first.Text());
        // A break of several characters can also end inside an item ("a;"
        // before ";;"): the text form cannot tell, so only single breaks
        // round-trip.
        if (lineBreak != u";;") {
            ASSERT_EQ(Items(second), Items(first)) << "run " << run;
        }
        first.SetText(nullptr);
        ASSERT_EQ(first.Count(), 0);
    }
}

}  // namespace
