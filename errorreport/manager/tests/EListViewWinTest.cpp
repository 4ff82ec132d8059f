// The tree list view on a real SysListView32 under Wine: the prepared
// columns and indent, the items after folds and unfolds and after clicks on
// a caption's sign, and what DrawList leaves on the screen, read back pixel
// by pixel: caption colours, bars, signs, images, backgrounds, grid lines.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <map>
#include <string>
#include <vector>

#include "EListViewWin.h"

using namespace tolvane::errorreport;

namespace {

// Links the plain window procedure to the current fixture's object; it is set only while that
// object lives.
TListViewItems* gItems = nullptr;
// The rectangle each item was last drawn in (the list view's rcItem).
std::map<UINT, RECT> gDrawn;

// An owner-drawn list view sends WM_DRAWITEM to its parent, so this is where drawing reaches
// DrawList. The rectangle is noted first, for Drawn() to use later. With gItems null the message
// goes to the default procedure.
LRESULT CALLBACK ParentProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DRAWITEM) {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        gDrawn[item->itemID] = item->rcItem;
    }
    if (msg == WM_DRAWITEM && gItems != nullptr) return gItems->DrawList(lParam);
    return DefWindowProcW(window, msg, wParam, lParam);
}

COLORREF Rgb(int r, int g, int b) { return RGB(r, g, b); }

class ListViewWindow : public ::testing::Test {
protected:
    HWND parent = nullptr;
    HWND list = nullptr;
    std::unique_ptr<TListViewItems> items;

    void SetUp() override {
        // The list view class must be registered before CreateWindowExW can make a window of it.
        INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&icc);
        WNDCLASSW wc{};
        wc.lpfnWndProc = ParentProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"ListViewTestParent";
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        // Each test runs this again. Once the class exists the call fails without effect, and the
        // first registration keeps serving because it names the same procedure.
        RegisterClassW(&wc);
        // Topmost, away from the corner where other tests' windows open: the
        // pixels are read back from the screen's part of the window.
        parent = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"List view test", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                 620, 580, 640, 420, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(parent, nullptr);
        // LVS_REPORT gives the columns, and LVS_OWNERDRAWFIXED makes the control ask its parent to
        // draw each row.
        list = CreateWindowExW(0, WC_LISTVIEWW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDRAWFIXED, 0, 0,
                               600, 360, parent, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(list, nullptr);
        struct Column {
            const wchar_t* name;
            int format, width;
        } columns[] = {{L"Address", LVCFMT_LEFT, 200}, {L"Module", LVCFMT_RIGHT, 150}, {L"Line", LVCFMT_CENTER, 100}};
        // The columns exist before TListViewItems is created, so their count, widths and
        // alignments are there whenever it reads them.
        for (int i = 0; i < 3; ++i) {
            LVCOLUMNW c{};
            c.mask = LVCF_TEXT | LVCF_FMT | LVCF_WIDTH;
            c.fmt = columns[i].format;
            c.cx = columns[i].width;
            c.pszText = const_cast<wchar_t*>(columns[i].name);
            SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&c));
        }
        items = std::make_unique<TListViewItems>(list);
        gItems = items.get();
    }
    void TearDown() override {
        // Cleared first, so that a paint request arriving during the teardown cannot reach a
        // destroyed object. The items go while their list window still exists; destroying the
        // parent then takes the list with it. The null check covers a SetUp that failed early.
        gItems = nullptr;
        items.reset();
        if (parent != nullptr) DestroyWindow(parent);
    }

    int Count() { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }
    // The item index travels in wParam and the column in iSubItem. At most 127 characters and the
    // closing zero fit; a missing text leaves the zeroed buffer, which reads as empty.
    std::wstring Text(int index, int sub = 0) {
        wchar_t buffer[128] = {};
        LVITEMW item{};
        item.iSubItem = sub;
        item.pszText = buffer;
        item.cchTextMax = 128;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
        return buffer;
    }
    // First cells of every item, joined by "|".
    std::wstring Texts() {
        std::wstring out;
        // A separator's empty cell shows up as two bars in a row, as in "g||Thread 2".
        for (int i = 0; i < Count(); ++i) out += (i ? L"|" : L"") + Text(i);
        return out;
    }
    RECT ItemRect(int index) {
        RECT r{};
        // The message reads left as the kind of rectangle wanted, then overwrites the whole
        // structure with the answer.
        r.left = LVIR_BOUNDS;
        SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
        return r;
    }
    // The rectangle DrawList was given for item Index.
    RECT Drawn(int index) {
        auto it = gDrawn.find(static_cast<UINT>(index));
        // A missing item is a failure but not a fatal one; the empty rectangle returned below
        // avoids dereferencing end().
        EXPECT_NE(it, gDrawn.end()) << "item " << index << " was not drawn";
        return it != gDrawn.end() ? it->second : RECT{};
    }
    void Paint() {
        // Old rectangles are dropped so that Drawn() answers only from this paint.
        gDrawn.clear();
        // RDW_UPDATENOW paints before the call returns, so gDrawn is filled here. The loop after
        // it handles messages still waiting, so that pixels are read from a settled window.
        RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    COLORREF Pixel(int x, int y) {
        HDC dc = GetDC(list);
        const COLORREF c = GetPixel(dc, x, y);
        ReleaseDC(list, dc);
        return c;
    }
    // Right and bottom are exclusive, as usual for a RECT, so {left, bottom - 1, right, bottom} is
    // exactly the last pixel row.
    int CountColour(RECT area, COLORREF colour) {
        HDC dc = GetDC(list);
        int n = 0;
        for (int y = area.top; y < area.bottom; ++y)
            for (int x = area.left; x < area.right; ++x) n += GetPixel(dc, x, y) == colour;
        ReleaseDC(list, dc);
        return n;
    }
};

