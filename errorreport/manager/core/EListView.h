// The rows of the detailed dialog's owner-drawn tree list view (unit
// EListView, platform-free part): rows grouped under caption rows up to the
// next empty row, the indentation of rows below a second caption, folding
// and unfolding a group by inserting and deleting list-view items, and the
// hit test of a caption row's sign. The list-view control is reached
// through IListViewControl; the Win32 binding (EListViewWin.h) sends the
// list-view messages and draws the rows, tests record the items.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

// One row of the list.
struct TListViewItemRec {
    std::uintptr_t hList = 0;           // the list-view window
    std::vector<std::u16string> Cols;   // cell texts in column order
    std::int32_t Bmp = -1;              // image 0..3, -1 none
    std::int32_t WidthStep = 0;         // indent in steps: 0 or 1
    std::uintptr_t Param = 0;           // the caller's value; colour kind of a caption row
    bool IsParent = false;              // a caption row
    bool Expanded = true;
    bool Empty = false;                 // a separator row
    bool Visible = true;                // the row is meant to be shown
    std::u16string Header;              // caption text of a caption row
    TListViewItemRec* Parent = nullptr; // the last non-empty row before this one in its group

    // Only a row with cells ever gets a list-view item.
    bool HasItem() const noexcept { return !Cols.empty(); }
};

struct TListPoint {
    std::int32_t X = 0, Y = 0;
};

// What the rows ask of the list-view control. Item indexes are list-view
// positions.
class IListViewControl {
public:
    virtual ~IListViewControl() = default;
    virtual std::int32_t ItemCount() = 0;
    // A new item at Index: text the first cell, the row's image, the row as
    // its parameter, and the further cells as its sub-items.
    virtual void InsertItem(std::int32_t index, TListViewItemRec& row) = 0;
    virtual void DeleteItem(std::int32_t index) = 0;
    // The row of item Index; nil when there is none.
    virtual TListViewItemRec* ItemRow(std::int32_t index) = 0;
    // The item's left and top edge in client coordinates; False when it fails.
    virtual bool ItemOrigin(std::int32_t index, TListPoint& origin) = 0;
    virtual void SetRedraw(bool on) = 0;
    virtual void RedrawItem(std::int32_t index) = 0;
};

// The smallest string of blanks at least 14 pixels wide in the list's font,
// and its width (the indent step). Measure gives a text's width in pixels;
// a font whose blanks measure nothing stops at 64 blanks.
std::u16string IndentSpaces(const std::function<std::int32_t(std::u16string_view)>& measure, std::int32_t& step);

// True when a point relative to a caption row's item lies on its sign: the
// sign is 2..12 across and down, one indent step further right for a
// caption row that follows another non-empty row of its group.
bool OnCaptionSign(const TListViewItemRec& row, std::int32_t step, TListPoint point);

// The DrawText colour (COLORREF) of a caption row's text by its Param:
// 1 dark blue, 3 dark red, anything else gray; and whether the row is drawn
// one indent step to the right (Param 0).
std::uint32_t CaptionTextColour(std::uintptr_t param);
bool CaptionIndented(std::uintptr_t param);

class TListViewRows {
public:
    TListViewRows(IListViewControl& control, std::uintptr_t hList);
    TListViewRows(const TListViewRows&) = delete;
    TListViewRows& operator=(const TListViewRows&) = delete;

    // The indent prefix and step (from the column preparation).
    void SetIndent(std::u16string spaces, std::int32_t step);
    const std::u16string& Spaces() const noexcept { return FSpaces; }
    std::int32_t Step() const noexcept { return FStep; }

    // Appends a row and gives it its list-view item. Cells: one text per column.
    TListViewItemRec& AddRow(const std::vector<std::u16string>& cells, std::u16string_view header, bool isParent,
                             std::uintptr_t param, std::int32_t bmp);
    // Folds or unfolds the group of the caption row at item Index. Point is
    // relative to the list's client area; with OnSign the click must lie on
    // the caption's sign.
    void ClickOnItem(std::int32_t index, TListPoint point, bool onSign);

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FRows.size()); }
    TListViewItemRec& Row(std::int32_t index) { return *FRows.at(static_cast<std::size_t>(index)); }
    // Frees row Index; its list-view item is not touched.
    void Delete(std::int32_t index);
    void Clear();

private:
    void InsertRow(TListViewItemRec& row, std::int32_t index);

    IListViewControl& FControl;
    std::uintptr_t FhList;
    std::vector<std::unique_ptr<TListViewItemRec>> FRows;
    TListViewItemRec* FLastParent = nullptr;
    std::int32_t FLevel = 0;
    std::u16string FSpaces;
    std::int32_t FStep = 0;
};

}  // namespace tolvane::errorreport
