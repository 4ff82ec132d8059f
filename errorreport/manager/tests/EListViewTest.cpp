// The tree list view's rows against a recording list-view control: the
// indentation rule, levels and indent prefixes, the sign's hit test, and
// the list-view items left after folds and unfolds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EListView.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

namespace {

constexpr std::int32_t kRowHeight = 17;

// Items as a list of rows; item i lies at (0, i * 17) of the client area.
class RecordingList final : public IListViewControl {
public:
    std::vector<TListViewItemRec*> Items;
    std::vector<std::string> Calls;

    std::int32_t ItemCount() override { return static_cast<std::int32_t>(Items.size()); }
    void InsertItem(std::int32_t index, TListViewItemRec& row) override {
        if (index < 0 || index > ItemCount()) {
            Calls.push_back("insert out of range");
            return;
        }
        Items.insert(Items.begin() + index, &row);
    }
    void DeleteItem(std::int32_t index) override {
        if (index < 0 || index >= ItemCount()) {
            Calls.push_back("delete out of range");
            return;
        }
        Items.erase(Items.begin() + index);
    }
    TListViewItemRec* ItemRow(std::int32_t index) override {
        return index >= 0 && index < ItemCount() ? Items[static_cast<std::size_t>(index)] : nullptr;
    }
    bool ItemOrigin(std::int32_t index, TListPoint& origin) override {
        origin = {0, index * kRowHeight};
        return true;
    }
    void SetRedraw(bool on) override { Calls.push_back(on ? "redraw on" : "redraw off"); }
    void RedrawItem(std::int32_t index) override { Calls.push_back("redraw item " + std::to_string(index)); }