TEST_F(ListViewWindow, FirstRowPreparesColumnsIndentAndBoldFont) {
    // A single row has to be enough to fill in the column data, indent and bold font checked
    // below.
    items->AddRow({u"main", u"Midlark.exe", u"12"}, {}, false, 0, 0);
    EXPECT_EQ(items->ColumnCount(), 3);
    EXPECT_EQ(items->ColumnAlign(0), DT_LEFT);
    EXPECT_EQ(items->ColumnAlign(1), DT_RIGHT);
    EXPECT_EQ(items->ColumnAlign(2), DT_CENTER);

    // The indent, measured here in the list's font: the fewest blanks at least 14 pixels wide.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0));
    HDC dc = GetDC(nullptr);
    // WM_GETFONT answers null when the control uses the system font, hence the stock font as a
    // substitute.
    HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
    auto width = [&](std::size_t blanks) {
        SIZE s{};
        const std::wstring text(blanks, L' ');
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &s);
        return static_cast<int>(s.cx);
    };
    const std::size_t blanks = items->Rows().Spaces().size();
    EXPECT_GE(width(blanks), 14);
    // One blank fewer must be too narrow, which proves the count is the smallest. With blanks 4
    // pixels wide, 4 give 16 and 3 give only 12.
    EXPECT_LT(width(blanks - 1), 14);
    EXPECT_EQ(items->Rows().Step(), width(blanks));
    // The old font goes back before the release, because the selected one belongs to the list and
    // the DC to the system.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);

    LOGFONTW bold{};
    ASSERT_NE(GetObjectW(items->BoldFont(), sizeof(bold), &bold), 0);
    EXPECT_EQ(bold.lfWeight, FW_BOLD);
}

