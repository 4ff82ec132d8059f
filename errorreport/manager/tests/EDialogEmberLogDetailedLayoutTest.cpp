// The detailed dialog's decisions without a window: tabs and pages with the
// optional pairs off, the first page, the saved column widths, the
// placement from saved values (missing, absurd, too large for the work
// area) and what closing saves, and the call-stack row a double click
// hands to the development environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EDialogEmberLogDetailedLayout.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

namespace {

TEST(DetailedDialogPages, TabsSkipMissingPairsAndMapBackToPages) {
    struct Case {
        const char* name;
        TDetailedPageSet set;
        std::vector<std::int32_t> tabs;
    };
    // Each flag removes two pages together: the first one modules and processes, the second one
    // assembler and CPU. Without modules the assembler page moves up from tab 4 to tab 2, so a tab
    // number cannot be used as a page number.
    const Case cases[] = {
        {"all", {true, true}, {pgGeneral, pgCallStack, pgModules, pgProcesses, pgAssembler, pgCPU}},
        {"no modules", {false, true}, {pgGeneral, pgCallStack, pgAssembler, pgCPU}},
        {"no assembler", {true, false}, {pgGeneral, pgCallStack, pgModules, pgProcesses}},
        {"neither", {false, false}, {pgGeneral, pgCallStack}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set.Tabs(), c.tabs);
        // Checks both directions for each tab, so that PageOfTab and TabOfPage stay inverses of
        // each other for the pages that are present.
        for (std::size_t tab = 0; tab < c.tabs.size(); ++tab) {
            EXPECT_EQ(c.set.PageOfTab(static_cast<std::int32_t>(tab)), c.tabs[tab]);
            EXPECT_EQ(c.set.TabOfPage(c.tabs[tab]), static_cast<std::int32_t>(tab));
        }
        // One past the last tab belongs to no page and gives -1.
        EXPECT_EQ(c.set.PageOfTab(static_cast<std::int32_t>(c.tabs.size())), -1);
    }
}

TEST(DetailedDialogPages, ForegroundTabOfAMissingPageShowsGeneral) {
    struct Case {
        TDetailedPageSet set;
        std::int32_t foreground, page, tab;
    };
    // The foreground value is a page, not a tab. With modules off, pgAssembler comes after General
    // (0) and the call stack (1) and so lands on tab 2. A page that is switched off, or a number
    // such as 9 or -1 that is no page, falls back to General.
    const Case cases[] = {
        {{false, true}, pgAssembler, pgAssembler, 2},  // the third tab
        {{false, true}, pgCPU, pgCPU, 3},
        {{false, true}, pgModules, pgGeneral, 0},
        {{true, false}, pgCPU, pgGeneral, 0},
        {{true, true}, pgProcesses, pgProcesses, 3},
        {{true, true}, 9, pgGeneral, 0},
        {{true, true}, -1, pgGeneral, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.foreground);
        const std::int32_t page = c.set.FirstPage(c.foreground);
        EXPECT_EQ(page, c.page);
        EXPECT_EQ(c.set.TabOfPage(page), c.tab);
    }
}

TEST(DetailedDialogColumns, ModulesKeepModifiedAndPathUnderEachOthersNames) {
    const auto modules = ListColumns(pgModules);
    // ASSERT, because the lines below index up to element 6.
    ASSERT_EQ(modules.size(), 7u);
    EXPECT_EQ(modules[5].Caption, mtModules_LastModified);
    // The saved names run crosswise to the positions: the sixth column is stored as ColMod6 and
    // the seventh as ColMod5. Putting them in order would give each column the width saved for the
    // other, although their defaults are as far apart as 80 and 712.
    EXPECT_EQ(modules[5].SavedName, u"ColMod6");
    EXPECT_EQ(modules[5].DefaultWidth, 80);
    EXPECT_EQ(modules[6].Caption, mtModules_Path);
    EXPECT_EQ(modules[6].SavedName, u"ColMod5");
    EXPECT_EQ(modules[6].DefaultWidth, 712);
    EXPECT_EQ(ListColumns(pgCallStack).size(), 6u);
    EXPECT_EQ(ListColumns(pgProcesses).size(), 8u);
    // The general page has no list, so it has no columns.
    EXPECT_TRUE(ListColumns(pgGeneral).empty());
}

TEST(DetailedDialogColumns, SavedWidthsAreShownAtLeastTen) {
    struct Case {
        std::int32_t saved;
        bool readable;
        std::int32_t shown;
    };
    // Three outcomes with a default of 89. A readable width from 0 to 9 is raised to 10. One from
    // 10 to 32767 is used as it is. A negative one, one above 32767 or an unreadable one gives the
    // default, so -4 becomes 89 and not 10.
    const Case cases[] = {
        {0, true, 10},     {5, true, 10},        {9, true, 10},   {10, true, 10}, {250, true, 250},
        {-4, true, 89},    {40000, true, 89},    {32767, true, 32767},            {123, false, 89},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        EXPECT_EQ(ShownColumnWidth(c.saved, c.readable, 89), c.shown);
    }
    // The minimum is applied after the default has been chosen, so a default of 5 is raised as
    // well.
    EXPECT_EQ(ShownColumnWidth(0, false, 5), 10);  // even a narrow default
}

// V stands for a value that was found and read, kMissing for one that was not.
TSavedValue V(std::int32_t v) { return {true, v}; }
constexpr TSavedValue kMissing{};

TEST(DetailedDialogPlacement, SavedValuesOrDefaultsCentredWhenOutside) {
    const TWorkArea area{0, 0, 1920, 1040};
    struct Case {
        const char* name;
        TSavedPlacement saved;
        std::int32_t panel;
        TPlacement expected;
    };
    // Saved values are width, height, left, top and state; the rectangle is left, top, right and
    // bottom. The default top counts the panel: (1040 - 468 - 28) / 2 = 272, or 286 without a
    // panel. A window that does not fit in the area is centred by its own size alone: the 500 high
    // one gets (1040 - 500) / 2 = 270 even with a panel of 28. At the right edge, 1200 + 800 =
    // 2000 is beyond 1920, so the left becomes 560.
    const Case cases[] = {
        // Nothing saved: 745 x 468 in the middle, the panel counted below.
        {"defaults", {}, 28, {{587, 272, 587 + 745, 272 + 468}, kStateNormal}},
        {"saved inside", {V(800), V(500), V(100), V(50), V(1)}, 28, {{100, 50, 900, 550}, kStateNormal}},
        {"maximised", {V(800), V(500), V(100), V(50), V(3)}, 0, {{100, 50, 900, 550}, kStateMaximised}},
        // 3000 wide on 1920: centred with its size, 540 pixels left of the area.
        {"too wide", {V(3000), V(500), V(10), V(10), V(1)}, 28, {{-540, 270, 2460, 770}, kStateNormal}},
        {"right edge out", {V(800), V(500), V(1200), V(50), V(1)}, 0, {{560, 270, 1360, 770}, kStateNormal}},
        {"negative top", {V(800), V(500), V(100), V(-5), V(1)}, 0, {{560, 270, 1360, 770}, kStateNormal}},
        // Absurd values read as their defaults.
        {"absurd", {V(40000), V(-3), V(99999), V(-99999), V(42)}, 28, {{587, 272, 1332, 740}, kStateNormal}},
        {"zero size", {V(0), V(0), kMissing, kMissing, kMissing}, 0, {{587, 286, 1332, 754}, kStateNormal}},
        {"minimised", {kMissing, kMissing, kMissing, kMissing, V(6)}, 0, {{587, 286, 1332, 754}, kStateMinimised}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TPlacement p = LoadPlacement(c.saved, area, c.panel);
        EXPECT_EQ(p.Rect, c.expected.Rect);
        EXPECT_EQ(p.WindowState, c.expected.WindowState);
    }
}

TEST(DetailedDialogPlacement, AWorkAreaAwayFromTheOriginKeepsItsOwnWindows) {
    // A monitor left of the primary one: negative positions inside it stay.
    const TWorkArea area{-1280, 0, 0, 1024};
    // The right edge is -1200 + 700 = -500, still left of the area's end at 0, so the position is
    // kept. A plain test for negative coordinates would wrongly move this window.
    const TPlacement kept = LoadPlacement({V(700), V(400), V(-1200), V(20), V(1)}, area, 0);
    EXPECT_EQ(kept.Rect, (TWorkArea{-1200, 20, -500, 420}));
    // Here 100 + 700 = 800 lies beyond the right end at 0. Centring has to start from the area's
    // own origin: -1280 + (1280 - 700) / 2 = -990, and (1024 - 400) / 2 = 312 for the top.
    const TPlacement centred = LoadPlacement({V(700), V(400), V(100), V(20), V(1)}, area, 0);
    EXPECT_EQ(centred.Rect, (TWorkArea{-990, 312, -290, 712}));
}

TEST(DetailedDialogPlacement, ClosingSavesTheNormalRectangleOnlyInTheNormalState) {
    struct Case {
        const char* name;
        TRealPlacement real;
        std::vector<TSavedItem> saved;
    };
    // The panel is taken off the height before saving, 528 - 28 = 500; otherwise the window would
    // grow by the panel each time it is closed and opened. Maximised and minimised windows give
    // only their state, so those sizes are never stored as the normal one. A window with no size
    // yet gives nothing, not even its state.
    const Case cases[] = {
        {"never sized", {10, 20, 0, 0, kStateNormal}, {}},
        {"normal", {10, 20, 800, 528, kStateNormal},
         {{u"Width", 800}, {u"Height", 500}, {u"Left", 10}, {u"Top", 20}, {u"WindowsState", 1}}},
        {"maximised", {10, 20, 800, 528, kStateMaximised}, {{u"WindowsState", 3}}},
        {"minimised", {10, 20, 800, 528, kStateMinimised}, {{u"WindowsState", 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlacementToSave(c.real, 28), c.saved);
    }
}

TEST(DetailedDialogCallStack, DoubleClickedRowGivesLineOffsetAndAddress) {
    struct Case {
        const char* name;
        TCallStackCells cells;
        TCallStackClick expected;
    };
    const Case cases[] = {
        {"frame", {u"0040A1B2", u"Unit1.pas", u"TForm1", u"TForm1.Button1Click", u"42[7]"},
         {false, u"42", u"7", 0x40A1B2, u"Unit1.pas", u"TForm1", u"TForm1.Button1Click"}},
        {"blanks", {u" 00401000 ", u"  Main.pas ", u"", u" Run ", u"  17 [12] "},
         {false, u"17", u"12", 0x401000, u"Main.pas", u"", u"Run"}},
        {"no offset", {u"00401000", u"Main.pas", u"", u"Run", u"17"},
         {false, u"17", u"-1", 0x401000, u"Main.pas", u"", u"Run"}},
        {"unclosed offset", {u"00401000", u"Main.pas", u"", u"Run", u"17[12"},
         {false, u"17", u"-1", 0x401000, u"Main.pas", u"", u"Run"}},
        {"empty brackets", {u"00401000", u"Main.pas", u"", u"Run", u"17[]"},
         {false, u"17", u"-1", 0x401000, u"Main.pas", u"", u"Run"}},
        {"letters after digits", {u"00401000", u"Main.pas", u"", u"Run", u"9x[3x"},
         {false, u"9", u"3", 0x401000, u"Main.pas", u"", u"Run"}},
        {"no line", {u"00401000", u"Main.pas", u"", u"Run", u"[3]"},
         {false, u"", u"3", 0x401000, u"Main.pas", u"", u"Run"}},
        {"bad address", {u"$40;rm", u"Main.pas", u"", u"Run", u"1"}, {false, u"1", u"-1", 0, u"Main.pas", u"", u"Run"}},
        {"64-bit address", {u"00007FF6A1B2C3D4", u"M.pas", u"", u"P", u"1"},
         {false, u"1", u"-1", 0x00007FF6A1B2C3D4ull, u"M.pas", u"", u"P"}},
        {"thread caption", {u"Main thread ID 1234", u"", u"", u"", u""}, {true, u"", u"", 0, u"", u"", u""}},
        {"blank unit", {u"00401000", u"   ", u"TX", u"P", u"5"}, {true, u"", u"", 0, u"", u"", u""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseCallStackClick(c.cells), c.expected);
    }
}

TEST(DetailedDialogCallStack, CellsAreCutAt255Characters) {
    const std::u16string unit(300, u'U');
    // 254 digits and [3] make 257 characters, so the cut at 255 falls just after the opening
    // bracket. The line keeps its 254 digits, and the offset, now without its closing bracket, is
    // treated as absent.
    const std::u16string line = std::u16string(254, u'7') + u"[3]";
    const TCallStackClick click = ParseCallStackClick({u"1", unit, u"", u"P", line});
    EXPECT_EQ(click.Unit.size(), 255u);
    EXPECT_EQ(click.Line.size(), 254u);
    EXPECT_EQ(click.Offset, u"-1");  // only "[" survives the cut
}

}  // namespace