    // The first cells of the items, in list order, joined by "|".
    std::string Texts() const {
        std::string out;
        for (const TListViewItemRec* row : Items) {
            if (!out.empty()) out += '|';
            out += tolvane::Utf16ToUtf8(row->Cols.empty() ? u"" : row->Cols[0]);
        }
        return out;
    }
};

using Cells = std::vector<std::u16string>;

TEST(ListView, IndentIsTheFewestBlanksAtLeastFourteenPixelsWide) {
    struct Case {
        const char* name;
        std::int32_t blankWidth;
        std::size_t blanks;
        std::int32_t step;
    } cases[] = {
        {"4-pixel blanks", 4, 4, 16},
        {"7-pixel blanks reach exactly 14", 7, 2, 14},
        {"3-pixel blanks", 3, 5, 15},
        {"one wide blank", 20, 1, 20},
        {"13-pixel blank is one short", 13, 2, 26},
        {"blanks without width stop at 64", 0, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t step = -1;
        const std::u16string spaces = IndentSpaces(
            [&](std::u16string_view text) {
                EXPECT_EQ(text.find_first_not_of(u' '), std::u16string_view::npos);
                return static_cast<std::int32_t>(text.size()) * c.blankWidth;
            },
            step);
        EXPECT_EQ(spaces, std::u16string(c.blanks, u' '));
        EXPECT_EQ(step, c.step);
    }
}

TEST(ListView, RowsBelowTheSecondCaptionOfAGroupAreIndented) {
    RecordingList list;
    TListViewRows rows(list, 0x4242);
    rows.SetIndent(u"   ", 15);
    struct Case {
        Cells cells;
        bool isParent;
        const char* firstCell;  // after AddRow
        std::int32_t widthStep;
        bool empty;
        std::int32_t parent;    // row index of Parent, -1 nil
    } cases[] = {
        {{u"Thread 1"}, true, "Thread 1", 0, false, -1},
        {{u"main", u"Unit1"}, false, "main", 0, false, 0},
        {{u"Calls"}, true, "   Calls", 1, false, 1},          // the second caption: level 2 from here
        {{u"f", u"Unit2"}, false, "   f", 1, false, 2},
        {{u"g", u""}, false, "   g", 1, false, 3},
        {{u"", u" \t "}, false, "", 0, true, 4},               // blank cells: a separator, level 0
        {{u"Thread 2"}, true, "Thread 2", 0, false, -1},       // no row before it in its group
        {{u"h"}, false, "h", 0, false, 6},
        {{u" "}, true, "    ", 1, false, 7},                   // the group's second caption, blank: no separator
        {{u"k"}, false, "   k", 1, false, 8},
        {{}, false, "", 0, true, 9},                           // no cells: no item
    };
    for (const Case& c : cases) rows.AddRow(c.cells, u"header", c.isParent, 7, 2);
    ASSERT_EQ(rows.Count(), static_cast<std::int32_t>(std::size(cases)));
    for (std::int32_t i = 0; i < rows.Count(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        TListViewItemRec& row = rows.Row(i);
        EXPECT_EQ(tolvane::Utf16ToUtf8(row.Cols.empty() ? u"" : row.Cols[0]), c.firstCell);
        EXPECT_EQ(row.WidthStep, c.widthStep);
        EXPECT_EQ(row.Empty, c.empty);
        EXPECT_EQ(row.Parent, c.parent < 0 ? nullptr : &rows.Row(c.parent));
        EXPECT_EQ(row.hList, 0x4242u);
        EXPECT_TRUE(row.Expanded);
        EXPECT_TRUE(row.Visible);
    }
    // Every row with cells has its item, in order; the row without cells has none.
    EXPECT_EQ(list.Texts(), "Thread 1|main|   Calls|   f|   g||Thread 2|h|    |   k");
}

// A group with an inner caption, a separator and a second group:
//   0 Thread 1 / 1 main / 2 Calls / 3 f / 4 g / 5 (separator) / 6 Thread 2 / 7 h
class Folding : public ::testing::Test {
protected:
    RecordingList list;
    TListViewRows rows{list, 1};

    void SetUp() override {
        rows.SetIndent(u"  ", 14);
        rows.AddRow({u"Thread 1"}, u"Thread 1", true, 1, -1);
        rows.AddRow({u"main"}, {}, false, 0, 0);
        rows.AddRow({u"Calls"}, u"Calls", true, 3, -1);
        rows.AddRow({u"f"}, {}, false, 0, 1);
        rows.AddRow({u"g"}, {}, false, 0, 3);
        rows.AddRow({u""}, {}, false, 0, -1);
        rows.AddRow({u"Thread 2"}, u"Thread 2", true, 0, -1);
        rows.AddRow({u"h"}, {}, false, 0, 0);
    }
    // Clicks item Index anywhere on its row.
    void Click(std::int32_t index) { rows.ClickOnItem(index, {200, index * kRowHeight + 5}, false); }
};

TEST_F(Folding, ItemsFollowEveryFoldAndUnfold) {
    struct Step {
        const char* name;
        std::int32_t click;
        const char* items;
    } steps[] = {
        {"fold the inner caption", 2, "Thread 1|main|  Calls||Thread 2|h"},
        {"fold the outer caption", 0, "Thread 1||Thread 2|h"},
        {"unfold the outer caption: stops behind the folded inner one", 0, "Thread 1|main|  Calls||Thread 2|h"},
        {"unfold the inner caption", 2, "Thread 1|main|  Calls|  f|  g||Thread 2|h"},
        {"fold the last group: up to the end", 6, "Thread 1|main|  Calls|  f|  g||Thread 2"},
        {"fold the outer caption with the inner one open", 0, "Thread 1||Thread 2"},
        {"unfold it: everything up to the separator", 0, "Thread 1|main|  Calls|  f|  g||Thread 2"},
        {"unfold the last group", 6, "Thread 1|main|  Calls|  f|  g||Thread 2|h"},
        {"click on a plain row: nothing", 1, "Thread 1|main|  Calls|  f|  g||Thread 2|h"},
        {"click on the separator: nothing", 5, "Thread 1|main|  Calls|  f|  g||Thread 2|h"},
        {"click beyond the last item: nothing", 8, "Thread 1|main|  Calls|  f|  g||Thread 2|h"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Click(s.click);
        EXPECT_EQ(list.Texts(), s.items);
    }
    EXPECT_EQ(std::count(list.Calls.begin(), list.Calls.end(), "insert out of range"), 0);
    EXPECT_EQ(std::count(list.Calls.begin(), list.Calls.end(), "delete out of range"), 0);
}

TEST_F(Folding, RedrawIsOffDuringTheFoldAndTheCaptionIsRedrawn) {
    Click(2);
    EXPECT_EQ(list.Calls, (std::vector<std::string>{"redraw off", "redraw on", "redraw item 2"}));
    EXPECT_FALSE(rows.Row(2).Expanded);
    EXPECT_FALSE(rows.Row(3).Visible);
    EXPECT_TRUE(rows.Row(5).Visible);  // the separator ends the group
}

TEST_F(Folding, SignIsHitOnlyInsideItsBox) {
    // Thread 1 has no row before it: its sign spans x 2..12. Calls follows
    // main: its sign is one step (14) further right, x 16..26. y 2..12.
    struct Case {
        std::int32_t item, x, y;
        bool folds;
    } cases[] = {
        {0, 2, 2, true},   {0, 12, 12, true}, {0, 7, 7, true},    {0, 1, 7, false},  {0, 13, 7, false},
        {0, 7, 1, false},  {0, 7, 13, false}, {0, 16, 7, false},  {2, 16, 2, true},  {2, 26, 12, true},
        {2, 15, 7, false}, {2, 27, 7, false}, {2, 12, 7, false},  {2, 20, 13, false}, {6, 2, 12, true},
        {6, 14, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "item " << c.item << " at " << c.x << "," << c.y);
        const std::string before = list.Texts();
        const bool expanded = rows.Row(c.item).Expanded;
        rows.ClickOnItem(c.item, {c.x, c.item * kRowHeight + c.y}, true);
        EXPECT_EQ(rows.Row(c.item).Expanded, c.folds ? !expanded : expanded);
        EXPECT_EQ(list.Texts() != before, c.folds);
        if (c.folds) rows.ClickOnItem(c.item, {c.x, c.item * kRowHeight + c.y}, true);  // open it again
        EXPECT_EQ(list.Texts(), before);
    }
}

}  // namespace