TEST_F(ListViewWindow, FoldsAndUnfoldsChangeTheListViewItems) {
    items->AddRow({u"Thread 1"}, u"Thread 1", true, 1, -1);
    items->AddRow({u"main", u"Midlark.exe", u"12"}, {}, false, 0, 0);
    items->AddRow({u"Calls"}, u"Calls", true, 3, -1);
    items->AddRow({u"f", u"Unit2.pas", u"40"}, {}, false, 0, 3);
    items->AddRow({u"g", u"Unit3.pas", u"41"}, {}, false, 0, 3);
    items->AddRow({u"", u""}, {}, false, 0, -1);
    items->AddRow({u"Thread 2"}, u"Thread 2", true, 0, -1);
    items->AddRow({u"h", u"kernel32.dll", u""}, {}, false, 0, 0);
    // Both character types are 16 bits wide on Windows, so copying unit by unit keeps the text as
    // it is.
    const std::wstring pad(items->Rows().Spaces().begin(), items->Rows().Spaces().end());
    const std::wstring all = L"Thread 1|main|" + pad + L"Calls|" + pad + L"f|" + pad + L"g||Thread 2|h";
    ASSERT_EQ(Texts(), all);
    EXPECT_EQ(Text(3, 1), L"Unit2.pas");
    EXPECT_EQ(Text(3, 2), L"40");

    // The steps build on one another, each starting from the items the previous one left. Cutting
    // two characters from the full text removes "|h", the only row of the last group.
    struct Step {
        const char* name;
        int item;
        // The outer signs cover 2 to 12 in both directions, so {2, 2} and {12, 7} lie just inside.
        // The inner caption's sign starts a step further right, at 16 or more since a step is at
        // least 14; x 13 therefore misses it, and Step() + 12 is its last column.
        POINT at;      // relative to the item's rectangle
        // True folds only if the point hits the sign; false folds a caption wherever its row was
        // clicked.
        bool onSign;
        std::wstring items;
    } steps[] = {
        {"click beside the inner caption's sign: nothing", 2, {13, 7}, true, all},
        {"click the outer caption's sign", 0, {2, 2}, true, L"Thread 1||Thread 2|h"},
        {"unfold it anywhere", 0, {300, 8}, false, all},
        {"fold the inner caption on its sign", 2, {items->Rows().Step() + 12, 12}, true,
         L"Thread 1|main|" + pad + L"Calls||Thread 2|h"},
        {"fold the outer caption", 0, {5, 5}, true, L"Thread 1||Thread 2|h"},
        {"unfold: stops behind the folded inner caption", 0, {5, 5}, true,
         L"Thread 1|main|" + pad + L"Calls||Thread 2|h"},
        {"unfold the inner caption", 2, {300, 8}, false, all},
        {"fold the last group", 6, {12, 7}, true, all.substr(0, all.size() - 2)},
        {"a plain row does not fold", 1, {5, 5}, false, all.substr(0, all.size() - 2)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Asked afresh for each step, because folds move the rows below them.
        const RECT r = ItemRect(s.item);
        items->ClickOnItem(s.item, {r.left + s.at.x, r.top + s.at.y}, s.onSign);
        EXPECT_EQ(Texts(), s.items);
    }
    // Every item's parameter is its row.
    for (int i = 0; i < Count(); ++i) {
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = i;
        ASSERT_TRUE(SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        const auto* row = reinterpret_cast<const TListViewItemRec*>(item.lParam);
        // Cols[0] already contains the indent, so it must equal the control's text. Checking after
        // the folds shows that items inserted again still point to their own rows.
        EXPECT_EQ(std::wstring(row->Cols[0].begin(), row->Cols[0].end()), Text(i));
    }
}

TEST_F(ListViewWindow, RowsAreDrawnWithTheirColoursSignsAndLines) {
    items->AddRow({u"Thread one"}, u"Thread one", true, 1, -1);                  // 0 dark blue
    items->AddRow({u"main", u"Midlark.exe", u"12"}, {}, false, 0, 0);              // 1 selected, library image
    items->AddRow({u"", u""}, {}, false, 0, -1);                                   // 2 separator
    items->AddRow({u"Thread two"}, u"Thread two", true, 3, -1);                  // 3 dark red
    items->AddRow({u"run", u"Unit1.pas", u"7"}, {}, false, 0, 3);                 // 4
    items->AddRow({u"", u""}, {}, false, 0, -1);                                   // 5
    items->AddRow({u"Thread three"}, u"Thread three", true, 0, -1);              // 6 gray, indented
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED;
    state.state = LVIS_SELECTED;
    // The row is selected before painting, so that DrawList sees the state when it picks the
    // background.
    SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
    Paint();

    const COLORREF white = Rgb(255, 255, 255), bar = Rgb(123, 164, 224), grid = Rgb(206, 202, 194),
                   selectedBack = Rgb(204, 218, 241), black = Rgb(0, 0, 0), signBorder = Rgb(128, 128, 128),
                   magenta = Rgb(255, 0, 255);
    // A COLORREF keeps blue in the high byte and red in the low one: 0x800000 is blue at 128,
    // 0x000080 is red at 128.
    const COLORREF blue = 0x800000, red = 0x000080, gray = 0x606060;
    const int step = items->Rows().Step();

    struct Caption {
        const char* name;
        int item;
        COLORREF colour;
        int indent;
    } captions[] = {{"dark blue", 0, blue, 0}, {"dark red", 3, red, 0}, {"gray, one step in", 6, gray, step}};
    for (const Caption& c : captions) {
        SCOPED_TRACE(c.name);
        const RECT r = Drawn(c.item);
        // Text, bar and sign all move right by the indent, so every position below is counted from
        // here.
        const int left = r.left + c.indent;
        // The header text: drawn in the caption's colour, never in another caption colour.
        const RECT text{left + 15, r.top, left + 15 + 90, r.bottom - 2};
        // The text area starts behind the sign, which ends at left + 12, and leaves out the bar's
        // two rows. Smoothed glyph edges have mixed colours, so only some exact matches can be
        // expected, not a fixed number.
        EXPECT_GT(CountColour(text, c.colour), 0);
        for (COLORREF other : {blue, red, gray}) {
            if (other != c.colour) {
                EXPECT_EQ(CountColour(text, other), 0);
            }
        }
        // The bar along the bottom from left + 2.
        EXPECT_EQ(Pixel(left + 2, r.bottom - 1), bar);
        // Sampling the row above, near the right end, shows that the bar is two pixels high and
        // runs across the item.
        EXPECT_EQ(Pixel(r.right - 3, r.bottom - 2), bar);
        if (c.indent > 0) {
            // The strip left of an indented caption keeps the background; the bar must not start
            // at the item's edge.
            EXPECT_EQ(Pixel(r.left + 3, r.bottom - 1), white);
        }
        // The minus sign at (left + 1, top + 1): its corner transparent, its
        // border gray, its bar black, no vertical bar while expanded.
        EXPECT_EQ(Pixel(left + 1, r.top + 1), white);
        EXPECT_EQ(Pixel(left + 2, r.top + 2), signBorder);
        EXPECT_EQ(Pixel(left + 1 + 6, r.top + 1 + 6), black);
        // The sign's centre is 7 pixels from left and top. Three pixels above it would be the
        // upright stroke of a plus, so white there means a minus.
        EXPECT_EQ(Pixel(left + 1 + 6, r.top + 1 + 3), white);
        EXPECT_EQ(CountColour({left, r.top, left + 16, r.top + 16}, magenta), 0);
    }

    {
        SCOPED_TRACE("selected row with the library image and a grid line");
        const RECT r = Drawn(1);
        // Near the right edge and above the grid line, clear of the short centred text of the last
        // column, so only the background is measured.
        EXPECT_EQ(Pixel(r.right - 4, r.top + 3), selectedBack);
        EXPECT_EQ(Pixel(r.left + 2, r.top), selectedBack);        // the image's transparent corner
        EXPECT_EQ(Pixel(r.left + 2 + 2, r.top + 1), black);       // its outline
        // The grid line replaces even the selection colour on the item's last pixel row.
        EXPECT_EQ(Pixel(r.right - 4, r.bottom - 1), grid);
    }
    {
        SCOPED_TRACE("unselected row with a grid line");
        const RECT r = Drawn(4);
        EXPECT_EQ(Pixel(r.right - 4, r.top + 3), white);
        EXPECT_EQ(Pixel(r.right - 4, r.bottom - 1), grid);
    }
    for (int separator : {2, 5}) {
        SCOPED_TRACE("a separator draws no grid line");
        const RECT r = Drawn(separator);
        EXPECT_EQ(CountColour({r.left, r.bottom - 1, r.right, r.bottom}, grid), 0);
    }

    {
        SCOPED_TRACE("a folded caption shows the plus sign");
        const RECT bounds = ItemRect(3);
        // The point lies inside the sign's box. Folding removes only items below the caption, so
        // its index stays 3, but its sign must be painted again before the pixels are read.
        items->ClickOnItem(3, {bounds.left + 5, bounds.top + 5}, true);
        Paint();
        const RECT r = Drawn(3);
        // This pixel was white while the caption was open; now the upright stroke crosses it, and
        // the horizontal bar at the centre remains.
        EXPECT_EQ(Pixel(r.left + 1 + 6, r.top + 1 + 3), black);
        EXPECT_EQ(Pixel(r.left + 1 + 6, r.top + 1 + 6), black);
    }
}

}  // namespace
