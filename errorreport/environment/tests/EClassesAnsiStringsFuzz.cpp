// Bounded fuzzing of the 8-bit string lists' text setters (run natively
// under the sanitizers): random bytes with random separators through the
// line, delimited and comma setters; the comma form must give the same
// items back, and nothing may crash or read outside the text.
#include <gtest/gtest.h>

#include <random>

#include "EClassesAnsiStrings.h"

using namespace tolvane::errorreport;

namespace {

constexpr int kRuns = 20000;

std::vector<std::string> Items(TAnsiStrings& list) {
    std::vector<std::string> items;
    for (std::int32_t i = 0; i < list.Count(); ++i) items.push_back(list.Get(i));
    return items;
}

TEST(AnsiStringsFuzz, SettersTakeAnyBytes) {
    std::mt19937 rng(225);
    const char alphabet[] = {'a', 'b', ' ', '\t', '\r', '\n', ',', ';', '"', '\'', '=', '|', '\0', '\x80', '\xFF'};
    for (int run = 0; run < kRuns; ++run) {
        std::string text;
        const std::size_t size = rng() % 40;
        for (std::size_t i = 0; i < size; ++i)
            text += rng() % 4 ? alphabet[rng() % sizeof alphabet] : char(rng() % 256);
        TAnsiStringList list;
        const bool strict = rng() % 2;
        list.SetStrictDelimiter(strict);
        switch (rng() % 3) {
            case 0:
                if (rng() % 2) list.SetLineBreak(std::string(1 + rng() % 2, alphabet[rng() % sizeof alphabet]));
                list.SetTextValue(text);
                break;
            case 1:
                list.SetDelimiter(alphabet[rng() % sizeof alphabet]);
                list.SetQuoteChar(alphabet[rng() % sizeof alphabet]);
                list.SetDelimitedText(text);
                (void)list.DelimitedText();
                break;
            default:
                list.SetCommaText(text);
                break;
        }
        for (const std::string& item : Items(list)) ASSERT_EQ(item.find('\0'), std::string::npos);
        if (!strict) {
            TAnsiStringList again;
            again.SetCommaText(list.CommaText());
            ASSERT_EQ(Items(again), Items(list)) << run;
        }
        if (list.Count() > 1) {
            list.SetSorted(true);
            for (std::int32_t i = 1; i < list.Count(); ++i)
                ASSERT_LE(list.CompareStrings(list.Get(i - 1), list.Get(i)), 0);
        }
    }
}

}  // namespace
