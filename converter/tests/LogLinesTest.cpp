/*
 * Checks the bookkeeping of a bounded log against a plain model of its text. TLogLines is told
 * only the lengths of new lines and answers with an edit; Apply carries that edit out on a string,
 * which is then compared with the text expected. Object and string must stay in step, so each edit
 * is applied once, in order, to the text it was made for.
 */
#include "LogLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

using namespace tolvane::converter;

namespace {

// Applies an edit to a text the way the window does to its log.
void Apply(std::u16string& text, const TLogLines::TEdit& e, const std::vector<std::u16string>& lines) {
    // The cut comes first because it counts characters of the old text only.
    text.erase(0, e.cut);
    if (e.lineBreak) text += u"\r\n";
    // Lines of the batch before firstShown never reach the text: with limit 3 and a batch of 5 it
    // has to be 2, as the cut cannot remove what is appended later.
    for (size_t i = e.firstShown; i < lines.size(); ++i) {
        if (i > e.firstShown) text += u"\r\n";
        text += lines[i];
    }
}

std::u16string Join(const std::deque<std::u16string>& lines) {
    std::u16string s;
    for (size_t i = 0; i < lines.size(); ++i) s += (i ? u"\r\n" : u"") + lines[i];
    return s;
}

std::vector<size_t> Lengths(const std::vector<std::u16string>& lines) {
    std::vector<size_t> l;
    for (const auto& s : lines) l.push_back(s.size());
    return l;
}

}  // namespace

TEST(LogLines, TheTextIsAlwaysTheNewestLinesWhateverTheBatches) {
    // Limits 1, 3 and 5000; batches of 1 to 2*limit lines, some lines empty.
    for (const size_t limit : {size_t(1), size_t(3), TLogLines::kMaxLines}) {
        TLogLines log(limit);
        std::u16string text;
        std::deque<std::u16string> all;
        // Seeded from the limit, so a failing round comes back in the next run.
        std::mt19937 rng(static_cast<unsigned>(limit));
        int serial = 0;
        for (int round = 0; round < 300; ++round) {
            // Limit 1 gives batches of 1 to 3 lines and limit 3 of 1 to 7, so a single batch can
            // overflow the log. For 5000 the cap of 400 applies, and the log fills up after some
            // 25 rounds.
            std::vector<std::u16string> batch(1 + rng() % std::min<size_t>(2 * limit + 1, 400));
            for (auto& line : batch) {
                const std::string s = rng() % 7 == 0 ? "" : "line " + std::to_string(serial++);
                line.assign(s.begin(), s.end());
                all.push_back(line);
            }
            while (all.size() > limit) all.pop_front();
            Apply(text, log.Append(Lengths(batch)), batch);
            ASSERT_EQ(text, Join(all)) << "limit " << limit << ", round " << round;
            ASSERT_EQ(log.Lines(), all.size());
            ASSERT_EQ(log.Length(), text.size());
        }
    }
}

TEST(LogLines, CutsOnlyTheOldestLinesOnceTheLimitIsReached) {
    TLogLines log(3);
    std::u16string text;
    const std::vector<std::u16string> first = {u"a", u"bb", u"ccc"};
    Apply(text, log.Append(Lengths(first)), first);
    EXPECT_EQ(text, u"a\r\nbb\r\nccc");
    // One more line: "a" and its break leave, nothing else changes.
    const auto e = log.Append(std::vector<size_t>{4});
    // One character of "a" plus the two of its CR LF.
    EXPECT_EQ(e.cut, 3u);
    EXPECT_TRUE(e.lineBreak);
    EXPECT_EQ(e.firstShown, 0u);
}

TEST(LogLines, TakesOverATextTheOperatorChanged) {
    TLogLines log(3);
    std::u16string text = u"typed\r\n\r\nmore";  // three lines, one empty
    log.Reset(text);
    EXPECT_EQ(log.Lines(), 3u);
    EXPECT_EQ(log.Length(), text.size());
    const std::vector<std::u16string> next = {u"x"};
    Apply(text, log.Append(Lengths(next)), next);
    EXPECT_EQ(text, u"\r\nmore\r\nx");
    // An empty text counts as no lines, not as one empty line; otherwise the next edit would put a
    // break before "x".
    log.Reset(u"");  // CLEAR
    text.clear();
    Apply(text, log.Append(Lengths(next)), next);
    EXPECT_EQ(text, u"x");
}
